// The console on the emulated board: the receive pipe as a reader sees it
// (overflow, partial reads, blocking) and direct writes. The scenes come from
// the drivers_probe image (see its main.cpp).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LIMIT, PROBE, SCRATCH, bootProbeIdle, bootToSync, byteTime, latin1, runForUs, since, writeBytes,
} from './drivers_support.js';

const RX_BUFSIZE = 64;

/** The probe image started and showing its first prompt. */
function bootToBurst() {
  const board = bootToSync(PROBE);
  board.console.send('s');
  board.runUntil({ text: 'burst?\n' }, LIMIT);
  return board;
}

describe('console input', () => {
  test('65 bytes arriving while nobody reads leave the first 64, in order', () => {
    const board = bootToBurst();
    const sent = Array.from({ length: RX_BUFSIZE + 1 }, (_, i) => String.fromCharCode(0x30 + i)).join('');
    const mark = board.console.text.length;
    board.console.send(sent);
    board.runUntil({ text: 'three?\n' }, LIMIT);
    assert.equal(since(board, mark), `${RX_BUFSIZE}:${sent.slice(0, RX_BUFSIZE)}\nthree?\n`);
  });

  test('a read of 1 of 3 queued bytes, then a read that takes the other two at once', () => {
    const board = bootToBurst();
    board.console.send('x'.repeat(RX_BUFSIZE));
    board.runUntil({ text: 'three?\n' }, LIMIT);
    const mark = board.console.text.length;
    board.console.send('abc');
    board.runUntil({ text: 'block?\n' }, LIMIT);
    assert.equal(since(board, mark), '1:a\n2:bc\nblock?\n');
  });

  test('a reader of the empty pipe sleeps until a byte arrives, then gets just that one', () => {
    const board = bootToBurst();
    board.console.send('x'.repeat(RX_BUFSIZE));
    board.runUntil({ text: 'three?\n' }, LIMIT);
    board.console.send('abc');
    board.runUntil({ text: 'block?\n' }, LIMIT);
    const mark = board.console.text.length;

    const stop = runForUs(board, 10_000);
    assert.equal(stop.reason, 'idle', 'the reader sleeps, nothing else runs');
    assert.equal(since(board, mark), '');

    const sentAt = board.micros;
    board.console.send('z');
    board.runUntil({ text: '1:z\n' }, LIMIT);
    assert.equal(since(board, mark), '1:z\n');
    // not before the byte is in (its stop bit is sampled 9.5 bit times after
    // its start), and without any wait beyond the wake-up
    const bitUs = 1e6 / 115200;
    const answerUs = byteTime(board, mark) - sentAt;
    assert.ok(answerUs > 9.5 * bitUs && answerUs < 10 * bitUs + 50,
      `the answer started ${answerUs} µs after the byte was sent (a frame takes ${10 * bitUs} µs)`);
  });
});

describe('console output', () => {
  test('stdio_write of nothing sends nothing and returns 0', () => {
    const board = bootProbeIdle();
    const mark = board.console.text.length;
    assert.equal(board.call('stdio_write', [SCRATCH, 0], LIMIT), 0);
    runForUs(board, 1000);
    assert.equal(since(board, mark), '');
  });

  test('stdio_write sends every byte unchanged and reports them all', () => {
    const board = bootProbeIdle();
    const data = [0x61, 0x62, 0x0a, 0x0d, 0x00, 0xff];
    writeBytes(board, SCRATCH, data);
    const mark = board.console.text.length;
    assert.equal(board.call('stdio_write', [SCRATCH, data.length], LIMIT), data.length);
    runForUs(board, 1000);
    assert.deepEqual(latin1(since(board, mark)), data);
  });
});
