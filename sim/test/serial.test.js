// The host end of the serial line: pacing, bit-level sampling with each side's
// own rate and format, pin routing, and the test hooks.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  fakeBoard,
  consoleBoard,
  routePins,
  setUpUart,
  DR, FR, RIS, RXRIS, WLEN8,
} from './serial-fake-board.js';
import { SerialLine } from '../src/models/serial-line.js';

const HOST_FRAME_US = 10e6 / 115200; // 8N1 at exactly 115200 baud

/** Step through emulated time, taking every byte the UART receives; returns [{ value, us }]. */
function drainReceiver(board, uart, durationUs, stepUs = 0.5) {
  const got = [];
  const end = board.clock.micros + durationUs;
  while (board.clock.micros < end) {
    board.clock.advanceUs(stepUs);
    if (uart.readUint32(RIS) & RXRIS) got.push({ value: uart.readUint32(DR), us: board.clock.micros });
  }
  return got;
}

/** Divisors for a rate `factor` times the one IBRD 67 / FBRD 52 gives. */
function divisorsFor(factor) {
  const div = (67 + 52 / 64) / factor;
  let ibrd = Math.floor(div);
  let fbrd = Math.round((div - ibrd) * 64);
  if (fbrd === 64) [ibrd, fbrd] = [ibrd + 1, 0];
  return { ibrd, fbrd };
}

const clean = (bytes) => bytes.map(({ byte, error }) => (error ? `${byte}:${error}` : byte));

describe('host to device', () => {
  test('queued bytes are paced at line rate, one frame after another', () => {
    const board = consoleBoard();
    const { uart0 } = board.models;
    board.console.send('abc');
    board.console.send([0xe9]);
    assert.equal(board.console.pendingInput, true);
    const got = drainReceiver(board, uart0, 400, 0.25);
    assert.deepEqual(got.map((g) => g.value), [0x61, 0x62, 0x63, 0xe9]);
    for (let i = 1; i < got.length; i++) {
      assert.ok(Math.abs(got[i].us - got[i - 1].us - HOST_FRAME_US) <= 0.25, `gap ${i}: ${got[i].us - got[i - 1].us}`);
    }
    // The UART has the byte at the middle of the stop bit: 9.5 of the host's bits after its start.
    assert.ok(Math.abs(got[0].us - 9.5 * (1e6 / 115200)) <= 0.25);
    assert.equal(board.console.pendingInput, false);
  });

  test('the RX pin carries the host line: GPIO_IN sees it idle high and the start bit low', () => {
    const board = consoleBoard();
    const { sio } = board.models;
    const rxBit = () => (sio.readUint32(0x04) >>> 1) & 1;
    assert.equal(rxBit(), 1);
    board.console.send([0xf0]); // start bit and four 0 data bits: low for 5 bit times
    board.clock.advanceUs(20);
    assert.equal(rxBit(), 0);
    board.clock.advanceUs(30);
    assert.equal(rxBit(), 1);
  });

  test('the device tolerates a few percent of rate mismatch, not more', () => {
    // [device rate / host rate, received intact]
    const cases = [[1.03, true], [0.97, true], [1.07, false], [0.93, false]];
    for (const [factor, intact] of cases) {
      const board = consoleBoard(divisorsFor(factor));
      board.console.send('Hello, world');
      const text = drainReceiver(board, board.models.uart0, 1200)
        .map(({ value }) => (value & 0xf00 ? '?' : String.fromCharCode(value & 0xff)))
        .join('');
      assert.equal(text === 'Hello, world', intact, `rate x${factor}: ${JSON.stringify(text)}`);
    }
  });
});

describe('device to host', () => {
  test('the host samples with its own rate: a few percent is tolerated, more garbles', () => {
    const cases = [[1.03, true], [0.97, true], [1.07, false], [0.93, false], [2, false]];
    for (const [factor, intact] of cases) {
      const board = consoleBoard(divisorsFor(factor));
      const { uart0 } = board.models;
      const message = 'Hello, world';
      let next = 0;
      while (next < message.length || uart0.readUint32(FR) & 0x08) {
        if (next < message.length && !(uart0.readUint32(FR) & 0x20)) uart0.writeUint32Atomic(DR, message.charCodeAt(next++), 0);
        board.clock.advanceUs(1);
      }
      board.clock.advanceUs(200);
      const good = board.console.text === message && board.console.bytes.every((b) => !b.error);
      assert.equal(good, intact, `rate x${factor}: ${JSON.stringify(clean(board.console.bytes))}`);
    }
  });

  test('a host with another format reports framing and parity errors', () => {
    // [host format, device LCR_H, byte, what the host sees]
    const cases = [
      [{ parity: 'even' }, WLEN8, 0x03, '3:parity'], // host takes the stop bit (1) as parity
      [{ parity: 'even' }, WLEN8 | 0x06, 0x01, '1'],
      [{ parity: 'odd' }, WLEN8 | 0x06, 0x03, '3:parity'],
      [{ dataBits: 7 }, WLEN8, 0xc1, '65'], // the eighth data bit lands where the host wants its stop bit: 1
      [{ dataBits: 7 }, WLEN8, 0x41, '65:framing'],
      [{ stopBits: 2 }, WLEN8, 0x41, '65'], // receivers check the first stop bit only
    ];
    for (const [format, lcrH, byte, seen] of cases) {
      const board = consoleBoard({ lcrH });
      board.console.setFormat(format);
      board.models.uart0.writeUint32Atomic(DR, byte, 0);
      board.clock.advanceUs(200);
      assert.deepEqual(clean(board.console.bytes).map(String), [seen], `${JSON.stringify(format)} LCR_H 0x${lcrH.toString(16)}`);
    }
  });

  test('frames start where the device put them: startUs is the start edge', () => {
    const board = consoleBoard();
    const { uart0 } = board.models;
    for (const at of [3, 200, 250]) {
      board.clock.advanceTo(at * 1000);
      uart0.writeUint32Atomic(DR, 0x2e, 0);
    }
    board.clock.advanceUs(300);
    // The third write came while the second was being shifted: it waits for the line.
    assert.deepEqual(board.console.bytes.map((b) => b.startUs), [3, 200, 286.8]);
  });
});

