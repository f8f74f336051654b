// WATCHDOG model: the TICK generator that clocks the timer.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  FakeBoard,
  bringUpClocks,
  startXosc,
  SET,
  CLEAR,
  XOR,
  WATCHDOG_CTRL,
  WATCHDOG_TICK,
  WATCHDOG_LOAD,
  WATCHDOG_REASON,
  WATCHDOG_SCRATCH0,
  CLK_REF_CTRL,
} from './clocks-fake-board.js';
import { Board } from '../src/board.js';
import { flashImage, VECTORS, HANDLERS } from './core-asm.js';

const TICK_ENABLE = 1 << 9;
const TICK_RUNNING = 1 << 10;
const count = (tick) => (tick >>> 11) & 0x1ff;

function tickBoard() {
  const board = new FakeBoard();
  bringUpClocks(board); // clk_ref 12 MHz from the crystal
  return board;
}

describe('WATCHDOG TICK', () => {
  test('resets with ENABLE set and CYCLES 0, and emits no ticks like that', () => {
    const board = new FakeBoard();
    const watchdog = board.models.watchdog;
    const tick = board.read32(WATCHDOG_TICK);
    assert.equal(tick & 0x3ff, 0x200, 'CYCLES 0, ENABLE 1');
    assert.equal(tick & TICK_RUNNING, TICK_RUNNING, 'the generator is enabled and clk_ref runs');
    board.advanceUs(1000);
    assert.equal(watchdog.ticksAt(), 0);
    assert.equal(watchdog.ticking, false);
    assert.equal(board.read32(WATCHDOG_CTRL), 0x07000000);
  });

  // Tick period for each CYCLES and clk_ref source.
  const rates = [
    { name: 'CYCLES 12 from the 12 MHz crystal', source: 'xosc', cycles: 12, periodUs: 1 },
    { name: 'CYCLES 6 from the 12 MHz crystal', source: 'xosc', cycles: 6, periodUs: 0.5 },
    { name: 'CYCLES 511 from the 12 MHz crystal', source: 'xosc', cycles: 511, periodUs: 511 / 12 },
    { name: 'CYCLES 12 from the 6.5 MHz ring oscillator', source: 'rosc', cycles: 12, periodUs: 12 / 6.5 },
  ];
  for (const { name, source, cycles, periodUs } of rates) {
    test(`one tick every CYCLES cycles of clk_ref: ${name}`, () => {
      const board = new FakeBoard();
      if (source === 'xosc') {
        startXosc(board);
        board.write32(CLK_REF_CTRL, 2);
        board.advanceUs(1);
      }
      const watchdog = board.models.watchdog;
      board.write32(WATCHDOG_TICK, TICK_ENABLE | cycles);
      const start = board.clock.micros;
      assert.equal(watchdog.tickNanos / 1000, periodUs);
      for (const n of [1, 2, 1000]) {
        board.advanceUs(start + n * periodUs - board.clock.micros - 0.001);
        assert.equal(watchdog.ticksAt(), n - 1, `just before tick ${n}`);
        board.advanceUs(0.001);
        assert.equal(watchdog.ticksAt(), n, `at tick ${n}`);
      }
    });
  }

  test('ENABLE clear stops the ticks and RUNNING; the CYCLES field keeps its value', () => {
    const board = tickBoard();
    const watchdog = board.models.watchdog;
    board.write32(WATCHDOG_TICK, TICK_ENABLE | 12);
    board.advanceUs(10);
    board.write32(WATCHDOG_TICK + CLEAR, TICK_ENABLE);
    const tick = board.read32(WATCHDOG_TICK);
    assert.equal(tick & TICK_RUNNING, 0);
    assert.equal(tick & 0x1ff, 12);
    board.advanceUs(100);
    assert.equal(watchdog.ticksAt(), 10);
    board.write32(WATCHDOG_TICK + SET, TICK_ENABLE);
    board.advanceUs(5);
    assert.equal(watchdog.ticksAt(), 15);
  });

  test('RUNNING and COUNT are read-only; a read-modify-write of CYCLES keeps the rest', () => {
    const board = tickBoard();
    board.write32(WATCHDOG_TICK, TICK_ENABLE | 12);
    board.advanceUs(0.25); // 3 of 12 cycles counted
    const before = board.read32(WATCHDOG_TICK);
    assert.equal(count(before), 9);
    board.write32(WATCHDOG_TICK, (before & ~0x1ff) | 12); // the driver's RMW, same CYCLES
    board.advanceUs(0.75);
    assert.equal(board.models.watchdog.ticksAt(), 1, 'rewriting the same CYCLES does not restart the count-down');
    board.write32(WATCHDOG_TICK + XOR, TICK_RUNNING | (0x1ff << 11));
    assert.equal(board.read32(WATCHDOG_TICK) & 0x3ff, TICK_ENABLE | 12);
  });

  test('a change of clk_ref keeps the fraction of the tick already counted', () => {
    const board = tickBoard();
    const watchdog = board.models.watchdog;
    board.write32(CLK_REF_CTRL, 0); // back to the ring oscillator ...
    board.advanceUs(1);
    board.write32(WATCHDOG_TICK, TICK_ENABLE | 13); // 2 µs per tick at 6.5 MHz
    const start = board.clock.micros;
    board.advanceUs(1); // half a tick
    board.write32(CLK_REF_CTRL, 2); // ... and to the crystal again
    const switchUs = 2 / 6.5 + 2 / 12;
    board.advanceUs(switchUs);
    const doneAt = board.clock.micros;
    // Half a tick plus the switch time counted at 6.5 MHz; the rest at 12 MHz.
    const leftCycles = 13 * (1 - (1 + switchUs) / 2);
    const firstTick = doneAt + leftCycles / 12;
    board.advanceUs(firstTick - board.clock.micros - 0.001);
    assert.equal(watchdog.ticksAt(), 0);
    board.advanceUs(0.001);
    assert.equal(watchdog.ticksAt(), 1);
    assert.ok(firstTick - start < 2, 'the faster clock brings the tick forward');
  });

  test('a watchdog reset the board cannot do ends the run with REASON set', () => {
    // [CTRL written, REASON]
    for (const [value, reason] of [[0x80000000, 2], [0x40000000 | 0x07000000, 1]]) {
      const board = tickBoard();
      board.write32(WATCHDOG_TICK, TICK_ENABLE | 12);
      board.write32(WATCHDOG_LOAD, 10);
      board.write32(WATCHDOG_CTRL, value);
      board.advanceUs(10);
      assert.equal(board.errors.length, 1);
      assert.match(board.errors[0], /WATCHDOG: .*not emulated/);
      assert.equal(board.read32(WATCHDOG_REASON), reason);
    }
  });
});

