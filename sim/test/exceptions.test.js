// Interrupts and the system control space of the Cortex-M0+ (ARMv6-M): WFI and
// WFE with PRIMASK, NMI, entry latency, level-sensitive NVIC lines,
// priorities, SLEEPONEXIT, EXC_RETURN, and the SCB/NVIC registers.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Board } from '../src/board.js';
import { ramProgram } from './core-asm.js';

const NVIC_ISER = 0xe000e100;
const NVIC_ICER = 0xe000e180;
const NVIC_ISPR = 0xe000e200;
const NVIC_ICPR = 0xe000e280;
const NVIC_IPR0 = 0xe000e400;
const ICSR = 0xe000ed04;
const SCR = 0xe000ed10;
const COUNTER = 0x20030000;

// irq_handler counts its entries at COUNTER.
const COUNTING_HANDLER = `
.thumb_func
.global irq_handler
irq_handler:
  ldr r0, =${COUNTER}
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  bx lr
  .ltorg
`;

function boardFor(source) {
  return new Board({ elf: ramProgram(source), startInRam: true });
}

const enableLines = (mask) => `
  ldr r0, =${NVIC_ISER}
  ldr r1, =${mask}
  str r1, [r0]`;

describe('WFI and PRIMASK', () => {
  const program = `
.thumb_func
main:
  ${enableLines(1 << 26)}
  cpsid i
.global sleep_here
sleep_here:
  wfi
.global woke
woke:
  cpsie i
.global unmasked
unmasked:
  nop
.global done
done:
  wfi
  b done
  .ltorg
${COUNTING_HANDLER}`;

  it('an interrupt pending while masked ends WFI without being taken; clearing PRIMASK takes it', () => {
    const board = boardFor(program);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'idle');
    assert.equal(board.reg('pc'), board.symbol('woke'), 'asleep in the WFI');
    board.pendIrq(26);
    const reached = board.runUntil({ symbol: 'unmasked' }, { timeoutUs: 1000 });
    assert.equal(reached.reason, 'symbol');
    assert.equal(board.read32(COUNTER), 0, 'no handler ran while PRIMASK was set');
    assert.equal(board.runUntil({ symbol: 'irq_handler' }, { timeoutUs: 1000 }).reason, 'symbol');
    assert.equal(board.read32(board.reg('msp') + 24), board.symbol('unmasked'), 'taken right after CPSIE');
  });

  it('a pending interrupt that is not enabled does not end WFI', () => {
    const board = boardFor(program);
    board.runUntil({ idle: true }, { timeoutUs: 1000 });
    board.pendIrq(27);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'idle');
    assert.equal(board.reg('pc'), board.symbol('woke'));
  });

  it('a pending interrupt of a priority the running handler masks does not end WFI', () => {
    // SVCall at priority 0 sleeps; line 26 at priority 2 cannot preempt it.
    const board = boardFor(`
.thumb_func
main:
  ${enableLines(1 << 26)}
  ldr r0, =${NVIC_IPR0 + 24}
  ldr r1, =0x00800000
  str r1, [r0]
  svc #0
  b .
.thumb_func
.global svc_handler
svc_handler:
  wfi
.global svc_woke
svc_woke:
  b svc_woke
  .ltorg
${COUNTING_HANDLER}`);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'idle');
    board.pendIrq(26);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'idle');
    board.raiseNmi();
    assert.equal(board.runUntil({ symbol: 'nmi_handler' }, { timeoutUs: 1000 }).reason, 'symbol', 'NMI still wakes it');
  });
});

describe('WFE and the event register', () => {
  const program = `
.thumb_func
main:
  ldr r0, =${SCR}
  movs r1, #0x10          @ SEVONPEND
  str r1, [r0]
  cpsid i
  sev
  wfe                     @ consumes the event SEV set
.global second_wfe
second_wfe:
  wfe
.global after_wfe
after_wfe:
  b after_wfe
  .ltorg`;

  it('SEV makes the next WFE fall through; the one after sleeps', () => {
    const board = boardFor(program);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'idle');
    assert.equal(board.reg('pc'), board.symbol('after_wfe'));
  });

  it('with SEVONPEND an interrupt becoming pending wakes WFE, enabled or not, masked or not', () => {
    const board = boardFor(program);
    board.runUntil({ idle: true }, { timeoutUs: 1000 });
    board.pendIrq(27); // never enabled
    assert.equal(board.runUntil({ symbol: 'after_wfe' }, { timeoutUs: 1000 }).reason, 'symbol');
  });
});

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

