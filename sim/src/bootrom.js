// Stand-in for the RP2040 boot ROM's flash boot path, for boards without the
// chip's ROM image: check the 256-byte boot block at the start of flash, copy
// it to the top of SRAM and enter it, leaving the core, the flash interface,
// RESETS and the time exactly as the real ROM leaves them (measured by
// booting through the real ROM on this board).
//
// The real ROM reads the block through the SSI with 0x03 reads and, on a bad
// CRC, retries for about half a second before it gives up on flash; the flash
// contents cannot change in between here, so one check decides. The stand-in
// has no function table: code that calls into the ROM needs the real one.

import { crc32Mpeg2 } from './crc32.js';
import {
  SSI_BAUDR,
  SSI_CTRLR0,
  SSI_CTRLR1,
  SSI_RX_SAMPLE_DLY,
  SSI_SER,
  SSI_SPI_CTRLR0,
  SSI_SSIENR,
} from './models/ssi.js';

export const BOOT_BLOCK_SIZE = 256;
export const BOOT_BLOCK_CRC_OFFSET = 252;
export const BOOT_BLOCK_RAM_ADDRESS = 0x20041f00; // top 256 bytes of SRAM5
export const BOOT_BLOCK_STACK = 0x20041ee8; // the ROM's own stack frames sit above it
const SRAM_BASE = 0x20000000;

// How the ROM leaves the SSI for the boot block: enabled, 8-bit frames,
// transmit and receive, standard SPI, at clk_sys / 6, with SPI_CTRLR0 at its
// reset value; not set up for execute-in-place.
export const ROM_SSI_CTRLR0 = 7 << 16; // DFS_32 7, TMOD 0, SPI_FRF 0
export const ROM_SSI_SPI_CTRLR0 = 0x03 << 24; // XIP_CMD 0x03, nothing else
export const ROM_SSI_BAUDR = 6;

// RESETS as the ROM leaves it: power-on holds every block, and the ROM
// releases the QSPI pins, their pads and TIMER.
const RESETS_RESET = 0x0;
export const ROM_RESETS_LEFT = (0x01ffffff & ~((1 << 6) | (1 << 9) | (1 << 21))) >>> 0;

// What else the ROM changes on its way: SD2 and SD3 keep the pull-up it gave
// them to leave continuous read (input enabled, 4 mA, Schmitt trigger), and
// every clock is enabled in sleep (WAKE_EN0/1 all ones).
const PADS_QSPI_SD2 = 0x10;
const PADS_QSPI_SD3 = 0x14;
const PAD_PULL_UP = 0x5a;
const CLK_WAKE_EN0 = 0xa0;
const CLK_WAKE_EN1 = 0xa4;

// clk_sys cycles from power-on to the first instruction of the boot block
// through the real ROM (at the ring oscillator's nominal 6.5 MHz, 6.52 ms).
export const ROM_BOOT_CYCLES = 42395;

function hex32(value) {
  return `0x${(value >>> 0).toString(16).padStart(8, '0')}`;
}

/** The boot block at the start of `flash` and its CRCs: the one computed over it, the one it stores. */
export function checkBootBlock(flash) {
  const block = new Uint8Array(BOOT_BLOCK_SIZE).fill(0xff); // erased flash past a short image
  block.set(flash.subarray(0, BOOT_BLOCK_SIZE));
  const computed = crc32Mpeg2(block, 0, BOOT_BLOCK_CRC_OFFSET);
  const stored = new DataView(block.buffer).getUint32(BOOT_BLOCK_CRC_OFFSET, true);
  return { block, computed, stored };
}

/**
 * Runs the boot ROM's flash boot on `board`: on success the core is ready to
 * execute the boot block at BOOT_BLOCK_RAM_ADDRESS.
 * @returns {{ ok: true } | { ok: false, message: string }}
 */
export function bootromEnter(board) {
  const { block, computed, stored } = checkBootBlock(board.flashData);
  if (computed !== stored) {
    return { ok: false, message: `boot block CRC mismatch: computed ${hex32(computed)}, stored ${hex32(stored)}` };
  }

  const ssi = board.models.ssi;
  ssi.writeUint32(SSI_SSIENR, 0);
  ssi.writeUint32(SSI_CTRLR0, ROM_SSI_CTRLR0);
  ssi.writeUint32(SSI_CTRLR1, 0);
  ssi.writeUint32(SSI_BAUDR, ROM_SSI_BAUDR);
  ssi.writeUint32(SSI_RX_SAMPLE_DLY, 0);
  ssi.writeUint32(SSI_SPI_CTRLR0, ROM_SSI_SPI_CTRLR0);
  ssi.writeUint32(SSI_SER, 1);
  ssi.writeUint32(SSI_SSIENR, 1);
  // A reset does not stop the chip: a status write still in progress ends
  // while the ROM keeps retrying its reads. Whatever read mode the chip was
  // in, the ROM's reset sequence leaves it expecting a command byte.
  board.flash.finishWriteCycle();
  board.flash.exitContinuousRead();

  // (A bench board of the SSI self-tests has no other blocks.)
  const { resets, padsQspi, clocks } = board.models;
  resets?.writeUint32(RESETS_RESET, ROM_RESETS_LEFT);
  board.models.ioQspi?.connectFlash(); // once out of reset, as the ROM's connect_internal_flash does
  padsQspi?.writeUint32(PADS_QSPI_SD2, PAD_PULL_UP);
  padsQspi?.writeUint32(PADS_QSPI_SD3, PAD_PULL_UP);
  clocks?.writeUint32(CLK_WAKE_EN0, 0xffffffff);
  clocks?.writeUint32(CLK_WAKE_EN1, 0xffffffff);

  const { rp2040 } = board;
  rp2040.sram.set(block, BOOT_BLOCK_RAM_ADDRESS - SRAM_BASE);
  const core = rp2040.core;
  core.SPmain = BOOT_BLOCK_STACK;
  core.LR = 0;
  core.PC = BOOT_BLOCK_RAM_ADDRESS; // Thumb code; the core has no ARM state
  core.cycles += ROM_BOOT_CYCLES;
  return { ok: true };
}
