// The command-line runner on tiny images: exit codes, the status line, the
// options, the console through pipes, auto-start, and gdb attached over TCP.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { spawn } from 'node:child_process';
import { describe, it } from 'node:test';
import { Board } from '../src/board.js';
import { HANDLERS, ramElf } from './core-asm.js';
import { CLI, HELP, IDLE, REAL_ROM, echoImage, gdbSession, hasGdb, image, printThen, run, scratchFile } from './cli-support.js';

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

const echo = echoImage();

const lockup = image('lockup', '  udf #1', { handlers: HANDLERS.replace('hard_fault: b .', 'hard_fault: bkpt #0') });

const refusedImage = image('refused', IDLE, { corrupt: true });

// Reads a register that nothing emulates, then passes.
const unimplemented = image('unimplemented', `  ldr r0, =0x50400004
  ldr r0, [r0]
${printThen('TEST SUCCEEDED\n', IDLE)}`);

// Prints two lines, then spins with interrupts enabled: only a time limit or
// an expected text ends the run.
const chatter = image('chatter', printThen('one\ntwo\nthree\n', '1: b 1b'));

// Prints a line again and again.
const chatterForever = image('chatter-forever', printThen('', `4:adr r0, 5f
  bl puts
  b 4b
.align 2
5: .asciz "all work and no play\\n"
.align 2`));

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
      args: [lockup],
      code: 3,
      stderr: /core locked up after [\d.]+ ms emulated, pc 0x[0-9a-f]{8} \(hard_fault\): BKPT #0 with no debugger attached in the HardFault handler/,
      absent: /boot ROM's functions/,
    },
    {
      name: 'lockup with host input still to come: 3, at the time of the lockup, not of the last --send',
      args: [lockup, '--send', 'x@300'],
      code: 3,
      stderr: /core locked up after 6\.\d{3} ms emulated/,
    },
    {
      name: 'lockup with an event due beyond the time limit: still 3, not 4',
      args: [lockup, '--send', 'x@200', '--time-limit-ms', '100'],
      code: 3,
      stderr: /core locked up after 6\.\d{3} ms emulated/,
    },
    {
      name: 'lockup after reading the ROM\'s function table pointer from the stand-in: 3, and --bootrom named',
      args: [image('rom-table', '  movs r0, #0x14\n  ldrh r0, [r0]\n  udf #1', { handlers: HANDLERS.replace('hard_fault: b .', 'hard_fault: bkpt #0') })],
      env: { KAVU_BOOTROM: '' },
      code: 3,
      stderr: /BKPT #0 with no debugger attached in the HardFault handler.*\. The image used the boot ROM's functions \(it read the boot ROM at 0x00000014, pc 0x[0-9a-f]{8} \(_start\+0x2\)\), which the built-in stand-in does not have: run with --bootrom FILE \(or set KAVU_BOOTROM\)/,
    },
    {
      name: 'a call into the stand-in\'s empty ROM: --bootrom named',
      args: [image('rom-call', '  ldr r0, =0x101\n  blx r0', { handlers: HANDLERS.replace('hard_fault: b .', 'hard_fault: bkpt #0') })],
      env: { KAVU_BOOTROM: '' },
      code: 3,
      stderr: /The image used the boot ROM's functions \(it jumped into the boot ROM at 0x00000100, lr 0x[0-9a-f]{8} \(_start\+0x4\)\).*run with --bootrom FILE \(or set KAVU_BOOTROM\)/,
    },
    {
      name: 'emulated-time limit: 4',
      args: [image('spin', '1: adds r0, #1\n  b 1b'), '--time-limit-ms', '10'], // the boot ROM takes 6.5 ms
      code: 4,
      stderr: /emulated-time limit reached after 10\.000 ms emulated.*raise --time-limit-ms/,
      absent: /stand-in's boot alone/,
    },
    {
      name: 'a limit shorter than the boot: 4, and the status line says the boot took longer',
      args: [image('spin-short', '1: adds r0, #1\n  b 1b'), '--time-limit-ms', '5'],
      env: { KAVU_BOOTROM: '' },
      code: 4,
      stderr: /emulated-time limit reached after 6\.5\d\d ms emulated.*\. The built-in stand-in's boot alone takes 6\.5\d\d ms of emulated time \(as long as the chip's boot ROM takes\), more than --time-limit-ms 5: the image had not run yet\n$/,
    },
    {
      name: 'boot refused: 5',
      args: [refusedImage],
      code: 5,
      stderr: /boot refused: boot block CRC mismatch: computed 0x[0-9a-f]{8}, stored 0x[0-9a-f]{8}\. .*rebuild the image/,
    },
    { name: 'no image: 64', args: [], code: 64, stderr: /kavu-sim: no image given\n\nusage: kavu-sim IMAGE/ },
    { name: 'unknown option: 64', args: [startProtocol, '--fast'], code: 64, stderr: /unknown option --fast/ },
    { name: 'unknown I2C device: 64', args: [startProtocol, '--i2c0', 'flash'], code: 64, stderr: /--i2c0 flash: name a device, eeprom, sensor, stuck-sda/ },
    { name: 'reserved I2C address: 64', args: [startProtocol, '--i2c1', 'eeprom@0x7c'], code: 64, stderr: /a device's 7-bit address is 0x08\.\.0x77/ },
    { name: 'two devices at one I2C address: 64', args: [startProtocol, '--i2c0', 'eeprom@0x50', '--i2c0', 'sensor@0x50'], code: 64, stderr: /--i2c0 sensor: I2C0: a device already answers at 0x50/ },
    { name: 'unknown SPI device: 64', args: [startProtocol, '--spi1', 'sd-card'], code: 64, stderr: /--spi1 sd-card: name what answers on MISO, one of loopback, high, low/ },
    { name: 'bad number: 64', args: [startProtocol, '--time-limit-ms', 'soon'], code: 64, stderr: /--time-limit-ms needs a whole number/ },
    { name: 'missing file: 64', args: [scratchFile('none.elf', '') + '.gone'], code: 64, stderr: /no such file; build it first/ },
    {
      name: 'idle for good without the verdict: 7',
      args: [image('quiet', printThen('hello\n', IDLE))],
      code: 7,
      stdout: 'hello\n',
      stderr: /kavu-sim: idle for good without TEST SUCCEEDED after/,
    },
    {
      name: 'halted for good without the verdict: 7',
      args: [image('halt', printThen('bye\n', '  cpsid i\n  b .'))],
      code: 7,
      stderr: /halted for good \(spinning with interrupts masked\) without TEST SUCCEEDED/,
    },
    {
      name: 'a verdict other than the expected one: 7',
      args: [startProtocol, '--expect', 'READY'],
      code: 7,
      stderr: /TEST SUCCEEDED|idle for good without "READY"/,
    },
    {
      name: '--expect ends the run as soon as the text appeared: 0',
      args: [chatter, '--expect', 'two'],
      code: 0,
      stdout: 'one\ntwo',
      stderr: /"two" seen; the run ended there, after [\d.]+ ms emulated/,
    },
    {
      name: 'TEST FAILED before the expected text: 1',
      args: [image('fail-first', printThen('TEST FAILED\nlater\n', IDLE)), '--expect', 'later'],
      code: 1,
      stderr: /TEST FAILED seen; the run ended there/,
    },
    {
      name: '--strict: a register the emulator does not implement is an emulation error: 6',
      args: [unimplemented, '--strict'],
      code: 6,
      stdout: '',
      stderr: /emulation stopped after [\d.]+ ms emulated, pc .*: read of 0x50400004, a register of XIP_AUX that the emulator does not implement/,
    },
    {
      name: 'without --strict the same access is named on stderr and the run goes on: 0',
      args: [unimplemented],
      code: 0,
      stdout: 'TEST SUCCEEDED\n',
      stderr: /0x50400004[^]*TEST SUCCEEDED seen; idle for good/,
    },
    {
      name: 'the real boot ROM takes the USB boot path for a damaged boot block: 8',
      args: [refusedImage, '--bootrom', REAL_ROM],
      skip: !REAL_ROM && 'the boot ROM image is not there (../shared/rom)',
      code: 8,
      stdout: '',
      stderr: /kavu-sim: the boot ROM took the USB boot path at 0x[0-9a-f]{8}: the boot block .* fails its CRC check.*; stopped after [\d.]+ ms emulated, pc 0x[0-9a-f]{8}\n$/,
    },
    {
      name: 'KAVU_BOOTROM names the boot ROM when --bootrom does not: 8',
      args: [refusedImage],
      env: { KAVU_BOOTROM: REAL_ROM },
      skip: !REAL_ROM && 'the boot ROM image is not there (../shared/rom)',
      code: 8,
      stderr: /the boot ROM took the USB boot path/,
    },
    {
      name: 'the expected text may be the failure itself: 0',
      args: [image('fail-wanted', printThen('TEST FAILED\n', IDLE)), '--expect', 'TEST FAILED'],
      code: 0,
      stderr: /"TEST FAILED" seen; the run ended there/,
    },
  ];
  for (const c of cases) {
    it(c.name, { skip: c.skip }, async () => {
      const r = await run(c.args, c.input, c.env);
      assert.equal(r.code, c.code, r.stderr);
      if (c.stdout !== undefined) assert.equal(r.stdout, c.stdout);
      assert.match(r.stderr, c.stderr);
      if (c.absent) assert.doesNotMatch(r.stderr, c.absent);
    });
  }
});

