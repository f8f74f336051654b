// The SIO interpolators as firmware uses them, through our register layer:
// the probe image checks each result itself and prints a line per check.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bootToSync, reach } from './drivers_support.js';

test('a table walk by POP, blend mode on INTERP0 and clamp mode on INTERP1 give what the datasheet describes', () => {
  const board = bootToSync('interp_probe', { strict: true });
  board.console.send('s');
  reach(board, { text: 'TEST ' });
  reach(board, { idle: true });
  const text = board.console.text;
  const lines = text.slice(text.indexOf('table walk'), text.indexOf('\n', text.indexOf('TEST '))).split('\n');
  assert.deepEqual(lines, [
    'table walk ok',
    'accumulator after 6 pops ok',
    'blend ok',
    'blend alpha ok',
    'clamp ok',
    'clamp ok',
    'clamp ok',
    'TEST SUCCEEDED',
  ]);
  assert.deepEqual(board.unimplementedAccesses, []);
});
