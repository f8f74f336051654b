// Number and string printing on the emulated board, called into the image.
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readImageFile } from '../sim/src/index.js';
import { LIMIT, SCRATCH, bootProbeIdle, latin1, runForUs, since, writeBytes } from './drivers_support.js';
import { BUILD_DIR } from './support.js';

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

  // the register lines of the fault report and the kernel's numbers
  const numbers = [
    { fn: 'print_u32_hex', value: 0, sent: '00000000' },
    { fn: 'print_u32_hex', value: 0x2000fffc, sent: '2000fffc' },
    { fn: 'print_u32_hex', value: 0xfffffff9, sent: 'fffffff9' },
    { fn: 'print_s32_dec', value: 0, sent: '0' },
    { fn: 'print_s32_dec', value: -1 >>> 0, sent: '-1' },
    { fn: 'print_s32_dec', value: 0x80000000, sent: '-2147483648' },
    { fn: 'print_s32_dec', value: 0x7fffffff, sent: '2147483647' },
  ];
  test('print_u32_hex and print_s32_dec send their characters alone', () => {
    const board = bootProbeIdle();
    for (const { fn, value, sent } of numbers) {
      const mark = board.console.text.length;
      board.call(fn, [value], LIMIT);
      runForUs(board, 2000);
      assert.equal(since(board, mark), sent, `${fn} (${value})`);
    }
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

describe('linking', () => {
  // what the C library's streams bring along: their set-up, flush, the heap
  const STREAMS = ['__sinit', 'fflush', '_fflush_r', '_malloc_r', '_impure_ptr'];
  const STREAM_USERS = ['printf', 'puts', 'getchar', 'putchar', 'fputs', 'fwrite', 'vfprintf'];

  test('an image that prints only through fmt links none of the C library\'s streams', () => {
    const images = readdirSync(BUILD_DIR).filter((f) => f.endsWith('.elf') && !f.startsWith('boot2'))
      .map((f) => ({ name: f, symbols: readImageFile(join(BUILD_DIR, f)).symbols }));
    const fmtOnly = images.filter(({ symbols }) =>
      symbols.get('print') && !STREAM_USERS.some((name) => symbols.get(name)));
    assert.ok(fmtOnly.length > 0, `no image prints through fmt alone among ${images.map((i) => i.name)}`);
    for (const { name, symbols } of fmtOnly) {
      assert.deepEqual(STREAMS.filter((s) => symbols.get(s)), [], `${name} links stream code`);
    }
    // and one that uses the streams has print flush them
    const app = images.find((i) => i.name === 'periph_timer_periodic.elf');
    assert.ok(app.symbols.get('printf') && app.symbols.get('fflush'), 'the application links printf and fflush');
  });
});
