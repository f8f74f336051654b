// The console of a device under test as the console checks see it: bytes go
// in, text comes out, every wait has a time limit. Two devices implement it:
//
// - EmulatedDevice: a board of the emulator; time limits are emulated time.
// - SerialDevice: a real board on a serial port (Linux tty at 115200 8N1,
//   raw); time limits are wall-clock time. Chosen by setting
//   KAVU_SERIAL_PORT=/dev/ttyUSB0 (or the port's path). The board may be
//   running already or be reset while the tests start: before its first
//   check the device drops what the board sent earlier, sends "r" until the
//   board answers READY, and then any other key, so that the checks begin
//   with one fresh help line, as after a reset.
//
// Texts are latin1 strings: one character per byte.
import { execFileSync } from 'node:child_process';
import { closeSync, openSync, readSync, writeSync } from 'node:fs';
import { bootBoard } from './support.js';

/** The port named by KAVU_SERIAL_PORT, or null for the emulator. */
export const SERIAL_PORT = process.env.KAVU_SERIAL_PORT || null;

function describeTail(text) {
  const tail = text.slice(-200);
  return tail.length ? `the device's last output was ${JSON.stringify(tail)}` : 'the device sent nothing';
}

class Device {
  /** Everything the device has sent so far. */
  get text() {
    throw new Error('a device must provide text');
  }

  /** A position in the output, for reading only what comes after it. */
  mark() {
    return this.text.length;
  }

  /**
   * Waits until `expected` appears in the output after position `from` and
   * returns the output from `from` up to the end of its first occurrence.
   * Throws once `limitMs` pass without it.
   */
  async readUntil(expected, { from = 0, limitMs = 1000 } = {}) {
    await this._ready();
    const found = () => {
      const at = this.text.indexOf(expected, from);
      return at < 0 ? null : this.text.slice(from, at + expected.length);
    };
    const got = found() ?? (await this._waitForText(expected, found, limitMs));
    if (got === null) {
      throw new Error(
        `the device did not send ${JSON.stringify(expected)} within ${limitMs} ms; ` +
          `${describeTail(this.text.slice(from))}`,
      );
    }
    return got;
  }

  /** Resolves once the device can take its first check. */
  async _ready() {}

  /** Lets the device run for `ms` and returns its output after `from`. */
  async readFor(ms, { from = 0 } = {}) {
    await this._ready();
    await this._waitForText(null, () => null, ms);
    return this.text.slice(from);
  }
}

/** A board of the emulator running `image`, from reset. */
export class EmulatedDevice extends Device {
  constructor(board) {
    super();
    this.board = board;
  }

  static boot(image, options = {}) {
    return new EmulatedDevice(bootBoard(image, options));
  }

  get text() {
    return this.board.console.text;
  }

  async send(bytes) {
    this.board.console.send(bytes);
  }

  // Runs until `expected` shows (null: for the whole time), the time is up,
  // or the board is idle for good: then nothing changes until the host sends.
  async _waitForText(expected, found, limitMs) {
    const { board } = this;
    const end = board.nanos + limitMs * 1e6;
    while (board.nanos < end) {
      const stop = expected === null ? board.runFor(end) : this._runUntilText(expected, end);
      const got = found();
      if (got !== null || stop.reason === 'idle') return got;
      if (!['limit', 'text'].includes(stop.reason)) {
        throw new Error(`the emulated device stopped (${stop.reason}${stop.message ? `: ${stop.message}` : ''})`);
      }
    }
    return found();
  }

  _runUntilText(text, end) {
    const timeoutUs = (end - this.board.nanos) / 1000;
    try {
      return this.board.runUntil({ text }, { timeoutUs });
    } catch (error) {
      if (/not reached within/.test(error.message)) return { reason: 'limit' };
      throw error;
    }
  }
}

const HELP_LINE = 'Help: Press s to start test, r to print it is ready\n';
// How long the board may take to answer "r" (a reset and boot included),
// how often "r" goes out meanwhile, and the silence that ends its replies.
const SYNC_LIMIT_MS = Number(process.env.KAVU_SERIAL_SYNC_MS ?? 10_000);
const SYNC_RESEND_MS = 300;
const QUIET_MS = 200;

/** A real board on a serial port, set to 115200 8N1 raw with stty. */
export class SerialDevice extends Device {
  constructor(path) {
    super();
    execFileSync('stty', ['-F', path, '115200', 'cs8', '-parenb', '-cstopb', 'raw', '-echo', 'min', '0', 'time', '0']);
    this.path = path;
    this.fd = openSync(path, 'r+');
    this._text = '';
    this._synced = null;
  }

  get text() {
    this._drain();
    return this._text;
  }

  async send(bytes) {
    await this._ready();
    this._write(bytes);
  }

  _write(bytes) {
    const data = typeof bytes === 'string' ? Buffer.from(bytes, 'latin1') : Buffer.from(bytes);
    writeSync(this.fd, data);
  }

  _ready() {
    this._synced ??= this._sync();
    return this._synced;
  }

  // Whatever state the board is in at its prompt, running since long or
  // booting right now: "r" until READY, then quiet, then one help line.
  async _sync() {
    const end = Date.now() + SYNC_LIMIT_MS;
    this._drain();
    this._text = '';
    while (!this._text.includes('READY\n')) {
      if (Date.now() >= end) {
        throw new Error(
          `the board on ${this.path} did not answer "r" with READY within ${SYNC_LIMIT_MS} ms ` +
            `(${describeTail(this._text)}). Is it the application image at its start prompt, wired ` +
            'TX to RX and RX to TX at 115200 8N1? A board that has finished a test run reads no ' +
            'more input: reset it and run the tests again',
        );
      }
      this._write('r');
      await this._waitForText('READY\n', () => (this._text.includes('READY\n') ? true : null), SYNC_RESEND_MS);
    }
    await this._waitForQuiet();
    this._text = '';
    this._write('x');
    await this._waitForText(HELP_LINE, () => (this._text.includes(HELP_LINE) ? true : null), SYNC_LIMIT_MS);
    if (this._text !== HELP_LINE) {
      throw new Error(`the board on ${this.path} answered "x" with ${JSON.stringify(this._text)}, not its help line`);
    }
  }

  async _waitForQuiet() {
    for (let seen = -1; seen !== this._text.length; ) {
      seen = this._text.length;
      await this._waitForText(null, () => null, QUIET_MS);
    }
  }

  _drain() {
    const buf = Buffer.alloc(4096);
    for (;;) {
      const n = readSync(this.fd, buf, 0, buf.length, null); // 0 at once when nothing is waiting
      if (n <= 0) return;
      this._text += buf.toString('latin1', 0, n);
    }
  }

  async _waitForText(expected, found, limitMs) {
    const end = Date.now() + limitMs;
    for (;;) {
      this._drain();
      const got = found();
      if (got !== null || Date.now() >= end) return got;
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }

  close() {
    closeSync(this.fd);
  }
}

/** The device for console checks of `image`: the serial port if one is named, else the emulator. */
export function openDevice(image, options = {}) {
  return SERIAL_PORT ? new SerialDevice(SERIAL_PORT) : EmulatedDevice.boot(image, options);
}