describe('the console through pipes', { concurrency: true }, () => {
  it('stdin bytes go to the device, device bytes to stdout', async () => {
    // --no-xip-timing: the fixture echoes from cold flash on the ring oscillator
    // (some 90 µs a line), slower than the bytes come; this is about the pipes.
    const r = await run([echo, '--no-xip-timing', '--expect', 'q'], 'abc\x00\xffq');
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

// The usage errors a user meets: one line saying what is wrong (and for a bad
// option the usage text after it), exit code 64.
describe('usage errors', { concurrency: true }, () => {
  const elf = fs.readFileSync(startProtocol);
  const farAway = Buffer.from(elf);
  const phoff = farAway.readUInt32LE(28);
  farAway.writeUInt32LE(0x30000000, phoff + 12); // the first segment's load address
  const cases = [
    { args: [startProtocol, '--gdb', '70000'], stderr: /--gdb 70000 is out of range for a TCP port number: use 0\.\.65535/ },
    { args: [startProtocol, '--gdb', 'x'], stderr: /--gdb needs a TCP port number >= 0/ },
    { args: [startProtocol, '--bootrom', scratchFile('short.rom', Buffer.alloc(1000))], stderr: /bootrom: \S+short\.rom is 1000 bytes, but the boot ROM is 16384 \(16 KiB\).*\(named by --bootrom\)/, oneLine: true },
    { args: [startProtocol, '--bootrom', scratchFile('x', '') + '.gone'], stderr: /bootrom: cannot read \S+\.gone \(ENOENT\).*\(named by --bootrom\)/, oneLine: true },
    { args: [startProtocol], env: { KAVU_BOOTROM: scratchFile('long.rom', Buffer.alloc(20000)) }, stderr: /long\.rom is 20000 bytes.*\(named by the KAVU_BOOTROM environment variable\)/, oneLine: true },
    { args: [scratchFile('far.elf', farAway)], stderr: /ELF segment 0 at 0x30000000 .* lies outside flash .* and SRAM/, oneLine: true },
    { args: [scratchFile('ram.elf', ramElf('.global _start\n_start: b .'))], stderr: /ram\.elf: the image holds nothing for flash: it is linked to run from SRAM/, oneLine: true },
    { args: [scratchFile('empty.bin', '')], stderr: /the image file is empty; build it/, oneLine: true },
    { args: [startProtocol, '--pin', '30=1@0'], stderr: /--pin 30=1@0: the pin must be a GPIO number 0\.\.29/ },
    { args: [startProtocol, '--pin', '3=2@0'], stderr: /--pin 3=2@0: the level must be 0, 1 or z/ },
    { args: [startProtocol, '--pin', '3=1'], stderr: /--pin needs GPIO=LEVEL@MS/ },
    { args: [startProtocol, '--adc', '25=1@0'], stderr: /--adc 25=1@0: the pin must be an ADC input, GPIO 26\.\.29/ },
    { args: [startProtocol, '--adc', '26=x@0'], stderr: /--adc 26=x@0: the voltage must be a number of volts >= 0/ },
    { args: [startProtocol, '--adc', '26=1'], stderr: /--adc needs GPIO=VOLTS@MS/ },
    { args: [startProtocol, '--temp', 'warm'], stderr: /--temp warm: give the temperature as a number of degrees Celsius/ },
    { args: [startProtocol, '--temp'], stderr: /--temp needs a temperature in degrees Celsius, e\.g\. --temp 40/ },
    { args: [startProtocol, '--send', 's@-1'], stderr: /--send s@-1: the time after '@' must be a number of ms >= 0/ },
    { args: [startProtocol, '--send', '\\q@1'], stderr: /--send: unknown escape \\q/ },
    { args: [startProtocol, '--send', '@1'], stderr: /--send @1: there is no text before '@'/ },
    { args: [startProtocol, '--expect'], stderr: /--expect needs the text to wait for, e\.g\. --expect 'TEST SUCCEEDED'/ },
    { args: [startProtocol, '--send'], stderr: /--send needs TEXT@MS, the text to type and when, e\.g\. --send 's\\r@100'/ },
    { args: [startProtocol, '--pin'], stderr: /--pin needs GPIO=LEVEL@MS, e\.g\. --pin 2=1@50/ },
    { args: [startProtocol, '--bootrom'], stderr: /--bootrom needs the path of the 16 KiB boot ROM image, e\.g\. --bootrom / },
  ];
  for (const c of cases) {
    it(`${c.args.slice(1).join(' ') || c.args[0]}${c.env ? ' with KAVU_BOOTROM' : ''}`, async () => {
      const r = await run(c.args, '', c.env);
      assert.equal(r.code, 64, r.stderr);
      assert.match(r.stderr, c.stderr);
      if (c.oneLine) assert.equal(r.stderr.trimEnd().split('\n').length, 1, r.stderr);
      else assert.match(r.stderr, /\n\nusage: kavu-sim IMAGE/);
      assert.equal(r.stdout, '');
    });
  }

  it('--help lists every exit code of the runner on stdout', async () => {
    const r = await run(['--help']);
    assert.equal(r.code, 0);
    for (const code of [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 64]) assert.match(r.stdout, new RegExp(`^  ${code} +\\S`, 'm'), `exit code ${code}`);
  });
});

describe('host input and output at emulated times', { concurrency: true }, () => {
  for (const send of ['s@10', '\\x73@10']) {
    it(`--send ${send} types the start key at 10 ms, --timestamps shows when each line began`, async () => {
      const r = await run([startProtocol, '--send', send, '--timestamps']);
      assert.equal(r.code, 0, r.stderr);
      const lines = r.stdout.split('\n');
      assert.deepEqual(lines.map((l) => l.replace(/^\[\d+\.\d{3}\] /, '')), [HELP, 'START', 'TEST SUCCEEDED', '']);
      const stamps = lines.slice(0, 3).map((l) => Number(/^\[(\d+\.\d{3})\] /.exec(l)?.[1]));
      assert.ok(stamps[0] < 10 && stamps[1] > 10, `the start came at 10 ms: ${stamps}`);
      assert.ok(stamps[1] < stamps[2], `${stamps}`);
    });
  }

  it('a timestamp is the emulated time of the line\'s first byte', async () => {
    const board = new Board({ elf: fs.readFileSync(chatter) });
    board.runUntil({ text: 'three\n' });
    const starts = [0, 4, 8].map((i) => (board.console.bytes[i].startUs / 1000).toFixed(3));
    const r = await run([chatter, '--timestamps', '--expect', 'three\n']);
    assert.equal(r.stdout, `[${starts[0]}] one\n[${starts[1]}] two\n[${starts[2]}] three\n`);
  });

  it('--send turns its escapes into bytes', async () => {
    const r = await run([echo, '--no-xip-timing', '--send', 'a\\r\\n\\t\\\\\\xff\\x00q@10', '--expect', 'q']); // as above
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, '> a\r\n\t\\\xff\x00q');
  });

  it('--send types at its time even before the device listens: what the UART missed is lost', async () => {
    const r = await run([echo, '--send', 'ab@0', '--send', 'q@10', '--expect', 'q']);
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout, /^> [^a]*q$/, 'the bytes sent at 0 ms, in the boot ROM, are not echoed');
  });
});

// Prints GPIO15's input level on a line of its own each time it changes.
const pinWatcher = image(
  'pin',
  `  bl uart_init
  ldr r4, =0xd0000004          @ SIO GPIO_IN
  movs r5, #2                  @ the level last printed: none yet
4:ldr r0, [r4]
  lsrs r0, r0, #15
  movs r1, #1
  ands r0, r1
  cmp r0, r5
  beq 4b
  mov r5, r0
  adds r0, #'0'
  bl putc
  movs r0, #'\\n'
  bl putc
  b 4b`,
);

describe('pins driven from outside', () => {
  it('--pin drives a pin at its time; z lets the pull-down of the pad decide again', async () => {
    const r = await run([pinWatcher, '--pin', '15=1@10', '--pin', '15=z@12', '--pin', '15=1@14.5', '--pin', '15=0@15', '--timestamps', '--time-limit-ms', '17']);
    assert.equal(r.code, 4, r.stderr);
    const lines = r.stdout.trimEnd().split('\n').map((l) => /^\[(\d+\.\d{3})\] ([01])$/.exec(l));
    assert.ok(lines.every(Boolean), r.stdout);
    assert.deepEqual(lines.map((m) => m[2]).join(''), '01010');
    // Each change shows up within one character time (87 µs at 115200 baud) and a few loop turns.
    [10, 12, 14.5, 15].forEach((ms, i) => {
      const at = Number(lines[i + 1][1]);
      assert.ok(at >= ms && at < ms + 0.15, `change ${i + 1} at ${at} ms, driven at ${ms} ms`);
    });
  });
});

describe('the console\'s reader going away', () => {
  it('a closed stdout ends the run quietly with exit 9', async () => {
    const child = spawn(process.execPath, [CLI, chatterForever], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.setEncoding('latin1').on('data', (d) => (stderr += d));
    let got = 0;
    child.stdout.on('data', (d) => {
      got += d.length;
      if (got >= 10) child.stdout.destroy(); // as `| head -c 10` does
    });
    const code = await new Promise((resolve) => child.on('close', resolve));
    assert.equal(code, 9, stderr);
    assert.match(stderr, /^kavu-sim: stdout was closed, so the console had nowhere to go; stopped after [\d.]+ ms emulated/);
    assert.doesNotMatch(stderr, /Error|\n\s+at /);
  });
});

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
    const r = await gdbSession(file, ['continue', 'print $r0', 'set $pc = $pc + 2', 'break stop_here', 'continue', 'print $r0', 'print/x $pc', 'detach']);
    assert.match(r.gdb, /SIGTRAP/);
    assert.match(r.gdb, /\$1 = 42/);
    assert.match(r.gdb, /Breakpoint 1, 0x[0-9a-f]+ in stop_here/);
    assert.match(r.gdb, /\$2 = 43/);
    assert.equal(r.code, 7, r.stderr);
    assert.match(r.stderr, /halted for good \(spinning with interrupts masked\) without TEST SUCCEEDED/);
  });
});
