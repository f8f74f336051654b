// TIMER (its address, RESETS bit and NVIC lines: wiring.js): the 64-bit
// counter clocked by the watchdog's tick, with four alarms.
//
// The counter is never stepped: its value is the value loaded last plus the
// ticks the watchdog has emitted since, while the block is out of reset and not
// paused. Each armed alarm is one event on the emulated clock at the tick on
// which the counter's low word will equal the alarm value; the event is worked
// out again whenever the counter is loaded, paused or resumed, and whenever the
// tick's rate changes, so an alarm is never missed while the core sleeps.
//
// Unconfirmed, chosen as the most plausible: an alarm is compared when the
// counter advances by a tick. Arming it with the low word's current value, or
// loading the counter with the alarm value, does not fire it; the counter has
// to come round to that value again (2^32 ticks later).

import { ATOMIC_NORMAL, Model } from './model.js';

const TIMEHW = 0x00;
const TIMELW = 0x04;
const TIMEHR = 0x08;
const TIMELR = 0x0c;
const ALARM0 = 0x10;
const ALARM3 = 0x1c;
const ARMED = 0x20;
const TIMERAWH = 0x24;
const TIMERAWL = 0x28;
const DBGPAUSE = 0x2c;
const PAUSE = 0x30;
const INTR = 0x34;
const INTE = 0x38;
const INTF = 0x3c;
const INTS = 0x40;

const ALARM_COUNT = 4;
const ALARM_BITS = 0xf;
// DBG0[1] and DBG1[2]; bit 0 is reserved and reads 0.
const DBGPAUSE_BITS = 0x6;
const DBGPAUSE_RESET = 0x6;

const TWO_32 = 2 ** 32;
// Alarm match times kept per channel: a long run must not keep them all.
export const FIRED_KEPT = 4096;

