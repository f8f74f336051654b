// SIO (its address and NVIC lines: wiring.js), the single-cycle IO block: the software GPIO registers,
// the inter-core FIFOs, the 32 spinlocks and the integer divider, and the two
// interpolators (sio-interp.js).
// The SIO has no atomic aliases and no reset bit.
//
// GPIO: GPIO_OUT and GPIO_OE (and their QSPI-bank twins GPIO_HI_OUT/OE) each
// have SET, CLR and XOR registers right after them; GPIO_IN and GPIO_HI_IN read
// the pads' inputs (after INOVER) whatever the pins' functions are. The board
// LED hangs on GPIO25; every change of its level is logged.
//
// Input synchroniser: a pin's input reaches GPIO_IN (GPIO_HI_IN) two clk_sys
// cycles after it changed, unless its bit in SYSCFG PROC_IN_SYNC_BYPASS
// (_HI) is set. Nothing runs per cycle: the model keeps the cycle of the last
// change and the levels from before it, and a read within two cycles of it
// shows those. Changes timed here: SIO's own output writes, and on the user
// bank every change IO_BANK0 reports (its CTRL, the pads, board.drivePin, a
// serial line's far end starting a character). Changes nobody reports at the
// moment they happen (the later bits of a character on a serial line, a UART
// sending on its pin, the QSPI bank's CTRL and pads) reach the read at once.
// The debugger's reads see the pins as they are (a probe takes far longer
// than two cycles per access). Two changes less than two cycles apart: the
// pins of the first one show theirs with the second one's delay (inferred as
// good enough: no firmware can tell a single cycle).
//
// Per core (the core making the access, board.running): CPUID (0 or 1), the
// FIFO status, the divider and the two interpolators. Shared: the GPIO
// registers and the 32 spinlocks.
//
// FIFOs: two of 8 words, one each way. FIFO_WR pushes into this core's TX
// FIFO (the other core's RX), FIFO_RD pops this core's RX FIFO. FIFO_ST: VLD
// while RX holds a word, RDY while TX has room, WOF set by a write to a full
// TX FIFO (the word is lost; nothing already queued is), ROE by a read of the
// empty RX FIFO (it returns 0; inferred: the value is not documented); WOF and
// ROE are cleared by writing 1. Each core's FIFO interrupt is high while its
// VLD, WOF or ROE is set: SIO_IRQ_PROC0 on core 0's NVIC, SIO_IRQ_PROC1 on
// core 1's (the block's two NVIC lines in wiring.js, in this order; each
// reaches only its own core's NVIC). A FIFO write is no wake-up event by itself: software follows it with
// SEV. The FIFOs are emptied by an SIO reset.
//
// Spinlocks: reading SPINLOCKn claims a free lock and returns 1 << n, and
// returns 0 while it is held; writing any value frees it. The cores' accesses
// are one at a time (the board interleaves whole instructions), so a claim is
// atomic and two cores never hold one lock. A debugger's read claims a lock
// too, as it would on a chip.
//
// Divider: one dividend and one divisor, each at an unsigned and a signed
// address. Writing any of the four starts a division of that kind; QUOTIENT
// and REMAINDER are ready 8 cycles later (CSR.READY). Results read before then
// are the final ones here (undefined on a chip). Any write to a divider
// register sets CSR.DIRTY, reading QUOTIENT clears it. Writing QUOTIENT or
// REMAINDER stores the value, ends any division and sets READY (context
// restore). Signed division rounds toward zero, the remainder takes the
// dividend's sign; division by zero gives what silicon was measured to give:
// unsigned quotient 0xFFFFFFFF, signed quotient -1 for a dividend >= 0 and +1
// for a negative one, remainder = dividend.

import { Model } from './model.js';
import { PIN_COUNT } from './io-bank0.js';
import { Interpolator } from './sio-interp.js';

export const LED_PIN = 25;
export const LED_LOG_KEEP = 1024; // LED changes kept in ledLog, the latest

