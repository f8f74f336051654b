// Instructions where the package's core departs from the ARMv6-M
// architecture, checked on the board against values worked out by hand from
// the architecture's pseudo-code (AddWithCarry, Shift_C, STM, SVC), and the
// cycles of PUSH and POP against the Cortex-M0+ instruction timings.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Board } from '../src/board.js';
import { ramProgram } from './core-asm.js';

const CODE = 0x20000000;
const DATA = 0x20001000;
const FLAG_BITS = { N: 31, Z: 30, C: 29, V: 28 };

// One instruction at CODE, registers and flags set, one step.
function execute(opcode, { regs = {}, flags = '', words = {} } = {}) {
  const board = new Board();
  board.write16(CODE, opcode);
  for (const [address, value] of Object.entries(words)) board.write32(Number(address), value);
  board.startAt(CODE, 0x20040000);
  for (const [name, value] of Object.entries(regs)) board.setReg(name, value);
  let psr = 0;
  for (const f of flags) psr |= 1 << FLAG_BITS[f];
  board.setReg('xpsr', psr >>> 0);
  const cycles = board.cycles;
  const result = board.step();
  assert.equal(result.reason, 'step');
  return { board, cycles: board.cycles - cycles };
}

function flagsOf(board) {
  const psr = board.reg('xpsr');
  return Object.entries(FLAG_BITS)
    .filter(([, bit]) => (psr >>> bit) & 1)
    .map(([f]) => f)
    .join('');
}

const hex = (v) => `0x${(v >>> 0).toString(16)}`;

describe('ADCS and SBCS set V from the whole sum', () => {
  // [name, opcode, r0, r1, flags before, r0 after, flags after]
  const cases = [
    ['ADCS: carry takes 0x7fffffff across 2^31', 0x4148, 0x7fffffff, 0, 'C', 0x80000000, 'NV'],
    ['ADCS: carry wraps 0xffffffff to 0', 0x4148, 0xffffffff, 0, 'C', 0, 'ZC'],
    ['ADCS: 0x7fffffff + 0x7fffffff + 1', 0x4148, 0x7fffffff, 0x7fffffff, 'C', 0xffffffff, 'NV'],
    ['ADCS: -2^31 + -1 + 1 stays in range', 0x4148, 0x80000000, 0xffffffff, 'C', 0x80000000, 'NC'],
    ['ADCS: -2^31 + -2^31 overflows', 0x4148, 0x80000000, 0x80000000, '', 0, 'ZCV'],
    ['SBCS: 0x7fffffff - 0x7fffffff - 1 is -1, no overflow', 0x4188, 0x7fffffff, 0x7fffffff, '', 0xffffffff, 'N'],
    ['SBCS: -2^31 - 0 - 1 overflows', 0x4188, 0x80000000, 0, '', 0x7fffffff, 'CV'],
    ['SBCS: 0 - 0 with carry set: no borrow', 0x4188, 0, 0, 'C', 0, 'ZC'],
    ['SBCS: 0 - 0xffffffff - 1 borrows', 0x4188, 0, 0xffffffff, '', 0, 'Z'],
    ['SBCS: 0x7fffffff - (-1) overflows', 0x4188, 0x7fffffff, 0xffffffff, 'C', 0x80000000, 'NV'],
  ];
  for (const [name, opcode, r0, r1, before, result, after] of cases) {
    it(name, () => {
      const { board } = execute(opcode, { regs: { r0, r1 }, flags: before });
      assert.equal(hex(board.reg('r0')), hex(result));
      assert.equal(flagsOf(board), after);
    });
  }
});

