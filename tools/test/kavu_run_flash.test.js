// The kavu command's flash (onto a folder standing in for a Pico's drive; 12
// when there is none) and run (stdout is the console and nothing else; an
// image by name or path).
import { spawn, spawnSync } from 'node:child_process';
import { closeSync, copyFileSync, existsSync, mkdirSync, openSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { delimiter, join } from 'node:path';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ROOT, kavu, scratchDir } from './kavu_support.js';

const HELP_LINE = 'Help: Press s to start test, r to print it is ready\n';
const scratch = scratchDir();
const hasSocat = spawnSync('socat', ['-V']).status === 0;

describe('flash copies the UF2 onto a Pico drive in BOOTSEL mode', () => {
  const uf2 = (name) => readFileSync(join(ROOT, 'build', 'fw', `${name}.uf2`));

  test('--to DIR, the folder where the drive is mounted', () => {
    const drive = join(scratch, 'drive-given');
    mkdirSync(drive);
    writeFileSync(join(drive, 'INFO_UF2.TXT'), 'UF2 Bootloader v3.0\nBoard-ID: RPI-RP2\n');
    const { code, stderr } = kavu(['flash', '--to', drive]);
    assert.equal(code, 0, stderr);
    assert.deepEqual(readFileSync(join(drive, 'periph_timer_periodic.uf2')), uf2('periph_timer_periodic'));
    assert.match(stderr, /copied build\/fw\/periph_timer_periodic\.uf2 to /);
  });

  test('an .elf, .hex or .bin path, alone in its folder: converted, the same blocks as the build writes', () => {
    const alone = join(scratch, 'images-alone');
    mkdirSync(alone);
    for (const ext of ['elf', 'hex', 'bin', 'uf2']) {
      const file = join(alone, `kernel_threads.${ext}`);
      copyFileSync(join(ROOT, 'build', 'fw', `kernel_threads.${ext}`), file);
      const drive = join(scratch, `drive-${ext}`);
      mkdirSync(drive);
      writeFileSync(join(drive, 'INFO_UF2.TXT'), 'UF2 Bootloader v3.0\n');
      const { code, stderr } = kavu(['flash', file, '--to', drive]);
      assert.equal(code, 0, stderr);
      assert.deepEqual(readdirSync(drive).sort(), ['INFO_UF2.TXT', 'kernel_threads.uf2'], ext);
      assert.ok(readFileSync(join(drive, 'kernel_threads.uf2')).equals(uf2('kernel_threads')), `${ext}: the build's UF2`);
    }
  });

  test('what run refuses, flash refuses with the same code: 64', () => {
    const drive = join(scratch, 'drive-refusing');
    mkdirSync(drive);
    writeFileSync(join(drive, 'INFO_UF2.TXT'), 'UF2 Bootloader v3.0\n');
    const bad = join(scratch, 'not-an-image.elf');
    writeFileSync(bad, 'just text\n');
    for (const command of ['flash', 'run']) {
      const args = command === 'flash' ? ['flash', bad, '--to', drive] : ['run', bad];
      const { code, stderr } = kavu(args);
      assert.equal(code, 64, `${command}; stderr:\n${stderr}`);
      assert.match(stderr, /not-an-image\.elf is named \.elf but does not start like one/, command);
    }
    assert.deepEqual(readdirSync(drive), ['INFO_UF2.TXT'], 'nothing copied');
  });

  test('a named image onto the drive found under the mount points', () => {
    const roots = join(scratch, 'media');
    const drive = join(roots, 'user', 'RPI-RP2');
    mkdirSync(drive, { recursive: true });
    writeFileSync(join(drive, 'INFO_UF2.TXT'), 'UF2 Bootloader v3.0\n');
    const { code, stderr } = kavu(['flash', 'kernel_threads'], { env: { KAVU_MOUNT_ROOTS: `/nonexistent:${roots}` } });
    assert.equal(code, 0, stderr);
    assert.deepEqual(readFileSync(join(drive, 'kernel_threads.uf2')), uf2('kernel_threads'));
  });

  test('no drive mounted: exit 12 and how to get one', () => {
    const empty = join(scratch, 'no-media');
    mkdirSync(empty);
    const { code, stderr } = kavu(['flash'], { env: { KAVU_MOUNT_ROOTS: empty } });
    assert.equal(code, 12, stderr);
    assert.match(stderr, /no Pico in BOOTSEL mode found .*Hold BOOTSEL.*--to DIR/);
  });

  test('--to a folder that does not exist: exit 12, as for any folder that is not a drive', () => {
    const { code, stdout, stderr } = kavu(['flash', '--to', join(scratch, 'no-such-drive')]);
    assert.equal(code, 12, stderr);
    assert.match(stderr, /--to \S+no-such-drive: no such folder, so no Pico drive there\. Hold BOOTSEL/);
    assert.equal(stdout, '');
  });

  test('no drive, but a board on its USB console: its port is opened at 1200 baud and closed, then the drive is waited for', { skip: !hasSocat && 'needs socat for a pseudo-terminal' }, () => {
    const empty = join(scratch, 'no-media-port');
    mkdirSync(empty);
    const link = join(scratch, 'acm');
    const socat = spawn('socat', ['-d', '-d', `pty,raw,echo=0,link=${link}`, 'pty,raw,echo=0'], { stdio: 'ignore' });
    try {
      for (let i = 0; i < 100 && !existsSync(link); i++) spawnSync('sleep', ['0.02']);
      const { code, stderr } = kavu(['flash'], { env: { KAVU_MOUNT_ROOTS: empty, KAVU_USB_PORTS: link, KAVU_BOOTSEL_WAIT_S: '1' } });
      assert.equal(code, 12, stderr);
      assert.match(stderr, /asking the board on \S+acm to reboot into BOOTSEL \(its port opened at 1200 baud and closed\)/);
      assert.match(stderr, /no drive appeared within 1 s/);
      assert.match(spawnSync('stty', ['-F', link, 'speed']).stdout.toString(), /^1200/);
    } finally {
      socat.kill();
    }
  });

  test('--to a folder that is not a Pico drive: exit 12, and how to get one', () => {
    const { code, stdout, stderr } = kavu(['flash', '--to', scratch]);
    assert.equal(code, 12, stderr);
    assert.match(stderr, /--to \S+: no INFO_UF2\.TXT there, so it is not the drive of a Pico in BOOTSEL mode\. Hold BOOTSEL, plug the Pico in, release: a drive RPI-RP2 appears; .*--to DIR/);
    assert.equal(stdout, '');
  });
});

