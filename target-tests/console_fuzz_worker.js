// One worker of the console fuzz test: boots the application once to its
// help line, snapshots the board, and for each stream given restores the
// snapshot, sends the stream, lets the board run until it is idle, then
// sends "s". Posts back what the console showed.
import { parentPort, workerData } from 'node:worker_threads';
import { Board } from '../sim/src/index.js';
import { HELP_LINE, START_LINE } from './console_fuzz_model.js';

const { image, streams, bootMessageEvery } = workerData;
const LIMIT = { timeoutUs: 5_000_000 };

const board = Board.fromFile(image);
board.runUntil({ text: HELP_LINE }, LIMIT);
if (board.runUntil({ idle: true }, LIMIT).reason !== 'idle') throw new Error('the application did not wait for input after its help line');
// Once each of what a stream holds first, as a user at the terminal would:
// a help byte, "r", a line end, a framing error and a break. The streams
// then meet the receive and reply paths warm, not their first line fills from
// the flash, which the model (timing only through drops) does not know.
for (const [byte, error] of [[0x41, null], [0x72, null], [0x0a, null], [0x41, 'framing'], [0, 'break']]) {
  if (error) board.console.sendWithError(byte, error);
  else board.console.send([byte]);
  if (board.runUntil({ idle: true }, LIMIT).reason !== 'idle') throw new Error('the application did not wait for input after the warm-up');
}
const snap = board.snapshot();

const results = streams.map(({ index, items }) => {
  board.restore(snap);
  const con = board.console;
  const mark = con.text.length;
  for (const { byte, error } of items) {
    if (error) con.sendWithError(byte, error);
    else con.send([byte]);
  }
  const after = board.runUntil({ idle: true }, LIMIT).reason;
  const replies = con.text.slice(mark);
  con.send('s');
  board.runUntil({ text: START_LINE }, LIMIT);
  if (index % bootMessageEvery === 0) board.runUntil({ text: ')\n' }, LIMIT);
  return { index, after, replies, started: con.text.slice(mark + replies.length) };
});
parentPort.postMessage(results);
