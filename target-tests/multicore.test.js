// Core 1 put to work by the kernel, played by the multicore_probe image: one
// console command per scene (see its main.cpp). The launch, the FIFO feeding
// a mailbox, WOF, refused launches, core 1's faults and panics, spinlocks.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';
import { ROM_PATH, needsShared } from './shared_support.js';

const IMAGE = 'multicore_probe';
const LIMIT = { timeoutUs: 2_000_000 };
const HELP = 'Help: Press s to start test, r to print it is ready\n';
const SCENES = 'Multicore scenes: l m w r f p s\n';
const DONE = 'scene done\n';
const PANIC_TEXT = '*** KAVU kernel panic:';
const EINVAL = -22;
const EPERM = -1;
const EPIPE = -32;
const ETIMEDOUT = -116;
const STATE = { off: 0, running: 1, returned: 2, failed: 3 };

function bootToScenes(options = {}) {
  const board = bootBoard(IMAGE, options);
  board.runUntil({ text: HELP }, LIMIT);
  board.console.send('s');
  board.runUntil({ text: SCENES }, LIMIT);
  return board;
}

/** Plays scene `command` on `board` to its end; returns what it printed. */
function scene(board, command) {
  const mark = board.console.text.length;
  board.console.send(command);
  const end = `${DONE}${SCENES}`;
  assert.equal(board.runUntil({ text: end }, LIMIT).reason, 'text');
  const text = board.console.text.slice(mark);
  return text.slice(0, text.indexOf(end));
}

const LAUNCH_OUTPUT =
  'core 1 cpuid: 00000001\n' +
  'core 1 arg: 1234abcd\n' +
  'core 1 sp in its stack: 00000001\n' +
  'core 1 vtor is its table: 00000001\n' +
  `core 1 state: ${STATE.returned}\n`;

/** The symbol (demangled name) whose code holds `address`. */
function functionAt(board, address) {
  return board.describeAddress(address).replace(/^0x[0-9a-f]+ \(|\+0x[0-9a-f]+\)$|\)$/g, '');
}

describe('launching core 1', () => {
  test('the function runs on core 1 with its argument, its stack and its vector table, then core 1 sleeps', () => {
    const board = bootToScenes();
    assert.equal(scene(board, 'l'), LAUNCH_OUTPUT);
    assert.equal(board.cores[1].core.waiting, true, 'core 1 sleeps in WFE after its function returned');
  });

  test('through the chip boot ROM, whose own code on core 1 serves the handshake, with every access checked',
    { skip: needsShared() }, () => {
      const board = bootToScenes({ bootrom: ROM_PATH, strict: true });
      assert.equal(scene(board, 'l'), LAUNCH_OUTPUT);
      // launched again: the PSM reset sends core 1 back into the ROM's wait
      assert.equal(scene(board, 'l'), LAUNCH_OUTPUT);
      assert.deepEqual(board.unimplementedAccesses, []);
    });

  test('bad entries, stacks and vector tables are refused without touching core 1; core 1 may not launch', () => {
    const board = bootToScenes();
    const refused = ['null stack', 'stack 4 off', 'size 4 off', 'stack too small', 'stack in flash', 'stack past SRAM',
      'entry ARM state', 'entry in ROM', 'entry in peripherals', 'entry null', 'table 4 off', 'table in peripherals'];
    assert.equal(scene(board, 'r'),
      refused.map((name) => `${name}: ${EINVAL}\n`).join('') +
      `core 1 state: ${STATE.off}\n` +
      `from core 1: ${EPERM}\n`);
  });
});

describe('the inter-core FIFO feeding a mailbox', () => {
  test('40 words through an 8-word FIFO and an 8-message mailbox arrive in order; the feed stalls and resumes', () => {
    const board = bootToScenes();
    assert.equal(scene(board, 'm'),
      'stalled: 1\n' +
      'in the mailbox: 8\n' +
      'in order: 40\n' +
      'stalled: 0\n' +
      'woken by: 0000feed\n' +
      // core 1 saw the receiving thread blocked on the mailbox before it sent
      'core 1 saw the receiver in state 9\n' +
      'mailbox-blocked is 9\n');
  });

  test('a write to the full FIFO sets WOF on the writer; the 8 words queued stay, the ninth is lost', () => {
    const board = bootToScenes();
    const kept = Array.from({ length: 8 }, (_, n) => `kept: ${(0x100 + n).toString(16).padStart(8, '0')}\n`).join('');
    assert.equal(scene(board, 'w'),
      'core 1 FIFO_ST after 9 writes: 00000004\n' + // WOF; not RDY (full), no VLD (its RX is empty)
      'core 1 took errors: 00000004\n' +
      'core 1 FIFO_ST after: 00000000\n' +
      kept +
      `a ninth: ${ETIMEDOUT}\n`);
  });
});

