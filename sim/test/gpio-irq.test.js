// IO_BANK0 pin interrupts: INTR level and edge bits, write-1-to-clear, the
// per-core enable/force/status registers, IRQOVER and the pad's input enable in
// front of the detectors, IO_IRQ_BANK0, and board.drivePin as the outside driver.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Board } from '../src/board.js';
import { ramProgram } from './core-asm.js';
import { consoleBoard, DR } from './serial-fake-board.js';
import { ctrl, status, intr, inte, intf, ints, pad } from './io-bank0-addresses.js';

const SET = 0x2000;
const PROC0 = 0;
const PROC1 = 1;
const DORMANT = 2;
const LEVEL_LOW = 1;
const LEVEL_HIGH = 2;
const EDGE_LOW = 4;
const EDGE_HIGH = 8;

const idleElf = ramProgram('.thumb_func\nmain: b main');

function gpioBoard() {
  const board = new Board({ elf: idleElf, startInRam: true });
  board.write32(0x4000f000, (1 << 5) | (1 << 8)); // release IO_BANK0 and PADS_BANK0
  return board;
}

// The four interrupt bits of GPIO `pin` in its INTR register.
const bitsOf = (board, pin, address = intr(pin >>> 3)) => (board.read32(address) >>> (4 * (pin & 7))) & 0xf;
const line13 = (board) => (board.ppb.level >>> 13) & 1;

describe('GPIO interrupts', () => {
  test('levels follow the pin, edges latch and are cleared by writing 1', () => {
    const board = gpioBoard();
    const pin = 10; // INTR1 bits 11:8
    // [drive, INTR bits afterwards]
    const steps = [
      [null, LEVEL_LOW], // the reset pad pulls down
      [true, LEVEL_HIGH | EDGE_HIGH],
      [false, LEVEL_LOW | EDGE_HIGH | EDGE_LOW],
      [false, LEVEL_LOW | EDGE_HIGH | EDGE_LOW], // no transition, nothing new
    ];
    for (const [level, bits] of steps) {
      board.drivePin(pin, level);
      assert.equal(bitsOf(board, pin), bits, `after driving ${level}`);
    }
    board.write32(intr(1), (EDGE_HIGH << 8) | (LEVEL_LOW << 8)); // level bits are read-only
    assert.equal(bitsOf(board, pin), LEVEL_LOW | EDGE_LOW);
    board.write32(intr(1) + SET, EDGE_LOW << 8); // an alias write acts on the bits written
    assert.equal(bitsOf(board, pin), LEVEL_LOW);
    board.drivePin(pin, null);
    board.write32(pad(pin), 0x48); // IE with a pull-up: releasing the pin lets it rise
    assert.equal(bitsOf(board, pin), LEVEL_HIGH | EDGE_HIGH);
  });

  // [pad, CTRL (IRQOVER), pin driven, INTR bits of the pin, STATUS IRQFROMPAD, IRQTOPROC]
  const paths = [
    [0x56, 0x1f, true, LEVEL_HIGH | EDGE_HIGH, 1, 1],
    [0x16, 0x1f, true, LEVEL_LOW, 0, 0], // input disabled: the detectors see 0
    // inverted: the low pin reads high to the detectors at once, then falls when driven high
    [0x56, 0x1f | (1 << 28), true, LEVEL_LOW | EDGE_HIGH | EDGE_LOW, 1, 0],
    [0x56, 0x1f | (2 << 28), true, LEVEL_LOW, 1, 0], // forced low
    [0x56, 0x1f | (3 << 28), false, LEVEL_HIGH | EDGE_HIGH, 0, 1], // forced high
  ];
  for (const [padValue, ctrlValue, level, bits, fromPad, toProc] of paths) {
    test(`pad 0x${padValue.toString(16)}, CTRL 0x${ctrlValue.toString(16)}, pin ${level ? 'high' : 'low'}: bits 0x${bits.toString(16)}`, () => {
      const board = gpioBoard();
      board.write32(pad(3), padValue);
      board.write32(ctrl(3), ctrlValue);
      board.drivePin(3, level);
      assert.equal(bitsOf(board, 3), bits);
      const st = board.read32(status(3));
      assert.deepEqual([(st >>> 24) & 1, (st >>> 26) & 1], [fromPad, toProc]);
    });
  }

  test('INTS = INTR & INTE | INTF per core and for dormant wake; IO_IRQ_BANK0 follows PROC0 only', () => {
    const board = gpioBoard();
    const pin = 26; // INTR3 bits 11:8
    board.drivePin(pin, true);
    board.write32(inte(PROC1, 3), EDGE_HIGH << 8);
    board.write32(inte(DORMANT, 3), EDGE_HIGH << 8);
    assert.equal(board.read32(ints(PROC1, 3)), EDGE_HIGH << 8);
    assert.equal(board.read32(ints(DORMANT, 3)), EDGE_HIGH << 8);
    assert.equal(board.read32(ints(PROC0, 3)), 0);
    assert.equal(line13(board), 0, 'core 1 and dormant wake have no line here');
    board.write32(inte(PROC0, 3), LEVEL_HIGH << 8);
    assert.equal(line13(board), 1, 'a level source holds the line');
    board.drivePin(pin, false);
    assert.equal(line13(board), 0);
    board.write32(intf(PROC0, 0), 1 << 4);
    assert.equal(board.read32(ints(PROC0, 0)), 1 << 4);
    assert.equal(line13(board), 1, 'forced');
    board.write32(intf(PROC0, 0), 0);
    assert.equal(line13(board), 0);
    board.write32(inte(PROC0, 3), 0xffffffff);
    assert.equal(board.read32(inte(PROC0, 3)), 0x00ffffff, 'register 3 holds GPIO24..29 only');
  });

  test('SIO output on a pin with interrupts: each edge pends IO_IRQ_BANK0', () => {
    const board = gpioBoard();
    board.write32(ctrl(2), 5);
    board.write32(0xd0000024, 1 << 2); // OE set
    board.write32(inte(PROC0, 0), (EDGE_HIGH | EDGE_LOW) << 8);
    board.write32(0xd0000014, 1 << 2); // OUT set: rising edge
    assert.equal(bitsOf(board, 2), LEVEL_HIGH | EDGE_HIGH);
    assert.equal(board.core.pendingInterrupts & (1 << 13), 1 << 13);
  });

  test('edges of a serial line\'s far end on its RX pin latch when they happen', () => {
    const board = gpioBoard();
    const bitUs = 1e6 / 115200;
    board.write32(inte(PROC0, 0), (EDGE_HIGH | EDGE_LOW) << 4); // GPIO1, UART0 RX
    const start = board.micros;
    board.console.send('U'); // 0x55: start bit low, then 1, 0, 1, ... least significant bit first
    assert.equal(bitsOf(board, 1), LEVEL_LOW | EDGE_LOW, 'the start bit');
    const gpioIn1 = () => (board.read32(0xd0000004) >>> 1) & 1;
    assert.equal(gpioIn1(), 0, 'SIO sees the line too, with the UART not listening');
    board.write32(intr(0), EDGE_LOW << 4);
    board.runFor((start + bitUs - 0.5) * 1000);
    assert.equal(bitsOf(board, 1), LEVEL_LOW, 'nothing before the first data bit');
    board.runFor((start + bitUs + 0.5) * 1000);
    assert.equal(bitsOf(board, 1), LEVEL_HIGH | EDGE_HIGH, 'data bit 0 rose on time');
    assert.equal(gpioIn1(), 1);
    assert.equal(line13(board), 1);
    board.write32(inte(PROC0, 0), 0);
    board.write32(intr(0), 0xf << 4);
    board.runFor((start + 20 * bitUs) * 1000);
    assert.equal(bitsOf(board, 1) & (EDGE_HIGH | EDGE_LOW), 0, 'not followed while its interrupt is off');
  });

  test('drivePin refuses what is not a pin or a level', () => {
    const board = gpioBoard();
    assert.throws(() => board.drivePin(30, true), /pins 0\.\.29/);
    assert.throws(() => board.drivePin(2, 1), /true \(high\), false \(low\) or null/);
  });
});

