// Exceptions of the Cortex-M0+ (ARMv6-M): NMI, entry latency, EXC_RETURN,
// SLEEPONEXIT, priorities and level-sensitive NVIC lines. Sleep and wake-up
// are in exceptions-sleep.test.js, the SCB/NVIC registers and the program
// status registers in exceptions-registers.test.js.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { NVIC_ISPR, NVIC_ICPR, NVIC_IPR0, ICSR, SCR, COUNTER, COUNTING_HANDLER, boardFor, enableLines } from './exceptions-fixture.js';

describe('NMI', () => {
  it('is taken with PRIMASK set, stacking the interrupted instruction', () => {
    const board = boardFor(`
.thumb_func
main:
  cpsid i
.global loop
loop:
  adds r0, #1
  b loop`);
    board.runUntil({ symbol: 'loop' }, { timeoutUs: 1000 });
    board.raiseNmi();
    assert.equal(board.runUntil({ symbol: 'nmi_handler' }, { timeoutUs: 1000 }).reason, 'symbol');
    assert.equal(board.read32(board.reg('msp') + 24), board.symbol('loop'));
    assert.equal(board.reg('xpsr') & 0x1ff, 2);
  });

  it('pended again inside its handler, it is taken once that handler has returned', () => {
    // COUNTER: entries; COUNTER + 4: handlers finished; COUNTER + 8: finished when the second began.
    const board = boardFor(`
.thumb_func
main:
  ldr r0, =${ICSR}
  ldr r1, =0x80000000
  str r1, [r0]
.global done
done:
  b done
.thumb_func
.global nmi_handler
nmi_handler:
  ldr r2, =${COUNTER}
  ldr r3, [r2]
  adds r3, #1
  str r3, [r2]
  lsls r3, #2
  ldr r1, [r2, #4]
  str r1, [r2, r3]
  cmp r3, #4
  bne 1f
  ldr r0, =${ICSR}
  ldr r1, =0x80000000
  str r1, [r0]
  nop
  nop
1:
  ldr r1, [r2, #4]
  adds r1, #1
  str r1, [r2, #4]
  bx lr
  .ltorg`);
    board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
    board.runFor(board.nanos + 100_000);
    assert.equal(board.read32(COUNTER), 2, 'two entries');
    assert.equal(board.read32(COUNTER + 8), 1, 'the second after the first had finished');
    assert.equal(board.reg('xpsr') & 0x1ff, 0, 'back in thread mode');
  });

  it('pended inside an NMI handler that spins, it leaves the core halted for good', () => {
    const board = boardFor(`
.thumb_func
main:
  ldr r0, =${ICSR}
  ldr r1, =0x80000000
  str r1, [r0]
  b .
.thumb_func
.global nmi_handler
nmi_handler:
  ldr r0, =${ICSR}
  ldr r1, =0x80000000
  str r1, [r0]
.global spin
spin:
  b spin
  .ltorg`);
    const result = board.runUntil({ idle: true }, { timeoutUs: 10_000 });
    assert.equal(result.reason, 'halted');
    assert.equal(result.pc, board.symbol('spin'));
  });

  it('reaches a core halted in the power-off loop', () => {
    const board = boardFor(`
.thumb_func
main:
  cpsid i
.global off
off:
  b off`);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 10_000 }).reason, 'halted');
    board.raiseNmi();
    assert.equal(board.runUntil({ symbol: 'nmi_handler' }, { timeoutUs: 1000 }).reason, 'symbol');
  });
});

describe('exception entry', () => {
  for (const [name, raise] of [
    ['interrupt line', (b) => b.pendIrq(26)],
    ['NMI', (b) => b.raiseNmi()],
  ]) {
    it(`${name}: the handler's first instruction starts 15 cycles after the interrupt`, () => {
      const board = boardFor(`
.thumb_func
main:
  ${enableLines(1 << 26)}
.global spot
spot:
  adds r0, #1
  b spot
  .ltorg
.thumb_func
.global nmi_handler
nmi_handler:
  b nmi_handler
${COUNTING_HANDLER}`);
      board.runUntil({ symbol: 'spot' }, { timeoutUs: 1000 });
      const before = board.cycles;
      raise(board);
      board.runUntil({ symbol: name === 'NMI' ? 'nmi_handler' : 'irq_handler' }, { timeoutUs: 1000 });
      assert.equal(board.cycles - before, 15);
    });
  }

  it('an invalid EXC_RETURN takes HardFault at the returning instruction', () => {
    const board = boardFor(`
.thumb_func
main:
  svc #0
  b .
.thumb_func
.global svc_handler
svc_handler:
  ldr r0, =0xfffffff5
.global bad_return
bad_return:
  bx r0
  .ltorg`);
    board.runUntil({ symbol: 'hard_fault' }, { timeoutUs: 1000 });
    assert.equal(board.lastFault.kind, 'exc-return');
    assert.equal(board.read32(board.reg('msp') + 24), board.symbol('bad_return'));
  });

  it('SLEEPONEXIT: returning to thread mode sleeps instead of running thread code', () => {
    const board = boardFor(`
.thumb_func
main:
  ${enableLines(1 << 26)}
  ldr r0, =${SCR}
  movs r1, #2
  str r1, [r0]
  ldr r2, =${COUNTER + 4}
.global thread_loop
thread_loop:
  ldr r1, [r2]
  adds r1, #1
  str r1, [r2]
  b thread_loop
  .ltorg
${COUNTING_HANDLER}`);
    board.runUntil({ symbol: 'thread_loop' }, { timeoutUs: 1000 });
    board.pendIrq(26);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'idle');
    assert.equal(board.read32(COUNTER), 1);
    assert.equal(board.read32(COUNTER + 4), 0, 'no thread instruction after the return');
  });
});

