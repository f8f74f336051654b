// Debugging a hard fault: gdb-multiarch on the emulator's GDB server stops at
// the panic's breakpoint, and the report's hint walks the faulting thread's
// stack. Skipped when gdb-multiarch is not installed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { ROOT, bootBoard, imagePath } from './support.js';

const IMAGE = 'fault_cases';
const GDB = 'gdb-multiarch';
const SESSION_TIMEOUT_MS = 60_000;

const haveGdb = spawnSync(GDB, ['--version']).status === 0;

/** A free TCP port on the loopback interface. */
function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** The debugger hint of the 'g' scene as the in-process board prints it, and
 * the stack pointer the fault interrupted. */
function hintOfScene() {
  const board = bootBoard(IMAGE);
  const limit = { timeoutUs: 2_000_000 };
  board.runUntil({ text: 'Help: Press s to start test' }, limit);
  board.console.send('s');
  board.runUntil({ text: 'Fault scenes: t u i g p\n' }, limit);
  board.console.send('g');
  // The thread's stack pointer before the exception: above the core's frame
  // and the alignment word it may have added.
  board.runUntil({ symbol: 'hard_fault_default' }, limit);
  const frame = board.reg('psp');
  const spAtFault = frame + 32 + (board.read32(frame + 28) & (1 << 9) ? 4 : 0);
  board.runUntil({ idle: true }, limit);
  const match = /In GDB:\n {2}(set \$pc=0x[0-9a-f]+)\n {2}(frame 0)\n {2}(bt)\n/.exec(board.console.text);
  assert.ok(match, `no debugger hint in:\n${board.console.text}`);
  return { commands: match.slice(1), spAtFault };
}

/** Collects a child's output; resolves with its exit status. */
function run(child) {
  const out = { stdout: '', stderr: '' };
  child.stdout.setEncoding('latin1').on('data', (d) => (out.stdout += d));
  child.stderr.setEncoding('latin1').on('data', (d) => (out.stderr += d));
  const done = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  return { out, done };
}

test('gdb follows the fault report to the faulting function and its callers', { skip: !haveGdb && `${GDB} not installed`, timeout: SESSION_TIMEOUT_MS + 10_000 }, async () => {
  const hint = hintOfScene();
  const elf = imagePath(IMAGE);
  const port = await freePort();

  const sim = spawn(process.execPath, [join(ROOT, 'sim', 'bin', 'kavu-sim.js'), elf, '--gdb', String(port)], {
    cwd: ROOT,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const simRun = run(sim);
  // The scene's command goes out once the image lists its scenes.
  let sent = false;
  sim.stdout.on('data', () => {
    if (!sent && simRun.out.stdout.includes('Fault scenes: t u i g p\n')) {
      sent = true;
      sim.stdin.write('g');
    }
  });

  const script = [
    'set pagination off',
    'set confirm off',
    'set width 0',
    `target remote 127.0.0.1:${port}`,
    'continue',
    'echo <stopped>\\n',
    'info registers sp',
    // The hint as printed: set the pc, select frame 0, backtrace.
    hint.commands[0],
    hint.commands[1],
    'echo <walk>\\n',
    hint.commands[2],
    'echo <end>\\n',
    'kill',
  ];
  const args = ['-nx', '-batch', elf];
  for (const line of script) args.push('-ex', line);
  const gdb = spawn(GDB, args, { cwd: ROOT, stdio: ['ignore', 'pipe', 'pipe'] });
  const gdbRun = run(gdb);
  const timer = setTimeout(() => {
    gdb.kill('SIGKILL');
    sim.kill('SIGKILL');
  }, SESSION_TIMEOUT_MS);

  try {
    await gdbRun.done;
  } finally {
    clearTimeout(timer);
    sim.kill('SIGKILL');
    await simRun.done;
  }

  const log = `gdb:\n${gdbRun.out.stdout}\n${gdbRun.out.stderr}\nsim:\n${simRun.out.stdout}\n${simRun.out.stderr}`;
  // The image printed the same report over the emulator's console.
  assert.ok(simRun.out.stdout.includes(`In GDB:\n  ${hint.commands.join('\n  ')}\n`), log);

  // Stopped at the panic's breakpoint, on the faulting thread's stack.
  const stopped = gdbRun.out.stdout.split('<stopped>')[1]?.split('<walk>')[0] ?? '';
  assert.match(gdbRun.out.stdout, /SIGTRAP/, log);
  const sp = /^sp\s+0x([0-9a-f]+)/m.exec(stopped);
  assert.ok(sp, log);
  assert.equal(parseInt(sp[1], 16), hint.spAtFault, `stack pointer at the stop\n${log}`);

  const walk = gdbRun.out.stdout.split('<walk>')[1]?.split('<end>')[0] ?? '';
  const frames = walk
    .split('\n')
    .filter((line) => /^#\d+/.test(line))
    .map((line) => /^#\d+\s+(?:0x[0-9a-f]+ in )?(\w+)/.exec(line)?.[1]);
  const chain = ['fault_scene_unaligned_read', 'fault_scene_middle', 'fault_scene_outer', 'main'];
  assert.deepEqual(frames.slice(0, chain.length), chain, log);
  assert.match(walk, /#0 +fault_scene_unaligned_read \(offset=(?:offset@entry=)?1\)/, log);
});
