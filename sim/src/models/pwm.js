// PWM: eight slices, each a 16-bit counter with two compare outputs A and B,
// a fractional clock divider (DIV, 8.4), and a wrap interrupt on PWM_IRQ_WRAP
// (its address, RESETS bit and NVIC line come from wiring.js). GPIO 2n and 2n+1 carry slice
// n mod 8's A and B under FUNCSEL 4 (GPIO 16..29 repeat slices 0..6).
//
// The counters are never stepped. Each slice keeps its position at a base
// time; the position now follows from the emulated time elapsed, one count
// per DIV cycles of clk_sys (INT 0 is 256; the fraction is taken as an exact
// rate, not its sigma-delta sequence). Trailing-edge mode counts 0..TOP and
// wraps: a period of TOP + 1 counts. Phase-correct mode counts up to TOP and
// down to 0 again: 2 (TOP + 1) counts, wrapping at the bottom. An output is
// high while the counter is below its compare value (A_INV and B_INV invert
// it), so its level at any time, and the time it next changes, are computed
// when the pins ask (pinDrive, pinNextChange): a 31.25 MHz output costs
// nothing until something looks at it.
//
// DIVMODE 1 (level) counts at the divided rate only while the B input is
// high; 2 and 3 advance the counter by one count every DIV rising or falling
// edges of B. In these modes the B pin is an input: the slice does not drive it. The B input is the pin of the slice's B that selects FUNCSEL 4.
// PH_ADV and PH_RET move the counter one count on or back, at once (they
// read 0 again by the time software looks).
//
// INTR's bit of a slice is set on every wrap since it was last cleared,
// worked out from time; while a slice's interrupt is enabled and not already
// raised, one event on the emulated clock at its next wrap raises the line.
//
// CC and TOP are double-buffered: written while the slice runs, they take
// effect at its next wrap (one event on the emulated clock then); written
// while it is stopped, at once. They read back what was written last.
// DREQ_PWM_WRAPn is a pulse at every wrap of slice n, given to the DMA as a
// pulse source (dreq.js): the wraps are counted from time, not signalled.

import { Model } from './model.js';
import { FUNCSEL_PWM, PIN_COUNT } from './io-bank0.js';
import { DRIVE_OUT, DRIVE_OE } from './pin-bank.js';
import { IrqRegisters } from './irq-registers.js';

export const PWM_SLICES = 8;

const SLICE_STRIDE = 0x14;
const CSR = 0x00;
const DIV = 0x04;
const CTR = 0x08;
const CC = 0x0c;
const TOP = 0x10;
const EN = 0xa0;
const INTR = 0xa4;
const INTE = 0xa8;
const INTF = 0xac;
const INTS = 0xb0;

const CSR_EN = 1 << 0;
const CSR_PH_CORRECT = 1 << 1;
const CSR_A_INV = 1 << 2;
const CSR_B_INV = 1 << 3;
const CSR_DIVMODE_SHIFT = 4;
const CSR_PH_RET = 1 << 6;
const CSR_PH_ADV = 1 << 7;
const CSR_STORED = 0x3f;
const DIV_RESET = 0x10;
const TOP_RESET = 0xffff;
const SLICE_BITS = 0xff;

const MODE_FREE = 0;
const MODE_LEVEL = 1;
const MODE_RISE = 2;
const MODE_FALL = 3;

/** The pins that carry slice `s`, as a mask. */
function slicePins(s) {
  let mask = 0;
  for (let pin = 0; pin < PIN_COUNT; pin++) if (((pin >> 1) & 7) === s) mask |= 1 << pin;
  return mask >>> 0;
}

class Slice {
  constructor(index) {
    this.index = index;
    this.pins = slicePins(index);
    this.reset(0);
  }

  reset(now) {
    this.csr = 0;
    this.div = DIV_RESET;
    this.cc = 0;
    this.top = TOP_RESET;
    this.pos = 0; // position in the period at baseNs
    this.baseNs = now;
    this.wraps = 0; // wraps up to baseNs since power-on
    this.wrapsCleared = 0; // wraps when INTR was last cleared
    this.ccWritten = 0; // CC and TOP as last written, waiting for the wrap
    this.topWritten = TOP_RESET;
    this.gateHigh = false; // the B input, for the gated and edge modes
    this.edgeAcc = 0; // edges counted towards the next count, in 1/16
  }

