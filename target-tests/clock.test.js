// Clock tree bring-up on the emulated board: the generators, the crystal and
// the system PLL as cpu_init leaves them, the blocks it leaves in reset, the
// core's speed, and the assertions of the clock functions.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';
import {
  APP, CLOCKS, LIMIT, PLL_SYS, RESETS, RESET_BIT, XOSC, assertAccessGroups, assertionReport, bit,
  bootToSync, recordAccesses, since,
} from './drivers_support.js';

const field = (value, lsb, width) => (value >>> lsb) & ((1 << width) - 1);

describe('clock tree after cpu_init', () => {
  test('clk_ref runs from the crystal, clk_sys from the system PLL, clk_peri from clk_sys', () => {
    const board = bootToSync();
    assert.equal(board.read32(CLOCKS.CLK_REF_SELECTED), 1 << 2, 'clk_ref selects xosc');
    assert.equal(board.read32(CLOCKS.CLK_REF_DIV), 0x100, 'clk_ref divided by 1');
    assert.equal(board.read32(CLOCKS.CLK_SYS_SELECTED), 1 << 1, 'clk_sys selects its auxiliary mux');
    const sysCtrl = board.read32(CLOCKS.CLK_SYS_CTRL);
    assert.equal(field(sysCtrl, 0, 1), 1, 'CLK_SYS_CTRL.SRC: auxiliary');
    assert.equal(field(sysCtrl, 5, 3), 0, 'CLK_SYS_CTRL.AUXSRC: pll_sys');
    assert.equal(board.read32(CLOCKS.CLK_SYS_DIV), 0x100, 'clk_sys divided by 1.0');
    const periCtrl = board.read32(CLOCKS.CLK_PERI_CTRL);
    assert.equal(bit(periCtrl, 11), 1, 'CLK_PERI_CTRL.ENABLE');
    assert.equal(field(periCtrl, 5, 3), 0, 'CLK_PERI_CTRL.AUXSRC: clk_sys');
  });

  test('the system PLL runs at 12 MHz * 125 / 6 / 2 and is locked', () => {
    const board = bootToSync();
    const cs = board.read32(PLL_SYS.CS);
    assert.equal(field(cs, 0, 6), 1, 'REFDIV');
    assert.equal(bit(cs, 31), 1, 'LOCK');
    assert.equal(bit(cs, 8), 0, 'not bypassed');
    assert.equal(board.read32(PLL_SYS.FBDIV_INT), 125);
    const prim = board.read32(PLL_SYS.PRIM);
    assert.equal(field(prim, 16, 3), 6, 'POSTDIV1');
    assert.equal(field(prim, 12, 3), 2, 'POSTDIV2');
    assert.equal(board.read32(PLL_SYS.PWR), 0, 'PLL, VCO and post dividers powered');
  });

  test('the crystal oscillator is enabled and stable, with a start-up delay of 47', () => {
    const board = bootToSync();
    assert.equal(field(board.read32(XOSC.CTRL), 12, 12), 0xfab);
    assert.equal(bit(board.read32(XOSC.STATUS), 31), 1);
    assert.equal(field(board.read32(XOSC.STARTUP), 0, 14), 47);
  });

  test('the core runs at 125 MHz by emulated time', () => {
    const board = bootToSync();
    const start = { cycles: board.cycles, micros: board.micros };
    board.console.send('s');
    board.runUntil({ text: 'TEST START\n' }, LIMIT);
    const mhz = (board.cycles - start.cycles) / (board.micros - start.micros);
    assert.ok(Math.abs(mhz - 125) < 0.01, `${mhz} MHz`);
  });
});