test('./kavu run: stdout is the console, an up-to-date build says nothing', () => {
  kavu(['build']);
  const { code, stdout, stderr } = kavu(['run']);
  assert.equal(code, 0, stderr);
  assert.ok(stdout.startsWith(`${HELP_LINE}START\nmain(): This is KAVU!`), stdout.slice(0, 200));
  assert.match(stdout, /TEST SUCCEEDED\n\{ "threads": \[.*\]\}\n$/);
  assert.doesNotMatch(stdout, /kavu|\[ *\d+%\]|Built target/, 'no build or status line on stdout');
  assert.equal(stderr.split('\n').filter((line) => line && !line.startsWith('kavu-sim: ')).join('\n'), '',
    'stderr holds only the emulator\'s status line');
});

describe('./kavu run IMAGE: a name is built and run, a path runs as it is, options go on', () => {
  const cases = [
    ['kernel_threads'],
    ['build/fw/kernel_threads.uf2'],
    [join(ROOT, 'build', 'fw', 'kernel_threads.elf')],
  ];
  for (const [image] of cases) {
    test(image, () => {
      const { code, stdout, stderr } = kavu(['run', image, '--time-limit-ms', '5']);
      assert.equal(code, 4, `the emulator's time limit; stderr:\n${stderr}`);
      assert.match(stderr, /^kavu-sim: emulated-time limit reached after [\d.]+ ms emulated/m);
      assert.equal(stdout, '', 'the image says nothing in its first 5 ms');
    });
  }
});

test('./kavu run > /dev/full: one line on stderr, exit 13', { skip: !existsSync('/dev/full') && 'no /dev/full here' }, () => {
  const full = openSync('/dev/full', 'w');
  const run = spawnSync(join(ROOT, 'kavu'), ['run', 'build/fw/kernel_threads.uf2', '--time-limit-ms', '40'], {
    cwd: ROOT, stdio: ['ignore', full, 'pipe'], encoding: 'latin1', timeout: 60_000,
  });
  closeSync(full);
  assert.equal(run.status, 13, run.stderr);
  assert.match(run.stderr, /^kavu-sim: writing the console to stdout failed \(ENOSPC, no space left on device\): free some space or send stdout elsewhere; stopped after [\d.]+ ms emulated/);
  assert.equal(run.stderr.trim().split('\n').length, 1, `one line:\n${run.stderr}`);
});

test('./kavu run needs none of the tools only the tests use (socat, QEMU, clang, gdb)', () => {
  const testOnly = new Set(['socat', 'qemu-system-arm', 'clang', 'clang++', 'gdb-multiarch', 'apt-get']);
  const bin = join(scratch, 'bin-without-test-tools');
  mkdirSync(bin);
  for (const dir of process.env.PATH.split(delimiter)) {
    if (!existsSync(dir)) continue;
    for (const name of readdirSync(dir)) {
      if (testOnly.has(name) || existsSync(join(bin, name))) continue;
      symlinkSync(join(dir, name), join(bin, name));
    }
  }
  writeFileSync(join(bin, 'apt-get'), '#!/bin/sh\necho "apt-get: no network here" >&2\nexit 100\n', { mode: 0o755 });
  for (const image of ['kernel_threads', 'build/fw/kernel_threads.uf2']) {
    const { code, stderr } = kavu(['run', image, '--time-limit-ms', '5'], { env: { PATH: bin } });
    assert.equal(code, 4, `${image}: runs to its time limit; stderr:\n${stderr}`);
  }
  const setup = kavu(['setup'], { env: { PATH: bin } });
  assert.equal(setup.code, 11, 'setup still installs the test tools');
  assert.match(setup.stderr, /socat/);
});
