// The pin banks keep the pad inputs of pins that only move on a notice and
// look at the others at every read; IO_IRQ_BANK0 is worked out from the
// enabled bits only. These cases move pins in the ways nobody announces (an
// outside driver's callback, a UART sending, a snapshot put back) and enable
// interrupts after their causes, where a stale input or a skipped scan shows.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Board } from '../src/board.js';
import { consoleBoard, DR } from './serial-fake-board.js';
import { ctrl, status, intr, inte, intf } from './io-bank0-addresses.js';

const SIO_GPIO_IN = 0xd0000004;
const SIO_OUT_XOR = 0xd000001c;
const SIO_OE_SET = 0xd0000024;
const SIO_OE_CLR = 0xd0000028;
const FUNCSEL_SIO = 5;
const STATUS_INTOPERI = 1 << 19;
const LEVEL_LOW = 1;
const LEVEL_HIGH = 2;
const EDGE_LOW = 4;
const EDGE_HIGH = 8;

function pinBoard() {
  const board = new Board({ startInRam: true, entry: 0x20000001, quiet: true });
  board.write32(0x4000f000, (1 << 5) | (1 << 8)); // release IO_BANK0 and PADS_BANK0
  return board;
}

const gpioIn = (board, pin) => (board.read32(SIO_GPIO_IN) >>> pin) & 1;
const line13 = (board) => (board.ppb.level >>> 13) & 1;

describe('pin inputs that move without a notice', () => {
  test('GPIO_IN and STATUS follow an outside driver\'s callback at every read, and SIO while it drives', () => {
    const board = pinBoard();
    const pin = 6;
    let level = 0;
    board.models.ioBank0.setExternalDriver(pin, () => level);
    board.write32(ctrl(pin), FUNCSEL_SIO);
    // [what changes, GPIO_IN bit]
    const steps = [
      [() => {}, 0],
      [() => (level = 1), 1], // nothing tells IO_BANK0
      [() => board.read32(SIO_GPIO_IN), 1], // a read in between keeps nothing
      [() => (level = 0), 0],
      [() => board.write32(SIO_OUT_XOR, 1 << pin), 0], // GPIO_OUT 1, output still disabled
      [() => board.write32(SIO_OE_SET, 1 << pin), 1], // SIO drives its 1
      [() => (level = 0), 1],
      [() => board.write32(SIO_OE_CLR, 1 << pin), 0], // back to the callback's 0
      [() => (level = 1), 1],
    ];
    steps.forEach(([change, bit], i) => {
      change();
      assert.equal(gpioIn(board, pin), bit, `GPIO_IN after step ${i}`);
      assert.equal((board.read32(status(pin)) & STATUS_INTOPERI) !== 0, bit === 1, `STATUS after step ${i}`);
    });
  });

  test('GPIO_IN follows a UART transmitter on its pin bit by bit, with no interrupt enabled', () => {
    const board = consoleBoard(); // UART0 on GPIO0/1 at 115200 8N1
    const { padsBank0, uart0, sio } = board.models;
    const bitNs = 1e9 / 115200;
    padsBank0.writeUint32Atomic(4, 0x40, 0); // GPIO0 pad: input enabled
    assert.equal(sio.readUint32(0x004) & 1, 1, 'the idle line is high');
    const start = board.clock.nanos;
    uart0.writeUint32Atomic(DR, 0x0f, 0);
    // start bit, data bits 0..7 of 0x0F least significant first, stop bit
    const bits = [0, 1, 1, 1, 1, 0, 0, 0, 0, 1];
    const seen = bits.map((_, i) => {
      board.clock.advanceTo(start + (i + 0.5) * bitNs);
      return sio.readUint32(0x004) & 1;
    });
    assert.deepEqual(seen, bits);
  });

  test('a snapshot puts the pin inputs back with the registers', () => {
    const board = pinBoard();
    const pin = 3;
    board.write32(ctrl(pin), FUNCSEL_SIO);
    board.write32(SIO_OE_SET, 1 << pin);
    board.write32(SIO_OUT_XOR, 1 << pin);
    const snap = board.snapshot();
    board.write32(SIO_OUT_XOR, 1 << pin);
    assert.equal(gpioIn(board, pin), 0);
    board.restore(snap);
    assert.equal(gpioIn(board, pin), 1, 'high again, as when the snapshot was taken');
    board.write32(intr(0), 0xf << (4 * pin)); // clear the edges so far
    board.write32(SIO_OUT_XOR, 1 << pin);
    assert.equal(gpioIn(board, pin), 0);
    assert.equal((board.read32(intr(0)) >>> (4 * pin)) & 0xf, LEVEL_LOW | EDGE_LOW, 'the fall after the restore latched');
  });
});

describe('IO_IRQ_BANK0 with its causes before the enables', () => {
  test('the line follows INTE and INTF written after the pin moved', () => {
    const board = pinBoard();
    const pin = 29; // INTR3 bits 23:20
    const at = (bits) => bits << 20;
    board.drivePin(pin, true); // rises with nothing enabled: EDGE_HIGH latches all the same
    // [register, value, line afterwards, why]
    const steps = [
      [inte(1, 3), at(EDGE_HIGH), 0, 'core 1 has no line here'],
      [inte(0, 3), at(LEVEL_LOW), 0, 'the pin is high'],
      [inte(0, 3), at(EDGE_HIGH), 1, 'the rise latched before it was enabled'],
      [intr(3), at(EDGE_HIGH), 0, 'the edge cleared'],
      [inte(0, 3), at(LEVEL_HIGH), 1, 'a level that holds'],
      [inte(0, 3), 0, 0, 'nothing enabled, the level still there'],
      [intf(0, 0), 1, 1, 'forced in another register'],
      [intf(0, 0), 0, 0, 'force taken back'],
    ];
    for (const [register, value, line, why] of steps) {
      board.write32(register, value);
      assert.equal(line13(board), line, why);
    }
    board.write32(inte(0, 3), at(LEVEL_LOW));
    board.drivePin(pin, false);
    assert.equal(line13(board), 1, 'the level enabled earlier holds the line once the pin falls');
  });
});
