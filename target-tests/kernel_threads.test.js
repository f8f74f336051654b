// Threads, scheduling, the mutex and panics on the emulated board, played by
// the kernel_threads image: one console command per scene (see its main.cpp).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, bootBoard } from './support.js';
import { STATUS_PENDING, TCB, assertFrame, hex, paintIsrStack, readByte, readString, tcbOf } from './kernel_layout.js';

const IMAGE = 'kernel_threads';
const LIMIT = { timeoutUs: 2_000_000 };
const SCENES = 'Kernel scenes: p i v g o l f w r m h x y a e k n\n';
const DONE = 'scene done\n';
const HELP = 'Help: Press s to start test, r to print it is ready\n';
const KT_IRQ = 26;
const STATUS_SLEEPING = 2;
const STATUS_MUTEX_BLOCKED = 3;
const BKPT_0 = 0xbe00;
const BX_R1 = 0x4708;
const IMAGE_SOURCE = 'target-tests/images/kernel_threads/main.cpp';
const AUTO_INIT_ENTRY_BYTES = 4;
const PANIC = { ASSERT_FAIL: 3, EXPECT_FAIL: 4, STACK_OVERFLOW: 9, UNDEFINED: 10 };

const panicReport = (message) => `*** KAVU kernel panic:\n${message}\n\n*** halted.\n\n`;
const stackReport = (name, size) => `{ "threads": [{ "name": "${name}", "stack_size": ${size}, "stack_used": N}]}\n`;

/** Replaces the measured stack use, which depends on the code, by N. */
function withoutStackUse(text) {
  return text.replace(/"stack_used": (\d+)\}/g, (_, used) => {
    assert.ok(Number(used) > 0, `stack_used ${used}`);
    return '"stack_used": N}';
  });
}

function count(text, piece) {
  return text.split(piece).length - 1;
}

/** Boots the image, starts it and waits for its list of scenes. */
function bootToScenes() {
  const board = bootBoard(IMAGE);
  board.runUntil({ text: HELP }, LIMIT);
  board.console.send('s');
  board.runUntil({ text: SCENES }, LIMIT);
  return board;
}

/** Sends the scene's command; returns a function giving the output since. */
function startScene(board, command) {
  const mark = board.console.text.length;
  board.console.send(command);
  return () => board.console.text.slice(mark);
}

/** Plays a scene that ends normally; returns its output. */
function play(command) {
  const board = bootToScenes();
  const output = startScene(board, command);
  board.runUntil({ text: `${DONE}${SCENES}` }, LIMIT);
  return { board, output: output().slice(0, -SCENES.length) };
}

/** Runs until the core locks up, the end of a panic without a debugger. */
function runToLockup(board) {
  const result = board.runUntil({ idle: true }, LIMIT);
  assert.equal(result.reason, 'lockup', `expected a lockup, run ended with ${result.reason}`);
}

function halfwordAt(board, address) {
  const [lo, hi] = board.readBytes(address, 2);
  return lo | (hi << 8);
}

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

describe('start-up of the scene image', () => {
  test('auto-init runs its table by priority around the start synchronisation', () => {
    const board = bootBoard(IMAGE);
    // The first entry comes from a C source and counts the table through
    // its markers, as the linker placed them.
    const entries = (board.symbol('auto_init_xfa_end') - board.symbol('auto_init_xfa')) / AUTO_INIT_ENTRY_BYTES;
    assert.equal(entries, 3, 'the two entries of the image and the start synchronisation');
    board.runUntil({ text: HELP }, LIMIT);
    assert.equal(board.console.text, `auto_init: 0100 of ${entries}\n${HELP}`);

    board.console.send('s');
    board.runUntil({ text: SCENES }, LIMIT);
    assert.match(board.console.text.slice(board.console.text.indexOf('START\n')),
      /^START\nauto_init: 2000\nmain\(\): This is KAVU! \(Version: [^)\n]+\)\nKernel scenes/);
  });
});

