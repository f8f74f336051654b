// The kavu command's own exit codes: usage errors (64), a failed firmware
// build (10, never 1), a failed set-up (11).
import { copyFileSync, cpSync, existsSync, mkdirSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { delimiter, join } from 'node:path';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ROOT, kavu, scratchDir } from './kavu_support.js';

const scratch = scratchDir();

/** A source tree with the kavu script and its parts, the emulator without its tests and the given top-level files. */
function tree(name, files) {
  const dir = join(scratch, name);
  mkdirSync(join(dir, 'sim'), { recursive: true });
  mkdirSync(join(dir, 'tools'));
  for (const file of ['kavu', 'tools/test_report.mjs']) copyFileSync(join(ROOT, file), join(dir, file));
  cpSync(join(ROOT, 'tools', 'kavu'), join(dir, 'tools', 'kavu'), { recursive: true });
  for (const entry of readdirSync(join(ROOT, 'sim'))) {
    if (entry !== 'test') symlinkSync(join(ROOT, 'sim', entry), join(dir, 'sim', entry));
  }
  for (const [file, text] of Object.entries(files)) writeFileSync(join(dir, file), text);
  return dir;
}

describe('usage errors end with 64 and say what is wrong', () => {
  const cases = [
    { args: ['frobnicate'], says: /unknown command 'frobnicate'/ },
    { args: [], says: /usage: \.\/kavu COMMAND/ },
    { args: ['build', 'extra'], says: /kavu: build takes --release at most, not: extra\nusage:/ },
    { args: ['setup', 'now', 'please'], says: /kavu: setup takes no arguments, so 'now please' is not understood/ },
    { args: ['test', 'a', 'b'], says: /kavu: test takes one PATTERN at most, not: a b\nusage:/ },
    { args: ['run', 'no_such_image'], says: /no image named 'no_such_image'; the build makes: .*periph_timer_periodic/ },
    { args: ['run', 'missing/app.elf'], says: /no image file missing\/app\.elf/ },
    { args: ['run', '--no-such-option'], says: /unknown option --no-such-option/ },
    { args: ['flash', '--bogus'], says: /flash: unknown option --bogus/ },
    { args: ['flash', '--to'], says: /--to needs the folder/ },
  ];
  for (const { args, says } of cases) {
    test(`./kavu ${args.join(' ')}`, () => {
      const { code, stdout, stderr } = kavu(args);
      assert.equal(code, 64, `exit code; stderr:\n${stderr}`);
      assert.match(stderr, says);
      assert.equal(stdout, '', 'nothing on stdout');
    });
  }

  test('--help goes to stdout with exit 0 and lists every exit code', () => {
    const { code, stdout } = kavu(['--help']);
    assert.equal(code, 0);
    for (const n of [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 64]) {
      assert.match(stdout, new RegExp(`^ {2}${n}\\s`, 'm'), `exit code ${n} explained`);
    }
  });
});

describe('a firmware that does not build ends with 10, never 1', () => {
  const dir = tree('broken', {
    'CMakeLists.txt': [
      'cmake_minimum_required(VERSION 3.25)',
      'project(broken C)',
      'add_executable(periph_timer_periodic broken.c)',
      'file(WRITE ${CMAKE_BINARY_DIR}/images.txt "periph_timer_periodic\\n")',
      'add_custom_target(size)',
    ].join('\n'),
    'broken.c': 'int main(void) { return missing_symbol_here; }\n',
  });
  for (const args of [['build'], ['run'], ['run', 'periph_timer_periodic'], ['flash', '--to', dir]]) {
    test(`./kavu ${args.join(' ')}`, () => {
      writeFileSync(join(dir, 'INFO_UF2.TXT'), 'stand-in drive\n');
      const { code, stdout, stderr } = kavu(args, { script: join(dir, 'kavu'), cwd: dir });
      assert.equal(code, 10, `exit code; stderr:\n${stderr}`);
      assert.match(stderr, /broken\.c:1:\d+: error: .*missing_symbol_here/, 'the compiler error is shown');
      assert.match(stderr, /kavu: failed: cmake --build .* \(full log: build\/fw\/build\.log\)/);
      if (args[0] !== 'build') assert.equal(stdout, '', 'nothing on stdout');
    });
  }

  test('./kavu test: 10, and the compiler error in the list of failures', () => {
    const { code, stdout, stderr } = kavu(['test'], { script: join(dir, 'kavu'), cwd: dir });
    assert.equal(code, 10, `exit code; stdout:\n${stdout.slice(-2000)}\nstderr:\n${stderr}`);
    assert.match(stdout, /FAILED {3}firmware build \(\d+ s\)\n/);
    assert.match(stdout, /=== failed tests \(\d+\)\n {2}firmware build: build {2}\(broken\.c:1\)\n {6}.*missing_symbol_here/);
    assert.match(stdout, /\nkavu test: FAILED\ntotal: 0 passed, 0 failed, 0 skipped\n$/);
  });
});