describe('core 1 failing', () => {
  test('a fault on core 1 is reported as core 1\'s, the receiver wakes with -EPIPE, core 0 runs on and relaunches', () => {
    const board = bootToScenes();
    const output = scene(board, 'f');
    const match = output.match(
      /^core 1 about to fail: 000000fa\n\nContext before hardfault on core 1:\n((?: +[a-z0-9]+: 0x[0-9a-f]{8}\n){8})\nMisc\nEXC_RET: 0xfffffff9\n\*\*\* KAVU core 1 panic:\nHARD FAULT HANDLER\nInside isr -13\n\n\*\*\* core 1 halted; core 0 runs on\.\n\n/);
    assert.ok(match, output);
    const pc = Number.parseInt(match[1].match(/pc: 0x([0-9a-f]+)/)[1], 16);
    assert.match(functionAt(board, pc), /core1_fault/);
    assert.equal(board.cores[1].lastFault?.pc, pc, 'the board saw core 1 take HardFault at the reported pc');
    assert.ok(output.endsWith(
      `then receive says ${EPIPE}\n` +
      `core 1 state: ${STATE.failed}\n` +
      'core 1 failure: HARD FAULT HANDLER\n' +
      'core 0 runs on\n'), output);
    assert.ok(!board.console.text.includes(PANIC_TEXT), 'no kernel panic: core 0 did not stop');
    assert.equal(scene(board, 'l'), LAUNCH_OUTPUT, 'core 1 launched again after its fault');
  });

  test('a failed assertion on core 1 gives its caller and the report naming core 1', () => {
    const board = bootToScenes();
    const output = scene(board, 'p');
    const match = output.match(
      /^core 1 about to fail: 000000a5\n([0-9a-f]{8})\n\*\*\* KAVU core 1 panic:\nFAILED ASSERTION\.\n\n\*\*\* core 1 halted; core 0 runs on\.\n\nthen receive says -32\ncore 1 state: 3\ncore 1 failure: FAILED ASSERTION\.\ncore 0 runs on\n$/);
    assert.ok(match, output);
    assert.match(functionAt(board, Number.parseInt(match[1], 16) & ~1), /core1_assert/);
    assert.ok(!board.console.text.includes(PANIC_TEXT));
  });
});

describe('spinlocks between the cores', () => {
  test('both cores count into one word: with the lock none is lost and core 1 found it taken; without, rounds are lost', () => {
    const board = bootToScenes();
    const output = scene(board, 's');
    const match = output.match(
      /^guarded: 48 of 48\ncore 1 found the lock taken: 1\nlock free after: 1\nunguarded: (\d+) of 48\n$/);
    assert.ok(match, output);
    assert.ok(Number(match[1]) < 48, `the unguarded count lost nothing (${match[1]}): the scene shows no contention`);
  });
});

describe('the multicore_primes application', () => {
  test('core 1 counts the primes block by block, the printer thread on core 0 prints each as it arrives', () => {
    const board = bootBoard('multicore_primes');
    board.runUntil({ text: HELP }, LIMIT);
    board.console.send('s');
    assert.equal(board.runUntil({ text: 'TEST SUCCEEDED\n' }, LIMIT).reason, 'text');
    const text = board.console.text;
    assert.equal(text.slice(text.indexOf('multicore_primes:')).replace(/"stack_used": \d+/g, '"stack_used": N'),
      'multicore_primes: core 1 counts the primes below 5000, a thread on core 0 prints them\n' +
      'primes in [0, 1000): 168\n' +
      'primes in [1000, 2000): 135\n' +
      'primes in [2000, 3000): 127\n' +
      'primes in [3000, 4000): 120\n' +
      'primes in [4000, 5000): 119\n' +
      '{ "threads": [{ "name": "printer", "stack_size": 1024, "stack_used": N}, { "name": "main", "stack_size": 1536, "stack_used": N}]}\n' +
      'primes below 5000: 669, largest 4999, blocks done on core 1: 5\n' +
      'TEST SUCCEEDED\n');
    assert.equal(board.cores[1].core.waiting, true, 'core 1 sleeps once its function has returned');
  });
});

describe('the multicore figures (bench/multicore.js)', () => {
  test('the launch and the FIFO latency are measured on bench_multicore, round by round', async () => {
    const { measureMulticore } = await import('../bench/multicore.js');
    const { launch, fifo, rounds } = measureMulticore({ rounds: 3 });
    assert.equal(rounds, 3);
    for (const s of [launch, fifo]) {
      assert.ok(Number.isInteger(s.min) && s.min > 0 && s.min <= s.median && s.median <= s.max, JSON.stringify(s));
    }
  });
});
