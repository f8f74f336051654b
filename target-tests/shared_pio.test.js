// Firmware built by others that drives the PIO blocks, booted through the
// chip's own boot ROM with every register access checked (strict): what a
// Pico shows on the console and on its pins.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootThroughRom, consoleLines, needsShared, sharedImage } from './shared_support.js';

const MS = 1e6; // ns
const FUNCSEL_PIO = [6, 7];

describe('hello_pio', { skip: needsShared('hello_pio') }, () => {
  test('a state machine toggles GPIO 25 every 500 ms until a key arrives, then main returns', () => {
    const board = bootThroughRom(sharedImage('hello_pio'), { strict: true });
    assert.equal(board.runUntil({ text: 'Using gpio 25\r\n' }, { timeoutUs: 200_000 }).reason, 'text');
    const { periodNs, highNs, edges } = board.measurePin(25, { cycles: 2, timeoutMs: 3500 });
    // sleep_ms(500) after each FIFO write, counted from the timer's whole µs, plus a few µs of the loop's code.
    assert.ok(Math.abs(periodNs - 1000 * MS) < 20_000, `period ${periodNs} ns`);
    assert.ok(Math.abs(highNs - 500 * MS) < 10_000, `high for ${highNs} ns`);
    assert.ok(edges.length >= 4);
    assert.ok(FUNCSEL_PIO.includes(board.models.ioBank0.funcsel(25)), 'GPIO 25 carries a PIO function');
    assert.equal((board.models.sio.gpioOe >>> 25) & 1, 0, 'SIO does not drive GPIO 25');
    board.console.send('x');
    const end = board.runUntil({ idle: true }, { timeoutUs: 1_500_000 });
    assert.equal(end.reason, 'lockup', 'main returned into its BKPT');
    assert.deepEqual(board.unimplementedAccesses, []);
  });
});

describe('pio_addition', { skip: needsShared('pio_addition') }, () => {
  test('ten sums computed by a state machine, each one right, then main returns', () => {
    const board = bootThroughRom(sharedImage('pio_addition'), { strict: true });
    const end = board.runUntil({ idle: true }, { timeoutUs: 500_000 });
    assert.equal(end.reason, 'lockup', board.describeState());
    const lines = consoleLines(board).map((l) => l.text);
    assert.equal(lines[0], 'Doing some random additions:\r\n');
    const sums = lines.slice(1);
    assert.equal(sums.length, 10, lines.join(''));
    for (const line of sums) {
      const m = /^(\d+) \+ (\d+) = (\d+)\r\n$/.exec(line);
      assert.ok(m, `not a sum: ${JSON.stringify(line)}`);
      assert.equal(Number(m[3]), Number(m[1]) + Number(m[2]), line);
    }
    assert.deepEqual(board.unimplementedAccesses, []);
  });
});
