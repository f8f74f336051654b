// Number and string printing on the emulated board, called into the image.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { LIMIT, SCRATCH, bootProbeIdle, latin1, runForUs, since, writeBytes } from './drivers_support.js';

const cString = (text) => [...latin1(text), 0];

describe('fmt_u32_dec', () => {
  test('writes exactly the digits, no terminator', () => {
    const board = bootProbeIdle();
    for (const [value, digits] of [[0, '0'], [7, '7'], [10, '10'], [4294967295, '4294967295']]) {
      writeBytes(board, SCRATCH, new Array(12).fill(0x23));
      assert.equal(board.call('fmt_u32_dec', [SCRATCH, value], LIMIT), digits.length, `${value}`);
      const out = [...board.readBytes(SCRATCH, 12)];
      assert.deepEqual(out.slice(0, digits.length), latin1(digits));
      assert.equal(out[digits.length], 0x23, `the byte after the digits of ${value} is untouched`);
    }
  });
});

describe('direct printing', () => {
  test('print_u32_dec sends the ten digits of 4294967295 and nothing else', () => {
    const board = bootProbeIdle();
    const mark = board.console.text.length;
    board.call('print_u32_dec', [4294967295], LIMIT);
    runForUs(board, 2000);
    assert.equal(since(board, mark), '4294967295');
  });

  test('print_str of an empty string sends nothing but still flushes stdout', () => {
    const board = bootProbeIdle();
    const pending = SCRATCH;
    const empty = SCRATCH + 0x40;
    writeBytes(board, pending, cString('held back'));
    writeBytes(board, empty, cString(''));
    const mark = board.console.text.length;
    board.call('printf', [pending], LIMIT);
    runForUs(board, 2000);
    assert.equal(since(board, mark), '', 'printf without a newline is buffered');
    board.call('print_str', [empty], LIMIT);
    runForUs(board, 2000);
    assert.equal(since(board, mark), 'held back');
  });
});