test('a stage that runs out of time is named in the failure list and counted as failed', () => {
  const dir = tree('hanging', {
    'CMakeLists.txt': 'cmake_minimum_required(VERSION 3.25)\nproject(hanging NONE)\nexecute_process(COMMAND sleep 30)\n',
  });
  const { code, stdout } = kavu(['test'], { script: join(dir, 'kavu'), cwd: dir, env: { KAVU_STAGE_TIMEOUT: '2' } });
  assert.notEqual(code, 0);
  assert.match(stdout, /FAILED {3}firmware build \(\d+ s, time-out\)\n/);
  assert.match(stdout, /=== failed tests \(\d+\)\n {2}firmware build: stage time-out after 2 s\n {6}the tests still running then have no verdict/);
  assert.match(stdout, /\nkavu test: FAILED\ntotal: 0 passed, [1-9]\d* failed, 0 skipped\n$/);
});

test('npm says nothing when ./kavu installs the emulator\'s packages', () => {
  // an npm that prints its notices unless told not to, as npm does
  const dir = tree('fresh-packages', {});
  rmSync(join(dir, 'sim', 'node_modules'));
  const bin = join(scratch, 'bin-noisy-npm');
  mkdirSync(bin);
  writeFileSync(join(bin, 'npm'), [
    '#!/bin/sh',
    'case " $* " in *" --no-fund "*) ;; *) echo "N packages are looking for funding" ;; esac',
    'case " $* " in *" --no-audit "*) ;; *) echo "found 0 vulnerabilities" ;; esac',
    '[ -n "$NO_UPDATE_NOTIFIER" ] || case " $* " in *" --no-update-notifier "*) ;; *) echo "npm notice New major version of npm available!" >&2 ;; esac',
    'mkdir -p node_modules && touch node_modules/.package-lock.json',
  ].join('\n'), { mode: 0o755 });
  const { code, stdout, stderr } = kavu(['_call', 'install_sim_packages'], { script: join(dir, 'kavu'), cwd: dir, env: { PATH: `${bin}${delimiter}${process.env.PATH}` } });
  assert.equal(code, 0, stderr);
  assert.equal(stdout, '');
  assert.equal(stderr, 'kavu: installing the emulator\'s packages (npm ci in sim/)\n');
});

