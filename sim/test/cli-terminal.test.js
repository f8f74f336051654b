// The runner with its console on a terminal: it says how to quit, quitting
// is never a pass, and a terminal that goes away ends the run with exit 9.
// util-linux `script` and Python's pty module provide the terminals.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { describe, it } from 'node:test';
import { CLI, HELP, IDLE, echoImage, image, printThen } from './cli-support.js';

const hasScript = spawnSync('script', ['--version']).status === 0;
const hasPython = spawnSync('python3', ['--version']).status === 0;

// Prints the help line, then waits for input for good.
const waiting = image('terminal-wait', printThen(`${HELP}\n`, `  bl getc\n${IDLE}`));

// Runs a command with stdin (and, with "both", stdout) on the slave side of
// a fresh pseudo-terminal, stderr on a pipe; closes the master once the
// console has shown `when`, and prints the exit code and stderr of the command.
const HANG_UP = `
import os, subprocess, sys
both = sys.argv[1] == 'both'
when = sys.argv[2].encode()
master, slave = os.openpty()
p = subprocess.Popen(sys.argv[3:], stdin=slave, stdout=slave if both else subprocess.PIPE, stderr=subprocess.PIPE)
os.close(slave)
source = master if both else p.stdout.fileno()
seen = b''
while when not in seen:
    try:
        chunk = os.read(source, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
os.close(master)
err = p.stderr.read()
p.wait(timeout=20)
sys.stdout.write('code=%d\\n' % p.returncode)
sys.stdout.write(err.decode('latin1'))
`;

/**
 * The runner with `args` on a terminal (util-linux script), typing `keys`
 * once the terminal has shown `when`. Resolves { code, out }: the runner's
 * exit code and everything the terminal showed.
 */
function onTerminal(args, when, keys) {
  const child = spawn('script', ['-qec', [process.execPath, CLI, ...args].join(' '), '/dev/null'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let typed = false;
  child.stdout.on('data', (chunk) => {
    out += chunk.toString('latin1');
    if (!typed && out.includes(when)) {
      typed = true;
      child.stdin.write(keys);
    }
  });
  const killer = setTimeout(() => child.kill('SIGKILL'), 20_000);
  return new Promise((resolve) =>
    child.on('close', (code) => {
      clearTimeout(killer);
      resolve({ code, out });
    }),
  );
}

describe('console on a terminal', { concurrency: true }, () => {
  const skipScript = !hasScript && 'util-linux script is missing';

  it('says how to quit; Ctrl-] quits without the verdict: exit 7', { skip: skipScript }, async () => {
    const { code, out } = await onTerminal([waiting], HELP, '\x1d');
    assert.equal(code, 7, out);
    assert.match(out, /kavu-sim: the console is this terminal: Ctrl-\] quits/);
    assert.match(out, /kavu-sim: quit \(Ctrl-\]\) without TEST SUCCEEDED after [\d.]+ ms emulated/);
  });

  it('Ctrl-C is a byte for the board, not a signal for the runner', { skip: skipScript }, async () => {
    // --no-xip-timing: the echo runs from cold flash slower than the bytes come (cli.test.js)
    const { code, out } = await onTerminal([echoImage(), '--no-xip-timing', '--expect', 'q'], '> ', '\x03q');
    assert.equal(code, 0, out);
    assert.ok(out.includes('> \x03q'), JSON.stringify(out));
    assert.match(out, /"q" seen; the run ended there/);
  });

  for (const ends of ['stdin', 'both']) {
    it(`a terminal that closes ends the run quietly: exit 9 (${ends === 'both' ? 'stdin and stdout' : 'stdin'} on it)`, { skip: !hasPython && 'python3 is missing' }, () => {
      const r = spawnSync('python3', ['-c', HANG_UP, ends, HELP, process.execPath, CLI, waiting], { encoding: 'latin1', timeout: 30_000 });
      assert.match(r.stdout, /^code=9\n/, r.stdout + r.stderr);
      assert.match(r.stdout, /kavu-sim: the (terminal closed its input|console had nowhere to go)|stdout was closed/);
      assert.doesNotMatch(r.stdout, /Error|Assertion|\n\s+at /);
    });
  }
});