describe('shifts by a register', () => {
  const VALUE = 0x80000001; // bit 31 and bit 0 set
  const OPS = { LSLS: 0x4088, LSRS: 0x40c8, ASRS: 0x4108, RORS: 0x41c8 }; // <op> r0, r1
  // [op, amount in r1, result, C after ('keep': C as it was)]
  const cases = [
    ['LSLS', 0, VALUE, 'keep'],
    ['LSLS', 1, 0x00000002, 1],
    ['LSLS', 31, 0x80000000, 0],
    ['LSLS', 32, 0, 1],
    ['LSLS', 33, 0, 0],
    ['LSLS', 255, 0, 0],
    ['LSLS', 0x100, VALUE, 'keep'], // only the bottom byte counts
    ['LSRS', 0, VALUE, 'keep'],
    ['LSRS', 1, 0x40000000, 1],
    ['LSRS', 31, 1, 0],
    ['LSRS', 32, 0, 1],
    ['LSRS', 33, 0, 0],
    ['LSRS', 255, 0, 0],
    ['ASRS', 0, VALUE, 'keep'],
    ['ASRS', 1, 0xc0000000, 1],
    ['ASRS', 31, 0xffffffff, 0],
    ['ASRS', 32, 0xffffffff, 1],
    ['ASRS', 33, 0xffffffff, 1],
    ['ASRS', 255, 0xffffffff, 1],
    ['RORS', 0, VALUE, 'keep'],
    ['RORS', 1, 0xc0000000, 1],
    ['RORS', 31, 0x00000003, 0],
    ['RORS', 32, VALUE, 1],
    ['RORS', 33, 0xc0000000, 1],
    ['RORS', 255, 0x00000003, 0],
  ];
  for (const [op, amount, result, carry] of cases) {
    for (const carryBefore of [0, 1]) {
      it(`${op} by ${amount}, C ${carryBefore} before`, () => {
        const { board } = execute(OPS[op], { regs: { r0: VALUE, r1: amount }, flags: carryBefore ? 'C' : '' });
        assert.equal(hex(board.reg('r0')), hex(result));
        const flags = flagsOf(board);
        assert.equal(flags.includes('C') ? 1 : 0, carry === 'keep' ? carryBefore : carry, 'C');
        assert.equal(flags.includes('N'), result >= 0x80000000, 'N');
        assert.equal(flags.includes('Z'), result === 0, 'Z');
      });
    }
  }
});

describe('STMIA always writes the base back', () => {
  // [name, opcode, registers in the list]; the base holds DATA.
  const cases = [
    ['base not in the list: stmia r0!, {r1, r2}', 0xc006, 'r0', ['r1', 'r2']],
    ['base lowest in the list: stmia r0!, {r0, r1}', 0xc003, 'r0', ['r0', 'r1']],
    ['base in the list, not lowest: stmia r1!, {r0, r1}', 0xc103, 'r1', ['r0', 'r1']],
  ];
  for (const [name, opcode, base, list] of cases) {
    it(name, () => {
      const regs = { r0: 0x11111111, r1: 0x22222222, r2: 0x33333333, [base]: DATA };
      const { board, cycles } = execute(opcode, { regs });
      assert.equal(hex(board.reg(base)), hex(DATA + 4 * list.length));
      // The base's slot holds its value before the instruction (our choice where it is UNKNOWN).
      list.forEach((r, i) => assert.equal(hex(board.read32(DATA + 4 * i)), hex(regs[r]), r));
      assert.equal(cycles, 1 + list.length);
    });
  }
});

describe('PUSH and POP cycles', () => {
  // [name, opcode, cycles]; SP points at SRAM holding an even return address.
  const cases = [
    ['push {r4}', 0xb410, 2],
    ['push {r4, lr}: LR counts', 0xb510, 3],
    ['push {r0-r7, lr}', 0xb5ff, 10],
    ['pop {r4}', 0xbc10, 2],
    ['pop {r4, pc}: 3+N', 0xbd10, 5],
    ['pop {pc}', 0xbd00, 4],
  ];
  for (const [name, opcode, expected] of cases) {
    it(`${name}: ${expected} cycles`, () => {
      const words = Object.fromEntries(Array.from({ length: 12 }, (_, i) => [DATA + 4 * i, CODE + 0x101]));
      const { cycles } = execute(opcode, { regs: { sp: DATA + 0x10, lr: CODE + 0x101 }, words });
      assert.equal(cycles, expected);
    });
  }
});

