// What IO_BANK0 and IO_QSPI share: per pin a STATUS and a CTRL register
// (function select and the output, output-enable, input and interrupt
// overrides), the pin's level as chip, outside driver and pad decide it, and
// the pin interrupt registers.
//
// CTRL (8n + 4, reset 0x1F): FUNCSEL[4:0], OUTOVER[9:8], OEOVER[13:12],
// INOVER[17:16], IRQOVER[29:28]; each override is 0 as the function gives it,
// 1 inverted, 2 forced low, 3 forced high. STATUS (8n, read-only): the output
// and output enable before (FROMPERI) and after (TOPAD) the overrides, the pad
// input before (INFROMPAD) and after (INTOPERI) INOVER, and the interrupt input
// before (IRQFROMPAD) and after (IRQTOPROC) IRQOVER.
//
// Level on a pin: driven by the chip while its output is enabled after the
// override and the pad does not disable the output (OD); otherwise by an
// outside driver (board.drivePin, a serial line's far end, the BOOTSEL button);
// otherwise the pad's pull; otherwise floating (null). The input the chip sees
// is 0 while the pad's input is disabled (IE 0) or the pin floats.
//
// Interrupts, four bits per pin (pin n in register n / 8 at bit 4 (n mod 8)):
// LEVEL_LOW, LEVEL_HIGH, EDGE_LOW, EDGE_HIGH. The detectors watch the pad input
// after IRQOVER, with the pad's IE required (inferred from the STATUS bits).
// INTR's level bits follow the input as it is now; its edge bits latch on a
// transition whether or not it is enabled and are cleared by writing 1. For
// each of PROC0, PROC1 and DORMANT_WAKE: INTE and INTF read back, and INTS =
// (INTR & INTE) | INTF. The bank's interrupt line of core 0 is high while any
// PROC0_INTS bit is set; core 1 does not run here, and dormant mode is not
// emulated, so their INTS only read back what they would raise.
//
// Edges are caught when something on the board changes a pin's level through
// this block, the pads, SIO or board.drivePin. A driver whose level follows a
// timetable (a serial line's far end on its RX pin, a UART transmitter on its
// TX pin) says when its level changes next; while a pin's interrupt is
// enabled the block wakes at each of those times, so its edges latch when
// they happen.
//
// Speed: the pad inputs of the pins whose level only moves when this block
// is told (SIO's outputs, CTRL, the pads, board.drivePin) are kept packed in
// one word and worked out again only for the pins a notice names. A pin with
// an outside driver callback or a function that follows its own timetable (a
// UART transmitter, the flash interface's select) is worked out at every look.

import { Model } from './model.js';

export const FUNCSEL_NULL = 31;
const CTRL_FUNCSEL = 0x1f;
const CTRL_WRITABLE = 0x3003331f;
const OUTOVER_SHIFT = 8;
const OEOVER_SHIFT = 12;
const INOVER_SHIFT = 16;
const IRQOVER_SHIFT = 28;

const STATUS_OUTFROMPERI = 1 << 8;
const STATUS_OUTTOPAD = 1 << 9;
const STATUS_OEFROMPERI = 1 << 12;
const STATUS_OETOPAD = 1 << 13;
const STATUS_INFROMPAD = 1 << 17;
const STATUS_INTOPERI = 1 << 19;
const STATUS_IRQFROMPAD = 1 << 24;
const STATUS_IRQTOPROC = 1 << 26;

export const INT_LEVEL_LOW = 1;
export const INT_LEVEL_HIGH = 2;
export const INT_EDGE_LOW = 4;
export const INT_EDGE_HIGH = 8;
const EDGE_BITS = 0xcccccccc;

// Pad register bits (PADS_BANK0, PADS_QSPI).
export const PAD_PDE = 1 << 2;
export const PAD_PUE = 1 << 3;
export const PAD_IE = 1 << 6;
export const PAD_OD = 1 << 7;

const TARGETS = 3; // PROC0, PROC1, DORMANT_WAKE

// What a function drives on a pin, packed: its output level and its output enable.
export const DRIVE_OUT = 1;
export const DRIVE_OE = 2;

