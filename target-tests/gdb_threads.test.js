// gdb-multiarch sees the kernel's threads: the gdb_threads image stops with
// four threads in four states; `info threads` lists each with its name,
// status and priority, and `thread N` with `bt` and `info registers` shows a
// thread that does not run as the context switch saved it (by PendSV, or by
// the thread's own switch). Skipped when
// gdb-multiarch is not installed.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { gdbSession, hasGdb } from '../sim/test/cli-support.js';
import { bootBoard, imagePath } from './support.js';

const IMAGE = 'gdb_threads';
const skip = !hasGdb && 'gdb-multiarch is not installed';
const timeout = 60_000;
const LIMIT = { timeoutUs: 2_000_000 };

/** The image stopped where gdb stops it, in process: each thread's saved pc and resumed sp, by id. */
function savedContexts() {
  const board = bootBoard(IMAGE);
  board.runUntil({ text: 'Help: Press s to start test' }, LIMIT);
  board.console.send('s');
  board.runUntil({ symbol: 'gdb_threads_ready' }, LIMIT);
  const contexts = {};
  for (const id of [2, 3, 4]) {
    const tcb = board.read32(board.symbol('sched_threads') + 4 * id);
    const sp = board.read32(tcb);
    const resume = board.read32(sp + 32) >>> 0;
    if (!(resume & 0x80000000)) {
      // stored by its own switch: 9 words, the last its call's return address
      contexts[id] = { pc: (resume & ~1) >>> 0, sp: (sp + 36) >>> 0 };
      continue;
    }
    const xpsr = board.read32(sp + 64);
    contexts[id] = { pc: board.read32(sp + 60) >>> 0, sp: (sp + 68 + (xpsr & (1 << 9) ? 4 : 0)) >>> 0 };
  }
  board.runUntil({ idle: true }, LIMIT);
  return { contexts, console: board.console.text };
}

/** The text gdb printed between <NAME> and the next marker. */
const section = (out, name) => out.split(`<${name}>\n`)[1]?.split('\n<')[0] ?? '';
const frames = (text) => [...text.matchAll(/^#\d+\s+(?:0x[0-9a-f]+ in )?(?:\(anonymous namespace\)::)?(\w+)/gm)].map((m) => m[1]);
const register = (text, name) => Number.parseInt(new RegExp(`^${name}\\s+0x([0-9a-f]+)`, 'm').exec(text)?.[1] ?? 'NaN', 16);

describe('the kernel\'s threads in gdb', () => {
  it('info threads, then each thread\'s backtrace and saved registers', { skip, timeout }, async () => {
    const { contexts } = savedContexts();
    const commands = ['break gdb_threads_ready', 'continue', 'echo <threads>\\n', 'info threads'];
    for (const id of [1, 2, 3, 4]) commands.push(`thread ${id}`, `echo <bt ${id}>\\n`, 'bt', 'info registers pc sp');
    commands.push('echo <end>\\n', 'kill');
    const r = await gdbSession(imagePath(IMAGE), commands, { timeoutMs: timeout - 5000 });

    const threads = section(r.gdb, 'threads');
    const expected = [
      ['1', 'main, running, priority 7', 'gdb_threads_ready'],
      ['2', 'waiter, blocked on a mutex, priority 6', 'mutex_lock_internal'],
      ['3', 'sleeper, sleeping, priority 6', 'sleeper_fn'],
      ['4', 'worker, pending, priority 8', 'worker_fn'],
    ];
    for (const [id, extra, frame] of expected) {
      assert.match(threads, new RegExp(`^\\*? +${id} +Thread ${id} \\(${extra}\\) +(?:\\(anonymous namespace\\)::)?${frame} `, 'm'), r.gdb);
    }
    assert.deepEqual(frames(section(r.gdb, 'bt 1')).slice(0, 2), ['gdb_threads_ready', 'main'], r.gdb);
    const waiter = frames(section(r.gdb, 'bt 2'));
    // blocked in its own switch: it goes on just past the call
    assert.deepEqual(waiter.slice(0, 4), ['mutex_lock_internal', 'mutex_lock', 'waiter_blocks', 'waiter_fn'], r.gdb);
    for (const id of [2, 3, 4]) {
      const text = section(r.gdb, `bt ${id}`);
      assert.equal(register(text, 'pc'), contexts[id].pc, `thread ${id}: pc from its saved frame\n${r.gdb}`);
      assert.equal(register(text, 'sp'), contexts[id].sp, `thread ${id}: sp where it resumes\n${r.gdb}`);
    }
    assert.equal(r.code, 7, r.stderr);
  });
});

it('the stack report at main\'s end lists the threads still alive', () => {
  const { console: text } = savedContexts();
  const names = (line) => [...line.matchAll(/"name": "(\w+)"/g)].map((m) => m[1]);
  const reports = text.split('\n').filter((line) => line.startsWith('{ "threads"'));
  assert.deepEqual(reports.map(names), [['main', 'waiter', 'sleeper', 'worker'], ['worker', 'waiter', 'sleeper']], text);
});
