// IO_BANK0 (its address, RESETS bit and NVIC line: wiring.js): the function
// select, overrides and pin interrupts of user pins GPIO0..GPIO29 (see
// pin-bank.js for what every pin bank does). Interrupt registers: INTR0..3 at
// 0x0F0, PROC0_INTE/F/S at 0x100/0x110/0x120, PROC1 at 0x130.., DORMANT_WAKE
// at 0x160..; core 0's interrupt drives IO_IRQ_BANK0.
//
// The functions modelled as drivers of a pin: SIO (FUNCSEL 5, GPIO_OUT/OE), a
// UART transmitter (FUNCSEL 2), and every block that attaches itself to its
// function with attachFunction(). A function nothing carries drives nothing,
// which leaves the pin to an outside driver (the host end of a serial line,
// board.drivePin) and then to its pad's pull.
//
// An attached block (a "pin function") provides:
//   pinDrive(pin)          what it drives on `pin`: DRIVE_OUT | DRIVE_OE bits
//   drivesOnItsOwn?(pin)   true while that can change without functionChanged()
//   pinNextChange?(pin, t) when its drive of `pin` changes next after time t (ns)
//   pinInputsChanged?(mask) told after the inputs of pins in `mask` may have moved
//   liveChanged?()         told when a pin that follows a timetable has a new one: it may
//                          have changed now, and liveNextChange() says when it changes next
//   catchUp?()             brings what it drives up to the present; a block that runs
//                          behind says so with setLagging(funcsel, true), and the looks
//                          from outside (inputBits, pinLevel, settle) call it first
// and calls functionChanged(funcsel, mask) whenever its drive of the pins in
// `mask` changed. It reads what it sees on a pin with inputLevel(pin) (after
// INOVER), as the chip's functions do, whatever FUNCSEL says. A block that
// applies a change later than it happened sets `changeAt` (emulated ns) for
// the time of its functionChanged() call, so that pin watchers (pin-watch.js,
// `pinWatch` here while one is attached) record the change when it happened.

import { PinBank, PAD_IE, PAD_OD, DRIVE_OUT, DRIVE_OE } from './pin-bank.js';

export { PAD_PDE, PAD_PUE, PAD_IE, PAD_OD, FUNCSEL_NULL } from './pin-bank.js';

export const PIN_COUNT = 30;
// The user bank's functions (datasheet, GPIO function table).
export const FUNCSEL_SPI = 1;
export const FUNCSEL_UART = 2;
export const FUNCSEL_I2C = 3;
export const FUNCSEL_PWM = 4;
export const FUNCSEL_SIO = 5;
export const FUNCSEL_PIO0 = 6;
export const FUNCSEL_PIO1 = 7;
export const FUNCSEL_GPCK = 8;
export const FUNCSEL_USB = 9;
const FUNCTION_SLOTS = 32;
const INTR0 = 0x0f0;

const PAD_RESET = 0x56;
const FUNCSEL_MASK = 0x1f;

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

