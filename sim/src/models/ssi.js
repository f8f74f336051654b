// XIP_SSI at 0x18000000: the synchronous serial controller between the core and
// the QSPI flash chip (board.flash), with its 16-entry transmit and receive
// FIFOs of 32-bit frames.
//
// Transfers take emulated time: the serial clock is clk_sys / SCKDV, so a frame
// takes (clocks of the frame) x SCKDV clk_sys cycles. The controller's own
// chip select is asserted when a transfer starts and stays asserted while the
// transmit FIFO keeps data; it is released when the transfer drains. SR.BUSY
// is set for exactly that period. The select reaches the flash chip through
// the QSPI SS pin (io-qspi.js): there GPIO_QSPI_SS_CTRL.OUTOVER 2 or 3 holds
// the chip selected or deselected whatever the controller does, which is how
// software frames a command longer than one FIFO fill.
//
// Execute in place: the bus serves fetches from board.flashData while
// `xipReady` is true and returns 0xFFFFFFFF otherwise. `xipReady` is recomputed
// on every write that changes the set-up and on every state change of the
// chip, so the bus only reads a plain property per access.

import { Model } from './model.js';
import { QSPI_SS } from './io-qspi.js';

export const SSI_BASE = 0x18000000;

export const SSI_CTRLR0 = 0x00;
export const SSI_CTRLR1 = 0x04;
export const SSI_SSIENR = 0x08;
export const SSI_MWCR = 0x0c;
export const SSI_SER = 0x10;
export const SSI_BAUDR = 0x14;
export const SSI_TXFTLR = 0x18;
export const SSI_RXFTLR = 0x1c;
export const SSI_TXFLR = 0x20;
export const SSI_RXFLR = 0x24;
export const SSI_SR = 0x28;
export const SSI_IMR = 0x2c;
export const SSI_ISR = 0x30;
export const SSI_RISR = 0x34;
export const SSI_TXOICR = 0x38;
export const SSI_RXOICR = 0x3c;
export const SSI_RXUICR = 0x40;
export const SSI_ICR = 0x48;
export const SSI_IDR = 0x58;
export const SSI_VERSION_ID = 0x5c;
export const SSI_DR0 = 0x60;
export const SSI_RX_SAMPLE_DLY = 0xf0;
export const SSI_SPI_CTRLR0 = 0xf4;
export const SSI_TXD_DRIVE_EDGE = 0xf8;

export const SSI_SR_BUSY = 1 << 0;
export const SSI_SR_TFNF = 1 << 1;
export const SSI_SR_TFE = 1 << 2;
export const SSI_SR_RFNE = 1 << 3;
export const SSI_SR_RFF = 1 << 4;

// RISR / ISR bits this model raises.
const RISR_TXOIR = 1 << 1;
const RISR_RXUIR = 1 << 2;
const RISR_RXOIR = 1 << 3;

export const SSI_TMOD_TX_AND_RX = 0;
export const SSI_TMOD_TX_ONLY = 1;
export const SSI_TMOD_RX_ONLY = 2;
export const SSI_TMOD_EEPROM_READ = 3;

export const SSI_SPI_FRF_STD = 0;
export const SSI_SPI_FRF_DUAL = 1;
export const SSI_SPI_FRF_QUAD = 2;

export const SSI_INST_L_8 = 2;
export const SSI_TRANS_TYPE_STD = 0; // instruction and address on one line
export const SSI_TRANS_TYPE_ADDR_WIDE = 1; // instruction on one line, address in the frame format
export const SSI_TRANS_TYPE_WIDE = 2; // both in the frame format

const SPI_CTRLR0_RESET = 0x03000000;
const FIFO_DEPTH = 16;
const IDR_VALUE = 0x51535049;
const VERSION_ID_VALUE = 0x3430312a;

// Bits the controller does not drive during a receive phase.
const RELEASED = 0xf;

