// The command-line runner on tiny images: exit codes, the status line, the
// console through pipes, auto-start, and gdb attached over TCP.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, it } from 'node:test';
import { flashImage, UART_LIB, VECTORS, HANDLERS } from './core-asm.js';

const CLI = fileURLToPath(new URL('../bin/kavu-sim.js', import.meta.url));
const DIR = fs.mkdtempSync(path.join(os.tmpdir(), 'kavu-cli-'));
const HELP = 'Help: Press s to start test, r to print it is ready';


function image(name, body, { handlers = HANDLERS, corrupt = false } = {}) {
  const { elf, bin } = flashImage(`
${VECTORS}
.thumb_func
.global _start
_start:
${body}
  .ltorg
${handlers}
${UART_LIB}`);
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

const printThen = (text, after) => `
  bl uart_init
  adr r0, 1f
  bl puts
  b 2f
.align 2
1: .asciz ${JSON.stringify(text)}
.align 2
2:
${after}`;

const IDLE = '3: wfi\n  b 3b';

// Prints the help line, reads one byte: "s" passes, anything else fails.
const startProtocol = image(
  'start',
  printThen(
    `${HELP}\n`,
    `  bl getc
  cmp r0, #'s'
  bne 4f
  adr r0, 5f
  bl puts
${IDLE}
4:adr r0, 6f
  bl puts
  b 3b
.align 2
5: .asciz "START\\nTEST SUCCEEDED\\n"
.align 2
6: .asciz "TEST FAILED\\n"
.align 2`,
  ),
);

// Echoes every byte after a prompt until "q".
const echo = image(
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

// Prints the help line twice, then echoes what it receives.
const helpTwice = image(
  'help-twice',
  printThen(
    `${HELP}\n${HELP}\n`,
    `4:bl getc
  bl putc
  b 4b`,
  ),
);

function run(args, input = '') {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [CLI, ...args], { timeout: 20_000 });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('latin1').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('latin1').on('data', (d) => (stderr += d));
    child.on('close', (code) => resolve({ code, stdout, stderr }));
    child.stdin.end(Buffer.from(input, 'latin1'));
  });
}

describe('exit codes and the status line', { concurrency: true }, () => {
  const cases = [
    {
      name: 'TEST SUCCEEDED, then idle for good: 0',
      args: [startProtocol],
      code: 0,
      stdout: `${HELP}\nSTART\nTEST SUCCEEDED\n`,
      stderr: /TEST SUCCEEDED seen; idle for good after [\d.]+ ms emulated, pc 0x[0-9a-f]{8}/,
    },
    {
      name: 'TEST FAILED seen: 1',
      args: [startProtocol, '--no-auto-start'],
      input: 'x',
      code: 1,
      stdout: `${HELP}\nTEST FAILED\n`,
      stderr: /TEST FAILED seen; idle for good/,
    },
    {
      name: 'a kernel panic, then the power-off loop: 2',
      args: [image('panic', printThen('*** KAVU kernel panic:\nFAILED ASSERTION.\n\n*** halted.\n\n', '  cpsid i\n  b .'))],
      code: 2,
      stdout: '*** KAVU kernel panic:\nFAILED ASSERTION.\n\n*** halted.\n\n',
      stderr: /kernel panic seen; halted for good/,
    },
    {
      name: 'lockup: 3',
      args: [image('lockup', '  udf #1', { handlers: HANDLERS.replace('hard_fault: b .', 'hard_fault: bkpt #0') })],
      code: 3,
      stderr: /core locked up after [\d.]+ ms emulated, pc 0x[0-9a-f]{8} \(hard_fault\): BKPT #0 with no debugger attached in the HardFault handler/,
    },
    {
      name: 'emulated-time limit: 4',
      args: [image('spin', '1: adds r0, #1\n  b 1b'), '--time-limit-ms', '10'], // the boot ROM takes 6.5 ms
      code: 4,
      stderr: /emulated-time limit reached after 10\.000 ms emulated.*raise --time-limit-ms/,
    },
    {
      name: 'boot refused: 5',
      args: [image('refused', IDLE, { corrupt: true })],
      code: 5,
      stderr: /boot refused: boot block CRC mismatch: computed 0x[0-9a-f]{8}, stored 0x[0-9a-f]{8}\. .*rebuild the image/,
    },
    { name: 'no image: 64', args: [], code: 64, stderr: /kavu-sim: no image given\n\nusage: kavu-sim IMAGE/ },
    { name: 'unknown option: 64', args: [startProtocol, '--fast'], code: 64, stderr: /unknown option --fast/ },
    { name: 'bad number: 64', args: [startProtocol, '--time-limit-ms', 'soon'], code: 64, stderr: /--time-limit-ms needs a whole number/ },
    { name: 'missing file: 64', args: [path.join(DIR, 'none.elf')], code: 64, stderr: /no such file; build it first/ },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const r = await run(c.args, c.input);
      assert.equal(r.code, c.code, r.stderr);
      if (c.stdout !== undefined) assert.equal(r.stdout, c.stdout);
      assert.match(r.stderr, c.stderr);
    });
  }
});

