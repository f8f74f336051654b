#!/usr/bin/env node
// The two cores, measured: in emulated cycles, the launch of core 1 through
// the boot ROM's FIFO handshake and the FIFO interrupt from one core to the
// other (with the images of ../shared/firmware and the real ROM, when they are
// there); and the emulator's speed with both cores running the benchmark loop
// against core 0 alone, in host processor time.
//
//   node bench/cores.js
//
// Exports measureCores() -> { launch, fifoIrq, speed } (launch and fifoIrq
// null without ../shared).

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Board } from '../src/board.js';
import { LOOP_ADDRESS, cpuSeconds, image, median } from './bench.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SHARED = process.env.KAVU_SHARED_DIR ?? path.resolve(HERE, '../../../shared');
const ROM = path.join(SHARED, 'rom', 'rp2040-bootrom-B1.bin');
const firmware = (name) => path.join(SHARED, 'firmware', `${name}.elf`);
const LOOP_CYCLES_PER_INSTRUCTION = 8 / 5; // ldr 2, adds 1, str 2, subs 1, bne 2 (taken)
const LOOP_START = LOOP_ADDRESS - 4; // the two literal loads before the loop: the counter's address and the count

const haveShared = (...names) => fs.existsSync(ROM) && names.every((n) => fs.existsSync(firmware(n)));

// The cycle at which core `id` is about to execute `symbol` the first time.
function firstAt(board, symbol, id) {
  const address = board.symbol(symbol);
  for (;;) {
    const stop = board.runUntil({ address }, { timeoutUs: 2_000_000 });
    if ((stop.core ?? 0) === id) return board.cores[id].core.cycles;
  }
}

/** multicore_launch_core1 on core 0 to core 1's first instruction: the ROM's jump target and the entry. */
export function measureLaunch() {
  if (!haveShared('hello_multicore')) return null;
  const board = Board.fromFile(firmware('hello_multicore'), { bootrom: ROM, strict: true });
  const launch = firstAt(board, 'multicore_launch_core1', 0);
  const trampoline = firstAt(board, 'core1_trampoline', 1);
  const entry = firstAt(board, 'core1_entry', 1);
  return { toRomJumpTarget: trampoline - launch, toEntry: entry - launch };
}

/** A FIFO write on one core to the first instruction of the other core's FIFO interrupt handler. */
export function measureFifoIrq() {
  if (!haveShared('multicore_fifo_irqs')) return null;
  const board = Board.fromFile(firmware('multicore_fifo_irqs'), { bootrom: ROM, strict: true });
  const sio = board.models.sio;
  const pushes = [[], []];
  const push = sio.fifoPush.bind(sio);
  sio.fifoPush = (from, value) => {
    pushes[from].push(board.running.core.cycles);
    push(from, value);
  };
  // Both handlers' first instructions as breakpoints; each is taken once here.
  const handlers = { [board.symbol('core1_sio_irq')]: 1, [board.symbol('core0_sio_irq')]: 0 };
  for (const address of Object.keys(handlers)) board.breakpoints.add(Number(address));
  const result = {};
  while (Object.keys(result).length < 2) {
    const stop = board.runFor(board.nanos + 2e9);
    if (stop.reason !== 'breakpoint') throw new Error(`multicore_fifo_irqs stopped: ${JSON.stringify(stop)}`);
    const id = stop.core ?? 0;
    if (handlers[stop.pc] === id) {
      const at = board.cores[id].core.cycles;
      const writes = pushes[id ^ 1].filter((c) => c <= at);
      result[`core${id ^ 1}ToCore${id}`] = at - (writes.at(-1) ?? NaN);
    }
    board.stepCore(id);
  }
  return result;
}

// Core 1 started by hand at the benchmark loop: the stand-in's handshake,
// written into the FIFO as core 0 would.
function launchLoopOnCore1(board) {
  const was = board.running;
  board.running = board.cores[0];
  try {
    for (const word of [0, 0, 1, 0x10000100, 0x20041000, LOOP_START | 1]) {
      board.write32(0xd0000054, word);
      board.read32(0xd0000058);
    }
  } finally {
    board.running = was;
  }
  if (board.cores[1].standIn) throw new Error('core 1 did not take the launch');
}

/**
 * Emulated instructions per host second with core 0 alone and with both cores
 * in the loop, each in a process of its own: the engine compiles a core's
 * decoder for its board alone only for the first board of a process.
 */
export function measureSpeed({ runs = 5, emulatedMs = 600 } = {}) {
  const rate = (both) => {
    const child = spawnSync(process.execPath, [fileURLToPath(import.meta.url), '--rate', both ? 'two' : 'one', String(runs), String(emulatedMs)], {
      encoding: 'utf8',
    });
    const mips = Number(child.stdout.trim());
    if (child.status !== 0 || !(mips > 0)) throw new Error(`the speed run failed: ${child.stderr || child.stdout}`);
    return mips;
  };
  const one = rate(false);
  const two = rate(true);
  return { oneCoreMips: one, twoCoreMips: two, ratio: two / one };
}

// One board, one or both cores in the loop: the median rate of `runs` timed runs.
function rateInThisProcess(both, runs, emulatedMs) {
  const board = new Board({ bin: image() });
  board.runUntil({ address: LOOP_ADDRESS }, { timeoutUs: 10_000 });
  if (both) launchLoopOnCore1(board);
  const samples = [];
  for (let i = 0; i < runs + 2; i++) {
    const before = board.cores.map((c) => c.core.cycles);
    const start = cpuSeconds();
    board.runFor(board.nanos + emulatedMs * 1e6);
    const seconds = cpuSeconds() - start;
    const cycles = board.cores.reduce((sum, c, k) => sum + (both || k === 0 ? c.core.cycles - before[k] : 0), 0);
    if (i >= 2) samples.push(cycles / LOOP_CYCLES_PER_INSTRUCTION / seconds / 1e6);
  }
  return median(samples);
}

export function measureCores() {
  // The speed first, before other boards have had the engine compile their decoders (see bench/run.js).
  const speed = measureSpeed();
  return { launch: measureLaunch(), fifoIrq: measureFifoIrq(), speed };
}

if (import.meta.url === `file://${process.argv[1]}` && process.argv[2] === '--rate') {
  const [, , , which, runs, emulatedMs] = process.argv;
  console.log(rateInThisProcess(which === 'two', Number(runs), Number(emulatedMs)));
} else if (import.meta.url === `file://${process.argv[1]}`) {
  const { launch, fifoIrq, speed } = measureCores();
  if (launch) {
    console.log(`launch (hello_multicore, real ROM): multicore_launch_core1 -> core 1 at the ROM's jump target ${launch.toRomJumpTarget} cycles, at core1_entry ${launch.toEntry} cycles`);
  } else console.log(`launch: needs ${ROM} and hello_multicore.elf`);
  if (fifoIrq) {
    console.log(`FIFO write -> the other core's handler (multicore_fifo_irqs): core 0 -> core 1 ${fifoIrq.core0ToCore1} cycles, core 1 -> core 0 ${fifoIrq.core1ToCore0} cycles`);
  } else console.log('FIFO interrupt: needs the ROM and multicore_fifo_irqs.elf');
  console.log(
    `speed: core 0 alone ${speed.oneCoreMips.toFixed(1)} M instructions/s, both cores ${speed.twoCoreMips.toFixed(1)} (both together), ratio ${speed.ratio.toFixed(2)}`,
  );
}
