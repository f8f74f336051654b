// Timer driver on the emulated board, called into the probe image: device
// and channel checks, the counter as timer_init leaves it, the flags of
// timer_set_periodic and the alarm handler's acknowledge and re-arm.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  EINVAL, ENODEV, LIMIT, NVIC_ISER, PROBE, RESETS, RESET_BIT, TIMER, WATCHDOG_TICK, accessesAt,
  XIP_MISS_US, assertAccesses, assertionReport, bit, bootToSync, functionPointer, reach, recordAccesses, runForUs, signed, since, xipMisses,
} from './drivers_support.js';

const FLAG = { RESET_ON_SET: 1, RESET_ON_MATCH: 2, SET_STOPPED: 4 };
const PROBE_ARG = 0x2001234c;

/** The probe image idle at its start synchronisation, timer 0 set up with the probe callback. */
function probeTimer(cb = 'timer_probe_cb') {
  const board = bootToSync(PROBE);
  const pointer = cb ? functionPointer(board, cb) : 0;
  const calledUs = board.micros;
  assert.equal(signed(board.call('timer_init', [0, 1_000_000, pointer, PROBE_ARG], LIMIT)), 0);
  const initUs = board.micros - calledUs;
  const calls = (ch) => board.read32(board.symbol('timer_probe_calls') + 4 * ch);
  const counterAtCall = (ch) => board.read32(board.symbol('timer_probe_time') + 4 * ch);
  return { board, calls, counterAtCall, initUs };
}

const timerRegisters = (board) => Object.values(TIMER).map((a) => board.read32(a));

describe('timer_init', () => {
  test('device 1 is refused and nothing is touched', () => {
    const board = bootToSync(PROBE);
    const before = timerRegisters(board);
    assert.equal(signed(board.call('timer_init', [1, 1_000_000, 0, 0], LIMIT)), -ENODEV);
    assert.deepEqual(timerRegisters(board).slice(1), before.slice(1)); // the counter itself moves
  });

  test('device 0: the counter runs from 0 at 1 MHz, no alarm armed, all four alarm interrupts on', () => {
    const { board, initUs } = probeTimer();
    const startedUs = board.micros;
    assert.equal(board.read32(WATCHDOG_TICK) & 0x1ff, 12, 'tick every 12 cycles of the 12 MHz clk_ref');
    assert.equal(board.read32(TIMER.ARMED), 0);
    assert.equal(board.read32(TIMER.PAUSE), 0);
    assert.equal(board.read32(TIMER.INTE), 0xf);
    assert.equal(board.read32(NVIC_ISER) & 0xf, 0xf);
    runForUs(board, 1000);
    const counter = board.read32(TIMER.TIMERAWL);
    const elapsed = board.micros - startedUs;
    // The counter starts from 0 inside timer_init, whose code runs cold from
    // the flash (some 20 line fills): it has counted part of the call too.
    assert.ok(counter >= elapsed - 1 && counter <= elapsed + initUs + 1, `counter ${counter} after ${elapsed} µs (+ ${initUs.toFixed(2)} µs of timer_init)`);
  });

  test('a frequency other than 1 MHz fails the assertion', () => {
    const board = bootToSync(PROBE);
    const mark = board.console.text.length;
    assert.throws(() => board.call('timer_init', [0, 1_000_001, 0, 0], LIMIT), /stopped/);
    assert.match(assertionReport(board, since(board, mark)), /^timer_init/);
  });
});