describe('an SVC that cannot be taken escalates to HardFault', () => {
  const SHPR2 = 0xe000ed1c;
  const NVIC_ISER = 0xe000e100;
  const NVIC_ISPR = 0xe000e200;
  // SVC at svc_here; svc_handler and hard_fault spin (core-asm.js defaults).
  const cases = [
    { name: 'with PRIMASK set', setup: 'cpsid i', expect: 'hard_fault' },
    {
      name: 'in an interrupt handler of the same priority as SVCall',
      setup: `ldr r0, =${NVIC_ISER}\n  movs r1, #1\n  str r1, [r0]\n  ldr r0, =${NVIC_ISPR}\n  str r1, [r0]\n  b .`,
      handler: 'irq_handler',
      expect: 'hard_fault',
    },
    {
      name: 'in an interrupt handler of lower priority than SVCall: taken',
      setup: `ldr r0, =0xe000e400\n  movs r1, #0xc0\n  str r1, [r0]\n  ldr r0, =${NVIC_ISER}\n  movs r1, #1\n  str r1, [r0]\n  ldr r0, =${NVIC_ISPR}\n  str r1, [r0]\n  b .`,
      handler: 'irq_handler',
      expect: 'svc_handler',
    },
    {
      name: 'in the SVCall handler itself',
      setup: 'svc #1',
      handler: 'svc_handler',
      expect: 'hard_fault',
    },
    { name: 'in thread mode with SVCall at the lowest priority: taken', setup: `ldr r0, =${SHPR2}\n  ldr r1, =0xc0000000\n  str r1, [r0]`, expect: 'svc_handler' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const svc = '.global svc_here\nsvc_here:\n  svc #7\n  b .';
      const handler = c.handler ? `.thumb_func\n.global ${c.handler}\n${c.handler}:\n  ${svc}\n` : '';
      const main = c.handler ? c.setup : `${c.setup}\n  ${svc}`;
      const board = new Board({ elf: ramProgram(`.thumb_func\nmain:\n  ${main}\n  .ltorg\n${handler}`), startInRam: true });
      assert.equal(board.runUntil({ symbol: c.expect }, { timeoutUs: 1000 }).reason, 'symbol');
      if (c.expect !== 'hard_fault') return;
      assert.equal(board.lastFault.kind, 'svc');
      assert.match(board.lastFault.message, /SVC #7 cannot be taken/);
      const stackedPc = board.read32(board.reg('msp') + 24);
      assert.equal(stackedPc, board.symbol('svc_here') + 2, 'stacked PC: the instruction after the SVC');
    });
  }

  it('in the HardFault handler the core locks up', () => {
    const program = ramProgram(`
.thumb_func
main:
  udf #0
.thumb_func
.global hard_fault
hard_fault:
  svc #2
  b .`);
    const board = new Board({ elf: program, startInRam: true });
    const result = board.runUntil({ idle: true }, { timeoutUs: 1000 });
    assert.equal(result.reason, 'lockup');
    assert.match(result.message, /SVC #2 cannot be taken/);
  });
});

describe('loads and stores with a register offset', () => {
  // The address is the 32-bit sum: a register holding a negative offset
  // (here -8) reaches below the base, as the C library's allocator does.
  // [name, opcode, expected r3] with r1 = DATA + 8, r0 = -8, the word at DATA.
  const cases = [
    ['LDR r3, [r1, r0]', 0x580b, 0x12345678],
    ['LDRH r3, [r1, r0]', 0x5a0b, 0x5678],
    ['LDRB r3, [r1, r0]', 0x5c0b, 0x78],
  ];
  for (const [name, opcode, expected] of cases) {
    it(`${name} wraps the sum of base and offset at 32 bits`, () => {
      const { board } = execute(opcode, { regs: { r0: 0xfffffff8, r1: DATA + 8 }, words: { [DATA]: 0x12345678 } });
      assert.equal(hex(board.reg('r3')), hex(expected));
    });
  }

  it('STR r3, [r1, r0] stores below the base', () => {
    const { board } = execute(0x500b, { regs: { r0: 0xfffffff8, r1: DATA + 8, r3: 0xcafef00d } });
    assert.equal(hex(board.read32(DATA)), hex(0xcafef00d));
  });
});
