// gdb-multiarch on the runner's gdb server with tiny images: data watchpoints
// of each kind, the end of the run reaching gdb as the program's exit code,
// and the M-profile registers of the target description.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { HELP, IDLE, gdbSession, hasGdb, image, printThen } from './cli-support.js';

const skip = !hasGdb && 'gdb-multiarch is not installed';
const timeout = 40_000;

// Stores to `other`, then reads `counter`, adds one and stores it back, forever.
const counting = image(
  'watch',
  `  ldr r1, =counter
  ldr r3, =other
1:str r2, [r3]
  ldr r2, [r1]
  adds r2, #1
  str r2, [r1]
  b 1b`,
  {
    data: `.data
.global other
.type other, %object
.size other, 4
other: .word 0
.global counter
.type counter, %object
.size counter, 4
counter: .word 0`,
  },
);

describe('watchpoints', { concurrency: true }, () => {
  const watched = '\\*\\(int \\*\\)&counter';
  const cases = [
    {
      command: 'watch',
      // Each store that changes the value stops once; the neighbour's stores never do.
      stops: [`Hardware watchpoint 1: ${watched}\\s+Old value = 0\\s+New value = 1`, 'Old value = 1\\s+New value = 2'],
    },
    {
      command: 'rwatch',
      stops: [`Hardware read watchpoint 1: ${watched}\\s+Value = 0`, `read watchpoint 1: ${watched}\\s+Value = 1`],
    },
    {
      command: 'awatch',
      // The load comes first, then the store.
      stops: [`Hardware access \\(read/write\\) watchpoint 1: ${watched}\\s+Value = 0`, 'Old value = 0\\s+New value = 1'],
    },
  ];
  for (const c of cases) {
    it(`${c.command} stops where the image touches the data`, { skip, timeout }, async () => {
      const r = await gdbSession(counting, [`${c.command} *(int *)&counter`, 'continue', 'continue', 'print other', 'kill']);
      assert.match(r.gdb, new RegExp(c.stops.join('[^]*')), r.gdb);
      assert.doesNotMatch(r.gdb, /Software|Could not insert|Couldn't/, r.gdb);
      assert.equal(r.code, 7, r.stderr);
    });
  }

  it('a hit while stepping ends the stepping there', { skip, timeout }, async () => {
    // From the load of counter: the store three instructions on changes it.
    const r = await gdbSession(counting, ['break *((char *)&_start + 6)', 'continue', 'watch *(int *)&counter', 'stepi 20', 'print *(int *)&counter', 'kill']);
    assert.match(r.gdb, /Hardware watchpoint 2: \*\(int \*\)&counter\s+Old value = 0\s+New value = 1[^]*\$1 = 1\n/, r.gdb);
  });

  it('a deleted watchpoint no longer stops the core', { skip, timeout }, async () => {
    const r = await gdbSession(counting, ['watch *(int *)&counter', 'continue', 'delete', 'break _start', 'continue', 'print counter', 'kill']);
    assert.match(r.gdb, /Old value = 0\s+New value = 1/);
    assert.doesNotMatch(r.gdb, /Old value = 1/);
  });
});

describe('the end of the run reaches gdb as the exit code', { concurrency: true }, () => {
  const cases = [
    {
      name: 'TEST SUCCEEDED: exited normally, 0',
      file: image('gdb-pass', printThen(`${HELP}\n`, `  bl getc\n  adr r0, 5f\n  bl puts\n${IDLE}\n.align 2\n5: .asciz "TEST SUCCEEDED\\n"\n.align 2`)),
      gdb: /\[Inferior 1 \(Remote target\) exited normally\]/,
      code: 0,
    },
    {
      name: 'TEST FAILED: exit code 1',
      file: image('gdb-fail', printThen('TEST FAILED\n', IDLE)),
      gdb: /\[Inferior 1 \(Remote target\) exited with code 01\]/,
      code: 1,
    },
    {
      name: 'idle without a verdict: exit code 7',
      file: image('gdb-quiet', printThen('nothing to say\n', IDLE)),
      gdb: /\[Inferior 1 \(Remote target\) exited with code 07\]/,
      code: 7,
    },
  ];
  for (const c of cases) {
    it(c.name, { skip, timeout }, async () => {
      const r = await gdbSession(c.file, ['continue', 'echo <after>\\n']);
      assert.match(r.gdb, c.gdb, r.gdb);
      assert.doesNotMatch(r.gdb, /SIGTRAP/, r.gdb);
      assert.equal(r.code, c.code, r.stderr);
    });
  }
});

describe('target description', () => {
  it('gdb sees an M-profile core with xpsr, msp, psp, primask and control', { skip, timeout }, async () => {
    const file = image('regs', `  ldr r0, =0x20001000
  msr psp, r0
  cpsid i
  bkpt #0
  b .`);
    const r = await gdbSession(file, ['continue', 'info registers xpsr msp psp primask control', 'print $pc', 'kill']);
    assert.match(r.gdb, /^xpsr\s+0x1000000\s/m, r.gdb); // thread mode, Thumb bit
    assert.match(r.gdb, /^msp\s+0x20042000\s/m, r.gdb); // from the vector table
    assert.match(r.gdb, /^psp\s+0x20001000\s/m, r.gdb);
    assert.match(r.gdb, /^primask\s+0x1\s/m, r.gdb);
    assert.match(r.gdb, /^control\s+0x0\s/m, r.gdb);
  });
});
