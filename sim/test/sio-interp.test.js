// The SIO interpolators from the datasheet's description: each lane's shift,
// mask and sign extension, the add of BASE or of the raw input, the FULL
// result, CROSS_INPUT and CROSS_RESULT, POP against PEEK, FORCE_MSB,
// ACCUMn_ADD, BASE_1AND0, blend mode (INTERP0 only) and clamp mode (INTERP1
// only), the OVERF flags and the registers' reset values.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Board } from '../src/board.js';
import { ramProgram } from './core-asm.js';

const INTERP = [0xd0000080, 0xd00000c0];
const REG = {
  ACCUM0: 0x00, ACCUM1: 0x04, BASE0: 0x08, BASE1: 0x0c, BASE2: 0x10,
  POP_LANE0: 0x14, POP_LANE1: 0x18, POP_FULL: 0x1c,
  PEEK_LANE0: 0x20, PEEK_LANE1: 0x24, PEEK_FULL: 0x28,
  CTRL_LANE0: 0x2c, CTRL_LANE1: 0x30, ACCUM0_ADD: 0x34, ACCUM1_ADD: 0x38, BASE_1AND0: 0x3c,
};
const OVERF0 = 1 << 23;
const OVERF1 = 1 << 24;
const OVERF = 1 << 25;

/** A CTRL_LANEn word from its fields, as firmware builds it. */
function ctrl({ shift = 0, lsb = 0, msb = 31, signed, crossInput, crossResult, addRaw, forceMsb = 0, blend, clamp } = {}) {
  return (
    (shift |
      (lsb << 5) |
      (msb << 10) |
      (signed ? 1 << 15 : 0) |
      (crossInput ? 1 << 16 : 0) |
      (crossResult ? 1 << 17 : 0) |
      (addRaw ? 1 << 18 : 0) |
      (forceMsb << 19) |
      (blend ? 1 << 21 : 0) |
      (clamp ? 1 << 22 : 0)) >>>
    0
  );
}

const newBoard = () => new Board({ startInRam: true, entry: 0x20000000, strict: true });

function interp(board, n) {
  const at = (name) => INTERP[n] + REG[name];
  return {
    set(values) {
      // CTRL first: BASE_1AND0 depends on SIGNED.
      const order = Object.keys(values).sort((a, b) => b.startsWith('CTRL') - a.startsWith('CTRL'));
      for (const name of order) board.write32(at(name), values[name] >>> 0);
    },
    get: (name) => board.read32(at(name)),
  };
}

