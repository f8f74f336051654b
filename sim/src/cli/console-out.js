// The device's console bytes on their way to stdout: gathered per run slice,
// optionally with each line prefixed by the emulated time of its first byte,
// and stopped quietly once the reader has gone (EPIPE), or with the reason
// when a write fails otherwise (a full disk, an I/O error).

const NEWLINE = 0x0a;
const GONE = new Set(['EPIPE', 'EIO', 'EBADF', 'ECONNRESET', 'ERR_STREAM_DESTROYED']);

/** "[1001.306] " for a byte whose start bit began at `micros`. */
export function timestampOf(micros) {
  return `[${(micros / 1000).toFixed(3)}] `;
}

export class ConsoleOut {
  /**
   * @param {import('node:stream').Writable} stream
   * @param {{ timestamps?: boolean, onClosed?: () => void, onWriteError?: (e: Error) => void }} options
   */
  constructor(stream, { timestamps = false, onClosed = () => {}, onWriteError = (e) => { throw e; } } = {}) {
    this.stream = stream;
    this.timestamps = timestamps;
    this.closed = false;
    this._chunks = [];
    this._bytes = [];
    this._lineStart = true;
    stream.on('error', (e) => {
      // The reader went away (`| head`, `| grep -m1`, a closed terminal): nothing more to show.
      const gone = GONE.has(e.code);
      this.closed = true;
      if (gone) onClosed();
      else onWriteError(e);
    });
  }

  /** One received console byte: { byte, startUs }. */
  push(entry) {
    if (this.timestamps && this._lineStart) {
      this._take();
      this._chunks.push(Buffer.from(timestampOf(entry.startUs), 'latin1'));
    }
    this._bytes.push(entry.byte);
    this._lineStart = entry.byte === NEWLINE;
  }

  _take() {
    if (!this._bytes.length) return;
    this._chunks.push(Buffer.from(this._bytes));
    this._bytes = [];
  }

  flush() {
    this._take();
    const chunks = this._chunks;
    this._chunks = [];
    if (this.closed || !chunks.length) return;
    this.stream.write(chunks.length === 1 ? chunks[0] : Buffer.concat(chunks));
  }
}
