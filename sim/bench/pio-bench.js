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
// Exports: measurePio({ runs = 5, cpuMs = 200 }) -> { [case]: median }, and
// pioRunner(kind, { cpuMs }) giving one timed run per call.

import { Board } from '../src/board.js';
import { loopProgram, medians, timedRunner } from './pin-bench.js';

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
  b.rp2040.sram.set(loopProgram(SRAM_WORD), 0); // a store and a load per turn, both to SRAM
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

/** One timed run of case `kind` per call: emulated cycles per µs of processor time. */
export function pioRunner(kind, { cpuMs = 200 } = {}) {
  return timedRunner(board(CASES[kind]), { cpuMs });
}

export function measurePio({ runs = 5, cpuMs = 200 } = {}) {
  const kinds = Object.keys(CASES);
  const values = medians(kinds.map((kind) => pioRunner(kind, { cpuMs })), runs);
  return Object.fromEntries(kinds.map((kind, k) => [kind, values[k]]));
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