export function override(value, mode) {
  switch (mode) {
    case 0: return value;
    case 1: return value ^ 1;
    case 2: return 0;
    default: return 1;
  }
}

export class PinBank extends Model {
  /**
   * @param {object} layout
   * @param {number} layout.pins       number of pins
   * @param {number} layout.intr       offset of the first INTR register
   * @param {number|null} layout.irq   NVIC line of core 0's interrupt
   */
  constructor(board, name, resetBit, base, { pins, intr, irq }) {
    super(board, name, resetBit, base);
    this.pinCount = pins;
    this.intrOffset = intr;
    this.irqLine = irq;
    this.intRegs = Math.ceil(pins / 8);
    this.intEnd = intr + 4 * this.intRegs * (1 + 3 * TARGETS);
    this.ctrl = new Uint32Array(pins);
    this.edges = new Uint32Array(this.intRegs);
    this.inte = new Uint32Array(TARGETS * this.intRegs);
    this.intf = new Uint32Array(TARGETS * this.intRegs);
    this.lastIrqInput = new Uint8Array(pins);
    this.externalDrivers = new Array(pins).fill(null);
    this.nextChanges = new Array(pins).fill(null);
    this.forced = new Array(pins).fill(null);
    this.watchAlarm = board.clock.createAlarm(() => this._watchDue());
    this.irqHigh = false;
    this.proc0Armed = false; // some PROC0 INTE or INTF bit is set
    this.allPins = (1 << pins) - 1; // at most 30 pins
    // Pad inputs as last worked out (bit n: pin n), the pins to work out again,
    // the pins worked out at every look, and INOVER per pin in three masks.
    this.padBits = 0;
    this.stalePins = this.allPins;
    this.livePins = 0;
    this.inInvert = 0;
    this.inLow = 0;
    this.inHigh = 0;
  }

  reset() {
    this.stalePins = this.allPins;
    this.watchAlarm.cancel();
    this.ctrl.fill(FUNCSEL_NULL);
    this.edges.fill(0);
    this.inte.fill(0);
    this.intf.fill(0);
    this.proc0Armed = false;
    for (let pin = 0; pin < this.pinCount; pin++) this.lastIrqInput[pin] = this.irqInput(pin);
    this._updateIrq();
    this.pinsChanged();
  }

  // --- what subclasses provide ---------------------------------------------------

  /** What the selected function drives, before the overrides: DRIVE_OUT | DRIVE_OE bits. */
  peripheralDrive(pin) {
    void pin;
    return 0;
  }

  /** True while what the selected function drives can change without a notice to this block. */
  drivesOnItsOwn(pin) {
    void pin;
    return false;
  }

  /** The pad register of `pin`. */
  pad(pin) {
    void pin;
    return PAD_IE;
  }

  /**
   * Called after the level of `pin` may have changed; with `pin` undefined,
   * of the pins in `mask`, or of any pin if `mask` is undefined too.
   */
  pinsChanged(pin, mask) {
    void pin;
    void mask;
  }

  // --- pins --------------------------------------------------------------------

  funcsel(pin) {
    return this.ctrl[pin] & CTRL_FUNCSEL;
  }

  _checkPin(pin) {
    if (!Number.isInteger(pin) || pin < 0 || pin >= this.pinCount) {
      throw new RangeError(`${this.name} has pins 0..${this.pinCount - 1}, not ${pin}`);
    }
  }

  /**
   * Something outside the chip drives `pin`: fn() returns its level (0/1) or
   * null. `nextChange(t)`, if given, returns when that level changes next after
   * emulated time t (Infinity if not known); call externalChanged() when that
   * timetable changes.
   */
  setExternalDriver(pin, fn, nextChange = null) {
    this.externalDrivers[pin] = fn;
    this.nextChanges[pin] = nextChange;
    this.refresh(pin);
    this._watch();
  }

  /** The outside driver of `pin` has a new timetable. */
  externalChanged(pin) {
    this.refresh(pin);
    this._watch();
  }

  /** A function driving pins (a UART transmitter) has a new timetable. */
  timetableChanged() {
    this._watchDue();
  }

