// CLOCKS frequency counter (FC0_*), the other generators' frequencies as it
// measures them, the wake/sleep clock enables with ENABLED, and clk_sys resus.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBoard, bringUpClocks, startPll, release, SET, CLEAR, CLK_SYS_CTRL, PLL_USB } from './clocks-fake-board.js';

const CLOCKS = 0x40008000;
const FC0_REF_KHZ = CLOCKS + 0x80;
const FC0_MIN_KHZ = CLOCKS + 0x84;
const FC0_MAX_KHZ = CLOCKS + 0x88;
const FC0_DELAY = CLOCKS + 0x8c;
const FC0_INTERVAL = CLOCKS + 0x90;
const FC0_SRC = CLOCKS + 0x94;
const FC0_STATUS = CLOCKS + 0x98;
const FC0_RESULT = CLOCKS + 0x9c;
const CLK_USB_CTRL = CLOCKS + 0x54;
const CLK_ADC_CTRL = CLOCKS + 0x60;
const CLK_RTC_CTRL = CLOCKS + 0x6c;
const CLK_RTC_DIV = CLOCKS + 0x70;
const RESUS_CTRL = CLOCKS + 0x78;
const RESUS_STATUS = CLOCKS + 0x7c;
const INTR = CLOCKS + 0xb8;
const INTE = CLOCKS + 0xbc;
const INTS = CLOCKS + 0xc4;
const WAKE_EN0 = CLOCKS + 0xa0;
const WAKE_EN1 = CLOCKS + 0xa4;
const SLEEP_EN0 = CLOCKS + 0xa8;
const SLEEP_EN1 = CLOCKS + 0xac;
const ENABLED0 = CLOCKS + 0xb0;
const ENABLED1 = CLOCKS + 0xb4;

const PASS = 1 << 0;
const DONE = 1 << 4;
const RUNNING = 1 << 8;
const FAIL = 1 << 16;
const SLOW = 1 << 20;
const FAST = 1 << 24;
const DIED = 1 << 28;

// clk_ref 12 MHz (XOSC), clk_sys 125 MHz, clk_peri on, clk_usb 48 MHz from PLL_USB.
function fullBoard() {
  const board = new FakeBoard();
  bringUpClocks(board);
  release(board, 1 << 13);
  startPll(board, PLL_USB, { fbdiv: 100, postdiv1: 5, postdiv2: 5 });
  board.write32(CLK_USB_CTRL, 0x800); // enabled, from PLL_USB, divider 1
  return board;
}

// A measurement as firmware makes one; returns [kHz, STATUS, µs taken].
function measure(board, src, { refKhz = 12000, interval = 10, min = 0, max = 0x1ffffff } = {}) {
  board.write32(FC0_REF_KHZ, refKhz);
  board.write32(FC0_INTERVAL, interval);
  board.write32(FC0_MIN_KHZ, min);
  board.write32(FC0_MAX_KHZ, max);
  const start = board.clock.micros;
  board.write32(FC0_SRC, src);
  assert.equal(board.read32(FC0_STATUS) & (RUNNING | DONE), RUNNING, 'running, not done');
  let us = 0;
  while (!(board.read32(FC0_STATUS) & DONE)) {
    board.advanceUs(1);
    if (++us > 100_000) throw new Error('FC0 never set DONE');
  }
  return [board.read32(FC0_RESULT) / 32, board.read32(FC0_STATUS), board.clock.micros - start];
}

describe('frequency counter', () => {
  test('reset values', () => {
    const board = new FakeBoard();
    const regs = [FC0_REF_KHZ, FC0_MIN_KHZ, FC0_MAX_KHZ, FC0_DELAY, FC0_INTERVAL, FC0_SRC, FC0_STATUS, FC0_RESULT];
    assert.deepEqual(regs.map((r) => board.read32(r)), [0, 0, 0x1ffffff, 1, 8, 0, 0, 0]);
  });

  // [FC0_SRC, name, kHz]
  const sources = [
    [1, 'pll_sys', 125_000],
    [2, 'pll_usb', 48_000],
    [3, 'rosc', 6_500],
    [4, 'rosc_ph', 6_500],
    [5, 'xosc', 12_000],
    [8, 'clk_ref', 12_000],
    [9, 'clk_sys', 125_000],
    [10, 'clk_peri', 125_000],
    [11, 'clk_usb', 48_000],
    [12, 'clk_adc (disabled)', 0],
    [0, 'nothing', 0],
  ];
  for (const [src, name, khz] of sources) {
    test(`SRC ${src} measures ${name}: ${khz} kHz`, () => {
      const [measured, status] = measure(fullBoard(), src);
      assert.equal(measured, khz);
      assert.equal(status & (PASS | DONE | RUNNING | FAIL), PASS | DONE);
    });
  }

  test('the window is 2^INTERVAL x 0.98 µs of clk_ref plus DELAY cycles; shorter windows count coarser', () => {
    const board = fullBoard();
    const [khz10, , us10] = measure(board, 9, { interval: 10 });
    assert.ok(Math.abs(us10 - (1 + 12000) / 12) <= 1, `interval 10 took ${us10} µs`);
    assert.equal(khz10, 125_000);
    const [khz4, , us4] = measure(board, 3, { interval: 4 });
    assert.ok(Math.abs(us4 - (1 + (16 * 12000) / 1024) / 12) <= 1, `interval 4 took ${us4} µs`);
    assert.equal(khz4, 6500 - (6500 % 64), 'counted in steps of 64 kHz');
  });

  test('a wrong REF_KHZ scales the result; MIN and MAX give PASS or FAIL with SLOW or FAST', () => {
    const board = fullBoard();
    assert.equal(measure(board, 5, { refKhz: 6000 })[0], 6000, 'half the reference: half the result');
    assert.equal(measure(board, 5, { min: 12001 })[1] & (PASS | FAIL | SLOW | FAST), FAIL | SLOW);
    assert.equal(measure(board, 5, { max: 11999 })[1] & (PASS | FAIL | SLOW | FAST), FAIL | FAST);
    assert.equal(measure(board, 5, { min: 12000, max: 12000 })[1] & (PASS | FAIL), PASS);
  });

  test('a source that gives no clock reads 0 kHz with DIED', () => {
    const board = new FakeBoard(); // crystal and PLLs off
    const [khz, status] = measure(board, 5, { refKhz: 6500 });
    assert.equal(khz, 0);
    assert.equal(status & (DONE | DIED), DONE | DIED);
  });
});