describe('interpolator lanes', () => {
  // [what, interpolator, registers written, registers read: value]
  const cases = [
    ['shift right, then keep the mask bits; BASE0 added', 0,
      { CTRL_LANE0: ctrl({ shift: 8, msb: 7 }), ACCUM0: 0x12345678, BASE0: 0x1000 },
      { PEEK_LANE0: 0x1056, ACCUM0_ADD: 0x56 }],
    ['a mask that does not start at bit 0', 0,
      { CTRL_LANE0: ctrl({ shift: 4, lsb: 4, msb: 7 }), ACCUM0: 0xabcd },
      { PEEK_LANE0: 0xb0 }],
    ['bits shifted out at the bottom are gone', 1,
      { CTRL_LANE1: ctrl({ shift: 4 }), ACCUM1: 0x8000000f },
      { PEEK_LANE1: 0x08000000 }],
    ['MASK_LSB above MASK_MSB keeps nothing', 0,
      { CTRL_LANE0: ctrl({ lsb: 8, msb: 7 }), ACCUM0: 0xffffffff, BASE0: 5 },
      { PEEK_LANE0: 5 }],
    ['SIGNED extends the field from MASK_MSB', 0,
      { CTRL_LANE1: ctrl({ shift: 4, msb: 3, signed: true }), ACCUM1: 0xf0, BASE1: 10 },
      { PEEK_LANE1: 9, ACCUM1_ADD: 0xffffffff }],
    ['unsigned, the same field is 15', 0,
      { CTRL_LANE1: ctrl({ shift: 4, msb: 3 }), ACCUM1: 0xf0, BASE1: 10 },
      { PEEK_LANE1: 25 }],
    ['SIGNED with the field\'s top bit clear adds as is', 1,
      { CTRL_LANE0: ctrl({ msb: 7, signed: true }), ACCUM0: 0x17f, BASE0: 1 },
      { PEEK_LANE0: 0x80 }],
    ['FULL is BASE2 plus both shift-and-mask values', 0,
      { CTRL_LANE0: ctrl({ shift: 4, msb: 7 }), CTRL_LANE1: ctrl({ shift: 8, msb: 7 }), ACCUM0: 0x30, ACCUM1: 0x500, BASE0: 0x70, BASE1: 0x80, BASE2: 0x1000 },
      { PEEK_FULL: 0x1008, PEEK_LANE0: 0x73, PEEK_LANE1: 0x85 }],
    ['ADD_RAW adds the unshifted input to BASE0; FULL still takes the shifted one', 0,
      { CTRL_LANE0: ctrl({ shift: 8, msb: 7, addRaw: true }), CTRL_LANE1: ctrl({ msb: 0 }), ACCUM0: 0x1234, BASE0: 1, BASE2: 0x100 },
      { PEEK_LANE0: 0x1235, PEEK_FULL: 0x112, ACCUM0_ADD: 0x12 }],
    ['CROSS_INPUT: lane 1 works on ACCUM0', 1,
      { CTRL_LANE1: ctrl({ msb: 7, crossInput: true }), ACCUM0: 0x77, ACCUM1: 0x11, BASE1: 0x100 },
      { PEEK_LANE1: 0x177, ACCUM1_ADD: 0x77 }],
    ['FORCE_MSB sets bits 29:28 of what the lane shows', 0,
      { CTRL_LANE0: ctrl({ forceMsb: 2 }), CTRL_LANE1: ctrl({ forceMsb: 1 }), ACCUM0: 0x40, ACCUM1: 0x8, BASE0: 4, BASE2: 0 },
      { PEEK_LANE0: 0x20000044, PEEK_LANE1: 0x10000008, PEEK_FULL: 0x48 }],
    ['signed lanes sum modulo 2^32 in FULL', 1,
      { CTRL_LANE0: ctrl({ msb: 7, signed: true }), CTRL_LANE1: ctrl({ msb: 7, signed: true }), ACCUM0: 0xff, ACCUM1: 0xfe, BASE2: 2 },
      { PEEK_FULL: 0xffffffff }],
    // Blend: alpha is the low 8 bits of lane 1's shift-and-mask value.
    ['blend: lane 1 goes from BASE0 to BASE1 by alpha / 256', 0,
      { CTRL_LANE0: ctrl({ blend: true }), CTRL_LANE1: ctrl({ msb: 7 }), ACCUM0: 0x5, ACCUM1: 0x80, BASE0: 100, BASE1: 200, BASE2: 0x1000 },
      { PEEK_LANE1: 150, PEEK_LANE0: 0x80, PEEK_FULL: 0x1005 }],
    ['blend: BASE1 below BASE0 (unsigned)', 0,
      { CTRL_LANE0: ctrl({ blend: true }), CTRL_LANE1: ctrl({ shift: 8, msb: 15 }), ACCUM1: 0x4000, BASE0: 0x300, BASE1: 0x100 },
      { PEEK_LANE1: 0x280, PEEK_LANE0: 0x40 }],
    ['blend: alpha 0 gives BASE0', 0,
      { CTRL_LANE0: ctrl({ blend: true }), CTRL_LANE1: ctrl({ msb: 7 }), ACCUM1: 0x100, BASE0: 0x12345678, BASE1: 0 },
      { PEEK_LANE1: 0x12345678 }],
    ['blend with lane 1 SIGNED: the bases are signed', 0,
      { CTRL_LANE0: ctrl({ blend: true }), CTRL_LANE1: ctrl({ msb: 7, signed: true }), ACCUM1: 0xc0, BASE0: -100, BASE1: 100 },
      { PEEK_LANE1: 50, PEEK_LANE0: 0xc0 }],
    ['blend unsigned: the same bases are far apart', 0,
      { CTRL_LANE0: ctrl({ blend: true }), CTRL_LANE1: ctrl({ msb: 7 }), ACCUM1: 0x80, BASE0: 0xffffff00, BASE1: 0x100 },
      { PEEK_LANE1: 0x80000000 }],
    ['INTERP1 has no blend mode: the bit stays 0 and the lanes add as usual', 1,
      { CTRL_LANE0: ctrl({ blend: true }), CTRL_LANE1: ctrl({ msb: 7 }), ACCUM1: 0x80, BASE0: 100, BASE1: 200 },
      { CTRL_LANE0: ctrl(), PEEK_LANE1: 0x148, PEEK_LANE0: 100 }],
    // Clamp: lane 0's shift-and-mask value limited to BASE0..BASE1.
    ...[[5, 10], [15, 15], [25, 20], [0xfffffffb, 20]].map(([accum, lane0]) => [
      `clamp unsigned to 10..20: ${accum | 0} gives ${lane0}`, 1,
      { CTRL_LANE0: ctrl({ clamp: true }), ACCUM0: accum, BASE0: 10, BASE1: 20 },
      { PEEK_LANE0: lane0 }]),
    ...[[-20, -10], [-5, -5], [30, 10]].map(([accum, lane0]) => [
      `clamp signed to -10..10: ${accum} gives ${lane0}`, 1,
      { CTRL_LANE0: ctrl({ clamp: true, signed: true }), ACCUM0: accum, BASE0: -10, BASE1: 10 },
      { PEEK_LANE0: lane0 >>> 0 }]),
    ['clamp works on the sign-extended field', 1,
      { CTRL_LANE0: ctrl({ clamp: true, signed: true, msb: 7 }), ACCUM0: 0x1f0, BASE0: -10, BASE1: 10 },
      { PEEK_LANE0: -10 >>> 0 }],
    ['INTERP0 has no clamp mode', 0,
      { CTRL_LANE0: ctrl({ clamp: true }), ACCUM0: 25, BASE0: 10, BASE1: 20 },
      { CTRL_LANE0: ctrl(), PEEK_LANE0: 35 }],
    // OVERF flags: set bits lost above MASK_MSB.
    ['OVERF0 and OVERF: lane 0 loses bit 8', 0,
      { CTRL_LANE0: ctrl({ msb: 7 }), CTRL_LANE1: ctrl({ msb: 7 }), ACCUM0: 0x100, ACCUM1: 0xff },
      { CTRL_LANE0: ctrl({ msb: 7 }) | OVERF0 | OVERF, CTRL_LANE1: ctrl({ msb: 7 }) }],
    ['OVERF1 and OVERF: lane 1 loses bit 4 after its shift', 1,
      { CTRL_LANE0: ctrl({ msb: 7 }), CTRL_LANE1: ctrl({ shift: 4, msb: 3 }), ACCUM0: 0xff, ACCUM1: 0x100 },
      { CTRL_LANE0: ctrl({ msb: 7 }) | OVERF1 | OVERF }],
    ['no OVERF while nothing above MASK_MSB is set', 0,
      { CTRL_LANE0: ctrl({ shift: 4, msb: 3 }), CTRL_LANE1: ctrl({ msb: 31 }), ACCUM0: 0xff, ACCUM1: 0xffffffff },
      { CTRL_LANE0: ctrl({ shift: 4, msb: 3 }) }],
  ];
  for (const [what, n, written, expected] of cases) {
    test(`INTERP${n}: ${what}`, () => {
      const board = newBoard();
      const it = interp(board, n);
      it.set(written);
      for (const [name, value] of Object.entries(expected)) {
        assert.equal(it.get(name), value >>> 0, `${name} = 0x${it.get(name).toString(16)}`);
      }
      // Reading results left the accumulators alone.
      assert.deepEqual([it.get('ACCUM0'), it.get('ACCUM1')], [(written.ACCUM0 ?? 0) >>> 0, (written.ACCUM1 ?? 0) >>> 0]);
      assert.deepEqual(board.unimplementedAccesses, []);
    });
  }
});

