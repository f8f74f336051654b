// A panic that could print nothing still ends the run as a panic: the
// runner reads the record the firmware leaves in the watchdog's SCRATCH0..3
// (docs/robustness.md) once the core has halted or locked up.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { image, run } from './cli-support.js';

const RECORD_MAGIC = 0x4b415655;
const panicRecord = (code, message) => [RECORD_MAGIC, 2 | (code << 8), message];

/** Writes SCRATCH0..3 as the firmware does (the check word from the other three unless given), then halts. */
function recordImage(name, [magic, kind, detail], check = ~(magic ^ kind ^ detail) >>> 0) {
  return image(
    name,
    `  ldr r0, =0x4005800c
  ldr r1, =${magic}
  str r1, [r0]
  ldr r1, =${kind}
  str r1, [r0, #4]
  ldr r1, =${detail}
  str r1, [r0, #8]
  ldr r1, =${check}
  str r1, [r0, #12]
  cpsid i
1: b 1b`,
  );
}

describe('a panic recorded but not shown', () => {
  it('the core halted with the panic record: exit 2, and the status line names the code and message', async () => {
    const file = recordImage('record-halt', panicRecord(5, 0x10000000));
    const { code, stdout, stderr } = await run([file, '--time-limit-ms', '50']);
    assert.equal(code, 2, stderr);
    assert.equal(stdout, '');
    assert.match(stderr, /kernel panic recorded \(code 5, ".*"\) but not shown: the console was not set up yet; halted for good/);
  });

  it('a damaged record (check word wrong) is no panic: the halt without a verdict, exit 7', async () => {
    const words = panicRecord(5, 0x10000000);
    const file = recordImage('record-damaged', words, 0x12345678);
    const { code, stderr } = await run([file, '--time-limit-ms', '50']);
    assert.equal(code, 7, stderr);
  });
});
