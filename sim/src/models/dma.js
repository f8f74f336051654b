// DMA: twelve channels that move data over the system bus as a second bus
// master, paced by the DMA request lines (DREQ), four fractional pacing
// timers, or not at all, with two interrupt lines, DMA_IRQ_0 and DMA_IRQ_1.
// Its address, RESETS bit and NVIC lines come from wiring.js.
//
// Channel n's registers are at 0x40 * n: READ_ADDR, WRITE_ADDR, TRANS_COUNT,
// CTRL_TRIG, then three aliases that put the same four registers in other
// orders, the last of each being a trigger (AL1 ..TRANS_COUNT_TRIG, AL2
// ..WRITE_ADDR_TRIG, AL3 ..READ_ADDR_TRIG). A write to a trigger register
// starts the channel if it is enabled and not busy; a write of 0 (a null
// trigger) starts nothing and, with IRQ_QUIET set, raises the channel's
// interrupt: the end of a control-block chain. Writing TRANS_COUNT sets the
// reload value; each start copies it into the live counter.
//
// Timing. The DMA does one transfer (a read and its write) per clk_sys cycle
// in all, shared among the channels that can go: in each round the high
// priority ones first, then one of the others, each group in turn by channel
// number. The CPU is not stalled (bus contention is not modelled). The
// transfers are not stepped per cycle: the model keeps a cursor, the emulated
// time of its next free transfer slot, and catches up to the present
// whenever its event on the emulated clock fires or software touches one of
// its registers. The event is set for when the channel with the fewest
// transfers left will have done them (at most 256 transfers ahead), for the
// next tick of a pacing timer, or, for a channel waiting on a DREQ, for the
// moment that DREQ rises. So a channel's completion, its interrupt and its
// chain fall on the cycle of its last transfer; memory a running channel
// writes may show up to 256 cycles late to code that reads it without
// looking at the channel first.
//
// Pacing. A DREQ is taken as a level: a paced channel makes a transfer while
// its source holds the line high, and the sources move their lines as they
// are read and written (a TX FIFO that fills drops its line at once), which
// is what the chip's request counter achieves. A pacing timer ticks X/Y times
// per clk_sys cycle (at most once); each tick is a credit of the channels
// that select it, counted from the channel's start, up to 63 (the counter's
// width, CHn_DBG_CTDREQ). A DREQ that comes as pulses (PWM's wraps, see
// dreq.js) is counted the same way. TREQ 0x3F is permanent; DREQ numbers
// 40..0x3A exist in no block and never rise.
//
// Errors. A transfer whose read or write meets a bus error (no device at the
// address, an unaligned address) sets the channel's READ_ERROR or
// WRITE_ERROR, stops it (BUSY 0, no chain) and raises its interrupt whatever
// IRQ_QUIET says; READ_ADDR or WRITE_ADDR is left at the faulting address.
// Unconfirmed, chosen as the most plausible: EN stays as it was; a channel
// started with a transfer count of 0 moves nothing and completes in the next
// transfer slot it gets, whatever its pacing (its interrupt and its chain as
// for any completion), so two such channels chained to each other take a
// slot each time round instead of looping without time passing.
//
// The sniffer (dma-sniff.js) follows the reads of the channel SNIFF_CTRL
// names, when that channel has SNIFF_EN. FIFO_LEVELS reads 0: a transfer is
// one step here, nothing waits in the DMA's FIFOs. CHAN_ABORT (0x444, in the
// datasheet's register list though not in the register description file)
// stops the channels written at once, without interrupt or chain, and reads 0.

import { Model, ATOMIC_NORMAL, ATOMIC_CLEAR } from './model.js';
import { CpuFault } from '../bus.js';
import { DREQ_COUNT } from '../dreq.js';
import { byteSwap, reverse32, sniffStep } from './dma-sniff.js';

export const DMA_CHANNELS = 12;

