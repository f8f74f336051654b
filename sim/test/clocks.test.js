// CLOCKS model: glitchless muxes, dividers, clk_peri, and errors of the run.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  FakeBoard,
  release,
  startXosc,
  startPll,
  bringUpClocks,
  RESETS_RESET,
  SET,
  CLEAR,
  XOR,
  CLK_REF_CTRL,
  CLK_REF_DIV,
  CLK_REF_SELECTED,
  CLK_SYS_CTRL,
  CLK_SYS_DIV,
  CLK_SYS_SELECTED,
  CLK_PERI_CTRL,
  XOSC_CTRL,
  PLL_SYS,
  PLL_USB,
  PLL_PWR,
} from './clocks-fake-board.js';

const CLOCKS = 0x40008000;
const PLL_BITS = (1 << 12) | (1 << 13);

function crystalBoard() {
  const board = new FakeBoard();
  release(board, PLL_BITS);
  startXosc(board);
  return board;
}

describe('CLOCKS reset state', () => {
  test('clk_ref and clk_sys run from the ring oscillator, clk_peri is off', () => {
    const board = new FakeBoard();
    for (const [address, expected] of [
      [CLK_REF_CTRL, 0],
      [CLK_REF_DIV, 0x100],
      [CLK_REF_SELECTED, 0x1],
      [CLK_SYS_CTRL, 0],
      [CLK_SYS_DIV, 0x100],
      [CLK_SYS_SELECTED, 0x1],
      [CLK_PERI_CTRL, 0],
      [CLOCKS + 0x50, 0x1], // CLK_PERI_SELECTED
    ]) {
      assert.equal(board.read32(address), expected, `0x${address.toString(16)}`);
    }
    const { refHz, sysHz, periHz } = board.clocks;
    assert.deepEqual({ refHz, sysHz, periHz }, { refHz: 6.5e6, sysHz: 6.5e6, periHz: 0 });
  });

  test('the other generators: reset values, read-back, SELECTED reads 1', () => {
    const board = new FakeBoard();
    const generators = { gpout0: 0x00, gpout1: 0x0c, gpout2: 0x18, gpout3: 0x24, usb: 0x54, adc: 0x60, rtc: 0x6c };
    for (const [name, ctrl] of Object.entries(generators)) {
      assert.deepEqual(
        [0, 4, 8].map((offset) => board.read32(CLOCKS + ctrl + offset)),
        [0, 0x100, 1],
        name,
      );
      board.write32(CLOCKS + ctrl, 0x800);
      board.write32(CLOCKS + ctrl + 4 + SET, 0x200);
      assert.deepEqual([board.read32(CLOCKS + ctrl), board.read32(CLOCKS + ctrl + 4)], [0x800, 0x300], name);
    }
    assert.deepEqual(board.errors, []);
  });
});

