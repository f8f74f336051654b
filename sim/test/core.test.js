// Precise faults of the Cortex-M0+ (ARMv6-M): every fault below takes
// HardFault with an eight-word frame whose stacked PC is the faulting
// instruction (or, for a fetch fault, the address fetched), without the
// instruction having written any register.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Board } from '../src/board.js';
import { ramProgram } from './core-asm.js';

const MARK = { r0: 0x11111111, r2: 0x22222222, r3: 0x33333333, r4: 0x44444444, r5: 0x55555555, r12: 0xcccccccc };
const EXC_RETURN_THREAD_MSP = 0xfffffff9;

// Loads the markers, runs `setup`, then `insn` at the global label fault_here.
function faultProgram({ setup = '', insn, extra = '' }) {
  return ramProgram(`
.thumb_func
main:
  ldr r0, =${MARK.r0}
  ldr r2, =${MARK.r2}
  ldr r3, =${MARK.r3}
  ldr r4, =${MARK.r4}
  ldr r5, =${MARK.r5}
  ldr r1, =${MARK.r12}
  mov r12, r1
  ${setup}
.global fault_here
fault_here:
  ${insn}
  b .
  .ltorg
${extra}
`);
}

function frameAt(board, sp) {
  const words = [...Array(8).keys()].map((i) => board.read32(sp + 4 * i));
  const [r0, r1, r2, r3, r12, lr, pc, xpsr] = words;
  return { r0, r1, r2, r3, r12, lr, pc, xpsr };
}

function runToHardFault(elf) {
  const board = new Board({ elf, startInRam: true });
  const result = board.runUntil({ symbol: 'hard_fault' }, { timeoutUs: 10_000 });
  assert.equal(result.reason, 'symbol', `expected HardFault, got ${JSON.stringify(result)}`);
  return board;
}

describe('precise faults take HardFault at the faulting instruction', () => {
  const cases = [
    { name: 'load where no device answers', setup: 'ldr r1, =0x30000000', insn: 'ldr r2, [r1]', kind: 'unmapped' },
    { name: 'store just past the end of SRAM', setup: 'ldr r1, =0x20042000', insn: 'str r2, [r1]', kind: 'unmapped' },
    { name: 'load from a hole in the APB map', setup: 'ldr r1, =0x40068000', insn: 'ldr r2, [r1]', kind: 'unmapped' },
    { name: 'byte store to the external bus region', setup: 'ldr r1, =0x60000000', insn: 'strb r2, [r1]', kind: 'unmapped' },
    { name: 'load behind the SIO block', setup: 'ldr r1, =0xd0001000', insn: 'ldr r2, [r1]', kind: 'unmapped' },
    { name: 'LDM from an unmapped address, base not written back', setup: 'ldr r1, =0x30000000', insn: 'ldmia r1!, {r2, r3}', kind: 'unmapped', r1: 0x30000000 },
    { name: 'unaligned word load', setup: 'ldr r1, =0x20001001', insn: 'ldr r2, [r1]', kind: 'unaligned' },
    { name: 'unaligned word store', setup: 'ldr r1, =0x20001002', insn: 'str r2, [r1]', kind: 'unaligned' },
    { name: 'unaligned halfword store', setup: 'ldr r1, =0x20001001', insn: 'strh r2, [r1]', kind: 'unaligned' },
    { name: 'unaligned halfword load from flash', setup: 'ldr r1, =0x10000001', insn: 'ldrh r2, [r1]', kind: 'unaligned' },
    { name: 'unaligned word load from a peripheral', setup: 'ldr r1, =0x40034002', insn: 'ldr r2, [r1]', kind: 'unaligned' },
    { name: 'permanently undefined UDF', insn: 'udf #7', kind: 'udf' },
    { name: 'permanently undefined UDF.W', insn: '.inst.w 0xf7f0a12c', kind: 'udf' },
    { name: 'a 32-bit encoding ARMv6-M lacks (PUSH.W)', insn: '.inst.w 0xe92d4000', kind: 'undefined' },
    { name: 'IT, which ARMv6-M lacks, is not taken for a hint', insn: '.inst.n 0xbf08', kind: 'undefined' },
    { name: 'BKPT with no debugger attached', insn: 'bkpt #3', kind: 'bkpt' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const board = runToHardFault(faultProgram(c));
      const faultAt = board.symbol('fault_here');
      const sp = board.reg('msp');
      const frame = frameAt(board, sp);
      assert.equal(frame.pc, faultAt, 'stacked PC is the faulting instruction');
      assert.deepEqual([frame.r0, frame.r2, frame.r3, frame.r12], [MARK.r0, MARK.r2, MARK.r3, MARK.r12], 'no register written');
      if (c.r1 !== undefined) assert.equal(frame.r1, c.r1);
      assert.equal(board.reg('r4'), MARK.r4);
      assert.equal(board.reg('r5'), MARK.r5);
      assert.equal(frame.xpsr & 0x1ff, 0, 'fault in thread mode');
      assert.ok(frame.xpsr & (1 << 24), 'stacked Thumb bit');
      assert.equal(board.reg('lr'), EXC_RETURN_THREAD_MSP);
      assert.equal(board.reg('xpsr') & 0x1ff, 3, 'HardFault active');
      assert.equal(board.lastFault.kind, c.kind);
      assert.equal(board.lastFault.pc, faultAt);
    });
  }
});