  /**
   * When the level of `pin` changes next after t: the chip's function while it
   * drives, else the outside driver's, or the function's next drive (an
   * open-drain function lets go of the pin between the lows it drives).
   */
  nextChangeOf(pin, t) {
    const own = this.driverNextChange(pin, t);
    if (this._drivenByChip(pin, this.pad(pin))) return own;
    if (this.forced[pin] !== null) return own;
    return Math.min(own, this.nextChanges[pin]?.(t) ?? Infinity);
  }

  /** When what the selected function drives changes next (subclasses with timed functions say). */
  driverNextChange(pin, t) {
    void pin;
    void t;
    return Infinity;
  }

  _interruptEnabled(pin) {
    const r = pin >>> 3;
    const nibble = 0xf << (4 * (pin & 7));
    for (let t = 0; t < TARGETS; t++) if (this.inte[t * this.intRegs + r] & nibble) return true;
    return false;
  }

  // Wake at the next level change of a timetabled outside driver on a pin with its interrupt enabled.
  _watch() {
    if (!this.inte.some((bits) => bits !== 0)) {
      this.watchAlarm.cancel();
      return;
    }
    const now = this.board.clock.nanos;
    let next = Infinity;
    for (let pin = 0; pin < this.pinCount; pin++) {
      if (this._interruptEnabled(pin)) next = Math.min(next, this.nextChangeOf(pin, now));
    }
    if (!Number.isFinite(next)) {
      this.watchAlarm.cancel();
      return;
    }
    // At the exact time of the change, so that the driver shows its new level then.
    if (this.watchAlarm.scheduleAt) this.watchAlarm.scheduleAt(next);
    else this.watchAlarm.schedule(Math.max(0, next - now));
  }

  _watchDue() {
    for (let pin = 0; pin < this.pinCount; pin++) if (this._interruptEnabled(pin)) this._detect(pin);
    this._updateIrq();
    this._watch();
  }

  /** An outside driver on `pin`: true/false drive it, null lets go (the pulls decide then). */
  drive(pin, level) {
    this._checkPin(pin);
    if (level !== null && typeof level !== 'boolean') {
      throw new TypeError(`drive pin ${pin}: the level is true (high), false (low) or null (released), not ${level}`);
    }
    this.forced[pin] = level === null ? null : level ? 1 : 0;
    this.refresh(pin);
  }

  // The chip drives the pin: output enabled after OEOVER, and not disabled at the pad.
  _drivenByChip(pin, pad) {
    const oe = (this.peripheralDrive(pin) & DRIVE_OE) >>> 1;
    return override(oe, (this.ctrl[pin] >>> OEOVER_SHIFT) & 3) === 1 && !(pad & PAD_OD);
  }

  /** Level on the pin: 0/1, or null while nothing drives or pulls it. */
  pinLevel(pin) {
    this._checkPin(pin);
    return this.levelOf(pin, this.pad(pin));
  }

  /** As pinLevel(), for a pin known to exist (its pad register, if at hand). */
  levelOf(pin, pad = this.pad(pin)) {
    const drive = this.peripheralDrive(pin);
    const ctrl = this.ctrl[pin];
    if (override((drive & DRIVE_OE) >>> 1, (ctrl >>> OEOVER_SHIFT) & 3) && !(pad & PAD_OD)) {
      return override(drive & DRIVE_OUT, (ctrl >>> OUTOVER_SHIFT) & 3);
    }
    const forced = this.forced[pin];
    if (forced !== null) return forced;
    const external = this.externalDrivers[pin]?.();
    if (external === 0 || external === 1) return external;
    const pull = pad & (PAD_PUE | PAD_PDE);
    if (pull === PAD_PUE) return 1;
    if (pull === PAD_PDE) return 0;
    return null;
  }

  // The pad's input as it is now: 0 with the input disabled or the pin floating.
  _padInputNow(pin) {
    const pad = this.pad(pin);
    return pad & PAD_IE && this.levelOf(pin, pad) === 1 ? 1 : 0;
  }

