// WATCHDOG (its address: wiring.js): the tick generator that clocks the TIMER block.
//
// TICK divides clk_ref: with ENABLE set it emits one tick every CYCLES cycles of
// clk_ref, and the timer's counter advances by one per tick. Ticks are never
// emulated one by one: the model keeps a running tick count as a linear
// function of emulated time (an anchor and a period) and rebases it whenever
// clk_ref or TICK changes, so the timer can ask how many ticks have passed and
// when a given tick will come.
//
// Unconfirmed, chosen as the most plausible:
// - CYCLES = 0 emits no ticks;
// - a write that changes CYCLES or ENABLE restarts the count-down, so the next
//   tick comes a full CYCLES cycles after it; a change of clk_ref's frequency
//   keeps the fraction of the current tick already counted;
// - RUNNING reads ENABLE while clk_ref runs, whatever CYCLES is;
// - COUNT reads the clk_ref cycles left before the next tick.
//
// The watchdog timer: LOAD loads the counter (CTRL.TIME); while CTRL.ENABLE is
// set it counts down with the ticks, by two per tick (erratum RP2040-E1, which
// is why firmware loads twice the microseconds it wants). Reaching 0 resets the
// chip with REASON.TIMER; writing CTRL.TRIGGER does at once, with REASON.FORCE.
// The counter stops at 0 and fires once (unconfirmed: whether ENABLE stays set
// afterwards; neither the boot ROM nor the shared images clear it). The PAUSE bits stop
// the count while a debugger halts a core; the board's debugger stops emulated
// time altogether, so they only read back. What the reset resets is chosen by
// PSM.WDSEL and RESETS.WDSEL; the board carries it out (board.watchdogReset,
// chip-reset.js) between instructions; a board without it ends the run with
// an error that says so. The watchdog
// block itself (SCRATCH0..7, REASON, LOAD, TICK) is reset only by a power-on.

import { Model } from './model.js';

const CTRL = 0x00;
const LOAD = 0x04;
const REASON = 0x08;
const SCRATCH0 = 0x0c;
const SCRATCH7 = 0x28;
const TICK = 0x2c;

const CTRL_TRIGGER = 0x80000000;
const CTRL_ENABLE = 0x40000000;
const CTRL_PAUSE_BITS = 0x07000000; // PAUSE_DBG1, PAUSE_DBG0, PAUSE_JTAG
const CTRL_RESET = 0x07000000;
const TIME_MASK = 0xffffff;
export const REASON_TIMER = 1 << 0;
export const REASON_FORCE = 1 << 1;
const DECREMENT_PER_TICK = 2; // erratum RP2040-E1

const TICK_CYCLES_MASK = 0x1ff;
const TICK_ENABLE = 1 << 9;
const TICK_RUNNING = 1 << 10;
const TICK_COUNT_SHIFT = 11;
const TICK_RESET = TICK_ENABLE;

// Guards the floor of a tick count computed in floating point against landing
// just below a whole tick at the exact nanosecond of that tick.
const TICK_EPSILON = 1e-6;

