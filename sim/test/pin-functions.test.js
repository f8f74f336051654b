// The meeting point of the chip's blocks and the user pins: a block attached
// to a GPIO function drives the pins that select it, through the overrides
// and the pad, and hears when their inputs move; and the DMA request lines.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { fakeBoard } from './serial-fake-board.js';
import { FUNCSEL_PWM, FUNCSEL_SIO } from '../src/models/io-bank0.js';
import { DRIVE_OUT, DRIVE_OE } from '../src/models/pin-bank.js';
import { DreqLines, DREQ } from '../src/dreq.js';

const ctrl = (pin) => 8 * pin + 4;
const status = (pin) => 8 * pin;
const STATUS_OUTTOPAD = 1 << 9;
const STATUS_OETOPAD = 1 << 13;
const OUTOVER_INVERT = 1 << 8;

function providerBoard() {
  const board = fakeBoard();
  const io = board.models.ioBank0;
  const provider = {
    drive: 0, // bit n: pin n driven high
    heard: [],
    pinDrive(pin) {
      return ((this.drive >>> pin) & 1 ? DRIVE_OUT : 0) | DRIVE_OE;
    },
    pinInputsChanged(mask) {
      this.heard.push(mask);
    },
  };
  io.attachFunction(FUNCSEL_PWM, provider);
  return { board, io, provider };
}

describe('a block carrying a GPIO function', () => {
  test('drives only the pins that select its function', () => {
    const { io, provider } = providerBoard();
    provider.drive = 0b11 << 6;
    io.functionChanged(FUNCSEL_PWM);
    assert.equal(io.pinLevel(6), 0, 'FUNCSEL 0x1F: the pad pull-down holds it');
    io.writeUint32Atomic(ctrl(6), FUNCSEL_PWM, 0);
    assert.equal(io.pinLevel(6), 1);
    assert.equal(io.pinLevel(7), 0, 'GPIO7 selects no function');
    provider.drive = 0;
    io.functionChanged(FUNCSEL_PWM, 1 << 6);
    assert.equal(io.pinLevel(6), 0);
    assert.equal(io.readUint32(status(6)) & STATUS_OETOPAD, STATUS_OETOPAD);
  });

  test('its output passes the overrides, and SIO input sees it', () => {
    const { io, provider, board } = providerBoard();
    provider.drive = 1 << 4;
    io.writeUint32Atomic(ctrl(4), FUNCSEL_PWM | OUTOVER_INVERT, 0);
    assert.equal(io.pinLevel(4), 0, 'OUTOVER 1 inverts');
    assert.equal(io.readUint32(status(4)) & STATUS_OUTTOPAD, 0);
    io.writeUint32Atomic(ctrl(4), FUNCSEL_PWM, 0);
    assert.equal(io.inputLevel(4), 1);
    assert.equal((board.models.sio.readUint32(0x04) >>> 4) & 1, 1, 'GPIO_IN bit 4');
  });

  test('hears of input changes, and a second block cannot take the same function', () => {
    const { io, provider } = providerBoard();
    provider.heard.length = 0;
    io.drive(9, true);
    assert.ok(provider.heard.some((mask) => mask & (1 << 9)));
    assert.throws(() => io.attachFunction(FUNCSEL_PWM, { pinDrive: () => 0 }), /already carried/);
    assert.throws(() => io.attachFunction(FUNCSEL_SIO, { pinDrive: () => 0 }), /wired in this block/);
  });
});

describe('DMA request lines', () => {
  test('numbers as the datasheet lists them, and listeners hear changes only', () => {
    assert.deepEqual(
      [DREQ.PIO0_TX0, DREQ.PIO1_RX3, DREQ.SPI0_TX, DREQ.UART0_TX, DREQ.PWM_WRAP7, DREQ.I2C1_RX, DREQ.ADC, DREQ.XIP_SSIRX],
      [0, 15, 16, 20, 31, 35, 36, 39],
    );
    const lines = new DreqLines();
    const seen = [];
    lines.onChange((n, level) => seen.push([n, level]));
    lines.set(DREQ.UART0_TX, true);
    lines.set(DREQ.UART0_TX, true);
    lines.set(DREQ.UART0_TX, false);
    assert.deepEqual(seen, [[20, 1], [20, 0]]);
    assert.equal(lines.get(DREQ.UART0_TX), false);
  });
});