// Registers that only take writes while SSIENR is 0.
const SETUP_REGISTERS = new Map([
  [SSI_CTRLR0, 'CTRLR0'],
  [SSI_CTRLR1, 'CTRLR1'],
  [SSI_MWCR, 'MWCR'],
  [SSI_BAUDR, 'BAUDR'],
  [SSI_TXFTLR, 'TXFTLR'],
  [SSI_RXFTLR, 'RXFTLR'],
  [SSI_RX_SAMPLE_DLY, 'RX_SAMPLE_DLY'],
  [SSI_SPI_CTRLR0, 'SPI_CTRLR0'],
  [SSI_TXD_DRIVE_EDGE, 'TXD_DRIVE_EDGE'],
]);

// Status, interrupt-clear and ID registers: writes to them change nothing.
const READ_ONLY = new Set([
  SSI_TXFLR, SSI_RXFLR, SSI_SR, SSI_ISR, SSI_RISR, SSI_TXOICR, SSI_RXOICR, SSI_RXUICR, SSI_ICR, SSI_IDR, SSI_VERSION_ID,
]);

const STEP_STD_TX = 0; // standard frame out, reply kept only in TMOD 0
const STEP_STD_RX = 1; // standard frame in
const STEP_HEADER = 2; // enhanced: instruction, address (and wait cycles for reads)
const STEP_WIDE_RX = 3; // enhanced: data frame in
const STEP_WIDE_TX = 4; // enhanced: data frame out

class Fifo {
  constructor() {
    this.entries = new Uint32Array(FIFO_DEPTH);
    this.head = 0;
    this.count = 0;
  }

  clear() {
    this.head = 0;
    this.count = 0;
  }

  push(value) {
    if (this.count === FIFO_DEPTH) return false;
    this.entries[(this.head + this.count) % FIFO_DEPTH] = value;
    this.count++;
    return true;
  }

  shift() {
    const value = this.entries[this.head];
    this.head = (this.head + 1) % FIFO_DEPTH;
    this.count--;
    return value;
  }
}

export class Ssi extends Model {
  constructor(board) {
    super(board, 'XIP_SSI', null, 0x18000000);
    this.tx = new Fifo();
    this.rx = new Fifo();
    this.alarm = board.clock.createAlarm(() => this.stepDone());
    this.chip = null;
    this.xipReady = false;
    this.xipMode = null;
    this.reset();
  }

  /** Connects the flash chip behind the controller (the board's board.flash). */
  attachChip(chip) {
    this.chip = chip;
    chip.attach(this.board.clock, () => this.updateXip());
    this.updateXip();
  }

  // The board may create its flash chip after the SSI: pick it up on first use.
  findChip() {
    if (!this.chip && this.board.flash) this.attachChip(this.board.flash);
    return this.chip;
  }

  reset() {
    this.alarm.cancel();
    this.setOwnSelect(false);
    this.ctrlr0 = 0;
    this.ctrlr1 = 0;
    this.ssienr = 0;
    this.mwcr = 0;
    this.ser = 0;
    this.baudr = 0;
    this.txftlr = 0;
    this.rxftlr = 0;
    this.imr = 0;
    this.risr = 0;
    this.rxSampleDelay = 0;
    this.spiCtrlr0 = SPI_CTRLR0_RESET;
    this.txdDriveEdge = 0;
    this.ignoredSetupWrite = null;
    this.stopTransfer();
    this.updateXip();
  }

  get enabled() {
    return (this.ssienr & 1) !== 0;
  }

  get frameBits() {
    return ((this.ctrlr0 >>> 16) & 0x1f) + 1;
  }

  get tmod() {
    return (this.ctrlr0 >>> 8) & 3;
  }

  get spiFrf() {
    return (this.ctrlr0 >>> 21) & 3;
  }

  get sckdv() {
    // SCKDV is even; bit 0 is ignored. 0 stops the serial clock.
    return this.baudr & 0xfffe;
  }

