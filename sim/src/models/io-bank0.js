// IO_BANK0: the function select and overrides of user pins GPIO0..GPIO29.
//
// GPIOn_STATUS (8n, read-only) and GPIOn_CTRL (8n + 4, reset 0x1F: FUNCSEL 31,
// no function). The interrupt registers after them (INTR, PROCn_INTE/F/S,
// DORMANT_WAKE_INTE/F/S) are kept as plain storage: no pin interrupt is modelled.
//
// The level of a pin comes from the function it is routed to (SIO or a UART
// transmitter), the output/enable overrides of its CTRL register and its pad
// (PADS_BANK0): a pad with output disabled or a function that does not drive
// leaves the pin to an external driver (the host end of a serial line), then
// to the pad's pull resistor, else floating.

import { Model } from './model.js';

export const PIN_COUNT = 30;
export const FUNCSEL_UART = 2;
export const FUNCSEL_SIO = 5;
export const FUNCSEL_NULL = 31;

const CTRL_FUNCSEL = 0x1f;
const CTRL_WRITABLE = 0x3003331f; // FUNCSEL, OUTOVER, OEOVER, INOVER, IRQOVER
const OUTOVER_SHIFT = 8;
const OEOVER_SHIFT = 12;
const INOVER_SHIFT = 16;

const STATUS_OUTFROMPERI = 1 << 8;
const STATUS_OUTTOPAD = 1 << 9;
const STATUS_OEFROMPERI = 1 << 12;
const STATUS_OETOPAD = 1 << 13;
const STATUS_INFROMPAD = 1 << 17;
const STATUS_INTOPERI = 1 << 19;

const LAST_CTRL = 8 * (PIN_COUNT - 1) + 4;
const STORAGE_FIRST = 0x0f0; // INTR0
const STORAGE_LAST = 0x18c; // DORMANT_WAKE_INTS3

// Pad register bits (PADS_BANK0 GPIOn).
export const PAD_PDE = 1 << 2;
export const PAD_PUE = 1 << 3;
export const PAD_IE = 1 << 6;
export const PAD_OD = 1 << 7;
const PAD_RESET = 0x56;

// Function 2 of the user bank: pins in groups of four carry TX, RX, CTS, RTS of
// UART0 or UART1, in this order of groups (GPIO0-3 UART0, GPIO4-7 UART1, ...).
const UART_OF_GROUP = [0, 1, 1, 0, 0, 1, 1, 0];
const UART_SIGNALS = ['tx', 'rx', 'cts', 'rts'];

/** { uart, signal } carried by `pin` under FUNCSEL 2. */
export function uartSignalOf(pin) {
  return { uart: UART_OF_GROUP[pin >> 2], signal: UART_SIGNALS[pin & 3] };
}

/** Pins that can carry TX and RX of UART `index`. */
export function uartPinsOf(index) {
  const tx = [];
  const rx = [];
  for (let pin = 0; pin < PIN_COUNT; pin++) {
    const { uart, signal } = uartSignalOf(pin);
    if (uart !== index) continue;
    if (signal === 'tx') tx.push(pin);
    if (signal === 'rx') rx.push(pin);
  }
  return { tx, rx };
}

function padOf(board, pin) {
  const pads = board.models.padsBank0;
  return pads ? pads.pad(pin) : PAD_RESET;
}

/**
 * True while `pin` connects its UART to the outside: routed to the UART
 * (FUNCSEL 2) and, for an output, its pad output not disabled; for an input,
 * its pad input enabled. A board without IO_BANK0 is a bare wire.
 */
export function pinReachesUart(board, pin, { output }) {
  const io = board.models.ioBank0;
  if (!io) return true;
  if (io.funcsel(pin) !== FUNCSEL_UART) return false;
  const pad = padOf(board, pin);
  return output ? (pad & PAD_OD) === 0 : (pad & PAD_IE) !== 0;
}

function override(value, mode, { low, high }) {
  // 0 as the function gives it, 1 inverted, 2 and 3 forced
  switch (mode) {
    case 0: return value;
    case 1: return value ^ 1;
    case 2: return low;
    default: return high;
  }
}

export class IoBank0 extends Model {
  constructor(board) {
    super(board, 'IO_BANK0', 5);
    this.ctrl = new Uint32Array(PIN_COUNT);
    this.storage = new Uint32Array((STORAGE_LAST - STORAGE_FIRST) / 4 + 1);
    this.externalDrivers = new Array(PIN_COUNT).fill(null);
    this.reset();
  }

