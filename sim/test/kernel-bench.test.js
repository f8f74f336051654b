// The benchmark (bench/run.js) runs on the built images and measures every
// figure it lists. No value is judged here: the figures are for reading.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const RUNNER = join(ROOT, 'bench', 'run.js');
const BUILD_DIR = process.env.KAVU_BUILD_DIR ?? join(ROOT, 'build', 'fw');
const IMAGES = ['bench_small', 'bench_alarm', 'bench_services', 'periph_timer_periodic'];
const CYCLE_FIGURES = [
  'switch', 'switch from a handler', 'mutex wake', 'alarm -> thread, busy', 'alarm -> thread, idle, woken blocked last',
  'alarm -> thread, idle, another blocked last', 'alarm -> callback', 'alarm -> callback, idle',
  'alarm -> callback, no reset', 'semaphore post -> thread', 'message send -> receiver', 'send-and-reply round trip',
  'mailbox put from a handler -> thread, busy', 'sleep ends -> thread, busy', 'owned mutex unlock -> waiter',
  'thread flags set -> waiter',
];
// Figures measured once, without a stepped path: counts, µs, and the masked window.
const SINGLE_FIGURES = {
  'alarms while asleep 1 s': 'interrupts', 'sleep-until drift, 10,000 periods': 'µs', 'longest masked window, 8 waiters': 'cycles',
  'alarm -> callback, cold': 'cycles', 'alarm -> thread, busy, cold': 'cycles',
};
const FIGURES = [...CYCLE_FIGURES, ...Object.keys(SINGLE_FIGURES)];
const SIZES = ['size, small', 'size, application'];
// the release form's small image, when its build is beside this one (./kavu build --release)
const BUILT_SIZES = existsSync(join(`${BUILD_DIR}-release`, 'CMakeCache.txt')) ? [...SIZES, 'size, small, release'] : SIZES;
const ROUNDS = 16;

const bench = (...args) => spawnSync(process.execPath, [RUNNER, '--build-dir', BUILD_DIR, ...args], { encoding: 'utf8' });
const missing = IMAGES.filter((name) => !existsSync(join(BUILD_DIR, `${name}.elf`)));
const skip = missing.length ? `not built: ${missing.join(', ')} (./kavu build)` : false;

describe('the benchmark', () => {
  it('measures every figure, both sizes and the emulator speed (--json)', { skip }, () => {
    const run = bench('--json', '--rounds', String(ROUNDS), '--speed-runs', '1');
    assert.equal(run.status, 0, run.stderr);
    const report = JSON.parse(run.stdout);
    assert.deepEqual(report.figures.map((f) => f.name), FIGURES);
    for (const f of report.figures) {
      if (f.name in SINGLE_FIGURES) {
        assert.equal(f.unit, SINGLE_FIGURES[f.name], f.name);
        assert.ok(f.samples.length === 1 && Number.isInteger(f.samples[0]) && f.samples[0] >= 0, `${f.name}: ${f.samples}`);
        continue;
      }
      assert.equal(f.samples.length, f.name === 'switch' ? 2 * ROUNDS : ROUNDS, f.name);
      assert.ok(f.samples.every((s) => Number.isInteger(s) && s > 0), `${f.name}: ${f.samples}`);
      assert.ok(f.min <= f.median && f.median <= f.max, `${f.name}: ${f.min} ${f.median} ${f.max}`);
      // The stepped round is put down to the board's table of charges; cycles
      // it cannot place mean a charge missing there or a step misread here.
      assert.ok(f.charges.length > 0 && f.charges.every((c) => c.count > 0), `${f.name}: ${JSON.stringify(f.charges)}`);
      assert.equal(f.stepped.explained, f.stepped.cycles, `${f.name}: the charges account for ${f.stepped.explained} of ${f.stepped.cycles} cycles`);
    }
    assert.deepEqual(report.sizes.map((s) => s.name), BUILT_SIZES);
    for (const s of report.sizes) assert.match(s.line, new RegExp(`^${s.image}: flash ${s.flash} B .*RAM ${s.ram} B`));
    assert.ok(report.speed.ratio > 0);
    assert.deepEqual(report.failures, []);
  });

  it('prints one table row per figure and size', { skip }, () => {
    const run = bench('--rounds', String(ROUNDS), '--speed-runs', '0');
    assert.equal(run.status, 0, run.stderr);
    for (const name of CYCLE_FIGURES) assert.match(run.stdout, new RegExp(`^${name} +\\d+ +\\d+(\\.5)? +\\d+ +\\d+\\.\\d\\d$`, 'm'));
    for (const name of Object.keys(SINGLE_FIGURES)) assert.match(run.stdout, new RegExp(`^${name} +\\d+ +\\d+ +\\d+ +(\\d+\\.\\d\\d|\\(\\S+\\))$`, 'm'));
    for (const name of BUILT_SIZES) assert.match(run.stdout, new RegExp(`^${name} +flash \\d+ B, RAM \\d+ B`, 'm'));
  });

  it('exits 1 naming each figure it could not measure', () => {
    const empty = mkdtempSync(join(tmpdir(), 'kavu-bench-'));
    try {
      const run = spawnSync(process.execPath, [RUNNER, '--build-dir', empty, '--speed-runs', '0'], { encoding: 'utf8' });
      assert.equal(run.status, 1);
      for (const name of [...FIGURES, ...SIZES]) {
        assert.match(run.stderr, new RegExp(`^bench: ${name} could not be measured: .+\\.elf is missing: build the images with \\./kavu build$`, 'm'));
      }
    } finally {
      rmSync(empty, { recursive: true, force: true });
    }
  });
});