// CTRL fields
export const CTRL_EN = 1 << 0;
export const CTRL_HIGH_PRIORITY = 1 << 1;
export const CTRL_DATA_SIZE_SHIFT = 2;
export const CTRL_INCR_READ = 1 << 4;
export const CTRL_INCR_WRITE = 1 << 5;
export const CTRL_RING_SIZE_SHIFT = 6;
export const CTRL_RING_SEL = 1 << 10;
export const CTRL_CHAIN_TO_SHIFT = 11;
export const CTRL_TREQ_SHIFT = 15;
export const CTRL_IRQ_QUIET = 1 << 21;
export const CTRL_BSWAP = 1 << 22;
export const CTRL_SNIFF_EN = 1 << 23;
export const CTRL_BUSY = 1 << 24;
export const CTRL_WRITE_ERROR = 1 << 29;
export const CTRL_READ_ERROR = 1 << 30;
export const CTRL_AHB_ERROR = 1 << 31;
const CTRL_WRITABLE = 0x00ffffff;
const CTRL_ERRORS = CTRL_READ_ERROR | CTRL_WRITE_ERROR;

export const TREQ_TIMER0 = 0x3b;
export const TREQ_PERMANENT = 0x3f;

const CHANNEL_STRIDE = 0x40;
const INTR = 0x400;
const INTE0 = 0x404;
const INTF0 = 0x408;
const INTS0 = 0x40c;
const INTR1 = 0x410;
const INTE1 = 0x414;
const INTF1 = 0x418;
const INTS1 = 0x41c;
const TIMER0 = 0x420;
const TIMER3 = 0x42c;
const MULTI_CHAN_TRIGGER = 0x430;
const SNIFF_CTRL = 0x434;
const SNIFF_DATA = 0x438;
const FIFO_LEVELS = 0x440;
const CHAN_ABORT = 0x444;
const N_CHANNELS = 0x448;
const DBG_BASE = 0x800;

const SNIFF_EN = 1 << 0;
const SNIFF_BSWAP = 1 << 9;
const SNIFF_OUT_REV = 1 << 10;
const SNIFF_OUT_INV = 1 << 11;
const SNIFF_CTRL_WRITABLE = 0xfff;

const CHANNEL_BITS = (1 << DMA_CHANNELS) - 1;
const CREDIT_MAX = 63;
const BURST = 256; // transfers done at most between two events

// Which register each word of a channel's 16 is: 0 READ_ADDR, 1 WRITE_ADDR, 2 TRANS_COUNT, 3 CTRL.
const ALIAS_REGISTER = [0, 1, 2, 3, 3, 0, 1, 2, 3, 2, 0, 1, 3, 1, 2, 0];
const READ_ADDR = 0;
const WRITE_ADDR = 1;
const TRANS_COUNT = 2;
const CTRL = 3;

class Channel {
  constructor(index) {
    this.index = index;
    this.masterName = `DMA channel ${index}`; // made once: a transfer names its master on the bus
    this.reset();
  }

  reset() {
    this.readAddr = 0;
    this.writeAddr = 0;
    this.count = 0; // live transfers left
    this.reload = 0;
    this.ctrl = 0; // the writable fields and the error flags
    this.busy = false;
    this.credit = 0; // pacing-timer ticks not yet spent
    this.ticksSeen = 0;
  }

  get treq() {
    return (this.ctrl >>> CTRL_TREQ_SHIFT) & 0x3f;
  }

  get size() {
    const s = (this.ctrl >>> CTRL_DATA_SIZE_SHIFT) & 3;
    return s === 0 ? 1 : s === 1 ? 2 : 4;
  }
}

