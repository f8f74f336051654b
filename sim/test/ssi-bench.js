// A bench for the SSI and flash chip models without the rest of the board:
// a bare rp2040js chip for its emulated clock, core and SRAM, a flash chip, the
// SSI, and helpers that drive the SSI's registers the way boot code does.

import { RP2040 } from 'rp2040js';
import { crc32Mpeg2 } from '../src/crc32.js';
import { FlashChip } from '../src/models/flash-chip.js';
import { WIRING } from '../src/wiring.js';
import {
  Ssi,
  SSI_BAUDR,
  SSI_CTRLR0,
  SSI_CTRLR1,
  SSI_DR0,
  SSI_RXFLR,
  SSI_SER,
  SSI_SPI_CTRLR0,
  SSI_SR,
  SSI_SR_BUSY,
  SSI_SR_TFE,
  SSI_SSIENR,
} from '../src/models/ssi.js';

export const CYCLE_NANOS = 8; // clk_sys 125 MHz

// Register images used by the tests.
export const CTRLR0_STD_8BIT_TXRX = 0x00070000; // DFS_32 7, TMOD 0, SPI_FRF 0
export const CTRLR0_STD_32BIT_EEPROM = 0x001f0300; // DFS_32 31, TMOD 3, SPI_FRF 0
export const CTRLR0_QUAD_32BIT_EEPROM = 0x005f0300; // DFS_32 31, TMOD 3, SPI_FRF 2
export const SPI_CTRLR0_ROM_STD_XIP = 0x03000218; // XIP_CMD 0x03, INST_L 2, ADDR_L 6
export const SPI_CTRLR0_EB_WITH_CMD = 0x00002221; // TRANS_TYPE 1, ADDR_L 8, INST_L 2, WAIT 4
export const SPI_CTRLR0_QUAD_CONTINUOUS = 0xa0002022; // XIP_CMD 0xA0, TRANS_TYPE 2, ADDR_L 8, INST_L 0, WAIT 4

/** Flash contents where every byte tells its own address: byte n = (n * 7 + 3) & 0xff. */
export function patternedFlash(size = 4096) {
  const data = new Uint8Array(size);
  for (let i = 0; i < size; i++) data[i] = (i * 7 + 3) & 0xff;
  return data;
}

/** Flash whose first 256 bytes are a boot block with a correct CRC. */
export function flashWithBootBlock(size = 4096) {
  const data = patternedFlash(size);
  new DataView(data.buffer).setUint32(252, crc32Mpeg2(data, 0, 252), true);
  return data;
}

export function makeBench({ status1 = 0x00, status2 = 0x00, data = patternedFlash() } = {}) {
  const rp2040 = new RP2040();
  const { clock } = rp2040;
  const flash = new FlashChip({ data, status1, status2 });
  const board = { rp2040, clock, cycleNanos: CYCLE_NANOS, flash, flashData: data, models: {} };
  const ssi = new Ssi(board, WIRING.ssi);
  board.models.ssi = ssi;

  const bench = {
    board,
    clock,
    flash,
    ssi,
    read: (offset) => ssi.readUint32(offset),
    write: (offset, value) => ssi.writeUint32Atomic(offset, value, 0),

    /** Disable, load the set-up, select the chip, enable. */
    configure({ ctrlr0, spiCtrlr0 = 0x03000000, baudr = 2, ctrlr1 = 0, ser = 1 }) {
      bench.write(SSI_SSIENR, 0);
      bench.write(SSI_BAUDR, baudr);
      bench.write(SSI_CTRLR0, ctrlr0);
      bench.write(SSI_CTRLR1, ctrlr1);
      bench.write(SSI_SPI_CTRLR0, spiCtrlr0);
      bench.write(SSI_SER, ser);
      bench.write(SSI_SSIENR, 1);
    },

    /** Lets emulated time run, alarm by alarm, until SR shows TFE set and BUSY clear. */
    waitIdle() {
      for (let i = 0; i < 10000; i++) {
        const sr = bench.read(SSI_SR);
        if (sr & SSI_SR_TFE && !(sr & SSI_SR_BUSY)) return;
        if (!clock.nextAlarm) throw new Error('SSI never goes idle: no transfer is scheduled');
        clock.tick(clock.nanosToNextAlarm);
      }
      throw new Error('SSI never goes idle');
    },

    /** Lets `nanos` of emulated time pass. */
    advance(nanos) {
      clock.tick(nanos);
    },

    drainRx() {
      const values = [];
      while (bench.read(SSI_RXFLR) > 0) values.push(bench.read(SSI_DR0));
      return values;
    },

    /** One chip-select period of 8-bit frames in TMOD 0, as the boot block sends commands. */
    command(...bytes) {
      for (const b of bytes) bench.write(SSI_DR0, b);
      bench.waitIdle();
      return bench.drainRx();
    },

    /** Set up for plain 8-bit commands, as the boot block does first. */
    plainSpi() {
      bench.configure({ ctrlr0: CTRLR0_STD_8BIT_TXRX });
    },

    readStatus(cmd) {
      return bench.command(cmd, cmd)[1];
    },

    /** The boot block's way into continuous quad read: 0xEB, then address 0 with mode bits 0xA0. */
    enterContinuous() {
      bench.configure({ ctrlr0: CTRLR0_QUAD_32BIT_EEPROM, spiCtrlr0: SPI_CTRLR0_EB_WITH_CMD });
      bench.write(SSI_DR0, 0xeb);
      bench.write(SSI_DR0, 0xa0);
      bench.waitIdle();
      return bench.drainRx();
    },
  };
  return bench;
}

/** Four flash bytes from `offset` as the SSI assembles them: the first byte on the wire in the MSB. */
export function wireWord(data, offset) {
  return ((data[offset] << 24) | (data[offset + 1] << 16) | (data[offset + 2] << 8) | data[offset + 3]) >>> 0;
}
