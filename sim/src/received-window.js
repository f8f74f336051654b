// What the host end of a console keeps of the bytes it received: the base of
// the UART's serial line (models/serial-line.js) and the USB host's CDC port
// (usb-host.js), so either can be board.console with the same reading API.
//
// What it keeps is a window: the last TEXT_WINDOW bytes of text and the last
// BYTES_WINDOW entries ({ byte, startUs, error? }). keep() changes both; the
// command line keeps almost nothing, since its listeners see every byte.
// Positions stay absolute: `textStart` is the position of text[0] in
// everything received, `bytesStart` that of bytes[0], `received` the count of
// everything received. The text is held in one byte buffer of at most twice
// the window, decoded into one flat string as it is read, so a long run costs
// neither a string piece nor an object per byte beyond it.

export const TEXT_WINDOW = 1 << 20;
export const BYTES_WINDOW = 1 << 16;
const FIRST_CAPACITY = 4096;

const latin1 = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length).toString('latin1');

/**
 * What a console's host end is asked to send (a latin1 string, an array of
 * numbers or a Uint8Array) as bytes; `who` names the port in the errors.
 */
export function bytesToSend(data, who) {
  if (typeof data === 'string') {
    const out = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i++) {
      const code = data.charCodeAt(i);
      if (code > 0xff) {
        throw new Error(
          `${who}: character U+${code.toString(16).padStart(4, '0')} at index ${i} is not a byte; ` +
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
      throw new Error(`${who}: element ${i} (${b}) is not a byte 0..255`);
    }
  });
  return Uint8Array.from(out);
}

export class ReceivedWindow {
  constructor() {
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
  }

  /** One received byte, { byte, startUs, error? }: kept as the window allows, then shown to every listener. */
  _record(entry) {
    if (this._bytesWindow > 0) {
      this._bytes.push(entry);
      if (this._bytes.length >= 2 * this._bytesWindow) this._trimBytes();
    }
    if (this._textWindow > 0) {
      if (this._length === this._buf.length) this._makeRoom();
      this._buf[this._length++] = entry.byte;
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
   * How much to keep: `text` bytes of text and `bytes` entries (0: none; the
   * listeners still see every byte). What is already kept beyond it goes.
   */
  keep({ text = this._textWindow, bytes = this._bytesWindow } = {}) {
    for (const [name, n] of [['text', text], ['bytes', bytes]]) {
      if (!(Number.isInteger(n) && n >= 0)) throw new Error(`console: keep({ ${name}: ${n} }) is not a count; give an integer >= 0 (0 keeps none)`);
    }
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

  /** The bytes received (bytes with errors included) as a latin1 string: the window's worth. */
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

  /** The bytes received as { byte, startUs, error? }: the window's worth. */
  get bytes() {
    return this._bytes;
  }

  /** Position of bytes[0] among all bytes received. */
  get bytesStart() {
    return this._bytesStart;
  }

  /** Bytes of text, entries, and bytes of buffer held now (for tests of the bounds). */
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

  /** Forget what has been received so far (text and bytes); positions go on. */
  clear() {
    this._dropped += this._length;
    this._length = 0;
    this._decoded = '';
    this._decodedLength = 0;
    this._bytesStart += this._bytes.length;
    this._bytes = [];
  }
}
