// SIO: the integer divider (results, timing, DIRTY, context restore), the
// spinlocks, the inter-core FIFOs of a board where core 1 does not run, and the
// QSPI-bank GPIO registers; the two-cycle input synchroniser in front of
// GPIO_IN and GPIO_HI_IN with its SYSCFG bypass.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Board } from '../src/board.js';
import { ramProgram } from './core-asm.js';
import { divide } from '../src/models/sio.js';

const SIO = 0xd0000000;
const SIO_BASE = SIO;
const FIFO_ST = SIO + 0x50;
const FIFO_WR = SIO + 0x54;
const FIFO_RD = SIO + 0x58;
const SPINLOCK_ST = SIO + 0x5c;
const UDIVIDEND = SIO + 0x60;
const UDIVISOR = SIO + 0x64;
const SDIVIDEND = SIO + 0x68;
const SDIVISOR = SIO + 0x6c;
const QUOTIENT = SIO + 0x70;
const REMAINDER = SIO + 0x74;
const CSR = SIO + 0x78;
const spinlock = (n) => SIO + 0x100 + 4 * n;
const READY = 1;
const DIRTY = 2;

const bareBoard = (options = {}) => new Board({ startInRam: true, entry: 0x20000000, ...options });

describe('SIO divider', () => {
  // [dividend, divisor, signed, quotient, remainder]: as words.
  const cases = [
    [100, 7, false, 14, 2],
    [0xffffffff, 2, false, 0x7fffffff, 1],
    [-7, 2, true, -3, -1], // toward zero; the remainder has the dividend's sign
    [7, -2, true, -3, 1],
    [-7, -2, true, 3, -1],
    [0x80000000, -1, true, 0x80000000, 0],
    [0xfffffff9, 2, false, 0x7ffffffc, 1], // the same bits as -7, unsigned
    // Division by zero as measured on silicon.
    [123, 0, false, 0xffffffff, 123],
    [0, 0, false, 0xffffffff, 0],
    [5, 0, true, -1, 5],
    [0, 0, true, -1, 0],
    [-5, 0, true, 1, -5],
  ];
  test('quotient and remainder through the unsigned and signed addresses', () => {
    const board = bareBoard();
    for (const [dividend, divisor, signed, quotient, remainder] of cases) {
      const label = `${signed ? 'signed' : 'unsigned'} ${dividend} / ${divisor}`;
      board.write32(signed ? SDIVIDEND : UDIVIDEND, dividend >>> 0);
      board.write32(signed ? SDIVISOR : UDIVISOR, divisor >>> 0);
      board.core.cycles += 8;
      assert.equal(board.read32(REMAINDER), remainder >>> 0, `${label}: remainder`);
      assert.equal(board.read32(QUOTIENT), quotient >>> 0, `${label}: quotient`);
      assert.deepEqual(divide(dividend, divisor, signed), { quotient: quotient >>> 0, remainder: remainder >>> 0 });
    }
  });

  test('a new dividend starts another division with the divisor kept; operands read back at both addresses', () => {
    const board = bareBoard();
    board.write32(UDIVISOR, 10);
    board.write32(UDIVIDEND, 95);
    assert.deepEqual([board.read32(UDIVIDEND), board.read32(SDIVIDEND), board.read32(SDIVISOR)], [95, 95, 10]);
    board.write32(SDIVIDEND, -95 >>> 0); // signed now, because of the address written last
    board.core.cycles += 8;
    assert.deepEqual([board.read32(QUOTIENT) | 0, board.read32(REMAINDER) | 0], [-9, -5]);
  });

  test('READY is 0 for 8 cycles after a write; an 8-cycle wait is enough', () => {
    const elf = ramProgram(`
.thumb_func
main:
  ldr r0, =0xd0000000
  movs r1, #100
  movs r2, #7
  str r1, [r0, #0x60]
  str r2, [r0, #0x64]
  ldr r4, [r0, #0x78]      @ at once: not ready
  str r2, [r0, #0x64]
  b 1f
1: b 1f
1: b 1f
1: b 1f
1:
  ldr r5, [r0, #0x78]      @ after 8 cycles: ready
  ldr r6, [r0, #0x74]
  ldr r7, [r0, #0x70]
  ldr r3, [r0, #0x78]      @ DIRTY cleared by the quotient read
.global done
done: b done
`);
    const board = new Board({ elf, startInRam: true });
    board.runUntil({ symbol: 'done' }, { timeoutUs: 100 });
    assert.equal(board.reg('r4') & READY, 0, 'READY right after the divisor write');
    assert.equal(board.reg('r5'), READY | DIRTY, 'READY and DIRTY after 8 cycles');
    assert.deepEqual([board.reg('r6'), board.reg('r7')], [2, 14]);
    assert.equal(board.reg('r3'), READY);
  });

  test('DIRTY: set by any divider write, cleared by reading QUOTIENT, not REMAINDER', () => {
    const board = bareBoard();
    assert.equal(board.read32(CSR), READY, 'reset: ready, clean');
    // [action, CSR.DIRTY afterwards]
    const steps = [
      [() => board.write32(UDIVIDEND, 9), DIRTY],
      [() => board.read32(REMAINDER), DIRTY],
      [() => board.read32(QUOTIENT), 0],
      [() => board.write32(REMAINDER, 1), DIRTY],
      [() => board.read32(QUOTIENT), 0],
      [() => board.write32(SDIVISOR, 3), DIRTY],
    ];
    steps.forEach(([act, dirty], i) => {
      act();
      assert.equal(board.read32(CSR) & DIRTY, dirty, `step ${i}`);
    });
  });

  test('writing QUOTIENT and REMAINDER restores a context: ready at once, values as written', () => {
    const board = bareBoard();
    board.write32(UDIVIDEND, 1000);
    board.write32(UDIVISOR, 3); // a division in progress is cancelled by the restore
    board.write32(REMAINDER, 0x55);
    board.write32(QUOTIENT, 0x1234);
    assert.equal(board.read32(CSR), READY | DIRTY);
    assert.deepEqual([board.read32(REMAINDER), board.read32(QUOTIENT)], [0x55, 0x1234]);
  });
});

