// Power-on through the chip's own boot ROM: the state it powers on in, the
// state it enters the boot block in (which the stand-in must leave exactly),
// the application's console, and the runs that end parked in the ROM.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Board } from '../sim/src/index.js';
import { HELP_LINE } from './drivers_support.js';
import { imagePath } from './support.js';
import { ROM_PATH, bootThroughRom, needsShared } from './shared_support.js';

const APP = 'periph_timer_periodic';
const BOOT_BLOCK_COPY = 0x20041f00;
const skip = needsShared();

// Registers the ROM touches on its way to the boot block, and those that say how it left the flash.
const ENTRY_REGISTERS = {
  RESETS_RESET: 0x4000c000,
  ...Object.fromEntries(
    [['CTRLR0', 0x00], ['CTRLR1', 0x04], ['SSIENR', 0x08], ['SER', 0x10], ['BAUDR', 0x14], ['TXFTLR', 0x18],
      ['RXFTLR', 0x1c], ['IMR', 0x2c], ['RX_SAMPLE_DLY', 0xf0], ['SPI_CTRLR0', 0xf4]].map(([n, o]) => [`SSI_${n}`, 0x18000000 + o]),
  ),
  ...Object.fromEntries(['SCLK', 'SS', 'SD0', 'SD1', 'SD2', 'SD3'].map((pin, i) => [`IO_QSPI_${pin}_CTRL`, 0x40018004 + 8 * i])),
  ...Object.fromEntries(['VOLTAGE_SELECT', 'SCLK', 'SD0', 'SD1', 'SD2', 'SD3', 'SS'].map((pad, i) => [`PADS_QSPI_${pad}`, 0x40020000 + 4 * i])),
  CLK_REF_CTRL: 0x40008030,
  CLK_REF_DIV: 0x40008034,
  CLK_SYS_CTRL: 0x4000803c,
  CLK_SYS_DIV: 0x40008040,
  CLK_WAKE_EN0: 0x400080a0,
  CLK_WAKE_EN1: 0x400080a4,
  SYSCFG_PROC0_NMI_MASK: 0x40004000,
  SYSCFG_PROC1_NMI_MASK: 0x40004004,
  XIP_CTRL: 0x14000000,
  XIP_STAT: 0x14000008,
  VREG: 0x40064000,
  CHIP_RESET: 0x40064008,
  XOSC_CTRL: 0x40024000,
  WATCHDOG_CTRL: 0x40058000,
  WATCHDOG_TICK: 0x4005802c,
  ...Object.fromEntries([4, 5, 6, 7].map((n) => [`WATCHDOG_SCRATCH${n}`, 0x4005800c + 4 * n])),
  SIO_GPIO_HI_OUT: 0xd0000030,
  SIO_GPIO_HI_OE: 0xd0000040,
  SCB_VTOR: 0xe000ed08,
  SCB_SCR: 0xe000ed10,
  NVIC_ISER: 0xe000e100,
};

function entryState(board) {
  const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;
  const state = Object.fromEntries(Object.entries(ENTRY_REGISTERS).map(([name, at]) => [name, hex(board.read32(at))]));
  for (const reg of ['pc', 'msp', 'lr', 'xpsr', 'primask', 'control']) state[reg] = hex(board.reg(reg));
  state.executeInPlace = board.models.ssi.xipReady;
  state.flashInContinuousRead = board.flash.continuous;
  state.bootBlockCopy = Buffer.from(board.readBytes(BOOT_BLOCK_COPY, 256)).toString('hex');
  return state;
}

describe('power-on through the boot ROM', { skip }, () => {
  test('the core starts from ROM words 0 and 1 with VTOR 0, every block held in reset, at the ring oscillator', () => {
    const rom = readFileSync(ROM_PATH);
    const board = bootThroughRom(imagePath(APP));
    assert.deepEqual(
      { msp: board.reg('msp'), pc: board.reg('pc'), vtor: board.read32(0xe000ed08), resets: board.read32(0x4000c000), cycles: board.cycles },
      { msp: rom.readUInt32LE(0), pc: rom.readUInt32LE(4) & ~1, vtor: 0, resets: 0x01ffffff, cycles: 0 },
    );
    assert.equal(board.cycleNanos, 1e9 / 6.5e6);
  });

  test('the ROM enters the boot block after about 6.5 ms in the very state the stand-in leaves, register by register', () => {
    const board = bootThroughRom(imagePath(APP));
    assert.equal(board.runUntil({ address: BOOT_BLOCK_COPY }, { timeoutUs: 20_000 }).reason, 'address');
    const standIn = Board.fromFile(imagePath(APP), { bootrom: null });
    assert.deepEqual(entryState(standIn), entryState(board));
    assert.ok(Math.abs(board.micros - 6500) < 100, `the ROM took ${board.micros.toFixed(1)} µs`);
    assert.ok(Math.abs(standIn.cycles - board.cycles) <= board.cycles / 100, `stand-in ${standIn.cycles} cycles, ROM ${board.cycles}`);
    assert.deepEqual(board.unimplementedAccesses, [], 'every register the ROM touches is modelled');
  });

  test("the application's console through the ROM is byte for byte the stand-in's, to the end of the first iteration", () => {
    const run = (bootrom) => {
      const board = Board.fromFile(imagePath(APP), { bootrom });
      assert.equal(board.runUntil({ text: HELP_LINE }, { timeoutUs: 1_000_000 }).reason, 'text');
      board.console.send('s');
      board.runUntil({ text: 'channel 3 = ' }, { timeoutUs: 5_000_000 });
      board.runUntil({ text: '\n' }, { timeoutUs: 100_000 });
      return board.console.text;
    };
    const standIn = run(null);
    assert.match(standIn, /TEST START\nRunning iteration 1 of 3\n(\[0\] tick\n){12}\nCycles:\n(.*\n){3}channel 3 = .*\n$/);
    assert.equal(run(ROM_PATH), standIn);
  });
});

describe('runs that end parked in the ROM', { skip }, () => {
  const cases = [
    {
      name: 'the debugger restart flag set: the ROM clears it and parks in its wfi loop',
      board: () => bootThroughRom(imagePath(APP), { psmRestartFlag: true }),
      pc: 0x30,
      message: /^the boot ROM parked the core in wfi at 0x00000030: the debugger restart flag/,
    },
    {
      name: 'BOOTSEL held: the USB boot path',
      board: () => bootThroughRom(imagePath(APP), { bootsel: true, quiet: true }),
      message: /^the boot ROM took the USB boot path at 0x[0-9a-f]{8}: BOOTSEL read as pressed/,
    },
    {
      name: 'blank flash: the USB boot path once every read of the boot block failed its CRC',
      board: () => new Board({ bootrom: ROM_PATH, quiet: true }),
      message: /^the boot ROM took the USB boot path at 0x[0-9a-f]{8}: the boot block at the start of flash fails its CRC check/,
      after: 100_000, // the ROM retries its reads for a while first
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const board = c.board();
      const result = board.runUntil({ idle: true }, { timeoutUs: 2_000_000 });
      assert.equal(result.reason, 'rom-parked', JSON.stringify(result));
      assert.match(result.message, c.message);
      assert.ok(result.pc < 0x4000, `stopped in the ROM, at ${result.pc}`);
      if (c.pc !== undefined) assert.equal(result.pc, c.pc);
      if (c.after) assert.ok(result.micros > c.after, `parked after ${result.micros} µs`);
      assert.notEqual(board.reg('pc') >>> 28, 0x1, 'no code from flash ran');
      assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'rom-parked', 'it stays parked');
    });
  }
});
