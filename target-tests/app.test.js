// The periodic timer test as its user sees it: the whole console transcript
// and the start protocol (device checks: the emulator by default, a real
// board with KAVU_SERIAL_PORT), then emulator-only checks of its timing, its
// failure paths and the stack report.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { SERIAL_PORT, openDevice } from './device.js';
import { bootBoard } from './support.js';
import { TCB } from './kernel_layout.js';
import {
  APP, HELP_LINE, SCRATCH, TIMER, bootProbeIdle, byteTime, latin1, reach, runForUs, since,
  writeBytes,
} from './drivers_support.js';

const RUN_LIMIT = { timeoutUs: 5_000_000 };
const TICK = '[0] tick\n';
const STEPS_US = 25_000;
const ITERATIONS = 3;

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function iterationText(n, { channel1 = '00\t[OK]' } = {}) {
  return `Running iteration ${n} of ${ITERATIONS}\n${TICK.repeat(12)}\nCycles:\n` +
    `channel 0 = 12\t[OK]\nchannel 1 = ${channel1}\nchannel 2 = 00\t[OK]\nchannel 3 = 00\t[OK]\n`;
}

const BOOT_MESSAGE = /^main\(\): This is KAVU! \(Version: ([^)\n]+)\)\n/;
const HEADER = "\nRunning Timer 0 at 1000000 Hz.\nOne counter cycle is 25000 ticks or 25 ms\n" +
  "Will print 'tick' every cycle.\n\nTEST START\n";
const STACK_REPORT = /\{ "threads": \[\{ "name": "main", "stack_size": 1536, "stack_used": (\d+)\}\]\}\n$/;

/** The transcript of a passing run as a pattern; version and stack use vary. */
function passingTranscript() {
  const body = HEADER + [1, 2, 3].map((n) => iterationText(n)).join('') + 'TEST SUCCEEDED\n';
  return new RegExp(
    `^${escapeRegExp(HELP_LINE)}START\\n${BOOT_MESSAGE.source.slice(1)}${escapeRegExp(body)}${STACK_REPORT.source}`,
  );
}

describe('transcript on the console', () => {
  test('a passing run, byte for byte from the help line to the stack report', async () => {
    const device = openDevice(APP);
    await device.readUntil(HELP_LINE, { limitMs: 2000 });
    await device.send('s');
    const text = await device.readUntil('}]}\n', { limitMs: 10_000 });
    const match = passingTranscript().exec(text);
    assert.ok(match, `transcript differs from a passing run:\n${text}`);
    const used = Number(match[2]);
    assert.ok(used > 0 && used < 1536, `stack used ${used}`);
  });

  test('start protocol: help once, READY for r, silence for line ends, help for anything else', async () => {
    const device = openDevice(APP);
    const first = await device.readUntil(HELP_LINE, { limitMs: 2000 });
    assert.equal(first, HELP_LINE);
    assert.equal(await device.readFor(100, { from: 0 }), HELP_LINE, 'the help line comes once before any input');

    const exchanges = [
      ['r', 'READY\n'],
      ['\r', ''],
      ['\n', ''],
      ['r\r\n', 'READY\n'],
      ['x', HELP_LINE],
      ['S', HELP_LINE],
      ['\xff', HELP_LINE],
    ];
    for (const [input, reply] of exchanges) {
      const from = device.mark();
      await device.send(input);
      assert.equal(await device.readFor(50, { from }), reply, `reply to ${JSON.stringify(input)}`);
    }

    const from = device.mark();
    await device.send('rs');
    assert.equal(await device.readUntil('START\n', { from }), 'READY\nSTART\n');
    const boot = await device.readUntil(')\n', { from: from + 'READY\nSTART\n'.length });
    assert.match(boot, BOOT_MESSAGE, 'the boot message follows START at once');
  });
});

/** Start times of the tick lines, one array per iteration. */
function tickTimes(board) {
  const { text } = board.console;
  const iterations = [];
  let at = text.indexOf('Running iteration 1');
  for (let n = 0; n < ITERATIONS; n++) {
    const times = [];
    for (let i = 0; i < 12; i++) {
      at = text.indexOf(TICK, at);
      times.push(byteTime(board, at));
      at += TICK.length;
    }
    iterations.push(times);
  }
  return iterations;
}

