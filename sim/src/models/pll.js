// PLL_SYS and PLL_USB (their addresses and RESETS bits: wiring.js): the two phase-locked loops.
//
// Both take the crystal oscillator as reference. The VCO runs at
// reference / REFDIV × FBDIV_INT; CS.LOCK sets a lock time after the loop is
// powered (PWR.PD and PWR.VCOPD clear) with a legal set-up: reference / REFDIV
// at least 5 MHz, FBDIV_INT 16..320 and the VCO inside 750..1600 MHz. The
// output is VCO / POSTDIV1 / POSTDIV2 once locked and with the post dividers
// powered (PWR.POSTDIVPD clear), 0 otherwise. A change of the reference or the
// dividers while locked drops LOCK until the loop has locked again.
//
// Unconfirmed, chosen as the most plausible:
// - the lock time, a fixed 20 µs of emulated time after the set-up becomes legal;
// - CS.BYPASS passes the reference straight to the output, whatever the state
//   of the VCO and the post dividers;
// - a post divider of 0 (outside 1..7) gives no output;
// - PWR.DSMPD (the fractional modulator) has no effect: the loop is integer only.

import { Model } from './model.js';

const CS = 0x00;
const PWR = 0x04;
const FBDIV_INT = 0x08;
const PRIM = 0x0c;

const CS_LOCK = 0x80000000;
const CS_BYPASS = 1 << 8;
const CS_REFDIV_MASK = 0x3f;
const CS_WRITABLE = CS_BYPASS | CS_REFDIV_MASK;
const CS_RESET = 0x1;

const PWR_PD = 1 << 0;
const PWR_DSMPD = 1 << 2;
const PWR_POSTDIVPD = 1 << 3;
const PWR_VCOPD = 1 << 5;
const PWR_WRITABLE = PWR_PD | PWR_DSMPD | PWR_POSTDIVPD | PWR_VCOPD;
const PWR_RESET = 0x2d;

const FBDIV_MASK = 0xfff;

const PRIM_POSTDIV1_SHIFT = 16;
const PRIM_POSTDIV2_SHIFT = 12;
const PRIM_POSTDIV_MASK = 0x7;
const PRIM_WRITABLE = (PRIM_POSTDIV_MASK << PRIM_POSTDIV1_SHIFT) | (PRIM_POSTDIV_MASK << PRIM_POSTDIV2_SHIFT);
const PRIM_RESET = 0x77000;

export const PLL_LIMITS = Object.freeze({
  minRefHz: 5e6,
  minFbdiv: 16,
  maxFbdiv: 320,
  minVcoHz: 750e6,
  maxVcoHz: 1600e6,
});

export const PLL_LOCK_NANOS = 20_000;

const mhz = (hz) => `${+(hz / 1e6).toFixed(3)} MHz`;

