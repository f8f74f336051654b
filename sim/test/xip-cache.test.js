// The XIP cache on the core's fetch path: code run from flash for the first
// time waits for each cache line the SSI reads, a second run waits for none,
// a flush makes it cold again, and the windows that do not look the cache up
// wait on every fetch. Timed by the image itself with SysTick on clk_sys, and
// checked against CTR_HIT / CTR_ACC.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Board } from '../src/board.js';
import { HANDLERS, VECTORS, flashImage } from './core-asm.js';

const XIP_CTRL_FLUSH = 0x14000004;
const CTR_HIT = 0x1400000c;
const CTR_ACC = 0x14000010;
const LINES = 8; // `straight`: 64 bytes, 8 cache lines
const WORDS = 16; // and 16 words the core fetches

const { elf } = flashImage(`
${VECTORS}
.thumb_func
.global _start
_start:
  b _start
.thumb_func
.global time_call
time_call:                     @ r0: the function to time; returns its clk_sys cycles
  push {r4, r5, lr}
  ldr r4, =0xe000e010          @ SYST_CSR
  ldr r1, =0xffffff
  str r1, [r4, #4]             @ RVR
  str r1, [r4, #8]             @ CVR: cleared
  movs r1, #5
  str r1, [r4]                 @ on, processor clock
  ldr r5, [r4, #8]
  blx r0
  ldr r1, [r4, #8]
  subs r0, r5, r1
  pop {r4, r5, pc}
  .ltorg
.balign 256
.thumb_func
.global straight
straight:
  .rept 31
  movs r2, #0
  .endr
  bx lr
.thumb_func
.global empty
empty:
  bx lr
${HANDLERS}
`);

function bootedBoard(options = {}) {
  const board = new Board({ elf, bootrom: null, ...options });
  assert.equal(board.runUntil({ symbol: '_start' }, { timeoutUs: 20_000 }).reason, 'symbol');
  return board;
}

const misses = (board) => board.read32(CTR_ACC) - board.read32(CTR_HIT);

/** Flushes, warms time_call up, and times `straight` through `window` twice: extra cycles and misses each time. */
function twoRuns(board, window) {
  board.write32(XIP_CTRL_FLUSH, 1);
  board.call('time_call', [board.symbol('empty') | 1]);
  const empty = board.call('time_call', [board.symbol('empty') | 1]);
  const target = ((board.symbol('straight') & 0xffffff) | window | 1) >>> 0;
  const warm = 31; // the 31 MOVS: the BX costs what the empty call's does
  return [0, 1].map(() => {
    const before = misses(board);
    const cycles = board.call('time_call', [target]) - empty - warm;
    return { cycles, misses: misses(board) - before };
  });
}

describe('XIP cache on the fetch path', () => {
  it('standard 0x03 reads at the ROM\'s SCKDV 6: 8 command, 24 address, 64 data clocks a line', () => {
    const board = bootedBoard();
    assert.equal(board.models.ssi.xipMode, 'standard');
    assert.equal(board.read32(0x18000014), 6, 'BAUDR');
    assert.equal(board.models.ssi.xipLineCycles, (8 + 24 + 64) * 6);
  });

  // [window, what the first run waits (lines read), the second]
  const cases = [
    [0x10000000, 'cached: each line once, then none', LINES, 0],
    [0x11000000, 'no-allocate: every word, both times', WORDS, WORDS],
    [0x13000000, 'uncached: every word, both times', WORDS, WORDS],
  ];
  for (const [window, what, first, second] of cases) {
    it(`0x${window.toString(16)}, ${what}`, () => {
      const board = bootedBoard();
      const line = board.models.ssi.xipLineCycles;
      const runs = twoRuns(board, window);
      assert.deepEqual(runs, [
        { cycles: first * line, misses: first },
        { cycles: second * line, misses: second },
      ]);
    });
  }

  it('the no-cache window fills the cache: the cached window then runs warm', () => {
    const board = bootedBoard();
    const line = board.models.ssi.xipLineCycles;
    assert.deepEqual(twoRuns(board, 0x12000000).map((r) => r.cycles), [WORDS * line, WORDS * line]);
    const empty = board.call('time_call', [board.symbol('empty') | 1]);
    assert.equal(board.call('time_call', [board.symbol('straight') | 1]) - empty, 31, 'warm through 0x10000000');
  });

  it('a flush makes the code cold again; the counters count the misses', () => {
    const board = bootedBoard();
    const line = board.models.ssi.xipLineCycles;
    const once = twoRuns(board, 0x10000000);
    assert.deepEqual(twoRuns(board, 0x10000000), once);
    assert.equal(once[0].cycles, LINES * line);
    assert.ok(board.read32(CTR_HIT) > 0, 'hits counted');
  });

  it('with xipMissCharges false the misses are counted but cost nothing', () => {
    const board = bootedBoard({ xipMissCharges: false });
    assert.deepEqual(twoRuns(board, 0x10000000), [{ cycles: 0, misses: LINES }, { cycles: 0, misses: 0 }]);
    assert.deepEqual(twoRuns(board, 0x13000000), [{ cycles: 0, misses: WORDS }, { cycles: 0, misses: WORDS }]);
  });

  it('a load from flash waits for its line once', () => {
    const board = bootedBoard();
    const line = board.models.ssi.xipLineCycles;
    board.write32(XIP_CTRL_FLUSH, 1);
    const at = board.symbol('straight') + 0x40; // past the code: a line no fetch has read
    const before = board.cycles;
    board.read32(at); // the debugger's read does not touch the cache
    assert.equal(board.cycles, before);
    const xip = board.models.xipCtrl;
    const stall = board.bus.cpu.xipStall;
    const wait = [0, 1].map(() => {
      board.bus.cpu.read32(at);
      const w = stall[0];
      stall[0] = 0;
      return w;
    });
    assert.deepEqual(wait, [line, 0]);
    assert.ok(xip.accesses >= 2);
  });

  it('holds 16 KiB: two ways of 1024 sets of 8-byte lines, the least recently used way replaced', () => {
    const board = bootedBoard();
    board.write32(XIP_CTRL_FLUSH, 1);
    const stall = board.bus.cpu.xipStall;
    const misses = (addresses) =>
      addresses.filter((a) => {
        stall[0] = 0;
        board.bus.cpu.read32(a);
        return stall[0] !== 0;
      }).length;
    const lines = (from, bytes) => Array.from({ length: bytes / 8 }, (_, i) => from + 8 * i);
    const all = lines(0x10008000, 0x4000);
    assert.equal(misses(all), all.length, 'cold: every line once');
    assert.equal(misses(all), 0, 'all 16 KiB resident');
    // A third line of set 0 replaces the least recently used of the two there.
    assert.equal(misses([0x1000c000, 0x1000a000, 0x10008000]), 2, 'the third line of a set evicts the older one');
    assert.equal(misses([0x1000a000, 0x10008000]), 0);
  });
});

const IMAGE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/fw/periph_timer_periodic.elf');

describe('XIP cache behind the real boot block', { skip: !fs.existsSync(IMAGE) && `${IMAGE} is not built (./kavu build)` }, () => {
  it('quad continuous read at SCKDV 2: 8 address and mode clocks, 4 wait, 16 data, 56 cycles a line', () => {
    const board = Board.fromFile(IMAGE);
    board.runFor(30e6); // past the boot block
    assert.equal(board.models.ssi.xipMode, 'quad-continuous');
    assert.equal(board.models.ssi.xipLineCycles, (8 + 4 + 16) * 2);
    assert.ok(board.read32(CTR_ACC) > 100, 'fetches counted');
  });
});
