// The C library on the emulated board: how its console streams buffer with
// our system calls, and the system calls themselves, called into the image
// the way the library calls them.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';
import {
  ENODEV, ENOMEM, PROBE, SCRATCH, bootProbeIdle, latin1, reach, runForUs, signed, since, writeBytes,
} from './drivers_support.js';

const FAILED = 0xffffffff; // -1, and the pointer value -1 of _sbrk_r
const ERRNO = 0; // offset of _errno in struct _reent

describe('console streams', () => {
  test('stdout holds text until a newline, a flush or a direct print, which sends it first', () => {
    const board = bootProbeIdle();
    assert.ok(board.console.text.includes('block?\n1:z\n<raw>pending|direct\n#held\nline\n!\n'),
      `stream lines out of order in ${JSON.stringify(board.console.text)}`);
  });

  test('stdout is line-buffered and stdin buffered, each with 1024 bytes from the heap', () => {
    const board = bootProbeIdle();
    assert.ok(board.console.text.includes('char?\ngetchar:g\nstdout size=1024 linebuf=1 heap=1\nstdin size=1024 linebuf=0 heap=1\n'),
      board.console.text);
  });

  test('_isatty_r is never consulted', () => {
    const board = bootProbeIdle({ prepare: (b) => b.breakpoints.add(b.symbol('_isatty_r')) });
    assert.ok(board.console.text.includes('done\n'));
  });
});

/** A board whose data is ready (heap_top initialised) but whose heap is untouched. */
function freshHeap() {
  const board = bootBoard(PROBE);
  reach(board, { symbol: 'post_startup' });
  const reent = board.read32('_impure_ptr');
  const sbrk = (incr) => {
    board.write32(reent + ERRNO, 0);
    return board.call('_sbrk_r', [reent, incr >>> 0]);
  };
  return { board, reent, sbrk, errno: () => board.read32(reent + ERRNO) };
}

describe('_sbrk_r', () => {
  test('an increment of 0 gives the heap start and changes nothing', () => {
    const { board, sbrk } = freshHeap();
    const start = board.symbol('_sheap');
    assert.equal(sbrk(0), start);
    assert.equal(sbrk(0), start);
  });

  test('the heap grows to its end exactly, and not one byte further', () => {
    const { board, sbrk, errno } = freshHeap();
    const start = board.symbol('_sheap');
    const end = board.symbol('_pico_debug_start'); // the reserved debug region stays out of the heap
    assert.equal(sbrk(8), start);
    assert.equal(sbrk(end - start - 8), start + 8);
    assert.equal(sbrk(0), end);
    assert.equal(sbrk(1), FAILED);
    assert.equal(errno(), ENOMEM);
    assert.equal(sbrk(0), end, 'top unchanged by the refusal');
  });

  test('the heap shrinks back to its start, never below', () => {
    const { board, sbrk, errno } = freshHeap();
    const start = board.symbol('_sheap');
    assert.equal(sbrk(64), start);
    assert.equal(sbrk(-65), FAILED);
    assert.equal(errno(), ENOMEM);
    assert.equal(sbrk(0), start + 64);
    assert.equal(sbrk(-64), start + 64);
    assert.equal(sbrk(0), start);
  });
});

describe('free and realloc', () => {
  test('free keeps the block as it is and never hands it out again', () => {
    const { board, reent } = freshHeap();
    const block = board.call('_malloc_r', [reent, 16]);
    assert.ok(block >= board.symbol('_sheap'), `block at ${block}`);
    writeBytes(board, block, latin1('kept as written!'));
    board.call('_free_r', [reent, block]);
    assert.deepEqual([...board.readBytes(block, 16)], latin1('kept as written!'));
    const next = board.call('_malloc_r', [reent, 16]);
    assert.ok(next !== 0 && next !== block, 'a new block, not the freed one');
  });

  test('realloc keeps a block that is large enough, moves one that must grow, and fails only when the heap is full', () => {
    const { board, reent, errno, sbrk } = freshHeap();
    const block = board.call('_malloc_r', [reent, 16]);
    writeBytes(board, block, latin1('sixteen bytes ok'));
    assert.equal(board.call('_realloc_r', [reent, block, 8]), block, 'shrinking keeps the block');
    assert.equal(board.call('_realloc_r', [reent, block, 16]), block, 'the same size keeps the block');
    const grown = board.call('_realloc_r', [reent, block, 64]);
    assert.ok(grown !== 0 && grown !== block, `grown block at ${grown}`);
    assert.deepEqual([...board.readBytes(grown, 16)], latin1('sixteen bytes ok'), 'contents moved along');
    assert.deepEqual([...board.readBytes(block, 16)], latin1('sixteen bytes ok'), 'the old block is left as it was');
    const fresh = board.call('_realloc_r', [reent, 0, 24]);
    assert.ok(fresh !== 0 && fresh !== grown, 'realloc of NULL allocates');
    // Nothing left to move into: the refusal leaves the block and its contents alone.
    const end = board.symbol('_pico_debug_start');
    sbrk(end - sbrk(0));
    board.write32(reent + ERRNO, 0);
    assert.equal(board.call('_realloc_r', [reent, grown, 4096]), 0);
    assert.equal(errno(), ENOMEM);
    assert.deepEqual([...board.readBytes(grown, 16)], latin1('sixteen bytes ok'));
  });
});

describe('descriptor system calls', () => {
  test('_isatty_r: 1 for descriptors 0, 1 and 2, 0 otherwise, error number cleared', () => {
    const { board, reent, errno } = freshHeap();
    for (const [fd, tty] of [[0, 1], [1, 1], [2, 1], [3, 0], [-1, 0], [0x7fffffff, 0]]) {
      board.write32(reent + ERRNO, 99);
      assert.equal(board.call('_isatty_r', [reent, fd >>> 0]), tty, `descriptor ${fd}`);
      assert.equal(errno(), 0, `error number after descriptor ${fd}`);
    }
  });

  test('_close_r, _lseek_r and _fstat_r fail with ENODEV; fstat writes nothing', () => {
    const { board, reent, errno } = freshHeap();
    const stat = SCRATCH;
    writeBytes(board, stat, new Array(64).fill(0xa5));
    const calls = [
      ['_close_r', [reent, 1]],
      ['_lseek_r', [reent, 1, 0, 0]],
      ['_fstat_r', [reent, 1, stat]],
    ];
    for (const [fn, args] of calls) {
      board.write32(reent + ERRNO, 0);
      assert.equal(signed(board.call(fn, args)), -1, fn);
      assert.equal(errno(), ENODEV, fn);
    }
    assert.deepEqual([...board.readBytes(stat, 64)], new Array(64).fill(0xa5));
  });

  test('_write_r writes every descriptor to the console and reports the full count', () => {
    const board = bootProbeIdle();
    const reent = board.read32('_impure_ptr');
    for (const fd of [1, 2, 7, -1]) {
      const text = `fd ${fd}\n`;
      writeBytes(board, SCRATCH, latin1(text));
      const mark = board.console.text.length;
      assert.equal(board.call('_write_r', [reent, fd >>> 0, SCRATCH, text.length]), text.length);
      runForUs(board, 2000);
      assert.equal(since(board, mark), text);
    }
  });
});
