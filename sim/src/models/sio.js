// SIO, the single-cycle IO block at 0xD0000000, as core 0 sees it: the
// software GPIO registers, the inter-core FIFOs, the 32 spinlocks and the
// integer divider. CPUID reads 0. The SIO has no atomic aliases and no reset
// bit. The interpolators (0x080..0x0FC) are not emulated.
//
// GPIO: GPIO_OUT and GPIO_OE (and their QSPI-bank twins GPIO_HI_OUT/OE) each
// have SET, CLR and XOR registers right after them; GPIO_IN and GPIO_HI_IN read
// the pads' inputs (after INOVER) whatever the pins' functions are. The board
// LED hangs on GPIO25; every change of its level is logged.
//
// FIFOs: core 1 is not emulated (on a chip it would wait in the boot ROM), so
// nothing drains the 8-word TX FIFO and nothing fills the RX FIFO. After 8
// writes RDY reads 0 and further writes are dropped and set WOF; a read of the
// empty RX FIFO sets ROE and returns 0 (inferred: the value is not documented).
// WOF and ROE are cleared by writing 1. SIO_IRQ_PROC0 (NVIC 15) is high while
// VLD, WOF or ROE is set.
//
// Spinlocks: reading SPINLOCKn claims a free lock and returns 1 << n, and
// returns 0 while it is held; writing any value frees it. A debugger's read
// claims a lock too, as it would on a chip.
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

export const LED_PIN = 25;
export const SIO_IRQ_PROC0 = 15;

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

export class Sio extends Model {
  constructor(board) {
    super(board, 'SIO', null, 0xd0000000);
    this.ledLog = [];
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
    this.txFifo = 0; // words in the TX FIFO (nothing reads them)
    this.fifoFlags = 0; // WOF, ROE
    this.locks = 0;
    this.dividend = 0;
    this.divisor = 0;
    this.quotient = 0;
    this.remainder = 0;
    this.divStart = -Infinity;
    this.divDirty = false;
    this._irqHigh = false;
  }

  get _cycles() {
    return this.board.cycles ?? 0;
  }

  /** Level on GPIO `pin`: driven, pulled (0/1) or floating (null). */
  pinLevel(pin) {
    return this.board.models.ioBank0.pinLevel(pin);
  }

  /** Called by IO_BANK0 and PADS_BANK0 after a change to a pin's set-up (any pin if omitted). */
  pinConfigChanged(pin) {
    if (pin !== undefined && pin !== LED_PIN) return;
    if (!this.board.models?.ioBank0) return;
    const level = this.pinLevel(LED_PIN);
    if (level === this._ledLevel) return;
    this.ledLog.push({ us: this.board.clock.micros, level });
    this._ledLevel = level;
  }

  _inputs(bank) {
    if (!bank) return 0;
    let value = 0;
    for (let pin = 0; pin < bank.pinCount; pin++) value |= bank.inputLevel(pin) << pin;
    return value >>> 0;
  }

  // --- FIFOs -----------------------------------------------------------------

  _fifoStatus() {
    return (this.txFifo < FIFO_DEPTH ? FIFO_ST_RDY : 0) | this.fifoFlags;
  }

  _updateFifoIrq() {
    const high = (this.fifoFlags & (FIFO_ST_WOF | FIFO_ST_ROE)) !== 0; // VLD never sets
    if (high === this._irqHigh) return;
    this._irqHigh = high;
    this.board.setIrq?.(SIO_IRQ_PROC0, high);
  }

  // --- divider ---------------------------------------------------------------

  _divReady() {
    return this._cycles - this.divStart >= DIV_CYCLES;
  }

  _startDivision(signed) {
    const { quotient, remainder } = divide(this.dividend, this.divisor, signed);
    this.quotient = quotient;
    this.remainder = remainder;
    this.divStart = this._cycles;
  }

