// The run command as a person at a terminal meets it: the emulator's console
// on a pseudo-terminal (util-linux `script` provides one), a line saying how
// to quit, nothing starts until the user types, "r" is answered with READY,
// "s" starts the test, and the run ends by itself once the test has given its
// verdict.
import { spawn, spawnSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ROOT, imagePath } from './support.js';

const CLI = join(ROOT, 'sim', 'bin', 'kavu-sim.js');
const HELP = 'Help: Press s to start test, r to print it is ready';
const hasScript = spawnSync('script', ['--version']).status === 0;

test('on a terminal the user starts the test and the run ends after the verdict', { skip: !hasScript && 'util-linux script is missing' }, async () => {
  const command = `node ${CLI} ${imagePath('periph_timer_periodic')}`;
  const child = spawn('script', ['-qec', command, '/dev/null'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  const steps = [
    { when: HELP, send: 'r' },
    { when: 'READY', send: 's' },
  ];
  let startedEarly = false;
  child.stdout.on('data', (chunk) => {
    out += chunk.toString('latin1');
    if (steps.length === 2 && out.includes('START')) startedEarly = true;
    if (steps.length && out.includes(steps[0].when)) child.stdin.write(steps.shift().send);
  });
  const killer = setTimeout(() => child.kill('SIGKILL'), 60_000);
  const code = await new Promise((resolve) => child.on('close', resolve));
  clearTimeout(killer);

  assert.equal(startedEarly, false, 'the test started before anybody typed');
  assert.equal(code, 0, `exit code ${code}; the terminal showed:\n${out.slice(-400)}`);
  const text = out.replaceAll('\r', '');
  assert.ok(text.includes('READY\nSTART\nmain(): This is KAVU! (Version: '), text.slice(0, 400));
  assert.match(text, /TEST SUCCEEDED\n\{ "threads": \[\{ "name": "main", "stack_size": 1536, "stack_used": \d+\}\]\}\n/);
  assert.match(text, /kavu-sim: the console is this terminal: Ctrl-\] quits/, 'how to quit, said once at the start');
  assert.match(text, /kavu-sim: TEST SUCCEEDED seen; idle for good after [\d.]+ ms emulated/);
});
