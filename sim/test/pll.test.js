// PLL_SYS / PLL_USB model: lock conditions, lock time, output frequency.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  FakeBoard,
  release,
  startXosc,
  startPll,
  RESETS_RESET,
  SET,
  CLEAR,
  XOR,
  XOSC_CTRL,
  PLL_SYS,
  PLL_USB,
  PLL_CS,
  PLL_PWR,
  PLL_FBDIV_INT,
  PLL_PRIM,
} from './clocks-fake-board.js';
import { PLL_LOCK_NANOS } from '../src/models/pll.js';

const LOCK = 0x80000000;
const LOCK_US = PLL_LOCK_NANOS / 1000;
const PLL_BITS = (1 << 12) | (1 << 13);

function pllBoard({ crystal = true } = {}) {
  const board = new FakeBoard();
  release(board, PLL_BITS);
  if (crystal) startXosc(board);
  return board;
}

const locked = (board, base) => (board.read32(base + PLL_CS) & LOCK) !== 0;

function program(board, base, { refdiv = 1, fbdiv }) {
  board.write32(base + PLL_CS, refdiv);
  board.write32(base + PLL_FBDIV_INT, fbdiv);
  board.write32(base + PLL_PWR + CLEAR, 0x25); // PD, DSMPD, VCOPD
}

