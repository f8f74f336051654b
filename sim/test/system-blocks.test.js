// VREG_AND_CHIP_RESET, SYSCFG, XIP_CTRL, SYSINFO and BUSCTRL: reset values, writable fields,
// write-1-to-clear, the NMI masks, the XIP_CTRL aliases and what the XIP
// windows do with stores.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Board } from '../src/board.js';
import { CpuFault } from '../src/bus.js';
import { ramProgram } from './core-asm.js';

const VREG = 0x40064000;
const BOD = 0x40064004;
const CHIP_RESET = 0x40064008;
const SYSCFG = 0x40004000;
const XIP_CTRL = 0x14000000;
const XIP_STAT = 0x14000008;
const XOR = 0x1000;
const SET = 0x2000;
const CLR = 0x3000;

const idleElf = ramProgram('.thumb_func\nmain: b main');
const idleBoard = (options = {}) => new Board({ elf: idleElf, startInRam: true, ...options });

function syscfgBoard() {
  const board = idleBoard();
  board.write32(0x4000f000, 1 << 18); // release SYSCFG from reset
  return board;
}

describe('VREG_AND_CHIP_RESET', () => {
  test('after power-on: regulator in regulation at 1.10 V, BOD at 0.86 V, HAD_POR', () => {
    const board = idleBoard();
    assert.deepEqual([board.read32(VREG), board.read32(BOD), board.read32(CHIP_RESET)], [0x10b1, 0x91, 0x100]);
  });

  // [register, written, read back]
  const writes = [
    [VREG, 0xffffffff, 0xf3], // VSEL, HIZ, EN; high impedance: not in regulation
    [VREG, 0xd1, 0x10d1],
    [VREG, 0xb0, 0xb0], // disabled
    [BOD, 0xffffffff, 0xf1],
    [CHIP_RESET, 0xffffffff, 0x100], // HAD_* are read-only
  ];
  for (const [address, value, back] of writes) {
    test(`0x${address.toString(16)} <- 0x${value.toString(16)} reads 0x${back.toString(16)}`, () => {
      const board = idleBoard();
      board.write32(address, value);
      assert.equal(board.read32(address), back);
    });
  }

  test('a debugger restart leaves PSM_RESTART_FLAG set; writing 1 clears it', () => {
    const board = idleBoard({ psmRestartFlag: true });
    assert.equal(board.read32(CHIP_RESET), 0x01100000, 'HAD_PSM_RESTART and the flag');
    board.write32(CHIP_RESET, 0);
    assert.equal(board.read32(CHIP_RESET), 0x01100000, 'writing 0 leaves it');
    board.write32(CHIP_RESET, 0x01000000);
    assert.equal(board.read32(CHIP_RESET), 0x00100000);
  });
});

describe('SYSCFG', () => {
  test('reset values, writable fields, and held in reset until RESETS releases it', () => {
    const held = idleBoard();
    held.write32(SYSCFG + 0x14, 0);
    assert.equal(held.read32(SYSCFG + 0x14), 0x66, 'held: writes are ignored');
    const board = syscfgBoard();
    // [offset, reset value, written all ones, read back]
    const registers = [
      [0x00, 0, 0xffffffff],
      [0x04, 0, 0xffffffff],
      [0x08, 0x10000000, 0xff000000], // PROC_CONFIG: the debug instance IDs only
      [0x0c, 0, 0x3fffffff],
      [0x10, 0, 0x3f],
      [0x14, 0x66, 0xee], // DBGFORCE: SWDO bits are read-only
      [0x18, 0, null], // MEMPOWERDOWN: below
    ];
    for (const [offset, reset, back] of registers) {
      assert.equal(board.read32(SYSCFG + offset), reset, `0x${offset.toString(16)} at reset`);
      if (back === null) continue;
      board.write32(SYSCFG + offset, 0xffffffff);
      assert.equal(board.read32(SYSCFG + offset), back, `0x${offset.toString(16)} all ones`);
      board.write32(SYSCFG + offset, 0);
    }
  });

  // [mask, lines raised, NMI pending]
  const nmi = [
    [1 << 5, [5], true],
    [1 << 5, [6], false],
    [0, [5], false],
  ];
  for (const [mask, lines, pending] of nmi) {
    test(`PROC0_NMI_MASK 0x${mask.toString(16)}, line ${lines} high: NMI ${pending ? 'pending' : 'not pending'}`, () => {
      const board = syscfgBoard();
      board.write32(SYSCFG, mask);
      for (const line of lines) board.setIrq(line, true);
      assert.equal(board.core.pendingNMI, pending);
    });
  }

  test('setting a mask bit over a line already high raises NMI; the handler runs', () => {
    const elf = ramProgram(`
.thumb_func
main:
  cpsid i                 @ ordinary interrupts masked: only NMI gets through
  ldr r0, =0x4000f000
  ldr r1, =0x40000
  str r1, [r0]            @ SYSCFG out of reset
  ldr r0, =0x40004000
  movs r1, #1
  lsls r1, r1, #13
  str r1, [r0]            @ PROC0_NMI_MASK: line 13
spin: b spin
.thumb_func
nmi_handler:
.global in_nmi
in_nmi: b in_nmi
`);
    const board = new Board({ elf, startInRam: true });
    board.setIrq(13, true);
    const stop = board.runUntil({ symbol: 'in_nmi' }, { timeoutUs: 200 });
    assert.equal(stop.reason, 'symbol');
  });

  test('powering a memory down ends the run with a message', () => {
    const board = syscfgBoard();
    board.write32(SYSCFG + 0x18, 0x40);
    assert.equal(board.terminalStop?.reason, 'error');
    assert.match(board.terminalStop.message, /USB RAM.*not emulated/);
  });
});