describe('CLOCKS glitchless muxes', () => {
  test('clk_ref to the crystal: SELECTED reads 0 for two cycles of each source, then moves', () => {
    const board = crystalBoard();
    const changes = board.clockChangeCount;
    const start = board.clock.micros;
    board.write32(CLK_REF_CTRL, 2);
    assert.equal(board.read32(CLK_REF_SELECTED), 0);
    assert.equal(board.clocks.refHz, 6.5e6, 'the old source drives until the switch is done');
    const doneUs = 2 / 6.5 + 2 / 12;
    board.advanceToUs(start + doneUs - 0.001);
    assert.equal(board.read32(CLK_REF_SELECTED), 0);
    board.advanceToUs(start + doneUs + 0.001);
    assert.equal(board.read32(CLK_REF_SELECTED), 0x4);
    assert.equal(board.clocks.refHz, 12e6);
    assert.equal(board.clocks.sysHz, 12e6, 'clk_sys runs from clk_ref');
    assert.equal(board.cycleNanos, 1e9 / 12e6);
    assert.equal(board.clockChangeCount, changes + 1);
  });

  test('a bring-up ends with clk_sys at 125 MHz from PLL_SYS, an 8 ns cycle and no error', () => {
    const board = new FakeBoard();
    bringUpClocks(board);
    assert.equal(board.read32(CLK_REF_SELECTED), 0x4);
    assert.equal(board.read32(CLK_SYS_SELECTED), 0x2);
    assert.equal(board.read32(CLK_SYS_CTRL), 0x1);
    const { refHz, sysHz, periHz } = board.clocks;
    assert.deepEqual({ refHz, sysHz, periHz }, { refHz: 12e6, sysHz: 125e6, periHz: 125e6 });
    assert.equal(board.cycleNanos, 8);
    assert.deepEqual(board.errors, []);
  });

  test('clk_ref switched to a crystal that is still starting waits for it', () => {
    const board = new FakeBoard();
    board.write32(CLK_SYS_CTRL, 0x40 | 1); // clk_sys from the ring oscillator (aux), independent of clk_ref
    board.advanceUs(1);
    board.write32(0x4002400c, 47);
    board.write32(XOSC_CTRL, (0xfab << 12) | 0xaa0);
    board.write32(CLK_REF_CTRL, 2);
    board.advanceUs(500);
    assert.equal(board.read32(CLK_REF_SELECTED), 0, 'SELECTED does not move to a source that does not run');
    assert.equal(board.clocks.refHz, 0);
    board.advanceUs(600); // STABLE after about 1003 µs
    assert.equal(board.read32(CLK_REF_SELECTED), 0x4);
    assert.equal(board.clocks.refHz, 12e6);
    assert.deepEqual(board.errors, []);
  });

  test('switching back to the source that still drives the output needs no switch', () => {
    const board = crystalBoard();
    board.write32(CLK_REF_CTRL, 2);
    board.write32(CLK_REF_CTRL, 0);
    assert.equal(board.read32(CLK_REF_SELECTED), 0x1);
    board.advanceUs(10);
    assert.equal(board.clocks.refHz, 6.5e6);
  });

  // Mux set-ups that leave the core without a clock or select a PLL with no
  // output; the error names the mux and the state of the source.
  const errors = [
    {
      name: 'clk_sys switched to PLL_SYS while it is powered down',
      run: (board) => board.write32(CLK_SYS_CTRL, 1),
      message: /clk_sys was switched to PLL_SYS, which gives no clock: PLL_SYS is powered down \(PWR\.PD and PWR\.VCOPD set\)/,
    },
    {
      name: 'clk_sys switched to PLL_SYS before it has locked',
      run: (board) => {
        board.write32(PLL_SYS + 8, 125);
        board.write32(PLL_SYS + PLL_PWR + CLEAR, 0x25);
        board.write32(CLK_SYS_CTRL, 1);
      },
      message: /clk_sys was switched to PLL_SYS, which gives no clock: PLL_SYS is not locked yet/,
    },
    {
      name: 'clk_sys switched to a locked PLL_SYS with its post dividers off',
      run: (board) => {
        board.write32(PLL_SYS + 8, 125);
        board.write32(PLL_SYS + PLL_PWR + CLEAR, 0x25);
        board.advanceUs(100);
        board.write32(CLK_SYS_CTRL, 1);
      },
      message: /PLL_SYS is locked but its post dividers are powered down/,
    },
    {
      name: 'PLL_SYS reset while clk_sys runs from it',
      run: (board) => {
        startPll(board, PLL_SYS, { fbdiv: 125, postdiv1: 6, postdiv2: 2 });
        board.write32(CLK_SYS_CTRL, 1);
        board.advanceUs(1);
        board.write32(RESETS_RESET + SET, 1 << 12);
      },
      message: /clk_sys runs from PLL_SYS, which gives no clock: PLL_SYS is held in reset by RESETS/,
    },
    {
      name: 'AUXSRC moved to an idle PLL_USB while clk_sys runs from the aux mux',
      run: (board) => {
        startPll(board, PLL_SYS, { fbdiv: 125, postdiv1: 6, postdiv2: 2 });
        board.write32(CLK_SYS_CTRL, 1);
        board.advanceUs(1);
        board.write32(CLK_SYS_CTRL, (1 << 5) | 1);
      },
      message: /clk_sys runs from PLL_USB, which gives no clock: PLL_USB is powered down/,
    },
    {
      name: 'clk_peri enabled on an idle PLL_SYS',
      run: (board) => board.write32(CLK_PERI_CTRL, 0x800 | (1 << 5)),
      message: /clk_peri runs from PLL_SYS, which gives no clock/,
    },
    {
      name: 'clk_ref switched to PLL_USB (aux) before it runs',
      run: (board) => board.write32(CLK_REF_CTRL, 1),
      message: /clk_ref was switched to PLL_USB, which gives no clock/,
    },
    {
      name: 'clk_ref switched to a disabled crystal while clk_sys runs from clk_ref',
      crystal: false,
      run: (board) => board.write32(CLK_REF_CTRL, 2),
      message: /clk_sys has no clock, so the core stops: clk_sys runs from clk_ref, clk_ref was switched to XOSC, and XOSC is disabled/,
    },
    {
      name: 'the crystal stopped while clk_sys runs from it',
      run: (board) => {
        board.write32(CLK_SYS_CTRL, (3 << 5) | 1);
        board.advanceUs(1);
        board.write32(XOSC_CTRL, (0xd1e << 12) | 0xaa0);
      },
      message: /clk_sys has no clock, so the core stops: clk_sys runs from XOSC, and XOSC is disabled/,
    },
  ];
  for (const { name, run, message, crystal = true } of errors) {
    test(`reports an error of the run: ${name}`, () => {
      const board = crystal ? crystalBoard() : new FakeBoard();
      release(board, PLL_BITS);
      run(board);
      board.advanceUs(100);
      assert.equal(board.errors.length, 1, board.errors.join('\n'));
      assert.match(board.errors[0], message);
      assert.match(board.errors[0], /before|Start a source/, 'the message says what to do');
    });
  }

  test('resetting PLL_SYS while only the unselected aux mux points at it is no error', () => {
    const board = crystalBoard();
    startPll(board, PLL_SYS, { fbdiv: 125, postdiv1: 6, postdiv2: 2 });
    assert.equal(board.read32(CLK_SYS_CTRL), 0, 'AUXSRC pll_sys, SRC clk_ref');
    board.write32(RESETS_RESET + SET, 1 << 12);
    release(board, 1 << 12);
    board.write32(CLK_PERI_CTRL, 0x800); // clk_peri from clk_sys, not from the PLL
    board.advanceUs(100);
    assert.deepEqual(board.errors, []);
    assert.equal(board.clocks.sysHz, 6.5e6);
  });

  test('SELECTED does not move to an unlocked PLL and moves once it is usable', () => {
    const board = crystalBoard();
    board.write32(CLK_SYS_CTRL, 1);
    board.advanceUs(10);
    assert.equal(board.read32(CLK_SYS_SELECTED), 0);
    startPll(board, PLL_SYS, { fbdiv: 125, postdiv1: 6, postdiv2: 2 });
    board.advanceUs(1);
    assert.equal(board.read32(CLK_SYS_SELECTED), 0x2);
    assert.equal(board.clocks.sysHz, 125e6);
  });
});

