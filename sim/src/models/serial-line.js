// The host end of a serial line on one UART: a terminal at 115200 8N1 unless a
// test sets another format. It sends queued bytes (or deliberate errors) as
// frames on the UART's receive wire and keeps what it receives from the UART's
// transmit wire as text and as a log of frames. It only reaches the UART while
// the pins are routed to it. The bit-level line itself is serial-wire.js.
//
// What it keeps is a window: the last TEXT_WINDOW bytes of text and the last
// BYTES_WINDOW frames (keep() changes both; the command line keeps almost
// nothing, since its listeners see every byte). Positions stay absolute:
// `textStart` is the position of text[0] in everything received, `received`
// the count of everything received. The text is held in one byte buffer of
// at most twice the window, decoded into one flat string as it is read, so a
// long run costs neither a string piece nor an object per byte beyond it.

import { pinReachesUart, uartPinsOf } from './io-bank0.js';
import { DEFAULT_HOST_FORMAT, FrameReceiver, PARITIES, RX_BREAK, RX_FRAMING_ERROR, encodeFrame } from './serial-wire.js';

export * from './serial-wire.js';

export const TEXT_WINDOW = 1 << 20;
export const BYTES_WINDOW = 1 << 16;
const FIRST_CAPACITY = 4096;

const latin1 = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length).toString('latin1');

function checkFormat(format) {
  const { baud, dataBits, parity, stopBits } = format;
  if (!(Number.isFinite(baud) && baud > 0)) {
    throw new Error(`serial line: baud ${baud} is not a positive rate; pass e.g. { baud: 115200 }`);
  }
  if (![5, 6, 7, 8].includes(dataBits)) {
    throw new Error(`serial line: dataBits ${dataBits} is not supported; use 5, 6, 7 or 8`);
  }
  if (!PARITIES.includes(parity)) {
    throw new Error(`serial line: parity '${parity}' is unknown; use one of ${PARITIES.join(', ')}`);
  }
  if (stopBits !== 1 && stopBits !== 2) {
    throw new Error(`serial line: stopBits ${stopBits} is not supported; use 1 or 2`);
  }
}

function toBytes(data) {
  if (typeof data === 'string') {
    const out = new Array(data.length);
    for (let i = 0; i < data.length; i++) {
      const code = data.charCodeAt(i);
      if (code > 0xff) {
        throw new Error(
          `serial line: character U+${code.toString(16).padStart(4, '0')} at index ${i} is not a byte; ` +
            'send latin1 text or a Uint8Array',
        );
      }
      out[i] = code;
    }
    return out;
  }
  const out = Array.from(data);
  out.forEach((b, i) => {
    if (!Number.isInteger(b) || b < 0 || b > 0xff) {
      throw new Error(`serial line: element ${i} (${b}) is not a byte 0..255`);
    }
  });
  return out;
}

/** The host end of the serial line on one UART: a terminal with its own rate and format. */
export class SerialLine {
  /**
   * @param {object} board
   * @param {import('./uart.js').Uart} uart
   * @param {{ txPin: number, rxPin: number }} pins  the device's TX and RX pins
   */
  constructor(board, uart, { txPin, rxPin }) {
    const pins = uartPinsOf(uart.index);
    if (!pins.tx.includes(txPin)) {
      throw new Error(`serial line: GPIO${txPin} cannot carry UART${uart.index} TX; use one of GPIO ${pins.tx.join(', ')}`);
    }
    if (!pins.rx.includes(rxPin)) {
      throw new Error(`serial line: GPIO${rxPin} cannot carry UART${uart.index} RX; use one of GPIO ${pins.rx.join(', ')}`);
    }
    this.board = board;
    this.uart = uart;
    this.txPin = txPin;
    this.rxPin = rxPin;
    this._format = { ...DEFAULT_HOST_FORMAT };
    this._timedFormat = null;
    this._textWindow = TEXT_WINDOW;
    this._bytesWindow = BYTES_WINDOW;
    this._buf = new Uint8Array(FIRST_CAPACITY);
    this._length = 0; // bytes of text in _buf
    this._dropped = 0; // bytes of text before _buf[0]
    this._decoded = ''; // _buf[0.._decodedLength) as a string
    this._decodedLength = 0;
    this._bytes = [];
    this._bytesStart = 0;
    this._listeners = [];
    this._queue = [];
    this._queueHead = 0;
    this._sending = false;
    this._sendAlarm = board.clock.createAlarm(() => this._frameSent());
    this._receiver = new FrameReceiver(
      board.clock,
      uart.txWire,
      () => this._hostFormat(),
      (byte, flags, startNs) => this._received(byte, flags, startNs),
    );
    uart.connect(this);
    board.models.ioBank0?.setExternalDriver(
      rxPin,
      () => uart.rxWire.levelAt(board.clock.nanos),
      (t) => uart.rxWire.nextChangeAfter(t),
    );
  }