export class Watchdog extends Model {
  /** @param {object} wiring  WIRING.watchdog (wiring.js) */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    board.onClockChange(() => this._refClockChanged());
    this.anchorNanos = 0;
    this.anchorTicks = 0;
    this.fireAlarm = board.clock.createAlarm(() => this._countedOut());
    // The reset takes effect between instructions, not inside the store that triggers it.
    this.resetAlarm = board.clock.createAlarm(() => this.board.watchdogReset());
    this.reset();
  }

  reset() {
    this.fireAlarm?.cancel();
    this.resetAlarm?.cancel();
    this.ctrl = CTRL_RESET;
    this.reason = 0;
    this.time = 0; // counter value at tick `timeTick`
    this.timeTick = 0;
    this.fired = false;
    this.resetAtNanos = null;
    this.scratch = new Uint32Array(8);
    this.tickCycles = TICK_RESET & TICK_CYCLES_MASK;
    this.tickEnabled = (TICK_RESET & TICK_ENABLE) !== 0;
    this._rebase(true);
  }

  /** clk_ref in Hz as the CLOCKS model reports it (0 while it is stopped). */
  get _refHz() {
    return this.board.clocks?.refHz ?? this.board.models?.clocks?.refHz ?? 0;
  }

  /** True while ticks are emitted. */
  get ticking() {
    return Number.isFinite(this.periodNanos);
  }

  /** Length of one tick in emulated nanoseconds (Infinity while none come). */
  get tickNanos() {
    return this.periodNanos;
  }

  /** Number of ticks emitted since power-on, at emulated time `nanos`. */
  ticksAt(nanos = this.board.clock.nanos) {
    return Math.floor(this._exactTicks(nanos) + TICK_EPSILON);
  }

  /** Emulated time in nanoseconds at which tick number `n` comes (Infinity if never). */
  timeOfTick(n) {
    if (!this.ticking) return Infinity;
    return this.anchorNanos + (n - this.anchorTicks) * this.periodNanos;
  }

  _exactTicks(nanos) {
    if (!this.ticking) return this.anchorTicks;
    return this.anchorTicks + (nanos - this.anchorNanos) / this.periodNanos;
  }

  _period(refHz) {
    if (!this.tickEnabled || this.tickCycles === 0 || !(refHz > 0)) return Infinity;
    return (this.tickCycles * 1e9) / refHz;
  }

  // Start a new linear piece of the tick count at the current time. With
  // `restart` the count-down starts over (partial tick dropped); otherwise the
  // fraction of the current tick carries over to the new rate.
  _rebase(restart) {
    const now = this.board.clock.nanos;
    const ticks = this._exactTicks(now);
    this.anchorTicks = restart ? Math.floor(ticks + TICK_EPSILON) : ticks;
    this.anchorNanos = now;
    this.refHz = this._refHz;
    this.periodNanos = this._period(this.refHz);
    this.board.models?.timer?.tickChanged();
    for (const c of this.board.cores ?? []) c.ppb?.systick.referenceChanged(); // SysTick's external reference
    this._scheduleFire();
  }

  // --- the watchdog timer --------------------------------------------------------

  get counting() {
    return (this.ctrl & CTRL_ENABLE) !== 0;
  }

  /** CTRL.TIME now. */
  timeNow() {
    if (!this.counting) return this.time;
    return Math.max(0, this.time - DECREMENT_PER_TICK * (this.ticksAt() - this.timeTick));
  }

  // Freeze the counter's value at the current tick (before ENABLE or LOAD changes).
  _anchorTime(value = this.timeNow()) {
    this.time = value;
    this.timeTick = this.ticksAt();
  }

  _scheduleFire() {
    if (!this.fireAlarm) return;
    this.fireAlarm.cancel();
    if (!this.counting || (this.time === 0 && this.fired)) return;
    const at = this.timeOfTick(this.timeTick + Math.max(1, Math.ceil(this.time / DECREMENT_PER_TICK)));
    if (Number.isFinite(at)) this.fireAlarm.schedule(Math.max(0, at - this.board.clock.nanos));
  }

  _countedOut() {
    this._anchorTime(0);
    this.fired = true;
    this._resetChip(REASON_TIMER);
  }

  _resetChip(reason) {
    this.reason = reason;
    this.resetAtNanos = this.board.clock.nanos; // test hook: when the last watchdog reset came
    if (this.board.watchdogReset) {
      this.resetAlarm.schedule(0);
      return;
    }
    const why = reason === REASON_FORCE ? 'the firmware triggered a watchdog reset (CTRL.TRIGGER)' : 'the watchdog timer ran out';
    this.board.runError(
      `WATCHDOG: ${why} at ${this.board.clock.micros.toFixed(1)} µs; the chip reset it causes is not emulated, ` +
        'so the run ends here. Feed the watchdog (write LOAD) before it runs out, or run this image on hardware.',
    );
  }

  _refClockChanged() {
    if (this._refHz !== this.refHz) this._rebase(false);
  }

  _readTick() {
    const running = this.tickEnabled && this.refHz > 0;
    let count = 0;
    if (this.ticking) {
      const exact = this._exactTicks(this.board.clock.nanos);
      const left = 1 - (exact - Math.floor(exact + TICK_EPSILON));
      count = Math.min(this.tickCycles, Math.max(1, Math.ceil(left * this.tickCycles - TICK_EPSILON)));
    }
    return (
      (this.tickCycles | (this.tickEnabled ? TICK_ENABLE : 0) | (running ? TICK_RUNNING : 0) | (count << TICK_COUNT_SHIFT)) >>>
      0
    );
  }

  readUint32(offset) {
    if (offset >= SCRATCH0 && offset <= SCRATCH7) return this.scratch[(offset - SCRATCH0) >> 2];
    switch (offset) {
      case CTRL:
        return (this.ctrl | this.timeNow()) >>> 0;
      case LOAD:
        return 0; // write-only
      case REASON:
        return this.reason;
      case TICK:
        return this._readTick();
      default:
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    if (offset >= SCRATCH0 && offset <= SCRATCH7) {
      this.scratch[(offset - SCRATCH0) >> 2] = value;
      return;
    }
    switch (offset) {
      case CTRL:
        this._anchorTime();
        this.ctrl = (value & (CTRL_ENABLE | CTRL_PAUSE_BITS)) >>> 0;
        this._scheduleFire();
        if (value & CTRL_TRIGGER) this._resetChip(REASON_FORCE);
        break;
      case LOAD:
        this._anchorTime(value & TIME_MASK);
        this.fired = false;
        this._scheduleFire();
        break;
      case TICK: {
        const cycles = value & TICK_CYCLES_MASK;
        const enabled = (value & TICK_ENABLE) !== 0;
        if (cycles === this.tickCycles && enabled === this.tickEnabled) break;
        this.tickCycles = cycles;
        this.tickEnabled = enabled;
        this._rebase(true);
        break;
      }
      case REASON:
        break; // read-only
      default:
        this.unimplemented(offset, 'write');
    }
  }
}
