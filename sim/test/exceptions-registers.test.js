// The system control space of the Cortex-M0+ (ARMv6-M) as software sees it:
// the program status registers through MRS and MSR, and the SCB/NVIC
// registers' reset values and set/clear behaviour.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Board } from '../src/board.js';
import { NVIC_ISER, NVIC_ICER, NVIC_ISPR, NVIC_ICPR, NVIC_IPR0, ICSR, SCR, COUNTER, boardFor, enableLines } from './exceptions-fixture.js';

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