describe('a set-up that cannot install a missing tool ends with 11', () => {
  // PATH without cmake, and an apt-get that cannot reach its sources
  const bin = join(scratch, 'bin-without-cmake');
  mkdirSync(bin);
  for (const dir of process.env.PATH.split(delimiter)) {
    if (!existsSync(dir)) continue;
    for (const name of readdirSync(dir)) {
      if (name === 'cmake' || name === 'apt-get' || existsSync(join(bin, name))) continue;
      symlinkSync(join(dir, name), join(bin, name));
    }
  }
  // it talks on stdout as apt-get does: none of that may reach a run's stdout
  writeFileSync(join(bin, 'apt-get'), '#!/bin/sh\necho "Reading package lists..."\necho "apt-get: no network here" >&2\nexit 100\n', { mode: 0o755 });
  const env = { PATH: bin };
  for (const command of ['setup', 'build', 'run', 'test']) {
    test(`./kavu ${command}`, () => {
      const { code, stdout, stderr } = kavu([command], { env });
      assert.equal(code, 11, `exit code; stderr:\n${stderr}`);
      assert.match(stderr, /cmake/, 'names the missing package');
      assert.match(stderr, /apt-get update failed|as root|\.\/kavu setup/, 'says what to do');
      if (command !== 'test') assert.equal(stdout, '');
    });
  }
});

describe('the Node in use: 18 and newer run quietly, an older one is a set-up error', () => {
  // a node that answers every question with its major version
  const fakeNode = (major) => {
    const bin = join(scratch, `node-${major}`);
    mkdirSync(bin);
    writeFileSync(join(bin, 'node'), `#!/bin/sh\necho ${major}\n`, { mode: 0o755 });
    return { PATH: `${bin}${delimiter}${process.env.PATH}` };
  };
  test('Node 16: exit 11, and which Node to install', () => {
    const { code, stdout, stderr } = kavu(['setup'], { env: fakeNode(16) });
    assert.equal(code, 11, `exit code; stderr:\n${stderr}`);
    assert.match(stderr, /needs Node 18 or newer; on Debian 12, apt-get install nodejs gives Node 18/);
    assert.equal(stdout, '');
  });
  test('Node 18: nothing said', () => {
    const { code, stdout, stderr } = kavu(['setup'], { env: fakeNode(18) });
    assert.equal(code, 0, `exit code; stderr:\n${stderr}`);
    assert.equal(stderr + stdout, '');
  });
});

describe('the totals of ./kavu test count each test once', () => {
  const block = (indent, lines) => [`${indent}  ---`, ...lines.map((l) => `${indent}  ${l}`), `${indent}  ...`];
  const unmatched = (indent, n, name, type = []) => [
    `${indent}ok ${n} - ${name} # SKIP test name does not match pattern`,
    ...block(indent, ['duration_ms: 0.1', ...type]),
  ];
  const suite = ["type: 'suite'"];
  // what node's TAP reporter prints with --test-name-pattern=hello_serial
  const patterned = [
    'TAP version 13',
    ...unmatched('    ', 1, 'a passing run'),
    ...unmatched('    ', 2, 'start protocol'),
    'ok 1 - console', ...block('', ['duration_ms: 1', ...suite]),
    ...unmatched('', 2, 'power-on through the boot ROM', suite),
    ...unmatched('', 3, 'hello_timer', suite),
    'ok 4 - hello_serial # SKIP no ../shared', ...block('', ['duration_ms: 0.2']),
    'ok 5 - hello_serial prints', ...block('', ['duration_ms: 3']),
    '# tests 4', '# suites 3', '# pass 1', '# fail 0', '# skipped 3',
  ];
  const cases = [
    { name: 'suites left out by the pattern are no tests', log: patterned, totals: '1 0 1' },
    { name: 'a run without a pattern', log: ['ok 1 - a', '# pass 7', '# fail 2', '# skipped 1'], totals: '7 2 1' },
    { name: 'ctest', log: ['90% tests passed, 1 tests failed out of 10'], totals: '9 1 0' },
  ];
  for (const { name, log, totals } of cases) {
    test(name, () => {
      const file = join(scratch, `counts-${name.replace(/\W+/g, '-')}.log`);
      writeFileSync(file, `${log.join('\n')}\n`);
      const { code, stdout, stderr } = kavu(['_call', 'eval', `count_tests '${file}'; echo $PASSED_TESTS $FAILED_TESTS $SKIPPED_TESTS`]);
      assert.equal(code, 0, stderr);
      assert.equal(stdout.trim(), totals, 'passed failed skipped');
    });
  }
});