  get mode() {
    return (this.csr >>> CSR_DIVMODE_SHIFT) & 3;
  }

  get divisor16() {
    const int = this.div >>> 4 || 256;
    return int * 16 + (this.div & 0xf);
  }

  get period() {
    return this.csr & CSR_PH_CORRECT ? 2 * (this.top + 1) : this.top + 1;
  }

  counterAt(pos) {
    return pos <= this.top ? pos : 2 * this.top + 1 - pos;
  }

  level(pos, b) {
    const cc = b ? this.cc >>> 16 : this.cc & 0xffff;
    const high = this.counterAt(pos) < cc;
    return high !== ((this.csr & (b ? CSR_B_INV : CSR_A_INV)) !== 0);
  }

  // Positions at which output `b` can change level.
  edges(b) {
    const cc = b ? this.cc >>> 16 : this.cc & 0xffff;
    if (cc === 0 || cc > this.top) return [];
    return this.csr & CSR_PH_CORRECT ? [cc, 2 * this.top + 2 - cc] : [0, cc];
  }
}

export class Pwm extends Model {
  /** @param {{ name, base, resetBit, irqs: [number] }} wiring  PWM_IRQ_WRAP (wiring.js) */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.dreqWrap0 = wiring.dreq.wrap0; // DREQ_PWM_WRAP0; slice n raises the n-th after it
    this.slices = Array.from({ length: PWM_SLICES }, (_, i) => new Slice(i));
    this.events = this.slices.map((s) => board.clock.createAlarm(() => this._wrapped(s)));
    this.latches = this.slices.map((s) => board.clock.createAlarm(() => this._latch(s)));
    this.irq = new IrqRegisters(board, wiring.irqs[0], SLICE_BITS, () => this._intr());
    board.onClockChange?.(() => {
      for (const s of this.slices) this._rebase(s);
      this._slicesChanged(0xff);
    });
    this.reset();
  }

  wire() {
    this.board.models.ioBank0?.attachFunction(FUNCSEL_PWM, this);
    // DREQ_PWM_WRAPn: a pulse at every wrap of slice n.
    for (const s of this.slices) {
      this.board.dreq?.setPulseSource(this.dreqWrap0 + s.index, {
        countAt: (ns) => this._wrapsAt(s, ns),
        nextAt: (ns) => (this._running(s) ? this._nextWrap(s, ns) : Infinity),
      });
    }
  }

  reset() {
    const now = this.board.clock.nanos;
    for (const e of this.events) e.cancel();
    for (const e of this.latches) e.cancel();
    for (const s of this.slices) s.reset(now);
    this.intrFlags = 0;
    this.irq.reset();
    this._slicesChanged(SLICE_BITS);
  }

  // --- the counters -----------------------------------------------------------

  _countNs(s) {
    return (this.board.clock.cycleNanos * s.divisor16) / 16;
  }

  _running(s) {
    if (this.held || !(s.csr & CSR_EN)) return false;
    const mode = s.mode;
    return mode === MODE_FREE || (mode === MODE_LEVEL && s.gateHigh);
  }

  // Counts made since the base, at time `ns`.
  _counts(s, ns) {
    if (!this._running(s)) return 0;
    return Math.floor((ns - s.baseNs) / this._countNs(s) + 1e-9);
  }

  _posAt(s, ns) {
    return (s.pos + this._counts(s, ns)) % s.period;
  }

  _wrapsAt(s, ns) {
    return s.wraps + Math.floor((s.pos + this._counts(s, ns)) / s.period);
  }

  // Folds the counts so far into the base.
  _rebase(s) {
    const now = this.board.clock.nanos;
    const counts = this._counts(s, now);
    s.wraps += Math.floor((s.pos + counts) / s.period);
    s.pos = (s.pos + counts) % s.period;
    s.baseNs = this._running(s) ? s.baseNs + counts * this._countNs(s) : now;
  }

  _step(s, counts) {
    const total = s.pos + counts;
    s.wraps += Math.floor(total / s.period);
    s.pos = ((total % s.period) + s.period) % s.period;
  }

  // --- pins -------------------------------------------------------------------

  // What the slices in `sliceMask` drive, and when they wrap, may have moved.
  _slicesChanged(sliceMask) {
    const dreq = this.board.dreq;
    if (dreq) for (let m = sliceMask & SLICE_BITS; m; m &= m - 1) dreq.pulsesChanged(this.dreqWrap0 + 31 - Math.clz32(m & -m));
    const io = this.board.models?.ioBank0;
    if (!io) return;
    let pins = 0;
    for (const s of this.slices) if (sliceMask & (1 << s.index)) pins |= s.pins;
    io.functionChanged(FUNCSEL_PWM, pins >>> 0);
  }

  pinDrive(pin) {
    const s = this.slices[(pin >> 1) & 7];
    if (pin & 1 && s.mode !== MODE_FREE) return 0; // B is the counter's input then
    return (s.level(this._posAt(s, this.board.clock.nanos), pin & 1) ? DRIVE_OUT : 0) | DRIVE_OE;
  }

  drivesOnItsOwn(pin) {
    const s = this.slices[(pin >> 1) & 7];
    if (pin & 1 && s.mode !== MODE_FREE) return false;
    return this._running(s) && s.edges(pin & 1).length > 0;
  }

  pinNextChange(pin, t) {
    const s = this.slices[(pin >> 1) & 7];
    if (!this._running(s) || (pin & 1 && s.mode !== MODE_FREE)) return Infinity;
    const b = pin & 1;
    const edges = s.edges(b);
    if (!edges.length) return Infinity;
    const counts = this._counts(s, t);
    const pos = (s.pos + counts) % s.period;
    const now = s.level(pos, b);
    let best = Infinity;
    for (const q of edges) {
      const d = (q - pos + s.period) % s.period || s.period;
      if (d < best && s.level(q, b) !== now) best = d;
    }
    return best === Infinity ? Infinity : s.baseNs + (counts + best) * this._countNs(s);
  }

  pinInputsChanged(mask) {
    const io = this.board.models.ioBank0;
    for (const s of this.slices) {
      if (!(mask & s.pins) || !(s.csr & CSR_EN) || s.mode === MODE_FREE) continue;
      let high = false;
      for (let m = s.pins & 0xaaaaaaaa & io.pinsOfFunction(FUNCSEL_PWM); m; m &= m - 1) {
        if (io.inputLevel(31 - Math.clz32(m & -m))) high = true;
      }
      if (high === s.gateHigh) continue;
      this._rebase(s);
      s.gateHigh = high;
      s.baseNs = this.board.clock.nanos;
      const edge = s.mode === MODE_RISE ? high : s.mode === MODE_FALL ? !high : false;
      if (edge) {
        s.edgeAcc += 256; // one edge, in 1/256 of a count times the 1/16 divisor unit
        const counts = Math.floor(s.edgeAcc / (16 * s.divisor16));
        s.edgeAcc -= counts * 16 * s.divisor16;
        if (counts) this._step(s, counts);
      }
      this._schedule(s);
      this._slicesChanged(1 << s.index);
    }
  }

  // --- interrupts -------------------------------------------------------------

  _intr() {
    const now = this.board.clock.nanos;
    let bits = this.intrFlags;
    for (const s of this.slices) if (this._wrapsAt(s, now) > s.wrapsCleared) bits |= 1 << s.index;
    return bits;
  }

  _updateIrq() {
    this.irq.update();
  }

  // An event at the next wrap of a slice whose interrupt is enabled and not yet raised.
  _schedule(s) {
    const event = this.events[s.index];
    event.cancel();
    if (!(this.irq.inte & (1 << s.index)) || !this._running(s)) return;
    const now = this.board.clock.nanos;
    if (this._wrapsAt(s, now) > s.wrapsCleared) return;
    const counts = this._counts(s, now);
    const toWrap = s.period - ((s.pos + counts) % s.period);
    event.scheduleAt(s.baseNs + (counts + toWrap) * this._countNs(s));
  }

  _wrapped(s) {
    void s;
    this._updateIrq();
  }

  // Time of the slice's next wrap after `ns` (now by default).
  _nextWrap(s, ns = this.board.clock.nanos) {
    const counts = this._counts(s, ns);
    const toWrap = s.period - ((s.pos + counts) % s.period);
    return s.baseNs + (counts + toWrap) * this._countNs(s);
  }

  // The buffered CC and TOP take effect (at a wrap, or at once while stopped).
  _latch(s) {
    this._rebase(s);
    s.cc = s.ccWritten;
    s.top = s.topWritten;
    s.pos %= s.period;
    this._schedule(s);
    this._slicesChanged(1 << s.index);
  }

  // The counter moved otherwise: a pending latch waits for the new next wrap.
  _relatch(s) {
    if (!this.latches[s.index].scheduled) return;
    this.latches[s.index].cancel();
    this._buffered(s);
  }

  _buffered(s) {
    if (!this._running(s)) {
      this.latches[s.index].cancel();
      this._latch(s);
    } else if (!this.latches[s.index].scheduled) {
      this.latches[s.index].scheduleAt(this._nextWrap(s));
    }
  }

  // --- registers --------------------------------------------------------------

  readUint32(offset) {
    if (offset < PWM_SLICES * SLICE_STRIDE) {
      const s = this.slices[Math.floor(offset / SLICE_STRIDE)];
      switch (offset % SLICE_STRIDE) {
        case CSR:
          return s.csr;
        case DIV:
          return s.div;
        case CTR:
          return s.counterAt(this._posAt(s, this.board.clock.nanos));
        case CC:
          return s.ccWritten;
        default:
          return s.topWritten;
      }
    }
    switch (offset) {
      case EN: {
        let bits = 0;
        for (const s of this.slices) if (s.csr & CSR_EN) bits |= 1 << s.index;
        return bits;
      }
      case INTR:
      case INTE:
      case INTF:
      case INTS:
        return this.irq.read((offset - INTR) >>> 2);
      default:
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    if (offset < PWM_SLICES * SLICE_STRIDE) {
      const s = this.slices[Math.floor(offset / SLICE_STRIDE)];
      const reg = offset % SLICE_STRIDE;
      if (reg === CC || reg === TOP) {
        if (reg === CC) s.ccWritten = value >>> 0;
        else s.topWritten = value & 0xffff;
        this._buffered(s);
        return;
      }
      this._rebase(s);
      switch (reg) {
        case CSR:
          s.csr = value & CSR_STORED;
          if (value & CSR_PH_ADV) this._step(s, 1);
          if (value & CSR_PH_RET) this._step(s, -1);
          break;
        case DIV:
          s.div = value & 0xfff;
          break;
        default:
          s.pos = value & 0xffff;
          if (s.pos >= s.period) s.pos %= s.period;
          break;
      }
      s.baseNs = this.board.clock.nanos;
      this._relatch(s);
      this._schedule(s);
      this._updateIrq();
      this._slicesChanged(1 << s.index);
      return;
    }
    switch (offset) {
      case EN:
        for (const s of this.slices) {
          this._rebase(s);
          s.csr = value & (1 << s.index) ? s.csr | CSR_EN : s.csr & ~CSR_EN;
          s.baseNs = this.board.clock.nanos;
          this._relatch(s);
        }
        break;
      case INTR: {
        // Write 1 to clear: the wraps so far are acknowledged.
        const now = this.board.clock.nanos;
        const raw = this.rawWriteValue & SLICE_BITS;
        for (const s of this.slices) if (raw & (1 << s.index)) s.wrapsCleared = this._wrapsAt(s, now);
        this.intrFlags &= ~raw;
        break;
      }
      case INTE:
      case INTF:
        this.irq.write((offset - INTR) >>> 2, value);
        break;
      case INTS:
        break; // read-only
      default:
        this.unimplemented(offset, 'write');
        return;
    }
    for (const s of this.slices) this._schedule(s);
    this._updateIrq();
    this._slicesChanged(SLICE_BITS);
  }
}