describe('timing in emulated time', { skip: SERIAL_PORT ? 'emulator only' : false }, () => {
  test('ticks 25 ms apart; iterations 2 and 3 tick 25 ms after timer_start; a 1 s busy wait', (t) => {
    const board = bootBoard(APP);
    reach(board, { text: HELP_LINE });
    board.console.send('s');

    // the first iteration arms channel 0, the later two only start the timer
    const startUs = [];
    for (let n = 2; n <= ITERATIONS; n++) {
      startUs.push(reach(board, { symbol: 'timer_start' }, RUN_LIMIT).micros);
    }
    reach(board, { text: 'TEST SUCCEEDED\n' }, RUN_LIMIT);
    reach(board, { idle: true }, RUN_LIMIT);

    const iterations = tickTimes(board);
    const gaps = iterations.flatMap((times) => times.slice(1).map((v, i) => v - times[i]));
    const excess = gaps.map((g) => g - STEPS_US);
    // The period adds the handler's way from the match to the counter reset,
    // less the part of the tick in which the reset falls: under a microsecond
    // together at 125 MHz. The tick lines are timed by their first byte on the
    // line, which moves by a CPU cycle (8 ns) with the instruction the alarm
    // interrupts, so a period may read a cycle short. The very first tick's
    // line comes a few µs later than the others: its way from the handler to
    // the UART runs cold, some 7 line fills from the flash at 56 cycles (the
    // later iterations run it warm), so the first period reads that much short.
    const [first, ...rest] = excess;
    assert.ok(first > -5 && first < 1, `excess of the first period over 25000 µs: ${first}`);
    assert.ok(rest.every((e) => e > -0.02 && e < 1), `excess over 25000 µs: ${excess}`);
    t.diagnostic(`tick period excess over 25000 µs: ${Math.min(...excess).toFixed(3)} .. ${Math.max(...excess).toFixed(3)}`);

    for (const [i, n] of [[0, 2], [1, 3]]) {
      const delay = iterations[n - 1][0] - startUs[i];
      // 25000 counts of the 1 MHz tick, the first within a microsecond
      assert.ok(delay >= STEPS_US - 1 && delay < STEPS_US + 20, `iteration ${n}: first tick ${delay} µs after timer_start`);
      t.diagnostic(`iteration ${n}: first tick ${delay.toFixed(3)} µs after timer_start`);
    }

    const { text } = board.console;
    const lastReportEnd = text.lastIndexOf('channel 3 = 00\t[OK]\n') + 'channel 3 = 00\t[OK]\n'.length;
    const waitUs = byteTime(board, text.indexOf('TEST SUCCEEDED')) - byteTime(board, lastReportEnd - 1);
    assert.ok(waitUs > 700_000 && waitUs < 1_500_000, `busy wait took ${waitUs} µs`);
    t.diagnostic(`stopped-timer busy wait: ${(waitUs / 1000).toFixed(1)} ms`);
  });

  test('the boot message follows START without a pause', () => {
    const board = bootBoard(APP);
    reach(board, { text: HELP_LINE });
    board.console.send('s');
    reach(board, { text: 'TEST START\n' });
    const { text } = board.console;
    const startEnd = text.indexOf('START\n') + 'START'.length;
    const gap = byteTime(board, startEnd + 1) - byteTime(board, startEnd);
    assert.ok(gap < 1.2 * (1e6 / 11520), `boot message began ${gap} µs after the end of START`);
  });
});

describe('failure paths', { skip: SERIAL_PORT ? 'emulator only' : false }, () => {
  test('an alarm on channel 1 gives its line [ERROR] and TEST FAILED', () => {
    const board = bootBoard(APP);
    reach(board, { text: HELP_LINE });
    board.console.send('s');
    reach(board, { text: 'Running iteration 1 of 3\n' });
    reach(board, { text: TICK });
    // one match of channel 1's alarm, 20 µs from now: the driver re-arms it
    // at its own target, which the counter never reaches
    board.write32(TIMER.ALARM0 + 4, (board.read32(TIMER.TIMERAWL) + 20) >>> 0);
    reach(board, { symbol: 'isr_timer1' });
    reach(board, { text: 'TEST FAILED\n' }, RUN_LIMIT);
    reach(board, { idle: true }, RUN_LIMIT);

    const { text } = board.console;
    assert.equal((text.match(/\[1\] tick\n/g) ?? []).length, 1);
    assert.ok(text.includes('\nCycles:\nchannel 0 = 12\t[OK]\nchannel 1 = 01\t[ERROR]\n'), text);
    assert.ok(text.includes(iterationText(2) + iterationText(3) + 'TEST FAILED\n'), text);
    assert.match(text, STACK_REPORT);
  });

  test('an alarm during the stopped-timer check prints TIM_FLAG_SET_STOPPED failed, then TEST FAILED', () => {
    const board = bootBoard(APP);
    reach(board, { text: HELP_LINE });
    board.console.send('s');
    // the second timer_init starts the stopped-timer check; the call after it
    // arms the alarm on the stopped timer
    reach(board, { symbol: 'timer_init' });
    reach(board, { symbol: 'timer_init' }, RUN_LIMIT);
    reach(board, { symbol: 'timer_set_periodic' });
    runForUs(board, 1000);
    board.write32(TIMER.PAUSE, 0); // the stopped timer runs after all
    reach(board, { text: 'TEST FAILED\n' }, RUN_LIMIT);

    const { text } = board.console;
    assert.ok(text.endsWith(iterationText(3) + 'TIM_FLAG_SET_STOPPED failed\nTEST FAILED\n'), text);
  });
});

describe('stack report', { skip: SERIAL_PORT ? 'emulator only' : false }, () => {
  const NAME = SCRATCH;
  const FAKE_TCB = SCRATCH + 0x40;
  const STACK = SCRATCH + 0x100;

  /** Calls the report for a stack of `size` bytes whose lowest `free` bytes were never written. */
  function report(board, { size, free, runningSize = size }) {
    writeBytes(board, NAME, [...latin1('main'), 0]);
    for (let a = STACK; a < STACK + size; a += 4) board.write32(a, a < STACK + free ? a : 0);
    board.write32(FAKE_TCB + TCB.stack_size, runningSize);
    const active = board.read32('sched_active_thread');
    board.write32('sched_active_thread', FAKE_TCB);
    const mark = board.console.text.length;
    try {
      board.call('print_stack_usage_metric', [NAME, STACK, size]);
      runForUs(board, 20_000);
    } finally {
      board.write32('sched_active_thread', active);
    }
    return since(board, mark);
  }

  test('main, 1536 bytes of which 1000 were never written, reports 536 used', () => {
    const board = bootProbeIdle();
    assert.equal(report(board, { size: 1536, free: 1000 }),
      '{ "threads": [{ "name": "main", "stack_size": 1536, "stack_used": 536}]}\n');
  });

  test('a running thread with a stack below 256 bytes gets no report', () => {
    const board = bootProbeIdle();
    assert.equal(report(board, { size: 256, free: 100, runningSize: 255 }), '');
    assert.equal(report(board, { size: 256, free: 100, runningSize: 256 }),
      '{ "threads": [{ "name": "main", "stack_size": 256, "stack_used": 156}]}\n');
  });

});
