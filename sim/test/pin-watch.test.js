// Watching the pins: each change with its emulated time, whether the block
// driving it reports every change (SIO, PIO) or follows a timetable (a UART's
// TX, a clock output); waiting for levels and edges, measuring a square wave,
// and the value change dump the runner writes with --vcd.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Board } from '../src/board.js';
import { ctrl } from './io-bank0-addresses.js';
import { image, printThen, run } from './cli-support.js';

const RESETS_CLR = 0x4000f000;
const CLK_GPOUT_CTRL = (n) => 0x40008000 + 0xc * n;
const CLK_GPOUT_DIV = (n) => 0x40008004 + 0xc * n;
const GPOUT_ENABLE = 1 << 11;
const AUXSRC_CLK_SYS = 6 << 5;
const AUXSRC_CLK_REF = 10 << 5;
const FUNCSEL_GPCK = 8;
const SIO_OUT_XOR = 0xd000001c;
const SIO_OE_SET = 0xd0000024;

function bareBoard() {
  const board = new Board({ startInRam: true, entry: 0x20000001, quiet: true });
  board.write16(0x20000000, 0xe7fe);
  board.write32(RESETS_CLR, (1 << 5) | (1 << 8));
  return board;
}

// 8N1 at 115200 from 6.5 MHz: the image's IBRD 3, FBRD 34.
const chatter = image('watch-chatter', printThen('U', '1: b 1b'));

describe('clock outputs on their pins', () => {
  test('GPOUT0..3 on GPIO 21, 23, 24, 25 under FUNCSEL 8: a square wave of the generator\'s rate', () => {
    // [output, pin, source, divisor, source period in clk_sys cycles]
    for (const [n, pin, src, div] of [
      [0, 21, AUXSRC_CLK_SYS, 10],
      [3, 25, AUXSRC_CLK_SYS, 3],
      [1, 23, AUXSRC_CLK_REF, 4],
    ]) {
      const board = bareBoard();
      board.write32(ctrl(pin), FUNCSEL_GPCK);
      board.write32(CLK_GPOUT_DIV(n), div << 8);
      board.write32(CLK_GPOUT_CTRL(n), GPOUT_ENABLE | src);
      const m = board.measurePin(pin, { cycles: 5, timeoutMs: 1 });
      // clk_ref and clk_sys both run from the ring oscillator at power-up.
      assert.ok(Math.abs(m.periodNs - div * board.cycleNanos) < 1e-3, `GPOUT${n}: ${m.periodNs} ns`);
      assert.ok(Math.abs(m.duty - 0.5) < 1e-6);
      board.write32(CLK_GPOUT_CTRL(n), src); // disabled: held low
      assert.equal(board.models.ioBank0.pinLevel(pin), 0);
      assert.throws(() => board.waitForPin(pin, 'rise', { timeoutMs: 0.01 }), /not within 0.01 ms of emulated time; the pin is 0/);
    }
  });
});

describe('the watch API', () => {
  test('a UART\'s TX edges come at their exact bit times, without a report per bit', () => {
    const board = new Board({ elf: fs.readFileSync(chatter) });
    const watch = board.pinWatch(0);
    board.runUntil({ text: 'U' });
    board.runFor(board.nanos + 200_000);
    // The idle level once GPIO0 is the UART's; then 'U' (0x55), whose every bit differs from the one
    // before: the start bit, eight data bits LSB first, the stop bit.
    assert.deepEqual(watch.edges.map((e) => e.level).join(''), '10101010101');
    const times = watch.edges.slice(1).map((e) => e.nanos);
    const bitNs = (16 * (3 + 34 / 64) * 1e9) / 6.5e6;
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    for (const gap of gaps) assert.ok(Math.abs(gap - bitNs) < 1e-3, `gap ${gap} ns, a bit is ${bitNs}`);
    assert.equal(times[0], board.console.bytes[0].startUs * 1000, 'the start bit when the line says the byte began');
  });

  test('waitForPin returns at once on a level already there, and names a bad request', () => {
    const board = bareBoard();
    board.write32(ctrl(9), 5); // SIO
    board.write32(SIO_OE_SET, 1 << 9);
    assert.deepEqual(board.waitForPin(9, 0), { nanos: board.nanos, level: 0 });
    board.write32(SIO_OUT_XOR, 1 << 9);
    assert.equal(board.waitForPin(9, 1).level, 1);
    assert.throws(() => board.waitForPin(9, 'high'), /wait for 0, 1, 'rise', 'fall' or 'edge'/);
    assert.throws(() => board.pinWatch(30), /GPIO30 does not exist/);
    assert.throws(() => board.measurePin(9, { cycles: 2, timeoutMs: 0.05 }), /0 rising edges within 0.05 ms/);
  });
});

describe('--vcd', () => {
  test('writes every pin change in time order with its emulated time in ps', async () => {
    const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kavu-vcd-')), 'pins.vcd');
    const r = await run([chatter, '--expect', 'U', '--vcd', file]);
    assert.equal(r.code, 0, r.stderr);
    const vcd = fs.readFileSync(file, 'utf8');
    assert.match(vcd, /\$timescale 1ps \$end/);
    assert.match(vcd, /\$var wire 1 ! GPIO0 \$end/);
    assert.match(vcd, /\$var wire 1 > GPIO29 \$end/);
    const body = vcd.slice(vcd.indexOf('$enddefinitions'));
    const stamps = [...body.matchAll(/^#(\d+)$/gm)].map((m) => Number(m[1]));
    assert.deepEqual(stamps, [...stamps].sort((a, b) => a - b), 'times only grow');
    // GPIO0 ('!'): its TX edges, one bit time apart.
    const tx = [];
    let now = 0;
    for (const line of body.split('\n')) {
      if (line.startsWith('#')) now = Number(line.slice(1));
      else if (/^[01z]!$/.test(line) && now > 0) tx.push(now);
    }
    const bitPs = (16 * (3 + 34 / 64) * 1e12) / 6.5e6;
    assert.ok(tx.length >= 10, body.slice(0, 400));
    const last = tx.slice(-10);
    last.slice(1).forEach((t, i) => assert.ok(Math.abs(t - last[i] - bitPs) <= 1, `${t - last[i]} ps`));
    const unwritable = await run([chatter, '--expect', 'U', '--vcd', path.join(file, 'no', 'such')]);
    assert.equal(unwritable.code, 64);
    assert.match(unwritable.stderr, /--vcd .*cannot write the file/);
  });
});