export class IoBank0 extends PinBank {
  /** @param {object} wiring  WIRING.ioBank0 (wiring.js) */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base, { pins: PIN_COUNT, intr: INTR0, irq: wiring.irqs[0] });
    this.functions = new Array(FUNCTION_SLOTS).fill(null);
    this._inputListeners = []; // the attached functions that want pinInputsChanged()
    this.changeAt = null; // the time of the change being reported, when not now
    this.pinWatch = null; // pin-watch.js, while a pin is watched
    this.lagging = 0; // bit n: the block carrying function n runs behind the present (catchUp())
    this.reset();
  }

  /** `provider` carries function `funcsel` on the pins (see the header for what it provides). */
  attachFunction(funcsel, provider) {
    if (funcsel === FUNCSEL_SIO || funcsel === FUNCSEL_UART) {
      throw new Error(`IO_BANK0: function ${funcsel} is wired in this block itself`);
    }
    if (this.functions[funcsel] && this.functions[funcsel] !== provider) {
      throw new Error(`IO_BANK0: function ${funcsel} is already carried by another block`);
    }
    this.functions[funcsel] = provider;
    if (provider.pinInputsChanged && !this._inputListeners.includes(provider)) this._inputListeners.push(provider);
    this.driversChanged();
    this.refresh();
  }

  /** Whether the attached `provider` hears pinInputsChanged() (a block with nothing running need not). */
  listenInputs(provider, on) {
    const i = this._inputListeners.indexOf(provider);
    if (on && i < 0 && provider.pinInputsChanged) this._inputListeners.push(provider);
    else if (!on && i >= 0) this._inputListeners.splice(i, 1);
  }

  /** The pins of `mask` selecting `funcsel`, as a mask. */
  pinsOfFunction(funcsel, mask = this.allPins) {
    let pins = 0;
    for (let m = mask & this.allPins; m; m &= m - 1) {
      const pin = 31 - Math.clz32(m & -m);
      if ((this.ctrl[pin] & FUNCSEL_MASK) === funcsel) pins |= 1 << pin;
    }
    return pins >>> 0;
  }

  /** What the block carrying `funcsel` drives on the pins in `mask` changed. */
  functionChanged(funcsel, mask = this.allPins) {
    const pins = this.pinsOfFunction(funcsel, mask);
    if (pins) this.refreshMask(pins);
  }

  /** Every attached function brings what it drives up to the present. */
  settle() {
    for (let m = this.lagging; m; m &= m - 1) this.functions[31 - Math.clz32(m & -m)]?.catchUp?.();
  }

  /** A block carrying `funcsel` runs behind the present (true) or is up to date (false). */
  setLagging(funcsel, behind) {
    this.lagging = behind ? this.lagging | (1 << funcsel) : this.lagging & ~(1 << funcsel);
  }

  // Looks from outside (SIO's GPIO_IN, the API) see the blocks that run in batches as they are now.
  inputBits(mask) {
    if (this.lagging) this.settle();
    return super.inputBits(mask);
  }

  /** A function driving pins (a UART transmitter, a clock output) has a new timetable. */
  timetableChanged() {
    super.timetableChanged();
    this._timetablesMoved();
  }

  externalChanged(pin) {
    super.externalChanged(pin);
    this._timetablesMoved();
  }

  // Those that read pins whose level follows a timetable look again (liveChanged).
  _timetablesMoved() {
    this.pinWatch?.due();
    const listeners = this._inputListeners;
    for (let i = 0; i < listeners.length; i++) listeners[i].liveChanged?.();
  }

  /** The pins whose level follows a timetable, with no notice per change (a UART's TX, an outside driver's frames). */
  livePinMask() {
    if (this.stalePins) this._catchUp();
    return this.livePins;
  }

  /** When the level of a pin in `mask` that follows a timetable changes next after t (ns); Infinity if none will. */
  liveNextChange(t, mask = this.allPins) {
    let next = Infinity;
    for (let m = this.livePinMask() & mask; m; m &= m - 1) {
      const at = this.nextChangeOf(31 - Math.clz32(m & -m), t);
      if (at > t && at < next) next = at;
    }
    return next;
  }

  pad(pin) {
    return padOf(this.board, pin);
  }

  peripheralDrive(pin) {
    const fs = this.ctrl[pin] & FUNCSEL_MASK;
    if (fs === FUNCSEL_SIO) {
      const sio = this.board.models.sio;
      return sio ? ((sio.gpioOut >>> pin) & 1) | (((sio.gpioOe >>> pin) & 1) << 1) : 0;
    }
    if (fs === FUNCSEL_UART && (pin & 3) === 0) {
      // A UART's TX signal: the transmitter's line, idle high.
      return (this.board.models[`uart${UART_OF_GROUP[pin >> 2]}`]?.txLevel ?? 1) ? DRIVE_OUT | DRIVE_OE : DRIVE_OE;
    }
    return this.functions[fs]?.pinDrive(pin) ?? 0;
  }

  // A UART transmitter follows its own timetable; an attached function says.
  drivesOnItsOwn(pin) {
    const fs = this.ctrl[pin] & FUNCSEL_MASK;
    if (fs === FUNCSEL_UART) return true;
    return this.functions[fs]?.drivesOnItsOwn?.(pin) ?? false;
  }

  pinsChanged(pin, mask) {
    this.board.models?.sio?.pinConfigChanged?.(pin, mask);
    if (this.pinWatch) this.pinWatch.changed(pin === undefined ? (mask ?? this.allPins) : 1 << pin);
    const listeners = this._inputListeners;
    if (listeners.length === 0) return;
    const changed = pin === undefined ? (mask ?? this.allPins) : 1 << pin;
    for (let i = 0; i < listeners.length; i++) listeners[i].pinInputsChanged(changed);
  }

  driverNextChange(pin, t) {
    const fs = this.funcsel(pin);
    if (fs !== FUNCSEL_UART) return this.functions[fs]?.pinNextChange?.(pin, t) ?? Infinity;
    const { uart, signal } = uartSignalOf(pin);
    if (signal !== 'tx') return Infinity;
    const next = this.board.models[`uart${uart}`]?.txNextChangeAfter(t) ?? Infinity;
    // Under an output override the level does not follow the transmitter.
    return ((this.ctrl[pin] >>> 8) & 3) < 2 ? next : Infinity;
  }

  pinLevel(pin) {
    if (!Number.isInteger(pin) || pin < 0 || pin >= PIN_COUNT) {
      throw new RangeError(`GPIO${pin} does not exist; user pins are GPIO0..GPIO${PIN_COUNT - 1}`);
    }
    if (this.lagging) this.settle();
    return super.pinLevel(pin);
  }
}
