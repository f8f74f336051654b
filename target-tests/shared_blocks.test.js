// Firmware built by others that uses the DMA, the ADC, PWM, the RTC and the
// XIP cache, booted through the chip's own boot ROM with --strict: each must
// show what a Pico shows, at the emulated times a Pico shows it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootThroughRom, consoleLines, needsShared, sharedImage } from './shared_support.js';

const MS = 1e6; // ns

function boot(name, options = {}) {
  return bootThroughRom(sharedImage(name), { strict: true, quiet: true, ...options });
}

function runToText(board, text, timeoutUs = 1_000_000) {
  const result = board.runUntil({ text }, { timeoutUs });
  assert.equal(result.reason, 'text', `did not print ${JSON.stringify(text)}: ${board.describeState()}`);
}

/** Runs a program whose main returns: BKPT without a debugger, a lockup. */
function runToEnd(board, timeoutUs = 1_000_000) {
  const result = board.runUntil({ idle: true }, { timeoutUs });
  assert.equal(result.reason, 'lockup', `${result.reason}: ${result.message ?? board.describeState()}`);
  return result;
}

describe('hello_dma', { skip: needsShared('hello_dma') }, () => {
  test('one channel copies the string from flash to SRAM; the program prints the copy', () => {
    const board = boot('hello_dma');
    runToEnd(board);
    assert.equal(board.console.text, 'Hello, world! (from DMA)\r\n');
    assert.ok(board.models.dma.transfers >= 25, `${board.models.dma.transfers} transfers`);
  });
});

describe('dma_control_blocks', { skip: needsShared('dma_control_blocks') }, () => {
  test('a control channel feeds a data channel that writes UART0, paced by its TX DREQ', () => {
    const board = boot('dma_control_blocks');
    runToEnd(board);
    const lines = consoleLines(board);
    assert.deepEqual(lines.map((l) => l.text), [
      'DMA control block example:\r\n',
      'Transferring one word at a time.\n', // written by the DMA: no stdio turns \n into \r\n
      'DMA finished.\r\n',
    ]);
    // The DMA keeps the FIFO fed: the sentence goes out back to back at 115200 baud.
    const byteUs = (10 / 115200) * 1e6;
    const bytes = board.console.bytes.filter((b) => b.startUs >= lines[1].startUs && b.startUs < lines[2].startUs);
    for (let i = 1; i < bytes.length; i++) {
      assert.ok(Math.abs(bytes[i].startUs - bytes[i - 1].startUs - byteUs) < 0.5, `gap before byte ${i}`);
    }
  });
});

describe('hello_adc', { skip: needsShared('hello_adc') }, () => {
  // [volts on GPIO 26, the line a Pico prints]
  const cases = [
    [3.3, 'Raw value: 0xfff, voltage: 3.299194 V\r\n'],
    [0, 'Raw value: 0x000, voltage: 0.000000 V\r\n'],
    [1.65, 'Raw value: 0x800, voltage: 1.650000 V\r\n'],
  ];
  for (const [volts, line] of cases) {
    test(`GPIO 26 at ${volts} V, one conversion every 500 ms`, () => {
      const board = boot('hello_adc');
      board.models.adc.setInput(0, volts, 0);
      runToText(board, 'ADC Example, measuring GPIO26\r\n');
      board.runFor(board.nanos + 1010 * MS);
      const lines = consoleLines(board).slice(1);
      assert.ok(lines.length >= 2, `${lines.length} readings in 1 s`);
      assert.deepEqual(new Set(lines.map((l) => l.text)), new Set([line]));
      const gap = lines[1].startUs - lines[0].startUs;
      assert.ok(gap >= 500_000 && gap < 504_000, `${gap} µs between readings`);
    });
  }
});

describe('hello_pwm', { skip: needsShared('hello_pwm') }, () => {
  test('slice 0 runs on after main returns: GPIO 0 high 1 of 4 clk_sys cycles, GPIO 1 3 of 4', () => {
    const board = boot('hello_pwm');
    runToEnd(board);
    assert.equal(board.console.text, '');
    const io = board.models.ioBank0;
    const period = 4 * board.cycleNanos; // 31.25 MHz at 125 MHz
    assert.equal(board.clocks.sysHz, 125_000_000);
    const highs = [0, 0];
    const samples = 64;
    for (let i = 0; i < samples; i++) {
      board.core.cycles += 1; // a locked-up core: time is the cycle count
      highs[0] += io.pinLevel(0);
      highs[1] += io.pinLevel(1);
    }
    assert.deepEqual(highs, [samples / 4, (3 * samples) / 4]);
    // The pins' timetable: GPIO 0 high for one cycle, then low for three.
    const next = (pin, t) => board.models.pwm.pinNextChange(pin, t);
    const first = next(0, board.nanos);
    const second = next(0, first);
    const third = next(0, second);
    assert.deepEqual([second - first, third - second].sort((a, b) => a - b), [period / 4, (3 * period) / 4]);
    assert.equal(third - first, period);
  });
});

describe('hello_rtc', { skip: needsShared('hello_rtc') }, () => {
  test('the date from the set-up, rewritten every 100 ms, its seconds advancing once a second', () => {
    const board = boot('hello_rtc');
    runToText(board, 'Hello RTC!');
    board.runFor(board.nanos + 2150 * MS);
    const shown = board.console.text.split('\r').map((s) => s.trim()).filter((s) => s.includes('2020'));
    assert.ok(shown.length >= 20 && shown.length <= 23, `${shown.length} updates in 2.15 s`);
    const counts = {};
    for (const s of shown) counts[s] = (counts[s] ?? 0) + 1;
    assert.deepEqual(Object.keys(counts), [
      'Friday 5 June 15:45:00 2020',
      'Friday 5 June 15:45:01 2020',
      'Friday 5 June 15:45:02 2020',
    ]);
    assert.equal(counts['Friday 5 June 15:45:01 2020'], 10, 'ten updates per second');
  });
});

describe('flash_cache_perfctr', { skip: needsShared('flash_cache_perfctr') }, () => {
  test('the hit and access counters count from boot; a first access misses, a second hits', () => {
    const board = boot('flash_cache_perfctr');
    runToEnd(board);
    const text = board.console.text;
    const m = /^At boot: (\d+) hits, (\d+) accesses\r\n/.exec(text);
    assert.ok(m, text);
    assert.ok(Number(m[2]) > 0 && Number(m[1]) < Number(m[2]), text);
    assert.match(text, /Calculate 25th fibonacci number: 121393\r\n/);
    assert.match(text, /Hit\/miss check passed\r\n$/);
  });
});