describe('priorities', () => {
  // Line 26's handler pends line 27 and logs entry (IPSR) and exit (IPSR + 100).
  const program = (prio26, prio27) => `
.thumb_func
main:
  ldr r0, =${COUNTER}
  ldr r1, =${COUNTER + 4}
  str r1, [r0]
  ldr r0, =${NVIC_IPR0 + 24}
  ldr r1, =${(prio26 << 16) | (prio27 << 24)}
  str r1, [r0]
  ${enableLines((1 << 26) | (1 << 27))}
  ldr r0, =${NVIC_ISPR}
  ldr r1, =${1 << 26}
  str r1, [r0]
.global done
done:
  wfi
  b done
.thumb_func
log:
  ldr r1, =${COUNTER}
  ldr r2, [r1]
  str r0, [r2]
  adds r2, #4
  str r2, [r1]
  bx lr
.thumb_func
.global irq_handler
irq_handler:
  push {lr}
  mrs r0, ipsr
  bl log
  mrs r0, ipsr
  cmp r0, #42
  bne 1f
  ldr r1, =${NVIC_ISPR}
  ldr r2, =${1 << 27}
  str r2, [r1]
1:mrs r0, ipsr
  adds r0, #100
  bl log
  pop {pc}
  .ltorg`;
  const cases = [
    { name: 'a higher priority preempts at once', p26: 0x80, p27: 0x40, order: [42, 43, 143, 142] },
    { name: 'equal priority waits for the handler to return', p26: 0x40, p27: 0x40, order: [42, 142, 43, 143] },
    { name: 'a lower priority waits for the handler to return', p26: 0x40, p27: 0xc0, order: [42, 142, 43, 143] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const board = boardFor(program(c.p26, c.p27));
      assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'idle');
      const log = [0, 1, 2, 3].map((i) => board.read32(COUNTER + 4 + 4 * i));
      assert.deepEqual(log, c.order);
    });
  }
});

describe('NVIC lines are level-sensitive with a pending latch', () => {
  const program = `
.thumb_func
main:
  ${enableLines(1 << 26)}
.global idle_loop
idle_loop:
  wfi
  b idle_loop
  .ltorg
${COUNTING_HANDLER}`;

  it('a line held high re-enters its handler after every return; low, it stops', () => {
    const board = boardFor(program);
    board.runUntil({ idle: true }, { timeoutUs: 1000 });
    board.setIrq(26, true);
    board.runUntil({ symbol: 'irq_handler' }, { timeoutUs: 1000 });
    board.runUntil({ symbol: 'irq_handler' }, { timeoutUs: 1000 });
    board.runUntil({ symbol: 'irq_handler' }, { timeoutUs: 1000 });
    assert.equal(board.read32(COUNTER), 2, 'entered a third time');
    board.setIrq(26, false);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'idle');
    assert.equal(board.read32(COUNTER), 3);
  });

  it('a pulse while masked is remembered and taken once', () => {
    const board = boardFor(`
.thumb_func
main:
  ${enableLines(1 << 26)}
  cpsid i
.global masked
masked:
  wfi
  cpsie i
.global idle_loop
idle_loop:
  wfi
  b idle_loop
  .ltorg
${COUNTING_HANDLER}`);
    board.runUntil({ symbol: 'masked' }, { timeoutUs: 1000 });
    board.setIrq(26, true);
    board.setIrq(26, false);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'idle');
    assert.equal(board.read32(COUNTER), 1);
  });

  it('clearing pending while the line is high leaves it pending; low, it clears', () => {
    const board = boardFor(`
.thumb_func
main:
  cpsid i
  b .`);
    board.setIrq(26, true);
    board.write32(NVIC_ICPR, 1 << 26);
    assert.equal(board.read32(NVIC_ISPR), (1 << 26) >>> 0);
    board.setIrq(26, false);
    board.write32(NVIC_ICPR, 1 << 26);
    assert.equal(board.read32(NVIC_ISPR), 0);
  });
});
