// Firmware built by others that starts core 1, booted through the chip's own
// boot ROM with every register access checked (--strict): the ROM's own code
// on core 1 serves the launch handshake, and each program shows what a Pico shows.
import { describe, it, test } from 'node:test';
import assert from 'node:assert/strict';
import { run } from '../sim/test/cli-support.js';
import { ROM_PATH, bootThroughRom, needsShared, sharedImage } from './shared_support.js';

const ROM_SIZE = 0x4000;

function boot(name) {
  return bootThroughRom(sharedImage(name), { strict: true });
}

describe('hello_multicore', { skip: needsShared('hello_multicore') }, () => {
  test('core 1 is launched through the ROM, the cores swap the flag word, and each says so', () => {
    const board = boot('hello_multicore');
    assert.equal(board.runUntil({ text: 'Hello, multicore!\r\n' }, { timeoutUs: 1_000_000 }).reason, 'text');
    assert.ok(board.cores[1].core.PC < ROM_SIZE, 'core 1 still waits in the ROM');
    const one = 'Its all gone well on core 1!';
    const zero = "It's all gone well on core 0!";
    board.runUntil({ text: one }, { timeoutUs: 100_000 });
    board.runFor(board.nanos + 10e6);
    const rest = board.console.text.slice('Hello, multicore!\r\n'.length);
    assert.ok(rest === one + zero || rest === zero + one, JSON.stringify(rest));
    assert.ok(board.cores[1].core.PC >= ROM_SIZE, 'core 1 runs the image');
    assert.equal(board.cores[0].lastLockup?.reason, 'lockup', "core 0's main returned into BKPT: its lockup");
    assert.deepEqual(board.unimplementedAccesses, []);
  });
});

describe('multicore_fifo_irqs', { skip: needsShared('multicore_fifo_irqs') }, () => {
  test("each core takes its FIFO interrupt and reads the other's word", () => {
    const board = boot('multicore_fifo_irqs');
    const line = "Irq handlers should have rx'd some stuff - core 0 got 123, core 1 got 321!\r\n";
    assert.equal(board.runUntil({ text: line }, { timeoutUs: 1_000_000 }).reason, 'text');
    assert.equal(board.console.text, `Hello, multicore_fifo_irqs!\r\n${line}`);
    assert.deepEqual(board.unimplementedAccesses, []);
  });
});

describe('the multicore images through the command line', { concurrency: true }, () => {
  it('hello_multicore with --strict: both cores report; the status line says core 0 locked up after main', { skip: needsShared('hello_multicore') }, async () => {
    const r = await run([sharedImage('hello_multicore'), '--bootrom', ROM_PATH, '--strict', '--time-limit-ms', '100']);
    assert.equal(r.code, 4, r.stderr); // core 1 runs on after core 0's lockup: the time limit ends the run
    assert.match(r.stdout, /^Hello, multicore!\r?\n/);
    assert.ok(r.stdout.includes('Its all gone well on core 1!') && r.stdout.includes("It's all gone well on core 0!"), r.stdout);
    assert.match(r.stderr, /core 0 locked up at pc 0x[0-9a-f]+ \(isr_hardfault\): BKPT #0 with no debugger attached in the HardFault handler/);
  });

  it('multicore_fifo_irqs with --strict ends on its line', { skip: needsShared('multicore_fifo_irqs') }, async () => {
    const r = await run([sharedImage('multicore_fifo_irqs'), '--bootrom', ROM_PATH, '--strict', '--expect', 'core 1 got 321!']);
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout, /core 0 got 123, core 1 got 321!/);
  });
});