describe('the other generators, the clock enables and resus', () => {
  test('clk_rtc from XOSC through its fractional divider; clk_adc from PLL_USB; KILL stops a generator', () => {
    const board = fullBoard();
    board.write32(CLK_RTC_DIV, 256 << 8); // 12 MHz / 256 = 46.875 kHz
    board.write32(CLK_RTC_CTRL, 0x800 | (3 << 5));
    assert.equal(measure(board, 13)[0], 46, 'whole kHz with a 1 ms window');
    assert.equal(measure(board, 13, { interval: 15 })[0], 46.875, 'the fraction with a 32 ms window');
    board.write32(CLK_ADC_CTRL, 0x800);
    assert.equal(measure(board, 12)[0], 48_000);
    board.write32(CLK_ADC_CTRL + SET, 0x400);
    assert.equal(measure(board, 12)[0], 0);
  });

  test('WAKE_EN/SLEEP_EN reset and read back; ENABLED leaves out branches whose generator is off', () => {
    const board = new FakeBoard();
    assert.deepEqual([WAKE_EN0, WAKE_EN1, SLEEP_EN0, SLEEP_EN1].map((r) => board.read32(r)), [0xffffffff, 0x7fff, 0xffffffff, 0x7fff]);
    // clk_peri (SPI 24, 26; UART 6, 8), clk_adc (1), clk_rtc (21) and clk_usb (11) are off at reset.
    assert.equal(board.read32(ENABLED0), (0xffffffff & ~((1 << 1) | (1 << 21) | (1 << 24) | (1 << 26))) >>> 0);
    assert.equal(board.read32(ENABLED1), 0x7fff & ~((1 << 6) | (1 << 8) | (1 << 11)));
    board.write32(WAKE_EN1 + CLEAR, 1 << 5); // the timer's clock
    assert.equal(board.read32(ENABLED1) & (1 << 5), 0);
    board.write32(SLEEP_EN1, 0xffffffff);
    assert.equal(board.read32(SLEEP_EN1), 0x7fff);
    assert.equal(fullBoard().read32(ENABLED1) & ((1 << 6) | (1 << 11)), (1 << 6) | (1 << 11), 'clk_peri and clk_usb on');
  });

  test('resus: forced, clk_sys runs from clk_ref with RESUSSED and the interrupt until CLEAR', () => {
    const board = fullBoard();
    assert.equal(board.read32(RESUS_CTRL), 0xff);
    board.write32(INTE, 1);
    board.write32(RESUS_CTRL, 0x1000 | 0xff); // FRCE
    assert.equal(board.clocks.sysHz, 12e6);
    assert.deepEqual([board.read32(RESUS_STATUS), board.read32(INTR), board.read32(INTS)], [1, 1, 1]);
    assert.equal(board.irq(17), true, 'CLOCKS_IRQ');
    board.write32(RESUS_CTRL, 0x10000 | 0xff); // CLEAR, no force
    assert.equal(board.clocks.sysHz, 125e6);
    assert.equal(board.read32(RESUS_STATUS), 0);
    assert.equal(board.irq(17), false);
    assert.deepEqual(board.errors, []);
  });

  test('resus enabled: a clk_sys source that stops falls back to clk_ref instead of stopping the run', () => {
    const board = fullBoard();
    board.write32(RESUS_CTRL, 0x100 | 0xff);
    board.write32(CLK_SYS_CTRL, 1 | (1 << 5)); // aux: PLL_USB
    board.advanceUs(1);
    assert.equal(board.clocks.sysHz, 48e6);
    board.write32(PLL_USB + 0x4 + SET, 0x1); // power PLL_USB down under clk_sys
    assert.equal(board.clocks.sysHz, 12e6);
    assert.equal(board.read32(RESUS_STATUS), 1);
    assert.deepEqual(board.errors, []);
  });
});
