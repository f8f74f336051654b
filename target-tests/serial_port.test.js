// The on-target harness's serial-port mode (KAVU_SERIAL_PORT) against the
// emulated board behind a pseudo-terminal pair (socat): the board restarts
// after every run, as a real one does when its reset button is pressed, so
// the harness meets both a board that has been running for a while (with
// old output waiting in the port) and one that is just booting.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { closeSync, existsSync, mkdtempSync, openSync, readSync, rmSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { SerialDevice } from './device.js';
import { ROOT, imagePath } from './support.js';

const HELP_LINE = 'Help: Press s to start test, r to print it is ready\n';
const hasSocat = spawnSync('socat', ['-V']).status === 0;
const PAUSE = new Int32Array(new SharedArrayBuffer(4));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The application on the emulated board behind `<dir>/tty`, rebooting after each run. */
async function startBoard(dir) {
  const port = join(dir, 'tty');
  const sim = `node ${join(ROOT, 'sim', 'bin', 'kavu-sim.js')} ${imagePath('periph_timer_periodic')} --no-auto-start`;
  // wait-slave: the board starts once the port is opened, as on power-up
  const socat = spawn('socat', [`PTY,link=${port},rawer,wait-slave`, `SYSTEM:while true; do ${sim}; done`], {
    detached: true, stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  socat.stderr.on('data', (chunk) => { log += chunk; });
  for (let waited = 0; !existsSync(port); waited += 10) {
    if (waited > 10_000 || socat.exitCode !== null) throw new Error(`socat did not create ${port}: ${log}`);
    await sleep(10);
  }
  return { port, stop: () => { try { process.kill(-socat.pid, 'SIGTERM'); } catch { /* gone already */ } } };
}

/** Holds the port open between the harness's sessions and plays the earlier user. */
class Keeper {
  constructor(port) {
    // the port's settings are shared: the same as the harness's
    execFileSync('stty', ['-F', port, 'raw', '-echo', 'min', '0', 'time', '0']);
    this.fd = openSync(port, 'r+');
    this.text = '';
  }

  readUntil(expected, limitMs = 10_000) {
    const end = Date.now() + limitMs;
    const buf = Buffer.alloc(4096);
    while (!this.text.includes(expected)) {
      if (Date.now() > end) throw new Error(`no ${JSON.stringify(expected)} in ${JSON.stringify(this.text)}`);
      const n = readSync(this.fd, buf, 0, buf.length, null);
      if (n > 0) this.text += buf.toString('latin1', 0, n);
      else Atomics.wait(PAUSE, 0, 0, 10);
    }
  }

  send(text) {
    writeSync(this.fd, Buffer.from(text, 'latin1'));
  }

  close() {
    closeSync(this.fd);
  }
}

describe('serial-port mode against the emulated board on a pseudo-terminal', { skip: !hasSocat && 'socat is missing (./kavu setup installs it)' }, () => {
  let dir;
  let board;
  let keeper;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'kavu-serial-'));
    board = await startBoard(dir);
  });
  // opened by whichever test comes first (a name pattern may pick any)
  const keepPortOpen = () => { keeper ??= new Keeper(board.port); };
  after(() => {
    keeper?.close();
    board?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  test('a board reset as the harness connects: "r" until it is up and says READY', async () => {
    const device = new SerialDevice(board.port); // the board boots now
    keepPortOpen();
    try {
      assert.equal(await device.readUntil(HELP_LINE, { limitMs: 2000 }), HELP_LINE);
      assert.equal(device.text, HELP_LINE);
      const from = device.mark();
      await device.send('r');
      assert.equal(await device.readUntil('READY\n', { from, limitMs: 2000 }), 'READY\n');
    } finally {
      device.close();
    }
  });

  test('a board that has been running: old output is dropped, the checks start at one help line', async () => {
    keepPortOpen();
    keeper.send('xr'); // answers nobody reads: a help line and READY wait in the port
    keeper.readUntil('READY\n');
    keeper.send('xr');
    await sleep(100);
    const device = new SerialDevice(board.port);
    try {
      assert.equal(await device.readUntil(HELP_LINE, { limitMs: 2000 }), HELP_LINE);
      assert.equal(device.text, HELP_LINE, 'nothing from before the harness connected');
    } finally {
      device.close();
    }
  });

  test("the application's own console checks pass through the port", () => {
    // each check opens the port anew; the board restarts after the first one's run
    keepPortOpen();
    const env = { ...process.env, KAVU_SERIAL_PORT: board.port };
    delete env.NODE_TEST_CONTEXT; // a test run of its own, reporting in TAP
    const run = spawnSync(process.execPath, ['--test', '--test-reporter=tap', join(ROOT, 'target-tests', 'app.test.js')], {
      env, encoding: 'latin1', timeout: 120_000,
    });
    assert.equal(run.status, 0, run.stdout.slice(-3000) + run.stderr);
    assert.match(run.stdout, /^# pass 2$/m, 'both device checks ran and passed');
    assert.match(run.stdout, /^# fail 0$/m);
  });
});
