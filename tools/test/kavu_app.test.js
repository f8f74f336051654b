// Applications of one's own: ./kavu new writes a folder that builds on its
// own (an import file and kavu_add_app), ./kavu run DIR builds and runs it,
// and it starts main at once: no start prompt, no stack report.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { kavu, scratchDir } from './kavu_support.js';

const scratch = scratchDir();

/** The emulated times (ms) of the LED lines of a run with --led. */
const ledChanges = (stderr) => [...stderr.matchAll(/^kavu-sim: LED (on|off) at ([\d.]+) ms$/gm)].map((m) => [m[1], Number(m[2])]);

describe('./kavu new NAME DIR, then ./kavu run DIR', () => {
  const dir = join(scratch, 'apps', 'hello');
  test('the skeleton builds, prints its line at once and blinks the LED every 500 ms', () => {
    const made = kavu(['new', 'hello', dir]);
    assert.equal(made.code, 0, made.stderr);
    assert.match(made.stderr, /wrote .*hello\/ .*\.\/kavu run .*hello builds it/);
    assert.equal(readFileSync(join(dir, 'CMakeLists.txt'), 'latin1'),
      'cmake_minimum_required(VERSION 3.25)\ninclude(kavu_import.cmake)\nproject(hello C CXX ASM)\nkavu_add_app(hello main.cpp)\n');
    const { code, stdout, stderr } = kavu(['run', dir, '--time-limit-ms', '1600', '--led']);
    assert.equal(code, 4, `runs until the time limit; stderr:\n${stderr}`);
    assert.match(stdout, /^main\(\): This is KAVU! \(Version: [^)]+\)\nhello: the LED changes every 500 ms\n$/, 'no start prompt, no stack report');
    const changes = ledChanges(stderr);
    assert.deepEqual(changes.map(([state]) => state), ['on', 'off', 'on'], stderr);
    // the first tick 500 ms after main starts (boot 6.5 ms, 2 ms steps), then every 500 ms
    assert.ok(changes[0][1] > 506 && changes[0][1] < 540, `first change at ${changes[0][1]} ms`);
    for (let i = 1; i < changes.length; i++) assert.ok(Math.abs(changes[i][1] - changes[i - 1][1] - 500) <= 2, stderr);
    assert.ok(existsSync(join(dir, 'build', 'hello.uf2')), 'the UF2 for a real Pico beside the .elf');
  });

  const refusals = [
    { args: ['new', '9lives', join(scratch, 'x')], says: /'9lives' cannot name an image/ },
    { args: ['new'], says: /new takes NAME and a folder DIR at most/ },
    { args: ['new', 'taken', scratch], says: /exists and is not empty/ },
  ];
  for (const { args, says } of refusals) {
    test(`./kavu ${args.join(' ').replace(scratch, 'SCRATCH')}: 64`, () => {
      const { code, stderr } = kavu(args);
      assert.equal(code, 64, stderr);
      assert.match(stderr, says);
    });
  }

  test('a folder whose CMakeLists.txt adds no application: 64, and what to write', () => {
    const empty = join(scratch, 'no-app');
    mkdirSync(empty);
    writeFileSync(join(empty, 'CMakeLists.txt'), 'cmake_minimum_required(VERSION 3.25)\nproject(none NONE)\n');
    const { code, stderr } = kavu(['run', empty]);
    assert.equal(code, 64, stderr);
    assert.match(stderr, /builds no image: its CMakeLists.txt must call kavu_add_app\(NAME SOURCES\.\.\.\)/);
  });
});

test('the example in apps/ runs by its name and by its folder', () => {
  for (const image of ['blink', 'apps/blink']) {
    const { code, stdout, stderr } = kavu(['run', image, '--time-limit-ms', '600', '--led']);
    assert.equal(code, 4, stderr);
    assert.match(stdout, /\nblink: the LED changes every 500 ms\n$/);
    assert.deepEqual(ledChanges(stderr).map(([state]) => state), ['on'], image);
  }
});
