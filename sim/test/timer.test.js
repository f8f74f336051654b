// TIMER model: counter, latching, alarms and interrupts in emulated time.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  FakeBoard,
  bringUpTimer,
  release,
  RESETS_RESET,
  SET,
  CLEAR,
  XOR,
  TIMER,
  WATCHDOG_TICK,
  CLK_REF_CTRL,
} from './clocks-fake-board.js';

const TIMEHW = TIMER + 0x00;
const TIMELW = TIMER + 0x04;
const TIMEHR = TIMER + 0x08;
const TIMELR = TIMER + 0x0c;
const ALARM = (n) => TIMER + 0x10 + 4 * n;
const ARMED = TIMER + 0x20;
const TIMERAWH = TIMER + 0x24;
const TIMERAWL = TIMER + 0x28;
const DBGPAUSE = TIMER + 0x2c;
const PAUSE = TIMER + 0x30;
const INTR = TIMER + 0x34;
const INTE = TIMER + 0x38;
const INTF = TIMER + 0x3c;
const INTS = TIMER + 0x40;

const TIMER_BIT = 1 << 21;

function timerBoard() {
  const board = new FakeBoard();
  bringUpTimer(board);
  return board;
}

function loadCounter(board, hi, lo) {
  board.write32(TIMELW, lo);
  board.write32(TIMEHW, hi);
}

describe('TIMER reset state', () => {
  test('registers read their reset values and the counter stands still while held', () => {
    const board = new FakeBoard();
    board.write32(WATCHDOG_TICK, 0x200 | 12);
    board.advanceUs(500);
    for (const [address, expected] of [
      [TIMERAWH, 0],
      [TIMERAWL, 0],
      [ARMED, 0],
      [DBGPAUSE, 0x6],
      [PAUSE, 0],
      [INTR, 0],
      [INTE, 0],
      [INTF, 0],
      [INTS, 0],
    ]) {
      assert.equal(board.read32(address), expected, `0x${address.toString(16)}`);
    }
  });

  test('writes are ignored until RESETS releases the block', () => {
    const board = new FakeBoard();
    board.write32(WATCHDOG_TICK, 0x200 | 12);
    board.write32(INTE, 0xf);
    board.write32(ALARM(0), 10);
    assert.equal(board.read32(INTE), 0);
    assert.equal(board.read32(ARMED), 0);
    release(board, TIMER_BIT);
    board.write32(INTE, 0xf);
    assert.equal(board.read32(INTE), 0xf);
  });

  test('a reset through RESETS zeroes the counter, disarms, clears PAUSE and INTE and drops the lines', () => {
    const board = timerBoard();
    board.write32(INTE, 0x3);
    board.write32(INTF, 0x4);
    board.write32(ALARM(1), board.read32(TIMERAWL) + 5);
    board.write32(ALARM(0), board.read32(TIMERAWL) + 1000);
    board.advanceUs(10);
    assert.equal(board.irq(1), true);
    assert.equal(board.irq(2), true);
    board.write32(PAUSE, 1);
    board.write32(RESETS_RESET + SET, TIMER_BIT);
    release(board, TIMER_BIT);
    for (const address of [TIMERAWL, TIMERAWH, ARMED, PAUSE, INTR, INTE, INTF, INTS]) {
      assert.equal(board.read32(address), 0, `0x${address.toString(16)}`);
    }
    assert.equal(board.irq(1), false);
    assert.equal(board.irq(2), false);
    board.advanceUs(2000);
    assert.deepEqual(board.models.timer.alarmFiredAt[0], [], 'alarm 0 was disarmed by the reset');
    assert.equal(board.read32(TIMERAWL), 2000, 'counts again from 0 after release');
  });
});

