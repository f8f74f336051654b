// RESETS model: post-boot-ROM state, RESET_DONE, and holding the modelled blocks.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBoard, RESETS_RESET, RESETS_RESET_DONE, SET, CLEAR, XOR, TIMER, PLL_SYS } from './clocks-fake-board.js';

// Block bits from the datasheet.
const BITS = { adc: 0, io_qspi: 6, pads_qspi: 9, pll_sys: 12, pll_usb: 13, spi0: 16, timer: 21, uart0: 22 };
const bit = (name) => 1 << BITS[name];

describe('RESETS', () => {
  test('the boot block finds everything held except the QSPI pins and pads', () => {
    const board = new FakeBoard();
    const released = bit('io_qspi') | bit('pads_qspi');
    assert.equal(board.read32(RESETS_RESET), 0x01ffffff & ~released);
    assert.equal(board.read32(RESETS_RESET_DONE), released);
  });

  test('RESET takes the atomic aliases; RESET_DONE follows at once and is read-only', () => {
    const board = new FakeBoard();
    board.write32(RESETS_RESET + CLEAR, 0x003c7ffe); // what the start-up releases
    assert.equal(board.read32(RESETS_RESET), 0x01c38001);
    assert.equal(board.read32(RESETS_RESET_DONE), 0x003c7ffe);
    board.write32(RESETS_RESET + SET, bit('timer'));
    assert.equal(board.read32(RESETS_RESET_DONE) & bit('timer'), 0);
    board.write32(RESETS_RESET + XOR, bit('timer') | bit('uart0'));
    assert.equal(board.read32(RESETS_RESET_DONE) & (bit('timer') | bit('uart0')), bit('timer') | bit('uart0'));
    board.write32(RESETS_RESET_DONE, 0);
    assert.equal(board.read32(RESETS_RESET_DONE) & bit('timer'), bit('timer'));
    board.write32(RESETS_RESET, 0xffffffff);
    assert.equal(board.read32(RESETS_RESET), 0x01ffffff, 'only the 25 block bits exist');
  });

  // Each modelled block: a register write that sticks while released, and its reset value.
  const blocks = [
    { name: 'timer', model: 'timer', address: TIMER + 0x38, value: 0xf, resetValue: 0 },
    { name: 'pll_sys', model: 'pllSys', address: PLL_SYS + 0x8, value: 125, resetValue: 0 },
    { name: 'pll_usb', model: 'pllUsb', address: 0x4002c000 + 0xc, value: 0x52000, resetValue: 0x77000 },
  ];
  for (const { name, model, address, value, resetValue } of blocks) {
    test(`${name}: held blocks ignore writes, and a release restores the reset state`, () => {
      const board = new FakeBoard();
      assert.equal(board.models[model].held, true);
      board.write32(address, value);
      assert.equal(board.read32(address), resetValue, 'write ignored while held');
      board.write32(RESETS_RESET + CLEAR, bit(name));
      assert.equal(board.models[model].held, false);
      board.write32(address, value);
      assert.equal(board.read32(address), value);
      board.write32(RESETS_RESET + SET, bit(name));
      assert.equal(board.read32(address), resetValue, 'reads its reset value while held');
      board.write32(RESETS_RESET + CLEAR, bit(name));
      assert.equal(board.read32(address), resetValue, 'comes out of reset in its reset state');
    });
  }

  test('a model created after RESETS is put in the right state by the next RESET write', () => {
    const board = new FakeBoard();
    const late = { resetBit: BITS.spi0, held: false, setHeld(h) { this.held = h; } };
    board.models.spi0 = late;
    board.write32(RESETS_RESET + CLEAR, bit('adc'));
    assert.equal(late.held, true);
    board.write32(RESETS_RESET + CLEAR, bit('spi0'));
    assert.equal(late.held, false);
  });
});
