#!/usr/bin/env node
// Emulation speed on pin-heavy code: a loop in SRAM that toggles a pin
// through SIO's GPIO_OUT_XOR and reads GPIO_IN, as firmware bit-banging a
// protocol does, against the same three instructions aimed at plain SRAM.
// Prints emulated cycles per microsecond of processor time (the medians of
// several runs) for each case and their ratio.
//
//   node bench/pin-bench.js [runs]
//
// Cases (each on its own board started in SRAM, every model attached):
//   sram          the loop's store and load go to an SRAM word
//   pin idle      GPIO2 has no function: the XOR moves GPIO_OUT, not the pin
//   pin output    GPIO2 on SIO with its output enabled: every store moves the pin
//   pin + irq     as pin output, with GPIO2's edge interrupts enabled for core 0
//                 (the handler is never entered: PRIMASK is set)
//
// Exports: measurePins({ runs = 7, cpuMs = 250 }) -> { [case]: median }, and
// pinLoopRunner(kind, { cpuMs }) giving one timed run per call; for the other
// loop benchmarks, loopProgram(base), timedRunner(board, { cpuMs }) and
// medians(runners, runs).

import { Board } from '../src/board.js';
import { cpuSeconds, median } from './bench.js';

const SRAM_WORD = 0x20001000;
const SIO = 0xd0000000;
const PIN = 2;
const IO_BANK0_CTRL = 0x40014004 + 8 * PIN;
const SIO_GPIO_OE_SET = SIO + 0x024;
const PROC0_INTE0 = 0x40014100;
const FUNCSEL_SIO = 5;
const RESETS_RESET_CLR = 0x4000c000 + 0x3000;
const IO_BANK0_AND_PADS = (1 << 5) | (1 << 8); // their RESETS bits
const EDGES = 0xc; // EDGE_LOW | EDGE_HIGH

// Hand-assembled Thumb at 0x20000000, so the benchmark needs no toolchain:
//   cpsid i; ldr r0, =base; ldr r1, =1 << PIN
//   1: str r1, [r0, #0x1c]; ldr r2, [r0, #4]; b 1b
export function loopProgram(base) {
  const code = [0xb672, 0x4803, 0x4903, 0x61c1, 0x6842, 0xe7fc, 0x0000, 0x0000];
  const bytes = new Uint8Array(24);
  const view = new DataView(bytes.buffer);
  code.forEach((h, i) => view.setUint16(2 * i, h, true));
  view.setUint32(16, base, true);
  view.setUint32(20, 1 << PIN, true);
  return bytes;
}

export const CASES = ['sram', 'pin idle', 'pin output', 'pin + irq'];

function board(kind) {
  const b = new Board({ startInRam: true, entry: 0x20000001, quiet: true });
  b.rp2040.sram.set(loopProgram(kind === 'sram' ? SRAM_WORD : SIO), 0);
  b.write32(RESETS_RESET_CLR, IO_BANK0_AND_PADS); // as start-up code does before it uses pins
  if (kind === 'pin output' || kind === 'pin + irq') {
    b.write32(IO_BANK0_CTRL, FUNCSEL_SIO);
    b.write32(SIO_GPIO_OE_SET, 1 << PIN);
  }
  if (kind === 'pin + irq') b.write32(PROC0_INTE0, EDGES << (4 * PIN));
  return b;
}

/** One timed run of `b` per call: emulated cycles per µs of processor time, over at least `cpuMs`. */
export function timedRunner(b, { cpuMs = 250 } = {}) {
  return () => {
    const cycles = b.cycles;
    const start = cpuSeconds();
    let seconds = 0;
    while (seconds * 1e3 < cpuMs) {
      const result = b.runFor(b.nanos + 1e6);
      if (result.reason !== 'limit') throw new Error(`the loop stopped: ${JSON.stringify(result)}`);
      seconds = cpuSeconds() - start;
    }
    return (b.cycles - cycles) / seconds / 1e6;
  };
}

/** The median of `runs` calls of each runner, taken in turn after one call each to warm the JIT up. */
export function medians(runners, runs) {
  for (const run of runners) run();
  const results = runners.map(() => []);
  for (let i = 0; i < runs; i++) runners.forEach((run, k) => results[k].push(run()));
  return results.map(median);
}

export function pinLoopRunner(kind, { cpuMs = 250 } = {}) {
  return timedRunner(board(kind), { cpuMs });
}

export function measurePins({ runs = 7, cpuMs = 250 } = {}) {
  const values = medians(CASES.map((kind) => pinLoopRunner(kind, { cpuMs })), runs);
  return Object.fromEntries(CASES.map((kind, k) => [kind, values[k]]));
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const runs = Number(process.argv[2] ?? 7);
  const figures = measurePins({ runs });
  for (const [kind, value] of Object.entries(figures)) {
    const ratio = kind === 'sram' ? '' : `  (${(figures.sram / value).toFixed(1)} times slower than sram)`;
    console.log(`${kind.padEnd(11)} ${value.toFixed(2)} emulated cycles per µs of processor time (median of ${runs})${ratio}`);
  }
}