describe('TIMER counter', () => {
  test('counts one per microsecond from the 12 MHz clk_ref divided by 12', () => {
    const board = timerBoard();
    const start = board.read32(TIMERAWL);
    board.advanceUs(12345);
    assert.equal(board.read32(TIMERAWL) - start, 12345);
  });

  test('TIMELW alone changes nothing; TIMEHW loads both halves', () => {
    const board = timerBoard();
    loadCounter(board, 0, 0);
    board.advanceUs(100);
    board.write32(TIMELW, 0x5000);
    assert.equal(board.read32(TIMERAWL), 100);
    board.advanceUs(10);
    board.write32(TIMEHW, 7);
    assert.equal(board.read32(TIMERAWH), 7);
    assert.equal(board.read32(TIMERAWL), 0x5000);
    board.advanceUs(3);
    assert.equal(board.read32(TIMERAWL), 0x5003);
    assert.equal(board.models.timer.counter, (7n << 32n) | 0x5003n);
  });

  test('the low word carries into the high word, and the 64-bit counter wraps to 0', () => {
    const board = timerBoard();
    loadCounter(board, 0x1, 0xfffffff0);
    board.advanceUs(0x20);
    assert.deepEqual([board.read32(TIMERAWH), board.read32(TIMERAWL)], [0x2, 0x10]);
    loadCounter(board, 0xffffffff, 0xfffffffe);
    board.advanceUs(3);
    assert.deepEqual([board.read32(TIMERAWH), board.read32(TIMERAWL)], [0, 1]);
  });

  test('reading TIMELR latches TIMEHR until TIMEHR is read; the raw registers do not latch', () => {
    const board = timerBoard();
    loadCounter(board, 0x1, 0xfffffff0);
    assert.equal(board.read32(TIMELR), 0xfffffff0);
    board.advanceUs(0x20); // low word wraps, high word becomes 2
    assert.equal(board.read32(TIMERAWH), 2);
    assert.equal(board.read32(TIMEHR), 1, 'latched by the TIMELR read');
    assert.equal(board.read32(TIMEHR), 2, 'the latch is released by reading TIMEHR');
  });

  test('an atomic-alias write to TIMELR does not move the latch', () => {
    const board = timerBoard();
    loadCounter(board, 0x1, 0xfffffff0);
    board.read32(TIMELR);
    board.advanceUs(0x20);
    board.write32(TIMELR + SET, 1);
    assert.equal(board.read32(TIMEHR), 1);
  });

  test('PAUSE stops the counter and the set/clear aliases toggle it', () => {
    const board = timerBoard();
    loadCounter(board, 0, 1000);
    board.write32(PAUSE + SET, 1);
    board.advanceUs(500);
    assert.equal(board.read32(TIMERAWL), 1000);
    assert.equal(board.read32(PAUSE), 1);
    loadCounter(board, 0, 0); // loads while paused
    assert.equal(board.read32(TIMERAWL), 0);
    board.write32(PAUSE + CLEAR, 1);
    board.advanceUs(250);
    assert.equal(board.read32(TIMERAWL), 250);
  });

  test('the counter follows the tick: no tick with CYCLES 0, slower tick from the ring oscillator', () => {
    const board = timerBoard();
    loadCounter(board, 0, 0);
    board.write32(WATCHDOG_TICK, 0x200); // CYCLES 0
    board.advanceUs(1000);
    assert.equal(board.read32(TIMERAWL), 0);
    board.write32(WATCHDOG_TICK, 0x200 | 13); // 12 MHz / 13
    board.advanceUs(1300);
    assert.equal(board.read32(TIMERAWL), 1200);
  });
});

