// The console fuzz test's two halves that need no board: seeded random input
// streams, and a model of how the application answers them before "s".
//
// The model: the UART driver drops frames with a framing, parity or break
// error; every other byte goes into the console's 64-byte pipe, or is dropped
// while the pipe holds 64. The start synchronisation takes one byte at a time
// from the pipe (or sleeps until a byte comes) and answers it: "r" with
// READY, a line end with nothing, any other byte with the help line. Each
// answer is written byte by byte into the UART's one-byte holding register,
// the writer waiting after each byte until the register is free again, so
// the thread moves on once the last byte of a reply has begun on the wire.
// Timing enters only through drops.

export const HELP_LINE = 'Help: Press s to start test, r to print it is ready\n';
export const READY_LINE = 'READY\n';
export const START_LINE = 'START\n';
export const PIPE_SIZE = 64;

const BIT_NS = 1e9 / 115200;
const BYTE_NS = 10 * BIT_NS;
const FRAME_BITS = { none: 10, framing: 11, break: 21 }; // as the serial line sends them
const DELIVERED_AFTER_BITS = 9.85; // the receiver hands a byte on late in its stop bit
const S = 0x73;
const R = 0x72;
const LINE_ENDS = new Set([0x0a, 0x0d]);

/** A small seeded generator (mulberry32): the same seed gives the same streams. */
export function randomSource(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, below: (n) => Math.floor(next() * n) };
}

/**
 * `count` input streams, none with a good "s". Most are a few frames; every
 * twentieth is a burst of 65 to 184 frames that opens with two bytes answered
 * by the help line, during which more bytes come than the pipe holds. Stream
 * n < 256 holds byte value n (but "s") as a good frame, stream 256 + n as a
 * frame with a framing error, so that every byte value comes both ways.
 * Items: { byte, error: null | 'framing' | 'break' }.
 */
export function makeStreams(seed, count) {
  const rnd = randomSource(seed);
  const helpByte = () => {
    for (;;) {
      const b = rnd.below(256);
      if (b !== S && b !== R && !LINE_ENDS.has(b)) return b;
    }
  };
  // Shares of help bytes, "r", line ends, framing errors (the rest: breaks).
  const SHORT = [0.08, 0.43, 0.7, 0.87];
  const BURST = [0.01, 0.16, 0.76, 0.93];
  const item = ([help, r, lineEnd, framing]) => {
    const x = rnd.next();
    if (x < help) return { byte: helpByte(), error: null };
    if (x < r) return { byte: R, error: null };
    if (x < lineEnd) return { byte: rnd.next() < 0.5 ? 0x0d : 0x0a, error: null };
    if (x < framing) return { byte: rnd.below(256), error: 'framing' };
    return { byte: 0, error: 'break' };
  };
  const streams = [];
  for (let n = 0; n < count; n++) {
    const burst = n % 20 === 19;
    const length = burst ? 65 + rnd.below(120) : 1 + rnd.below(6);
    const items = Array.from({ length }, () => item(burst ? BURST : SHORT));
    if (burst) items[0] = items[1] = { byte: helpByte(), error: null };
    const at = rnd.below(length);
    if (n < 256 && n !== S) items[at] = { byte: n, error: null };
    else if (n >= 256 && n < 512) items[at] = { byte: n - 256, error: 'framing' };
    streams.push(items);
  }
  return streams;
}

/**
 * The replies to `items`, sent back to back from time 0 to a thread that is
 * waiting for input, as the model above gives them. `delayNs`: from the end
 * of a frame's stop bit to the byte being in the pipe; `overheadNs`: the
 * thread's own time per byte it answers. Returns { text, dropped }.
 */
export function expectedReplies(items, { delayNs = 0, overheadNs = 0 } = {}) {
  const arrivals = [];
  let t = 0;
  for (const { byte, error } of items) {
    if (!error) arrivals.push({ at: t + DELIVERED_AFTER_BITS * BIT_NS + delayNs, byte });
    t += FRAME_BITS[error ?? 'none'] * BIT_NS;
  }
  const pipe = [];
  let next = 0;
  let dropped = 0;
  const deliverUntil = (time) => {
    for (; next < arrivals.length && arrivals[next].at <= time; next++) {
      if (pipe.length < PIPE_SIZE) pipe.push(arrivals[next].byte);
      else dropped++;
    }
  };
  let now = 0;
  let lineFree = 0;
  let text = '';
  const write = (reply) => {
    for (let i = 0; i < reply.length; i++) {
      now = Math.max(now, lineFree - BYTE_NS); // the holding register is free
      lineFree = Math.max(lineFree, now) + BYTE_NS;
    }
    if (reply.length) now = Math.max(now, lineFree - BYTE_NS);
    text += reply;
  };
  for (;;) {
    deliverUntil(now);
    if (!pipe.length) {
      if (next >= arrivals.length) break;
      now = arrivals[next].at;
      deliverUntil(now);
    }
    const byte = pipe.shift();
    if (byte === S) return { text: text + START_LINE, dropped };
    write(byte === R ? READY_LINE : LINE_ENDS.has(byte) ? '' : HELP_LINE);
    now += overheadNs;
  }
  return { text, dropped };
}