describe('SIO spinlocks', () => {
  test('a read claims a free lock, a held lock reads 0, any write frees it', () => {
    const board = bareBoard();
    assert.equal(board.read32(SPINLOCK_ST), 0, 'all free after reset');
    // [operation, lock, value read (or written), SPINLOCK_ST afterwards]
    const steps = [
      ['read', 0, 1, 0x1],
      ['read', 0, 0, 0x1],
      ['read', 31, 0x80000000, 0x80000001],
      ['write', 0, 0, 0x80000000],
      ['read', 0, 1, 0x80000001],
      ['write', 31, 0xdeadbeef, 0x1],
      ['write', 5, 1, 0x1], // freeing a free lock changes nothing
    ];
    for (const [op, n, value, st] of steps) {
      if (op === 'read') assert.equal(board.read32(spinlock(n)), value, `read lock ${n}`);
      else board.write32(spinlock(n), value);
      assert.equal(board.read32(SPINLOCK_ST), st, `${op} lock ${n}`);
    }
    board.models.sio.reset();
    assert.equal(board.read32(SPINLOCK_ST), 0, 'an SIO reset frees every lock');
  });
});

describe('SIO FIFOs with core 1 held in reset', () => {
  test('the TX FIFO fills after 8 words, then writes set WOF; reads of the empty RX FIFO set ROE', () => {
    const board = bareBoard();
    board.write32(0x40010004, 1 << 16); // PSM FRCE_OFF.PROC1: nothing drains core 0's TX FIFO
    const irq = () => (board.ppb.level >>> 15) & 1;
    assert.equal(board.read32(FIFO_ST), 0x2, 'reset: RDY, nothing valid');
    for (let i = 0; i < 8; i++) board.write32(FIFO_WR, i);
    assert.equal(board.read32(FIFO_ST), 0x0, 'full: not ready');
    assert.equal(irq(), 0);
    board.write32(FIFO_WR, 8);
    assert.equal(board.read32(FIFO_ST), 0x4, 'WOF');
    assert.equal(irq(), 1, 'SIO_IRQ_PROC0 follows WOF');
    assert.equal(board.read32(FIFO_RD), 0);
    assert.equal(board.read32(FIFO_ST), 0xc, 'ROE too');
    board.write32(FIFO_ST, 0x4);
    assert.equal(board.read32(FIFO_ST), 0x8, 'WOF cleared by writing 1, ROE left');
    board.write32(FIFO_ST, 0x8);
    assert.equal(board.read32(FIFO_ST), 0x0);
    assert.equal(irq(), 0);
  });
});

