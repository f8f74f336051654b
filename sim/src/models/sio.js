// SIO, the single-cycle IO block at 0xD0000000: the software GPIO registers.
//
// GPIO_OUT and GPIO_OE (and their QSPI-bank twins GPIO_HI_OUT/OE) each have
// SET, CLR and XOR registers right after them; GPIO_IN reads the pins through
// their pads. CPUID reads 0: only core 0 runs. The SIO has no atomic aliases
// and no reset bit. Everything else in the block (FIFOs, spinlocks, divider,
// interpolators) is plain storage: the system does not use it.
//
// The board LED hangs on GPIO25; every change of its level is logged.

import { Model } from './model.js';
import { PIN_COUNT } from './io-bank0.js';

export const LED_PIN = 25;

const CPUID = 0x000;
const GPIO_IN = 0x004;
const GPIO_HI_IN = 0x008;
const GPIO_OUT = 0x010;
const GPIO_OE = 0x020;
const GPIO_HI_OUT = 0x030;
const GPIO_HI_OE = 0x040;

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

export class Sio extends Model {
  constructor(board) {
    super(board, 'SIO', null);
    this.storage = new Map();
    this.ledLog = [];
    this.reset();
  }

  reset() {
    this.gpioOut = 0;
    this.gpioOe = 0;
    this.hiOut = 0;
    this.hiOe = 0;
    this.storage.clear();
    this.ledLog = [];
    // At power-on GPIO25 has no function and its pad's pull-down holds it low.
    this._ledLevel = 0;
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

  _gpioIn() {
    const io = this.board.models.ioBank0;
    let value = 0;
    for (let pin = 0; pin < PIN_COUNT; pin++) value |= io.inputLevel(pin) << pin;
    return value >>> 0;
  }

  readUint32(offset) {
    switch (offset) {
      case CPUID: return 0;
      case GPIO_IN: return this._gpioIn();
      case GPIO_OUT: return this.gpioOut;
      case GPIO_OE: return this.gpioOe;
      case GPIO_HI_OUT: return this.hiOut;
      case GPIO_HI_OE: return this.hiOe;
      case GPIO_OUT + 4: case GPIO_OUT + 8: case GPIO_OUT + 12:
      case GPIO_OE + 4: case GPIO_OE + 8: case GPIO_OE + 12:
      case GPIO_HI_OUT + 4: case GPIO_HI_OUT + 8: case GPIO_HI_OUT + 12:
      case GPIO_HI_OE + 4: case GPIO_HI_OE + 8: case GPIO_HI_OE + 12:
        return 0; // the SET/CLR/XOR registers are write-only
      default: return this.storage.get(offset) ?? 0;
    }
  }

  writeUint32(offset, value) {
    value >>>= 0;
    const op = offset & 0xc;
    const group = offset >= GPIO_OUT && offset < GPIO_HI_OE + 0x10 ? offset & ~0xc : -1;
    switch (group) {
      case GPIO_OUT:
        this.gpioOut = applyOp(this.gpioOut, op, value, BANK0_MASK);
        this.pinConfigChanged(LED_PIN);
        return;
      case GPIO_OE:
        this.gpioOe = applyOp(this.gpioOe, op, value, BANK0_MASK);
        this.pinConfigChanged(LED_PIN);
        return;
      case GPIO_HI_OUT:
        this.hiOut = applyOp(this.hiOut, op, value, QSPI_MASK);
        return;
      case GPIO_HI_OE:
        this.hiOe = applyOp(this.hiOe, op, value, QSPI_MASK);
        return;
      default:
        if (offset === CPUID || offset === GPIO_IN || offset === GPIO_HI_IN) return; // read-only
        this.storage.set(offset, value);
    }
  }

  // No atomic aliases: the bus hands every write over as a plain one.
  writeUint32Atomic(offset, value) {
    this.writeUint32(offset, value);
  }
}
