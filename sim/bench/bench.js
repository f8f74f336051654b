#!/usr/bin/env node
// Emulation speed: a busy loop run from flash (XIP) on the full board, every
// model attached, booted through the boot ROM stand-in; and the same loop on
// the package's bare core for comparison. Prints the medians of several runs
// in million instructions per second, their ratio, and the cycle charges the
// board's emulated timing rests on.
//
//   node bench/bench.js [runs] [emulated ms per run]
//
// Exports:
//   measureSpeed({ runs = 7, emulatedMs = 1250, instructions = 5_000_000 })
//     -> { boardMips, bareMips, ratio, runs }
//     The board and the bare core are timed in alternation within this one
//     process, by processor time (load on the host slows both alike);
//     boardMips and bareMips are the medians of `runs` timed runs each after
//     two warm-up runs, and ratio is the median of the ratios of the runs
//     timed side by side (a burst of load then spoils one pair, not both
//     medians). Both sides run about the same number of instructions per
//     timed run (1250 emulated ms of the loop at the boot clock are about
//     5 million): processor time is counted in scheduler ticks of 10 ms, so
//     a run of a few milliseconds measures mostly the tick it straddles.
//     The warm-up goes once round the whole loop (a million counts, about
//     1.2 emulated seconds, or 5 million instructions): code that runs for
//     the first time after the JIT has compiled the decoder sends it back
//     to be compiled again, and that must not fall in a timed run.
//   boardRunner({ emulatedMs }), bareCoreRunner({ instructions }): one timed
//     run each per call, in MIPS.
//   measureBoard(...), measureBareCore(...): medians of either alone.

import { RP2040 } from 'rp2040js';
import { Board } from '../src/board.js';
import { crc32Mpeg2 } from '../src/crc32.js';
import { describeCharges } from '../src/cycle-charges.js';

export const COUNTER = 0x20001000;
export const LOOP_INSTRUCTIONS = 5; // ldr, adds, str, subs, bne per count
export const LOOP_ADDRESS = 0x10000144; // the ldr that starts each count

// Hand-assembled Thumb, so the benchmark needs no toolchain.
export function image() {
  const bin = new Uint8Array(0x200).fill(0);
  const view = new DataView(bin.buffer);
  const half = (offset, ...values) => values.forEach((v, i) => view.setUint16(offset + 2 * i, v, true));
  // Boot block: the SSI serves the XIP window with 0x03 reads (SSIENR 0;
  // CTRLR0 0x001F0300; SPI_CTRLR0 0x03000218; SSIENR 1), then VTOR =
  // 0x10000100, MSP and PC from that table.
  half(0x00, 0x4b08, 0x2000, 0x6098, 0x4808, 0x6018, 0x4808, 0x4908, 0x6008, 0x2001, 0x6098);
  half(0x14, 0x4807, 0x4908, 0x6008, 0x6801, 0xf381, 0x8808, 0x6841, 0x4708);
  [0x18000000, 0x001f0300, 0x03000218, 0x180000f4, 0x10000100, 0xe000ed08].forEach((v, i) => view.setUint32(0x24 + 4 * i, v, true));
  view.setUint32(0xfc, crc32Mpeg2(bin, 0, 0xfc), true);
  // Vector table: stack, reset at 0x10000140.
  view.setUint32(0x100, 0x20042000, true);
  view.setUint32(0x104, 0x10000141, true);
  // 0x140: ldr r3, =COUNTER; 1: ldr r0, =1000000; 2: ldr r1, [r3]; adds r1, #1;
  // str r1, [r3]; subs r0, #1; bne 2b; b 1b
  half(0x140, 0x4b03, 0x4804, 0x6819, 0x3101, 0x6019, 0x3801, 0xd1fa, 0xe7f8);
  view.setUint32(0x150, COUNTER, true);
  view.setUint32(0x154, 1_000_000, true);
  return bin;
}

// Processor time of this process (user and system), not wall time: other
// work on a shared host then slows the figures much less.
export function cpuSeconds() {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1e6;
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

/** One timed run of the full board at a time: run() gives MIPS over `emulatedMs`. */
export function boardRunner({ emulatedMs = 200 } = {}) {
  const board = new Board({ bin: image() });
  return () => {
    const before = board.read32(COUNTER);
    const start = cpuSeconds();
    const result = board.runFor(board.nanos + emulatedMs * 1e6);
    const seconds = cpuSeconds() - start;
    if (result.reason !== 'limit') throw new Error(`the benchmark loop stopped: ${JSON.stringify(result)}`);
    return (((board.read32(COUNTER) - before) >>> 0) * LOOP_INSTRUCTIONS) / seconds / 1e6;
  };
}

/** The same loop on the package's own core and bus. */
export function bareCoreRunner({ instructions = 10_000_000 } = {}) {
  const rp2040 = new RP2040();
  rp2040.logger = { debug() {}, info() {}, warn() {}, error() {} };
  rp2040.flash.set(image());
  rp2040.core.SP = 0x20042000;
  rp2040.core.PC = 0x10000140;
  const counter = () => rp2040.sramView.getUint32(COUNTER - 0x20000000, true);
  return () => {
    const before = counter();
    const start = cpuSeconds();
    for (let n = 0; n < instructions; n++) rp2040.core.executeInstruction();
    const seconds = cpuSeconds() - start;
    return (((counter() - before) >>> 0) * LOOP_INSTRUCTIONS) / seconds / 1e6;
  };
}

export function measureBoard({ runs = 5, emulatedMs = 200 } = {}) {
  const run = boardRunner({ emulatedMs });
  return median(Array.from({ length: runs }, run));
}

export function measureBareCore({ runs = 5, instructions = 10_000_000 } = {}) {
  const run = bareCoreRunner({ instructions });
  return median(Array.from({ length: runs }, run));
}

export function measureSpeed({ runs = 7, emulatedMs = 1250, instructions = 5_000_000 } = {}) {
  const board = boardRunner({ emulatedMs });
  const bare = bareCoreRunner({ instructions });
  for (let i = 0; i < 2; i++) {
    board();
    bare(); // the first runs warm the JIT up
  }
  const boardRuns = [];
  const bareRuns = [];
  for (let i = 0; i < runs; i++) {
    boardRuns.push(board());
    bareRuns.push(bare());
  }
  const ratios = boardRuns.map((b, i) => b / bareRuns[i]);
  return { boardMips: median(boardRuns), bareMips: median(bareRuns), ratio: median(ratios), runs };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const runs = Number(process.argv[2] ?? 7);
  const emulatedMs = Number(process.argv[3] ?? 1250);
  const { boardMips, bareMips, ratio } = measureSpeed({ runs, emulatedMs });
  console.log(`board, every model attached: ${boardMips.toFixed(1)} million instructions/s (median of ${runs})`);
  console.log(`bare package core:           ${bareMips.toFixed(1)} million instructions/s (median of ${runs})`);
  console.log(`ratio:                       ${ratio.toFixed(2)} (median of the side-by-side runs in this one process)`);
  console.log('cycle charges the emulated timing rests on:');
  for (const line of describeCharges()) console.log(`  ${line}`);
}
