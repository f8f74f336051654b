// XOSC model: magic enable values, BADWRITE, start-up delay in emulated time.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBoard, SET, CLEAR, XOR, XOSC_CTRL, XOSC_STATUS, XOSC_STARTUP } from './clocks-fake-board.js';

const STABLE = 0x80000000;
const BADWRITE = 0x01000000;
const ENABLED = 0x1000;
const ENABLE = 0xfab << 12;
const DISABLE = 0xd1e << 12;
const RANGE = 0xaa0;

describe('XOSC', () => {
  test('reset values: disabled, 1-15 MHz range, start-up delay 0xC4', () => {
    const board = new FakeBoard();
    assert.equal(board.read32(XOSC_CTRL), 0xaa0);
    assert.equal(board.read32(XOSC_STATUS), 0);
    assert.equal(board.read32(XOSC_STARTUP), 0xc4);
    assert.equal(board.models.xosc.outputHz, 0);
  });

  // Start-up delay: DELAY × 256 crystal periods, × 4 with X4.
  const delays = [
    { name: 'DELAY 47 (about 1 ms)', startup: 47, us: (47 * 256) / 12 },
    { name: 'the reset value 0xC4', startup: 0xc4, us: (0xc4 * 256) / 12 },
    { name: 'DELAY 47 with X4', startup: (1 << 20) | 47, us: (4 * 47 * 256) / 12 },
  ];
  for (const { name, startup, us } of delays) {
    test(`STATUS.STABLE comes ${us.toFixed(1)} µs after enabling with ${name}`, () => {
      const board = new FakeBoard();
      board.write32(XOSC_STARTUP, startup);
      board.write32(XOSC_CTRL, ENABLE | RANGE);
      const start = board.clock.micros;
      assert.equal(board.read32(XOSC_STATUS), ENABLED, 'ENABLED at once, not yet STABLE');
      board.advanceToUs(start + us - 0.01);
      assert.equal(board.read32(XOSC_STATUS) & STABLE, 0);
      assert.equal(board.models.xosc.outputHz, 0, 'no output before STABLE');
      board.advanceToUs(start + us + 1e-6);
      assert.equal(board.read32(XOSC_STATUS), (STABLE | ENABLED) >>> 0);
      assert.equal(board.models.xosc.outputHz, 12_000_000);
    });
  }

  test('0xD1E disables: STABLE and ENABLED drop and the output stops', () => {
    const board = new FakeBoard();
    board.write32(XOSC_STARTUP, 1);
    board.write32(XOSC_CTRL, ENABLE | RANGE);
    board.advanceUs(100);
    board.write32(XOSC_CTRL, DISABLE | RANGE);
    assert.equal(board.read32(XOSC_STATUS), 0);
    assert.equal(board.models.xosc.outputHz, 0);
    board.write32(XOSC_CTRL, ENABLE | RANGE);
    board.advanceUs(256 / 12 - 0.01);
    assert.equal(board.read32(XOSC_STATUS) & STABLE, 0, 'a restart waits the full delay again');
  });

  // An invalid field sets BADWRITE and keeps its old value; a valid field in the
  // same write still takes effect (the boot ROM's USB boot path writes 0xFAB000,
  // FREQ_RANGE 0, and the crystal starts on every Pico).
  const badWrites = [
    { name: 'ENABLE field 0', value: RANGE, ctrl: 0xaa0, starts: false },
    { name: 'ENABLE field 0xABC', value: (0xabc << 12) | RANGE, ctrl: 0xaa0, starts: false },
    { name: 'FREQ_RANGE 0x123 with a good ENABLE', value: ENABLE | 0x123, ctrl: ENABLE | RANGE, starts: true },
    { name: 'FREQ_RANGE 0xAA4 with a good ENABLE', value: ENABLE | 0xaa4, ctrl: ENABLE | RANGE, starts: true },
    { name: 'FREQ_RANGE 0 with a good ENABLE (the ROM\'s USB boot)', value: ENABLE, ctrl: ENABLE | RANGE, starts: true },
  ];
  for (const { name, value, ctrl, starts } of badWrites) {
    test(`CTRL write with ${name} sets BADWRITE and keeps the bad field`, () => {
      const board = new FakeBoard();
      board.write32(XOSC_CTRL, value);
      assert.equal(board.read32(XOSC_STATUS), starts ? BADWRITE | ENABLED : BADWRITE);
      assert.equal(board.read32(XOSC_CTRL), ctrl);
      board.advanceUs(20_000);
      assert.equal(board.models.xosc.outputHz, starts ? 12_000_000 : 0);
    });
  }

  test('BADWRITE is write-1-to-clear through the aliases, with the raw written bits', () => {
    const cases = [
      { name: 'plain write of 1', address: XOSC_STATUS, value: BADWRITE, left: 0 },
      { name: 'plain write of 0', address: XOSC_STATUS, value: 0, left: BADWRITE },
      { name: 'clear alias', address: XOSC_STATUS + CLEAR, value: BADWRITE, left: 0 },
      { name: 'set alias', address: XOSC_STATUS + SET, value: BADWRITE, left: 0 },
    ];
    for (const { name, address, value, left } of cases) {
      const board = new FakeBoard();
      board.write32(XOSC_CTRL, 0);
      board.write32(address, value);
      assert.equal(board.read32(XOSC_STATUS) & BADWRITE, left, name);
    }
  });

  test('STARTUP keeps DELAY[13:0] and X4 only, and takes alias writes', () => {
    const board = new FakeBoard();
    board.write32(XOSC_STARTUP, 0xffffffff);
    assert.equal(board.read32(XOSC_STARTUP), 0x103fff);
    board.write32(XOSC_STARTUP + XOR, 0x100000);
    assert.equal(board.read32(XOSC_STARTUP), 0x3fff);
  });

  test('a read-modify-write of ENABLE through the set alias keeps FREQ_RANGE', () => {
    const board = new FakeBoard();
    board.write32(XOSC_STARTUP, 1);
    board.write32(XOSC_CTRL + SET, ENABLE);
    board.advanceUs(100);
    assert.equal(board.read32(XOSC_STATUS), (STABLE | ENABLED) >>> 0);
    assert.equal(board.read32(XOSC_CTRL), (ENABLE | RANGE) >>> 0);
  });
});