describe('XIP_CTRL', () => {
  test('reset values; the aliases the boot ROM and firmware use', () => {
    const board = idleBoard();
    assert.equal(board.read32(XIP_CTRL), 0x3, 'EN and ERR_BADWRITE');
    assert.equal(board.read32(XIP_STAT), 0x3, 'flush ready, stream FIFO empty');
    // [address, value, CTRL afterwards]
    const steps = [
      [XIP_CTRL + CLR, 0x1, 0x2],
      [XIP_CTRL + SET, 0x1, 0x3],
      [XIP_CTRL + XOR, 0x2, 0x1],
      [XIP_CTRL, 0xff, 0xa], // only EN, ERR_BADWRITE, POWER_DOWN; POWER_DOWN clears EN
    ];
    for (const [address, value, after] of steps) {
      board.write32(address, value);
      assert.equal(board.read32(XIP_CTRL), after, `0x${address.toString(16)} <- 0x${value.toString(16)}`);
    }
    board.write32(0x14000004, 1); // FLUSH: the flush is over by the next read
    assert.equal(board.read32(XIP_STAT) & 1, 1);
  });

  // [window, ERR_BADWRITE, faults]
  const stores = [
    [0x10000000, true, false], // the cached window only invalidates a line
    [0x11000000, true, true],
    [0x13000100, true, true],
    [0x13000100, false, false],
  ];
  for (const [address, badWrite, faults] of stores) {
    test(`a store at 0x${address.toString(16)} with ERR_BADWRITE ${badWrite ? 1 : 0} ${faults ? 'is a bus error' : 'is ignored'}`, () => {
      const board = idleBoard();
      if (!badWrite) board.write32(XIP_CTRL + CLR, 0x2);
      const store = () => board.bus.cpu.write32(address, 0x12345678);
      if (faults) assert.throws(store, (e) => e instanceof CpuFault && e.kind === 'unmapped');
      else store();
      assert.equal(board.read32(address), 0xffffffff, 'the flash is unchanged');
    });
  }

  test('the cache RAM at 0x15000000 answers only with the cache off and powered; flushes keep it', () => {
    const board = idleBoard();
    const cpu = board.bus.cpu;
    const faults = (fn) => assert.throws(fn, (e) => e instanceof CpuFault && /XIP cache RAM/.test(e.message));
    faults(() => cpu.read32(0x15000000)); // EN is set at reset
    board.write32(XIP_CTRL + CLR, 0x1);
    cpu.write32(0x15000000, 0x11223344);
    cpu.write8(0x15000001, 0xaa);
    cpu.write16(0x15003ffe, 0xbeef);
    assert.deepEqual([cpu.read32(0x15000000), cpu.read16(0x15003ffe), cpu.read8(0x15000003)], [0x1122aa44, 0xbeef, 0x11]);
    board.write32(XIP_CTRL + SET, 0x1);
    board.write32(0x14000004, 1); // FLUSH
    faults(() => cpu.write8(0x15000000, 0));
    assert.equal(board.read32(0x15000000), 0x1122aa44, 'a debugger still reads it; the flush left it alone');
    board.write32(XIP_CTRL, 0x8); // POWER_DOWN
    faults(() => cpu.read32(0x15000004));
  });

  test('the stream reads flash words into its FIFO', () => {
    const board = new Board({ bin: Uint8Array.from({ length: 64 }, (_, i) => i), startInRam: true, entry: 0x20000000 });
    board.write32(0x14000014, 0x10000010); // STREAM_ADDR
    board.write32(0x14000018, 3); // STREAM_CTR
    assert.equal(board.read32(XIP_STAT) & 0x6, 0x4, 'full');
    const words = [0, 1, 2].map(() => board.read32(0x1400001c));
    assert.deepEqual(words, [0x13121110, 0x17161514, 0x1b1a1918]);
    assert.equal(board.read32(XIP_STAT) & 0x6, 0x2, 'empty');
    assert.equal(board.read32(0x14000018), 0, 'no words left');
  });
});

