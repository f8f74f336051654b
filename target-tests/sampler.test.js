// The template application apps/sampler on the emulated board: it starts
// without a key, its status lines come on a fixed period with the counts of
// the periodic sampler and of the button events the worker got through the
// mailbox, and the LED blinks.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';

const BUTTON = 15;
const LED = 25;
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
    assert.deepEqual([first[0], second[0]], [500, 1000], 'status at 500 and 1000 ms of kernel time');
    assert.deepEqual([first[1], second[1]], [50, 100], 'one sample every 10 ms, none lost');
    assert.deepEqual([first[2], second[2]], [40, 90], 'the pin sampled low while the button was held (100 ms)');
    assert.ok(first[3] < 20 && second[3] < 20, `woke at most ${second[3]} µs late`);
    assert.deepEqual([first[4], second[4]], [1, 1], 'one press, one event');
    // The status lines' first bytes lie 500 ms apart on the emulated clock;
    // the first tells where kernel time 0 lies on it.
    const starts = [];
    for (let i = 0; i < text.length; i++) if (text.startsWith('sampler: t=', i)) starts.push(board.console.bytes[i].startUs);
    assert.ok(Math.abs(starts[1] - starts[0] - 500_000) < 5, `status lines ${starts[1] - starts[0]} µs apart`);
    const kernelZero = starts[0] - 500_000;
    assert.ok(Math.abs(first[5] - (pressedAt - kernelZero) / 1000) <= 1, `the event at ${first[5]} ms, pressed at ${(pressedAt - kernelZero) / 1000} ms`);

    // The LED changes every 250 ms: five samples of 50 ms per level.
    const changes = led.slice(1).filter((level, i) => level !== led[i]).length;
    assert.ok(changes >= 3 && changes <= 5, `LED levels ${led.join('')}`);
  });
});