describe('timer_set_periodic', () => {
  const refused = [
    { dev: 0, channel: 4, result: -EINVAL },
    { dev: 0, channel: -1, result: -EINVAL },
    { dev: 0, channel: 0x80000000, result: -EINVAL },
    { dev: 1, channel: 0, result: -ENODEV },
    { dev: 1, channel: 9, result: -ENODEV }, // the device is checked first
  ];
  for (const { dev, channel, result } of refused) {
    test(`device ${dev}, channel ${channel | 0} returns ${result} and applies no flag`, () => {
      const { board } = probeTimer();
      runForUs(board, 50);
      const counted = board.read32(TIMER.TIMERAWL);
      const flags = FLAG.SET_STOPPED | FLAG.RESET_ON_SET;
      assert.equal(signed(board.call('timer_set_periodic', [dev, channel >>> 0, 10, flags], LIMIT)), result);
      assert.equal(board.read32(TIMER.PAUSE), 0, 'not stopped');
      assert.equal(board.read32(TIMER.ARMED), 0, 'nothing armed');
      assert.ok(board.read32(TIMER.TIMERAWL) >= counted, 'counter not reset');
    });
  }

  test('stopped and reset on set: silent until timer_start, then the alarm 25 µs later', () => {
    const { board, calls, counterAtCall } = probeTimer();
    runForUs(board, 500);
    const flags = FLAG.SET_STOPPED | FLAG.RESET_ON_SET;
    assert.equal(signed(board.call('timer_set_periodic', [0, 0, 25, flags], LIMIT)), 0);
    runForUs(board, 1000);
    assert.equal(board.read32(TIMER.TIMERAWL), 0, 'the counter stays at 0');
    assert.equal(calls(0), 0, 'no callback while stopped');

    board.call('timer_start', [0], LIMIT);
    const startedUs = board.micros;
    const missesBefore = xipMisses(board);
    reach(board, { symbol: 'timer_probe_cb' });
    // 25 counts of the 1 MHz tick; the first one comes within a microsecond.
    // The first alarm's handler runs cold: less its line fills from the flash.
    const latency = board.micros - startedUs;
    const waitUs = (xipMisses(board) - missesBefore) * XIP_MISS_US;
    assert.ok(latency >= 24 && latency - waitUs < 27, `callback ${latency} µs after timer_start, ${waitUs} µs of it waiting for the flash`);
    runForUs(board, 1000);
    assert.equal(calls(0), 1, 'no reset on match: the next match is 2^32 µs away');
    assert.ok(counterAtCall(0) >= 25 && counterAtCall(0) - waitUs < 27, `counter ${counterAtCall(0)} in the callback, ${waitUs} µs waiting for the flash`);
    assert.equal(board.read32('timer_probe_arg'), PROBE_ARG);
  });

  test('a channel resetting on match keeps a channel with a larger target from firing', () => {
    const { board, calls } = probeTimer();
    board.call('timer_set_periodic', [0, 1, 500, FLAG.RESET_ON_SET], LIMIT);
    board.call('timer_set_periodic', [0, 0, 250, FLAG.RESET_ON_MATCH | FLAG.RESET_ON_SET], LIMIT);
    runForUs(board, 5000);
    assert.ok(calls(0) >= 19 && calls(0) <= 20, `channel 0: ${calls(0)} calls in 5 ms`);
    assert.equal(calls(1), 0, 'channel 1');
  });

  test('without a callback a match is still acknowledged and re-armed', () => {
    const { board } = probeTimer(null);
    board.call('timer_set_periodic', [0, 2, 100, FLAG.RESET_ON_MATCH | FLAG.RESET_ON_SET], LIMIT);
    // The first match's handler runs cold (its line fills from the flash
    // delay the counter's reset); the period is measured between warm ones.
    reach(board, { symbol: 'isr_timer2' });
    const first = reach(board, { symbol: 'isr_timer2' }).micros;
    const second = reach(board, { symbol: 'isr_timer2' }).micros;
    const period = second - first;
    // the next match is 100 ticks after the one before; the handler's entry
    // moves by a CPU cycle (8 ns) with the instruction the alarm interrupts
    assert.ok(period > 100 - 0.02 && period < 102, `period ${period} µs`);
    runForUs(board, 10);
    assert.equal((board.read32(TIMER.INTR) >> 2) & 1, 0, 'acknowledged');
    assert.equal((board.read32(TIMER.ARMED) >> 2) & 1, 1, 're-armed');
  });
});

describe('timer_start and timer_stop', () => {
  test('pause and resume the counter; alarms stay armed', () => {
    const { board } = probeTimer();
    board.call('timer_set_periodic', [0, 3, 0xfffffff0, 0], LIMIT);
    board.call('timer_stop', [0], LIMIT);
    const stopped = board.read32(TIMER.TIMERAWL);
    runForUs(board, 1000);
    assert.equal(board.read32(TIMER.TIMERAWL), stopped);
    assert.equal((board.read32(TIMER.ARMED) >> 3) & 1, 1);
    board.call('timer_start', [0], LIMIT);
    runForUs(board, 1000);
    assert.ok(board.read32(TIMER.TIMERAWL) >= stopped + 999);
  });

  for (const fn of ['timer_start', 'timer_stop']) {
    test(`${fn} of device 1 fails the assertion`, () => {
      const board = bootToSync(PROBE);
      const mark = board.console.text.length;
      assert.throws(() => board.call(fn, [1], LIMIT), /stopped/);
      assert.match(assertionReport(board, since(board, mark)), new RegExp(`^${fn}`));
    });
  }
});

