// The real boot ROM and the images of ../shared/firmware (built by others, run
// on real Picos) against the block models: no register they touch is left
// unmodelled; BOOTSEL on the SS pad and the restart flag in CHIP_RESET decide
// the ROM's way; the ROM's own flash routines erase and program the emulated
// chip. (What the images print, and when, is checked in target-tests.) Both
// come from ../shared; without them these tests are skipped, saying so.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { Board } from '../src/board.js';

const shared = (relative) => fileURLToPath(new URL(`../../../shared/${relative}`, import.meta.url));
const ROM = shared('rom/rp2040-bootrom-B1.bin');
const image = (name) => shared(`firmware/${name}.elf`);
const missing = !fs.existsSync(ROM) || !fs.existsSync(image('hello_gpio_irq'))
  ? 'the boot ROM and the firmware images are not in ../shared'
  : false;

const romBoard = (name, options = {}) => Board.fromFile(image(name), { bootrom: ROM, quiet: true, ...options });

describe('the real boot ROM and the shared images', { skip: missing }, () => {
  // What each image exercises besides booting: [image, text to wait for, what to do then]
  const images = [
    ['hello_serial', 'Hello, world!\r\n', () => {}],
    ['hello_timer', 'Hello Timer!\r\n', () => {}],
    ['uart_advanced', 'interrupts\n', (board) => board.console.send('abc')],
    ['hello_gpio_irq', 'Hello GPIO IRQ\r\n', (board) => [true, false].forEach((level) => board.drivePin(2, level))],
  ];
  for (const [name, text, act] of images) {
    test(`${name}: every register the ROM and the image touch is modelled`, () => {
      const board = romBoard(name);
      assert.equal(board.runUntil({ text }, { timeoutUs: 3_000_000 }).reason, 'text');
      act(board);
      board.runFor(board.nanos + 20_000_000);
      assert.deepEqual(board.unimplementedAccesses, []);
      assert.equal(board.terminalStop, null);
    });
  }

  test('BOOTSEL held: the ROM samples the SS pad low and takes the USB boot path', () => {
    const board = romBoard('hello_serial', { bootsel: true });
    const stop = board.runUntil({ idle: true }, { timeoutUs: 100_000 });
    assert.equal(stop.reason, 'rom-parked');
    assert.match(stop.message, /BOOTSEL/);
    assert.equal(board.console.text, '');
  });

  test('a debugger restart flag in CHIP_RESET parks the ROM before it touches flash', () => {
    const board = romBoard('hello_serial', { psmRestartFlag: true });
    const stop = board.runUntil({ idle: true }, { timeoutUs: 10_000 });
    assert.equal(stop.reason, 'rom-parked');
    assert.match(stop.message, /PSM_RESTART_FLAG/);
    assert.equal(board.read32(0x40064008) & (1 << 24), 0, 'the ROM cleared the flag');
    assert.deepEqual(board.flash.log, [], 'no flash command was sent');
  });
});

// The ROM's function table: pairs of 16-bit code and address, ending with code 0.
function romFunction(board, code) {
  const table = board.read16(0x14);
  const key = code.charCodeAt(0) | (code.charCodeAt(1) << 8);
  for (let at = table; ; at += 4) {
    const entry = board.read16(at);
    if (entry === 0) throw new Error(`no ROM function ${code}`);
    if (entry === key) return board.read16(at + 2);
  }
}