  readUint32(offset) {
    switch (offset) {
      case CPUID: return 0;
      case GPIO_IN: return this._inputs(this.board.models.ioBank0);
      case GPIO_HI_IN: return this._inputs(this.board.models.ioQspi);
      case GPIO_OUT: return this.gpioOut;
      case GPIO_OE: return this.gpioOe;
      case GPIO_HI_OUT: return this.hiOut;
      case GPIO_HI_OE: return this.hiOe;
      case FIFO_ST: return this._fifoStatus();
      case FIFO_WR: return 0; // write-only
      case FIFO_RD:
        this.fifoFlags |= FIFO_ST_ROE;
        this._updateFifoIrq();
        return 0;
      case SPINLOCK_ST: return this.locks >>> 0;
      case DIV_UDIVIDEND: case DIV_SDIVIDEND: return this.dividend;
      case DIV_UDIVISOR: case DIV_SDIVISOR: return this.divisor;
      case DIV_QUOTIENT:
        this.divDirty = false;
        return this.quotient;
      case DIV_REMAINDER: return this.remainder;
      case DIV_CSR: return (this._divReady() ? DIV_CSR_READY : 0) | (this.divDirty ? DIV_CSR_DIRTY : 0);
      default:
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
    switch (offset) {
      case CPUID: case GPIO_IN: case GPIO_HI_IN: case SPINLOCK_ST: case FIFO_RD:
        return; // read-only
      case FIFO_ST:
        this.fifoFlags &= ~(value & (FIFO_ST_WOF | FIFO_ST_ROE));
        this._updateFifoIrq();
        return;
      case FIFO_WR:
        if (this.txFifo < FIFO_DEPTH) this.txFifo++;
        else this.fifoFlags |= FIFO_ST_WOF;
        this._updateFifoIrq();
        return;
      case DIV_UDIVIDEND: case DIV_SDIVIDEND:
        this.dividend = value;
        this.divDirty = true;
        this._startDivision(offset === DIV_SDIVIDEND);
        return;
      case DIV_UDIVISOR: case DIV_SDIVISOR:
        this.divisor = value;
        this.divDirty = true;
        this._startDivision(offset === DIV_SDIVISOR);
        return;
      case DIV_QUOTIENT: case DIV_REMAINDER:
        if (offset === DIV_QUOTIENT) this.quotient = value;
        else this.remainder = value;
        this.divStart = -Infinity;
        this.divDirty = true;
        return;
      case DIV_CSR:
        return; // read-only
      default:
        if (offset >= SPINLOCK0 && offset <= SPINLOCK31) {
          this.locks = (this.locks & ~(1 << ((offset - SPINLOCK0) >>> 2))) >>> 0;
          return;
        }
        this.unimplemented(offset, 'write');
    }
  }

  _writeGpio(offset, value) {
    const op = offset & 0xc;
    switch (offset & ~0xc) {
      case GPIO_OUT: {
        const old = this.gpioOut;
        this.gpioOut = applyOp(old, op, value, BANK0_MASK);
        this._bank0Changed(old ^ this.gpioOut);
        return;
      }
      case GPIO_OE: {
        const old = this.gpioOe;
        this.gpioOe = applyOp(old, op, value, BANK0_MASK);
        this._bank0Changed(old ^ this.gpioOe);
        return;
      }
      case GPIO_HI_OUT: {
        const old = this.hiOut;
        this.hiOut = applyOp(old, op, value, QSPI_MASK);
        if (old !== this.hiOut) this.board.models.ioQspi?.refreshMask(old ^ this.hiOut);
        return;
      }
      default: {
        const old = this.hiOe;
        this.hiOe = applyOp(old, op, value, QSPI_MASK);
        if (old !== this.hiOe) this.board.models.ioQspi?.refreshMask(old ^ this.hiOe);
      }
    }
  }

  _bank0Changed(mask) {
    if (!mask) return;
    const io = this.board.models.ioBank0;
    if (io?.refreshMask) io.refreshMask(mask);
    else this.pinConfigChanged(LED_PIN);
  }

  // No atomic aliases: the bus hands every write over as a plain one.
  writeUint32Atomic(offset, value) {
    this.writeUint32(offset, value);
  }
}
