// A serial line between a device UART and the host, modelled at bit level.
//
// Each direction is a Wire: the levels its transmitter drives, kept as a short
// list of transitions (time in emulated nanoseconds, new level). A transmitter
// puts a whole frame on the wire when the frame starts; a receiver finds the
// start edge and samples the middle of each bit with its own bit period and
// format, exactly as a real asynchronous receiver does. Mismatched rates or
// formats therefore give framing errors, parity errors or wrong bytes by
// themselves, and a receiver's tolerance of a few percent falls out of the
// mid-bit sampling. All of this is computed once per frame: a transmitter uses
// one alarm per frame (its end), a receiver one alarm per character (its stop
// bit sample), never one per bit.
//
// The host end of the line is serial-line.js.

export const PARITIES = ['none', 'even', 'odd', 'mark', 'space'];
export const DEFAULT_HOST_FORMAT = Object.freeze({ baud: 115200, dataBits: 8, parity: 'none', stopBits: 1 });

// Receive flags of one character; the same bit positions as the PL011 keeps
// them above the data in its DR (FE 8, PE 9, BE 10).
export const RX_FRAMING_ERROR = 1;
export const RX_PARITY_ERROR = 2;
export const RX_BREAK = 4;

function parityBit(byte, dataBits, parity) {
  let ones = byte & ((1 << dataBits) - 1);
  ones ^= ones >> 4;
  ones ^= ones >> 2;
  ones ^= ones >> 1;
  ones &= 1;
  switch (parity) {
    case 'even': return ones;
    case 'odd': return ones ^ 1;
    case 'mark': return 1;
    default: return 0; // space
  }
}

/** Bits of one frame, LSB first in time: start, data (LSB first), parity, stop bits. */
export function encodeFrame(byte, format) {
  const { dataBits, parity, stopBits } = format;
  let bits = (byte & ((1 << dataBits) - 1)) << 1; // start bit 0 at position 0
  let count = 1 + dataBits;
  if (parity !== 'none') {
    bits |= parityBit(byte, dataBits, parity) << count;
    count++;
  }
  for (let i = 0; i < stopBits; i++) bits |= 1 << count++;
  return { bits, count };
}

/** Bit periods a frame of `format` occupies: start, data, parity and stop bits. */
export function frameBitCount(format) {
  return 1 + format.dataBits + (format.parity === 'none' ? 0 : 1) + format.stopBits;
}

/** The levels one transmitter drives onto one line; idle (high) outside its frames. */
export class Wire {
  constructor() {
    this.times = [];
    this.levels = [];
    this.head = 0; // transitions before head are no longer needed by the receiver
    this.baseLevel = 1; // level before the first kept transition
    this.listener = null; // called after new transitions were added
  }

  get lastLevel() {
    const n = this.levels.length;
    return n > this.head ? this.levels[n - 1] : this.baseLevel;
  }

  get lastTime() {
    const n = this.times.length;
    return n > this.head ? this.times[n - 1] : -Infinity;
  }

  levelAt(t) {
    let level = this.baseLevel;
    for (let i = this.head; i < this.times.length && this.times[i] <= t; i++) level = this.levels[i];
    return level;
  }

  /** Time of the first high-to-low transition at or after t, or null if none is known yet. */
  fallingEdgeFrom(t) {
    for (let i = this.head; i < this.times.length; i++) {
      if (this.times[i] >= t && this.levels[i] === 0) return this.times[i];
    }
    return null;
  }

  /** Time of the first transition after t, or Infinity. */
  nextChangeAfter(t) {
    for (let i = this.head; i < this.times.length; i++) if (this.times[i] > t) return this.times[i];
    return Infinity;
  }

  /** Time of the first rise after t; Infinity while the line stays low with no known end. */
  nextRiseAfter(t) {
    for (let i = this.head; i < this.times.length; i++) {
      if (this.times[i] > t && this.levels[i] === 1) return this.times[i];
    }
    return this.lastLevel === 1 ? t : Infinity;
  }

  // Transitions are kept as real changes only, so every transition to 0 is a falling edge.
  _push(t, level) {
    const n = this.times.length;
    if (n > this.head && this.times[n - 1] >= t) {
      // A transition at the same instant replaces the previous one.
      while (this.times.length > this.head && this.times[this.times.length - 1] >= t) {
        this.times.pop();
        this.levels.pop();
      }
    }
    if (level === this.lastLevel) return;
    this.times.push(t);
    this.levels.push(level);
  }

  _changed() {
    if (this.listener) this.listener();
  }