  readUint32(offset) {
    switch (offset) {
      case SSI_CTRLR0:
        return this.ctrlr0;
      case SSI_CTRLR1:
        return this.ctrlr1;
      case SSI_SSIENR:
        return this.ssienr;
      case SSI_MWCR:
        return this.mwcr;
      case SSI_SER:
        return this.ser;
      case SSI_BAUDR:
        return this.baudr;
      case SSI_TXFTLR:
        return this.txftlr;
      case SSI_RXFTLR:
        return this.rxftlr;
      case SSI_TXFLR:
        return this.tx.count;
      case SSI_RXFLR:
        return this.rx.count;
      case SSI_SR:
        return this.status();
      case SSI_IMR:
        return this.imr;
      case SSI_ISR:
        return this.risr & this.imr;
      case SSI_RISR:
        return this.risr;
      case SSI_TXOICR:
        return this.clearInterrupts(RISR_TXOIR);
      case SSI_RXOICR:
        return this.clearInterrupts(RISR_RXOIR);
      case SSI_RXUICR:
        return this.clearInterrupts(RISR_RXUIR);
      case SSI_ICR:
        return this.clearInterrupts(RISR_TXOIR | RISR_RXOIR | RISR_RXUIR);
      case SSI_IDR:
        return IDR_VALUE;
      case SSI_VERSION_ID:
        return VERSION_ID_VALUE;
      case SSI_RX_SAMPLE_DLY:
        return this.rxSampleDelay;
      case SSI_SPI_CTRLR0:
        return this.spiCtrlr0;
      case SSI_TXD_DRIVE_EDGE:
        return this.txdDriveEdge;
      default:
        // DR0..DR35 all reach the same FIFO.
        if (offset >= SSI_DR0 && offset <= 0xec) return this.readData();
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    value >>>= 0;
    if (SETUP_REGISTERS.has(offset) && this.enabled) {
      // The controller must be disabled to change its set-up; the write is lost.
      this.ignoredSetupWrite = { register: SETUP_REGISTERS.get(offset), value };
      return;
    }
    switch (offset) {
      case SSI_CTRLR0:
        this.ctrlr0 = value & 0x017fffff;
        break;
      case SSI_CTRLR1:
        this.ctrlr1 = value & 0xffff;
        break;
      case SSI_SSIENR:
        this.setEnabled((value & 1) !== 0);
        break;
      case SSI_MWCR:
        this.mwcr = value & 7;
        break;
      case SSI_SER:
        // Slave select cannot change in the middle of a transfer.
        if (this.active) return;
        this.ser = value & 1;
        this.startTransfer();
        break;
      case SSI_BAUDR:
        this.baudr = value & 0xffff;
        break;
      case SSI_TXFTLR:
        this.txftlr = value & 0xff;
        break;
      case SSI_RXFTLR:
        this.rxftlr = value & 0xff;
        break;
      case SSI_IMR:
        this.imr = value & 0x3f;
        return;
      case SSI_RX_SAMPLE_DLY:
        this.rxSampleDelay = value & 0xff;
        return;
      case SSI_SPI_CTRLR0:
        this.spiCtrlr0 = (value & 0xff07fb3f) >>> 0;
        break;
      case SSI_TXD_DRIVE_EDGE:
        this.txdDriveEdge = value & 0xff;
        return;
      default:
        if (offset >= SSI_DR0 && offset <= 0xec) this.writeData(value);
        else if (!READ_ONLY.has(offset)) this.unimplemented(offset, 'write');
        return;
    }
    this.updateXip();
  }

  status() {
    return (
      (this.active ? SSI_SR_BUSY : 0) |
      (this.tx.count < FIFO_DEPTH ? SSI_SR_TFNF : 0) |
      (this.tx.count === 0 ? SSI_SR_TFE : 0) |
      (this.rx.count > 0 ? SSI_SR_RFNE : 0) |
      (this.rx.count === FIFO_DEPTH ? SSI_SR_RFF : 0)
    );
  }

  clearInterrupts(mask) {
    const hadAny = (this.risr & mask) !== 0;
    this.risr &= ~mask;
    return hadAny ? 1 : 0;
  }

  setEnabled(on) {
    if (on === this.enabled) return;
    this.ssienr = on ? 1 : 0;
    // Disabling halts any transfer at once and clears both FIFOs.
    if (!on) this.stopTransfer();
  }

  stopTransfer() {
    this.alarm.cancel();
    if (this.active) this.setOwnSelect(false);
    this.active = false;
    this.tx.clear();
    this.rx.clear();
  }

  writeData(value) {
    // The FIFOs are held cleared while the controller is disabled.
    if (!this.enabled) return;
    if (!this.tx.push(value)) {
      this.risr |= RISR_TXOIR;
      return;
    }
    this.startTransfer();
  }

  readData() {
    if (this.rx.count === 0) {
      if (this.enabled) this.risr |= RISR_RXUIR;
      return 0;
    }
    return this.rx.shift();
  }

  // --- transfer engine -----------------------------------------------------
  //
  // A transfer is a chain of steps, one alarm each. A step takes its transmit
  // data when it starts and exchanges the bits with the chip when it ends.

  startTransfer() {
    if (this.active || !this.enabled || !(this.ser & 1) || this.sckdv === 0 || !this.findChip()) return;
    const wide = this.spiFrf !== SSI_SPI_FRF_STD;
    this.width = this.spiFrf === SSI_SPI_FRF_QUAD ? 4 : this.spiFrf === SSI_SPI_FRF_DUAL ? 2 : 1;
    const tmod = this.tmod;
    if (wide) {
      // The header needs its instruction and address entries in the FIFO.
      // When the controller starts an enhanced transfer with only part of the
      // header written is not documented; waiting for all of it is assumed.
      const inst = this.instructionBits() > 0 ? 1 : 0;
      const addr = this.addressBits() > 0 ? 1 : 0;
      if (this.tx.count < Math.max(1, inst + addr)) return;
      this.reading = tmod === SSI_TMOD_RX_ONLY || tmod === SSI_TMOD_EEPROM_READ;
    } else {
      if (this.tx.count === 0) return;
      this.reading = false;
    }
    this.active = true;
    this.framesLeft = (this.ctrlr1 & 0xffff) + 1;
    this.setOwnSelect(true);
    if (wide) this.beginStep(STEP_HEADER);
    else if (tmod === SSI_TMOD_RX_ONLY) {
      this.tx.shift(); // a dummy write only starts a receive-only transfer
      this.beginStep(STEP_STD_RX);
    } else this.beginStep(STEP_STD_TX);
  }

  instructionBits() {
    const instL = (this.spiCtrlr0 >>> 8) & 3;
    return instL === 0 ? 0 : 4 << (instL - 1); // 0, 4, 8, 16 bits
  }

  addressBits() {
    return ((this.spiCtrlr0 >>> 2) & 0xf) * 4;
  }

  waitCycles() {
    return (this.spiCtrlr0 >>> 11) & 0x1f;
  }

  transType() {
    return this.spiCtrlr0 & 3;
  }

  beginStep(step) {
    this.step = step;
    let clocks;
    if (step === STEP_STD_TX) {
      this.shiftOut = this.tx.shift();
      clocks = this.frameBits;
    } else if (step === STEP_STD_RX) {
      clocks = this.frameBits;
    } else if (step === STEP_HEADER) {
      const type = this.transType();
      this.instWidth = type === SSI_TRANS_TYPE_WIDE ? this.width : 1;
      this.addrWidth = type === SSI_TRANS_TYPE_STD ? 1 : this.width;
      this.instruction = this.instructionBits() > 0 ? this.tx.shift() : 0;
      this.addressFrame = this.addressBits() > 0 ? this.tx.shift() : 0;
      if (this.instructionBits() === 0 && this.addressBits() === 0) this.tx.shift();
      clocks =
        Math.ceil(this.instructionBits() / this.instWidth) +
        Math.ceil(this.addressBits() / this.addrWidth) +
        (this.reading ? this.waitCycles() : 0);
    } else if (step === STEP_WIDE_TX) {
      this.shiftOut = this.tx.shift();
      clocks = Math.ceil(this.frameBits / this.width);
    } else {
      clocks = Math.ceil(this.frameBits / this.width);
    }
    this.alarm.schedule(clocks * this.sckdv * this.board.cycleNanos);
  }

  stepDone() {
    const step = this.step;
    if (step === STEP_STD_TX) {
      const reply = this.exchange(this.shiftOut, this.frameBits, 1);
      if (this.tmod === SSI_TMOD_TX_AND_RX) this.receive(reply);
    } else if (step === STEP_STD_RX) {
      // What the controller drives on DI while an EEPROM read receives is not
      // documented; zeros are assumed. The chip is sending and ignores it.
      this.receive(this.exchange(0, this.frameBits, 1));
      this.framesLeft--;
    } else if (step === STEP_HEADER) {
      this.exchange(this.instruction, this.instructionBits(), this.instWidth);
      this.exchange(this.addressFrame, this.addressBits(), this.addrWidth);
      if (this.reading) for (let i = this.waitCycles(); i > 0; i--) this.chip.cycle(RELEASED);
    } else if (step === STEP_WIDE_RX) {
      this.receive(this.exchange(0, this.frameBits, this.width, true));
      this.framesLeft--;
    } else {
      this.exchange(this.shiftOut, this.frameBits, this.width);
    }
    this.nextStep(step);
  }

  nextStep(step) {
    const tx = this.tx.count > 0;
    if (this.spiFrf === SSI_SPI_FRF_STD) {
      const tmod = this.tmod;
      if (step === STEP_STD_TX && tx) return this.beginStep(STEP_STD_TX);
      if (tmod === SSI_TMOD_EEPROM_READ && step === STEP_STD_TX) return this.beginStep(STEP_STD_RX);
      if (step === STEP_STD_RX && this.framesLeft > 0) return this.beginStep(STEP_STD_RX);
    } else if (this.reading) {
      if (this.framesLeft > 0) return this.beginStep(STEP_WIDE_RX);
    } else if (tx) {
      return this.beginStep(STEP_WIDE_TX);
    }
    this.endTransfer();
  }

  endTransfer() {
    this.active = false;
    this.setOwnSelect(false);
    // Data written meanwhile starts a new command with a new chip select.
    this.startTransfer();
  }

  /** The controller asserts (true) or releases its chip select output. */
  setOwnSelect(on) {
    this.ownSelect = on;
    const io = this.board.models?.ioQspi;
    if (io) io.refresh(QSPI_SS);
    else this.chipSelectChanged();
  }

  /** The level on the SS pin may have changed: pass it on to the chip. */
  chipSelectChanged() {
    const chip = this.chip;
    if (!chip) return;
    const io = this.board.models?.ioQspi;
    const selected = io ? io.flashSelected() : this.ownSelect;
    if (selected) chip.select();
    else chip.deselect();
  }

  receive(frame) {
    if (!this.rx.push(frame)) this.risr |= RISR_RXOIR;
  }

  /**
   * Clocks `bits` bits of `value` (MSB first) through the chip, `width` bits
   * per clock, and returns the bits sampled in the same clocks. Single line:
   * out on IO0, in from IO1 (full duplex). Wide: out and in on the same lines;
   * `released` means the controller lets go of them.
   */
  exchange(value, bits, width, released = false) {
    const chip = this.chip;
    const mask = (1 << width) - 1;
    const clocks = Math.ceil(bits / width);
    const pad = clocks * width - bits; // a short last clock carries zeros
    let result = 0;
    for (let c = 1; c <= clocks; c++) {
      const shift = bits - c * width;
      const out = released ? RELEASED : (shift >= 0 ? value >>> shift : value << -shift) & mask;
      const lines = chip.cycle(width === 1 ? out | 0xe : out);
      result = result * (1 << width) + (width === 1 ? (lines >>> 1) & 1 : lines & mask);
    }
    return Math.floor(result / 2 ** pad) >>> 0;
  }

  // --- execute in place ------------------------------------------------------

  /**
   * Sets `xipReady` (and `xipMode`): true only in a set-up whose fetches the
   * chip really answers with flash data:
   * - 'standard': 0x03 reads on one line with 32-bit frames, as the boot ROM
   *   leaves the controller;
   * - 'quad-continuous': 0xEB in continuous read mode, no command byte, mode
   *   bits 0xA0 after each address, as the boot block leaves it;
   * - 'quad': 0xEB with its command byte every time.
   */
  updateXip() {
    this.findChip();
    this.xipMode = this.computeXipMode();
    this.xipReady = this.xipMode !== null;
  }

  computeXipMode() {
    const chip = this.chip;
    if (!chip || !this.enabled || !(this.ser & 1) || this.sckdv === 0 || chip.busy) return null;
    if (this.board.models?.ioQspi?.connected === false) return null;
    if (this.frameBits !== 32 || this.tmod !== SSI_TMOD_EEPROM_READ) return null;
    const xipCmd = this.spiCtrlr0 >>> 24;
    const instL = (this.spiCtrlr0 >>> 8) & 3;
    const addrBits = this.addressBits();
    const waits = this.waitCycles();
    const type = this.transType();
    if (this.spiFrf === SSI_SPI_FRF_STD) {
      const ok = xipCmd === 0x03 && instL === SSI_INST_L_8 && addrBits === 24 && !chip.continuous;
      return ok ? 'standard' : null;
    }
    if (this.spiFrf !== SSI_SPI_FRF_QUAD || !chip.quadEnabled || addrBits !== 32 || waits !== 4) return null;
    if (instL === 0 && type === SSI_TRANS_TYPE_WIDE && (xipCmd & 0x30) === 0x20 && chip.continuous) {
      return 'quad-continuous';
    }
    // With a command byte the address frame's low byte goes out as the mode
    // bits; it is taken to be 0, so the chip does not stay in continuous mode.
    if (instL === SSI_INST_L_8 && type === SSI_TRANS_TYPE_ADDR_WIDE && xipCmd === 0xeb && !chip.continuous) {
      return 'quad';
    }
    return null;
  }

  /**
   * Why fetches from the XIP window are not served, for a fault report; null
   * while they are.
   */
  xipDiagnosis() {
    if (this.xipReady) return null;
    const chip = this.chip;
    let why;
    if (!chip) why = 'no flash chip is attached to the SSI';
    else if (!this.enabled) why = 'the SSI is disabled (SSIENR 0)';
    else if (!(this.ser & 1)) why = 'no flash chip select is enabled (SER 0)';
    else if (this.board.models?.ioQspi?.connected === false) {
      why =
        'the QSPI pins do not connect the SSI to the flash chip (every GPIO_QSPI_*_CTRL needs FUNCSEL 0, ' +
        'and SS no output override: OUTOVER and OEOVER 0)';
    }
    else if (this.sckdv === 0) why = 'the serial clock is stopped (BAUDR 0)';
    else if (chip.busy) why = 'the flash chip is busy writing its status registers';
    else if (this.spiFrf === SSI_SPI_FRF_QUAD && !chip.quadEnabled) {
      why = 'the SSI is set up for quad reads but the flash chip has quad mode disabled (status 2 QE 0)';
    } else if (this.spiFrf === SSI_SPI_FRF_STD && chip.continuous) {
      why = 'the SSI is set up for standard reads but the flash chip is in continuous quad read mode';
    } else {
      why =
        `the SSI set-up (CTRLR0 0x${hex(this.ctrlr0)}, SPI_CTRLR0 0x${hex(this.spiCtrlr0)}) ` +
        `is not a read mode the flash chip answers${chip.continuous ? ' in continuous read mode' : ''}`;
    }
    const ignored = this.ignoredSetupWrite;
    const lost = ignored
      ? `; a write of 0x${hex(ignored.value)} to ${ignored.register} was lost because the SSI was enabled at the time`
      : '';
    return (
      `flash is not readable at 0x10000000: ${why}${lost}. ` +
      'The boot block must leave the SSI enabled in a read mode (standard 0x03 or quad 0xEB) that matches the flash chip.'
    );
  }
}

function hex(value) {
  return (value >>> 0).toString(16).padStart(8, '0');
}