const CPUID = 0x000;
const GPIO_IN = 0x004;
const GPIO_HI_IN = 0x008;
const GPIO_OUT = 0x010;
const GPIO_OE = 0x020;
const GPIO_HI_OUT = 0x030;
const GPIO_HI_OE = 0x040;
const FIFO_ST = 0x050;
const FIFO_WR = 0x054;
const FIFO_RD = 0x058;
const SPINLOCK_ST = 0x05c;
const DIV_UDIVIDEND = 0x060;
const DIV_UDIVISOR = 0x064;
const DIV_SDIVIDEND = 0x068;
const DIV_SDIVISOR = 0x06c;
const DIV_QUOTIENT = 0x070;
const DIV_REMAINDER = 0x074;
const DIV_CSR = 0x078;
const INTERP0 = 0x080;
const SPINLOCK0 = 0x100;
const SPINLOCK31 = 0x17c;

const FIFO_ST_VLD = 1 << 0;
const FIFO_ST_RDY = 1 << 1;
const FIFO_ST_WOF = 1 << 2;
const FIFO_ST_ROE = 1 << 3;
const FIFO_DEPTH = 8;

const DIV_CSR_READY = 1 << 0;
const DIV_CSR_DIRTY = 1 << 1;
export const DIV_CYCLES = 8;

const BANK0_MASK = (1 << PIN_COUNT) - 1;
const QSPI_MASK = 0x3f;
export const SYNC_CYCLES = 2;

// The two-cycle synchroniser of one bank's inputs: when they last changed,
// which bits changed then and what they were before.
class InputSync {
  constructor() {
    this.reset();
  }

  reset() {
    this.at = -Infinity;
    this.mask = 0;
    this.before = 0;
  }

  /** The bits in `changed` changed at cycle `now`; `before` holds their levels until then. */
  changed(now, changed, before) {
    if (!changed) return;
    if (now - this.at >= SYNC_CYCLES) this.mask = 0; // the earlier change is through
    const fresh = changed & ~this.mask;
    this.before = ((this.before & ~fresh) | (before & fresh)) >>> 0;
    this.mask = (this.mask | changed) >>> 0;
    this.at = now;
  }

  /** What a read at cycle `now` gives, from the inputs as they are and the bypassed bits. */
  read(now, inputs, bypass) {
    if (now - this.at >= SYNC_CYCLES) return inputs;
    const held = this.mask & ~bypass;
    return ((inputs & ~held) | (this.before & held)) >>> 0;
  }
}

// Each output register is followed by SET (+4), CLR (+8) and XOR (+0xC).
function applyOp(current, op, value, mask) {
  switch (op) {
    case 0: return value & mask;
    case 4: return (current | value) & mask;
    case 8: return current & ~value & mask;
    default: return (current ^ value) & mask;
  }
}

/** { quotient, remainder } as the divider gives them (both as unsigned 32-bit words). */
export function divide(dividend, divisor, signed) {
  if (signed) {
    const n = dividend | 0;
    const d = divisor | 0;
    if (d === 0) return { quotient: (n < 0 ? 1 : -1) >>> 0, remainder: n >>> 0 };
    if (n === -0x80000000 && d === -1) return { quotient: 0x80000000, remainder: 0 };
    return { quotient: Math.trunc(n / d) >>> 0, remainder: (n % d) >>> 0 };
  }
  const n = dividend >>> 0;
  const d = divisor >>> 0;
  if (d === 0) return { quotient: 0xffffffff, remainder: n };
  return { quotient: Math.floor(n / d) >>> 0, remainder: (n % d) >>> 0 };
}

// What SIO keeps for each core.
class SioCore {
  constructor(id, clock) {
    this.id = id;
    this.arrival = clock?.createAlarm(() => null) ?? null; // set by Sio: the next word becomes visible
    this.interp = [new Interpolator(0), new Interpolator(1)];
    this.rx = []; // words from the other core, oldest first
    this.reset();
  }

  reset() {
    this.rx.length = 0; // { value, at }: the word and the writer's cycle count when it was written
    this.arrival?.cancel();
    this.fifoFlags = 0; // WOF, ROE
    this.irqHigh = false;
    this.dividend = 0;
    this.divisor = 0;
    this.quotient = 0;
    this.remainder = 0;
    this.divStart = -Infinity;
    this.divDirty = false;
    for (const interp of this.interp) interp.reset();
  }
}

