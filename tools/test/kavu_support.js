// What the command tests share: the kavu script run as a user runs it, and a
// scratch folder that goes when the test file ends.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

/** A fresh scratch folder, removed after the calling test file. */
export function scratchDir() {
  const dir = mkdtempSync(join(tmpdir(), 'kavu-command-'));
  after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** Runs ./kavu ARGS without a terminal; its exit code, stdout and stderr. */
export function kavu(args, { cwd = ROOT, env = {}, script = join(ROOT, 'kavu') } = {}) {
  const run = spawnSync(script, args, {
    cwd, env: { ...process.env, KAVU_TEST_PATTERN: '', ...env }, stdio: ['ignore', 'pipe', 'pipe'],
    encoding: 'latin1', timeout: 120_000,
  });
  return { code: run.status, stdout: run.stdout, stderr: run.stderr };
}
