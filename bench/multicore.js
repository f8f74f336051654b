#!/usr/bin/env node
// The multicore figures, in emulated cycles at 125 MHz, over the rounds of
// bench_multicore (its main.cpp): the launch (core 0's call of
// multicore_launch -> core 1's first instruction of the launched function)
// and the inter-core FIFO (the cycle after core 1's store to FIFO_WR ->
// the first instruction of core 0's isr_sio_proc0, core 0 idle). Each core counts its
// own cycles on the board's common grid. With the chip's boot ROM
// (../shared/rom, or --bootrom FILE) core 1's side of the handshake is the
// ROM's code; the built-in stand-in answers each word at once.
//
//   node bench/multicore.js [--rounds N] [--bootrom FILE] [--json]

import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Board } from '../sim/src/index.js';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const ELF = join(process.env.KAVU_BUILD_DIR ?? join(ROOT, 'build', 'fw'), 'bench_multicore.elf');
const LIMIT = { timeoutUs: 200_000 };
const WARMUP_ROUNDS = 1;

function reach(board, symbol, core) {
  const stop = board.runUntil({ symbol }, LIMIT);
  if (stop.reason !== 'symbol' || (stop.core ?? 0) !== core) {
    throw new Error(`${symbol}: the run stopped (${stop.reason}${stop.message ? `: ${stop.message}` : ''}) on core ${stop.core ?? 0}`);
  }
  return board.cores[core].core.cycles;
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
};

/** { launch, fifo }: min / median / max over `rounds` rounds. */
export function measureMulticore({ rounds = 9, bootrom = null } = {}) {
  const board = Board.fromFile(ELF, bootrom ? { bootrom } : {});
  const launch = [];
  const fifo = [];
  for (let round = 0; round < WARMUP_ROUNDS + rounds; round++) {
    const called = reach(board, 'multicore_launch', 0);
    const entered = reach(board, 'bench_core1_entry', 1);
    // Core 1 stops before its store; the store pends core 0's interrupt and
    // ends the turn, so core 0 enters its handler before core 1 executes on:
    // core 1's count then is the cycle after the store.
    reach(board, 'bench_fifo_write', 1);
    const core1 = board.cores[1].core;
    const written = board.symbol('bench_fifo_written');
    let handled = reach(board, 'isr_sio_proc0', 0);
    // an entry for an earlier word (the launch's last echo taken late) is not the one
    for (let tries = 0; core1.PC !== written && tries < 4; tries++) handled = reach(board, 'isr_sio_proc0', 0);
    if (core1.PC !== written) {
      throw new Error(`core 1 is at ${board.describeAddress(core1.PC)}, not just after its store, when core 0 enters isr_sio_proc0`);
    }
    if (round < WARMUP_ROUNDS) continue;
    launch.push(entered - called);
    fifo.push(handled - core1.cycles);
  }
  return { launch: stats(launch), fifo: stats(fifo), rounds };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const args = process.argv.slice(2);
  const opt = (name) => {
    const at = args.indexOf(name);
    return at >= 0 ? args[at + 1] : null;
  };
  const rounds = Number(opt('--rounds') ?? 9);
  const rom = opt('--bootrom') ?? join(ROOT, '..', 'shared', 'rom', 'rp2040-bootrom-B1.bin');
  const result = { standIn: measureMulticore({ rounds }) };
  if (existsSync(rom)) result.chipRom = measureMulticore({ rounds, bootrom: rom });
  if (args.includes('--json')) {
    console.log(JSON.stringify(result, null, 2));
  } else {
    for (const [boot, r] of Object.entries(result)) {
      for (const [name, s] of [['launch -> core 1 first instruction', r.launch], ['FIFO write -> other core handler', r.fifo]]) {
        console.log(`${boot.padEnd(8)} ${name.padEnd(36)} ${s.min} / ${s.median} / ${s.max} cycles (min / median / max of ${r.rounds})`);
      }
    }
  }
}
