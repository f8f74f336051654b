// The template application apps/sampler on the emulated board: it starts
// without a key, its status lines come on a fixed period with the counts of
// the periodic sampler and of the button events the worker got through the
// mailbox, and the LED blinks. The same lines come over UART0 and over the
// USB serial port; its watchdog leaves it alone while it runs, with a host
// that reads the port or one that stops reading, and resets it when a handler
// hangs or a thread spins with interrupts masked (sampler_hang: the sampler
// with a thread that does that on a key).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';

const BUTTON = 15;
const LED = 25;
const HOST = { debounceUs: 1000 };
const WATCHDOG_MS = 250;
const LIMIT = { timeoutUs: 2_000_000 };
const STATUS = /^sampler: t=(\d+) ms samples=(\d+) high=(\d+) late_max=(\d+) us events=(\d+) last_event=(\d+) ms$/;

function runForUs(board, us) {
  board.runFor(board.nanos + us * 1000);
}

describe('sampler', () => {
  test('starts at once, reports every 500 ms with the samples and the button events, and blinks the LED', () => {
    const board = bootBoard('sampler');
    const led = [];
    let pressedAt = 0;
    // 1.1 s in steps of 50 ms; the button is held down for 100 ms from 300 ms on.
    for (let ms = 0; ms < 1100; ms += 50) {
      if (ms === 300) {
        board.drivePin(BUTTON, false);
        pressedAt = board.clock.micros;
      }
      if (ms === 400) board.drivePin(BUTTON, true);
      runForUs(board, 50_000);
      led.push(board.models.ioBank0.pinLevel(LED));
    }
    const text = board.console.text;
    const lines = text.split('\n').filter(Boolean);
    assert.match(lines[0], /^main\(\): This is KAVU! \(Version: [^)]+\)$/);
    assert.equal(lines[1], 'sampler: started');
    const status = lines.slice(2).map((l) => STATUS.exec(l));
    assert.equal(status.length, 2, text);
    assert.ok(status.every(Boolean), text);
    const [first, second] = status.map((m) => m.slice(1).map(Number));
    assert.equal(second[0] - first[0], 500, 'status lines 500 ms of kernel time apart');
    assert.deepEqual([first[1], second[1]], [50, 100], 'one sample every 10 ms, none lost');
    assert.deepEqual([first[2], second[2]], [40, 90], 'the pin sampled low while the button was held (100 ms)');
    // late_max holds the first wake-up too, which runs the sampling thread's
    // way from the alarm cold: some 45 line fills from the flash at 56 cycles
    // of 125 MHz (~20 µs) beyond the few µs of a warm one.
    assert.ok(first[3] < 40 && second[3] < 40, `woke at most ${second[3]} µs late`);
    assert.deepEqual([first[4], second[4]], [1, 1], 'one press, one event');
    // The status lines' first bytes lie 500 ms apart on the emulated clock;
    // the first tells where kernel time 0 lies on it.
    const starts = [];
    for (let i = 0; i < text.length; i++) if (text.startsWith('sampler: t=', i)) starts.push(board.console.bytes[i].startUs);
    // (The first one's way to UART0 runs cold, some 15 line fills from the
    // flash, so it begins a few µs later than the second after its time.)
    assert.ok(starts[1] - starts[0] > 500_000 - 15 && starts[1] - starts[0] < 500_000 + 5, `status lines ${starts[1] - starts[0]} µs apart`);
    const kernelZero = starts[0] - first[0] * 1000;
    // The first status 500 ms after main began (its first line, printed
    // before the threads start, takes 1.5 ms of UART0).
    const startedMs = (board.console.bytes[text.indexOf('sampler: started')].startUs - kernelZero) / 1000;
    assert.ok(first[0] - 500 >= startedMs && first[0] - 500 <= startedMs + 2, `first status at ${first[0]} ms, main began at ${startedMs} ms`);
    assert.ok(Math.abs(first[5] - (pressedAt - kernelZero) / 1000) <= 1, `the event at ${first[5]} ms, pressed at ${(pressedAt - kernelZero) / 1000} ms`);

    // The LED changes every 250 ms: five samples of 50 ms per level.
    const changes = led.slice(1).filter((level, i) => level !== led[i]).length;
    assert.ok(changes >= 3 && changes <= 5, `LED levels ${led.join('')}`);
  });

  test('the same lines over the USB serial port, from the first: enumerated, DTR set, read', () => {
    const board = bootBoard('sampler');
    const e = board.usb.enumerate(HOST);
    const port = board.usb.cdc;
    board.usb.wait(port.open({ dtr: true }));
    assert.ok(e.configuredUs < 500_000, `configured at ${e.configuredUs} µs`);
    runForUs(board, 1_100_000 - board.clock.micros);
    const lines = port.text.split('\n').filter(Boolean);
    assert.match(lines[0], /^main\(\): This is KAVU! /);
    assert.equal(lines[1], 'sampler: started');
    assert.deepEqual(lines.slice(2).map((l) => STATUS.exec(l)?.[2]), ['50', '100'], port.text);
    assert.equal(port.text, board.console.text, 'USB and UART0 carry the same bytes');
  });

  test('its watchdog does not fire in 8 s of running, with a host that reads and then one that stops reading', () => {
    const board = bootBoard('sampler');
    board.usb.enumerate(HOST);
    const port = board.usb.cdc;
    board.usb.wait(port.open({ dtr: true }));
    runForUs(board, 1_000_000 - board.clock.micros);
    // The port's buffer fills and writers wait for the host up to 100 ms once.
    port.setReading(false);
    runForUs(board, 8_100_000 - board.clock.micros);
    const watchdog = board.models.watchdog;
    assert.equal(watchdog.reason, 0, `reset at ${watchdog.resetAtNanos / 1000} µs`);
    const samples = board.console.text.split('\n').map((l) => STATUS.exec(l)).filter(Boolean).map((m) => Number(m[2]));
    assert.deepEqual(samples, Array.from({ length: 16 }, (_, i) => 50 * (i + 1)), 'one boot, every status line on UART0, no sample lost');
    assert.equal((board.console.text.match(/sampler: started/g) || []).length, 1);
    // what the host did not take is more than the port keeps: a writer met
    // the full buffer and waited the 100 ms for the host, then gave up. On
    // UART0 that wait shows as a pause in mid-line, or not at all where the
    // buffer fills with a line's last chunk (the wait then falls in the 500 ms
    // between status lines): which of the two depends on the lines' lengths,
    // so the writer's own record of the stall is what is checked.
    const { bytes, text } = board.console;
    let longestWait = 0;
    for (let i = 1; i < bytes.length; i++) {
      if (text[i - 1] !== '\n') longestWait = Math.max(longestWait, bytes[i].startUs - bytes[i - 1].startUs);
    }
    const stalled = board.read32(board.symbol('(anonymous namespace)::_host_stalled')) & 0xff;
    assert.ok(stalled === 1, `no writer gave up on the host (longest pause inside a line ${longestWait} µs)`);
    assert.ok(longestWait >= 100_000 || longestWait < 1000, `a pause of ${longestWait} µs inside a line: neither the stall nor the line rate`);
    assert.ok(board.console.text.length - port.text.length > 1024 + 128, `${board.console.text.length - port.text.length} bytes not taken`);
  });

  for (const { key, via, what } of [
    { key: 'h', via: 'UART0', what: 'a handler that never returns' },
    { key: 'm', via: 'USB', what: 'a thread spinning with interrupts masked' },
  ]) {
    test(`its watchdog resets ${what} (key over ${via}) within ${WATCHDOG_MS} ms; the next boot says why and samples again`, () => {
      const board = bootBoard('sampler_hang');
      board.runUntil({ text: 'Help: Press s to start test' }, LIMIT);
      board.console.send('s');
      board.runUntil({ text: 'sampler: started\n' }, LIMIT);
      runForUs(board, 20_000);
      let sentUs;
      if (via === 'USB') {
        board.usb.enumerate(HOST);
        board.usb.wait(board.usb.cdc.open({ dtr: true }));
        board.usb.wait(board.usb.cdc.send(key));
        sentUs = board.clock.micros;
      } else {
        board.console.send(key);
        sentUs = board.clock.micros;
      }
      board.runUntil({ symbol: 'reset_handler_default' }, LIMIT);
      const watchdog = board.models.watchdog;
      assert.equal(watchdog.reason, 1, 'REASON.TIMER');
      const hungFor = watchdog.resetAtNanos / 1000 - sentUs;
      assert.ok(hungFor > WATCHDOG_MS * 1000 - 11_000 && hungFor <= WATCHDOG_MS * 1000 + 1000, `reset ${hungFor} µs after the key`);
      const mark = board.console.text.length;
      board.runUntil({ text: 'Help: Press s to start test' }, LIMIT);
      board.console.send('s');
      runForUs(board, 520_000);
      const after = board.console.text.slice(mark);
      assert.ok(
        after.includes(`*** reset by the watchdog: the core did not go idle for ${WATCHDOG_MS} ms (a handler stuck, interrupts masked, or a thread busy without feeding it)\n`),
        after,
      );
      assert.match(after, /sampler: started\nsampler: t=\d+ ms samples=50 /);
    });
  }
});