describe('TIMER alarms', () => {
  test('an alarm fires once at its target microsecond, sets INTR and disarms', () => {
    const board = timerBoard();
    loadCounter(board, 0, 0);
    const t0 = board.clock.micros;
    board.write32(ALARM(2), 250);
    assert.equal(board.read32(ARMED), 0x4);
    board.advanceUs(249);
    assert.equal(board.read32(INTR), 0);
    board.advanceUs(1);
    assert.equal(board.read32(INTR), 0x4);
    assert.equal(board.read32(ARMED), 0);
    assert.deepEqual(board.models.timer.alarmFiredAt[2], [t0 + 250]);
    loadCounter(board, 0, 0);
    board.advanceUs(1000);
    assert.equal(board.models.timer.alarmFiredAt[2].length, 1, 'a disarmed alarm does not fire again');
  });

  test('interrupt lines follow INTS = (INTR & INTE) | INTF', () => {
    const board = timerBoard();
    loadCounter(board, 0, 0);
    board.write32(ALARM(0), 10);
    board.write32(ALARM(3), 10);
    board.write32(INTE, 0x1);
    board.advanceUs(10);
    assert.equal(board.read32(INTS), 0x1);
    assert.deepEqual([0, 1, 2, 3].map((n) => board.irq(n)), [true, false, false, false]);
    board.write32(INTE + SET, 0x8);
    assert.equal(board.irq(3), true);
    board.write32(INTF, 0x2);
    assert.equal(board.read32(INTS), 0xb);
    assert.equal(board.irq(1), true);
    board.write32(INTF, 0);
    assert.equal(board.irq(1), false);
  });

  test('INTR is write-1-to-clear through every alias, with the bits actually written', () => {
    const cases = [
      { name: 'plain write of 1 << n', address: INTR, value: 0x1, left: 0x8 },
      { name: 'clear alias, as the driver acknowledges', address: INTR + CLEAR, value: 0x1, left: 0x8 },
      { name: 'set alias', address: INTR + SET, value: 0x8, left: 0x1 },
      { name: 'XOR alias', address: INTR + XOR, value: 0x8, left: 0x1 },
      { name: 'plain write of 0 clears nothing', address: INTR, value: 0x0, left: 0x9 },
    ];
    for (const { name, address, value, left } of cases) {
      const board = timerBoard();
      loadCounter(board, 0, 0);
      board.write32(INTE, 0xf);
      board.write32(ALARM(0), 5);
      board.write32(ALARM(3), 5);
      board.advanceUs(5);
      assert.equal(board.read32(INTR), 0x9, name);
      board.write32(address, value);
      assert.equal(board.read32(INTR), left, name);
      assert.equal(board.irq(0), (left & 1) === 1, name);
      assert.equal(board.irq(3), (left & 8) === 8, name);
    }
  });

  test('writing 1 to ARMED disarms an alarm before it fires', () => {
    const board = timerBoard();
    loadCounter(board, 0, 0);
    board.write32(ALARM(0), 100);
    board.write32(ALARM(1), 100);
    board.write32(ARMED + CLEAR, 0x1); // raw value 1: disarms alarm 0 only
    assert.equal(board.read32(ARMED), 0x2);
    board.advanceUs(200);
    assert.equal(board.read32(INTR), 0x2);
  });

  test('two alarms at the same target both fire', () => {
    const board = timerBoard();
    loadCounter(board, 0, 0);
    board.write32(ALARM(0), 40);
    board.write32(ALARM(1), 40);
    board.advanceUs(40);
    assert.equal(board.read32(INTR), 0x3);
  });

  // Each case changes the counter or its tick after arming an alarm at 1000
  // with the counter at 0; `fireUs` is when it must match, counted from the arm.
  const rescheduling = [
    {
      name: 'counter loaded closer to the target',
      change: (board) => loadCounter(board, 0, 900),
      at: 500,
      fireUs: 600,
    },
    {
      name: 'counter loaded past the target waits for the low word to wrap',
      change: (board) => loadCounter(board, 5, 0xffffff00),
      at: 100,
      fireUs: 100 + 0x100 + 1000,
    },
    {
      name: 'pause for 300 µs delays the match by 300 µs',
      change: (board) => {
        board.write32(PAUSE, 1);
        board.advanceUs(300);
        board.write32(PAUSE, 0);
      },
      at: 200,
      fireUs: 1300,
    },
    {
      name: 'tick halved (CYCLES 24) after 400 ticks',
      change: (board) => board.write32(WATCHDOG_TICK, 0x200 | 24),
      at: 400,
      fireUs: 400 + 600 * 2,
    },
    {
      name: 'clk_ref back on the ring oscillator (6.5 MHz / 12) after 500 ticks',
      change: (board) => {
        board.write32(CLK_REF_CTRL, 0);
        // The switch takes two cycles of each source; the tick restarts from
        // the carried fraction on the new clock.
        board.advanceUs(1);
      },
      at: 500,
      // 500 ticks at 1 µs; the switch completes 2/12 + 2/6.5 µs later, in
      // the middle of a tick; the remaining ticks last 12/6.5 µs.
      fireUs: 500 + 2 / 12 + 2 / 6.5 + (500 - 2 / 12 - 2 / 6.5) * (12 / 6.5),
      tolerance: 0.001,
    },
  ];
  for (const { name, change, at, fireUs, tolerance = 0 } of rescheduling) {
    test(`the match is worked out again when the ${name}`, () => {
      const board = timerBoard();
      loadCounter(board, 0, 0);
      const t0 = board.clock.micros;
      board.write32(ALARM(0), 1000);
      board.advanceUs(at);
      change(board);
      board.advanceUs(fireUs + 10 - (board.clock.micros - t0));
      const fired = board.models.timer.alarmFiredAt[0];
      assert.equal(fired.length, 1, `fired ${fired.length} times`);
      assert.ok(Math.abs(fired[0] - t0 - fireUs) <= tolerance + 1e-6, `fired at +${fired[0] - t0} µs, want +${fireUs}`);
    });
  }

  test('the counter reads exactly the alarm value at the match, also with a fractional tick period', () => {
    const board = timerBoard();
    board.write32(CLK_REF_CTRL, 0); // 6.5 MHz clk_ref: 1.846 µs per tick
    board.advanceUs(1);
    loadCounter(board, 0, 0);
    let seen = null;
    board.setIrq = (line, level) => {
      if (line === 0 && level) seen = board.read32(TIMERAWL);
    };
    board.write32(INTE, 1);
    board.write32(ALARM(0), 777);
    board.advanceUs(2000);
    assert.equal(seen, 777);
  });

  test('arming the low word it already has does not fire until the counter comes round', () => {
    const board = timerBoard();
    loadCounter(board, 0, 50);
    board.write32(PAUSE, 1);
    board.write32(ALARM(0), 50);
    board.write32(PAUSE, 0);
    board.advanceUs(1_000_000);
    assert.deepEqual(board.models.timer.alarmFiredAt[0], []);
    assert.equal(board.read32(ARMED), 1);
  });

  test('a paused counter never matches, and the match comes the full distance after resuming', () => {
    const board = timerBoard();
    board.write32(PAUSE + SET, 1);
    loadCounter(board, 0, 0);
    board.write32(ALARM(0), 25);
    board.advanceUs(100_000);
    assert.deepEqual(board.models.timer.alarmFiredAt[0], []);
    const resumed = board.clock.micros;
    board.write32(PAUSE + CLEAR, 1);
    board.advanceUs(100);
    assert.deepEqual(board.models.timer.alarmFiredAt[0], [resumed + 25]);
  });

  test('a handler that zeroes the counter and re-arms the same target gets one match per period', () => {
    const board = timerBoard();
    const timer = board.models.timer;
    board.write32(INTE, 1);
    board.setIrq = (line, level) => {
      if (line !== 0 || !level) return;
      board.write32(INTR + CLEAR, 1);
      loadCounter(board, 0, 0);
      board.write32(ALARM(0), board.read32(ALARM(0)));
    };
    loadCounter(board, 0, 0);
    const t0 = board.clock.micros;
    board.write32(ALARM(0), 25_000);
    board.write32(ALARM(1), 50_000); // never reached: the counter restarts every 25 ms
    board.advanceUs(12 * 25_000 + 10);
    assert.deepEqual(
      timer.alarmFiredAt[0].map((us) => us - t0),
      Array.from({ length: 12 }, (_, i) => (i + 1) * 25_000),
    );
    assert.deepEqual(timer.alarmFiredAt[1], []);
  });
});
