// Firmware built by others and known to run on real Picos, booted through the
// chip's own boot ROM: each program must show on the console what a Pico
// shows, at the emulated times a Pico shows it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootThroughRom, consoleLines, needsShared, sharedImage } from './shared_support.js';

const BYTE_US = (10 / 115200) * 1e6; // 8N1 at 115200 baud
const MS = 1e6; // ns

/** Boots a shared image and runs it until `text` has appeared. */
function bootUntil(name, text, timeoutUs = 1_000_000) {
  const board = bootThroughRom(sharedImage(name));
  const result = board.runUntil({ text }, { timeoutUs });
  assert.equal(result.reason, 'text', `${name} did not print ${JSON.stringify(text)}: ${board.describeState()}`);
  return board;
}

// XIP_CTRL's counters, and what a miss costs in the boot block's quad
// continuous reads at SCKDV 2 (docs/xip-cache.md).
const XIP_CTR_HIT = 0x1400000c;
const XIP_CTR_ACC = 0x14000010;
const FLASH_LINE_CYCLES = 56;

const gaps = (values) => values.slice(1).map((v, i) => v - values[i]);

describe('hello_serial', { skip: needsShared('hello_serial') }, () => {
  test('one "Hello, world!" per 1000 ms plus the line\'s time on the wire and a few µs of code', () => {
    const board = bootUntil('hello_serial', 'Hello, world!\r\n');
    board.runFor(board.nanos + 3100 * MS);
    const lines = consoleLines(board);
    assert.ok(lines.length >= 4, `${lines.length} lines in 3.1 s`);
    assert.deepEqual(new Set(lines.map((l) => l.text)), new Set(['Hello, world!\r\n']));
    const wire = 15 * BYTE_US; // printf returns once the line has left the UART
    for (const gap of gaps(lines.map((l) => l.startUs))) {
      assert.ok(gap >= 1_000_000 + wire && gap < 1_000_000 + wire + 50, `period ${gap.toFixed(2)} µs, a Pico shows about 1001310`);
    }
  });
});

describe('hello_timer', { skip: needsShared('hello_timer') }, () => {
  test('a one-shot alarm, +500 ms repeats (500 ms after the callback ends), -500 ms repeats (exactly 500000 µs apart), then Done', () => {
    const board = bootUntil('hello_timer', 'Hello Timer!\r\n');
    const result = board.runUntil({ text: 'Done\r\n' }, { timeoutUs: 13_000_000 });
    assert.equal(result.reason, 'text');
    const lines = consoleLines(board);
    const texts = lines.map((l) => l.text);
    assert.equal(texts[0], 'Hello Timer!\r\n');
    assert.match(texts[1], /^Timer \d+ fired!\r\n$/);
    const oneShotUs = lines[1].startUs - lines[0].startUs;
    assert.ok(oneShotUs >= 2_000_000 && oneShotUs < 2_000_000 + 14 * BYTE_US + 100, `one-shot after ${oneShotUs} µs`);

    // Two groups of repeats, each ended by its cancel.
    const cancels = texts.flatMap((t, i) => (t === 'cancelled... 1\r\n' ? [i] : []));
    assert.equal(cancels.length, 2, texts.join(''));
    assert.equal(texts.at(-1), 'Done\r\n');
    const repeats = (from, to) => texts.slice(from, to).map((t) => {
      const m = /^Repeat at (\d+)\r\n$/.exec(t);
      assert.ok(m, `not a repeat line: ${JSON.stringify(t)}`);
      return { at: Number(m[1]), lineUs: t.length * BYTE_US };
    });
    const delayed = repeats(2, cancels[0]);
    const fixed = repeats(cancels[0] + 1, cancels[1]);
    assert.ok(delayed.length >= 5 && fixed.length >= 5, `${delayed.length} and ${fixed.length} repeats in 3 s`);
    delayed.slice(1).forEach((r, i) => {
      const beyond = r.at - delayed[i].at - 500_000 - delayed[i].lineUs; // the callback's own time past its line
      assert.ok(beyond >= 0 && beyond < 100, `+500 ms repeat ${i + 1}: ${r.at - delayed[i].at} µs after the previous one`);
    });
    assert.deepEqual(gaps(fixed.map((r) => r.at)), fixed.slice(1).map(() => 500_000));
    // 2 s pauses after each cancel, and main returns into a breakpoint: without a debugger, a lockup.
    const pause = lines[cancels[1] + 1].startUs - lines[cancels[1]].startUs;
    assert.ok(pause >= 2_000_000 && pause < 2_000_000 + 16 * BYTE_US + 100, `pause before Done: ${pause} µs`);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 100_000 }).reason, 'lockup');
  });
});

describe('uart_advanced', { skip: needsShared('uart_advanced') }, () => {
  test('echoes each received character plus one from its interrupt handler: abc gives bcd', () => {
    const board = bootUntil('uart_advanced', 'Hello, uart interrupts');
    board.runFor(board.nanos + 10 * MS);
    const mark = board.console.text.length;
    board.console.send('abc');
    board.runFor(board.nanos + 10 * MS);
    assert.equal(board.console.text.slice(mark), 'bcd');
  });
});

describe('hello_gpio_irq', { skip: needsShared('hello_gpio_irq') }, () => {
  test('each edge driven on GPIO 2 gives one line a few µs later', () => {
    const board = bootUntil('hello_gpio_irq', 'Hello GPIO IRQ');
    board.runFor(board.nanos + 10 * MS);
    const edges = [true, false, true, false];
    const misses = () => board.read32(XIP_CTR_ACC) - board.read32(XIP_CTR_HIT);
    const delays = [];
    for (const level of edges) {
      const edgeUs = board.micros;
      const from = board.console.bytes.length;
      const missesBefore = misses();
      board.drivePin(2, level);
      board.runFor(board.nanos + 10 * MS);
      const bytes = board.console.bytes.slice(from);
      const text = bytes.map((b) => String.fromCharCode(b.byte)).join('');
      assert.equal(text, `GPIO 2 ${level ? 'EDGE_RISE' : 'EDGE_FALL'}\r\n`);
      // The first edge runs cold code (the callback, the formatting of its
      // line: some 200 line fills at 56 cycles of 125 MHz, ~100 µs in all);
      // less the time spent waiting for the flash, each line begins a few µs
      // after its edge.
      const waitUs = ((misses() - missesBefore) * FLASH_LINE_CYCLES) / 125;
      const delay = bytes[0].startUs - edgeUs;
      delays.push(delay);
      assert.ok(delay > 0 && delay - waitUs < 50, `the line began ${delay.toFixed(2)} µs after the edge, ${waitUs.toFixed(2)} µs of it waiting for the flash`);
    }
    assert.ok(delays[0] > delays[2] + 50, `the cold first edge (${delays[0].toFixed(2)} µs) is not slower than a warm one (${delays[2].toFixed(2)} µs)`);
    // Driving the level it already has is no edge.
    const from = board.console.bytes.length;
    board.drivePin(2, false);
    board.runFor(board.nanos + 10 * MS);
    assert.equal(board.console.bytes.length, from);
  });
});