it('a reset forgets the last fault; the image faults again at the same instruction', () => {
  const board = runToHardFault(faultProgram({ insn: 'udf #1' }));
  board.reset();
  assert.equal(board.lastFault, null);
  assert.equal(board.runUntil({ symbol: 'hard_fault' }, { timeoutUs: 10_000 }).reason, 'symbol');
  assert.equal(frameAt(board, board.reg('msp')).pc, board.symbol('fault_here'));
  assert.equal(board.lastFault.kind, 'udf');
});

describe('a POP that cannot read its whole list leaves SP as it was', () => {
  // The list runs past the end of SRAM at 0x20042000; the frame goes below
  // the stack pointer the POP started with.
  const cases = [
    { name: 'the PC word faults', sp: 0x20041ff8, insn: 'pop {r0, r1, pc}' },
    { name: 'a register word faults before the PC word', sp: 0x20041ff8, insn: 'pop {r0, r1, r2, pc}' },
    { name: 'a POP without PC', sp: 0x20041ffc, insn: 'pop {r1, r2}' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const { sp } = c;
      const board = runToHardFault(faultProgram({ setup: `ldr r1, =0x${sp.toString(16)}\n  mov sp, r1`, insn: c.insn }));
      const frameSp = board.reg('msp');
      assert.equal(frameSp, ((sp - 32) & ~7) >>> 0, 'frame below the unmoved SP');
      assert.equal(frameAt(board, frameSp).pc, board.symbol('fault_here'));
      assert.equal(board.lastFault.kind, 'unmapped');
    });
  }
});

describe('unallocated hints', () => {
  it('0xBF50..0xBFF0 execute as NOP', () => {
    const board = new Board({
      elf: ramProgram(`
.thumb_func
main:
  movs r0, #0
  .irp op, 0xbf50, 0xbf60, 0xbf70, 0xbf80, 0xbf90, 0xbfa0, 0xbfb0, 0xbfc0, 0xbfd0, 0xbfe0, 0xbff0
  .inst.n \\op
  adds r0, #1
  .endr
.global done
done:
  b done`),
      startInRam: true,
    });
    assert.equal(board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 }).reason, 'symbol');
    assert.equal(board.reg('r0'), 11);
    assert.equal(board.lastFault, null);
    assert.deepEqual(board.notes, []);
  });
});

describe('fetch faults stack the address that could not be executed', () => {
  const cases = [
    { name: 'branch into the peripherals', target: '0x40000001', pc: 0x40000000, kind: 'execute-never' },
    { name: 'branch into the SIO block', target: '0xd0000001', pc: 0xd0000000, kind: 'execute-never' },
    { name: 'branch into the system control space', target: '0xe000ed01', pc: 0xe000ed00, kind: 'execute-never' },
    { name: 'branch to an address where nothing answers', target: '0x30000001', pc: 0x30000000, kind: 'unmapped' },
    { name: 'BX to an even address (ARM state)', target: 'arm_target', pc: 'arm_target', kind: 'invalid-state' },
    { name: 'BLX to an even address (ARM state)', target: 'arm_target', pc: 'arm_target', kind: 'invalid-state', insn: 'blx r1' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const board = runToHardFault(
        faultProgram({
          setup: `ldr r1, =${c.target}`,
          insn: c.insn ?? 'bx r1',
          extra: '.balign 4\n.global arm_target\narm_target: nop\n  b .',
        }),
      );
      const expected = typeof c.pc === 'string' ? board.symbol(c.pc) : c.pc;
      const frame = frameAt(board, board.reg('msp'));
      assert.equal(frame.pc, expected);
      assert.equal(board.lastFault.kind, c.kind);
      assert.equal(frame.r0, MARK.r0);
    });
  }
});