describe('scheduling', () => {
  test('a more important thread runs at once, equal ones first come first served', () => {
    const { output } = play('p');
    assert.equal(withoutStackUse(output),
      'main: create urgent\n' +
      'urgent: runs, arg arg-ok\n' +
      stackReport('urgent', 1024) +
      'main: back\n' +
      'main: peers created\n' +
      'peer1: runs\n' +
      'peer1: unlocked\n' +
      stackReport('peer1', 1024) +
      'peer2: runs\n' +
      stackReport('peer2', 1024) +
      'main: resumed\n' +
      DONE);
  });

  test('a supervisor call switches to a more important thread, else goes on', () => {
    const { output } = play('v');
    assert.equal(withoutStackUse(output),
      'main: svc\n' +
      'svc thread: runs\n' +
      stackReport('svc', 1024) +
      'main: after svc\n' +
      'main: continues, sp untouched\n' +
      DONE);
  });

  test('r4..r11 of both threads survive the switches between them', () => {
    const { output } = play('g');
    assert.equal(withoutStackUse(output),
      stackReport('regs', 1024) +
      'main: r4..r11 kept\n' +
      'other: r4..r11 kept\n' +
      DONE);
  });

  test('an interrupt at any instruction of the save and restore keeps r4..r11 of both threads', () => {
    const board = bootToScenes();
    const snap = board.snapshot();
    // The stretch of the switch that runs with interrupts unmasked: from
    // reading PSP for the save to the exception return of the restore.
    const pendsv = board.symbol('isr_pendsv');
    const is32 = (hw) => (hw >> 11) >= 0x1d;
    const instructions = [];
    let address = pendsv;
    while (!(halfwordAt(board, address) === 0xf3ef && (halfwordAt(board, address + 2) & 0xff) === 0x09)) address += 2;
    for (;;) {
      instructions.push(address);
      const hw = halfwordAt(board, address);
      if (hw === BX_R1) break;
      address += is32(hw) ? 4 : 2;
      assert.ok(address < pendsv + 0x100, 'no exception return after the save');
    }
    const NVIC_ISER = 0xe000e100;
    // The scene's first switch stores main and restores the other thread,
    // its second the reverse: the interrupt comes at either.
    for (const at of instructions) {
      for (const switchNumber of [1, 2]) {
        board.restore(snap);
        board.write32(NVIC_ISER, 1 << KT_IRQ);
        const output = startScene(board, 'g');
        for (let n = 0; n < switchNumber; n++) {
          assert.equal(board.runUntil({ address: at }, LIMIT).reason, 'address', `${hex(at)} not reached`);
        }
        assert.equal(board.reg('primask') & 1, 0, `interrupts masked at ${hex(at)}`);
        board.pendIrq(KT_IRQ);
        board.runUntil({ text: `${DONE}${SCENES}` }, LIMIT);
        assert.match(output(), /isr: end\n/, 'the handler ran');
        const text = output().replace(/isr: [a-z]+\n/g, '');
        assert.match(text, /main: r4\.\.r11 kept\nother: r4\.\.r11 kept\n/,
          `interrupt at ${hex(at)} in switch ${switchNumber}:\n${text}`);
      }
    }
  });

  test('an unlock in a handler switches once, after the handler ends', () => {
    const board = bootToScenes();
    const output = startScene(board, 'i');
    const waiter = 2; // the scene's first thread after main
    board.runUntil({ symbol: 'isr_swi0' }, LIMIT);
    const tcb = tcbOf(board, waiter);
    assert.equal(readByte(board, tcb + TCB.status), STATUS_MUTEX_BLOCKED);

    // Every switch goes through PendSV, which cannot preempt the handler:
    // the first one after the handler's entry follows its end.
    board.runUntil({ symbol: 'isr_pendsv' }, LIMIT);
    assert.equal(board.read32('sched_context_switch_request'), 1, 'the handler asked for the switch');
    assert.equal(readByte(board, tcb + TCB.status), STATUS_PENDING);
    assert.notEqual(board.read32('sched_active_thread') >>> 0, tcb);

    // The next PendSV is the waiter's own end: it ran after one switch.
    board.runUntil({ symbol: 'isr_pendsv' }, LIMIT);
    assert.equal(board.read32(board.symbol('sched_threads') + 4 * waiter), 0, 'the waiter has ended');

    board.runUntil({ text: `${DONE}${SCENES}` }, LIMIT);
    assert.equal(withoutStackUse(output().slice(0, -SCENES.length)),
      'waiter: lock\n' +
      'main: pend irq\n' +
      'isr: unlock\n' +
      'isr: end\n' +
      'waiter: locked, queue ffffffff\n' +
      stackReport('waiter', 1024) +
      'main: after irq\n' +
      DONE);
  });

  test('an interrupt wakes a thread with one switch, from the idle core and into a busy thread', () => {
    const board = bootToScenes();
    const output = startScene(board, 'w');
    // The command byte takes a while on the line: wait for the scene.
    board.runUntil({ text: 'main: idle\n' }, LIMIT);
    const ICSR = 0xe000ed04;
    const PENDSVSET = 1 << 28;
    const SAVED_PC_WORD = 15;
    const FRAME_PC_WORD = 6;
    // The threads each KT_IRQ of the scene wakes, by id: main (the thread
    // that blocked last), a and b (not the last), main, then c (reusing the
    // id of a, which has ended) while main is busy.
    const wakes = [
      { pid: 1, idle: true }, { pid: 2, idle: true }, { pid: 3, idle: true },
      { pid: 1, idle: true }, { pid: 2, idle: false },
    ];
    for (const [i, wake] of wakes.entries()) {
      if (wake.idle) assert.equal(board.runUntil({ idle: true }, LIMIT).reason, 'idle', `wake ${i}`);
      else board.runUntil({ text: 'main: busy\n' }, LIMIT);
      // Where the thread goes on: its saved context, or, for the thread
      // that blocked last (the idle switch has not saved it), its
      // exception frame on the process stack.
      const tcb = tcbOf(board, wake.pid);
      const resume = (tcb === board.read32('sched_active_thread') >>> 0
        ? board.read32((board.reg('psp') >>> 0) + 4 * FRAME_PC_WORD)
        : board.read32((board.read32(tcb + TCB.sp) >>> 0) + 4 * SAVED_PC_WORD)) >>> 0;
      board.pendIrq(KT_IRQ);
      board.runUntil({ address: resume }, LIMIT);
      assert.equal(board.read32('sched_active_thread') >>> 0, tcb, `wake ${i}: pid ${wake.pid} runs`);
      assert.equal(board.read32(ICSR) & PENDSVSET, 0, `wake ${i}: no second switch is pending`);
    }
    board.runUntil({ text: `${DONE}${SCENES}` }, LIMIT);
    assert.equal(withoutStackUse(output().slice(0, -SCENES.length)),
      'main: idle\n' +
      'main: woken\n' +
      'a: woken\n' + stackReport('a', 1024) +
      'b: woken\n' + stackReport('b', 1024) +
      'main: woken again\n' +
      'main: busy\n' +
      'c: woken\n' + stackReport('c', 1024) +
      DONE);
  });

  test('a thread that returns is removed; the idle core still serves interrupts', () => {
    const board = bootToScenes();
    const output = startScene(board, 'r');
    assert.equal(board.runUntil({ idle: true }, LIMIT).reason, 'idle');
    assert.equal(withoutStackUse(output()), 'main: returns\n' + stackReport('main', 1536));

    assert.equal(board.read32('sched_active_thread'), 0);
    assert.equal(board.read32(board.symbol('sched_threads') + 4), 0, 'id 1 is free');
    assert.equal(board.read32('sched_num_threads'), 0);
    assert.equal(board.read32('runqueue_bitcache'), 0);

    for (let i = 1; i <= 2; i++) {
      board.pendIrq(KT_IRQ);
      board.runUntil({ text: 'isr: served\n'.repeat(i) }, LIMIT);
      assert.equal(board.runUntil({ idle: true }, LIMIT).reason, 'idle');
    }
    assert.equal(withoutStackUse(output()), 'main: returns\n' + stackReport('main', 1536) + 'isr: served\n'.repeat(2));
  });
});