  // Works out again the pins a notice named since the last look.
  _catchUp() {
    for (let m = this.stalePins; m; m &= m - 1) {
      const bit = m & -m;
      const pin = 31 - Math.clz32(bit);
      const live = this.externalDrivers[pin] !== null || this.drivesOnItsOwn(pin);
      this.livePins = live ? this.livePins | bit : this.livePins & ~bit;
      this.padBits = this._padInputNow(pin) ? this.padBits | bit : this.padBits & ~bit;
      const inover = (this.ctrl[pin] >>> INOVER_SHIFT) & 3;
      this.inInvert = inover === 1 ? this.inInvert | bit : this.inInvert & ~bit;
      this.inLow = inover === 2 ? this.inLow | bit : this.inLow & ~bit;
      this.inHigh = inover === 3 ? this.inHigh | bit : this.inHigh & ~bit;
    }
    this.stalePins = 0;
  }

  /** The pad's input: 0 with the input disabled or the pin floating. */
  padInput(pin) {
    if (this.stalePins) this._catchUp();
    if ((this.livePins >>> pin) & 1) return this._padInputNow(pin);
    return (this.padBits >>> pin) & 1;
  }

  /** Input the selected function (and SIO) sees, after INOVER. */
  inputLevel(pin) {
    return override(this.padInput(pin), (this.ctrl[pin] >>> INOVER_SHIFT) & 3);
  }

  /** The inputs after INOVER of the pins in `mask` (every pin by default), bit n for pin n. */
  inputBits(mask = this.allPins) {
    if (this.stalePins) this._catchUp();
    let pads = this.padBits;
    for (let m = this.livePins & mask; m; m &= m - 1) {
      const bit = m & -m;
      pads = this._padInputNow(31 - Math.clz32(bit)) ? pads | bit : pads & ~bit;
    }
    return ((((pads ^ this.inInvert) & ~this.inLow) | this.inHigh) & mask) >>> 0;
  }

  /** Input of the pin's interrupt detectors, after IRQOVER. */
  irqInput(pin) {
    return override(this.padInput(pin), (this.ctrl[pin] >>> IRQOVER_SHIFT) & 3);
  }

  /** What drives the functions changed without a notice per pin (a block's reset): look at every pin again. */
  driversChanged() {
    this.stalePins = this.allPins;
  }

  _status(pin) {
    const ctrl = this.ctrl[pin];
    const drive = this.peripheralDrive(pin);
    const out = override(drive & DRIVE_OUT, (ctrl >>> OUTOVER_SHIFT) & 3);
    const oe = override((drive & DRIVE_OE) >>> 1, (ctrl >>> OEOVER_SHIFT) & 3);
    const input = this.padInput(pin);
    let status = 0;
    if (drive & DRIVE_OUT) status |= STATUS_OUTFROMPERI;
    if (out) status |= STATUS_OUTTOPAD;
    if (drive & DRIVE_OE) status |= STATUS_OEFROMPERI;
    if (oe) status |= STATUS_OETOPAD;
    if (input) status |= STATUS_INFROMPAD | STATUS_IRQFROMPAD;
    if (this.inputLevel(pin)) status |= STATUS_INTOPERI;
    if (this.irqInput(pin)) status |= STATUS_IRQTOPROC;
    return status >>> 0;
  }

  /**
   * Something changed that may move the level of `pin` (every pin if
   * undefined): latch the edges the detectors see and update the interrupt.
   */
  refresh(pin) {
    if (pin === undefined) {
      this.stalePins = this.allPins;
      for (let p = 0; p < this.pinCount; p++) this._detect(p);
    } else {
      this.stalePins |= 1 << pin;
      this._detect(pin);
    }
    this._updateIrq();
    this.pinsChanged(pin);
  }

  /** As refresh(), for the pins whose bits are set in `mask`. */
  refreshMask(mask) {
    mask &= this.allPins;
    this.stalePins |= mask;
    for (let m = mask; m; m &= m - 1) this._detect(31 - Math.clz32(m & -m));
    this._updateIrq();
    this.pinsChanged(undefined, mask);
  }

  _detect(pin) {
    const now = this.irqInput(pin);
    if (now === this.lastIrqInput[pin]) return;
    this.lastIrqInput[pin] = now;
    const bit = (now ? INT_EDGE_HIGH : INT_EDGE_LOW) << (4 * (pin & 7));
    this.edges[pin >>> 3] = (this.edges[pin >>> 3] | bit) >>> 0;
  }

