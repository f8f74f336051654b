// Speed guard: with every model attached the board must not fall behind the
// package's bare core on the same busy loop (the absolute figure comes from
// `npm run bench`). The two are timed in alternation and compared by their
// best runs, so other work on the machine slows both alike and a passing
// burst of load does not decide the result.

import assert from 'node:assert/strict';
import { it } from 'node:test';
import { bareCoreRunner, boardRunner } from '../bench/bench.js';

it('the full board runs at least 80 % as fast as the bare core', (t) => {
  const board = boardRunner({ emulatedMs: 100 });
  const bare = bareCoreRunner({ instructions: 500_000 });
  board();
  bare(); // warm up both
  let bestBoard = 0;
  let bestBare = 0;
  for (let i = 0; i < 7; i++) {
    bestBoard = Math.max(bestBoard, board());
    bestBare = Math.max(bestBare, bare());
  }
  t.diagnostic(`best runs: board ${bestBoard.toFixed(1)} MIPS, bare core ${bestBare.toFixed(1)} MIPS`);
  assert.ok(bestBoard >= 0.8 * bestBare, `board ${bestBoard.toFixed(1)} MIPS against bare core ${bestBare.toFixed(1)} MIPS`);
});