describe('CLOCKS dividers and clk_peri', () => {
  // clk_sys divider: INT[31:8] + FRAC[7:0]/256, INT 0 divides by 2^16.
  const sysDividers = [
    { div: 0x100, hz: 125e6 },
    { div: 0x200, hz: 62.5e6 },
    { div: 0x280, hz: 50e6 },
    { div: 0x0, hz: 125e6 / 65536 },
    { div: 0x80, hz: 125e6 / (65536 + 0.5) },
  ];
  for (const { div, hz } of sysDividers) {
    test(`CLK_SYS_DIV 0x${div.toString(16)} gives clk_sys ${hz} Hz and the cycle time follows`, () => {
      const board = new FakeBoard();
      bringUpClocks(board);
      board.write32(CLK_SYS_DIV, div);
      assert.equal(board.read32(CLK_SYS_DIV), div);
      assert.equal(board.clocks.sysHz, hz);
      assert.equal(board.cycleNanos, 1e9 / hz);
    });
  }

  // clk_ref divider: INT[9:8] only; 0 divides by 4 (the two-bit counter wraps).
  const refDividers = [
    { write: 0x100, reads: 0x100, divisor: 1 },
    { write: 0x300, reads: 0x300, divisor: 3 },
    { write: 0x400, reads: 0x000, divisor: 4 },
    { write: 0x2ff, reads: 0x200, divisor: 2 },
  ];
  for (const { write, reads, divisor } of refDividers) {
    test(`CLK_REF_DIV written 0x${write.toString(16)} reads 0x${reads.toString(16)} and divides by ${divisor}`, () => {
      const board = crystalBoard();
      board.write32(CLK_REF_CTRL, 2);
      board.advanceUs(1);
      board.write32(CLK_REF_DIV, write);
      assert.equal(board.read32(CLK_REF_DIV), reads);
      assert.equal(board.clocks.refHz, 12e6 / divisor);
    });
  }

  // clk_peri: AUXSRC gated by ENABLE, stopped by KILL, no divider.
  const periSources = [
    { ctrl: 0x800 | (0 << 5), hz: 125e6, name: 'clk_sys' },
    { ctrl: 0x800 | (1 << 5), hz: 125e6, name: 'PLL_SYS' },
    { ctrl: 0x800 | (3 << 5), hz: 6.5e6, name: 'the ring oscillator' },
    { ctrl: 0x800 | (4 << 5), hz: 12e6, name: 'the crystal' },
    { ctrl: 0x800 | (5 << 5), hz: 0, name: 'GPIN0, not driven' },
    { ctrl: 0x000 | (4 << 5), hz: 0, name: 'the crystal with ENABLE clear' },
    { ctrl: 0xc00 | (4 << 5), hz: 0, name: 'the crystal with KILL set' },
  ];
  for (const { ctrl, hz, name } of periSources) {
    test(`clk_peri from ${name}: ${hz} Hz`, () => {
      const board = new FakeBoard();
      bringUpClocks(board);
      board.write32(CLK_PERI_CTRL, ctrl);
      assert.equal(board.read32(CLK_PERI_CTRL), ctrl);
      assert.equal(board.clocks.periHz, hz);
      assert.deepEqual(board.errors, []);
    });
  }

  test('CLK_PERI_CTRL ENABLE through the set and clear aliases, as the driver does', () => {
    const board = new FakeBoard();
    bringUpClocks(board);
    const listened = [];
    board.onClockChange(() => listened.push(board.clocks.periHz));
    board.write32(CLK_PERI_CTRL + CLEAR, 0x800);
    board.write32(CLK_PERI_CTRL, (board.read32(CLK_PERI_CTRL) & ~0xe0) | (4 << 5));
    board.write32(CLK_PERI_CTRL + SET, 0x800);
    assert.equal(board.clocks.periHz, 12e6);
    assert.deepEqual(listened, [0, 12e6], 'listeners hear each change of periHz');
    board.write32(CLK_PERI_CTRL + XOR, 0x800);
    assert.equal(board.clocks.periHz, 0);
  });

  test('control registers keep only their fields', () => {
    const board = new FakeBoard();
    board.write32(CLK_PERI_CTRL, 0xffffffff & ~0x800 & ~0xe0);
    assert.equal(board.read32(CLK_PERI_CTRL), 0x400);
    board.write32(CLK_REF_CTRL, 0xffffff00);
    assert.equal(board.read32(CLK_REF_CTRL), 0x0);
    board.write32(CLK_SYS_CTRL, 0xffffff1e);
    assert.equal(board.read32(CLK_SYS_CTRL), 0x0);
  });

  test('PLL_USB feeds clk_peri once it runs', () => {
    const board = crystalBoard();
    startPll(board, PLL_USB, { fbdiv: 80, postdiv1: 5, postdiv2: 4 });
    board.write32(CLK_PERI_CTRL, 0x800 | (2 << 5));
    assert.equal(board.clocks.periHz, 48e6);
    assert.deepEqual(board.errors, []);
  });
});