describe('interpolator accumulators', () => {
  test('POP writes both lanes\' results back, PEEK does not; every POP register pops', () => {
    const it = interp(newBoard(), 0);
    it.set({ CTRL_LANE0: ctrl(), CTRL_LANE1: ctrl(), BASE0: 1, BASE1: 0x10, BASE2: 0x1000 });
    assert.equal(it.get('PEEK_LANE0'), 1);
    assert.equal(it.get('PEEK_LANE0'), 1);
    // [register popped, value read, ACCUM0 and ACCUM1 afterwards]
    const steps = [
      ['POP_LANE0', 1, 1, 0x10],
      ['POP_LANE1', 0x20, 2, 0x20],
      ['POP_FULL', 0x1022, 3, 0x30],
    ];
    for (const [name, value, a0, a1] of steps) {
      assert.equal(it.get(name), value, name);
      assert.deepEqual([it.get('ACCUM0'), it.get('ACCUM1')], [a0, a1], `accumulators after ${name}`);
    }
  });

  test('CROSS_RESULT swaps what each accumulator takes; FORCE_MSB never reaches them', () => {
    const it = interp(newBoard(), 1);
    it.set({ CTRL_LANE0: ctrl({ crossResult: true, forceMsb: 1 }), CTRL_LANE1: ctrl({ crossResult: true }), BASE0: 1, BASE1: 0x100 });
    // [lane 0 as read, ACCUM0 and ACCUM1 afterwards]
    const pops = [
      [0x10000001, 0x100, 1],
      [0x10000101, 0x101, 0x101],
      [0x10000102, 0x201, 0x102],
    ];
    for (const [lane0, a0, a1] of pops) {
      assert.equal(it.get('POP_LANE0'), lane0);
      assert.deepEqual([it.get('ACCUM0'), it.get('ACCUM1')], [a0, a1]);
    }
  });

  test('CROSS_RESULT on lane 0 only: both accumulators take lane 1\'s result', () => {
    const it = interp(newBoard(), 0);
    it.set({ CTRL_LANE0: ctrl({ crossResult: true }), CTRL_LANE1: ctrl(), ACCUM1: 5, BASE0: 7, BASE1: 3 });
    assert.equal(it.get('POP_LANE0'), 7);
    assert.deepEqual([it.get('ACCUM0'), it.get('ACCUM1')], [8, 8]);
  });

  test('ACCUMn_ADD adds what is written, modulo 2^32; a read gives the shift-and-mask value without BASE', () => {
    const it = interp(newBoard(), 0);
    it.set({ CTRL_LANE0: ctrl({ shift: 4 }), CTRL_LANE1: ctrl(), ACCUM0: 5, ACCUM1: 0xfffffff0, BASE0: 0x1000 });
    it.set({ ACCUM0_ADD: 0xffffffff, ACCUM1_ADD: 0x20 });
    assert.deepEqual([it.get('ACCUM0'), it.get('ACCUM1')], [4, 0x10]);
    it.set({ ACCUM0_ADD: 0x100 });
    assert.deepEqual([it.get('ACCUM0'), it.get('ACCUM0_ADD')], [0x104, 0x10]);
  });

  test('BASE_1AND0 splits into BASE0 and BASE1, each sign-extended when its lane is SIGNED; it reads 0', () => {
    // [lane 0 SIGNED, lane 1 SIGNED, BASE0, BASE1] for the word 0x8001ffff
    const cases = [
      [false, false, 0xffff, 0x8001],
      [true, false, 0xffffffff, 0x8001],
      [false, true, 0xffff, 0xffff8001],
      [true, true, 0xffffffff, 0xffff8001],
    ];
    for (const [s0, s1, base0, base1] of cases) {
      const it = interp(newBoard(), 1);
      it.set({ CTRL_LANE0: ctrl({ signed: s0 }), CTRL_LANE1: ctrl({ signed: s1 }), BASE_1AND0: 0x8001ffff });
      assert.deepEqual([it.get('BASE0'), it.get('BASE1'), it.get('BASE_1AND0')], [base0, base1, 0], `signed ${s0}/${s1}`);
    }
    const it = interp(newBoard(), 0);
    it.set({ BASE_1AND0: 0x7fff1234 });
    assert.deepEqual([it.get('BASE0'), it.get('BASE1')], [0x1234, 0x7fff], 'bit 15 clear: nothing to extend');
  });
});

