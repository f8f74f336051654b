// The flash chip's program, erase, identification, power-down and reset
// commands, driven at its pins (chip select and one clock per bit). Facts from
// the chip's datasheet: 0x02 programs 1-256 bytes, wrapping in the page, bits
// only 1 -> 0, only when chip select rises on a byte boundary; erases need chip
// select right after the address; all need WEL, keep BUSY and clear WEL; while
// BUSY only status reads answer; IDs EF 40 15 (0x9F), EF 14 (0x90), 14 (0xAB);
// 0xB9 powers down until 0xAB; 0x66 then 0x99 resets.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FlashChip, FLASH_PAGE_PROGRAM_NANOS } from '../src/models/flash-chip.js';
import { FakeClock } from './clocks-fake-board.js';
import { Board } from '../src/board.js';
import { ramProgram } from './core-asm.js';

const SIZE = 0x40000;

function chipWith(fill = 0xff) {
  const clock = new FakeClock();
  const data = new Uint8Array(SIZE).fill(fill);
  const chip = new FlashChip({ data, status2: 0x02, clock });
  return { chip, clock, data };
}

// One chip-select period: every byte MSB first on DI; returns the bytes on DO.
// `extraClocks` clocks a few more bits after the last byte (a misframed command).
function spi(chip, bytes, { extraClocks = 0 } = {}) {
  chip.select();
  const reply = [];
  for (const byte of bytes) {
    let got = 0;
    for (let bit = 7; bit >= 0; bit--) got = (got << 1) | ((chip.cycle(((byte >>> bit) & 1) | 0xe) >>> 1) & 1);
    reply.push(got);
  }
  for (let i = 0; i < extraClocks; i++) chip.cycle(0xf);
  chip.deselect();
  return reply;
}

const status1 = (chip) => spi(chip, [0x05, 0])[1];
const addr = (a) => [(a >>> 16) & 0xff, (a >>> 8) & 0xff, a & 0xff];

describe('identification', () => {
  // [what is sent, what comes back after the command and address/dummy bytes]
  const cases = [
    ['JEDEC ID', [0x9f, 0, 0, 0, 0], [0xef, 0x40, 0x15, 0xff], 1],
    ['manufacturer/device, address 0', [0x90, 0, 0, 0, 0, 0, 0, 0], [0xef, 0x14, 0xef, 0x14], 4],
    ['manufacturer/device, address 1', [0x90, 0, 0, 1, 0, 0], [0x14, 0xef], 4],
    ['device ID', [0xab, 0, 0, 0, 0, 0], [0x14, 0x14], 4],
    ['unique ID', [0x4b, 0, 0, 0, 0, ...new Array(9).fill(0)], [0xd1, 0x6a, 0x30, 0x24, 0x8b, 0x17, 0x5c, 0x42, 0xff], 5],
    ['status 3', [0x15, 0], [0x60], 1],
  ];
  for (const [name, sent, reply, skip] of cases) {
    test(`${name}: ${reply.map((b) => b.toString(16)).join(' ')}`, () => {
      const { chip } = chipWith();
      assert.deepEqual(spi(chip, sent).slice(skip), reply);
    });
  }
});

describe('page program', () => {
  test('needs WEL; ANDs into the page, wraps inside it; BUSY for tPP, then WEL clears', () => {
    const { chip, clock, data } = chipWith();
    spi(chip, [0x02, ...addr(0x100), 0x00]);
    assert.equal(data[0x100], 0xff, 'without WEL nothing is programmed');
    data[0x1fe] = 0x0f;
    spi(chip, [0x06]);
    spi(chip, [0x02, ...addr(0x1fe), 0xf5, 0x33, 0x44]);
    assert.equal(status1(chip), 0x03, 'BUSY and WEL');
    assert.equal(data[0x1fe], 0x0f, 'not yet');
    clock.advance(FLASH_PAGE_PROGRAM_NANOS - 1000);
    assert.equal(status1(chip) & 1, 1);
    clock.advance(1000);
    assert.equal(status1(chip), 0);
    assert.deepEqual([data[0x1fe], data[0x1ff], data[0x100], data[0x200]], [0x05, 0x33, 0x44, 0xff]);
  });

  test('of more than 256 bytes the last 256 count; a select rising mid-byte drops the program', () => {
    const { chip, clock, data } = chipWith();
    spi(chip, [0x06]);
    const bytes = Array.from({ length: 260 }, (_, i) => i & 0xff);
    spi(chip, [0x02, ...addr(0x300), ...bytes]);
    clock.advance(FLASH_PAGE_PROGRAM_NANOS);
    assert.deepEqual([data[0x300], data[0x303], data[0x304], data[0x3ff]], [0x00, 0x03, 0x04, 0xff]);
    spi(chip, [0x06]);
    spi(chip, [0x02, ...addr(0x400), 0x00], { extraClocks: 3 });
    clock.advance(FLASH_PAGE_PROGRAM_NANOS);
    assert.equal(data[0x400], 0xff);
    assert.equal(status1(chip) & 2, 2, 'WEL stays: nothing started');
  });
});

