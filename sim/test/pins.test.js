// IO_BANK0, PADS_BANK0, PADS_QSPI and the SIO GPIO registers: reset values,
// aliases, pin levels and the board LED.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { fakeBoard, ALIAS_SET, ALIAS_CLEAR } from './serial-fake-board.js';
import { uartPinsOf } from '../src/models/io-bank0.js';

const ALIAS_XOR = 1;
const ctrl = (pin) => 8 * pin + 4;
const status = (pin) => 8 * pin;
const pad = (pin) => 4 + 4 * pin;
const SIO = { GPIO_IN: 0x04, OUT: 0x10, OUT_SET: 0x14, OUT_CLR: 0x18, OUT_XOR: 0x1c, OE: 0x20, OE_SET: 0x24, OE_CLR: 0x28, OE_XOR: 0x2c };

describe('pin blocks at reset', () => {
  test('IO_BANK0, PADS_BANK0 and PADS_QSPI reset values', () => {
    const { ioBank0, padsBank0, padsQspi, sio } = fakeBoard().models;
    for (let pin = 0; pin < 30; pin++) {
      assert.equal(ioBank0.readUint32(ctrl(pin)), 0x1f, `GPIO${pin}_CTRL`);
      assert.equal(padsBank0.readUint32(pad(pin)), 0x56, `pad GPIO${pin}`);
    }
    const bank0 = [[0x00, 0], [0x7c, 0xda], [0x80, 0x5a]]; // VOLTAGE_SELECT, SWCLK, SWD
    for (const [offset, value] of bank0) assert.equal(padsBank0.readUint32(offset), value, `PADS_BANK0 0x${offset.toString(16)}`);
    const qspi = [[0x00, 0], [0x04, 0x56], [0x08, 0x52], [0x0c, 0x52], [0x10, 0x52], [0x14, 0x52], [0x18, 0x5a]];
    for (const [offset, value] of qspi) assert.equal(padsQspi.readUint32(offset), value, `PADS_QSPI 0x${offset.toString(16)}`);
    assert.deepEqual([sio.readUint32(0), sio.readUint32(SIO.OUT), sio.readUint32(SIO.OE)], [0, 0, 0]);
    assert.deepEqual(
      [ioBank0.resetBit, padsBank0.resetBit, padsQspi.resetBit, sio.resetBit],
      [5, 8, 9, null],
    );
  });

  test('held in reset the pin blocks ignore writes and read reset values', () => {
    const { ioBank0, padsBank0 } = fakeBoard().models;
    ioBank0.writeUint32Atomic(ctrl(3), 5, 0);
    padsBank0.writeUint32Atomic(pad(3), 0x30, 0);
    ioBank0.setHeld(true);
    padsBank0.setHeld(true);
    assert.equal(ioBank0.readUint32(ctrl(3)), 0x1f);
    assert.equal(padsBank0.readUint32(pad(3)), 0x56);
    ioBank0.writeUint32Atomic(ctrl(3), 5, 0);
    assert.equal(ioBank0.readUint32(ctrl(3)), 0x1f);
  });

  test('STATUS is read-only', () => {
    const { ioBank0 } = fakeBoard().models;
    ioBank0.writeUint32Atomic(status(3), 0xffffffff, 0);
    assert.equal(ioBank0.readUint32(status(3)), 0, 'reset: no function, the pull-down holds the pin low');
  });
});

describe('aliases', () => {
  test('set, clear and XOR aliases on pads and CTRL', () => {
    const { ioBank0, padsBank0 } = fakeBoard().models;
    padsBank0.writeUint32Atomic(pad(4), 0x80, ALIAS_SET);
    assert.equal(padsBank0.readUint32(pad(4)), 0xd6);
    padsBank0.writeUint32Atomic(pad(4), 0x40, ALIAS_CLEAR);
    assert.equal(padsBank0.readUint32(pad(4)), 0x96);
    ioBank0.writeUint32Atomic(ctrl(4), 0x1f ^ 0x02, ALIAS_XOR);
    assert.equal(ioBank0.readUint32(ctrl(4)), 0x02);
    ioBank0.writeUint32Atomic(ctrl(4), 0xffffffff, 0);
    assert.equal(ioBank0.readUint32(ctrl(4)), 0x3003331f, 'only the defined fields');
  });

  test('SIO SET, CLR and XOR registers act on GPIO_OUT and GPIO_OE', () => {
    const { sio } = fakeBoard().models;
    // [register, value, register read back, expected]
    const steps = [
      [SIO.OUT, 0xffffffff, SIO.OUT, 0x3fffffff],
      [SIO.OUT_CLR, 0x0000ffff, SIO.OUT, 0x3fff0000],
      [SIO.OUT_XOR, 0x00ff00ff, SIO.OUT, 0x3f0000ff],
      [SIO.OUT_SET, 0x00000f00, SIO.OUT, 0x3f000fff],
      [SIO.OE_SET, 1 << 25, SIO.OE, 1 << 25],
      [SIO.OE_XOR, 3, SIO.OE, (1 << 25) | 3],
      [SIO.OE_CLR, 1 << 25, SIO.OE, 3],
      [SIO.OE, 0x10, SIO.OE, 0x10],
    ];
    for (const [reg, value, back, expected] of steps) {
      sio.writeUint32(reg, value);
      assert.equal(sio.readUint32(back), expected, `after 0x${reg.toString(16)} <- 0x${value.toString(16)}`);
    }
    for (const reg of [SIO.OUT_SET, SIO.OUT_CLR, SIO.OUT_XOR, SIO.OE_SET]) assert.equal(sio.readUint32(reg), 0, 'write-only');
  });
});

