// The frequency counter of CLOCKS (FC0_*, 0x80..0x9C): counts the edges of a
// chosen clock over a window timed by clk_ref and reports the frequency in kHz
// with five fractional bits.
//
// A write to FC0_SRC starts a measurement (a write while one runs restarts it):
// STATUS.RUNNING for DELAY clk_ref cycles of settling plus the window of
// 2^INTERVAL x (REF_KHZ / 1024) clk_ref cycles, that is 2^INTERVAL x 0.98 µs
// when REF_KHZ is right (inferred from that figure). The count is the measured
// clock's edges in the window, so RESULT = floor(f x window / f_ref) x
// 2^(15 - INTERVAL): whole kHz in [29:5], 1/32 kHz in [4:0]; a REF_KHZ that does
// not match clk_ref scales the result as it would on a chip. At the end DONE is
// set, RUNNING cleared, and PASS (MIN_KHZ <= kHz <= MAX_KHZ) or FAIL with SLOW
// or FAST. SRC 0 measures nothing: 0 kHz, DONE (firmware waits for DONE). A
// source that gives no clock sets DIED besides (inferred: the count stops). A
// REF_KHZ of 0 gives an empty window and a result of 0 (inferred).
// The measured frequency is taken when the count starts.

const FC0_REF_KHZ = 0x80;
const FC0_MIN_KHZ = 0x84;
const FC0_MAX_KHZ = 0x88;
const FC0_DELAY = 0x8c;
const FC0_INTERVAL = 0x90;
const FC0_SRC = 0x94;
const FC0_STATUS = 0x98;
const FC0_RESULT = 0x9c;

const KHZ_MASK = 0x1ffffff;
const RESULT_MAX = 0x3fffffff;

export const FC0_STATUS_PASS = 1 << 0;
export const FC0_STATUS_DONE = 1 << 4;
export const FC0_STATUS_RUNNING = 1 << 8;
export const FC0_STATUS_FAIL = 1 << 16;
export const FC0_STATUS_SLOW = 1 << 20;
export const FC0_STATUS_FAST = 1 << 24;
export const FC0_STATUS_DIED = 1 << 28;

// FC0_SRC values.
export const FC0_SOURCES = [
  null, 'pll_sys', 'pll_usb', 'rosc', 'rosc_ph', 'xosc', 'gpin0', 'gpin1',
  'clk_ref', 'clk_sys', 'clk_peri', 'clk_usb', 'clk_adc', 'clk_rtc',
];

export class FrequencyCounter {
  constructor(clocks) {
    this.clocks = clocks;
    this.alarm = clocks.board.clock.createAlarm(() => this._finish());
    this.reset();
  }

  reset() {
    this.alarm.cancel();
    this.refKhz = 0;
    this.minKhz = 0;
    this.maxKhz = KHZ_MASK;
    this.delay = 1;
    this.interval = 8;
    this.src = 0;
    this.status = 0;
    this.result = 0;
    this.pending = null;
  }

  handles(offset) {
    return offset >= FC0_REF_KHZ && offset <= FC0_RESULT;
  }

  read(offset) {
    switch (offset) {
      case FC0_REF_KHZ: return this.refKhz;
      case FC0_MIN_KHZ: return this.minKhz;
      case FC0_MAX_KHZ: return this.maxKhz;
      case FC0_DELAY: return this.delay;
      case FC0_INTERVAL: return this.interval;
      case FC0_SRC: return this.src;
      case FC0_STATUS: return this.status >>> 0;
      default: return this.result;
    }
  }

  write(offset, value) {
    switch (offset) {
      case FC0_REF_KHZ: this.refKhz = value & 0xfffff; break;
      case FC0_MIN_KHZ: this.minKhz = value & KHZ_MASK; break;
      case FC0_MAX_KHZ: this.maxKhz = value & KHZ_MASK; break;
      case FC0_DELAY: this.delay = value & 7; break;
      case FC0_INTERVAL: this.interval = value & 0xf; break;
      case FC0_SRC:
        this.src = value & 0xff;
        this._start();
        break;
      default: break; // STATUS and RESULT are read-only
    }
  }

  _start() {
    const refHz = this.clocks.refHz;
    const windowCycles = (2 ** this.interval * this.refKhz) / 1024;
    const source = FC0_SOURCES[this.src] ?? null;
    const hz = source ? this.clocks.sourceHz(source) : 0;
    const count = Math.floor((hz * windowCycles) / refHz);
    this.pending = { count, died: source !== null && hz === 0 };
    this.status = FC0_STATUS_RUNNING;
    this.alarm.schedule(((this.delay + windowCycles) * 1e9) / refHz);
  }

  _finish() {
    const { count, died } = this.pending;
    this.result = Math.min(RESULT_MAX, count * 2 ** (15 - this.interval));
    const khz = this.result >>> 5;
    let status = FC0_STATUS_DONE | (died ? FC0_STATUS_DIED : 0);
    if (khz < this.minKhz) status |= FC0_STATUS_FAIL | FC0_STATUS_SLOW;
    else if (khz > this.maxKhz) status |= FC0_STATUS_FAIL | FC0_STATUS_FAST;
    else status |= FC0_STATUS_PASS;
    this.status = status;
    this.pending = null;
  }
}
