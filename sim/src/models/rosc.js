// ROSC (its address: wiring.js): the ring oscillator, which clocks the chip from power-on.
//
// The emulated ring runs at its nominal 6.5 MHz (board.roscHz overrides it);
// the settings that tune a real ring's frequency (FREQ_RANGE, the drive
// strengths in FREQA/FREQB, DIV, PHASE) are checked and read back but do not
// change the emulated frequency: a real ring's frequency varies from part to
// part and with temperature, and software that depends on it measures it.
// - CTRL: ENABLE[23:12] 0xFAB enables, 0xD1E disables (the ring runs from
//   power-up); FREQ_RANGE[11:0] 0xFA4 LOW, 0xFA5 MEDIUM, 0xFA7 HIGH, 0xFA6
//   TOOHIGH, reset 0xAA0 (LOW). Another value in either field sets
//   STATUS.BADWRITE and leaves the field as it was; the boot ROM's USB path
//   writes 0xFAB000 and relies on the enable going through, as for XOSC.
// - FREQA/FREQB: drive strengths DS0..DS7, three bits each in the low half,
//   applied only with PASSWD 0x9696 in [31:16]; another password sets them all
//   to 0. The password reads back 0.
// - DIV (reset 0xAA0 + 16, inferred: the datasheet's default divides by 16)
//   and PHASE (PASSWD[11:4] 0xAA with SHIFT[1:0], FLIP[2], ENABLE[3], reset
//   0x8): read back.
// - STATUS: STABLE[31] and DIV_RUNNING[16] while enabled, ENABLED[12],
//   BADWRITE[24] (write 1 to clear).
// - RANDOMBIT: one bit sampled from the ring's jitter; here a fixed-seed
//   pseudo-random sequence, so runs repeat.
// - COUNT: counts down to 0 at the ring's frequency, as XOSC COUNT does.
// - DORMANT: "coma" stops the ring until a wake-up; dormant mode is not
//   emulated, so that ends the run with an error.
// Disabling the ring while a clock runs from it stops that clock; CLOCKS
// reports the stopped clk_sys.

import { Model } from './model.js';
import { DownCounter, WAKE_MAGIC, writeDormant } from './oscillator.js';

export const ROSC_HZ = 6_500_000;

const CTRL = 0x00;
const FREQA = 0x04;
const FREQB = 0x08;
const DORMANT = 0x0c;
const DIV = 0x10;
const PHASE = 0x14;
const STATUS = 0x18;
const RANDOMBIT = 0x1c;
const COUNT = 0x20;

const ENABLE_MAGIC = 0xfab;
const DISABLE_MAGIC = 0xd1e;
const RANGE_RESET = 0xaa0;
const RANGES = new Set([0xaa0, 0xfa4, 0xfa5, 0xfa6, 0xfa7]);
const FREQ_PASSWD = 0x9696;
const FREQ_DS_MASK = 0x7777;
const DIV_RESET = 0xaa0 + 16;
const PHASE_RESET = 0x8;
const PHASE_WRITABLE = 0xfff;

const STATUS_STABLE = 1 << 31;
const STATUS_BADWRITE = 1 << 24;
const STATUS_DIV_RUNNING = 1 << 16;
const STATUS_ENABLED = 1 << 12;


export class Rosc extends Model {
  /** @param {object} wiring  the block's entry in wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.counter = new DownCounter(board.clock);
    this.reset();
  }

  reset() {
    const wasOff = this.enabled === false;
    this.enabled = true;
    this.range = RANGE_RESET;
    this.enableField = 0;
    this.freqa = 0;
    this.freqb = 0;
    this.div = DIV_RESET;
    this.phase = PHASE_RESET;
    this.dormant = WAKE_MAGIC;
    this.badWrite = false;
    this.random = 0x1234567;
    this.counter.reset();
    if (wasOff) this._outputChanged();
  }

  /** The ring's output in Hz (0 while disabled). */
  get outputHz() {
    return this.enabled ? this.board.roscHz ?? ROSC_HZ : 0;
  }

  // A 31-bit Galois LFSR: deterministic bits in place of the ring's jitter.
  _randomBit() {
    const bit = this.random & 1;
    this.random = (this.random >>> 1) ^ (bit ? 0x48000000 : 0);
    return bit;
  }

  readUint32(offset) {
    switch (offset) {
      case CTRL: return ((this.enableField << 12) | this.range) >>> 0;
      case FREQA: return this.freqa;
      case FREQB: return this.freqb;
      case DORMANT: return this.dormant;
      case DIV: return this.div;
      case PHASE: return this.phase;
      case STATUS:
        return (
          ((this.enabled ? STATUS_STABLE | STATUS_DIV_RUNNING | STATUS_ENABLED : 0) | (this.badWrite ? STATUS_BADWRITE : 0)) >>> 0
        );
      case RANDOMBIT: return this._randomBit();
      case COUNT: return this.counter.read(this.outputHz);
      default: return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    switch (offset) {
      case CTRL: {
        const range = value & 0xfff;
        const enable = (value >>> 12) & 0xfff;
        if (RANGES.has(range)) this.range = range;
        else this.badWrite = true;
        if (enable === ENABLE_MAGIC || enable === DISABLE_MAGIC) {
          this.enableField = enable;
          const on = enable === ENABLE_MAGIC;
          if (on !== this.enabled) {
            this.enabled = on;
            this._outputChanged();
          }
        } else this.badWrite = true;
        return;
      }
      case FREQA:
      case FREQB: {
        const ds = (value >>> 16) === FREQ_PASSWD ? value & FREQ_DS_MASK : 0;
        if (offset === FREQA) this.freqa = ds;
        else this.freqb = ds;
        return;
      }
      case DORMANT: {
        const dormant = writeDormant(this.board, value >>> 0, 'ROSC');
        if (dormant === null) this.badWrite = true;
        else this.dormant = dormant;
        return;
      }
      case DIV:
        this.div = value & 0xfff;
        return;
      case PHASE:
        this.phase = value & PHASE_WRITABLE;
        return;
      case STATUS:
        if (this.rawWriteValue & STATUS_BADWRITE) this.badWrite = false;
        return;
      case COUNT:
        this.counter.load(value);
        return;
      case RANDOMBIT:
        return; // read-only
      default:
        this.unimplemented(offset, 'write');
    }
  }

  _outputChanged() {
    this.board.models?.clocks?.sourcesChanged();
  }
}