describe('SIO input synchroniser', () => {
  // Sets an output of SIO and reads the pin back one, two and three cycles
  // later (SIO loads and stores take one cycle each).
  const readBack = (setOffset, inOffset) => ramProgram(`
.thumb_func
main:
  ldr r0, =0xd0000000
  ldr r1, =${1 << 4}
  str r1, [r0, #0x${setOffset.toString(16)}]         @ SET: the pin rises now
  ldr r2, [r0, #0x${inOffset.toString(16)}]          @ one cycle later
  ldr r3, [r0, #0x${inOffset.toString(16)}]          @ two cycles later
  ldr r4, [r0, #0x${inOffset.toString(16)}]
.global done
done: b done
`);
  const SYSCFG = 0x40004000;
  // [bank, SET register, IN register, pin's CTRL address, SYSCFG bypass register]
  const banks = [
    ['GPIO4', 0x14, 0x04, 0x40014000 + 8 * 4 + 4, SYSCFG + 0x0c],
    ['QSPI SD2', 0x34, 0x08, 0x40018000 + 8 * 4 + 4, SYSCFG + 0x10],
  ];
  for (const [name, setOffset, inOffset, ctrlAddress, bypassAddress] of banks) {
    for (const bypass of [false, true]) {
      test(`${name}: ${bypass ? 'bypassed, the read one cycle after the change sees it' : 'a change reaches the input register two cycles later'}`, () => {
        const board = new Board({ elf: readBack(setOffset, inOffset), startInRam: true });
        board.write32(0x4000c000 + 0x3000, 0x01ffffff); // RESETS, clear alias: IO, pads and SYSCFG out of reset
        board.write32(ctrlAddress, 5); // SIO drives the pin
        board.write32(SIO_BASE + setOffset + 0x10, 1 << 4); // output enable SET
        board.write32(bypassAddress, bypass ? 1 << 4 : 1 << 3); // a neighbour's bypass changes nothing
        board.runUntil({ symbol: 'done' }, { timeoutUs: 100 });
        const bit = (r) => (board.reg(r) >>> 4) & 1;
        assert.deepEqual([bit('r2'), bit('r3'), bit('r4')], [bypass ? 1 : 0, 1, 1]);
        assert.equal((board.read32(SIO_BASE + inOffset) >>> 4) & 1, 1, 'the debugger reads the pin as it is');
      });
    }
  }

  test('a pin driven from outside: GPIO_IN reads it two cycles after the change', () => {
    const elf = ramProgram(`
.thumb_func
main:
  ldr r0, =0xd0000000
.global ready
ready:
  ldr r1, [r0, #4]
  ldr r2, [r0, #4]
  ldr r3, [r0, #4]
.global done
done: b done
`);
    const board = new Board({ elf, startInRam: true });
    board.runUntil({ symbol: 'ready' }, { timeoutUs: 100 });
    board.drivePin(7, true);
    board.runUntil({ symbol: 'done' }, { timeoutUs: 100 });
    assert.deepEqual(['r1', 'r2', 'r3'].map((r) => (board.reg(r) >>> 7) & 1), [0, 0, 1]);
  });
});