describe('peripheral resets of cpu_init', () => {
  const held = ['adc', 'rtc', 'spi0', 'spi1', 'uart0', 'uart1'];
  const released = ['io_qspi', 'pads_qspi', 'pll_sys', 'timer'];

  test('adc, rtc, spi0, spi1 and both UARTs stay in reset until a driver wants them', () => {
    const board = bootBoard(APP);
    // the first clock step follows the reset step directly
    board.runUntil({ symbol: 'clock_ref_configure_source' }, LIMIT);
    const reset = board.read32(RESETS.RESET);
    const done = board.read32(RESETS.RESET_DONE);
    for (const name of held) {
      assert.equal(bit(reset, RESET_BIT[name]), 1, `${name} held`);
      assert.equal(bit(done, RESET_BIT[name]), 0, `${name} not done`);
    }
    for (const name of released) {
      assert.equal(bit(reset, RESET_BIT[name]), 0, `${name} released`);
      assert.equal(bit(done, RESET_BIT[name]), 1, `${name} done`);
    }
  });

  test('the console releases uart0 only; the others stay in reset', () => {
    const board = bootToSync();
    const done = board.read32(RESETS.RESET_DONE);
    assert.equal(bit(done, RESET_BIT.uart0), 1, 'uart0 in use by the console');
    for (const name of held.filter((n) => n !== 'uart0')) {
      assert.equal(bit(done, RESET_BIT[name]), 0, `${name} still in reset`);
    }
  });
});

describe('register accesses of cpu_init', () => {
  // What the chip demands between the writes shows as the polls in between:
  // blocks usable before they are touched, a mux switched before the next
  // step, the crystal's start-up delay set before it is enabled, the PLL
  // locked before its post dividers are powered, clk_sys parked on clk_ref
  // while the auxiliary mux changes, clk_peri stopped while its source
  // changes. Accesses whose order among themselves the chip does not care
  // about share a group.
  const { CLK_REF_CTRL, CLK_REF_DIV, CLK_REF_SELECTED, CLK_SYS_CTRL, CLK_SYS_DIV, CLK_SYS_SELECTED, CLK_PERI_CTRL } = CLOCKS;
  const LOCK = 0x80000000;
  const step = (access) => [access];
  const expected = [
    step({ at: RESETS.RESET, op: 'set', value: 0x00fbcdbf }),
    step({ at: RESETS.RESET, op: 'clear', value: 0x003c7ffe }),
    step({ at: RESETS.RESET_DONE, op: 'read', value: 0x003c7ffe }),
    // clk_ref and clk_sys onto the ring oscillator, divider 1
    [{ at: CLK_REF_CTRL, op: 'write', value: 0, mask: 0x3 }, { at: CLK_REF_DIV, op: 'write', value: 0x100 }],
    step({ at: CLK_REF_SELECTED, op: 'read', value: 1 << 0 }),
    [{ at: CLK_SYS_CTRL, op: 'write', value: 0, mask: 0x1 }, { at: CLK_SYS_DIV, op: 'write', value: 0x100 }],
    step({ at: CLK_SYS_SELECTED, op: 'read', value: 1 << 0 }),
    // the crystal
    step({ at: XOSC.STARTUP, op: 'write', value: 47, mask: 0x3fff }),
    step({ at: XOSC.CTRL, op: 'write', value: 0xfab << 12, mask: 0xfff << 12 }),
    step({ at: XOSC.STATUS, op: 'read', value: 1 << 31 }),
    // the system PLL: reset pulse, dividers, power, lock, post dividers
    step({ at: RESETS.RESET, op: 'set', value: 1 << RESET_BIT.pll_sys }),
    step({ at: RESETS.RESET, op: 'clear', value: 1 << RESET_BIT.pll_sys }),
    step({ at: RESETS.RESET_DONE, op: 'read', value: 1 << RESET_BIT.pll_sys }),
    [
      { at: PLL_SYS.CS, op: 'write', value: 1, mask: 0x3f },
      { at: PLL_SYS.FBDIV_INT, op: 'write', value: 125, mask: 0xfff },
      { at: PLL_SYS.CS, op: 'read', value: 0, mask: 0 },
    ],
    step({ at: PLL_SYS.PWR, op: 'clear', value: 0x25 }),
    step({ at: PLL_SYS.CS, op: 'read', value: LOCK }),
    step({ at: PLL_SYS.PRIM, op: 'write', value: (6 << 16) | (2 << 12) }),
    step({ at: PLL_SYS.PWR, op: 'clear', value: 0x8 }),
    // clk_ref onto the crystal
    [{ at: CLK_REF_CTRL, op: 'write', value: 2, mask: 0x3 }, { at: CLK_REF_DIV, op: 'write', value: 0x100 }],
    step({ at: CLK_REF_SELECTED, op: 'read', value: 1 << 2 }),
    // clk_sys onto the PLL through its auxiliary mux
    step({ at: CLK_SYS_CTRL, op: 'clear', value: 0x1 }),
    step({ at: CLK_SYS_SELECTED, op: 'read', value: 1 << 0 }),
    [{ at: CLK_SYS_CTRL, op: 'write', value: 0, mask: 0x7 << 5 }, { at: CLK_SYS_DIV, op: 'write', value: 0x100 }],
    step({ at: CLK_SYS_CTRL, op: 'write', value: 1, mask: 0x1 }),
    step({ at: CLK_SYS_SELECTED, op: 'read', value: 1 << 1 }),
    // clk_peri from clk_sys
    step({ at: CLK_PERI_CTRL, op: 'clear', value: 1 << 11 }),
    step({ at: CLK_PERI_CTRL, op: 'write', value: 0, mask: 0x7 << 5 }),
    step({ at: CLK_PERI_CTRL, op: 'set', value: 1 << 11 }),
  ];

  test('resets, clock generators, crystal and PLL are written in the order the chip needs', () => {
    const board = bootBoard(APP);
    board.runUntil({ symbol: 'cpu_init' }, LIMIT);
    const blocks = [RESETS.RESET, CLOCKS.CLK_REF_CTRL, XOSC.CTRL, PLL_SYS.CS];
    const reads = [RESETS.RESET_DONE, CLK_REF_SELECTED, CLK_SYS_SELECTED, XOSC.STATUS, PLL_SYS.CS];
    const recording = recordAccesses(board, blocks, { reads });
    board.runUntil({ symbol: 'early_init' }, LIMIT);
    recording.stop();
    assertAccessGroups(recording.log, expected, 'cpu_init up to early_init');
  });
});

