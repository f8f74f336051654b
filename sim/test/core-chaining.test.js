// Exception return into a pending exception (tail-chaining), an exception
// arriving while another one is being entered (late arrival), and an
// exception return that pops an odd PC.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Board } from '../src/board.js';
import { CYCLE_CHARGES } from '../src/cycle-charges.js';
import { ramProgram } from './core-asm.js';

const NVIC_ISER = 0xe000e100;
const NVIC_ISPR = 0xe000e200;
const NVIC_IPR0 = 0xe000e400;
const LOG = 0x20030000; // [0]: byte offset of the last entry; entries of (IPSR, SP) from LOG + 8
const BX_CYCLES = 2;

// Every interrupt line's handler logs its exception number and its stack pointer.
const LOGGING_HANDLER = `
.thumb_func
.global irq_handler
irq_handler:
  mrs r0, ipsr
  mov r1, sp
  ldr r2, =${LOG}
  ldr r3, [r2]
  adds r3, #8
  str r3, [r2]
  str r0, [r2, r3]
  adds r3, #4
  str r1, [r2, r3]
.global handler_return
handler_return:
  bx lr
  .ltorg`;

function boardFor({ priorities = 0, pend = 0 }) {
  const elf = ramProgram(`
.thumb_func
main:
  ldr r0, =${NVIC_IPR0}
  ldr r1, =${priorities}
  str r1, [r0]
  ldr r0, =${NVIC_ISER}
  movs r1, #3
  str r1, [r0]
  ldr r0, =${NVIC_ISPR}
  ldr r1, =${pend}
.global spot
spot:
  str r1, [r0]
.global thread
thread:
  b thread
  .ltorg
${LOGGING_HANDLER}`);
  const board = new Board({ elf, startInRam: true });
  board.runUntil({ symbol: 'spot' }, { timeoutUs: 1000 });
  return board;
}

function logOf(board) {
  const entries = [];
  for (let at = 8; at <= board.read32(LOG); at += 8) entries.push([board.read32(LOG + at), board.read32(LOG + at + 4)]);
  return entries;
}

describe('tail-chaining', () => {
  it('a return with another interrupt pending enters it without unstacking and stacking', () => {
    const board = boardFor({ pend: 3 }); // lines 0 and 1, equal priority
    const threadSp = board.reg('sp');
    board.runUntil({ symbol: 'handler_return' }, { timeoutUs: 1000 });
    const returned = board.cycles;
    board.runUntil({ symbol: 'irq_handler' }, { timeoutUs: 1000 });
    assert.equal(board.cycles - returned, BX_CYCLES + CYCLE_CHARGES.tailChain.cycles);
    board.runUntil({ symbol: 'handler_return' }, { timeoutUs: 1000 });
    const last = board.cycles;
    board.runUntil({ symbol: 'thread' }, { timeoutUs: 1000 });
    assert.equal(board.cycles - last, BX_CYCLES + CYCLE_CHARGES.exceptionReturn.cycles, 'the last return unstacks');
    assert.deepEqual(logOf(board), [
      [16, threadSp - 32],
      [17, threadSp - 32],
    ]);
    assert.equal(board.reg('sp'), threadSp);
  });
});

describe('late arrival', () => {
  // Line 0 (priority 2) is pended at `spot`; line 1 (priority 0) arrives
  // `delay` cycles after that store.
  const cases = [
    {
      name: 'during the entry: the higher priority takes the frame over, the other one follows',
      delay: 5,
      log: (sp) => [
        [17, sp - 32],
        [16, sp - 32],
      ],
    },
    {
      name: 'once the handler runs: it is preempted, with a second frame',
      delay: 20,
      log: (sp) => [
        [17, sp - 64],
        [16, sp - 32],
      ],
    },
  ];
  // Cycles from `spot` to the first handler's return instruction.
  const toFirstReturn = (delay) => {
    const board = boardFor({ priorities: 0x80, pend: 1 });
    const start = board.cycles;
    if (delay !== null) board.clock.createAlarm(() => board.pendIrq(1)).schedule((2 + delay) * board.cycleNanos);
    board.runUntil({ symbol: 'handler_return' }, { timeoutUs: 1000 });
    return board.cycles - start;
  };

  it('the handler that arrived late starts after the entry and one more vector read', () => {
    assert.equal(toFirstReturn(5) - toFirstReturn(null), CYCLE_CHARGES.lateArrival.cycles);
  });

  for (const c of cases) {
    it(c.name, () => {
      const board = boardFor({ priorities: 0x80, pend: 1 });
      const sp = board.reg('sp');
      board.clock.createAlarm(() => board.pendIrq(1)).schedule((2 + c.delay) * board.cycleNanos);
      board.runFor(board.nanos + 100_000);
      assert.deepEqual(logOf(board), c.log(sp));
      assert.equal(board.reg('sp'), sp);
    });
  }
});

describe('an exception return that pops an odd PC', () => {
  it('clears bit 0, goes on, and warns once per address naming it', () => {
    const elf = ramProgram(`
.thumb_func
main:
  movs r5, #0
again:
  svc #0
.global after
after:
  adds r5, #1
  cmp r5, #2
  bne again
.global done
done:
  b done
.thumb_func
.global svc_handler
svc_handler:
  mov r0, sp
  ldr r1, [r0, #24]
  adds r1, #1
  str r1, [r0, #24]
  bx lr`);
    const board = new Board({ elf, startInRam: true });
    const written = [];
    const write = process.stderr.write;
    process.stderr.write = (text) => written.push(String(text));
    try {
      assert.equal(board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 }).reason, 'symbol');
    } finally {
      process.stderr.write = write;
    }
    assert.equal(board.reg('r5'), 2, 'both returns went on at the even address');
    assert.equal(board.lastFault, null);
    assert.equal(written.length, 1, written.join(''));
    const after = board.symbol('after');
    const odd = `0x${(after + 1).toString(16).padStart(8, '0')}`;
    assert.ok(written[0].includes(`odd PC ${odd} (${board.symbols.describe(after)})`), written[0]);
  });
});
