// The real boot ROM and the images of ../shared/firmware (built by others, run
// on real Picos) on the emulated board: what a user sees when the blocks they
// rely on behave (the ROM's framed flash commands through the QSPI chip
// select, BOOTSEL on the SS pad, the restart flag in CHIP_RESET; the SDK's
// divider, spinlocks and clock set-up; GPIO edge interrupts; UART interrupts).
// Both come from ../shared; without them these tests are skipped, saying so.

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
  test('hello_gpio_irq: each edge driven on GPIO 2 prints its line within a few ms', () => {
    const board = romBoard('hello_gpio_irq');
    assert.equal(board.runUntil({ text: 'Hello GPIO IRQ\r\n' }, { timeoutUs: 100_000 }).reason, 'text');
    // [level, line]
    const edges = [[true, 'GPIO 2 EDGE_RISE\r\n'], [false, 'GPIO 2 EDGE_FALL\r\n'], [true, 'GPIO 2 EDGE_RISE\r\n']];
    for (const [level, line] of edges) {
      board.runFor(board.nanos + 1_000_000);
      const from = board.console.text.length;
      board.drivePin(2, level);
      const stop = board.runUntil({ text: line }, { timeoutUs: 3000 }); // 18 bytes take 1.6 ms on the wire
      assert.equal(stop.reason, 'text');
      assert.equal(board.console.text.slice(from), line, 'one line per edge, nothing else');
    }
    assert.deepEqual(board.unimplementedAccesses, [], 'every register the ROM and the image touch is modelled');
  });

  test('uart_advanced: typing abc echoes bcd from the receive interrupt', () => {
    const board = romBoard('uart_advanced');
    assert.equal(board.runUntil({ text: 'Hello, uart interrupts\n' }, { timeoutUs: 100_000 }).reason, 'text');
    board.console.send('abc');
    assert.equal(board.runUntil({ text: 'bcd' }, { timeoutUs: 5000 }).reason, 'text');
  });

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