export class Dma extends Model {
  /** @param {{ name, base, resetBit, irqs: [number, number] }} wiring  DMA_IRQ_0 and DMA_IRQ_1 (wiring.js) */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.irqLines = wiring.irqs;
    this.channels = Array.from({ length: DMA_CHANNELS }, (_, i) => new Channel(i));
    this.event = board.clock.createAlarm(() => this._service());
    this.timers = [0, 0, 0, 0];
    this.timerEpochs = [0, 0, 0, 0];
    this.irqLevels = [false, false];
    /** Transfers done since power-on (a figure for tests and speed runs). */
    this.transfers = 0;
    this._servicing = false;
    this.reset();
  }

  wire() {
    this.board.dreq.onChange((n, level) => {
      if (level && this._waitingOn(n)) this.event.schedule(0);
    });
  }

  reset() {
    this.event.cancel();
    for (const ch of this.channels) ch.reset();
    this.stateGen = 0; // counts changes of the channels' BUSY, EN and HIGH_PRIORITY (_pick)
    this._pickGen = -1;
    this._highMask = 0;
    this._lowMask = 0;
    this.intr = 0;
    this.inte = [0, 0];
    this.intf = [0, 0];
    this.timers.fill(0);
    this.timerEpochs.fill(0);
    this.sniffCtrl = 0;
    this.sniffData = 0;
    this.cursor = this.board.clock.nanos;
    this.idle = true;
    this.lastHigh = DMA_CHANNELS - 1;
    this.lastLow = DMA_CHANNELS - 1;
    this._updateIrqs();
  }

  setHeld(held) {
    if (!held) this._service();
    super.setHeld(held);
  }

  // --- pacing -----------------------------------------------------------------

  _waitingOn(n) {
    for (const ch of this.channels) if (ch.busy && ch.ctrl & CTRL_EN && ch.treq === n) return true;
    return false;
  }

  // Ticks of pacing timer k since it was last written, at emulated time `ns`.
  _timerTicks(k, ns) {
    const x = this.timers[k] >>> 16;
    const y = this.timers[k] & 0xffff;
    if (x === 0 || y === 0) return 0;
    const cycles = Math.floor((ns - this.timerEpochs[k]) / this.board.clock.cycleNanos + 1e-6);
    return x >= y ? cycles : Math.floor((cycles * x) / y);
  }

  // Emulated time of pacing timer k's next tick after `ns`, or Infinity.
  _timerNext(k, ns) {
    const x = this.timers[k] >>> 16;
    const y = this.timers[k] & 0xffff;
    if (x === 0 || y === 0) return Infinity;
    const step = this.board.clock.cycleNanos;
    const next = this._timerTicks(k, ns) + 1;
    const cycles = x >= y ? next : Math.ceil((next * y) / x);
    return this.timerEpochs[k] + cycles * step;
  }

  // Credit-paced: a pacing timer, or a DREQ that comes as pulses.
  _counted(treq) {
    return treq < DREQ_COUNT ? this.board.dreq.pulses[treq] !== null : treq >= TREQ_TIMER0 && treq < TREQ_PERMANENT;
  }

  _ticks(treq, ns) {
    return treq >= TREQ_TIMER0 ? this._timerTicks(treq - TREQ_TIMER0, ns) : this.board.dreq.pulses[treq].countAt(ns);
  }

  _nextTick(treq, ns) {
    return treq >= TREQ_TIMER0 ? this._timerNext(treq - TREQ_TIMER0, ns) : this.board.dreq.pulses[treq].nextAt(ns);
  }

  _refreshCredit(ch, ns) {
    const ticks = this._ticks(ch.treq, ns);
    ch.credit = Math.min(CREDIT_MAX, ch.credit + Math.max(0, ticks - ch.ticksSeen));
    ch.ticksSeen = ticks;
  }

  _ready(ch, ns) {
    if (!ch.busy || !(ch.ctrl & CTRL_EN)) return false;
    if (ch.count === 0) return true; // started with nothing to move: it ends in its slot
    const treq = ch.treq;
    if (treq === TREQ_PERMANENT) return true;
    if (this._counted(treq)) {
      this._refreshCredit(ch, ns);
      return ch.credit > 0;
    }
    return treq < DREQ_COUNT && this.board.dreq.get(treq);
  }

  // The next channel to go at time `ns`: high priority ones first, in turn; then one other.
  // Only channels that are busy and enabled can go; their masks are made again
  // after any change of a channel's BUSY, EN or HIGH_PRIORITY (stateGen).
  _pick(ns) {
    if (this._pickGen !== this.stateGen) {
      let high = 0;
      let low = 0;
      for (const ch of this.channels) {
        if (!ch.busy || !(ch.ctrl & CTRL_EN)) continue;
        if (ch.ctrl & CTRL_HIGH_PRIORITY) high |= 1 << ch.index;
        else low |= 1 << ch.index;
      }
      this._highMask = high;
      this._lowMask = low;
      this._pickGen = this.stateGen;
    }
    if (this._highMask) {
      const ch = this._pickIn(this._highMask, this.lastHigh, ns);
      if (ch) {
        this.lastHigh = ch.index;
        return ch;
      }
    }
    if (this._lowMask) {
      const ch = this._pickIn(this._lowMask, this.lastLow, ns);
      if (ch) {
        this.lastLow = ch.index;
        return ch;
      }
    }
    return null;
  }

  // The first ready channel of `mask` in turn after channel `last`.
  _pickIn(mask, last, ns) {
    const chans = this.channels;
    const after = mask & ~((2 << last) - 1);
    for (let m = after; m; m &= m - 1) {
      const ch = chans[31 - Math.clz32(m & -m)];
      if (this._ready(ch, ns)) return ch;
    }
    for (let m = mask & ~after; m; m &= m - 1) {
      const ch = chans[31 - Math.clz32(m & -m)];
      if (this._ready(ch, ns)) return ch;
    }
    return null;
  }

  // --- the transfers ----------------------------------------------------------

  /** Does the transfers due up to now, then sets the event for the next ones. */
  _service() {
    if (this._servicing || this.held) return;
    this._servicing = true;
    try {
      const clock = this.board.clock;
      const now = clock.nanos;
      const step = clock.cycleNanos;
      // After a pause nothing was owed: the next transfer is due now, not back then.
      if (this.idle && this.cursor < now) this.cursor = now;
      this.idle = false;
      while (this.cursor <= now + 1e-6) {
        const ch = this._pick(this.cursor);
        if (!ch) {
          this.idle = true;
          break;
        }
        if (ch.count === 0) this._complete(ch);
        else this._transfer(ch);
        this.cursor += step;
      }
      if (this.cursor < now) this.cursor = now;
      this._plan(now, step);
    } finally {
      this._servicing = false;
    }
  }

  _plan(now, step) {
    let fewest = Infinity;
    let next = Infinity;
    for (const ch of this.channels) {
      if (!ch.busy || !(ch.ctrl & CTRL_EN)) continue;
      const treq = ch.treq;
      const counted = this._counted(treq);
      if (counted) this._refreshCredit(ch, now);
      if (counted && ch.credit === 0) {
        next = Math.min(next, this._nextTick(treq, now));
      } else if (this._ready(ch, now)) {
        // A DREQ may fall after any transfer: one transfer at a time for those.
        const paced = counted ? Math.min(ch.count, ch.credit) : treq === TREQ_PERMANENT ? ch.count : 1;
        fewest = Math.min(fewest, paced);
      }
    }
    if (fewest !== Infinity) next = Math.min(next, this.cursor + (Math.min(Math.max(fewest, 1), BURST) - 1) * step);
    if (next === Infinity) this.event.cancel();
    else this.event.scheduleAt(Math.max(next, now));
  }

  _read(address, size) {
    const cpu = this.board.bus.cpu;
    // The DMA's wait for the flash is its own, not a core's (bus.js, xipStall).
    const stall = cpu.xipStall[0];
    const value = size === 4 ? cpu.read32(address) : size === 2 ? cpu.read16(address) : cpu.read8(address);
    cpu.xipStall[0] = stall;
    return value;
  }

  _write(address, value, size) {
    const cpu = this.board.bus.cpu;
    if (size === 4) cpu.write32(address, value);
    else if (size === 2) cpu.write16(address, value);
    else cpu.write8(address, value);
  }

  _advance(address, size, ring, wraps) {
    const next = (address + size) >>> 0;
    if (!wraps || ring === 0) return next;
    const mask = (1 << ring) - 1;
    return ((address & ~mask) | (next & mask)) >>> 0;
  }

  _transfer(ch) {
    const board = this.board;
    board.busMaster = ch.masterName;
    try {
      this._move(ch);
    } finally {
      board.busMaster = null;
    }
  }

  _move(ch) {
    const size = ch.size;
    const ctrl = ch.ctrl;
    let value;
    try {
      value = this._read(ch.readAddr, size) >>> 0;
    } catch (e) {
      if (!(e instanceof CpuFault)) throw e;
      this._error(ch, CTRL_READ_ERROR);
      return;
    }
    if (ctrl & CTRL_BSWAP) value = byteSwap(value, size);
    if (ctrl & CTRL_SNIFF_EN && this.sniffCtrl & SNIFF_EN && ((this.sniffCtrl >>> 1) & 0xf) === ch.index) {
      const fed = this.sniffCtrl & SNIFF_BSWAP ? byteSwap(value, size) : value;
      this.sniffData = sniffStep(this.sniffData, (this.sniffCtrl >>> 5) & 0xf, fed, size);
    }
    try {
      this._write(ch.writeAddr, value, size);
    } catch (e) {
      if (!(e instanceof CpuFault)) throw e;
      this._error(ch, CTRL_WRITE_ERROR);
      return;
    }
    this.transfers++;
    const ring = (ctrl >>> CTRL_RING_SIZE_SHIFT) & 0xf;
    const ringOnWrite = (ctrl & CTRL_RING_SEL) !== 0;
    if (ctrl & CTRL_INCR_READ) ch.readAddr = this._advance(ch.readAddr, size, ring, !ringOnWrite);
    if (ctrl & CTRL_INCR_WRITE) ch.writeAddr = this._advance(ch.writeAddr, size, ring, ringOnWrite);
    if (this._counted(ch.treq)) ch.credit--;
    ch.count = (ch.count - 1) >>> 0;
    if (ch.count === 0) this._complete(ch);
  }

  _error(ch, flag) {
    ch.ctrl |= flag;
    ch.busy = false;
    this.stateGen++;
    this.intr |= 1 << ch.index;
    this._updateIrqs();
  }

  _complete(ch) {
    ch.busy = false;
    this.stateGen++;
    if (!(ch.ctrl & CTRL_IRQ_QUIET)) {
      this.intr |= 1 << ch.index;
      this._updateIrqs();
    }
    const chain = (ch.ctrl >>> CTRL_CHAIN_TO_SHIFT) & 0xf;
    if (chain !== ch.index && chain < DMA_CHANNELS) this._trigger(this.channels[chain]);
  }

  _trigger(ch) {
    if (!(ch.ctrl & CTRL_EN) || ch.busy) return;
    ch.count = ch.reload;
    ch.credit = 0;
    if (this._counted(ch.treq)) ch.ticksSeen = this._ticks(ch.treq, this.board.clock.nanos);
    ch.busy = true;
    this.stateGen++;
  }

  // --- interrupts -------------------------------------------------------------

  _ints(line) {
    return ((this.intr & this.inte[line]) | this.intf[line]) & CHANNEL_BITS;
  }

  _updateIrqs() {
    for (let line = 0; line < 2; line++) {
      const level = this._ints(line) !== 0;
      if (level === this.irqLevels[line]) continue;
      this.irqLevels[line] = level;
      this.board.setIrq(this.irqLines[line], level);
    }
  }

  // --- registers --------------------------------------------------------------

  _channelCtrl(ch) {
    let ctrl = ch.ctrl;
    if (ch.busy) ctrl |= CTRL_BUSY;
    if (ctrl & CTRL_ERRORS) ctrl |= CTRL_AHB_ERROR;
    return ctrl >>> 0;
  }

  readUint32(offset) {
    if (this.atomicType === ATOMIC_NORMAL) this._service();
    if (offset < DMA_CHANNELS * CHANNEL_STRIDE) {
      const ch = this.channels[offset >>> 6];
      switch (ALIAS_REGISTER[(offset & 0x3f) >>> 2]) {
        case READ_ADDR:
          return ch.readAddr;
        case WRITE_ADDR:
          return ch.writeAddr;
        case TRANS_COUNT:
          return ch.count;
        default:
          return this._channelCtrl(ch);
      }
    }
    if (offset >= DBG_BASE && offset < DBG_BASE + DMA_CHANNELS * CHANNEL_STRIDE && (offset & 0x3f) < 8) {
      const ch = this.channels[(offset - DBG_BASE) >>> 6];
      return offset & 4 ? ch.reload : ch.credit;
    }
    switch (offset) {
      case INTR:
      case INTR1:
        return this.intr;
      case INTE0:
        return this.inte[0];
      case INTF0:
        return this.intf[0];
      case INTS0:
        return this._ints(0);
      case INTE1:
        return this.inte[1];
      case INTF1:
        return this.intf[1];
      case INTS1:
        return this._ints(1);
      case MULTI_CHAN_TRIGGER:
      case FIFO_LEVELS:
      case CHAN_ABORT:
        return 0;
      case SNIFF_CTRL:
        return this.sniffCtrl;
      case SNIFF_DATA: {
        let data = this.sniffData;
        if (this.sniffCtrl & SNIFF_OUT_REV) data = reverse32(data);
        if (this.sniffCtrl & SNIFF_OUT_INV) data = ~data;
        return data >>> 0;
      }
      case N_CHANNELS:
        return DMA_CHANNELS;
      default:
        if (offset >= TIMER0 && offset <= TIMER3) return this.timers[(offset - TIMER0) >>> 2];
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    this._service();
    if (offset < DMA_CHANNELS * CHANNEL_STRIDE) {
      this._writeChannel(this.channels[offset >>> 6], offset & 0x3f, value);
    } else if (offset >= DBG_BASE && offset < DBG_BASE + DMA_CHANNELS * CHANNEL_STRIDE && (offset & 0x3f) < 8) {
      // CTDREQ: any write clears the request counter; TCR is read-only.
      if (!(offset & 4)) this.channels[(offset - DBG_BASE) >>> 6].credit = 0;
    } else {
      this._writeShared(offset, value);
    }
    this._service();
  }

  _writeChannel(ch, word, value) {
    switch (ALIAS_REGISTER[word >>> 2]) {
      case READ_ADDR:
        ch.readAddr = value >>> 0;
        break;
      case WRITE_ADDR:
        ch.writeAddr = value >>> 0;
        break;
      case TRANS_COUNT:
        ch.reload = value >>> 0;
        break;
      default: {
        // The error flags are write-one-to-clear, from the bits actually written.
        const clear = this.atomicType === ATOMIC_CLEAR ? 0 : this.rawWriteValue & CTRL_ERRORS;
        ch.ctrl = ((value & CTRL_WRITABLE) | (ch.ctrl & CTRL_ERRORS & ~clear)) >>> 0;
        this.stateGen++;
        break;
      }
    }
    if ((word & 0xc) !== 0xc) return; // not a trigger register
    if (value === 0) {
      if (ch.ctrl & CTRL_IRQ_QUIET) {
        this.intr |= 1 << ch.index;
        this._updateIrqs();
      }
      return;
    }
    this._trigger(ch);
    this.cursor = Math.max(this.cursor, this.board.clock.nanos);
  }

  _writeShared(offset, value) {
    const bits = value & CHANNEL_BITS;
    const raw = this.rawWriteValue & CHANNEL_BITS;
    switch (offset) {
      case INTR:
      case INTR1:
      case INTS0:
      case INTS1:
        if (this.atomicType !== ATOMIC_CLEAR) this.intr &= ~raw;
        break;
      case INTE0:
        this.inte[0] = bits;
        break;
      case INTF0:
        this.intf[0] = bits;
        break;
      case INTE1:
        this.inte[1] = bits;
        break;
      case INTF1:
        this.intf[1] = bits;
        break;
      case MULTI_CHAN_TRIGGER:
        for (let m = raw; m; m &= m - 1) this._trigger(this.channels[31 - Math.clz32(m & -m)]);
        this.cursor = Math.max(this.cursor, this.board.clock.nanos);
        break;
      case SNIFF_CTRL:
        this.sniffCtrl = value & SNIFF_CTRL_WRITABLE;
        break;
      case SNIFF_DATA:
        this.sniffData = value >>> 0;
        break;
      case CHAN_ABORT:
        for (let m = raw; m; m &= m - 1) this.channels[31 - Math.clz32(m & -m)].busy = false;
        this.stateGen++;
        break;
      case FIFO_LEVELS:
      case N_CHANNELS:
        break; // read-only
      default:
        if (offset >= TIMER0 && offset <= TIMER3) {
          const k = (offset - TIMER0) >>> 2;
          this.timers[k] = value >>> 0;
          this.timerEpochs[k] = this.board.clock.nanos;
          for (const ch of this.channels) {
            if (ch.treq === TREQ_TIMER0 + k) ch.ticksSeen = 0;
          }
          break;
        }
        this.unimplemented(offset, 'write');
        return;
    }
    this._updateIrqs();
  }
}
