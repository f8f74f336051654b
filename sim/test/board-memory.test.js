// The memory map as the core sees it: atomic aliases, byte stores to IO, the
// SRAM aliases, the ROM, and registers that nothing implements.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Board } from '../src/board.js';
import { ramProgram } from './core-asm.js';

const STORE = 0x20030000;

function ramBoard(source) {
  return new Board({ elf: ramProgram(source), startInRam: true });
}

describe('the core sees the memory map', () => {
  it('atomic aliases: XOR, set and clear at +0x1000/+0x2000/+0x3000; alias reads read the register', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =0x4000e004           @ RESETS.WDSEL, set alias
  movs r1, #3
  str r1, [r0]
  ldr r0, =0x4000f004           @ clear alias
  movs r1, #1
  str r1, [r0]
  ldr r0, =0x4000d004           @ XOR alias
  movs r1, #6
  str r1, [r0]
  ldr r0, =0x4000e004
  ldr r1, [r0]
  ldr r0, =${STORE}
  str r1, [r0]
.global done
done:
  b done
  .ltorg`);
    board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
    assert.equal(board.read32(0x4000c004), 0x4); // (3 & ~1) ^ 6
    assert.equal(board.read32(STORE), 0x4);
  });

  it('the SSI has the aliases too: SSIENR set and clear, and an alias read of DR takes nothing', () => {
    // The flash interface sits on the XIP AHB port, and every register block but SIO has the aliases.
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =0x18003008           @ SSIENR, clear alias: the controller off
  movs r1, #1
  str r1, [r0]
  ldr r0, =0x18000000           @ CTRLR0: 8-bit frames, transmit and receive
  ldr r1, =0x00070000
  str r1, [r0]
  ldr r0, =0x18000014           @ BAUDR: clk_sys / 4
  movs r1, #4
  str r1, [r0]
  ldr r0, =0x18000010           @ SER: the flash chip selected
  movs r1, #1
  str r1, [r0]
  ldr r0, =0x18002008           @ SSIENR, set alias: on
  movs r1, #1
  str r1, [r0]
  ldr r0, =0x18000060           @ DR0: one frame out, its answer into the receive FIFO
  movs r1, #0x9f
  str r1, [r0]
  ldr r0, =0x18000028           @ SR
1:ldr r1, [r0]
  lsrs r1, r1, #1               @ BUSY
  bcs 1b
  ldr r0, =0x18002060           @ DR0 through the set alias: a merge, not a read of the FIFO
  movs r1, #0
  str r1, [r0]
  ldr r0, =0x18000028
1:ldr r1, [r0]
  lsrs r1, r1, #1
  bcs 1b
  ldr r0, =0x18000024           @ RXFLR
  ldr r1, [r0]
  ldr r0, =${STORE}
  str r1, [r0]
.global done
done:
  b done
  .ltorg`);
    const stop = board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
    assert.equal(stop.reason, 'symbol');
    assert.equal(board.read32(0x18000008), 1, 'SSIENR set through its alias');
    assert.equal(board.read32(STORE), 2, 'the first frame received is still in the FIFO, beside the second');
    board.write32(0x18003008, 1);
    assert.equal(board.read32(0x18000008), 0, 'SSIENR cleared through its alias');
  });

  it('alias reads read the register, for our blocks and for the package\'s', () => {
    const board = new Board();
    // SYSINFO.CHIP_ID (the package's block), CLK_REF_DIV and PADS_BANK0 GPIO0 (ours).
    for (const address of [0x40000000, 0x40008034, 0x4001c004]) {
      const plain = board.read32(address);
      assert.notEqual(plain, 0, `0x${address.toString(16)} has a non-zero reset value`);
      for (const alias of [0x1000, 0x2000, 0x3000]) {
        assert.equal(board.read32(address + alias), plain, `0x${(address + alias).toString(16)}`);
      }
    }
  });

  it('a byte store to an IO register is replicated over the word', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =0x4000c005           @ RESETS.WDSEL, byte 1
  movs r1, #0x5a
  strb r1, [r0]
.global done
done:
  b done
  .ltorg`);
    board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
    assert.equal(board.read32(0x4000c004), (0x5a5a5a5a & 0x01ffffff) >>> 0); // WDSEL holds 25 bits
  });

  it('the non-striped SRAM alias reaches the same words as the striped map', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =0x21010000           @ bank 1, word 0
  ldr r1, =0xaaaa0001
  str r1, [r0]
  ldr r0, =0x21000004           @ bank 0, word 1
  ldr r1, =0xbbbb0004
  str r1, [r0]
.global done
done:
  b done
  .ltorg`);
    board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
    assert.equal(board.read32(0x20000004), 0xaaaa0001);
    assert.equal(board.read32(0x20000010), 0xbbbb0004);
  });

  it('the ROM answers reads and ignores stores', () => {
    const board = ramBoard(`
.thumb_func
main:
  movs r0, #0x40
  ldr r1, [r0]
  str r0, [r0]
  ldr r2, [r0]
.global done
done:
  b done`);
    board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
    assert.equal(board.lastFault, null);
    assert.equal(board.reg('r2'), board.reg('r1'));
  });
});

describe('registers that nothing implements', () => {
  const cases = [
    { why: 'an offset of a block that has only one register', block: 'XIP_AUX', address: 0x50400004 },
    { why: 'an offset between the registers of a block', block: 'PSM', address: 0x400100fc },
  ];
  const program = (address) => `
.thumb_func
main:
  ldr r0, =${address}
.global load
load:
  ldr r1, [r0]
.global store
store:
  str r0, [r0]
  ldr r2, [r0]                  @ a second read is not named again
.global done
done:
  b done
  .ltorg`;

  for (const c of cases) {
    it(`${c.why} (${c.block}): reads 0, drops writes, and each access is named once with its pc`, () => {
      const board = new Board({ elf: ramProgram(program(c.address)), startInRam: true, quiet: true });
      board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
      assert.equal(board.lastFault, null);
      assert.deepEqual([board.reg('r1'), board.reg('r2')], [0, 0]);
      assert.deepEqual(board.unimplementedAccesses, [
        { address: c.address, block: c.block, kind: 'read', pc: board.symbol('load') },
        { address: c.address, block: c.block, kind: 'write', pc: board.symbol('store') },
      ]);
    });

    it(`${c.why} (${c.block}): with strict on, the first access is an error of the run`, () => {
      const board = new Board({ elf: ramProgram(program(c.address)), startInRam: true, strict: true });
      const result = board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
      assert.equal(result.reason, 'error');
      const hex = `0x${c.address.toString(16).padStart(8, '0')}`;
      assert.match(result.message, new RegExp(`^read of ${hex}, a register of ${c.block} that the emulator does not implement, by the instruction at 0x${board.symbol('load').toString(16).padStart(8, '0')}`));
      assert.equal(board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 }).reason, 'error', 'the board stays stopped');
    });
  }

  it('an address where no block sits is a bus fault, not an unimplemented register', () => {
    const board = new Board({ elf: ramProgram(program(0x40070000)), startInRam: true, strict: true });
    board.runUntil({ symbol: 'hard_fault' }, { timeoutUs: 1000 });
    assert.equal(board.lastFault.pc, board.symbol('load'));
    assert.deepEqual(board.unimplementedAccesses, []);
  });
});