describe('program status registers through MRS and MSR', () => {
  // With the flags N, Z, C, V set, each SYSm 0..7 reads as ARMv6-M defines:
  // APSR unless bit 2 is set, IPSR when bit 0 is set, EPSR (the Thumb bit) as 0.
  const names = ['apsr', 'iapsr', 'eapsr', 'xpsr', 'ipsr', 'epsr', 'iepsr'];
  const reads = (base) => names.map((name, i) => `  mrs r1, ${name}\n  str r1, [r0, #${base + 4 * i}]`).join('\n');
  const program = `
.thumb_func
main:
  ldr r1, =0xf000001f
  msr xpsr, r1                  @ flags only: IPSR is read-only
  ldr r0, =${COUNTER}
${reads(0)}
  ${enableLines(1 << 5)}
  ldr r2, =${NVIC_ISPR}
  movs r1, #0x20
  str r1, [r2]
.global done
done:
  b done
.thumb_func
.global irq_handler
irq_handler:
  ldr r1, =0xf0000000
  msr apsr, r1
  ldr r0, =${COUNTER}
${reads(0x40)}
  bx lr
  .ltorg`;
  const FLAGS = 0xf0000000;
  const expected = (ipsr) => [FLAGS, (FLAGS | ipsr) >>> 0, FLAGS, (FLAGS | ipsr) >>> 0, ipsr, 0, ipsr];

  it('in thread mode and in a handler; MSR xPSR leaves the exception number alone', () => {
    const board = boardFor(program);
    board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
    board.runFor(board.nanos + 10_000);
    const at = (base) => names.map((_, i) => board.read32(COUNTER + base + 4 * i));
    assert.deepEqual(at(0), expected(0), names.join(', '));
    assert.deepEqual(at(0x40), expected(21), 'in the handler of line 5');
    assert.equal(board.reg('xpsr') & 0x1ff, 0, 'thread mode');
  });
});

describe('system control space registers', () => {
  const writes = [
    { name: 'CPUID is fixed', addr: 0xe000ed00, write: 0, read: 0x410cc601 },
    { name: 'CCR: STKALIGN and UNALIGN_TRP, writes ignored', addr: 0xe000ed14, write: 0, read: 0x208 },
    { name: 'SCR keeps SLEEPONEXIT, SLEEPDEEP, SEVONPEND only', addr: SCR, write: 0xffffffff, read: 0x16 },
    { name: 'VTOR keeps bits 31:8', addr: 0xe000ed08, write: 0x100001ff, read: 0x10000100 },
    { name: 'SHPR2 keeps the SVCall priority', addr: 0xe000ed1c, write: 0xffffffff, read: 0xc0000000 },
    { name: 'SHPR3 keeps the SysTick and PendSV priorities', addr: 0xe000ed20, write: 0xffffffff, read: 0xc0c00000 },
    { name: 'IPR0 keeps two bits per line', addr: NVIC_IPR0, write: 0xffffffff, read: 0xc0c0c0c0 },
    { name: 'IPR7 (lines 28..31)', addr: NVIC_IPR0 + 28, write: 0x40804000, read: 0x40804000 },
    { name: 'AIRCR reads its key status', addr: 0xe000ed0c, write: 0, read: 0xfa050000 },
  ];
  for (const w of writes) {
    it(w.name, () => {
      const board = new Board();
      board.write32(w.addr, w.write);
      assert.equal(board.read32(w.addr), w.read);
    });
  }

  it('reset values: SCR 0, VTOR 0, priorities 0, nothing enabled or pending', () => {
    const board = new Board();
    for (const addr of [SCR, 0xe000ed08, 0xe000ed1c, 0xe000ed20, NVIC_IPR0, NVIC_ISER, NVIC_ISPR]) {
      assert.equal(board.read32(addr), 0, `0x${addr.toString(16)}`);
    }
  });

  it('ISER/ICER and ISPR/ICPR set and clear bits', () => {
    const board = new Board();
    board.write32(NVIC_ISER, 0x80000005);
    board.write32(NVIC_ICER, 0x00000004);
    assert.equal(board.read32(NVIC_ISER), 0x80000001);
    assert.equal(board.read32(NVIC_ICER), 0x80000001);
    board.write32(NVIC_ISPR, 0x0c000000);
    board.write32(NVIC_ICPR, 0x04000000);
    assert.equal(board.read32(NVIC_ISPR), 0x08000000);
  });

  it('ICSR: PENDSVSET/PENDSVCLR, NMIPENDSET and VECTPENDING', () => {
    const board = new Board();
    board.write32(ICSR, 1 << 28);
    const icsr = board.read32(ICSR);
    assert.ok(icsr & (1 << 28));
    assert.equal((icsr >>> 12) & 0x1ff, 14, 'PendSV is the pending exception');
    board.write32(NVIC_ISER, 1 << 3);
    board.write32(NVIC_ISPR, 1 << 3);
    assert.equal((board.read32(ICSR) >>> 12) & 0x1ff, 14, 'equal priority: the lower exception number first');
    board.write32(0xe000ed20, 0xc0000000 | (0xc0 << 16)); // PendSV at the lowest priority
    assert.equal((board.read32(ICSR) >>> 12) & 0x1ff, 19, 'line 3 now comes first');
    board.write32(ICSR, 1 << 27);
    assert.equal(board.read32(ICSR) & (1 << 28), 0);
    board.write32(ICSR, 1 << 31);
    assert.ok(board.read32(ICSR) & (1 << 31));
    assert.equal((board.read32(ICSR) >>> 12) & 0x1ff, 2);
  });

  it('ICSR.VECTACTIVE names the running exception', () => {
    const board = boardFor(`
.thumb_func
main:
  ${enableLines(1 << 5)}
  ldr r0, =${NVIC_ISPR}
  movs r1, #0x20
  str r1, [r0]
  b .
.thumb_func
.global irq_handler
irq_handler:
  ldr r0, =${ICSR}
  ldr r1, [r0]
  ldr r0, =${COUNTER}
  str r1, [r0]
.global stored
stored:
  b stored
  .ltorg`);
    board.runUntil({ symbol: 'stored' }, { timeoutUs: 1000 });
    assert.equal(board.read32(COUNTER) & 0x1ff, 21);
  });
});
