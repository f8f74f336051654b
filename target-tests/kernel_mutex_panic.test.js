// The mutex and panics on the emulated board, played by the kernel_threads
// image: one console command per scene (see its main.cpp).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { hex, paintIsrStack, readString } from './kernel_layout.js';
import {
  DONE, IMAGE, KT_IRQ, LIMIT, bootToScenes, count, halfwordAt, panicReport, play, runToLockup, startScene,
  stackReport, withoutStackUse, MAIN,
} from './kernel_scenes.js';
import { ROOT, bootBoard } from './support.js';

const BKPT_0 = 0xbe00;
const IMAGE_SOURCE = 'target-tests/images/kernel_threads/main.cpp';
const PANIC = { ASSERT_FAIL: 3, EXPECT_FAIL: 4, STACK_OVERFLOW: 9, UNDEFINED: 10 };

/** Target of the 32-bit Thumb BL that ends just before `returnAddress`. */
function blTarget(board, returnAddress) {
  const at = (returnAddress & ~1) - 4;
  const hw1 = halfwordAt(board, at);
  const hw2 = halfwordAt(board, at + 2);
  assert.equal(hw1 & 0xf800, 0xf000, `no BL at ${hex(at)}`);
  assert.equal(hw2 & 0xd000, 0xd000, `no BL at ${hex(at)}`);
  const s = (hw1 >> 10) & 1;
  const i1 = ~(((hw2 >> 13) & 1) ^ s) & 1;
  const i2 = ~(((hw2 >> 11) & 1) ^ s) & 1;
  let offset = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3ff) << 12) | ((hw2 & 0x7ff) << 1);
  if (s) offset -= 1 << 25;
  return (at + 4 + offset) >>> 0;
}

/** The address line a failed assertion prints, checked to point behind a
 * call of _assert_panic. */
function assertAddressLine(board, text) {
  const match = /^([0-9a-f]+)\n/.exec(text);
  assert.ok(match, `no address line at the start of:\n${text}`);
  const address = parseInt(match[1], 16);
  assert.equal(address & 1, 1, 'the address keeps the Thumb bit');
  assert.equal(hex(blTarget(board, address)), hex(board.symbol('_assert_panic') & ~1));
  return match[0].length;
}

/** Line number (from 1) of the one line of the image's source holding `code`. */
function sourceLine(code) {
  const lines = readFileSync(join(ROOT, IMAGE_SOURCE), 'latin1').split('\n');
  const found = lines.flatMap((line, i) => (line.includes(code) ? [i + 1] : []));
  assert.equal(found.length, 1, `${code} should appear once in ${IMAGE_SOURCE}`);
  return found[0];
}

describe('mutex', () => {
  test('waiters are woken by priority, then by arrival; unlocked twice stays unlocked', () => {
    const { output } = play('o');
    assert.equal(withoutStackUse(output),
      'main: unlock\np3a: woken\n' + stackReport('p3a', 1024, MAIN, ['p5', 1024], ['p3b', 1024]) +
      'main: unlock\np3b: woken\n' + stackReport('p3b', 1024, MAIN, ['p5', 1024]) +
      'main: unlock\np5: woken\n' + stackReport('p5', 1024, MAIN) +
      'main: queue ffffffff\n' +
      'main: unlocked twice, queue 00000000\n' +
      DONE);
  });

  test('a blocking lock before the first thread runs is a failed assertion', () => {
    const board = bootBoard(IMAGE);
    board.runUntil({ symbol: 'kernel_init' }, LIMIT);
    const mark = board.console.text.length;
    board.setReg('pc', board.symbol('kt_lock_before_start') & ~1);
    runToLockup(board);

    const text = board.console.text.slice(mark);
    const rest = text.slice(assertAddressLine(board, text));
    assert.ok(rest.startsWith('panic_app: 3 FAILED ASSERTION.\n' + panicReport('FAILED ASSERTION.')),
      `unexpected report:\n${rest}`);
  });
});

