// Shared by the command-line and gdb tests: tiny console images built from
// assembly, the runner as a child process, and gdb-multiarch in batch mode
// against the runner's gdb server.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { flashImage, UART_LIB, VECTORS, HANDLERS } from './core-asm.js';

export const CLI = fileURLToPath(new URL('../bin/kavu-sim.js', import.meta.url));
export const HELP = 'Help: Press s to start test, r to print it is ready';
export const IDLE = '3: wfi\n  b 3b';
export const GDB = 'gdb-multiarch';
export const hasGdb = spawnSync(GDB, ['--version']).status === 0;

// The chip's own boot ROM, kept outside the repository; tests that need it skip without it.
const ROM_FILE = fileURLToPath(new URL('../../../shared/rom/rp2040-bootrom-B1.bin', import.meta.url));
export const REAL_ROM = process.env.KAVU_BOOTROM || (fs.existsSync(ROM_FILE) ? ROM_FILE : null);

const DIR = fs.mkdtempSync(path.join(os.tmpdir(), 'kavu-cli-'));

/** An image file (.elf, or .bin with a damaged boot block) of `body` after _start. */
export function image(name, body, { handlers = HANDLERS, corrupt = false, data = '' } = {}) {
  const { elf, bin } = flashImage(`
${VECTORS}
.thumb_func
.global _start
_start:
${body}
  .ltorg
${handlers}
${UART_LIB}
${data}`);
  if (corrupt) {
    bin[8] ^= 0xff;
    const file = path.join(DIR, `${name}.bin`);
    fs.writeFileSync(file, bin);
    return file;
  }
  const file = path.join(DIR, `${name}.elf`);
  fs.writeFileSync(file, elf);
  return file;
}

/** A scratch file with `bytes`, for images and ROMs the runner must refuse. */
export function scratchFile(name, bytes) {
  const file = path.join(DIR, name);
  fs.writeFileSync(file, bytes);
  return file;
}

/** Sets up the UART, prints `text`, then goes on with `after`. */
export const printThen = (text, after) => `
  bl uart_init
  adr r0, 1f
  bl puts
  b 2f
.align 2
1: .asciz ${JSON.stringify(text)}
.align 2
2:
${after}`;

/** An image that echoes every byte after a "> " prompt until "q". */
export function echoImage() {
  return image(
    'echo',
    printThen(
      '> ',
      `4:bl getc
  push {r0}
  bl putc
  pop {r0}
  cmp r0, #'q'
  bne 4b
${IDLE}`,
    ),
  );
}

/** Runs the runner with `args`, stdin fed `input` and closed; resolves { code, stdout, stderr }. */
export function run(args, input = '', env = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [CLI, ...args], { timeout: 20_000, env: { ...process.env, KAVU_BOOTROM: '', ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('latin1').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('latin1').on('data', (d) => (stderr += d));
    child.on('close', (code) => resolve({ code, stdout, stderr }));
    child.stdin.end(Buffer.from(input, 'latin1'));
  });
}

/**
 * The runner serving gdb on a free port for `file`, and gdb-multiarch running
 * `commands` in batch mode against it; the runner's stdin gives `input`, then
 * ends. Resolves { gdb, code, stdout, stderr }:
 * gdb's output, the runner's exit code, console and status line.
 */
export async function gdbSession(file, commands, { simArgs = [], input = '', timeoutMs = 30_000 } = {}) {
  const sim = spawn(process.execPath, [CLI, file, '--gdb', '0', ...simArgs], { stdio: ['pipe', 'pipe', 'pipe'] });
  sim.stdin.end(Buffer.from(input, 'latin1')); // the console's input ends there: an image waiting for more is idle
  let stdout = '';
  let stderr = '';
  sim.stdout.setEncoding('latin1').on('data', (d) => (stdout += d));
  const exited = new Promise((resolve) => sim.on('close', (code) => resolve(code)));
  const port = await new Promise((resolve, reject) => {
    sim.stderr.setEncoding('latin1').on('data', (d) => {
      stderr += d;
      const m = /127\.0\.0\.1:(\d+)/.exec(stderr);
      if (m) resolve(Number(m[1]));
    });
    sim.on('close', () => reject(new Error(`the runner ended before serving gdb: ${stderr}`)));
  });
  const script = ['set pagination off', 'set confirm off', 'set width 0', `target remote 127.0.0.1:${port}`, ...commands];
  const gdb = spawn(GDB, ['-nx', '-batch', ...script.flatMap((c) => ['-ex', c]), file], { stdio: ['ignore', 'pipe', 'pipe'] });
  let gdbOut = '';
  gdb.stdout.setEncoding('utf8').on('data', (d) => (gdbOut += d));
  gdb.stderr.setEncoding('utf8').on('data', (d) => (gdbOut += d));
  const killer = setTimeout(() => {
    gdb.kill('SIGKILL');
    sim.kill('SIGKILL');
  }, timeoutMs);
  await new Promise((resolve) => gdb.on('close', resolve));
  const code = await exited;
  clearTimeout(killer);
  return { gdb: gdbOut, code, stdout, stderr };
}