  reset() {
    this.ctrl.fill(FUNCSEL_NULL);
    this.storage.fill(0);
    this.board.models?.sio?.pinConfigChanged?.();
  }

  funcsel(pin) {
    return this.ctrl[pin] & CTRL_FUNCSEL;
  }

  /** Something outside the chip drives `pin`: fn() returns its level (0/1) or null. */
  setExternalDriver(pin, fn) {
    this.externalDrivers[pin] = fn;
  }

  /** What the selected function drives: { out, oe }, after the CTRL overrides. */
  _fromPeripheral(pin) {
    const ctrl = this.ctrl[pin];
    const fs = ctrl & CTRL_FUNCSEL;
    let out = 0;
    let oe = 0;
    if (fs === FUNCSEL_SIO) {
      const sio = this.board.models.sio;
      if (sio) {
        out = (sio.gpioOut >>> pin) & 1;
        oe = (sio.gpioOe >>> pin) & 1;
      }
    } else if (fs === FUNCSEL_UART) {
      const { uart, signal } = uartSignalOf(pin);
      if (signal === 'tx') {
        out = this.board.models[`uart${uart}`]?.txLevel ?? 1;
        oe = 1;
      }
    }
    return { out, oe, ctrl };
  }

  _toPad(pin) {
    const { out, oe, ctrl } = this._fromPeripheral(pin);
    return {
      out: override(out, (ctrl >>> OUTOVER_SHIFT) & 3, { low: 0, high: 1 }),
      oe: override(oe, (ctrl >>> OEOVER_SHIFT) & 3, { low: 0, high: 1 }),
      peripheral: { out, oe },
      ctrl,
    };
  }

  /**
   * Level on the pin: driven by the chip when its output is enabled and the pad
   * does not disable the output; else by an external driver; else the pad's
   * pull (null with both or neither pull: floating, or kept by the bus keeper).
   */
  pinLevel(pin) {
    if (!Number.isInteger(pin) || pin < 0 || pin >= PIN_COUNT) {
      throw new RangeError(`GPIO${pin} does not exist; user pins are GPIO0..GPIO${PIN_COUNT - 1}`);
    }
    const pad = padOf(this.board, pin);
    const { out, oe } = this._toPad(pin);
    if (oe && !(pad & PAD_OD)) return out;
    const external = this.externalDrivers[pin]?.();
    if (external === 0 || external === 1) return external;
    const pull = pad & (PAD_PUE | PAD_PDE);
    if (pull === PAD_PUE) return 1;
    if (pull === PAD_PDE) return 0;
    return null;
  }

  /** Input the pin gives the chip: 0 with the pad input disabled or a floating pin. */
  inputLevel(pin) {
    const pad = padOf(this.board, pin);
    const level = pad & PAD_IE ? (this.pinLevel(pin) ?? 0) : 0;
    return override(level, (this.ctrl[pin] >>> INOVER_SHIFT) & 3, { low: 0, high: 1 });
  }

  _status(pin) {
    const { out, oe, peripheral } = this._toPad(pin);
    const pad = padOf(this.board, pin);
    let status = 0;
    if (peripheral.out) status |= STATUS_OUTFROMPERI;
    if (out) status |= STATUS_OUTTOPAD;
    if (peripheral.oe) status |= STATUS_OEFROMPERI;
    if (oe) status |= STATUS_OETOPAD;
    if (pad & PAD_IE && this.pinLevel(pin)) status |= STATUS_INFROMPAD;
    if (this.inputLevel(pin)) status |= STATUS_INTOPERI;
    return status;
  }

  readUint32(offset) {
    offset &= 0xfff;
    if (offset <= LAST_CTRL) {
      const pin = offset >>> 3;
      return offset & 4 ? this.ctrl[pin] : this._status(pin);
    }
    if (offset >= STORAGE_FIRST && offset <= STORAGE_LAST) return this.storage[(offset - STORAGE_FIRST) >>> 2];
    return 0;
  }

  writeUint32(offset, value) {
    if (offset <= LAST_CTRL) {
      if (!(offset & 4)) return; // STATUS is read-only
      const pin = offset >>> 3;
      this.ctrl[pin] = value & CTRL_WRITABLE;
      this.board.models.sio?.pinConfigChanged?.(pin);
      return;
    }
    if (offset >= STORAGE_FIRST && offset <= STORAGE_LAST) this.storage[(offset - STORAGE_FIRST) >>> 2] = value;
  }
}