describe('interpolator registers', () => {
  test('everything reads 0 after reset; CTRL keeps only its fields; results are read-only', () => {
    const board = newBoard();
    for (const n of [0, 1]) {
      const it = interp(board, n);
      for (const name of Object.keys(REG)) assert.equal(it.get(name), 0, `INTERP${n} ${name}`);
      it.set({ CTRL_LANE0: 0xffffffff, CTRL_LANE1: 0xffffffff, PEEK_LANE0: 5, POP_FULL: 5 });
      const lane0 = n === 0 ? 0x003fffff : 0x005fffff; // BLEND on INTERP0, CLAMP on INTERP1
      assert.equal(it.get('CTRL_LANE0'), lane0, `INTERP${n} CTRL_LANE0`);
      assert.equal(it.get('CTRL_LANE1'), 0x001fffff, `INTERP${n} CTRL_LANE1`);
      assert.deepEqual([it.get('ACCUM0'), it.get('ACCUM1')], [0, 0]);
    }
    assert.deepEqual(board.unimplementedAccesses, [], 'every register is implemented (strict board)');
  });

  test('the two interpolators are independent, and a snapshot holds them', () => {
    const board = newBoard();
    const [i0, i1] = [interp(board, 0), interp(board, 1)];
    i0.set({ CTRL_LANE0: ctrl(), BASE0: 1 });
    i1.set({ CTRL_LANE0: ctrl(), BASE0: 100 });
    i0.get('POP_LANE0');
    assert.deepEqual([i0.get('ACCUM0'), i1.get('ACCUM0')], [1, 0]);
    const snap = board.snapshot();
    i0.get('POP_LANE0');
    i1.set({ CTRL_LANE1: ctrl({ signed: true }) });
    board.restore(snap);
    assert.deepEqual([i0.get('ACCUM0'), i1.get('CTRL_LANE1'), i0.get('POP_LANE0')], [1, 0, 2]);
  });

  test('a loop of POPs by the core walks a table: pointer generation with FORCE_MSB', () => {
    // Lane 0 counts bytes through BASE0 = 4; lane 1 turns ACCUM0 into a word
    // address below 0x20000000 with FORCE_MSB = 2 (bits 29:28 = 10).
    const elf = ramProgram(`
.thumb_func
main:
  ldr r0, =0xd0000080
  ldr r1, =${ctrl({ msb: 31 })}
  str r1, [r0, #0x2c]          @ CTRL_LANE0: the whole accumulator
  ldr r1, =${ctrl({ msb: 11, crossInput: true, forceMsb: 2 })}
  str r1, [r0, #0x30]          @ CTRL_LANE1: ACCUM0, 12 bits, in SRAM
  movs r1, #4
  str r1, [r0, #0x08]          @ BASE0 = 4
  movs r1, #0
  str r1, [r0, #0x0c]          @ BASE1 = 0
  ldr r4, [r0, #0x24]          @ PEEK_LANE1: 0x20000000
  ldr r5, [r0, #0x14]          @ POP_LANE0: 4
  ldr r5, [r0, #0x14]          @ POP_LANE0: 8
  ldr r6, [r0, #0x24]          @ PEEK_LANE1: 0x20000008
  ldr r7, [r0, #0x00]          @ ACCUM0
.global done
done: b done
`);
    const board = new Board({ elf, startInRam: true, strict: true });
    board.runUntil({ symbol: 'done' }, { timeoutUs: 100 });
    assert.deepEqual(['r4', 'r5', 'r6', 'r7'].map((r) => board.reg(r)), [0x20000000, 8, 0x20000008, 8]);
  });
});
