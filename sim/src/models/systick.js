// SysTick, the 24-bit system timer of one Cortex-M0+ core (SYST_CSR, SYST_RVR,
// SYST_CVR, SYST_CALIB at 0xE000E010..0xE000E01C of that core's system control
// space), as the ARMv6-M architecture defines it:
//
// - while ENABLE is set the counter counts down by one per clock. The clock
//   that brings it from 1 to 0 sets COUNTFLAG and, with TICKINT, pends the
//   SysTick exception; the next clock loads SYST_RVR. A period is therefore
//   RVR + 1 clocks; with RVR 0 the counter stays at 0 and fires no more;
// - enabling the counter while it holds 0 loads RVR on the next clock and
//   raises nothing;
// - any write to SYST_CVR clears the counter and COUNTFLAG and never pends
//   the exception; a change of RVR takes effect at the next reload;
// - a read of SYST_CSR clears COUNTFLAG (a debugger's read does not here: the
//   board's debug reads go around the model's side effects only where they
//   use peek()).
//
// The clock: CLKSOURCE 1 is the processor clock (clk_sys, the core's cycles);
// CLKSOURCE 0 the external reference, which the RP2040 wires to the
// watchdog's tick (the 1 µs tick that also clocks the TIMER: one pulse every
// WATCHDOG TICK.CYCLES cycles of clk_ref). SYST_CALIB reads its reset value
// from the chip's register description, 0: a reference is present (NOREF 0),
// and no ten-millisecond calibration value is given (TENMS 0).
//
// Nothing counts per clock. The counter is a function of the clock count since
// an anchor (the last write that changed how it counts); the model keeps one
// alarm on the board's clock at the next 1 -> 0 transition while the
// exception is enabled, and works COUNTFLAG out from the transitions since its
// last clear.

const CSR = 0x0;
const RVR = 0x4;
const CVR = 0x8;
const CALIB = 0xc;

export const CSR_ENABLE = 1 << 0;
export const CSR_TICKINT = 1 << 1;
export const CSR_CLKSOURCE = 1 << 2;
export const CSR_COUNTFLAG = 1 << 16;
const CSR_BITS = CSR_ENABLE | CSR_TICKINT | CSR_CLKSOURCE;
const COUNTER_MASK = 0xffffff;
export const CALIB_VALUE = 0x00000000;

export class Systick {
  /**
   * @param {object} board  clock, models.watchdog (the external reference), onClockChange
   * @param {object} core   the core whose exception this timer pends (pendingSystick)
   */
  constructor(board, core) {
    this.board = board;
    this.core = core;
    this.alarm = board.clock.createAlarm(() => this._reachedZero());
    board.onClockChange(() => this._reschedule());
    this.reset();
  }

  reset() {
    this.alarm.cancel();
    this.csr = 0; // ENABLE, TICKINT, CLKSOURCE
    this.rvr = 0;
    this.anchorUnits = 0; // clock count at the anchor
    this.anchorValue = 0; // counter value at the anchor
    this.flagFolded = false; // COUNTFLAG from before the anchor
    this.clearedAt = 0; // clock count of COUNTFLAG's last clear (transitions after it count)
    this.alarmUnits = 0; // the transition the alarm is set for
    this.firedAt = -1; // clock count of the last transition that pended the exception
  }

  get enabled() {
    return (this.csr & CSR_ENABLE) !== 0;
  }

  // --- the counter as a function of its clock --------------------------------------

  _processorClock() {
    return (this.csr & CSR_CLKSOURCE) !== 0;
  }

  /** Clocks counted so far by the selected source. */
  _unitsNow() {
    if (this._processorClock()) return this.board.clock.cycles;
    const wd = this.board.models?.watchdog;
    return wd ? wd.ticksAt(this.board.clock.nanos) : 0;
  }

  /** Emulated time of clock number `units` of the selected source (Infinity if it never comes). */
  _timeOfUnits(units) {
    if (this._processorClock()) return this.board.clock.nanosAtCycle(units);
    const wd = this.board.models?.watchdog;
    return wd ? wd.timeOfTick(units) : Infinity;
  }

  _period() {
    return this.rvr > 0 ? this.rvr + 1 : Infinity;
  }

  // The first 1 -> 0 transition after the anchor.
  _firstZero() {
    if (this.anchorValue > 0) return this.anchorUnits + this.anchorValue;
    return this.rvr > 0 ? this.anchorUnits + 1 + this.rvr : Infinity;
  }

