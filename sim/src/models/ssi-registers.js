// XIP_SSI's register map: offsets, the bits of SR and of the set-up
// registers, which registers take writes only while the controller is
// disabled, and the 16-entry FIFO of 32-bit frames it has one of each way.
// The controller itself is ssi.js.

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
export const SSI_DMACR = 0x4c;
export const SSI_DMATDLR = 0x50;
export const SSI_DMARDLR = 0x54;
export const SSI_RX_SAMPLE_DLY = 0xf0;
export const SSI_SPI_CTRLR0 = 0xf4;
export const SSI_TXD_DRIVE_EDGE = 0xf8;

export const SSI_SR_BUSY = 1 << 0;
export const SSI_SR_TFNF = 1 << 1;
export const SSI_SR_TFE = 1 << 2;
export const SSI_SR_RFNE = 1 << 3;
export const SSI_SR_RFF = 1 << 4;

// RISR / ISR bits this model raises.
export const RISR_TXOIR = 1 << 1;
export const RISR_RXUIR = 1 << 2;
export const RISR_RXOIR = 1 << 3;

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

export const SPI_CTRLR0_RESET = 0x03000000;
export const FIFO_DEPTH = 16;
export const IDR_VALUE = 0x51535049;
export const VERSION_ID_VALUE = 0x3430312a;

// Bits the controller does not drive during a receive phase.
export const RELEASED = 0xf;

// Registers that only take writes while SSIENR is 0.
export const SETUP_REGISTERS = new Map([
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
export const READ_ONLY = new Set([
  SSI_TXFLR, SSI_RXFLR, SSI_SR, SSI_ISR, SSI_RISR, SSI_TXOICR, SSI_RXOICR, SSI_RXUICR, SSI_ICR, SSI_IDR, SSI_VERSION_ID,
]);


export class Fifo {
  /** @param {() => void} [changed]  told after every change of the level (the DMA requests follow it) */
  constructor(changed = () => {}) {
    this.entries = new Uint32Array(FIFO_DEPTH);
    this.head = 0;
    this.count = 0;
    this.changed = changed;
  }

  clear() {
    this.head = 0;
    this.count = 0;
    this.changed();
  }

  push(value) {
    if (this.count === FIFO_DEPTH) return false;
    this.entries[(this.head + this.count) % FIFO_DEPTH] = value;
    this.count++;
    this.changed();
    return true;
  }

  shift() {
    const value = this.entries[this.head];
    this.head = (this.head + 1) % FIFO_DEPTH;
    this.count--;
    this.changed();
    return value;
  }
}
