// Firmware built by others that drives I2C and SPI, booted through the chip's
// own boot ROM with --strict: what it prints, and the bus timing a Pico shows.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootThroughRom, consoleLines, needsShared, sharedImage } from './shared_support.js';
import { Eeprom } from '../sim/src/models/i2c-devices.js';
import { run } from '../sim/test/cli-support.js';
import { ROM_PATH } from './shared_support.js';

const MS = 1e6; // ns

function boot(name, attach = () => {}) {
  const board = bootThroughRom(sharedImage(name), { strict: true });
  attach(board);
  return board;
}

function scan(attach) {
  const board = boot('i2c_bus_scan', attach);
  const conditions = [];
  board.models.i2c0.watchConditions((kind, nanos) => conditions.push({ kind, nanos }));
  const result = board.runUntil({ text: 'Done.' }, { timeoutUs: 200_000 });
  assert.equal(result.reason, 'text', board.describeState());
  const probes = [];
  for (let i = 0; i + 1 < conditions.length; i += 2) {
    assert.deepEqual([conditions[i].kind, conditions[i + 1].kind], ['start', 'stop']);
    probes.push((conditions[i + 1].nanos - conditions[i].nanos) / 1000);
  }
  const rows = board.console.text.split(/\r?\n/).filter((line) => /^[0-7]0 /.test(line));
  return { board, probes, rows };
}

describe('i2c_bus_scan', { skip: needsShared('i2c_bus_scan') }, () => {
  test('no device: a table of dots, one probe of at least 90 µs for every address not reserved', () => {
    const { probes, rows } = scan();
    assert.equal(rows.length, 8);
    for (const row of rows) assert.match(row, /^[0-7]0 (\.  ){15}\.\s*$/);
    assert.equal(probes.length, 128 - 16, 'addresses 0x00-0x07 and 0x78-0x7f are not probed');
    const shortest = Math.min(...probes);
    assert.ok(shortest >= 90, `the shortest probe took ${shortest.toFixed(2)} µs`);
    assert.ok(Math.max(...probes) < 120, `the longest probe took ${Math.max(...probes).toFixed(2)} µs`);
  });

  test('an EEPROM attached at 0x50 answers: @ there and only there', () => {
    const { rows } = scan((board) => board.models.i2c0.attach(new Eeprom({ address: 0x50 })));
    const marks = rows.flatMap((row, r) => row.slice(3).split(/\s+/).filter(Boolean).flatMap((c, col) => (c === '@' ? [r * 16 + col] : [])));
    assert.deepEqual(marks, [0x50]);
  });
});

describe('spi_master', { skip: needsShared('spi_master') }, () => {
  test('the 256-byte transfer takes about 2.05 ms on the pins; MISO pulled down reads 00s', () => {
    const board = boot('spi_master');
    const ready = board.runUntil({ text: 'f0 f1 f2' }, { timeoutUs: 500_000 });
    assert.equal(ready.reason, 'text', board.describeState());
    // CSn is GPIO 17: low from the first frame to the last.
    const io = board.models.ioBank0;
    let low = null;
    let high = null;
    for (let step = 0; step < 2000 && high === null; step++) {
      board.runFor(board.nanos + 5000);
      const level = io.pinLevel(17);
      if (level === 0 && low === null) low = board.nanos;
      if (level === 1 && low !== null) high = board.nanos;
    }
    assert.ok(low !== null && high !== null, 'CSn went low and back');
    const took = (high - low) / MS;
    assert.ok(took > 2.0 && took < 2.15, `the transfer took ${took.toFixed(3)} ms`);
    board.runUntil({ text: 'read page 0 from the MISO line:' }, { timeoutUs: 50_000 });
    board.runFor(board.nanos + 80 * MS);
    const lines = consoleLines(board).map((l) => l.text);
    const at = lines.findIndex((l) => l.includes('read page 0'));
    const page = lines.slice(at + 1, at + 17);
    assert.equal(page.length, 16);
    for (const line of page) assert.match(line, /^(00 ){15}00\s*$/);
  });
});

describe('uart_advanced under --strict', { skip: needsShared('uart_advanced') }, () => {
  test('its RX interrupt (with the receive timeout enabled beside it) still echoes each character plus one', () => {
    const board = boot('uart_advanced');
    assert.equal(board.runUntil({ text: 'Hello, uart interrupts' }, { timeoutUs: 1_000_000 }).reason, 'text');
    board.runFor(board.nanos + 10 * MS);
    const mark = board.console.text.length;
    board.console.send('abc');
    board.runFor(board.nanos + 10 * MS);
    assert.equal(board.console.text.slice(mark), 'bcd');
    assert.equal(board.unimplementedAccesses.length, 0);
  });
});

describe('devices from the command line', { skip: needsShared('i2c_bus_scan', 'spi_master') }, () => {
  test('--i2c0 eeprom@0x50 --i2c0 sensor: @ at 0x48 and 0x50; --spi0 high: MISO reads ff; --i2c0 stuck-sda: no answer, no crash', async () => {
    const [scanRun, spiRun, stuckRun] = await Promise.all([
      run([sharedImage('i2c_bus_scan'), '--bootrom', ROM_PATH, '--strict', '--i2c0', 'eeprom@0x50', '--i2c0', 'sensor', '--expect', 'Done.']),
      run([sharedImage('spi_master'), '--bootrom', ROM_PATH, '--strict', '--spi0', 'high', '--expect', 'ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff']),
      run([sharedImage('i2c_bus_scan'), '--bootrom', ROM_PATH, '--strict', '--i2c0', 'stuck-sda']),
    ]);
    // SDA held low: every probe loses arbitration, the program goes on and main returns (a lockup).
    assert.equal(stuckRun.code, 3, stuckRun.stderr);
    assert.match(stuckRun.stdout, /\n70 (\.  ){15}\.\s*\r?\nDone\./);
    assert.equal(scanRun.code, 0, scanRun.stderr);
    assert.match(scanRun.stdout, /\n40 (\.  ){8}@  /);
    assert.match(scanRun.stdout, /\n50 @  \./);
    assert.equal(spiRun.code, 0, spiRun.stderr);
    assert.match(spiRun.stdout, /read page 0 from the MISO line:\r?\nff ff/);
  });
});