describe('the console through pipes', { concurrency: true }, () => {
  it('stdin bytes go to the device, device bytes to stdout', async () => {
    const r = await run([echo, '--expect', 'q'], 'abc\x00\xffq');
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, '> abc\x00\xffq');
  });

  it('input sent before the device speaks waits for it instead of being lost', async () => {
    const r = await run([startProtocol, '--no-auto-start'], 's');
    assert.equal(r.stdout, `${HELP}\nSTART\nTEST SUCCEEDED\n`);
  });

  it('auto-start answers the help line with one "s", however often it comes', async () => {
    const r = await run([helpTwice]);
    assert.equal(r.stdout, `${HELP}\n${HELP}\ns`);
  });

  it('--no-auto-start leaves the start to the host', async () => {
    const r = await run([startProtocol, '--no-auto-start']);
    assert.equal(r.stdout, `${HELP}\n`);
    assert.equal(r.code, 7, 'idle for good, waiting for a start that never comes');
  });
});

const hasGdb = spawnSync('gdb-multiarch', ['--version']).status === 0;

describe('gdb', () => {
  it('attaches, halts on BKPT, reads registers, steps, uses breakpoints, detaches', { skip: !hasGdb && 'gdb-multiarch is not installed', timeout: 30_000 }, async () => {
    const file = image(
      'gdb',
      `  movs r0, #42
  bkpt #0
  movs r0, #43
.global stop_here
stop_here:
  cpsid i
  b .`,
    );
    const sim = spawn(process.execPath, [CLI, file, '--gdb', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    const port = await new Promise((resolve, reject) => {
      sim.stderr.on('data', (d) => {
        stderr += d;
        const m = /127\.0\.0\.1:(\d+)/.exec(stderr);
        if (m) resolve(Number(m[1]));
      });
      sim.on('exit', () => reject(new Error(`the runner ended: ${stderr}`)));
    });
    const exited = new Promise((resolve) => sim.on('exit', (code) => resolve(code)));
    const commands = [
      `target remote 127.0.0.1:${port}`,
      'continue',
      'print $r0',
      'set $pc = $pc + 2',
      'break stop_here',
      'continue',
      'print $r0',
      'print/x $pc',
      'detach',
    ];
    const gdb = spawnSync('gdb-multiarch', ['-nx', '-batch', ...commands.flatMap((c) => ['-ex', c]), file], {
      encoding: 'utf8',
      timeout: 20_000,
    });
    assert.match(gdb.stdout, /SIGTRAP/);
    assert.match(gdb.stdout, /\$1 = 42/);
    assert.match(gdb.stdout, /Breakpoint 1, 0x[0-9a-f]+ in stop_here/);
    assert.match(gdb.stdout, /\$2 = 43/);
    assert.equal(await exited, 7, stderr);
    assert.match(stderr, /halted for good \(spinning with interrupts masked\) without TEST SUCCEEDED/);
  });
});
