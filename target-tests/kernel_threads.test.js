// Threads and scheduling on the emulated board, played by the kernel_threads
// image: one console command per scene (see its main.cpp). The mutex and the
// panics: kernel_mutex_panic.test.js.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { STATUS_PENDING, TCB, assertFrame, hex, readByte, tcbOf } from './kernel_layout.js';
import {
  DONE, IMAGE, KT_IRQ, LIMIT, SCENES, HELP, bootToScenes, play, startScene, stackReport, withoutStackUse, MAIN,
} from './kernel_scenes.js';
import { bootBoard } from './support.js';

const STATUS_SLEEPING = 2;
const STATUS_MUTEX_BLOCKED = 3;
const AUTO_INIT_ENTRY_BYTES = 4;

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
      stackReport('urgent', 1024, MAIN) +
      'main: back\n' +
      'main: peers created\n' +
      'peer1: runs\n' +
      'peer1: unlocked\n' +
      stackReport('peer1', 1024, MAIN, ['peer2', 1024]) +
      'peer2: runs\n' +
      stackReport('peer2', 1024, MAIN) +
      'main: resumed\n' +
      DONE);
  });

  test('a supervisor call switches to a more important thread, else goes on', () => {
    const { output } = play('v');
    assert.equal(withoutStackUse(output),
      'main: svc\n' +
      'svc thread: runs\n' +
      stackReport('svc', 1024, MAIN) +
      'main: after svc\n' +
      'main: continues, sp untouched\n' +
      DONE);
  });

  test('r4..r11 of both threads survive the switches between them', () => {
    const { output } = play('g');
    assert.equal(withoutStackUse(output),
      stackReport('regs', 1024, MAIN) +
      'main: r4..r11 kept\n' +
      'other: r4..r11 kept\n' +
      DONE);
  });

  test('an interrupt at any instruction of the switches keeps r4..r11 of both threads', () => {
    const board = bootToScenes();
    const snap = board.snapshot();
    const NVIC_ISER = 0xe000e100;
    // Every instruction of the switches that runs with interrupts unmasked,
    // and how often, in one play of the scene: PendSV's (the supervisor call
    // to the new thread, the hand-over back to main, the end of the other
    // thread) and the thread's own switch (main to the other thread when it
    // unlocks). Each is where an interrupt may come: at its first two
    // times, as the scene's switches in either direction reach it.
    const within = (name) => {
      const s = board.symbols.get(name);
      return (pc) => pc >= s.address && pc < s.address + s.size;
    };
    const inPendsv = within('isr_pendsv');
    const inSwitch = within('thread_arch_switch');
    const seen = new Map(); // address -> times reached unmasked
    startScene(board, 'g');
    assert.equal(board.runUntil({ symbol: '_ZN2kt15scene_registersEv' }, LIMIT).reason, 'symbol');
    const sceneEnd = (board.reg('lr') & ~1) >>> 0;
    for (let steps = 0; (board.reg('pc') & ~1) >>> 0 !== sceneEnd; steps++) {
      assert.ok(steps < 2_000_000, 'the scene did not end');
      const pc = (board.reg('pc') & ~1) >>> 0;
      if ((inPendsv(pc) || inSwitch(pc)) && (board.reg('primask') & 1) === 0) seen.set(pc, (seen.get(pc) ?? 0) + 1);
      board.step();
    }
    assert.ok([...seen.keys()].some(inPendsv) && [...seen.keys()].some(inSwitch), 'both switches ran');
    for (const [at, times] of seen) {
      for (let occurrence = 1; occurrence <= Math.min(times, 2); occurrence++) {
        board.restore(snap);
        board.write32(NVIC_ISER, 1 << KT_IRQ);
        const played = startScene(board, 'g');
        for (let n = 0; n < occurrence; n++) {
          assert.equal(board.runUntil({ address: at }, LIMIT).reason, 'address', `${hex(at)} not reached`);
        }
        assert.equal(board.reg('primask') & 1, 0, `interrupts masked at ${hex(at)}`);
        board.pendIrq(KT_IRQ);
        board.runUntil({ text: `${DONE}${SCENES}` }, LIMIT);
        assert.match(played(), /isr: end\n/, `the handler ran, interrupt at ${board.describeAddress(at)}, time ${occurrence}`);
        const text = played().replace(/isr: [a-z]+\n/g, '');
        assert.match(text, /main: r4\.\.r11 kept\nother: r4\.\.r11 kept\n/,
          `interrupt at ${board.describeAddress(at)}, time ${occurrence}:\n${text}`);
      }
    }
  });

  test('an unlock with interrupts masked switches once the thread unmasks', () => {
    // the woken thread is more important, but the caller's masked stretch
    // ends first
    const { output } = play('u');
    assert.equal(withoutStackUse(output),
      'main: unlocked, masked\n' +
      'waiter: locked\n' +
      stackReport('waiter', 1024, MAIN) +
      'main: unmasked\n' +
      DONE);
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
      stackReport('waiter', 1024, MAIN) +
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
    const RESUME_WORD = 8; // EXC_RETURN, or the return address of the thread's own switch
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
      const saved = board.read32(tcb + TCB.sp) >>> 0;
      const resumeWord = board.read32(saved + 4 * RESUME_WORD) >>> 0;
      let resume;
      if (tcb === board.read32('sched_active_thread') >>> 0) resume = board.read32((board.reg('psp') >>> 0) + 4 * FRAME_PC_WORD);
      else if (resumeWord & 0x80000000) resume = board.read32(saved + 4 * SAVED_PC_WORD);
      else resume = resumeWord & ~1; // stored by its own switch: the call's return address
      resume >>>= 0;
      board.pendIrq(KT_IRQ);
      board.runUntil({ address: resume }, LIMIT);
      assert.equal(board.read32('sched_active_thread') >>> 0, tcb, `wake ${i}: pid ${wake.pid} runs`);
      assert.equal(board.read32(ICSR) & PENDSVSET, 0, `wake ${i}: no second switch is pending`);
    }
    board.runUntil({ text: `${DONE}${SCENES}` }, LIMIT);
    assert.equal(withoutStackUse(output().slice(0, -SCENES.length)),
      'main: idle\n' +
      'main: woken, r4..r11 kept\n' +
      'a: woken, r4..r11 kept\n' + stackReport('a', 1024, MAIN, ['b', 1024]) +
      'b: woken\n' + stackReport('b', 1024, MAIN) +
      'main: woken again\n' +
      'main: busy\n' +
      'c: woken\n' + stackReport('c', 1024, MAIN) +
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
      stackReport('ender', 1024, MAIN, ['low', 192], ...new Array(29).fill(['idle', 192])) +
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
