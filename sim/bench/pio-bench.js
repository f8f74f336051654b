#!/usr/bin/env node
// Emulation speed with PIO busy, against the application alone: the same
// loop of the core in SRAM (a store and a load per turn, as in pin-bench.js)
// while state machines of PIO0 run programs of different weight. Prints
// emulated cycles per µs of processor time (medians of several runs) for each
// case, and how much slower each is than the core alone.
//
//   node bench/pio-bench.js [runs]
//
// Cases (each on its own board started in SRAM, every model attached):
//   core alone      no state machine enabled
//   pio stalled     one machine waiting on an empty TX FIFO (a blocking PULL)
//   pio div 125     the datasheet's square wave on GPIO2, clock divider 125
//   pio div 1       the same at full speed: a pin change every two cycles
//   4 sm div 1      four machines spinning on "jmp 0" at full speed, no pins
//
// Exports: measurePio({ runs = 5, cpuMs = 200 }) -> { [case]: median }.

import { Board } from '../src/board.js';
import { cpuSeconds, median } from './bench.js';

const SRAM_WORD = 0x20001000;
const PIO0 = 0x50200000;
const RESETS_RESET_CLR = 0x4000c000 + 0x3000;
const BLOCKS = (1 << 5) | (1 << 8) | (1 << 10); // IO_BANK0, PADS_BANK0, PIO0
const PIN = 2;
const IO_BANK0_CTRL = 0x40014004 + 8 * PIN;
const FUNCSEL_PIO0 = 6;
const INSTR_MEM0 = 0x048;
const SM_CLKDIV = (sm) => 0x0c8 + 0x18 * sm;
const SM_PINCTRL = (sm) => 0x0dc + 0x18 * sm;
const CTRL = 0x000;

// cpsid i; ldr r0, =SRAM_WORD; ldr r1, =4; 1: str r1, [r0, #0x1c]; ldr r2, [r0, #4]; b 1b
function program() {
  const code = [0xb672, 0x4803, 0x4903, 0x61c1, 0x6842, 0xe7fc, 0x0000, 0x0000];
  const bytes = new Uint8Array(24);
  const view = new DataView(bytes.buffer);
  code.forEach((h, i) => view.setUint16(2 * i, h, true));
  view.setUint32(16, SRAM_WORD, true);
  view.setUint32(20, 4, true);
  return bytes;
}

const SQUARE_WAVE = [0xe081, 0xe101, 0xe000, 0x0001]; // set pindirs 1; set pins 1 [1]; set pins 0; jmp 1
const PULL_BLOCK = [0x80a0, 0x6001]; // pull block; out pins, 1
const SPIN = [0x0000]; // jmp 0

export const CASES = {
  'core alone': null,
  'pio stalled': { program: PULL_BLOCK, sms: 1, div: 1 },
  'pio div 125': { program: SQUARE_WAVE, sms: 1, div: 125 },
  'pio div 1': { program: SQUARE_WAVE, sms: 1, div: 1 },
  '4 sm div 1': { program: SPIN, sms: 4, div: 1 },
};

function board(setup) {
  const b = new Board({ startInRam: true, entry: 0x20000001, quiet: true });
  b.rp2040.sram.set(program(), 0);
  b.write32(RESETS_RESET_CLR, BLOCKS);
  if (!setup) return b;
  b.write32(IO_BANK0_CTRL, FUNCSEL_PIO0);
  setup.program.forEach((instr, i) => b.write32(PIO0 + INSTR_MEM0 + 4 * i, instr));
  for (let sm = 0; sm < setup.sms; sm++) {
    b.write32(PIO0 + SM_CLKDIV(sm), setup.div << 16);
    b.write32(PIO0 + SM_PINCTRL(sm), (1 << 26) | (1 << 20) | (PIN << 5) | PIN); // one SET and one OUT pin
  }
  b.write32(PIO0 + CTRL, (1 << setup.sms) - 1);
  return b;
}

/** One timed run per call: emulated cycles per µs of processor time, over at least `cpuMs`. */
export function pioRunner(kind, { cpuMs = 200 } = {}) {
  const b = board(CASES[kind]);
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

export function measurePio({ runs = 5, cpuMs = 200 } = {}) {
  const kinds = Object.keys(CASES);
  const runners = kinds.map((kind) => pioRunner(kind, { cpuMs }));
  for (const run of runners) run(); // warm the JIT up
  const results = kinds.map(() => []);
  for (let i = 0; i < runs; i++) runners.forEach((run, k) => results[k].push(run()));
  return Object.fromEntries(kinds.map((kind, k) => [kind, median(results[k])]));
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const runs = Number(process.argv[2] ?? 5);
  const figures = measurePio({ runs });
  const alone = figures['core alone'];
  for (const [kind, value] of Object.entries(figures)) {
    const ratio = kind === 'core alone' ? '' : `  (${(alone / value).toFixed(2)} times slower than the core alone)`;
    console.log(`${kind.padEnd(12)} ${value.toFixed(2)} emulated cycles per µs of processor time (median of ${runs})${ratio}`);
  }
}