describe('PLL', () => {
  for (const [name, base, key] of [
    ['PLL_SYS', PLL_SYS, 'pllSys'],
    ['PLL_USB', PLL_USB, 'pllUsb'],
  ]) {
    test(`${name} reset values: powered down, unlocked, REFDIV 1, post dividers 7`, () => {
      const board = pllBoard();
      assert.deepEqual(
        [PLL_CS, PLL_PWR, PLL_FBDIV_INT, PLL_PRIM].map((offset) => board.read32(base + offset)),
        [0x1, 0x2d, 0, 0x77000],
      );
      assert.equal(board.models[key].outputHz, 0);
    });
  }

  test('locks the lock time after power-up with a legal set-up, not before', () => {
    const board = pllBoard();
    program(board, PLL_SYS, { fbdiv: 125 });
    assert.equal(board.read32(PLL_SYS + PLL_PWR), 0x8, 'only POSTDIVPD left set');
    board.advanceUs(LOCK_US - 0.01);
    assert.equal(locked(board, PLL_SYS), false);
    board.advanceUs(0.01);
    assert.equal(locked(board, PLL_SYS), true);
    assert.equal(board.read32(PLL_SYS + PLL_CS), (LOCK | 1) >>> 0);
  });

  // Set-ups that never lock, with the reason the state description must give.
  const noLock = [
    { name: 'FBDIV 15', setup: { fbdiv: 15 }, reason: /FBDIV_INT 15 is outside 16\.\.320/ },
    { name: 'FBDIV 321', setup: { fbdiv: 321 }, reason: /FBDIV_INT 321 is outside 16\.\.320/ },
    { name: 'VCO 480 MHz', setup: { fbdiv: 40 }, reason: /VCO 480 MHz is outside 750\.\.1600 MHz/ },
    { name: 'VCO 1800 MHz', setup: { fbdiv: 150 }, reason: /VCO 1800 MHz is outside/ },
    { name: 'reference 4 MHz', setup: { refdiv: 3, fbdiv: 250 }, reason: /4 MHz is below the 5 MHz minimum/ },
    { name: 'REFDIV 0', setup: { refdiv: 0, fbdiv: 125 }, reason: /REFDIV is 0/ },
    { name: 'no crystal', setup: { fbdiv: 125 }, crystal: false, reason: /no reference: XOSC is disabled/ },
  ];
  for (const { name, setup, crystal = true, reason } of noLock) {
    test(`never locks with ${name}`, () => {
      const board = pllBoard({ crystal });
      program(board, PLL_SYS, setup);
      board.advanceUs(10 * LOCK_US);
      assert.equal(locked(board, PLL_SYS), false);
      assert.equal(board.models.pllSys.outputHz, 0);
      assert.match(board.models.pllSys.describeState(), reason);
    });
  }

  test('stays unlocked while powered down, and says so', () => {
    const board = pllBoard();
    board.write32(PLL_SYS + PLL_FBDIV_INT, 125);
    board.write32(PLL_SYS + PLL_PWR + CLEAR, 0x1); // PD clear, VCOPD still set
    board.advanceUs(10 * LOCK_US);
    assert.equal(locked(board, PLL_SYS), false);
    assert.match(board.models.pllSys.describeState(), /powered down \(PWR\.VCOPD set\)/);
  });

  // Output = 12 MHz / REFDIV × FBDIV / POSTDIV1 / POSTDIV2.
  const outputs = [
    { name: 'the system clock 125 MHz', base: PLL_SYS, key: 'pllSys', fbdiv: 125, postdiv1: 6, postdiv2: 2, hz: 125e6 },
    { name: 'the USB clock 48 MHz', base: PLL_USB, key: 'pllUsb', fbdiv: 40 * 2, postdiv1: 5, postdiv2: 4, hz: 48e6 },
    { name: '133 MHz', base: PLL_SYS, key: 'pllSys', fbdiv: 133, postdiv1: 6, postdiv2: 2, hz: 133e6 },
  ];
  for (const { name, base, key, fbdiv, postdiv1, postdiv2, hz } of outputs) {
    test(`gives ${name} once locked and the post dividers are powered`, () => {
      const board = pllBoard();
      program(board, base, { fbdiv });
      board.advanceUs(2 * LOCK_US);
      board.write32(base + PLL_PRIM, (postdiv1 << 16) | (postdiv2 << 12));
      assert.equal(board.models[key].outputHz, 0, 'POSTDIVPD still set');
      board.write32(base + PLL_PWR + CLEAR, 0x8);
      assert.equal(board.models[key].outputHz, hz);
    });
  }

  test('changing FBDIV while locked drops LOCK until the loop has locked again', () => {
    const board = pllBoard();
    startPll(board, PLL_SYS, { fbdiv: 125, postdiv1: 6, postdiv2: 2 });
    board.write32(PLL_SYS + PLL_FBDIV_INT, 100);
    assert.equal(locked(board, PLL_SYS), false);
    assert.equal(board.models.pllSys.outputHz, 0);
    board.advanceUs(LOCK_US);
    assert.equal(board.models.pllSys.outputHz, 100e6);
  });

  test('losing the crystal drops LOCK; it comes back a lock time after the crystal', () => {
    const board = pllBoard();
    startPll(board, PLL_SYS, { fbdiv: 125, postdiv1: 6, postdiv2: 2 });
    board.write32(XOSC_CTRL, (0xd1e << 12) | 0xaa0);
    assert.equal(locked(board, PLL_SYS), false);
    startXosc(board);
    assert.equal(locked(board, PLL_SYS), true);
  });

  test('held in reset: ignores writes, reads reset values, and a release leaves it powered down', () => {
    const board = pllBoard();
    startPll(board, PLL_SYS, { fbdiv: 125, postdiv1: 6, postdiv2: 2 });
    board.write32(RESETS_RESET + SET, 1 << 12);
    assert.equal(board.read32(PLL_SYS + PLL_CS), 0x1);
    program(board, PLL_SYS, { fbdiv: 125 });
    board.advanceUs(2 * LOCK_US);
    assert.equal(board.read32(PLL_SYS + PLL_PWR), 0x2d);
    assert.equal(locked(board, PLL_SYS), false);
    assert.match(board.models.pllSys.describeState(), /held in reset/);
    release(board, 1 << 12);
    assert.equal(board.read32(PLL_SYS + PLL_PWR), 0x2d);
    assert.equal(board.read32(PLL_SYS + PLL_FBDIV_INT), 0);
  });

  test('BYPASS passes the crystal to the output', () => {
    const board = pllBoard();
    board.write32(PLL_SYS + PLL_CS + SET, 1 << 8);
    assert.equal(board.models.pllSys.outputHz, 12e6);
  });

  test('register fields are masked and take XOR/set/clear alias writes', () => {
    const board = pllBoard();
    board.write32(PLL_SYS + PLL_CS, 0xffffffff);
    assert.equal(board.read32(PLL_SYS + PLL_CS), 0x13f, 'LOCK is read-only');
    board.write32(PLL_SYS + PLL_FBDIV_INT, 0xffffffff);
    assert.equal(board.read32(PLL_SYS + PLL_FBDIV_INT), 0xfff);
    board.write32(PLL_SYS + PLL_PRIM + XOR, 0x11000);
    assert.equal(board.read32(PLL_SYS + PLL_PRIM), 0x66000);
    board.write32(PLL_SYS + PLL_PWR + SET, 0xff);
    assert.equal(board.read32(PLL_SYS + PLL_PWR), 0x2d);
  });
});