describe('mutex', () => {
  test('waiters are woken by priority, then by arrival; unlocked twice stays unlocked', () => {
    const { output } = play('o');
    assert.equal(withoutStackUse(output),
      'main: unlock\np3a: woken\n' + stackReport('p3a', 1024) +
      'main: unlock\np3b: woken\n' + stackReport('p3b', 1024) +
      'main: unlock\np5: woken\n' + stackReport('p5', 1024) +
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

describe('thread creation', () => {
  test('priority 16, a stack too small for the frame and the 33rd thread are refused; the lowest free id is reused', () => {
    const board = bootToScenes();
    const guard = board.symbol('kt_tiny');
    const GUARD_BYTES = 128;
    const GUARD_BYTE = 0xa5;
    board.writeBytes(guard, new Array(GUARD_BYTES).fill(GUARD_BYTE));
    const text = startScene(board, 'l');
    board.runUntil({ text: `${DONE}${SCENES}` }, LIMIT);
    const output = text().slice(0, -SCENES.length);
    assert.deepEqual(Array.from(board.readBytes(guard, GUARD_BYTES)), new Array(GUARD_BYTES).fill(GUARD_BYTE),
      'nothing written below the 16-byte stack');
    assert.equal(withoutStackUse(output),
      '16-byte stack: -22\n' +
      'priority 16: -22\n' +
      'priority 15: 2\n' +
      'threads: 32\n' +
      '33rd: -139\n' +
      stackReport('ender', 1024) +
      'after end: 31 threads, name of 10: (none)\n' +
      'reused: 10\n' +
      DONE);
  });

  test('the initial frame of a new thread, with and without the alignment filler', () => {
    const { board, output } = play('f');
    const match = /^frames: (\d+) (\d+)\n/.exec(output);
    assert.ok(match, output);
    const cases = [
      { pid: Number(match[1]), arg: 0xa1a1a1a1, markerOn8: false, stacktest: false },
      { pid: Number(match[2]), arg: 0xb2b2b2b2, markerOn8: true, stacktest: true },
    ];
    for (const c of cases) {
      const tcb = tcbOf(board, c.pid);
      assert.equal((tcb - 4) % 8 === 0, c.markerOn8, `marker of pid ${c.pid} at ${hex(tcb - 4)}`);
      const sp = assertFrame(board, tcb, {
        entry: board.symbol('kt_frame_fn') & ~1, // even: Thumb state comes from xPSR
        arg: c.arg,
        taskExit: board.symbol('sched_task_exit') | 1,
      });
      assert.equal(hex(board.read32(tcb + TCB.sp)), hex(sp));
      assert.equal((sp + 36) % 8, 0, 'R0, the start of the exception frame, on an 8-byte boundary');
      assert.equal(readByte(board, tcb + TCB.status), STATUS_SLEEPING);

      const start = board.read32(tcb + TCB.stack_start) >>> 0;
      assert.equal(hex(board.read32(start)), hex(start), 'overflow marker');
      const patternEnd = c.stacktest ? sp : start + 4;
      for (let address = start; address < patternEnd; address += 4) {
        assert.equal(hex(board.read32(address)), hex(address), `pattern at ${hex(address)}`);
      }
      if (!c.stacktest) assert.equal(board.read32(start + 4), 0, 'no pattern without the flag');
    }
    assert.equal(board.read32('runqueue_bitcache') & (1 << 6), 0, 'sleeping threads are not runnable');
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