describe('pin routing', () => {
  test('the line reaches the UART only through routed pins and suitable pads', () => {
    // [what is set up wrong, [register block, offset, value]]
    const cases = [
      ['TX pin has no function', 'ioBank0', 0 * 8 + 4, 31],
      ['TX pin on SIO', 'ioBank0', 0 * 8 + 4, 5],
      ['TX pad output disabled', 'padsBank0', 4 + 0 * 4, 0x80],
      ['RX pin has no function', 'ioBank0', 1 * 8 + 4, 31],
      ['RX pad input disabled', 'padsBank0', 4 + 1 * 4, 0x08],
    ];
    for (const [name, block, offset, value] of cases) {
      const board = consoleBoard();
      const { uart0 } = board.models;
      board.models[block].writeUint32Atomic(offset, value, 0);
      uart0.writeUint32Atomic(DR, 0x41, 0);
      board.console.send('B');
      board.clock.advanceUs(200);
      const txBroken = name.startsWith('TX');
      assert.equal(board.console.text, txBroken ? '' : 'A', `${name}: host side`);
      assert.equal(uart0.readUint32(DR), txBroken ? 0x42 : 0, `${name}: device side`);
    }
  });

  test('each UART has its own line; unrouted pins leave both quiet', () => {
    const board = fakeBoard();
    const { uart0, uart1 } = board.models;
    setUpUart(uart0);
    setUpUart(uart1);
    uart0.writeUint32Atomic(DR, 0x30, 0);
    uart1.writeUint32Atomic(DR, 0x31, 0);
    board.clock.advanceUs(100);
    assert.deepEqual([board.console.text, board.serial1.text], ['', '']);
    routePins(board, 8, 9);
    uart1.writeUint32Atomic(DR, 0x32, 0);
    uart0.writeUint32Atomic(DR, 0x33, 0);
    board.clock.advanceUs(100);
    assert.deepEqual([board.console.text, board.serial1.text], ['', '2']);
  });

  test('a line can only be attached to the pins its UART can use', () => {
    const board = fakeBoard();
    assert.throws(
      () => new SerialLine(board, board.models.uart0, { txPin: 4, rxPin: 1 }),
      /GPIO4 cannot carry UART0 TX; use one of GPIO 0, 12, 16, 28/,
    );
    assert.throws(
      () => new SerialLine(board, board.models.uart1, { txPin: 8, rxPin: 1 }),
      /GPIO1 cannot carry UART1 RX; use one of GPIO 5, 9, 21, 25/,
    );
  });
});

describe('test hooks', () => {
  test('setFormat, send and sendWithError refuse what a serial line cannot do', () => {
    const line = fakeBoard().console;
    const cases = [
      [() => line.setFormat({ baud: 0 }), /baud 0 is not a positive rate/],
      [() => line.setFormat({ dataBits: 9 }), /dataBits 9 is not supported; use 5, 6, 7 or 8/],
      [() => line.setFormat({ parity: 'mark!' }), /parity 'mark!' is unknown/],
      [() => line.setFormat({ stopBits: 1.5 }), /stopBits 1.5 is not supported/],
      [() => line.send('snowman \u2603'), /U\+2603 at index 8 is not a byte/],
      [() => line.send([1, 256]), /element 1 \(256\) is not a byte/],
      [() => line.sendWithError(0x41, 'noise'), /error 'noise' is unknown/],
      [() => line.sendWithError(0x41, 'parity'), /a parity error needs a format with parity/],
    ];
    for (const [call, message] of cases) assert.throws(call, message);
    assert.deepEqual(line.format, { baud: 115200, dataBits: 8, parity: 'none', stopBits: 1 }, 'format unchanged');
    assert.equal(line.pendingInput, false, 'nothing queued by a refused call');
  });

  test('onByte, text, bytes and clear', () => {
    const board = consoleBoard();
    const { uart0 } = board.models;
    const seen = [];
    const stop = board.console.onByte((entry) => seen.push(entry.byte));
    for (const byte of [0x68, 0xe9]) {
      uart0.writeUint32Atomic(DR, byte, 0);
      board.clock.advanceUs(90);
    }
    stop();
    uart0.writeUint32Atomic(DR, 0x21, 0);
    board.clock.advanceUs(90);
    assert.deepEqual(seen, [0x68, 0xe9]);
    assert.equal(board.console.text, 'h\u00e9!');
    assert.equal(board.console.bytes.length, 3);
    board.console.clear();
    assert.deepEqual([board.console.text, board.console.bytes], ['', []]);
  });

  test('a host at another rate: setFormat changes the frames that follow', () => {
    const board = consoleBoard({ ibrd: 813, fbrd: 51 }); // 9600 baud at 125 MHz
    board.console.setFormat({ baud: 9600 });
    board.console.send('ok');
    const got = drainReceiver(board, board.models.uart0, 2200, 2);
    assert.deepEqual(got.map((g) => g.value), [0x6f, 0x6b]);
    assert.ok(Math.abs(got[1].us - got[0].us - 10e6 / 9600) <= 2);
    board.models.uart0.writeUint32Atomic(DR, 0x3f, 0);
    board.clock.advanceUs(1100);
    assert.equal(board.console.text, '?');
  });
});