describe('erase', () => {
  // [command, address, first and last byte erased, busy ms]
  const erases = [
    [0x20, 0x1234, 0x1000, 0x1fff, 45],
    [0x52, 0x19000, 0x18000, 0x1ffff, 120],
    [0xd8, 0x2ffff, 0x20000, 0x2ffff, 150],
  ];
  for (const [cmd, at, first, last, ms] of erases) {
    test(`0x${cmd.toString(16)} at 0x${at.toString(16)} erases 0x${first.toString(16)}..0x${last.toString(16)} after ${ms} ms`, () => {
      const { chip, clock, data } = chipWith(0x00);
      spi(chip, [0x06]);
      spi(chip, [cmd, ...addr(at)]);
      clock.advance(ms * 1e6 - 1000);
      assert.equal(data[first], 0x00, 'not before the end of the cycle');
      assert.equal(spi(chip, [0x9f, 0])[1], 0xff, 'busy: only status reads answer');
      clock.advance(1000);
      assert.deepEqual([data[first - 1], data[first], data[last], data[last + 1]], [0x00, 0xff, 0xff, 0x00]);
      assert.equal(status1(chip), 0);
    });
  }

  test('chip erase with 0xC7 or 0x60; none without WEL or with clocks after the address', () => {
    for (const cmd of [0xc7, 0x60]) {
      const { chip, clock, data } = chipWith(0x00);
      spi(chip, [0x06]);
      spi(chip, [cmd]);
      clock.advance(5e9);
      assert.ok(data.every((b) => b === 0xff), `0x${cmd.toString(16)}`);
    }
    const { chip, clock, data } = chipWith(0x00);
    spi(chip, [0x20, ...addr(0)]);
    spi(chip, [0x06]);
    spi(chip, [0x20, ...addr(0)], { extraClocks: 1 });
    clock.advance(50e6);
    assert.equal(data[0], 0x00);
  });
});

describe('power-down and reset', () => {
  test('0xB9 leaves only 0xAB obeyed; 0xAB wakes the chip', () => {
    const { chip } = chipWith();
    spi(chip, [0xb9]);
    assert.deepEqual(spi(chip, [0x9f, 0, 0, 0]).slice(1), [0xff, 0xff, 0xff]);
    assert.equal(spi(chip, [0x05, 0])[1], 0xff, 'not even status');
    spi(chip, [0xab]);
    assert.deepEqual(spi(chip, [0x9f, 0]).slice(1), [0xef]);
  });

  test('0x66 then 0x99 clears WEL; 0x99 alone or after another command does nothing', () => {
    const { chip } = chipWith();
    // [sequence after write enable, WEL afterwards]
    const cases = [
      [[[0x66], [0x99]], 0],
      [[[0x99]], 2],
      [[[0x66], [0x05, 0], [0x99]], 2],
    ];
    for (const [sequence, wel] of cases) {
      spi(chip, [0x06]);
      for (const bytes of sequence) spi(chip, bytes);
      assert.equal(status1(chip) & 2, wel, JSON.stringify(sequence));
      spi(chip, [0x04]);
    }
  });

  test('0x0B reads after 8 dummy clocks; 0x31 and 0x11 write status 2 and 3', () => {
    const { chip, clock, data } = chipWith();
    data.set([0x12, 0x34], 0x80);
    assert.deepEqual(spi(chip, [0x0b, ...addr(0x80), 0, 0, 0]).slice(5), [0x12, 0x34]);
    spi(chip, [0x06]);
    spi(chip, [0x31, 0x00]);
    clock.advance(10e6);
    assert.equal(spi(chip, [0x35, 0])[1], 0x00);
    spi(chip, [0x06]);
    spi(chip, [0x11, 0xff]);
    clock.advance(10e6);
    assert.equal(spi(chip, [0x15, 0])[1], 0x64, 'WPS and the drive strength bits');
  });
});

describe('snapshots', () => {
  test('a snapshot in the middle of a program cycle or an ID read restores both exactly', () => {
    const board = new Board({ elf: ramProgram('.thumb_func\nmain: b main'), startInRam: true });
    const chip = board.flash;
    board.models.ssi.findChip(); // attaches the chip to emulated time
    spi(chip, [0x06]);
    spi(chip, [0x02, ...addr(0x500), 0x5a]);
    const snap = board.snapshot();
    board.runFor(board.nanos + FLASH_PAGE_PROGRAM_NANOS + 1000);
    assert.equal(board.flashData[0x500], 0x5a);
    board.restore(snap);
    assert.deepEqual([board.flashData[0x500], status1(chip)], [0xff, 0x03], 'back to busy, not yet programmed');
    board.runFor(board.nanos + FLASH_PAGE_PROGRAM_NANOS + 1000);
    assert.equal(board.flashData[0x500], 0x5a);

    const readByte = () => {
      let got = 0;
      for (let bit = 0; bit < 8; bit++) got = (got << 1) | ((chip.cycle(0xf) >>> 1) & 1);
      return got;
    };
    chip.select();
    for (let bit = 7; bit >= 0; bit--) chip.cycle(((0x9f >>> bit) & 1) | 0xe);
    assert.equal(readByte(), 0xef);
    const mid = board.snapshot();
    assert.equal(readByte(), 0x40);
    board.restore(mid);
    assert.deepEqual([readByte(), readByte()], [0x40, 0x15]);
    chip.deselect();
  });
});
