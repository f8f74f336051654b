// Data watchpoints on the board, without a debugger: which accesses hit,
// where the core stops, and that removing the last one gives the core its
// plain accessors back.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Board } from '../src/board.js';
import { Watchpoints } from '../src/watchpoints.js';
import { ramElf } from './core-asm.js';

// A word at `data`, read by a word load, written by a byte store into its
// second byte, then its neighbour written by a word store. The code ends
// right before `data`; the literal pool comes after it.
const PROGRAM = ramElf(`
.thumb_func
.global _start
_start:
  ldr r1, =data
.global load
load:
  ldr r2, [r1]
.global store_byte
store_byte:
  strb r2, [r1, #1]
.global store_next
store_next:
  str r2, [r1, #4]
.global done
done:
  b done
.align 2
.global data
data: .word 0x11223344
.word 0
  .ltorg`);

function boardWith(...watches) {
  const board = new Board({ elf: PROGRAM, startInRam: true });
  const watchpoints = new Watchpoints(board);
  for (const [where, length, kind] of watches) watchpoints.add(board.symbol('data') + where, length, kind);
  return { board, watchpoints };
}

/** Runs to `done`, noting each watchpoint stop as [instruction that accessed, kind, address offset]. */
function hits(board, watchpoints) {
  const seen = [];
  for (let i = 0; i < 5; i++) {
    const before = board.reg('pc');
    const stop = board.runUntil({ symbol: 'done' }, { timeoutUs: 100 });
    if (stop.reason !== 'watchpoint') return seen;
    const { kind, address } = watchpoints.lastHit;
    // The stop comes after the accessing instruction: the pc is the next one.
    const by = ['load', 'store_byte', 'store_next'].find((s) => board.symbol(s) + 2 === stop.pc);
    seen.push([by ?? `${before}->${stop.pc}`, kind, address - board.symbol('data')]);
  }
  return seen;
}

describe('watchpoints', () => {
  const cases = [
    { name: 'a write watchpoint: only the store into the word', watches: [[0, 4, 'write']], hits: [['store_byte', 'write', 1]] },
    { name: 'a read watchpoint: only the load', watches: [[0, 4, 'read']], hits: [['load', 'read', 0]] },
    { name: 'an access watchpoint: the load and the store', watches: [[0, 4, 'access']], hits: [['load', 'access', 0], ['store_byte', 'access', 1]] },
    { name: 'a watched byte the load covers, the byte store misses', watches: [[2, 1, 'access']], hits: [['load', 'access', 2]] },
    { name: 'the neighbouring word', watches: [[4, 4, 'write']], hits: [['store_next', 'write', 4]] },
    { name: 'a range that ends before the word', watches: [[-4, 4, 'access']], hits: [] },
    { name: 'instruction fetches are no data reads', watches: [[-0x100, 0x100, 'read']], hits: [] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const { board, watchpoints } = boardWith(...c.watches);
      assert.deepEqual(hits(board, watchpoints), c.hits);
      assert.equal(board.read32('data'), 0x11224444, 'the store was done before the stop');
    });
  }

  it('removing the last watchpoint puts the plain accessors back', () => {
    const board = new Board({ elf: PROGRAM, startInRam: true });
    const plain = board.core.readUint32;
    const watchpoints = new Watchpoints(board);
    watchpoints.add(board.symbol('data'), 4, 'read');
    watchpoints.add(board.symbol('data'), 4, 'write');
    assert.notEqual(board.core.readUint32, plain);
    watchpoints.remove(board.symbol('data'), 4, 'read');
    assert.notEqual(board.core.readUint32, plain, 'one is still set');
    watchpoints.remove(board.symbol('data'), 4, 'write');
    assert.equal(board.core.readUint32, plain);
    assert.equal(board.runUntil({ symbol: 'done' }, { timeoutUs: 100 }).reason, 'symbol');
  });

  it('refuses a kind or length it does not know', () => {
    const { watchpoints } = boardWith();
    assert.throws(() => watchpoints.add(0x20000000, 4, 'execute'), /kind 'execute' is unknown; use write, read or access/);
    assert.throws(() => watchpoints.add(0x20000000, 0, 'read'), /at least one byte/);
  });
});
