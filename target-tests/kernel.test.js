// Kernel start-up on the emulated board with the application image: the main
// thread as kernel_init leaves it, the first context switch, and the order of
// auto-init, boot message and main.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';
import {
  TCB, STATUS_PENDING, STATUS_RUNNING, assertFrame, hex, readByte, readHalf, readString, tcbOf,
} from './kernel_layout.js';

const IMAGE = 'periph_timer_periodic';
const LIMIT = { timeoutUs: 2_000_000 };

const MAIN_STACK_SIZE = 1536;
const MAIN_PRIORITY = 7;
const CONTROL_SPSEL = 2;
const ISR_STACK = { start: 0x20000000, end: 0x20000200 };

describe('main thread', () => {
  test('kernel_init creates it in main_stack with its control block at the top', () => {
    const board = bootBoard(IMAGE);
    board.runUntil({ symbol: 'cpu_switch_context_exit' }, LIMIT);

    const stack = board.symbol('main_stack');
    const tcb = tcbOf(board, 1);
    const end = stack + MAIN_STACK_SIZE;
    assert.equal(tcb % 4, 0);
    assert.ok(tcb + TCB.size <= end && tcb + TCB.size + 4 > end,
      `control block at ${hex(tcb)} is not the highest place in the stack ending at ${hex(end)}`);

    assert.equal(readHalf(board, tcb + TCB.pid), 1);
    assert.equal(readByte(board, tcb + TCB.priority), MAIN_PRIORITY);
    assert.equal(readByte(board, tcb + TCB.status), STATUS_PENDING);
    assert.equal(board.read32(tcb + TCB.stack_start) >>> 0, stack);
    assert.equal(board.read32(tcb + TCB.stack_size), MAIN_STACK_SIZE);
    assert.equal(readString(board, board.read32(tcb + TCB.name)), 'main');
    assert.equal(board.read32(tcb + TCB.msg_queue + 8) >>> 0, 0xffffffff, 'message queue of size 0');
    for (const field of ['wait_data', 'msg_waiters', 'msg_array']) {
      assert.equal(board.read32(tcb + TCB[field]), 0, field);
    }

    // What the kernel publishes for tools that read the thread table.
    assert.equal(readByte(board, board.symbol('_tcb_name_offset')), TCB.name);
    assert.equal(readByte(board, board.symbol('max_threads')), 33);

    assert.equal(board.read32('sched_num_threads'), 1);
    assert.equal(board.read32('runqueue_bitcache'), 1 << MAIN_PRIORITY);
    assert.equal(board.read32('sched_active_thread'), 0, 'no thread runs before the first switch');
    assert.equal(board.reg('primask') & 1, 1, 'interrupts stay masked until the first switch');
  });

  test('its stack holds the initial frame and the measurement pattern', () => {
    const board = bootBoard(IMAGE);
    board.runUntil({ symbol: 'cpu_switch_context_exit' }, LIMIT);
    const stack = board.symbol('main_stack');
    const tcb = tcbOf(board, 1);

    const sp = assertFrame(board, tcb, {
      entry: board.symbol('main_trampoline') & ~1, // even: Thumb state comes from xPSR
      arg: 0,
      taskExit: board.symbol('sched_task_exit') | 1,
    });
    assert.equal(hex(board.read32(tcb + TCB.sp)), hex(sp), 'sp points at the saved R8');
    assert.equal((sp + 36) % 8, 0, 'the exception frame starts on an 8-byte boundary');

    // Below the frame every word holds its own address.
    for (let address = stack; address < sp; address += 4) {
      assert.equal(hex(board.read32(address)), hex(address), `pattern at ${hex(address)}`);
    }
    assert.equal(board.call('thread_measure_stack_free', [stack]), sp - stack);
  });

  test('the first PendSV starts it on the process stack with its argument', () => {
    const board = bootBoard(IMAGE);
    board.runUntil({ symbol: 'main_trampoline' }, LIMIT);
    const stack = board.symbol('main_stack');
    const tcb = tcbOf(board, 1);

    assert.equal(board.reg('xpsr') & 0x3f, 0, 'thread mode');
    assert.equal(board.reg('control') & CONTROL_SPSEL, CONTROL_SPSEL, 'process stack selected');
    const psp = board.reg('psp') >>> 0;
    assert.ok(psp > stack && psp < tcb, `psp ${hex(psp)} is not inside main_stack`);
    const msp = board.reg('msp') >>> 0;
    assert.ok(msp > ISR_STACK.start && msp <= ISR_STACK.end, `msp ${hex(msp)} left the interrupt stack`);
    assert.equal(board.reg('primask') & 1, 0, 'interrupts unmasked');
    assert.equal(board.reg('r0'), 0, 'argument of main_trampoline');
    assert.equal(hex(board.reg('lr')), hex(board.symbol('sched_task_exit') | 1));

    assert.equal(board.read32('sched_active_thread') >>> 0, tcb);
    assert.equal(readHalf(board, board.symbol('sched_active_pid')), 1);
    assert.equal(readByte(board, tcb + TCB.status), STATUS_RUNNING);
  });

  test('auto-init runs before the boot message, which comes right before main', () => {
    const board = bootBoard(IMAGE);
    board.runUntil({ text: 'Help: Press s to start test, r to print it is ready\n' }, LIMIT);
    assert.doesNotMatch(board.console.text, /This is KAVU/, 'boot message before the start command');

    board.console.send('s');
    board.runUntil({ symbol: 'main' }, LIMIT);
    // The console shows bytes at line rate: the message has been handed to
    // the UART before main runs, its last bytes may still be on the line.
    assert.match(board.console.text, /START\nmain\(\): This is KAVU!/);
    board.runUntil({ text: ')\n' }, LIMIT);
    const start = board.console.text.indexOf('START\n');
    assert.match(board.console.text.slice(start), /^START\nmain\(\): This is KAVU! \(Version: [^)\n]+\)\n/);
  });
});