describe('pin levels', () => {
  test('a pin is driven by SIO only with its function, output enable and pad output', () => {
    // [pad, CTRL, OUT, OE, level]
    const cases = [
      [0x30, 5, 1, 1, 1],
      [0x30, 5, 0, 1, 0],
      [0x30, 5, 1, 0, null], // output off, no pull: floating
      [0x4a, 5, 1, 0, 1], // pull-up
      [0x46, 5, 1, 0, 0], // pull-down
      [0xb0, 5, 1, 1, null], // pad output disabled
      [0x30, 31, 1, 1, null], // no function
      [0x56, 2, 1, 1, 0], // UART RX function does not drive; reset pad pulls down
      [0x30, 5 | (2 << 8), 1, 1, 0], // OUTOVER low
      [0x30, 5 | (3 << 12), 1, 0, 1], // OEOVER enable
    ];
    for (const [padValue, ctrlValue, out, oe, level] of cases) {
      const board = fakeBoard();
      const { ioBank0, padsBank0, sio } = board.models;
      padsBank0.writeUint32Atomic(pad(7), padValue, 0);
      ioBank0.writeUint32Atomic(ctrl(7), ctrlValue, 0);
      sio.writeUint32(SIO.OUT, out << 7);
      sio.writeUint32(SIO.OE, oe << 7);
      assert.equal(sio.pinLevel(7), level, `pad 0x${padValue.toString(16)} CTRL 0x${ctrlValue.toString(16)} OUT ${out} OE ${oe}`);
      const inBit = (sio.readUint32(SIO.GPIO_IN) >>> 7) & 1;
      assert.equal(inBit, padValue & 0x40 ? (level ?? 0) : 0, 'GPIO_IN sees the pin through the pad input');
    }
    assert.throws(() => fakeBoard().models.sio.pinLevel(30), /GPIO30 does not exist/);
  });

  test('GPIOn_STATUS shows what the function drives and what the pad gives', () => {
    const { ioBank0, padsBank0, sio } = fakeBoard().models;
    padsBank0.writeUint32Atomic(pad(2), 0x70, 0); // input and output
    ioBank0.writeUint32Atomic(ctrl(2), 5, 0);
    sio.writeUint32(SIO.OUT_SET, 1 << 2);
    sio.writeUint32(SIO.OE_SET, 1 << 2);
    // OUTFROMPERI, OUTTOPAD, OEFROMPERI, OETOPAD, INFROMPAD, INTOPERI, IRQFROMPAD, IRQTOPROC
    const inputs = (1 << 17) | (1 << 19) | (1 << 24) | (1 << 26);
    assert.equal(ioBank0.readUint32(status(2)), (1 << 8) | (1 << 9) | (1 << 12) | (1 << 13) | inputs);
    ioBank0.writeUint32Atomic(ctrl(2), 5 | (2 << 8), 0); // force the output low
    assert.equal(ioBank0.readUint32(status(2)), (1 << 8) | (1 << 12) | (1 << 13));
  });

  test('the LED log follows the level of GPIO25 as the LED driver sets it up and switches it', () => {
    const board = fakeBoard();
    const { ioBank0, padsBank0, sio } = board.models;
    const led = 1 << 25;
    board.clock.advanceUs(10);
    sio.writeUint32(SIO.OE_CLR, led);
    sio.writeUint32(SIO.OUT_CLR, led);
    padsBank0.writeUint32Atomic(pad(25), 0x30, 0); // pull-down gone: floating
    ioBank0.writeUint32Atomic(ctrl(25), 5, 0);
    sio.writeUint32(SIO.OE_SET, led); // driven low
    sio.writeUint32(SIO.OUT_CLR, led);
    board.clock.advanceUs(10);
    sio.writeUint32(SIO.OUT_XOR, led);
    board.clock.advanceUs(5);
    sio.writeUint32(SIO.OUT_SET, led); // already on: no change
    sio.writeUint32(SIO.OUT_CLR, led);
    assert.equal(sio.pinLevel(25), 0);
    assert.deepEqual(sio.ledLog, [
      { us: 10, level: null },
      { us: 10, level: 0 },
      { us: 20, level: 1 },
      { us: 25, level: 0 },
    ]);
    ioBank0.setHeld(true); // back to no function, and the pad has no pull: floating
    assert.deepEqual(sio.ledLog.at(-1), { us: 25, level: null });
  });
});

describe('UART pins', () => {
  test('function 2 carries TX and RX of the UART the datasheet assigns', () => {
    assert.deepEqual(uartPinsOf(0), { tx: [0, 12, 16, 28], rx: [1, 13, 17, 29] });
    assert.deepEqual(uartPinsOf(1), { tx: [4, 8, 20, 24], rx: [5, 9, 21, 25] });
  });
});