describe('GPIO interrupts on a UART transmitter pin', () => {
  test('the start bit and each level change of a frame latch at their bit times', () => {
    const board = consoleBoard(); // UART0 on GPIO0/1 at 115200 8N1
    const { ioBank0, padsBank0, uart0 } = board.models;
    const bitNs = 1e9 / 115200;
    padsBank0.writeUint32Atomic(4, 0x40, 0); // GPIO0 pad: input enabled, so the detectors see the pin
    ioBank0.writeUint32Atomic(0xf0, 0xf, 0); // the idle line's rise just now
    ioBank0.writeUint32Atomic(0x100, EDGE_LOW | EDGE_HIGH, 0); // PROC0_INTE0: GPIO0 both edges
    uart0.writeUint32Atomic(DR, 0x0f, 0); // bits 1,1,1,1,0,0,0,0 after the start bit
    const edges = () => ioBank0.readUint32(0xf0) & (EDGE_LOW | EDGE_HIGH);
    assert.equal(edges(), EDGE_LOW, 'the start bit falls at once');
    ioBank0.writeUint32Atomic(0xf0, EDGE_LOW, 0);
    board.clock.advanceTo(board.clock.nanos + bitNs - 10);
    assert.equal(edges(), 0);
    board.clock.advanceTo(board.clock.nanos + 20);
    assert.equal(edges(), EDGE_HIGH, 'data bit 0 rises one bit time later');
    ioBank0.writeUint32Atomic(0xf0, EDGE_HIGH, 0);
    board.clock.advanceTo(board.clock.nanos + 4 * bitNs);
    assert.equal(edges(), EDGE_LOW, 'bit 4 falls');
    assert.equal(board.irqs.get(13), true);
  });
});