export class Sio extends Model {
  /** @param {object} wiring  WIRING.sio (wiring.js): `irqs` are SIO_IRQ_PROC0 and SIO_IRQ_PROC1 */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.irqLines = wiring.irqs;
    this.ledLog = [];
    this.procs = [new SioCore(0, board.clock), new SioCore(1, board.clock)];
    for (const proc of this.procs) if (proc.arrival) proc.arrival.callback = () => this._updateFifoIrq(proc);
    this.sync = [new InputSync(), new InputSync()]; // user bank, QSPI bank
    this.seenBank0 = 0; // the user bank's inputs as last known, to time the changes IO_BANK0 reports
    this.reset();
  }

  reset() {
    this.gpioOut = 0;
    this.gpioOe = 0;
    this.hiOut = 0;
    this.hiOe = 0;
    this.ledLog = [];
    // At power-on GPIO25 has no function and its pad's pull-down holds it low.
    this._ledLevel = 0;
    this.locks = 0;
    for (const proc of this.procs) {
      const wasHigh = proc.irqHigh;
      proc.reset();
      if (wasHigh) this._setFifoIrq(proc, false);
    }
    for (const sync of this.sync) sync.reset();
    // The outputs went back to 0 without a notice per pin: the banks look again.
    this._bank0?.driversChanged();
    this.board.models?.ioQspi?.driversChanged();
    this.seenBank0 = this._inputs(this._bank0);
    this._ownWrite = false;
  }

  get _bank0() {
    return this.board.models?.ioBank0;
  }

  get _cycles() {
    return this.board.cycles ?? 0;
  }

  /** Level on GPIO `pin`: driven, pulled (0/1) or floating (null). */
  pinLevel(pin) {
    return this._bank0.pinLevel(pin);
  }

  /**
   * Called by IO_BANK0 and PADS_BANK0 after a change to a pin's set-up: of
   * `pin`, or of the pins in `mask`, or of any pin if both are omitted.
   */
  pinConfigChanged(pin, mask) {
    if (!this._bank0) return;
    if (!this._ownWrite) this._bank0Reported(pin);
    if (pin !== undefined ? pin !== LED_PIN : mask !== undefined && !((mask >>> LED_PIN) & 1)) return;
    const level = this._bank0.levelOf(LED_PIN);
    if (level === this._ledLevel) return;
    this.ledLog.push({ us: this.board.clock.micros, level });
    // A long run keeps only the latest changes: a blinking LED must not grow memory.
    if (this.ledLog.length > 2 * LED_LOG_KEEP) this.ledLog.splice(0, this.ledLog.length - LED_LOG_KEEP);
    this._ledLevel = level;
  }

  // The inputs of `bank` (only the pins in `mask`, if given).
  _inputs(bank, mask) {
    return bank ? bank.inputBits(mask) : 0;
  }

  // --- input synchroniser ------------------------------------------------------

  // A load by the core sees the inputs through the synchroniser. The debugger's
  // reads take no emulated time here, where a probe's take far longer than two
  // cycles, and boards without a cycle counter (the bare model tests) have no
  // time to delay by: both see the inputs as they are.
  _syncedIn(index, access, bypass = 0) {
    const inputs = this._inputs(index === 0 ? this._bank0 : this.board.models.ioQspi);
    if (index === 0) this.seenBank0 = inputs;
    const now = this.board.cycles;
    if (access === undefined || now === undefined) return inputs;
    return this.sync[index].read(now, inputs, bypass);
  }

  // IO_BANK0 reports that `pin` (every pin if undefined: a reset) may have changed.
  _bank0Reported(pin) {
    const now = this.board.cycles;
    if (pin === undefined || now === undefined) {
      this.seenBank0 = this._inputs(this._bank0);
      return;
    }
    const bit = (1 << pin) >>> 0;
    const level = this._bank0.inputLevel(pin) << pin;
    const changed = (level ^ this.seenBank0) & bit;
    if (!changed) return;
    this.sync[0].changed(now, changed, this.seenBank0);
    this.seenBank0 = (this.seenBank0 ^ changed) >>> 0;
  }

  // --- per core -------------------------------------------------------------

  /** The state of the core making the access (core 0 for a board without cores). */
  get _proc() {
    return this.procs[this.board.running?.id ?? 0];
  }

  /** Interpolator `n` of core `core` (default: the core making the access). */
  interpolator(n, core) {
    return (core === undefined ? this._proc : this.procs[core]).interp[n];
  }

  // --- FIFOs -----------------------------------------------------------------

  // The cycle count of core `id` (the board's time on a board without cores).
  _coreCycles(id) {
    return this.board.cores?.[id]?.core.cycles ?? this._cycles;
  }

  // Words the reader can see: the cores take turns (docs/cores.md), so a word
  // written later in emulated time than the reader has come is not there yet.
  _visible(proc) {
    const rx = proc.rx;
    return rx.length > 0 && rx[0].at <= this._coreCycles(proc.id);
  }

  _fifoStatus(proc) {
    const tx = this.procs[proc.id ^ 1].rx;
    return (this._visible(proc) ? FIFO_ST_VLD : 0) | (tx.length < FIFO_DEPTH ? FIFO_ST_RDY : 0) | proc.fifoFlags;
  }

  _updateFifoIrq(proc) {
    const visible = this._visible(proc);
    const high = visible || (proc.fifoFlags & (FIFO_ST_WOF | FIFO_ST_ROE)) !== 0;
    if (high !== proc.irqHigh) this._setFifoIrq(proc, high);
    // A word still ahead of the reader's time raises VLD when the reader gets there.
    if (!visible && proc.rx.length && proc.arrival && !proc.arrival.scheduled) {
      proc.arrival.scheduleAt(this.board.clock.nanosAtCycle(proc.rx[0].at));
    }
  }

  _setFifoIrq(proc, high) {
    proc.irqHigh = high;
    const line = this.irqLines[proc.id];
    if (this.board.setCoreIrq) this.board.setCoreIrq(proc.id, line, high);
    else if (proc.id === 0) this.board.setIrq?.(line, high);
  }

  /** Core `from` writes `value` to FIFO_WR. */
  fifoPush(from, value) {
    const proc = this.procs[from];
    const other = this.procs[from ^ 1];
    if (other.rx.length < FIFO_DEPTH) {
      other.rx.push({ value: value >>> 0, at: this._coreCycles(from) });
      this._updateFifoIrq(other);
      this.board.fifoPushed?.(from ^ 1);
    } else {
      proc.fifoFlags |= FIFO_ST_WOF;
      this._updateFifoIrq(proc);
    }
  }

  /** Core `to` reads FIFO_RD. */
  fifoPop(to) {
    const proc = this.procs[to];
    if (!this._visible(proc)) {
      proc.fifoFlags |= FIFO_ST_ROE;
      this._updateFifoIrq(proc);
      return 0;
    }
    const { value } = proc.rx.shift();
    this._updateFifoIrq(proc);
    return value;
  }

  /** Is a word there for core `core` to read now? */
  fifoReadable(core) {
    return this._visible(this.procs[core]);
  }

  /** Everything queued for core `core` is dropped (the ROM's drain as core 1 starts). */
  fifoDrain(core) {
    const proc = this.procs[core];
    proc.rx.length = 0;
    this._updateFifoIrq(proc);
  }


  // --- divider ---------------------------------------------------------------

  _divReady(proc) {
    return this._cycles - proc.divStart >= DIV_CYCLES;
  }

  _startDivision(proc, signed) {
    const { quotient, remainder } = divide(proc.dividend, proc.divisor, signed);
    proc.quotient = quotient;
    proc.remainder = remainder;
    proc.divStart = this._cycles;
  }

  /** `access` is set for the core's loads; the debugger's reads (without it) see the pins as they are. */
  readUint32(offset, access) {
    const proc = this._proc;
    switch (offset) {
      case CPUID: return proc.id;
      case GPIO_IN: return this._syncedIn(0, access, this.board.models.syscfg?.syncBypass);
      case GPIO_HI_IN: return this._syncedIn(1, access, this.board.models.syscfg?.syncBypassHi);
      case GPIO_OUT: return this.gpioOut;
      case GPIO_OE: return this.gpioOe;
      case GPIO_HI_OUT: return this.hiOut;
      case GPIO_HI_OE: return this.hiOe;
      case FIFO_ST: return this._fifoStatus(proc);
      case FIFO_WR: return 0; // write-only
      case FIFO_RD: return this.fifoPop(proc.id);
      case SPINLOCK_ST: return this.locks >>> 0;
      case DIV_UDIVIDEND: case DIV_SDIVIDEND: return proc.dividend;
      case DIV_UDIVISOR: case DIV_SDIVISOR: return proc.divisor;
      case DIV_QUOTIENT:
        proc.divDirty = false;
        return proc.quotient;
      case DIV_REMAINDER: return proc.remainder;
      case DIV_CSR: return (this._divReady(proc) ? DIV_CSR_READY : 0) | (proc.divDirty ? DIV_CSR_DIRTY : 0);
      default:
        if (offset >= INTERP0 && offset < SPINLOCK0) {
          const value = proc.interp[(offset >>> 6) & 1].read(offset & 0x3f);
          if (value !== undefined) return value;
        }
        if (offset >= SPINLOCK0 && offset <= SPINLOCK31) {
          const bit = (1 << ((offset - SPINLOCK0) >>> 2)) >>> 0;
          if (this.locks & bit) return 0;
          this.locks = (this.locks | bit) >>> 0;
          return bit;
        }
        // SET/CLR/XOR of the output registers are write-only.
        if (offset > GPIO_OUT && offset < GPIO_HI_OE + 0x10 && offset & 0xc) return 0;
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    value >>>= 0;
    if (offset >= GPIO_OUT && offset < GPIO_HI_OE + 0x10) {
      this._writeGpio(offset, value);
      return;
    }
    const proc = this._proc;
    switch (offset) {
      case CPUID: case GPIO_IN: case GPIO_HI_IN: case SPINLOCK_ST: case FIFO_RD:
        return; // read-only
      case FIFO_ST:
        proc.fifoFlags &= ~(value & (FIFO_ST_WOF | FIFO_ST_ROE));
        this._updateFifoIrq(proc);
        return;
      case FIFO_WR:
        this.fifoPush(proc.id, value);
        return;
      case DIV_UDIVIDEND: case DIV_SDIVIDEND:
        proc.dividend = value;
        proc.divDirty = true;
        this._startDivision(proc, offset === DIV_SDIVIDEND);
        return;
      case DIV_UDIVISOR: case DIV_SDIVISOR:
        proc.divisor = value;
        proc.divDirty = true;
        this._startDivision(proc, offset === DIV_SDIVISOR);
        return;
      case DIV_QUOTIENT: case DIV_REMAINDER:
        if (offset === DIV_QUOTIENT) proc.quotient = value;
        else proc.remainder = value;
        proc.divStart = -Infinity;
        proc.divDirty = true;
        return;
      case DIV_CSR:
        return; // read-only
      default:
        if (offset >= INTERP0 && offset < SPINLOCK0 && proc.interp[(offset >>> 6) & 1].write(offset & 0x3f, value)) return;
        if (offset >= SPINLOCK0 && offset <= SPINLOCK31) {
          this.locks = (this.locks & ~(1 << ((offset - SPINLOCK0) >>> 2))) >>> 0;
          return;
        }
        this.unimplemented(offset, 'write');
    }
  }

  _writeGpio(offset, value) {
    const reg = offset & ~0xc;
    const hi = reg >= GPIO_HI_OUT;
    const old = this._output(reg);
    const next = applyOp(old, offset & 0xc, value, hi ? QSPI_MASK : BANK0_MASK);
    const mask = old ^ next;
    if (!mask) return;
    // The inputs of the pins this moves change now: the synchroniser times them.
    const bank = hi ? this.board.models.ioQspi : this._bank0;
    const now = this.board.cycles;
    const timed = bank !== undefined && now !== undefined;
    const before = timed ? this._inputs(bank, mask) : 0;
    this._setOutput(reg, next);
    this._ownWrite = true;
    if (hi) bank?.refreshMask(mask);
    else this._bank0Changed(mask);
    this._ownWrite = false;
    if (!timed) return;
    const after = this._inputs(bank, mask);
    this.sync[hi ? 1 : 0].changed(now, before ^ after, before);
    if (!hi) this.seenBank0 = ((this.seenBank0 & ~mask) | after) >>> 0;
  }

  _output(reg) {
    switch (reg) {
      case GPIO_OUT: return this.gpioOut;
      case GPIO_OE: return this.gpioOe;
      case GPIO_HI_OUT: return this.hiOut;
      default: return this.hiOe;
    }
  }

  _setOutput(reg, value) {
    switch (reg) {
      case GPIO_OUT: this.gpioOut = value; return;
      case GPIO_OE: this.gpioOe = value; return;
      case GPIO_HI_OUT: this.hiOut = value; return;
      default: this.hiOe = value;
    }
  }

  _bank0Changed(mask) {
    if (!mask) return;
    const io = this._bank0;
    if (io?.refreshMask) io.refreshMask(mask);
    else this.pinConfigChanged(LED_PIN);
  }

  // No atomic aliases: the bus hands every write over as a plain one.
  writeUint32Atomic(offset, value) {
    this.writeUint32(offset, value);
  }
}