describe('register accesses of the timer', () => {
  const ALARM2 = TIMER.ALARM0 + 8;
  const record = (board) => recordAccesses(board, [RESETS.RESET, TIMER.TIMEHW, WATCHDOG_TICK],
    { reads: [RESETS.RESET_DONE, ALARM2] });
  // the counter reset: the low word is held until the high word loads both
  const counterReset = [
    { at: TIMER.TIMELW, op: 'write', value: 0 },
    { at: TIMER.TIMEHW, op: 'write', value: 0 },
  ];

  test('timer_init: the block reset comes before the rest of the set-up', () => {
    const board = bootToSync(PROBE);
    const recording = recordAccesses(board, [RESETS.RESET, TIMER.TIMEHW, WATCHDOG_TICK, NVIC_ISER],
      { reads: [RESETS.RESET_DONE] });
    board.call('timer_init', [0, 1_000_000, functionPointer(board, 'timer_probe_cb'), 0], LIMIT);
    recording.stop();
    // the reset clears INTE: whatever is set up before it is lost
    const timer = 1 << RESET_BIT.timer;
    assertAccesses(recording.log.slice(0, 3), [
      { at: RESETS.RESET, op: 'set', value: timer },
      { at: RESETS.RESET, op: 'clear', value: timer },
      { at: RESETS.RESET_DONE, op: 'read', value: timer },
    ], 'timer_init (0, 1 MHz), its first accesses');
    assert.equal(accessesAt(recording.log, [RESETS.RESET, RESETS.RESET_DONE]).length, 3, 'one reset pulse');
    assert.equal(board.read32(WATCHDOG_TICK) & 0x1ff, 12);
    assert.equal(board.read32(TIMER.INTE), 0xf);
    assert.equal(board.read32(NVIC_ISER) & 0xf, 0xf);
  });

  test('timer_set_periodic stopped and reset on set: pause, counter reset, then the alarm', () => {
    const { board } = probeTimer();
    const recording = record(board);
    board.call('timer_set_periodic', [0, 2, 100, FLAG.SET_STOPPED | FLAG.RESET_ON_SET], LIMIT);
    recording.stop();
    assertAccesses(recording.log, [
      { at: TIMER.PAUSE, op: 'set', value: 1 },
      ...counterReset,
      { at: ALARM2, op: 'write', value: 100 },
    ], 'timer_set_periodic (0, 2, 100, stopped | reset on set)');
  });

  test('the alarm handler acknowledges, resets the counter and re-arms before the callback', () => {
    const { board } = probeTimer();
    board.call('timer_set_periodic', [0, 2, 100, FLAG.RESET_ON_MATCH | FLAG.RESET_ON_SET], LIMIT);
    runForUs(board, 50);
    assert.ok(board.read32(TIMER.TIMERAWL) >= 50, 'running');
    reach(board, { symbol: 'isr_timer2' });
    assert.equal(bit(board.read32(TIMER.INTR), 2), 1, 'alarm 2 raised');
    const recording = record(board);
    reach(board, { symbol: 'timer_probe_cb' });
    recording.stop();
    // at the callback: acknowledged, counter zeroed a moment ago, re-armed
    // at the same target
    assert.equal(bit(board.read32(TIMER.INTR), 2), 0, 'acknowledged');
    assert.ok(board.read32(TIMER.TIMERAWL) < 5, `counter ${board.read32(TIMER.TIMERAWL)}`);
    assert.equal(bit(board.read32(TIMER.ARMED), 2), 1, 're-armed');
    assert.equal(board.read32(ALARM2), 100);
    assertAccesses(accessesAt(recording.log, [TIMER.TIMELW, TIMER.TIMEHW]), counterReset,
      'isr_timer2 up to the callback, the counter words');
    const writes = accessesAt(recording.log, [ALARM2]).filter((entry) => entry.op !== 'read');
    assertAccesses(writes, [{ at: ALARM2, op: 'write', value: 100 }], 'isr_timer2, the alarm');
  });
});
