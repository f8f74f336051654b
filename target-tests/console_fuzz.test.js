// The start protocol under seeded random input: from one snapshot of the
// application waiting at its help line, thousands of console streams (every
// byte value, good and with framing errors, breaks, line ends, bursts past
// the 64-byte receive buffer), each followed by "s". The replies must be
// those of the model in console_fuzz_model.js, byte for byte, and "s" must
// then start the test. Streams run in worker threads, a share each.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { availableParallelism } from 'node:os';
import { Worker } from 'node:worker_threads';
import { SERIAL_PORT } from './device.js';
import { APP } from './drivers_support.js';
import { imagePath } from './support.js';
import { START_LINE, expectedReplies, makeStreams } from './console_fuzz_model.js';

const SEED = Number(process.env.KAVU_FUZZ_SEED ?? 0x4b415655);
const STREAMS = Number(process.env.KAVU_FUZZ_STREAMS ?? 2000);
const WORKERS = Math.max(1, Math.min(8, availableParallelism() - 1));
const BOOT_MESSAGE_EVERY = 100;
const BOOT_MESSAGE = /^main\(\): This is KAVU! \(Version: [^)\n]+\)\n$/;

function runWorker(image, streams) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('./console_fuzz_worker.js', import.meta.url), {
      workerData: { image, streams, bootMessageEvery: BOOT_MESSAGE_EVERY },
    });
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => code && reject(new Error(`a fuzz worker exited with ${code}`)));
  });
}

const describeItems = (items) =>
  items.map(({ byte, error }) => (error ? `${error}(0x${byte.toString(16)})` : JSON.stringify(String.fromCharCode(byte)))).join(' ');

test(`${STREAMS} random console streams before "s" (seed 0x${SEED.toString(16)})`, { skip: SERIAL_PORT ? 'emulator only' : false }, async () => {
  const streams = makeStreams(SEED, STREAMS);
  const image = imagePath(APP);
  const shares = Array.from({ length: WORKERS }, () => []);
  streams.forEach((items, index) => shares[index % WORKERS].push({ index, items }));
  const results = (await Promise.all(shares.map((share) => runWorker(image, share)))).flat();
  assert.equal(results.length, STREAMS);

  let overflowing = 0;
  for (const { index, after, replies, started } of results) {
    const items = streams[index];
    const expected = expectedReplies(items);
    const where = `stream ${index} (seed 0x${SEED.toString(16)}): ${describeItems(items)}`;
    assert.equal(after, 'idle', `${where}: the board stopped (${after}) instead of waiting for input`);
    assert.equal(replies, expected.text, `${where}: replies differ from the model's (${expected.dropped} bytes dropped)`);
    const [start, boot] = [started.slice(0, START_LINE.length), started.slice(START_LINE.length)];
    assert.equal(start, START_LINE, `${where}: "s" did not start the test`);
    if (index % BOOT_MESSAGE_EVERY === 0) assert.match(boot, BOOT_MESSAGE, `${where}: the boot message does not follow START`);
    if (expected.dropped) overflowing++;
  }
  // The streams reach what they are meant to: the receive buffer overflows in some.
  assert.ok(overflowing >= STREAMS / 40, `only ${overflowing} streams overflow the receive buffer`);
});
