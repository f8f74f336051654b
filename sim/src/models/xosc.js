// XOSC (its address: wiring.js): the crystal oscillator, with the board's 12 MHz crystal.
//
// CTRL.ENABLE takes two magic values, 0xFAB (enable) and 0xD1E (disable); any
// other value in ENABLE, or a FREQ_RANGE outside 0xAA0..0xAA3, sets
// STATUS.BADWRITE and leaves that field as it was. After enabling, a counter runs STARTUP.DELAY × 256
// crystal periods (× 4 with STARTUP.X4) before STATUS.STABLE sets; the
// oscillator's output is held off until then, so clk_ref, clk_sys and the PLLs
// see no crystal clock before STABLE.

import { Model } from './model.js';
import { DownCounter, writeDormant } from './oscillator.js';

export const XOSC_HZ = 12_000_000;

const CTRL = 0x00;
const STATUS = 0x04;
const DORMANT = 0x08;
const STARTUP = 0x0c;
const COUNT = 0x1c;

const CTRL_FREQ_RANGE_MASK = 0xfff;
const CTRL_ENABLE_SHIFT = 12;
const CTRL_ENABLE_MASK = 0xfff;
const CTRL_WRITABLE = 0x00ffffff;
const ENABLE_MAGIC = 0xfab;
const DISABLE_MAGIC = 0xd1e;
const FREQ_RANGE_1_15MHZ = 0xaa0;
const FREQ_RANGE_LAST = 0xaa3;

const STATUS_STABLE = 0x80000000;
const STATUS_BADWRITE = 0x01000000;
const STATUS_ENABLED = 0x00001000;
const STATUS_FREQ_RANGE_MASK = 0x3;

const STARTUP_DELAY_MASK = 0x3fff;
const STARTUP_X4 = 0x00100000;
const STARTUP_RESET = 0xc4;
const STARTUP_UNIT_CYCLES = 256;


export class Xosc extends Model {
  /** @param {object} wiring  the block's entry in wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.stableAlarm = board.clock.createAlarm(() => this._becameStable());
    this.counter = new DownCounter(board.clock);
    this.reset();
  }

  reset() {
    this.stableAlarm.cancel();
    const hadOutput = this.outputHz > 0;
    this.ctrl = FREQ_RANGE_1_15MHZ;
    this.enabled = false;
    this.stable = false;
    this.badWrite = false;
    this.startup = STARTUP_RESET;
    this.dormant = 0;
    this.counter.reset();
    if (hadOutput) this._outputChanged();
  }

  /** Output of the oscillator in Hz: the crystal once stable, else 0. */
  get outputHz() {
    return this.enabled && this.stable ? XOSC_HZ : 0;
  }

  /** Why the oscillator gives no clock, for error messages. */
  describeState() {
    if (!this.enabled) return 'XOSC is disabled (CTRL.ENABLE is not 0xFAB)';
    if (!this.stable) return 'XOSC is still starting up (STATUS.STABLE is not set yet)';
    return `XOSC is running at ${XOSC_HZ / 1e6} MHz`;
  }

  /** Start-up time after enabling, in emulated nanoseconds. */
  get startupNanos() {
    const units = this.startup & STARTUP_DELAY_MASK;
    const cycles = units * STARTUP_UNIT_CYCLES * (this.startup & STARTUP_X4 ? 4 : 1);
    return (cycles * 1e9) / XOSC_HZ;
  }

  readUint32(offset) {
    switch (offset) {
      case CTRL:
        return this.ctrl;
      case STATUS:
        return (
          ((this.stable ? STATUS_STABLE : 0) |
            (this.badWrite ? STATUS_BADWRITE : 0) |
            (this.enabled ? STATUS_ENABLED : 0) |
            (this.ctrl & STATUS_FREQ_RANGE_MASK)) >>>
          0
        );
      case DORMANT:
        return this.dormant;
      case STARTUP:
        return this.startup;
      case COUNT:
        return this.counter.read(this.outputHz);
      default:
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    switch (offset) {
      case CTRL:
        this._writeCtrl(value);
        break;
      case STATUS:
        // BADWRITE is write-1-to-clear; act on the bits actually written.
        if (this.rawWriteValue & STATUS_BADWRITE) this.badWrite = false;
        break;
      case DORMANT: {
        const dormant = writeDormant(this.board, value >>> 0, 'XOSC');
        if (dormant === null) this.badWrite = true;
        else this.dormant = dormant;
        break;
      }
      case STARTUP:
        this.startup = value & (STARTUP_DELAY_MASK | STARTUP_X4);
        break;
      case COUNT:
        this.counter.load(value);
        break;
      default:
        this.unimplemented(offset, 'write');
    }
  }

  // Each field is checked on its own: an invalid value sets BADWRITE and the
  // field keeps its previous value, a valid one takes effect. The boot ROM's
  // USB boot path writes 0xFAB000 (FREQ_RANGE 0) and relies on the enable
  // going through: its USB boot works on every Pico.
  _writeCtrl(value) {
    const enable = (value >>> CTRL_ENABLE_SHIFT) & CTRL_ENABLE_MASK;
    const range = value & CTRL_FREQ_RANGE_MASK;
    let ctrl = this.ctrl;
    if (range >= FREQ_RANGE_1_15MHZ && range <= FREQ_RANGE_LAST) ctrl = (ctrl & ~CTRL_FREQ_RANGE_MASK) | range;
    else this.badWrite = true;
    if (enable === ENABLE_MAGIC || enable === DISABLE_MAGIC) {
      ctrl = (ctrl & ~(CTRL_ENABLE_MASK << CTRL_ENABLE_SHIFT)) | (enable << CTRL_ENABLE_SHIFT);
    } else this.badWrite = true;
    this.ctrl = (ctrl & CTRL_WRITABLE) >>> 0;
    if (enable === ENABLE_MAGIC && !this.enabled) this._start();
    else if (enable === DISABLE_MAGIC && this.enabled) this._stop();
  }

  _start() {
    this.enabled = true;
    this.stable = false;
    const delay = this.startupNanos;
    if (delay === 0) this._becameStable();
    else this.stableAlarm.schedule(delay);
  }

  _stop() {
    this.stableAlarm.cancel();
    const hadOutput = this.outputHz > 0;
    this.enabled = false;
    this.stable = false;
    if (hadOutput) this._outputChanged();
  }

  _becameStable() {
    if (!this.enabled || this.stable) return;
    this.stable = true;
    this._outputChanged();
  }


  // The PLLs take their reference from here, and clk_ref/clk_sys may run from it.
  _outputChanged() {
    const models = this.board.models;
    if (!models) return;
    models.pllSys?.referenceChanged();
    models.pllUsb?.referenceChanged();
    models.clocks?.sourcesChanged();
  }
}