describe('WATCHDOG timer', () => {
  test('reset values: CTRL 0x07000000, REASON 0, SCRATCH 0; LOAD is write-only', () => {
    const board = new FakeBoard();
    assert.equal(board.read32(WATCHDOG_CTRL), 0x07000000);
    assert.equal(board.read32(WATCHDOG_REASON), 0);
    for (let n = 0; n < 8; n++) assert.equal(board.read32(WATCHDOG_SCRATCH0 + 4 * n), 0);
    board.write32(WATCHDOG_LOAD, 1234);
    assert.equal(board.read32(WATCHDOG_LOAD), 0);
    assert.equal(board.read32(WATCHDOG_CTRL) & 0xffffff, 1234, 'the counter holds the load while disabled');
  });

  test('the counter drops by two per 1 µs tick, freezes with ENABLE clear and fires at 0', () => {
    const board = tickBoard();
    board.write32(WATCHDOG_TICK, TICK_ENABLE | 12); // 1 µs ticks from 12 MHz
    const resets = [];
    board.watchdogReset = () => resets.push(board.clock.micros);
    board.write32(WATCHDOG_LOAD, 2000); // 1 ms, with the erratum's factor of two
    board.write32(WATCHDOG_CTRL + SET, 0x40000000);
    const start = board.clock.micros;
    board.advanceUs(100.5);
    assert.equal(board.read32(WATCHDOG_CTRL) & 0xffffff, 2000 - 200);
    board.write32(WATCHDOG_CTRL + CLEAR, 0x40000000);
    board.advanceUs(500);
    assert.equal(board.read32(WATCHDOG_CTRL) & 0xffffff, 1800, 'frozen');
    board.write32(WATCHDOG_CTRL + SET, 0x40000000);
    board.advanceUs(899);
    assert.deepEqual(resets, []);
    board.advanceUs(2);
    assert.equal(resets.length, 1, 'fired once the count reached 0');
    assert.ok(Math.abs(resets[0] - start - 1500) < 2, `fired ${resets[0] - start} µs after the start`);
    assert.equal(board.read32(WATCHDOG_REASON), 1, 'TIMER');
    board.advanceUs(5000);
    assert.equal(resets.length, 1, 'it stops at 0 and fires once');
    board.write32(WATCHDOG_LOAD, 20);
    board.advanceUs(11);
    assert.equal(resets.length, 2, 'a new load arms it again');
    assert.deepEqual(board.errors, []);
  });
});

describe('WATCHDOG reset on the board', () => {
  test('the count running out restarts the core through the boot path; REASON, SCRATCH and SRAM survive', () => {
    const { elf } = flashImage(`${VECTORS}
.thumb_func
.global _start
_start:
  ldr r0, =0x20030000
  ldr r1, [r0]
  adds r1, r1, #1
  str r1, [r0]            @ counts the boots in SRAM
  ldr r0, =0x40010008
  ldr r1, =0x1fffc
  str r1, [r0]            @ PSM WDSEL: everything but the oscillators
  ldr r0, =0x40058000
  ldr r1, =0x600d
  str r1, [r0, #0x0c]     @ SCRATCH0
  ldr r1, =0x206
  str r1, [r0, #0x2c]     @ TICK: every 6 cycles of clk_ref
  movs r1, #200
  str r1, [r0, #4]        @ LOAD: 100 ticks
  ldr r1, =0x40000000
  str r1, [r0]            @ ENABLE
.global spin
spin: b spin
  .ltorg
${HANDLERS}`);
    const board = new Board({ elf, quiet: true });
    board.runUntil({ symbol: 'spin' }, { timeoutUs: 1000 });
    const start = board.micros;
    assert.equal(board.read32(0x20030000), 1);
    board.write32(0x4000f000, 1 << 22); // UART0 out of reset
    board.runUntil({ symbol: '_start' }, { timeoutUs: 10_000 });
    const after = board.micros - start;
    // 100 ticks of 6 ring-oscillator cycles, then the stand-in's boot time
    assert.ok(after > 90, `reset ${after.toFixed(1)} µs after the load`);
    board.runUntil({ symbol: 'spin' }, { timeoutUs: 1000 });
    assert.equal(board.read32(0x20030000), 2, 'booted again, SRAM kept');
    assert.equal(board.read32(0x40058008), 1, 'REASON: TIMER');
    assert.equal(board.read32(0x4005800c), 0x600d, 'SCRATCH0 kept');
    assert.equal(board.read32(0x4000c000) & (1 << 22), 1 << 22, 'UART0 held in reset again');
  });
});
