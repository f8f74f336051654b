// The board's run: emulated time, sleeping, idle and halted for good, and
// run errors. The boot path is in board-boot.test.js, the memory map as the
// core sees it in board-memory.test.js.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Board, ROSC_HZ } from '../src/board.js';
import { flashImage, ramProgram, UART_LIB, VECTORS, HANDLERS } from './core-asm.js';

const CLK_SYS_DIV = 0x40008040;

function ramBoard(source) {
  return new Board({ elf: ramProgram(source), startInRam: true });
}

describe('emulated time', () => {
  it('the cycle time follows clk_sys, and time stays continuous across a change', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =${CLK_SYS_DIV}
  ldr r1, =0x200               @ clk_sys = clk_ref / 2
.global before
before:
  str r1, [r0]
.global after
after:
  movs r2, #200
1:subs r2, #1
  bne 1b
.global later
later:
  b later
  .ltorg`);
    const slow = 1e9 / ROSC_HZ;
    assert.equal(board.cycleNanos, slow);
    board.runUntil({ symbol: 'before' }, { timeoutUs: 1000 });
    const t0 = board.nanos;
    const c0 = board.cycles;
    board.runUntil({ symbol: 'after' }, { timeoutUs: 1000 });
    assert.equal(board.cycleNanos, 2 * slow);
    const t1 = board.nanos;
    const c1 = board.cycles;
    const storeNanos = t1 - t0;
    assert.ok(storeNanos >= (c1 - c0) * slow - 1e-6 && storeNanos <= (c1 - c0) * 2 * slow + 1e-6, 'no jump at the change');
    board.runUntil({ symbol: 'later' }, { timeoutUs: 1000 });
    assert.ok(Math.abs(board.nanos - t1 - (board.cycles - c1) * 2 * slow) < 1e-6);
  });

  it('a sleeping core skips to the next alarm, never past it, and executes nothing meanwhile', () => {
    const board = ramBoard(`
.thumb_func
main:
  cpsid i
  movs r4, #0
1:wfi
  adds r4, #1
  b 1b`);
    const due = 1_234_567; // ns
    let seen = null;
    board.clock.createAlarm(() => {
      seen = { nanos: board.nanos, cycles: board.cycles };
    }).schedule(due);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 10_000 }).reason, 'idle');
    assert.equal(seen.nanos, due, 'the callback reads its own due time');
    const period = board.cycleNanos;
    assert.ok(seen.cycles * period >= due && (seen.cycles - 1) * period < due, 'first cycle at or after the due time');
    assert.equal(board.reg('r4'), 0, 'the WFI never ended');
  });

  it('an alarm that raises an interrupt wakes the core at that moment', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =0xe000e100
  ldr r1, =(1 << 26)
  str r1, [r0]
1:wfi
  b 1b
  .ltorg`);
    let cyclesAtAlarm = 0;
    board.clock.createAlarm(() => {
      cyclesAtAlarm = board.cycles;
      board.setIrq(26, true);
    }).schedule(500_000);
    board.runUntil({ symbol: 'irq_handler' }, { timeoutUs: 10_000 });
    assert.equal(board.cycles, cyclesAtAlarm + 15);
  });

  it('an alarm scheduled from a callback keeps the exact period although execution overshoots', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =0x20001000
1:ldm r0!, {r1, r2, r3, r4, r5, r6, r7}   @ eight cycles each, so deadlines are overshot
  subs r0, #28
  b 1b
  .ltorg`);
    const times = [];
    const period = 1001; // ns: not a multiple of the cycle time
    const alarm = board.clock.createAlarm(() => {
      times.push(board.nanos);
      if (times.length < 20) alarm.schedule(period);
    });
    alarm.schedule(period);
    assert.throws(() => board.runUntil({ idle: true }, { timeoutUs: 100 }), /not reached within 100 µs/);
    assert.deepEqual(times, times.map((_, i) => (i + 1) * period));
  });
});

describe('the end of a run', () => {
  it('idle for good: asleep with nothing scheduled that could wake it', () => {
    const board = ramBoard(`
.thumb_func
main:
1:wfi
  b 1b`);
    let fired = false;
    board.clock.createAlarm(() => {
      fired = true;
    }).schedule(5e6);
    const result = board.runUntil({ idle: true }, { timeoutUs: 100_000 });
    assert.equal(result.reason, 'idle');
    assert.ok(fired, 'time moved on to the last event first');
    assert.ok(result.micros >= 5000 && result.micros < 5100);
  });

  it('halted for good (masked branch to itself) only once the console has shown everything', () => {
    const board = new Board({
      elf: flashImage(`
${VECTORS}
.thumb_func
.global _start
_start:
  bl uart_init
  adr r0, bye
  bl puts
  cpsid i
.global off
off:
  b off
.align 2
bye: .asciz "*** halted.\\n\\n"
.align 2
${HANDLERS}
${UART_LIB}`).elf,
    });
    const result = board.runUntil({ idle: true }, { timeoutUs: 100_000 });
    assert.equal(result.reason, 'halted');
    assert.equal(result.pc, board.symbol('off'));
    assert.equal(board.console.text, '*** halted.\n\n');
  });

  // Prints `text`, then faults; the HardFault handler's BKPT locks the core up.
  const lockupAfter = (text) =>
    new Board({
      elf: flashImage(`
${VECTORS}
.thumb_func
.global _start
_start:
  bl uart_init
  adr r0, last
  bl puts
  udf #0
.align 2
last: .asciz ${JSON.stringify(text)}
.align 2
${HANDLERS.replace('hard_fault: b .', 'hard_fault: bkpt #0')}
${UART_LIB}`).elf,
    });

  it('a lockup ends the run once the console has shown what was on its way', () => {
    const board = lockupAfter('Inside isr -13\n');
    const result = board.runUntil({ idle: true }, { timeoutUs: 100_000 });
    assert.equal(result.reason, 'lockup');
    assert.equal(result.pc, board.symbol('hard_fault'));
    assert.equal(board.console.text, 'Inside isr -13\n');
  });

  it('a lockup is told at its own time, and blocks that keep events scheduled do not hold the run', () => {
    const board = lockupAfter('bye\n');
    // A block with an event every 100 µs, for ever.
    const tick = board.clock.createAlarm(() => tick.schedule(100_000));
    tick.schedule(100_000);
    const result = board.runUntil({ idle: true }, { timeoutUs: 1_000_000 });
    assert.equal(result.reason, 'lockup');
    assert.equal(board.console.text, 'bye\n', 'the last character reached the console');
    assert.ok(result.micros < 20_000, `locked up at ${result.micros} µs, not at the end of the time given`);
    assert.ok(board.clock.micros - result.micros < 200, 'the run ended right after the last character');
  });

  it('a run error stops the run and every later one', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =0xe000ed0c
  ldr r1, =0x05fa0004           @ AIRCR: VECTKEY, SYSRESETREQ
  str r1, [r0]
  b main
  .ltorg`);
    const first = board.runUntil({ idle: true }, { timeoutUs: 1000 });
    assert.equal(first.reason, 'error');
    assert.match(first.message, /system reset/);
    const again = board.runUntil({ idle: true }, { timeoutUs: 1000 });
    assert.deepEqual([again.reason, again.message], [first.reason, first.message]);
  });
});
