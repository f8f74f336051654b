// The host end of a serial line on one UART: a terminal at 115200 8N1 unless a
// test sets another format. It sends queued bytes (or deliberate errors) as
// frames on the UART's receive wire and keeps what it receives from the UART's
// transmit wire as text and as a log of frames: a window of them with absolute
// positions, as received-window.js keeps it (clear() and keep() leave queued
// input alone). It only reaches the UART while the pins are routed to it. The
// bit-level line itself is serial-wire.js.

import { ReceivedWindow, bytesToSend } from '../received-window.js';
import { pinReachesUart, uartPinsOf } from './io-bank0.js';
import { DEFAULT_HOST_FORMAT, FrameReceiver, PARITIES, RX_BREAK, RX_FRAMING_ERROR, encodeFrame } from './serial-wire.js';

export * from './serial-wire.js';
export { TEXT_WINDOW, BYTES_WINDOW } from '../received-window.js';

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

const toBytes = (data) => bytesToSend(data, 'serial line');

/** The host end of the serial line on one UART: a terminal with its own rate and format. */
export class SerialLine extends ReceivedWindow {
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
    super();
    this.board = board;
    this.uart = uart;
    this.txPin = txPin;
    this.rxPin = rxPin;
    this._format = { ...DEFAULT_HOST_FORMAT };
    this._timedFormat = null;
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
    this._record(entry);
  }
}
