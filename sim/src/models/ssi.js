// XIP_SSI (its address and DREQs: wiring.js): the synchronous serial controller between the core and
// the QSPI flash chip (board.flash), with its 16-entry transmit and receive
// FIFOs of 32-bit frames. Like every register block but SIO it has the atomic
// aliases: XOR at +0x1000, set at +0x2000, clear at +0x3000.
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
// The frame engine is ssi-frame-engine.js, the register map and FIFOs
// ssi-registers.js, the choice of read mode for execute in place ssi-xip.js.
//
// DMA requests: DMACR, DMATDLR and DMARDLR drive DREQ_XIP_SSITX and
// DREQ_XIP_SSIRX from the FIFO levels (updateDreq).
//
// Execute in place: the bus serves fetches from board.flashData while
// `xipReady` is true and returns 0xFFFFFFFF otherwise. `xipReady` is recomputed
// on every write that changes the set-up and on every state change of the
// chip, so the bus only reads a plain property per access.

import {
  FIFO_DEPTH,
  Fifo,
  IDR_VALUE,
  READ_ONLY,
  RISR_RXOIR,
  RISR_RXUIR,
  RISR_TXOIR,
  SETUP_REGISTERS,
  SPI_CTRLR0_RESET,
  SSI_BAUDR,
  SSI_CTRLR0,
  SSI_CTRLR1,
  SSI_DR0,
  SSI_ICR,
  SSI_IDR,
  SSI_IMR,
  SSI_ISR,
  SSI_MWCR,
  SSI_RISR,
  SSI_RXFLR,
  SSI_RXFTLR,
  SSI_RXOICR,
  SSI_RXUICR,
  SSI_RX_SAMPLE_DLY,
  SSI_SER,
  SSI_SPI_CTRLR0,
  SSI_SR,
  SSI_SR_BUSY,
  SSI_SR_RFF,
  SSI_SR_RFNE,
  SSI_SR_TFE,
  SSI_SR_TFNF,
  SSI_SSIENR,
  SSI_TXD_DRIVE_EDGE,
  SSI_TXFLR,
  SSI_TXFTLR,
  SSI_TXOICR,
  SSI_VERSION_ID,
  VERSION_ID_VALUE,
} from './ssi-registers.js';
import { SSI_DMACR, SSI_DMATDLR, SSI_DMARDLR } from './ssi-registers.js';
import { SsiFrameEngine } from './ssi-frame-engine.js';
import { ATOMIC_NORMAL } from './model.js';
import { xipDiagnosis, xipLineCycles, xipModeOf } from './ssi-xip.js';

// The register map is part of this module's interface.
export * from './ssi-registers.js';

export class Ssi extends SsiFrameEngine {
  /** @param {object} wiring  the block's entry in wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.dreqTx = wiring.dreq.tx;
    this.dreqRx = wiring.dreq.rx;
    this.tx = new Fifo(() => this.updateDreq());
    this.rx = new Fifo(() => this.updateDreq());
    this.alarm = board.clock.createAlarm(() => this.stepDone());
    this.chip = null;
    this.xipReady = false;
    this.xipMode = null;
    this.xipLineCycles = 0;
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
    this.dmacr = 0;
    this.dmatdlr = 0;
    this.dmardlr = 0;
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
    this.updateDreq();
  }

  // DREQ_XIP_SSITX while DMACR.TDMAE is set and the transmit FIFO holds at
  // most DMATDLR frames; DREQ_XIP_SSIRX while RDMAE is set and the receive
  // FIFO holds more than DMARDLR.
  updateDreq() {
    const dreq = this.board.dreq;
    if (!dreq || !this.tx || !this.rx) return;
    dreq.set(this.dreqTx, (this.dmacr & 2) !== 0 && this.tx.count <= this.dmatdlr);
    dreq.set(this.dreqRx, (this.dmacr & 1) !== 0 && this.rx.count > this.dmardlr);
  }

  readUint32(offset) {
    // The atomic aliases (XOR, set, clear at +0x1000/+0x2000/+0x3000) merge the
    // written value with the register's: that read takes nothing from the
    // receive FIFO and clears no interrupt.
    if (this.atomicType !== ATOMIC_NORMAL) {
      if (offset >= SSI_TXOICR && offset <= SSI_ICR) return 0;
      if (offset >= SSI_DR0 && offset <= 0xec) return this.rx.count ? this.rx.entries[this.rx.head] : 0;
    }
    switch (offset) {
      case SSI_DMACR:
        return this.dmacr;
      case SSI_DMATDLR:
        return this.dmatdlr;
      case SSI_DMARDLR:
        return this.dmardlr;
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
      case SSI_DMACR:
        this.dmacr = value & 3;
        this.updateDreq();
        return;
      case SSI_DMATDLR:
        this.dmatdlr = value & 0xff;
        this.updateDreq();
        return;
      case SSI_DMARDLR:
        this.dmardlr = value & 0xff;
        this.updateDreq();
        return;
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
    this.xipMode = xipModeOf(this);
    this.xipReady = this.xipMode !== null;
    // What a cache line read from the flash costs the core (ssi-xip.js).
    this.xipLineCycles = xipLineCycles(this);
  }

  /**
   * Why fetches from the XIP window are not served, for a fault report; null
   * while they are.
   */
  xipDiagnosis() {
    return xipDiagnosis(this);
  }
}