export class Pll extends Model {
  /**
   * @param {object} board
   * @param {object} wiring  WIRING.pllSys or WIRING.pllUsb (wiring.js)
   */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.lockAlarm = board.clock.createAlarm(() => this._lockAcquired());
    this.reset();
  }

  reset() {
    this.lockAlarm.cancel();
    const before = this.outputHz;
    this.cs = CS_RESET;
    this.pwr = PWR_RESET;
    this.fbdiv = 0;
    this.prim = PRIM_RESET;
    this.locked = false;
    this.lockSetup = null;
    if (before !== this.outputHz) this._outputChanged();
  }

  get refdiv() {
    return this.cs & CS_REFDIV_MASK;
  }

  get postdiv1() {
    return (this.prim >>> PRIM_POSTDIV1_SHIFT) & PRIM_POSTDIV_MASK;
  }

  get postdiv2() {
    return (this.prim >>> PRIM_POSTDIV2_SHIFT) & PRIM_POSTDIV_MASK;
  }

  /** The reference: the crystal oscillator's output (0 while it does not run). */
  get referenceHz() {
    return this.board.models?.xosc?.outputHz ?? 0;
  }

  get vcoHz() {
    return this.refdiv ? (this.referenceHz / this.refdiv) * this.fbdiv : 0;
  }

  /** Output frequency in Hz; 0 while the PLL gives no usable clock. */
  get outputHz() {
    if (this.cs & CS_BYPASS) return this.referenceHz;
    if (!this.locked || this.pwr & PWR_POSTDIVPD || !this.postdiv1 || !this.postdiv2) return 0;
    return this.vcoHz / this.postdiv1 / this.postdiv2;
  }

  /** What stops the loop from locking, or null when its set-up is legal. */
  _lockObstacle() {
    if (this.held) return `${this.name} is held in reset by RESETS`;
    if (this.pwr & (PWR_PD | PWR_VCOPD)) {
      const bits = [this.pwr & PWR_PD ? 'PD' : null, this.pwr & PWR_VCOPD ? 'VCOPD' : null].filter(Boolean);
      return `${this.name} is powered down (PWR.${bits.join(' and PWR.')} set)`;
    }
    const ref = this.referenceHz;
    if (ref === 0) {
      const xosc = this.board.models?.xosc;
      return `${this.name} has no reference: ${xosc ? xosc.describeState() : 'there is no crystal oscillator'}`;
    }
    if (this.refdiv === 0) return `${this.name} CS.REFDIV is 0 (must be 1..63)`;
    if (ref / this.refdiv < PLL_LIMITS.minRefHz) {
      return `${this.name} reference ${mhz(ref)} / REFDIV ${this.refdiv} = ${mhz(ref / this.refdiv)} is below the 5 MHz minimum`;
    }
    if (this.fbdiv < PLL_LIMITS.minFbdiv || this.fbdiv > PLL_LIMITS.maxFbdiv) {
      return `${this.name} FBDIV_INT ${this.fbdiv} is outside 16..320`;
    }
    const vco = this.vcoHz;
    if (vco < PLL_LIMITS.minVcoHz || vco > PLL_LIMITS.maxVcoHz) {
      return `${this.name} VCO ${mhz(vco)} is outside 750..1600 MHz`;
    }
    return null;
  }

  /** Why the PLL gives no clock (or what it gives), for error messages. */
  describeState() {
    if (this.cs & CS_BYPASS) return `${this.name} is bypassed and passes its reference (${mhz(this.referenceHz)})`;
    const obstacle = this._lockObstacle();
    if (obstacle) return `${obstacle}, so it is not locked`;
    if (!this.locked) return `${this.name} is not locked yet (it locks ${PLL_LOCK_NANOS / 1000} µs after power-up)`;
    if (this.pwr & PWR_POSTDIVPD) return `${this.name} is locked but its post dividers are powered down (PWR.POSTDIVPD set)`;
    if (!this.postdiv1 || !this.postdiv2) {
      return `${this.name} PRIM.POSTDIV1 ${this.postdiv1} / POSTDIV2 ${this.postdiv2}: both must be 1..7`;
    }
    return `${this.name} is locked and runs at ${mhz(this.outputHz)}`;
  }

  readUint32(offset) {
    switch (offset) {
      case CS:
        return (this.cs | (this.locked ? CS_LOCK : 0)) >>> 0;
      case PWR:
        return this.pwr;
      case FBDIV_INT:
        return this.fbdiv;
      case PRIM:
        return this.prim;
      default:
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    const before = this.outputHz;
    switch (offset) {
      case CS:
        this.cs = value & CS_WRITABLE;
        break;
      case PWR:
        this.pwr = value & PWR_WRITABLE;
        break;
      case FBDIV_INT:
        this.fbdiv = value & FBDIV_MASK;
        break;
      case PRIM:
        this.prim = value & PRIM_WRITABLE;
        break;
      default:
        this.unimplemented(offset, 'write');
    }
    this._evaluateLock();
    if (before !== this.outputHz) this._outputChanged();
  }

  /** Called by the crystal oscillator when its output starts or stops. */
  referenceChanged() {
    const before = this.outputHz;
    this._evaluateLock();
    if (before !== this.outputHz) this._outputChanged();
  }

  // The loop (re)starts locking whenever its legal set-up changes, and loses
  // lock as soon as the set-up becomes illegal.
  _evaluateLock() {
    if (this._lockObstacle()) {
      this.lockAlarm.cancel();
      this.locked = false;
      this.lockSetup = null;
      return;
    }
    const setup = `${this.referenceHz}/${this.refdiv}/${this.fbdiv}`;
    if (setup === this.lockSetup) return;
    this.lockSetup = setup;
    this.locked = false;
    this.lockAlarm.schedule(PLL_LOCK_NANOS);
  }

  _lockAcquired() {
    if (this.lockSetup === null || this.locked) return;
    this.locked = true;
    if (this.outputHz > 0) this._outputChanged();
  }

  _outputChanged() {
    this.board.models?.clocks?.sourcesChanged();
  }
}
