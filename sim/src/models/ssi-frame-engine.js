// XIP_SSI's frame engine: clocks the frames of a transfer between the FIFOs
// and the flash chip in emulated time, and drives the controller's own chip
// select. The register block and the FIFOs themselves are in ssi.js and
// ssi-registers.js; the model's state stays in properties of the one Ssi
// object (snapshots walk them).
//
// A transfer is a chain of steps, one alarm each. A step takes its transmit
// data when it starts and exchanges the bits with the chip when it ends.

import { Model } from './model.js';
import { QSPI_SS } from './io-qspi.js';
import {
  RELEASED,
  RISR_RXOIR,
  SSI_SPI_FRF_DUAL,
  SSI_SPI_FRF_QUAD,
  SSI_SPI_FRF_STD,
  SSI_TMOD_EEPROM_READ,
  SSI_TMOD_RX_ONLY,
  SSI_TMOD_TX_AND_RX,
  SSI_TRANS_TYPE_STD,
  SSI_TRANS_TYPE_WIDE,
} from './ssi-registers.js';

const STEP_STD_TX = 0; // standard frame out, reply kept only in TMOD 0
const STEP_STD_RX = 1; // standard frame in
const STEP_HEADER = 2; // enhanced: instruction, address (and wait cycles for reads)
const STEP_WIDE_RX = 3; // enhanced: data frame in
const STEP_WIDE_TX = 4; // enhanced: data frame out

export class SsiFrameEngine extends Model {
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
}