describe('the ROM\'s flash routines on the emulated flash chip', { skip: missing }, () => {
  test('erase and program through the ROM as firmware does, then read back through XIP', () => {
    const board = romBoard('hello_serial');
    assert.equal(board.runUntil({ text: 'Hello, world!\r\n' }, { timeoutUs: 100_000 }).reason, 'text');
    board.setReg('primask', 1); // nothing may run from flash meanwhile
    const fn = (code) => romFunction(board, code);
    const offset = 0x100000; // 1 MiB into the chip, far from the image
    const data = Uint8Array.from({ length: 512 }, (_, i) => (i * 7 + 3) & 0xff);
    board.writeBytes(0x20030000, data);
    const before = board.flash.log.length;
    board.call(fn('IF'));
    board.call(fn('EX'));
    board.call(fn('RE'), [offset, 4096, 65536, 0xd8], { timeoutUs: 200_000 });
    board.call(fn('RP'), [offset, 0x20030000, data.length], { timeoutUs: 20_000 });
    board.call(fn('FC'));
    board.call(fn('CX'));
    const commands = board.flash.log.slice(before).map((e) => e.cmd);
    assert.ok(commands.includes(0x20), 'a 4 KiB erase (not aligned to 64 KiB blocks)');
    assert.equal(commands.filter((c) => c === 0x02).length, 2, 'one program per 256-byte page');
    const programs = board.flash.log.slice(before).filter((e) => e.cmd === 0x02);
    assert.deepEqual(programs.map((e) => e.bytes.length), [259, 259], 'each page in one select: address and 256 bytes');
    assert.deepEqual(board.readBytes(0x10000000 + offset, data.length), data);
    assert.equal(board.read8(0x10000000 + offset + 512), 0xff, 'the rest of the sector is erased');
    assert.equal(board.read32(0x40018000 + 0x0c) & 0x300, 0, 'FC handed the chip select back to the SSI');
  });
});

describe('a watchdog reset through the real boot ROM', { skip: missing }, () => {
  test('without the reboot magic the ROM boots the image again, from a flash chip left in continuous read', () => {
    const board = romBoard('hello_serial');
    assert.equal(board.runUntil({ text: 'Hello, world!\r\n' }, { timeoutUs: 100_000 }).reason, 'text');
    assert.equal(board.flash.continuous, true, 'the image\'s boot block left the chip in continuous read');
    board.write32(0x40010008, 0x1fffc); // PSM WDSEL
    board.write32(0x40058000, 0x80000000); // TRIGGER
    const from = board.console.text.length;
    assert.equal(board.runUntil({ text: 'Hello, world!\r\n' }, { timeoutUs: 100_000 }).reason, 'text');
    assert.equal(board.console.text.slice(from), 'Hello, world!\r\n', 'printed again at once after the reboot');
    assert.equal(board.read32(0x40058008), 2, 'REASON: FORCE');
  });

  test('with the reboot magic in SCRATCH4..7 the ROM enters the RAM address with the stack given', () => {
    const board = romBoard('hello_serial');
    assert.equal(board.runUntil({ text: 'Hello, world!\r\n' }, { timeoutUs: 100_000 }).reason, 'text');
    const WATCHDOG = 0x40058000;
    const pc = 0x20040001;
    board.write16(0x20040000, 0xe7fe); // b .
    board.write32(WATCHDOG + 0x1c, 0xb007c0d3); // SCRATCH4
    board.write32(WATCHDOG + 0x20, (0x4ff83f2d ^ pc) >>> 0); // SCRATCH5
    board.write32(WATCHDOG + 0x24, 0x20041000); // SCRATCH6: stack
    board.write32(WATCHDOG + 0x28, pc); // SCRATCH7
    board.write32(0x40010008, 0x1fffc); // PSM WDSEL: all but the oscillators
    board.write32(WATCHDOG, 0x80000000); // TRIGGER
    const stop = board.runUntil({ address: 0x20040000 }, { timeoutUs: 10_000 });
    assert.equal(stop.reason, 'address');
    assert.equal(board.reg('sp'), 0x20041000);
    assert.equal(board.read32(WATCHDOG + 0x1c), 0, 'the ROM cleared the magic');
    assert.equal(board.read32(WATCHDOG + 0x08), 2, 'REASON: FORCE');
    assert.equal(board.read32(0x4000803c) & 1, 0, 'clk_sys back on clk_ref');
  });
});