describe('assertions of the clock functions', () => {
  const MHZ12 = 12_000_000;
  const cases = [
    { fn: 'clock_sys_configure_source', args: [MHZ12, 2 * MHZ12, 0], why: 'f_out above f_in' },
    { fn: 'clock_sys_configure_source', args: [MHZ12, MHZ12, 1], why: 'the auxiliary selector' },
    { fn: 'clock_ref_configure_source', args: [MHZ12, 2 * MHZ12, 2], why: 'f_out above f_in' },
    { fn: 'clock_ref_configure_source', args: [MHZ12, MHZ12, 1], why: 'the auxiliary selector' },
    { fn: 'clock_sys_configure_aux_source', args: [MHZ12, 2 * MHZ12, 0], why: 'f_out above f_in' },
    { fn: 'clock_sys_configure_source', args: [MHZ12, 0, 0], why: 'f_out 0' },
    { fn: 'clock_ref_configure_source', args: [MHZ12, 0, 2], why: 'f_out 0' },
    { fn: 'clock_sys_configure_aux_source', args: [MHZ12, 0, 0], why: 'f_out 0' },
    { fn: 'xosc_start', args: [16_000_000], why: 'a crystal other than 12 MHz' },
    { fn: 'pll_start_sys', args: [2, 125, 6, 2], why: 'reference divider 2' },
    { fn: 'pll_start_sys', args: [1, 321, 6, 2], why: 'feedback divider above 320' },
    { fn: 'pll_start_sys', args: [1, 125, 0, 2], why: 'post divider 0' },
    { fn: 'pll_start_sys', args: [1, 125, 6, 8], why: 'post divider 8' },
  ];
  for (const { fn, args, why } of cases) {
    test(`${fn} with ${why} ends in the assertion panic`, () => {
      const board = bootToSync();
      const mark = board.console.text.length;
      const before = Object.values(CLOCKS).map((a) => board.read32(a));
      assert.throws(() => board.call(fn, args, LIMIT), /stopped/);
      const failedIn = assertionReport(board, since(board, mark));
      assert.ok(failedIn.startsWith(fn) || /^(\(anonymous namespace\)::)?_pll_start/.test(failedIn), `assertion failed in ${failedIn}`);
      assert.deepEqual(Object.values(CLOCKS).map((a) => board.read32(a)), before, 'no clock register written');
    });
  }
});