describe('XOSC COUNT and DORMANT', () => {
  const XOSC_DORMANT = 0x40024008;
  const XOSC_COUNT = 0x4002401c;

  test('COUNT counts down at 12 MHz only while the crystal runs, and stops at 0', () => {
    const board = new FakeBoard();
    board.write32(XOSC_COUNT, 120);
    board.advanceUs(5);
    assert.equal(board.read32(XOSC_COUNT), 120, 'no crystal clock yet');
    board.write32(XOSC_STARTUP, 1);
    board.write32(XOSC_CTRL, ENABLE | RANGE);
    board.advanceUs(256 / 12 + 0.01);
    board.write32(XOSC_COUNT, 0x1ff); // 8 bits
    assert.equal(board.read32(XOSC_COUNT), 0xff);
    board.advanceUs(10.04); // 120 crystal cycles and a half
    assert.equal(board.read32(XOSC_COUNT), 0xff - 120);
    board.advanceUs(100);
    assert.equal(board.read32(XOSC_COUNT), 0);
  });

  // [value written, DORMANT afterwards, BADWRITE, run error]
  const writes = [
    [0x77616b65, 0x77616b65, false, false], // "wake"
    [0x12345678, 0, true, false],
    [0x636f6d61, 0x636f6d61, false, true], // "coma": dormant mode is not emulated
  ];
  for (const [value, back, bad, error] of writes) {
    test(`DORMANT <- 0x${value.toString(16)}: ${error ? 'an error of the run' : bad ? 'BADWRITE' : 'stored'}`, () => {
      const board = new FakeBoard();
      board.write32(XOSC_DORMANT, value);
      assert.equal(board.read32(XOSC_DORMANT), back);
      assert.equal((board.read32(XOSC_STATUS) & BADWRITE) !== 0, bad);
      assert.equal(board.errors.length, error ? 1 : 0);
      if (error) assert.match(board.errors[0], /XOSC: .*dormant mode.*not emulated/);
    });
  }
});
