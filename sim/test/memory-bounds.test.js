// What a long run keeps: the serial line's window of text and frames, the
// timer's list of alarm matches. Sizes after many bytes and matches, not
// memory or time, so nothing here depends on the host.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { consoleBoard, DR } from './serial-fake-board.js';
import { FakeBoard, bringUpTimer, TIMER } from './clocks-fake-board.js';
import { FIRED_KEPT } from '../src/models/timer.js';

const FRAME_US = 90; // one 8N1 frame at 115200 baud, and a little

/** Sends `count` bytes from the device: 'a'..'z' over and over. */
function sendFromDevice(board, count, from = 0) {
  const { uart0 } = board.models;
  for (let i = from; i < from + count; i++) {
    uart0.writeUint32Atomic(DR, 0x61 + (i % 26), 0);
    board.clock.advanceUs(FRAME_US);
  }
}
const pattern = (from, to) => Array.from({ length: to - from }, (_, i) => String.fromCharCode(0x61 + ((from + i) % 26))).join('');

describe('the serial line keeps a window', () => {
  test('the last bytes of text and frames, with absolute positions, in a buffer of at most twice the window', () => {
    const board = consoleBoard();
    const line = board.console;
    line.keep({ text: 100, bytes: 10 });
    let seen = 0;
    line.onByte(() => seen++);
    sendFromDevice(board, 1000);
    assert.equal(seen, 1000, 'listeners see every byte');
    assert.equal(line.received, 1000);
    const { text, bytes, buffer } = line.held;
    assert.ok(text >= 100 && text <= 200 && buffer <= 200, `held ${JSON.stringify(line.held)}`);
    assert.ok(bytes >= 10 && bytes <= 20, `held ${bytes} frames`);
    assert.equal(line.textStart + line.text.length, 1000);
    assert.equal(line.text, pattern(line.textStart, 1000));
    assert.equal(line.bytesStart + line.bytes.length, 1000);
    assert.equal(line.bytes.at(-1).byte, 0x61 + (999 % 26));
  });

  test('keeping nothing: the command line, whose listeners take every byte', () => {
    const board = consoleBoard();
    const line = board.console;
    sendFromDevice(board, 50);
    line.keep({ text: 0, bytes: 0 });
    sendFromDevice(board, 500, 50);
    assert.deepEqual(line.held, { text: 0, bytes: 0, buffer: 0 });
    assert.equal(line.received, 550);
    assert.equal(line.text, '');
  });

  test('a window that is no count is refused, and the one kept stays', () => {
    const board = consoleBoard();
    const line = board.console;
    sendFromDevice(board, 30);
    for (const bad of [{ text: -1 }, { bytes: 1.5 }, { text: '100' }, { bytes: NaN }]) {
      assert.throws(() => line.keep(bad), /console: keep\(\{ (text|bytes): .* \}\) is not a count; give an integer >= 0/, JSON.stringify(bad));
    }
    sendFromDevice(board, 30, 30);
    assert.equal(line.text, pattern(0, 60));
  });

  test('the default window holds a whole test run: nothing is dropped below it', () => {
    const board = consoleBoard();
    sendFromDevice(board, 3000);
    assert.equal(board.console.textStart, 0);
    assert.equal(board.console.text, pattern(0, 3000));
    assert.equal(board.console.bytes.length, 3000);
  });
});

describe('the timer model keeps a bounded list of alarm matches', () => {
  test(`after ${3 * FIRED_KEPT} matches, the last ones, at most twice ${FIRED_KEPT}`, () => {
    const board = new FakeBoard();
    bringUpTimer(board);
    const fired = board.models.timer.alarmFiredAt[0];
    for (let i = 0; i < 3 * FIRED_KEPT; i++) {
      board.write32(TIMER + 0x10, (board.read32(TIMER + 0x28) + 2) >>> 0); // ALARM0 two ticks ahead of TIMERAWL
      board.advanceUs(3);
    }
    assert.equal(board.models.timer.alarmFiredAt[0], fired, 'the same list, trimmed in place');
    assert.ok(fired.length >= FIRED_KEPT && fired.length < 2 * FIRED_KEPT, `${fired.length} kept`);
    assert.ok(fired.every((us, i) => i === 0 || us > fired[i - 1]), 'the latest, in order');
  });
});

describe('the command line keeps no console beyond its window', () => {
  test('a verdict far behind the kept text still decides the exit code', async () => {
    const { image, printThen, run } = await import('./cli-support.js');
    // the verdict, then 96 lines of 64 bytes, then a halt
    const file = image('late-halt', printThen('TEST FAILED\n', `  movs r4, #96
4:adr r0, 5f
  bl puts
  subs r4, #1
  bne 4b
  cpsid i
1: b 1b
.align 2
5: .asciz "${'x'.repeat(63)}\\n"
.align 2`));
    const { code, stdout } = await run([file, '--time-limit-ms', '2000']);
    assert.equal(stdout.length, 'TEST FAILED\n'.length + 96 * 64, 'the whole stream reached stdout');
    assert.equal(code, 1, 'TEST FAILED, 6 KiB before the end');
  });
});

describe('the LED log keeps a window', () => {
  test('a blinking LED keeps at most twice the window of changes, the latest last', async () => {
    const { fakeBoard } = await import('./serial-fake-board.js');
    const { LED_LOG_KEEP, LED_PIN } = await import('../src/models/sio.js');
    const board = fakeBoard();
    const { sio, ioBank0 } = board.models;
    const led = 1 << LED_PIN;
    ioBank0.writeUint32Atomic(8 * LED_PIN + 4, 5, 0); // SIO drives the LED pin
    sio.writeUint32(0x24, led); // GPIO_OE_SET
    const toggles = 5 * LED_LOG_KEEP;
    for (let i = 0; i < toggles; i++) {
      board.clock.advanceUs(1);
      sio.writeUint32(0x1c, led); // GPIO_OUT_XOR
    }
    assert.ok(sio.ledLog.length >= LED_LOG_KEEP && sio.ledLog.length <= 2 * LED_LOG_KEEP, `${sio.ledLog.length} changes kept`);
    assert.deepEqual(sio.ledLog.at(-1), { us: toggles, level: toggles % 2 });
  });
});