  /** Drive one frame: bit i of `bits` is the level of bit period i; the line is high after it. */
  putFrame(start, bitNs, bits, count) {
    for (let i = 0; i < count; i++) this._push(start + i * bitNs, (bits >>> i) & 1);
    this._push(start + count * bitNs, 1);
    this._changed();
  }

  /** Drive a steady level from t on (a break, or its end). */
  putLevel(t, level) {
    this._push(t, level);
    this._changed();
  }

  /** The transmitter stopped at t (reset): whatever it was going to drive after t never happens. */
  cut(t) {
    while (this.times.length > this.head && this.times[this.times.length - 1] > t) {
      this.times.pop();
      this.levels.pop();
    }
    this.putLevel(t, 1);
  }

  /** Back to an idle line with no history (a new host end, or the board's power-on). */
  clear() {
    this.times.length = 0;
    this.levels.length = 0;
    this.head = 0;
    this.baseLevel = 1;
  }

  /** Forget transitions the receiver no longer needs: all before t. */
  prune(t) {
    while (this.head < this.times.length && this.times[this.head] < t) {
      this.baseLevel = this.levels[this.head];
      this.head++;
    }
    if (this.head > 64) {
      this.times.splice(0, this.head);
      this.levels.splice(0, this.head);
      this.head = 0;
    }
  }
}

/**
 * An asynchronous receiver on one wire. `format()` gives its current
 * { bitNs, dataBits, parity, stopBits }, or null while it does not listen;
 * `deliver(byte, flags, startNs)` receives each character with RX_* flags.
 */
export class FrameReceiver {
  constructor(clock, wire, format, deliver) {
    this.clock = clock;
    this.wire = wire;
    this.format = format;
    this.deliver = deliver;
    this.huntFrom = 0;
    this.startNs = 0;
    this.current = null; // format of the character being received
    this.alarm = clock.createAlarm(() => this._finishCharacter());
    wire.listener = () => this.wake();
  }

  get busy() {
    return this.current !== null;
  }

  /** Abandon the character in progress and ignore everything already on the line. */
  reset() {
    this.alarm.cancel();
    this.current = null;
    this._skipKnown();
  }

  _skipKnown() {
    // Just after the last known transition: a receiver that was not listening
    // has missed those edges.
    this.huntFrom = Math.max(this.clock.nanos, this.wire.lastTime + 0.001);
    // Only the past is forgotten: the pin still shows the line's levels to come.
    this.wire.prune(this.clock.nanos);
  }

  /** Look for the next start edge; called whenever the wire gets new transitions. */
  wake() {
    if (this.current) return;
    const format = this.format();
    if (!format) {
      this._skipKnown();
      return;
    }
    const edge = this.wire.fallingEdgeFrom(this.huntFrom);
    if (edge === null) return;
    this.current = format;
    this.startNs = edge;
    // The character is complete at the middle of its first stop bit.
    const stopSample = edge + (frameBitCount(format) - format.stopBits + 0.5) * format.bitNs;
    this.alarm.schedule(Math.max(0, stopSample - this.clock.nanos));
  }

  _finishCharacter() {
    const format = this.current;
    const { bitNs, dataBits, parity } = format;
    const wire = this.wire;
    const start = this.startNs;
    this.current = null;
    const sample = (bit) => wire.levelAt(start + (bit + 0.5) * bitNs);

    if (sample(0) !== 0) {
      // Glitch shorter than half a bit: not a start bit.
      this.huntFrom = start + 0.5 * bitNs;
      this.wake();
      return;
    }
    let byte = 0;
    for (let i = 0; i < dataBits; i++) byte |= sample(1 + i) << i;
    let bit = 1 + dataBits;
    let flags = 0;
    let parityLevel = 0;
    if (parity !== 'none') {
      parityLevel = sample(bit++);
      if (parityLevel !== parityBit(byte, dataBits, parity)) flags |= RX_PARITY_ERROR;
    }
    const stopLevel = sample(bit);
    if (stopLevel === 0) flags |= RX_FRAMING_ERROR;
    const wordEnd = start + frameBitCount(format) * bitNs;
    if (byte === 0 && parityLevel === 0 && stopLevel === 0 && wire.nextRiseAfter(start) >= wordEnd) {
      // Low for longer than a whole word: a break, reported as one 0 character.
      flags = RX_BREAK;
    }
    // The next start edge can only follow the line going high again, which
    // fallingEdgeFrom() gives for free: every transition to 0 follows a rise.
    this.huntFrom = start + (bit + 0.5) * bitNs;
    wire.prune(this.huntFrom);
    this.deliver(byte, flags, start);
    this.wake();
  }
}
