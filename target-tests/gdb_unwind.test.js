// gdb-multiarch on the emulated board with the real application: a backtrace
// from inside an interrupt handler and from the context switch in PendSV
// walks through the exception frame into the interrupted thread, and the
// emulator's own status line names the C++ function where the run stopped
// as the source spells it. Skipped when gdb-multiarch is not installed.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { gdbSession, hasGdb } from '../sim/test/cli-support.js';
import { imagePath } from './support.js';

const skip = !hasGdb && 'gdb-multiarch is not installed';
const timeout = 60_000;

/** The function names of the frames of the backtrace between <bt> and <end>. */
function framesOf(output) {
  const walk = output.split('<bt>\n')[1]?.split('<end>')[0] ?? '';
  return walk
    .split('\n')
    .filter((line) => /^#\d+/.test(line))
    .map((line) => /^#\d+\s+(?:0x[0-9a-f]+ in )?(?:\(anonymous namespace\)::)?(<signal handler called>|[^\s(]+)/.exec(line)?.[1]);
}

describe('backtraces through exception frames', { concurrency: true }, () => {
  const cases = [
    {
      name: 'from the timer callback, run in the alarm interrupt, to the code it interrupted',
      where: 'break cb',
      // The callback, the driver's handler, the vector, then the frame the core stacked
      // (file-local functions compared without their namespace).
      chain: ['cb', '_isr', 'isr_timer0', '<signal handler called>'],
      status: /killed by the debugger without TEST SUCCEEDED after [\d.]+ ms emulated, pc 0x[0-9a-f]{8} \((?:\(anonymous namespace\)::)?cb\(void\*, int\)\)/,
    },
    {
      name: 'from PendSV, switching away from the main thread, to that thread and its callers',
      where: 'break isr_pendsv if sched_active_thread != 0',
      chain: ['isr_pendsv', '<signal handler called>', 'thread_arch_switch', 'mutex_lock_internal'],
      below: ['isrpipe_read', 'stdio_read', 'main_trampoline'],
      status: /killed by the debugger without TEST SUCCEEDED after [\d.]+ ms emulated, pc 0x[0-9a-f]{8} \(isr_pendsv\)/,
    },
  ];
  for (const c of cases) {
    it(c.name, { skip, timeout }, async () => {
      const r = await gdbSession(imagePath('periph_timer_periodic'), [c.where, 'continue', 'echo <bt>\\n', 'bt', 'echo <end>\\n', 'kill'], {
        timeoutMs: timeout - 5000,
      });
      const frames = framesOf(r.gdb);
      assert.deepEqual(frames.slice(0, c.chain.length), c.chain, r.gdb);
      for (const name of c.below ?? []) assert.ok(frames.includes(name), `${name} is not in the backtrace:\n${r.gdb}`);
      assert.match(r.stderr, c.status);
    });
  }
});