  // --- interrupt registers -----------------------------------------------------

  /** INTR register `r`: the live level bits and the latched edge bits. */
  intr(r) {
    let value = this.edges[r];
    const first = 8 * r;
    const last = Math.min(first + 8, this.pinCount);
    for (let pin = first; pin < last; pin++) {
      value |= (this.irqInput(pin) ? INT_LEVEL_HIGH : INT_LEVEL_LOW) << (4 * (pin - first));
    }
    return value >>> 0;
  }

  ints(target, r) {
    const i = target * this.intRegs + r;
    return ((this.intr(r) & this.inte[i]) | this.intf[i]) >>> 0;
  }

  // True while PROC0_INTS register `r` has a bit set. Only the enabled bits
  // are looked at: with nothing enabled or forced the line is low at once.
  _proc0Raises(r) {
    if (this.intf[r]) return true;
    const enabled = this.inte[r];
    if (!enabled) return false;
    if (this.edges[r] & enabled) return true;
    const first = 8 * r;
    for (let k = 0, levels = enabled; levels; k++, levels >>>= 4) {
      const wanted = levels & (INT_LEVEL_LOW | INT_LEVEL_HIGH);
      if (wanted && wanted & (this.irqInput(first + k) ? INT_LEVEL_HIGH : INT_LEVEL_LOW)) return true;
    }
    return false;
  }

  _anyProc0Bit() {
    for (let r = 0; r < this.intRegs; r++) if (this.inte[r] || this.intf[r]) return true;
    return false;
  }

  _updateIrq() {
    if (this.irqLine === null) return;
    let high = false;
    for (let r = 0; this.proc0Armed && r < this.intRegs && !high; r++) high = this._proc0Raises(r);
    if (high === this.irqHigh) return;
    this.irqHigh = high;
    this.board.setIrq?.(this.irqLine, high);
  }

  // The interrupt registers: INTR, then per target INTE, INTF, INTS.
  _intRegister(offset) {
    if (offset < this.intrOffset || offset >= this.intEnd || offset & 3) return null;
    const index = (offset - this.intrOffset) >>> 2;
    const n = this.intRegs;
    if (index < n) return { kind: 'intr', r: index };
    const rest = index - n;
    const target = Math.floor(rest / (3 * n));
    const within = rest % (3 * n);
    return { kind: ['inte', 'intf', 'ints'][Math.floor(within / n)], target, r: within % n };
  }

  _validMask(r) {
    const pins = Math.min(8, this.pinCount - 8 * r);
    return pins >= 8 ? 0xffffffff : (1 << (4 * pins)) - 1;
  }

  readUint32(offset) {
    if (offset < 8 * this.pinCount) {
      const pin = offset >>> 3;
      return offset & 4 ? this.ctrl[pin] : this._status(pin);
    }
    const reg = this._intRegister(offset);
    if (!reg) return this.unimplemented(offset, 'read');
    if (reg.kind === 'intr') return this.intr(reg.r);
    if (reg.kind === 'ints') return this.ints(reg.target, reg.r);
    return this[reg.kind][reg.target * this.intRegs + reg.r];
  }

  writeUint32(offset, value) {
    if (offset < 8 * this.pinCount) {
      if (!(offset & 4)) return; // STATUS is read-only
      const pin = offset >>> 3;
      this.ctrl[pin] = value & CTRL_WRITABLE;
      this.refresh(pin);
      return;
    }
    const reg = this._intRegister(offset);
    if (!reg) {
      this.unimplemented(offset, 'write');
      return;
    }
    if (reg.kind === 'intr') {
      // Write 1 to clear an edge; act on the bits written, not the merged value.
      this.edges[reg.r] = (this.edges[reg.r] & ~(this.rawWriteValue & EDGE_BITS)) >>> 0;
    } else if (reg.kind !== 'ints') {
      this[reg.kind][reg.target * this.intRegs + reg.r] = (value & this._validMask(reg.r)) >>> 0;
      if (reg.kind === 'inte') this._watch();
      if (reg.target === 0) this.proc0Armed = this._anyProc0Bit();
    }
    this._updateIrq();
  }
}