  /** The last transition at or before `units`, or -Infinity. */
  _lastZero(units) {
    if (!this.enabled) return -Infinity;
    const first = this._firstZero();
    if (units < first) return -Infinity;
    const period = this._period();
    if (period === Infinity) return first;
    return first + Math.floor((units - first) / period) * period;
  }

  /** The first transition after `units`, or Infinity. */
  _nextZero(units) {
    if (!this.enabled) return Infinity;
    const first = this._firstZero();
    if (units < first) return first;
    const period = this._period();
    return period === Infinity ? Infinity : this._lastZero(units) + period;
  }

  _valueAt(units) {
    if (!this.enabled) return this.anchorValue;
    const elapsed = units - this.anchorUnits;
    if (elapsed <= this.anchorValue) return this.anchorValue - elapsed;
    if (this.rvr === 0) return 0;
    const sinceZero = elapsed - this.anchorValue - 1; // clocks since the first reload
    return this.rvr - (sinceZero % (this.rvr + 1));
  }

  _countflag(units) {
    return this.flagFolded || this._lastZero(units) > this.clearedAt;
  }

  // Start a new anchor now with the counter as it stands (before a change of
  // how it counts).
  _rebase() {
    const units = this._unitsNow();
    this.flagFolded = this._countflag(units);
    this.anchorValue = this._valueAt(units);
    this.anchorUnits = units;
    this.clearedAt = units;
  }

  // Re-anchor in the new source's units after CLKSOURCE changed.
  _restartIn(csr) {
    this.csr = csr;
    this.anchorUnits = this._unitsNow();
    this.clearedAt = this.anchorUnits;
  }

  // --- the exception ----------------------------------------------------------------

  _reschedule() {
    this.alarm.cancel();
    if ((this.csr & (CSR_ENABLE | CSR_TICKINT)) !== (CSR_ENABLE | CSR_TICKINT)) return;
    const units = this._unitsNow();
    // A transition due at this very clock count may not have fired yet.
    const from = this._lastZero(units) === units && this.firedAt !== units ? units - 1 : units;
    this._scheduleAt(this._nextZero(from));
  }

  _scheduleAt(units) {
    if (units === Infinity) return;
    const nanos = this._timeOfUnits(units);
    if (nanos === Infinity) return;
    this.alarmUnits = units;
    this.alarm.scheduleAt(nanos);
  }

  _reachedZero() {
    const core = this.core;
    this.firedAt = this.alarmUnits;
    core.pendingSystick = true;
    core.interruptsUpdated = true;
    this._scheduleAt(this._nextZero(this.alarmUnits));
  }

  /** The external reference changed its rate or stopped (the watchdog's tick). */
  referenceChanged() {
    if (!this._processorClock()) this._reschedule();
  }

  // --- registers ----------------------------------------------------------------------

  readUint32(offset) {
    switch (offset) {
      case CSR: {
        const units = this._unitsNow();
        const flag = this._countflag(units);
        this.flagFolded = false;
        this.clearedAt = Math.max(this.clearedAt, units);
        return (this.csr | (flag ? CSR_COUNTFLAG : 0)) >>> 0;
      }
      case RVR:
        return this.rvr;
      case CVR:
        return this._valueAt(this._unitsNow());
      case CALIB:
        return CALIB_VALUE;
      default:
        return 0;
    }
  }

  /** SYST_CSR as a debugger sees it: COUNTFLAG left as it is. */
  peekCsr() {
    return (this.csr | (this._countflag(this._unitsNow()) ? CSR_COUNTFLAG : 0)) >>> 0;
  }

  writeUint32(offset, value) {
    switch (offset) {
      case CSR: {
        const csr = value & CSR_BITS;
        this._rebase();
        if ((csr ^ this.csr) & CSR_CLKSOURCE) this._restartIn(csr);
        else this.csr = csr;
        this._reschedule();
        return;
      }
      case RVR:
        this._rebase();
        this.rvr = value & COUNTER_MASK;
        this._reschedule();
        return;
      case CVR:
        this._rebase();
        this.anchorValue = 0;
        this.flagFolded = false;
        this._reschedule();
        return;
      default:
        return; // SYST_CALIB is read-only
    }
  }
}
