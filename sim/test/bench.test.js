// The benchmark's figures rest on its loop: five instructions per count
// (ldr, adds, str, subs, bne) run from flash with the data in SRAM. Each
// count must take the cycles the charges give (2 + 1 + 2 + 1 + 2 taken), in
// the core's own loop as in single steps, or the speed figure counts something else.
// The speed itself is a figure of `npm run bench`, never judged by a test.

import assert from 'node:assert/strict';
import { it } from 'node:test';
import { Board } from '../src/board.js';
import { CYCLE_CHARGES } from '../src/cycle-charges.js';
import { COUNTER, LOOP_ADDRESS, image } from '../bench/bench.js';

const c = (name) => CYCLE_CHARGES[name].cycles;
const PER_COUNT = c('memoryAccess') + c('dataProcessing') + c('memoryAccess') + c('dataProcessing') + 2; // bne taken

for (const stepped of [false, true]) {
  it(`each count of the benchmark loop takes ${PER_COUNT} cycles${stepped ? ' in single steps' : ''}`, () => {
    const board = new Board({ bin: image() });
    if (stepped) board.breakpoints.add(0xfffffffe); // never reached: the run loop steps
    assert.equal(board.runUntil({ address: LOOP_ADDRESS }, { timeoutUs: 10_000 }).reason, 'address');
    // The first count fetches the loop's second line from the flash (one
    // line fill in the ROM's standard-SPI set-up); the figure is the warm one.
    assert.equal(board.runUntil({ address: LOOP_ADDRESS }, { timeoutUs: 1000 }).reason, 'address');
    for (let n = 0; n < 50; n++) {
      const cycles = board.cycles;
      const count = board.read32(COUNTER);
      assert.equal(board.runUntil({ address: LOOP_ADDRESS }, { timeoutUs: 1000 }).reason, 'address');
      assert.equal(board.cycles - cycles, PER_COUNT);
      assert.equal(board.read32(COUNTER), count + 1);
    }
  });
}