describe('PSM', () => {
  const PSM = 0x40010000;
  test('reset values; DONE shows every domain up unless forced off, and FRCE_ON wins', () => {
    const board = idleBoard();
    assert.deepEqual([0x0, 0x4, 0x8, 0xc].map((o) => board.read32(PSM + o)), [0, 0, 0, 0x1ffff]);
    board.write32(PSM + 0x8, 0xffffffff);
    assert.equal(board.read32(PSM + 0x8), 0x1ffff, 'WDSEL: 17 domains');
    board.write32(PSM + 0x4 + SET, 1 << 16); // how firmware resets core 1
    assert.equal(board.read32(PSM + 0xc), 0xffff);
    board.write32(PSM + 0x0, 1 << 16);
    assert.equal(board.read32(PSM + 0xc), 0x1ffff);
    assert.equal(board.terminalStop, null);
  });

  test('forcing off a domain the emulated chip runs on ends the run with a message', () => {
    const board = idleBoard();
    board.write32(PSM + 0x4, 1 << 14);
    assert.equal(board.terminalStop?.reason, 'error');
    assert.match(board.terminalStop.message, /forced SIO off.*not emulated/);
  });
});

describe('ROSC and TBMAN', () => {
  const ROSC = 0x40060000;
  test('ROSC reset values: running and stable at power-up', () => {
    const board = idleBoard();
    // [offset, value]
    const resets = [[0x00, 0xaa0], [0x04, 0], [0x08, 0], [0x0c, 0x77616b65], [0x10, 0xab0], [0x14, 0x8], [0x18, 0x80011000], [0x20, 0]];
    for (const [offset, value] of resets) assert.equal(board.read32(ROSC + offset), value, `0x${offset.toString(16)}`);
  });

  // [CTRL written, CTRL read back, BADWRITE]
  const ctrls = [
    [0x00fabfa7, 0x00fabfa7, 0], // enable, HIGH range
    [0x00fab000, 0x00fabaa0, 1], // the boot ROM's USB path: range refused, enable taken
    [0x00123fa5, 0x00000fa5, 1], // enable field refused
  ];
  for (const [value, back, bad] of ctrls) {
    test(`ROSC CTRL <- 0x${value.toString(16)} reads 0x${back.toString(16)}, BADWRITE ${bad}`, () => {
      const board = idleBoard();
      board.write32(ROSC, value);
      assert.equal(board.read32(ROSC), back);
      assert.equal((board.read32(ROSC + 0x18) >>> 24) & 1, bad);
      board.write32(ROSC + 0x18 + SET, 1 << 24);
      assert.equal(board.read32(ROSC + 0x18) & (1 << 24), 0, 'write 1 to clear');
    });
  }

  test('ROSC drive strengths need the password; COUNT runs down at 6.5 MHz; RANDOMBIT gives both values', () => {
    const board = idleBoard();
    board.write32(ROSC + 0x04, 0x96967777);
    assert.equal(board.read32(ROSC + 0x04), 0x7777);
    board.write32(ROSC + 0x08, 0x12347777);
    assert.equal(board.read32(ROSC + 0x08), 0, 'a wrong password zeroes the strengths');
    board.write32(ROSC + 0x20, 200);
    board.runFor(board.nanos + 10_000); // 65 ring cycles
    assert.ok(Math.abs(board.read32(ROSC + 0x20) - 135) <= 1, `COUNT ${board.read32(ROSC + 0x20)}`);
    const bits = new Set(Array.from({ length: 64 }, () => board.read32(ROSC + 0x1c)));
    assert.deepEqual([...bits].sort(), [0, 1]);
  });

  test('disabling the ring under clk_sys stops the chip with a message naming it', () => {
    const board = idleBoard();
    board.write32(ROSC, 0xd1eaa0);
    assert.equal(board.terminalStop?.reason, 'error');
    assert.match(board.terminalStop.message, /ring oscillator is disabled/);
  });

  test('TBMAN PLATFORM reads ASIC', () => {
    const board = idleBoard();
    assert.equal(board.read32(0x4006c000), 1);
    board.write32(0x4006c000, 2);
    assert.equal(board.read32(0x4006c000), 1, 'read-only');
  });
});

describe('SYSINFO and BUSCTRL', () => {
  test('SYSINFO: CHIP_ID names a B1 RP2040 of Raspberry Pi, PLATFORM an ASIC; both read-only', () => {
    const board = idleBoard({ quiet: true });
    assert.equal(board.read32(0x40000000), 0x10002927); // REVISION 1, PART 2, JEP-106 0x927
    assert.equal(board.read32(0x40000004), 2);
    board.write32(0x40000000, 0);
    board.write32(0x40000004, 1);
    assert.deepEqual([board.read32(0x40000000), board.read32(0x40000004)], [0x10002927, 2]);
    assert.deepEqual(board.unimplementedAccesses, []);
    board.read32(0x40000040); // GITREF_RP2040
    assert.deepEqual(board.unimplementedAccesses.map((a) => a.block), ['SYSINFO']);
  });

  test('BUSCTRL is not emulated: a read is named and gives 0', () => {
    const board = idleBoard({ quiet: true });
    assert.equal(board.read32(0x40030000), 0);
    assert.deepEqual(board.unimplementedAccesses.map((a) => [a.block, a.kind]), [['BUSCTRL', 'read']]);
  });
});