describe('exception frame', () => {
  // On entry the core aligns the frame to eight bytes and records in bit 9 of
  // the stacked xPSR whether it had to skip a word.
  for (const [sp, skipped] of [
    [0x20040000, false],
    [0x20040004, true],
  ]) {
    it(`stack pointer ${sp.toString(16)}: frame at (sp - 32) & ~7, bit 9 ${skipped ? 'set' : 'clear'}`, () => {
      const board = runToHardFault(faultProgram({ setup: `ldr r1, =0x${sp.toString(16)}\n  mov sp, r1`, insn: 'udf #0' }));
      const frameSp = board.reg('msp');
      assert.equal(frameSp, ((sp - 32) & ~7) >>> 0);
      assert.equal(Boolean(frameAt(board, frameSp).xpsr & (1 << 9)), skipped);
    });
  }

  it('a stack pointer that cannot take the frame still enters HardFault, without a frame', () => {
    const board = runToHardFault(faultProgram({ setup: 'ldr r1, =0x20000010\n  mov sp, r1', insn: 'udf #0' }));
    assert.equal(board.lastFault.kind, 'stacking');
    assert.equal(board.reg('lr'), EXC_RETURN_THREAD_MSP);
    assert.equal(board.reg('xpsr') & 0x1ff, 3);
    assert.ok(board.reg('msp') < 0x20000000, 'MSP left where stacking failed');
  });
});

describe('lockup', () => {
  const cases = [
    {
      name: 'a fault inside the HardFault handler',
      program: faultProgram({
        insn: 'udf #0',
        extra: '.thumb_func\n.global hard_fault\nhard_fault:\n  ldr r0, =0x30000000\n.global lock_here\nlock_here:\n  ldr r0, [r0]\n  b .\n  .ltorg',
      }),
      message: /HardFault handler/,
    },
    {
      name: 'BKPT inside the HardFault handler',
      program: faultProgram({ insn: 'udf #0', extra: '.thumb_func\n.global hard_fault\nhard_fault:\n  nop\n.global lock_here\nlock_here:\n  bkpt #0' }),
      message: /BKPT/,
    },
    {
      name: 'a fault inside the NMI handler',
      program: faultProgram({
        setup: 'ldr r1, =0xe000ed04\n  ldr r2, =0x80000000\n  str r2, [r1]',
        insn: 'nop',
        extra: '.thumb_func\n.global nmi_handler\nnmi_handler:\n  nop\n.global lock_here\nlock_here:\n  udf #1',
      }),
      message: /NMI handler/,
    },
    {
      name: 'a stacking fault while the HardFault handler runs (NMI with a bad stack)',
      program: faultProgram({
        insn: 'udf #0',
        extra:
          '.thumb_func\n.global hard_fault\nhard_fault:\n  ldr r0, =0x30000000\n  mov sp, r0\n  ldr r0, =0xe000ed04\n  ldr r1, =0x80000000\n.global lock_here\nlock_here:\n  str r1, [r0]\n  b .\n  .ltorg',
      }),
      message: /stacking/,
      pcAfter: true,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const board = new Board({ elf: c.program, startInRam: true });
      const result = board.runUntil({ idle: true }, { timeoutUs: 10_000 });
      assert.equal(result.reason, 'lockup');
      assert.match(result.message, c.message);
      const lockAt = board.symbol('lock_here');
      // The NMI is taken after the store that pends it, so the core locks up one instruction on.
      assert.equal(result.pc, c.pcAfter ? lockAt + 2 : lockAt);
      const cycles = board.cycles;
      const again = board.runUntil({ idle: true }, { timeoutUs: 10_000 });
      assert.equal(again.reason, 'lockup', 'a locked-up core stays locked up');
      assert.equal(board.cycles, cycles, 'and executes nothing');
    });
  }
});
