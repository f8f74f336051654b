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
import { RESET as RESETS_RESET, heldBut } from './models/resets.js';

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
export const ROM_RESETS_LEFT = heldBut('ioQspi', 'padsQspi', 'timer');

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
  const core = board.core ?? rp2040.core; // (a bench board has only the package's chip)
  core.SPmain = BOOT_BLOCK_STACK;
  core.LR = 0;
  core.PC = BOOT_BLOCK_RAM_ADDRESS; // Thumb code; the core has no ARM state
  core.cycles += ROM_BOOT_CYCLES;
  return { ok: true };
}

// --- core 1 ---------------------------------------------------------------------
//
// Core 1 leaves reset into the ROM too, where it waits for core 0 to launch it
// through the inter-core FIFOs. The stand-in plays the ROM's side of that
// handshake without executing code: core 1 drains its RX FIFO, pushes a 0
// to core 0 (the chip's ROM does, once drained; the stand-in only after a
// reset of core 1, not at power-on) and then answers every word
// it receives with the same word, until it has seen the
// sequence 0, 0, 1, vector table, stack pointer, entry point. A word out of
// sequence starts it over (a 0 counts as the start of a new sequence, and
// more zeros than two as two). Then
// core 1 sets VTOR, MSP and PC from the last three words and runs, in thread
// mode with the main stack and LR 0 (where the real ROM leaves the address of
// its own wait loop). Each word is answered at the cycle it arrives.

const LAUNCH_PREAMBLE = [0, 0, 1];

/**
 * Core record `c` (board.cores[1]) enters the stand-in's wait for the launch
 * handshake; `announce`: it pushes the 0 (after a reset of core 1; at power-on
 * the FIFO stays empty, a departure from the chip, whose ROM has put the 0
 * there by the time the image starts).
 */
export function standInCore1(board, c, announce = true) {
  c.standIn = { step: 0, words: [] };
  c.core.waiting = true;
  const sio = board.models.sio;
  sio.fifoDrain(c.id); // the ROM drains the FIFO first
  if (announce) sio.fifoPush(c.id, 0); // and says so to core 0 with a 0, as the chip's ROM does
}

/** Words have arrived in the RX FIFO of core `c` while it waits in the stand-in. */
export function standInFifo(board, c) {
  const sio = board.models.sio;
  // the word is answered at the cycle it was written
  c.core.cycles = Math.max(c.core.cycles, board.running.core.cycles);
  while (c.standIn && sio.fifoReadable(c.id)) {
    const word = sio.fifoPop(c.id);
    const hs = c.standIn;
    if (hs.step < LAUNCH_PREAMBLE.length) {
      // the zeros so far count, however many there were
      if (word === 0) hs.step = Math.min(hs.step + 1, 2);
      else hs.step = word === LAUNCH_PREAMBLE[hs.step] ? hs.step + 1 : 0;
    } else if (word === 0) {
      hs.step = 1;
      hs.words = [];
    } else {
      hs.words.push(word);
      hs.step++;
    }
    sio.fifoPush(c.id, word); // the echo
    if (hs.words.length === 3) launchCore1(board, c, hs.words);
  }
}

function launchCore1(board, c, [vectorTable, stack, entry]) {
  const core = c.core;
  c.standIn = null;
  core.VTOR = (vectorTable & 0xffffff00) >>> 0;
  core.currentMode = 0;
  core.IPSR = 0;
  core.switchStack(0);
  core.SPmain = stack;
  core.LR = 0;
  core.PC = entry & ~1;
  core.waiting = false;
  core.cycles = Math.max(core.cycles, board.running.core.cycles);
  // the core that sent the entry point stops after that store, so core 1 starts at this cycle
  if (board._inSlice && board.running !== c) {
    board._cut = board.running.core.cycles;
    board.clock.setLimitCycles(board._cut);
  }
}