  /** Device TX reaches the host: pin routed to the UART and its pad output not disabled. */
  get deviceTxConnected() {
    return pinReachesUart(this.board, this.txPin, { output: true });
  }

  /** Host TX reaches the UART: pin routed to it and its pad input enabled. */
  get deviceRxConnected() {
    return pinReachesUart(this.board, this.rxPin, { output: false });
  }

  /** The host's { baud, dataBits, parity, stopBits }. */
  get format() {
    return { ...this._format };
  }

  /** Change the host's rate or format, e.g. { baud: 9600, parity: 'even' }. */
  setFormat(format) {
    const next = { ...this._format, ...format };
    checkFormat(next);
    this._format = next;
    this._timedFormat = null;
  }

  _hostFormat() {
    this._timedFormat ??= { ...this._format, bitNs: 1e9 / this._format.baud };
    return this._timedFormat;
  }

  /** Queue bytes (latin1 string, array or Uint8Array), sent one frame after another. */
  send(data) {
    for (const byte of toBytes(data)) this._queue.push({ byte, error: null });
    this._pump();
  }

  /** Queue one byte sent with a deliberate 'parity' or 'framing' error, or a 'break'. */
  sendWithError(byte, error) {
    const [value] = toBytes([byte]);
    if (!['parity', 'framing', 'break'].includes(error)) {
      throw new Error(`serial line: error '${error}' is unknown; use 'parity', 'framing' or 'break'`);
    }
    if (error === 'parity' && this._format.parity === 'none') {
      throw new Error("serial line: a parity error needs a format with parity; call setFormat({ parity: 'even' }) first");
    }
    this._queue.push({ byte: value, error });
    this._pump();
  }

  /** True while host bytes are queued, on the line, or still being received by the UART. */
  get pendingInput() {
    return this._queueHead < this._queue.length || this._sending || this.uart.receiving;
  }

  _pump() {
    if (this._sending || this._queueHead >= this._queue.length) return;
    const { byte, error } = this._queue[this._queueHead++];
    if (this._queueHead === this._queue.length) {
      this._queue.length = 0;
      this._queueHead = 0;
    }
    const format = this._hostFormat();
    let { bits, count } = encodeFrame(byte, format);
    if (error === 'parity') {
      bits ^= 1 << (1 + format.dataBits);
    } else if (error === 'framing') {
      // First stop bit low; one idle bit after the frame gives the next frame its start edge.
      bits &= ~(1 << (count - format.stopBits));
      bits |= 1 << count++;
    } else if (error === 'break') {
      // Low for two whole frames, then one idle bit.
      count = 2 * count;
      bits = 1 << count++;
    }
    this._sending = true;
    this.uart.rxWire.putFrame(this.board.clock.nanos, format.bitNs, bits, count);
    this.board.models.ioBank0?.externalChanged?.(this.rxPin); // the pin's edge detectors follow the frame
    this._sendAlarm.schedule(count * format.bitNs);
  }

  _frameSent() {
    this._sending = false;
    this._pump();
  }