describe('panic', () => {
  // A lock that would block where no thread can wait: the non-blocking lock
  // and the unlock still work there, the blocking one panics.
  const cannotBlock = [
    { command: 'm', who: 'masked', tail: '' },
    { command: 'h', who: 'isr', tail: `Inside isr ${KT_IRQ}\n` },
  ];
  for (const { command, who, tail } of cannotBlock) {
    test(`a blocking lock ${who === 'isr' ? 'in an interrupt handler' : 'with interrupts masked'} panics`, () => {
      const board = bootToScenes();
      const output = startScene(board, command);
      runToLockup(board);
      const text = output();
      const message = 'MUTEX LOCK WOULD BLOCK WITH INTERRUPTS MASKED OR IN A HANDLER';
      const expected =
        `${who}: trylock refused\n${who}: unlocked, queue 00000000\n${who}: trylock taken\n` +
        `panic_app: 0 ${message}\n` + panicReport(message) + tail;
      assert.ok(text.startsWith(expected), `unexpected output:\n${text}`);
      assert.equal(count(text, '*** KAVU kernel panic'), 1);
      assert.doesNotMatch(text, /went past|went on/);
    });
  }

  // The switch finds the marker overwritten when the thread blocks and the
  // core would idle (x), or when a more important thread preempts it (y).
  for (const [command, way] of [['x', 'blocks'], ['y', 'is preempted']]) {
    test(`an overwritten stack marker is reported when the thread ${way}`, () => {
      const board = bootToScenes();
      const unusedIsrStack = paintIsrStack(board);
      const output = startScene(board, command);
      board.runUntil({ symbol: 'core_panic' }, LIMIT);
      assert.equal(board.reg('r0'), PANIC.STACK_OVERFLOW);
      assert.equal(readString(board, board.reg('r1')), 'STACK OVERFLOW');
      runToLockup(board);

      const text = output();
      assert.ok(text.startsWith(
        'main: overwrites its marker\n' +
        'scheduler(): stack overflow detected, pid=1\n' +
        'panic_app: 9 STACK OVERFLOW\n' +
        panicReport('STACK OVERFLOW') +
        'Inside isr -2\n'), `unexpected output:\n${text}`);
      assert.equal(count(text, '*** KAVU kernel panic'), 1);
      assert.doesNotMatch(text, /not stopped|urgent: runs/);
      // The report, its breakpoint's fault report and the second panic run
      // nested on the interrupt stack, below the context switch.
      const left = unusedIsrStack();
      assert.ok(left >= 128, `${left} bytes of the interrupt stack left`);
    });
  }

  test('a failed assertion prints the caller address and the report', () => {
    const board = bootToScenes();
    const output = startScene(board, 'a');
    runToLockup(board);
    const text = output();
    assert.ok(text.startsWith('main: assert\n'), text);
    const rest = text.slice('main: assert\n'.length);
    const after = rest.slice(assertAddressLine(board, rest));
    assert.ok(after.startsWith('panic_app: 3 FAILED ASSERTION.\n' + panicReport('FAILED ASSERTION.')),
      `unexpected report:\n${after}`);
    assert.doesNotMatch(text, /went past/);
  });

  test('a failed expect prints its source position and the report', () => {
    const board = bootToScenes();
    const output = startScene(board, 'e');
    board.runUntil({ symbol: 'core_panic' }, LIMIT);
    assert.equal(board.reg('r0'), PANIC.EXPECT_FAIL);
    runToLockup(board);
    const text = output();
    const position = `${IMAGE_SOURCE}:${sourceLine('expect(kt_assert_condition);')}`;
    assert.ok(text.startsWith(
      'main: expect\n' +
      `${position} => failed condition\n` +
      'panic_app: 4 CONDITION FAILED.\n' +
      panicReport('CONDITION FAILED.')), `unexpected output:\n${text}`);
    assert.doesNotMatch(text, /went past/);
  });

  test('panic_app runs once and a second panic prints no second report', () => {
    const board = bootToScenes();
    const output = startScene(board, 'k');
    runToLockup(board);
    const text = output();
    // Without a debugger the breakpoint of the first panic becomes a hard
    // fault, whose report ends in a second panic.
    assert.ok(text.startsWith('panic_app: 10 kernel scene panic\n' + panicReport('kernel scene panic')),
      `unexpected output:\n${text}`);
    assert.equal(count(text, 'panic_app:'), 1);
    assert.equal(count(text, '*** KAVU kernel panic'), 1);
    // A lockup ends the run while the last bytes may still be on the line.
    assert.match(text, /\nInside isr -13\n?$/, `the hard fault's panic is missing:\n${text}`);
    assert.equal(board.reg('primask') & 1, 1, 'interrupts masked');
  });

  test('with a debugger the panic halts at the breakpoint, then powers off masked', () => {
    const board = bootToScenes();
    board.debuggerAttached = true;
    const output = startScene(board, 'k');
    const halt = board.runUntil({ idle: true }, LIMIT);
    assert.equal(halt.reason, 'halt');
    assert.equal(halfwordAt(board, halt.pc), BKPT_0, `no breakpoint at ${hex(halt.pc)}`);
    assert.ok(output().startsWith('panic_app: 10 kernel scene panic\n*** KAVU kernel panic:\n'), output());

    // Resume behind the breakpoint, as a debugger user would.
    board.setReg('pc', halt.pc + 2);
    const end = board.runUntil({ idle: true }, LIMIT);
    assert.equal(end.reason, 'halted');
    const pmOff = board.symbol('pm_off');
    assert.ok(end.pc >= pmOff && end.pc < pmOff + 0x20, `stopped at ${hex(end.pc)}, not in pm_off`);
    assert.equal(board.reg('primask') & 1, 1, 'interrupts masked');
    assert.equal(output(), 'panic_app: 10 kernel scene panic\n' + panicReport('kernel scene panic'));
  });

  test('a panic raised inside panic_app prints no report at all', () => {
    const board = bootToScenes();
    const output = startScene(board, 'n');
    runToLockup(board);
    const text = output();
    assert.ok(text.startsWith('panic_app: 10 outer panic\n'), text);
    assert.equal(count(text, 'panic_app:'), 1);
    assert.equal(count(text, '*** KAVU kernel panic'), 0);
  });
});
