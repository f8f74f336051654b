// Snapshot and restore: of an object graph in place, and of the whole board,
// whose run after a restore must be the very run it had after the snapshot.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Board } from '../src/index.js';
import { restoreGraph, snapshotGraph } from '../src/snapshot.js';
import { flashImage, HANDLERS, UART_LIB, VECTORS } from './core-asm.js';

describe('an object graph', () => {
  function graph() {
    const buffer = new ArrayBuffer(8);
    const tail = { value: 'tail', next: null };
    const g = {
      a: { n: 1, child: { leaf: true } },
      list: [1, 2, 3],
      map: new Map([['j', 1]]),
      set: new Set([1]),
      u8: new Uint8Array(buffer),
      u32: new Uint32Array(buffer),
      head: { value: 'head', next: tail },
      fn: () => 1,
      kept: { n: 1 },
    };
    return g;
  }
  // Everything a restore must bring back, identities included.
  const dump = (g) => ({
    n: g.a.n,
    keys: Object.keys(g.a),
    child: g.a.child,
    list: [...g.list],
    map: [...g.map],
    set: [...g.set],
    bytes: [...g.u8],
    chain: [g.head.value, g.head.next?.value, g.head.next?.next],
    fn: g.fn,
  });

  const changes = [
    ['a number changed and a property added', (g) => ((g.a.n = 2), (g.a.extra = 1))],
    ['an array grown and shrunk', (g) => (g.list.push(4), g.list.shift(), g.list.push(5, 6))],
    ['a map and a set changed', (g) => (g.map.set('k', 9), g.map.delete('j'), g.set.add(5), g.set.delete(1))],
    ['bytes written through one of two views of a buffer', (g) => (g.u32[1] = 0xdeadbeef)],
    ['a reference swapped for a new object', (g) => (g.a.child = { fresh: true })],
    ['a linked list cut and re-linked', (g) => (g.head.next = { value: 'new', next: g.head.next })],
    ['a function replaced', (g) => (g.fn = () => 2)],
  ];
  for (const [name, change] of changes) {
    it(`restores ${name}, into the same objects`, () => {
      const g = graph();
      const before = dump(g);
      const a = g.a;
      const snap = snapshotGraph(g);
      change(g);
      restoreGraph(snap);
      assert.deepEqual(dump(g), before);
      assert.equal(g.a, a);
      assert.equal(dump(g).child, before.child, 'the very object, not a copy');
    });
  }

  it('leaves skipped objects alone, and a restore can be repeated', () => {
    const g = graph();
    const snap = snapshotGraph(g, new Set([g.kept]));
    for (let i = 0; i < 3; i++) {
      g.kept.n = 7 + i;
      g.list.push(i);
      restoreGraph(snap);
      assert.deepEqual(g.list, [1, 2, 3]);
      assert.equal(g.kept.n, 7 + i);
    }
  });
});

describe('the board', () => {
  // Prints "ready", then echoes each received byte plus the count of bytes
  // received so far (kept in SRAM).
  const { elf } = flashImage(`
${VECTORS}
.thumb_func
.global _start
_start:
  bl uart_init
  adr r0, ready
  bl puts
1:bl getc
  ldr r1, =count
  ldr r2, [r1]
  adds r2, #1
  str r2, [r1]
  adds r0, r2
  bl putc
  b 1b
  .ltorg
.align 2
ready: .asciz "ready\\n"
.align 2
${HANDLERS}
${UART_LIB}
.data
count: .word 0
`);

  const state = (board) => ({
    text: board.console.text,
    bytes: JSON.stringify(board.console.bytes),
    cycles: board.cycles,
    nanos: board.nanos,
    registers: ['r0', 'r1', 'r2', 'r3', 'r4', 'sp', 'lr', 'pc', 'xpsr', 'primask'].map((r) => board.reg(r)),
    uart: [0x18, 0x30, 0x38, 0x3c].map((o) => board.read32(0x40034000 + o)), // FR, CR, IMSC, RIS
    nvicPending: board.read32(0xe000e200),
  });

  // Run A: input while the image is echoing, then a while longer.
  const runA = (board) => {
    board.console.send('xyz');
    board.runFor(board.nanos + 800_000);
    board.console.send('\x00\xff');
    board.runFor(board.nanos + 2_000_000);
    return state(board);
  };

  // The echo fixture runs from cold flash on the ring oscillator, some 90 µs a
  // line, slower than the bytes come: these are about snapshots, so the XIP
  // miss charge is off.
  it('run, snapshot with bytes in flight both ways, run A, restore, run A again: the same console, cycles and registers', () => {
    const board = new Board({ elf, xipMissCharges: false });
    board.runUntil({ text: 'ready\n' }, { timeoutUs: 100_000 });
    board.console.send('abc');
    board.runFor(board.nanos + 150_000); // 'a' echoed and on its way back, 'b' arriving
    const at = state(board);
    const snap = board.snapshot();
    const first = runA(board);
    assert.equal(first.text, 'ready\nbdf|~\x80\x07\x07');
    board.restore(snap);
    assert.deepEqual(state(board), at, 'restored to the snapshot');
    assert.deepEqual(runA(board), first);
    board.restore(snap);
    assert.deepEqual(runA(board), first, 'and again from the same snapshot');
  });

  it('a restore after a lockup brings back a board that runs', () => {
    const board = new Board({ elf, xipMissCharges: false });
    board.runUntil({ text: 'ready\n' }, { timeoutUs: 100_000 });
    const snap = board.snapshot();
    board.setReg('pc', 0xfffffffe); // a fetch from there faults in thread mode ...
    board.write32(0xe000ed08, 0x20040000); // ... and its HardFault vector (zeros) faults again
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'lockup');
    board.restore(snap);
    assert.equal(board.terminalStop, null);
    board.console.send('a');
    board.runFor(board.nanos + 500_000);
    assert.equal(board.console.text, 'ready\nb');
  });

  it('refuses a snapshot of another board', () => {
    const snap = new Board({ elf }).snapshot();
    assert.throws(() => new Board({ elf }).restore(snap), /not a snapshot of this board/);
  });
});
