// GPIO and the board LED on the emulated board: pad, pin function and SIO
// output enable as gpio_init leaves them.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ENOTSUP, LIMIT, PROBE, SIO, assertAccessGroups, assertionReport, bit, bootToSync, ctrlOf, padOf,
  recordAccesses, signed, since,
} from './drivers_support.js';

const MODE = { GPIO_IN: 0, GPIO_IN_PD: 1, GPIO_IN_PU: 2, GPIO_OUT: 3, GPIO_OD: 4, GPIO_OD_PU: 5 };
const FUNCSEL_SIO = 5;
const PAD_RESET = 0x56;
const CTRL_RESET = 0x1f;
const LED_PIN = 25;
const GPIO_OUT_CLR = 0xd0000018;
const GPIO_OE_CLR = 0xd0000028;

/** A pin with its output enabled and driving high, pad and function at reset values. */
function preparePin(board, pin) {
  board.write32(padOf(pin), PAD_RESET);
  board.write32(ctrlOf(pin), CTRL_RESET);
  board.write32(SIO.GPIO_OE_SET, 1 << pin);
  board.write32(SIO.GPIO_OUT_SET, 1 << pin);
}

function pinState(board, pin) {
  return {
    pad: board.read32(padOf(pin)),
    ctrl: board.read32(ctrlOf(pin)),
    oe: bit(board.read32(SIO.GPIO_OE), pin),
    out: bit(board.read32(SIO.GPIO_OUT), pin),
  };
}

describe('gpio_init', () => {
  const supported = [
    { pin: 25, mode: 'GPIO_OUT', pad: 0x30, oe: 1 },
    { pin: 3, mode: 'GPIO_IN', pad: 0x42, oe: 0 },
    { pin: 3, mode: 'GPIO_IN_PD', pad: 0x46, oe: 0 },
    { pin: 3, mode: 'GPIO_IN_PU', pad: 0x4a, oe: 0 },
    { pin: 29, mode: 'GPIO_OUT', pad: 0x30, oe: 1 },
  ];
  for (const { pin, mode, pad, oe } of supported) {
    test(`(${pin}, ${mode}) sets pad ${pad.toString(16)}, SIO function, output ${oe ? 'on, driving low' : 'off'}`, () => {
      const board = bootToSync(PROBE);
      preparePin(board, pin);
      const neighbour = pinState(board, pin - 1);
      assert.equal(signed(board.call('gpio_init', [pin, MODE[mode]], LIMIT)), 0);
      assert.deepEqual(pinState(board, pin), { pad, ctrl: FUNCSEL_SIO, oe, out: 0 });
      assert.deepEqual(pinState(board, pin - 1), neighbour, 'the pin below is untouched');
    });
  }

  for (const mode of [MODE.GPIO_OD, MODE.GPIO_OD_PU, 6, 255]) {
    test(`mode ${mode} is refused: output off and low, pad and function untouched`, () => {
      const board = bootToSync(PROBE);
      preparePin(board, 3);
      assert.equal(signed(board.call('gpio_init', [3, mode], LIMIT)), -ENOTSUP);
      assert.deepEqual(pinState(board, 3), { pad: PAD_RESET, ctrl: CTRL_RESET, oe: 0, out: 0 });
    });
  }

  // the output driver goes off and low first, on only after pad and function
  const accesses = [
    {
      mode: 'GPIO_OUT', pad: 0x30,
      tail: [{ at: SIO.GPIO_OE_SET, op: 'write', value: 1 << 3 }],
    },
    { mode: 'GPIO_IN_PU', pad: 0x4a, tail: [] },
  ];
  for (const { mode, pad, tail } of accesses) {
    test(`(3, ${mode}) turns the output off and low before pad and function${tail.length ? ', enables it after them' : ''}`, () => {
      const board = bootToSync(PROBE);
      const recording = recordAccesses(board, [SIO.GPIO_OUT, padOf(0), ctrlOf(0)]);
      board.call('gpio_init', [3, MODE[mode]], LIMIT);
      recording.stop();
      assertAccessGroups(recording.log, [
        [
          { at: GPIO_OE_CLR, op: 'write', value: 1 << 3 },
          { at: GPIO_OUT_CLR, op: 'write', value: 1 << 3 },
        ],
        [
          { at: padOf(3), op: 'write', value: pad },
          { at: ctrlOf(3), op: 'write', value: FUNCSEL_SIO },
        ],
        ...tail.map((access) => [access]),
      ], `gpio_init (3, ${mode})`);
    });
  }

  test('pin 30 fails the assertion', () => {
    const board = bootToSync(PROBE);
    const mark = board.console.text.length;
    assert.throws(() => board.call('gpio_init', [30, MODE.GPIO_IN], LIMIT), /stopped/);
    assert.match(assertionReport(board, since(board, mark)), /^gpio_init/);
  });
});

describe('board LED', () => {
  test('after start-up the LED pin is a 12 mA push-pull output driving low: LED off', () => {
    const board = bootToSync(PROBE);
    assert.deepEqual(pinState(board, LED_PIN), { pad: 0x30, ctrl: FUNCSEL_SIO, oe: 1, out: 0 });
  });
});