export class Timer extends Model {
  /** @param {object} wiring  WIRING.timer (wiring.js): TIMER_IRQ_0..3 are its `irqs` */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.irqLines = wiring.irqs;
    this.alarmEvents = [];
    for (let n = 0; n < ALARM_COUNT; n++) {
      this.alarmEvents.push(board.clock.createAlarm(() => this._alarmMatched(n)));
    }
    /** Emulated µs of the alarm matches, per channel, the last FIRED_KEPT at
     * least (test hook; kept across resets, trimmed in place). */
    this.alarmFiredAt = [[], [], [], []];
    this.irqLevels = 0;
    this.reset();
  }

  reset() {
    for (const event of this.alarmEvents) event.cancel();
    this.baseHi = 0;
    this.baseLo = 0;
    this.baseTicks = this._ticksNow();
    this.writeLo = 0;
    this.latchedHi = null;
    this.alarms = [0, 0, 0, 0];
    this.armed = 0;
    this.paused = false;
    this.dbgpause = DBGPAUSE_RESET;
    this.intr = 0;
    this.inte = 0;
    this.intf = 0;
    this._updateIrqs();
  }

  get _watchdog() {
    return this.board.models?.watchdog;
  }

  get _counting() {
    return !this.held && !this.paused;
  }

  _ticksNow() {
    return this._watchdog?.ticksAt(this.board.clock.nanos) ?? 0;
  }

  // Counter as [hi, lo] after `ticks` watchdog ticks in total.
  _counterAt(ticks) {
    const advanced = this._counting ? ticks - this.baseTicks : 0;
    const low = this.baseLo + advanced;
    return [(this.baseHi + Math.floor(low / TWO_32)) >>> 0, low >>> 0];
  }

  _counterNow() {
    return this._counterAt(this._ticksNow());
  }

  /** Current 64-bit counter value (test hook). */
  get counter() {
    const [hi, lo] = this._counterNow();
    return (BigInt(hi) << 32n) | BigInt(lo);
  }

  // Fold the ticks counted so far into the base; needed before anything that
  // changes whether or from where the counter counts.
  _rebase() {
    const ticks = this._ticksNow();
    [this.baseHi, this.baseLo] = this._counterAt(ticks);
    this.baseTicks = ticks;
  }

  /** Called by the watchdog whenever its tick starts, stops or changes rate. */
  tickChanged() {
    this._scheduleAll();
  }

  _scheduleAll() {
    for (let n = 0; n < ALARM_COUNT; n++) this._schedule(n);
  }

  _schedule(n) {
    const event = this.alarmEvents[n];
    event.cancel();
    const watchdog = this._watchdog;
    if (!(this.armed & (1 << n)) || !this._counting || !watchdog?.ticking) return;
    const now = this.board.clock.nanos;
    const ticks = watchdog.ticksAt(now);
    const [, lo] = this._counterAt(ticks);
    const ahead = ((this.alarms[n] - lo) >>> 0) || TWO_32;
    const at = watchdog.timeOfTick(ticks + ahead);
    // Rounded up so that the counter has reached the value when the event runs.
    event.schedule(Math.max(0, Math.ceil(at - now)));
  }

  _alarmMatched(n) {
    const bit = 1 << n;
    if (!(this.armed & bit)) return;
    this.armed &= ~bit;
    this.intr |= bit;
    const fired = this.alarmFiredAt[n];
    fired.push(this.board.clock.micros);
    if (fired.length >= 2 * FIRED_KEPT) fired.splice(0, fired.length - FIRED_KEPT);
    this._updateIrqs();
  }

  _updateIrqs() {
    const ints = ((this.intr & this.inte) | this.intf) & ALARM_BITS;
    const changed = ints ^ this.irqLevels;
    this.irqLevels = ints;
    for (let n = 0; n < ALARM_COUNT; n++) {
      if (changed & (1 << n)) this.board.setIrq(this.irqLines[n], (ints >> n) & 1 ? true : false);
    }
  }

  readUint32(offset) {
    if (offset >= ALARM0 && offset <= ALARM3) return this.alarms[(offset - ALARM0) >> 2];
    // An atomic-alias write reads the register to merge, which must not move
    // the TIMEHR latch.
    const sideEffects = this.atomicType === ATOMIC_NORMAL;
    switch (offset) {
      case TIMEHR: {
        if (this.latchedHi === null) return this._counterNow()[0];
        const hi = this.latchedHi;
        if (sideEffects) this.latchedHi = null;
        return hi;
      }
      case TIMELR: {
        const [hi, lo] = this._counterNow();
        if (sideEffects) this.latchedHi = hi;
        return lo;
      }
      case TIMERAWH:
        return this._counterNow()[0];
      case TIMERAWL:
        return this._counterNow()[1];
      case ARMED:
        return this.armed;
      case DBGPAUSE:
        return this.dbgpause;
      case PAUSE:
        return this.paused ? 1 : 0;
      case INTR:
        return this.intr;
      case INTE:
        return this.inte;
      case INTF:
        return this.intf;
      case INTS:
        return ((this.intr & this.inte) | this.intf) & ALARM_BITS;
      default:
        // TIMEHW and TIMELW are write-only.
        return offset === TIMEHW || offset === TIMELW ? 0 : this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    if (offset >= ALARM0 && offset <= ALARM3) {
      const n = (offset - ALARM0) >> 2;
      this.alarms[n] = value >>> 0;
      this.armed |= 1 << n;
      this._schedule(n);
      return;
    }
    switch (offset) {
      case TIMELW:
        // Held until TIMEHW is written, which loads both halves at once.
        this.writeLo = value >>> 0;
        break;
      case TIMEHW:
        this.baseHi = value >>> 0;
        this.baseLo = this.writeLo;
        this.baseTicks = this._ticksNow();
        this._scheduleAll();
        break;
      case ARMED:
        // Write 1 to disarm: act on the bits written, not the merged value.
        this.armed &= ~this.rawWriteValue & ALARM_BITS;
        this._scheduleAll();
        break;
      case DBGPAUSE:
        // The emulated core never runs while a debugger holds it, so there is
        // nothing to pause for; storage only.
        this.dbgpause = value & DBGPAUSE_BITS;
        break;
      case PAUSE: {
        const paused = (value & 1) === 1;
        if (paused === this.paused) break;
        this._rebase();
        this.paused = paused;
        this._scheduleAll();
        break;
      }
      case INTR:
        // Write 1 to clear, with the raw written value.
        this.intr &= ~this.rawWriteValue & ALARM_BITS;
        this._updateIrqs();
        break;
      case INTE:
        this.inte = value & ALARM_BITS;
        this._updateIrqs();
        break;
      case INTF:
        this.intf = value & ALARM_BITS;
        this._updateIrqs();
        break;
      default:
        if (offset > INTS) this.unimplemented(offset, 'write'); // the rest are read-only
        break;
    }
  }
}
