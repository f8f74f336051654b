// The command line on firmware built by others, as a user runs it: the real
// boot ROM from --bootrom, timed console input (--send) and pin edges (--pin)
// at emulated times, --timestamps on stdout, and --expect ending the run.
// Skipped, saying why, when ../shared is not there.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { run } from '../sim/test/cli-support.js';
import { ROM_PATH, needsShared, sharedImage } from './shared_support.js';

/** stdout's lines as [ms, text], each with its --timestamps prefix taken apart. */
function stamped(stdout) {
  return stdout
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const m = /^\[(\d+\.\d{3})\] (.*)$/s.exec(line);
      assert.ok(m, `no timestamp on ${JSON.stringify(line)}`);
      return [Number(m[1]), m[2]];
    });
}

describe('others\' firmware through the command line', { concurrency: true }, () => {
  it('hello_serial: a line every 1001.3 ms, each stamped with its emulated time', { skip: needsShared('hello_serial') }, async () => {
    const r = await run([sharedImage('hello_serial'), '--bootrom', ROM_PATH, '--timestamps', '--time-limit-ms', '3100']);
    assert.equal(r.code, 4, r.stderr);
    const lines = stamped(r.stdout);
    assert.deepEqual(lines.map(([, text]) => text), Array(4).fill('Hello, world!\r'));
    // 1000 ms of sleep, the 15 bytes on the wire (1.302 ms), a few µs of code.
    for (let i = 1; i < lines.length; i++) {
      const gap = lines[i][0] - lines[i - 1][0];
      assert.ok(gap >= 1001.301 && gap <= 1001.36, `period ${gap.toFixed(3)} ms`);
    }
  });

  it('hello_usb with --console usb: the CDC port is stdout, --expect ends the run, the times are stamped', { skip: needsShared('hello_usb') }, async () => {
    const r = await run([sharedImage('hello_usb'), '--bootrom', ROM_PATH, '--strict', '--console', 'usb', '--timestamps', '--expect', 'world!\r\nHello', '--time-limit-ms', '3000']);
    assert.equal(r.code, 0, r.stderr);
    const lines = stamped(r.stdout);
    assert.equal(lines[0][1], 'Hello, world!\r');
    assert.ok(lines[1][0] - lines[0][0] > 999 && lines[1][0] - lines[0][0] < 1002, `period ${lines[1][0] - lines[0][0]} ms`);
    const bad = await run([sharedImage('hello_usb'), '--console', 'serial']);
    assert.equal(bad.code, 64);
    assert.match(bad.stderr, /--console serial: say uart .* or usb/);
  });

  it('hello_serial without --bootrom: the status line says the stand-in has no ROM functions and what to run', { skip: needsShared('hello_serial') }, async () => {
    const r = await run([sharedImage('hello_serial'), '--time-limit-ms', '100'], '', { KAVU_BOOTROM: '' });
    assert.equal(r.code, 3, r.stderr);
    assert.match(r.stderr, /core locked up .*The image used the boot ROM's functions \(it read the boot ROM at 0x00000014, .*\), which the built-in stand-in does not have: run with --bootrom FILE \(or set KAVU_BOOTROM\)/);
  });

  it('uart_advanced: typed text at 50 ms comes back shifted by one, and the run ends on it', { skip: needsShared('uart_advanced') }, async () => {
    const r = await run([sharedImage('uart_advanced'), '--bootrom', ROM_PATH, '--send', 'abc@50', '--expect', 'bcd']);
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout, /Hello, uart interrupts\r?\nbcd$/);
    assert.match(r.stderr, /"bcd" seen; the run ended there/);
  });

  it('hello_adc: --adc puts 3.3 V, then 1 V, on GPIO 26 at the times given', { skip: needsShared('hello_adc') }, async () => {
    const r = await run([sharedImage('hello_adc'), '--bootrom', ROM_PATH, '--strict', '--adc', '26=3.3@0', '--adc', '26=1@300', '--timestamps', '--time-limit-ms', '600']);
    assert.equal(r.code, 4, r.stderr);
    assert.deepEqual(stamped(r.stdout).map(([, text]) => text), [
      'ADC Example, measuring GPIO26\r',
      'Raw value: 0xfff, voltage: 3.299194 V\r',
      'Raw value: 0x4d9, voltage: 0.999829 V\r',
    ]);
  });

  it('hello_gpio_irq: each edge driven on GPIO 2 prints its line a few µs later', { skip: needsShared('hello_gpio_irq') }, async () => {
    const r = await run([sharedImage('hello_gpio_irq'), '--bootrom', ROM_PATH, '--pin', '2=1@50', '--pin', '2=0@60', '--timestamps', '--expect', 'EDGE_FALL\r\n']);
    assert.equal(r.code, 0, r.stderr);
    const lines = stamped(r.stdout);
    assert.deepEqual(lines.map(([, text]) => text), ['Hello GPIO IRQ\r', 'GPIO 2 EDGE_RISE\r', 'GPIO 2 EDGE_FALL\r']);
    // The first edge runs cold code: some 200 line fills from the flash at 56
    // cycles of 125 MHz, ~100 µs more than the second edge's warm path.
    for (const [i, edge, within] of [[1, 50, 0.2], [2, 60, 0.1]]) {
      assert.ok(lines[i][0] >= edge && lines[i][0] < edge + within, `line ${i} at ${lines[i][0]} ms for the edge at ${edge} ms`);
    }
  });
});