  _received(byte, flags, startNs) {
    const entry = { byte, startUs: startNs / 1000 };
    if (flags) entry.error = flags & RX_BREAK ? 'break' : flags & RX_FRAMING_ERROR ? 'framing' : 'parity';
    if (this._bytesWindow > 0) {
      this._bytes.push(entry);
      if (this._bytes.length >= 2 * this._bytesWindow) this._trimBytes();
    }
    if (this._textWindow > 0) {
      if (this._length === this._buf.length) this._makeRoom();
      this._buf[this._length++] = byte;
    } else {
      this._dropped++;
    }
    for (const fn of this._listeners) fn(entry);
  }

  _trimBytes() {
    const drop = this._bytes.length - this._bytesWindow;
    this._bytes = this._bytes.slice(drop);
    this._bytesStart += drop;
  }

  // The buffer is full: grow it up to twice the window, then keep only the
  // window's worth, as a new flat string (a slice would keep the old one alive).
  _makeRoom() {
    if (this._buf.length < 2 * this._textWindow) {
      const bigger = new Uint8Array(Math.min(2 * this._buf.length, 2 * this._textWindow));
      bigger.set(this._buf.subarray(0, this._length));
      this._buf = bigger;
      return;
    }
    const drop = this._length - this._textWindow;
    this._buf.copyWithin(0, drop, this._length);
    this._length -= drop;
    this._dropped += drop;
    this._decoded = latin1(this._buf.subarray(0, this._length));
    this._decodedLength = this._length;
  }

  /**
   * How much to keep: `text` bytes of text and `bytes` frames (0: none; the
   * listeners still see every byte). What is already kept beyond it goes.
   */
  keep({ text = this._textWindow, bytes = this._bytesWindow } = {}) {
    this._textWindow = text;
    this._bytesWindow = bytes;
    if (this._bytes.length > bytes) this._trimBytes();
    const drop = Math.max(0, this._length - text);
    const capacity = text === 0 ? 0 : Math.min(Math.max(this._buf.length, FIRST_CAPACITY), 2 * text);
    if (drop === 0 && capacity === this._buf.length) return;
    const kept = new Uint8Array(capacity);
    kept.set(this._buf.subarray(drop, this._length));
    this._buf = kept;
    this._length -= drop;
    this._dropped += drop;
    this._decoded = latin1(this._buf.subarray(0, this._length));
    this._decodedLength = this._length;
  }

  /** The bytes the host received (bytes with errors included) as a latin1 string: the window's worth. */
  get text() {
    if (this._decodedLength < this._length) {
      this._decoded += latin1(this._buf.subarray(this._decodedLength, this._length));
      this._decodedLength = this._length;
    }
    return this._decoded;
  }

  /** Position of text[0] among all bytes received. */
  get textStart() {
    return this._dropped;
  }

  /** Count of all bytes received. */
  get received() {
    return this._dropped + this._length;
  }

  /** The frames the host received, { byte, startUs, error? }, startUs at the start edge: the window's worth. */
  get bytes() {
    return this._bytes;
  }

  /** Position of bytes[0] among all frames received. */
  get bytesStart() {
    return this._bytesStart;
  }

  /** Bytes of text, frames, and bytes of buffer held now (for tests of the bounds). */
  get held() {
    return { text: this._length, bytes: this._bytes.length, buffer: this._buf.length };
  }

  /** Call fn({ byte, startUs, error? }) for each received byte; returns a function that stops it. */
  onByte(fn) {
    this._listeners.push(fn);
    return () => {
      const i = this._listeners.indexOf(fn);
      if (i >= 0) this._listeners.splice(i, 1);
    };
  }

  /** Forget what the host has received so far (text and bytes); queued input is kept. */
  clear() {
    this._dropped += this._length;
    this._length = 0;
    this._decoded = '';
    this._decodedLength = 0;
    this._bytesStart += this._bytes.length;
    this._bytes = [];
  }
}
