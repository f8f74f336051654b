// ADC, RTC, PWM and the XIP cache's counters, from the datasheet: reset
// values, conversion time and codes, the FIFO, the temperature sensor; the
// calendar's carries and its match alarm; the PWM outputs on the pins and
// the wrap interrupt; the cache's hits, misses and aliases.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Board } from '../src/board.js';
import { ramProgram } from './core-asm.js';

const RESETS_CLR = 0x4000f000;
const NVIC_ISPR = 0xe000e200;
const idleElf = ramProgram('.thumb_func\nmain: b main');

function board(resetBits) {
  const b = new Board({ elf: idleElf, startInRam: true, quiet: true });
  b.write32(RESETS_CLR, resetBits);
  return b;
}

const runUs = (b, us) => b.runFor(b.nanos + us * 1000);

describe('ADC', () => {
  const ADC = 0x4004c000;
  const CS = ADC;
  const RESULT = ADC + 4;
  const FCS = ADC + 8;
  const FIFO = ADC + 0xc;
  const INTE = ADC + 0x18;
  const INTS = ADC + 0x20;
  const adcBoard = () => {
    const b = board(1 << 0);
    b.write32(0x40008060, (1 << 11) | (2 << 5)); // CLK_ADC_CTRL: ENABLE, from the ring oscillator
    return b;
  };

  test('reset values; READY only once enabled', () => {
    const b = adcBoard();
    assert.deepEqual([CS, RESULT, FCS, FIFO].map((a) => b.read32(a)), [0, 0, 0x100, 0]);
    b.write32(CS, 1);
    assert.equal(b.read32(CS) & 0x100, 0x100);
  });

  // [input, volts (or temperature for input 4), expected code]
  const cases = [
    [0, 3.3, 0xfff],
    [0, 0, 0],
    [1, 1.65, 0x800],
    [3, 5, 0xfff],
    [4, 27, Math.round((0.706 / 3.3) * 4096)],
    [4, 60, Math.round(((0.706 - 0.001721 * 33) / 3.3) * 4096)],
  ];
  for (const [input, value, code] of cases) {
    test(`input ${input} at ${value}${input === 4 ? ' C' : ' V'} converts to 0x${code.toString(16)} in 96 clk_adc cycles`, () => {
      const b = adcBoard();
      const adc = b.models.adc;
      if (input === 4) adc.setTemperature(value);
      else adc.setInput(input, value, 0);
      b.write32(CS, 1 | 2 | (input << 12));
      b.write32(CS, 1 | 2 | 4 | (input << 12)); // START_ONCE
      const convNs = (96 * 1e9) / b.clocks.sourceHz('clk_adc');
      assert.equal(b.read32(CS) & 0x100, 0, 'busy');
      b.runFor(b.nanos + convNs + 2 * b.cycleNanos);
      assert.equal(b.read32(CS) & 0x100, 0x100);
      assert.equal(b.read32(RESULT), code);
    });
  }

  test('START_MANY with DIV: one conversion every 1 + INT + FRAC/256 clk_adc cycles', () => {
    const b = adcBoard();
    const cycleNs = 1e9 / b.clocks.sourceHz('clk_adc');
    b.write32(ADC + 0x10, (999 << 8) | 128); // 1000.5 cycles
    b.write32(FCS, 1); // FIFO on
    b.write32(CS, 1 | 8); // START_MANY
    b.runFor(b.nanos + 2.5 * 1000.5 * cycleNs);
    assert.equal((b.read32(FCS) >>> 16) & 0xf, 3, 'conversions started at 0, 1000.5 and 2001 cycles');
  });

  test('round robin through the FIFO, its interrupt at the threshold, SHIFT, OVER and UNDER', () => {
    const b = adcBoard();
    const adc = b.models.adc;
    adc.setInput(0, 3.3, 0);
    adc.setInput(2, 1.65, 0);
    b.write32(FCS, 1 | (2 << 24)); // EN, THRESH 2
    b.write32(INTE, 1);
    b.write32(CS, 1 | (0b00101 << 16) | 8); // START_MANY over inputs 0 and 2
    runUs(b, 1000);
    b.write32(CS, 1);
    runUs(b, 30); // the conversion under way when START_MANY was cleared ends
    const fcs = b.read32(FCS);
    assert.equal((fcs >>> 16) & 0xf, 4, 'four entries');
    assert.ok(fcs & (1 << 11), 'OVER: results were lost');
    assert.equal(b.read32(INTS), 1);
    assert.ok(b.read32(NVIC_ISPR) & (1 << 22), 'ADC_IRQ_FIFO pending');
    const values = [0, 1, 2, 3].map(() => b.read32(FIFO));
    assert.deepEqual(new Set(values), new Set([0xfff, 0x800]));
    assert.equal(b.read32(FIFO), 0);
    assert.ok(b.read32(FCS) & (1 << 10), 'UNDER');
    b.write32(FCS, (1 << 10) | (1 << 11) | 1 | 2); // clear both, SHIFT
    b.write32(CS, 1 | 4);
    runUs(b, 30);
    assert.equal(b.read32(FIFO), 0xfff >>> 4);
  });
});

describe('RTC', () => {
  const RTC = 0x4005c000;
  const CLKDIV_M1 = RTC;
  const SETUP_0 = RTC + 4;
  const SETUP_1 = RTC + 8;
  const CTRL = RTC + 0xc;
  const IRQ_SETUP_0 = RTC + 0x10;
  const IRQ_SETUP_1 = RTC + 0x14;
  const RTC_1 = RTC + 0x18;
  const RTC_0 = RTC + 0x1c;
  const INTE = RTC + 0x24;
  const INTR = RTC + 0x20;
  const date0 = (y, mo, d) => (y << 12) | (mo << 8) | d;
  const date1 = (w, h, mi, s) => (w << 24) | (h << 16) | (mi << 8) | s;

  function rtcBoard(hz) {
    const b = board(1 << 15);
    b.write32(0x4000806c, (1 << 11) | (2 << 5)); // CLK_RTC_CTRL: ENABLE, from the ring oscillator
    const rtcHz = b.clocks.sourceHz('clk_rtc');
    assert.ok(rtcHz > 0, 'clk_rtc runs');
    b.write32(CLKDIV_M1, Math.round(rtcHz / hz) - 1);
    return { b, secondNs: (Math.round(rtcHz / hz) * 1e9) / rtcHz };
  }

  test('reset values', () => {
    const b = board(1 << 15);
    for (let a = RTC; a <= RTC + 0x2c; a += 4) assert.equal(b.read32(a), 0, `0x${a.toString(16)}`);
  });

  // [what, start date, start time, seconds on, expected date, expected time, FORCE_NOTLEAPYEAR]
  const cases = [
    ['a second', [2020, 6, 5], [5, 15, 45, 0], 1, [2020, 6, 5], [5, 15, 45, 1]],
    ['into a leap day', [2020, 2, 28], [5, 23, 59, 59], 1, [2020, 2, 29], [6, 0, 0, 0]],
    ['past a leap day forced off', [2100, 2, 28], [0, 23, 59, 59], 1, [2100, 3, 1], [1, 0, 0, 0], true],
    ['into a new year, Sunday to Monday', [2023, 12, 31], [0, 23, 59, 58], 3, [2024, 1, 1], [1, 0, 0, 1]],
  ];
  for (const [what, d, t, seconds, wd, wt, noLeap] of cases) {
    test(`the calendar carries: ${what}`, () => {
      const { b, secondNs } = rtcBoard(100); // 100 ticks per emulated second keep the runs short
      b.write32(SETUP_0, date0(...d));
      b.write32(SETUP_1, date1(...t));
      b.write32(CTRL, (1 << 4) | (noLeap ? 1 << 8 : 0)); // LOAD
      b.write32(CTRL, 1 | (noLeap ? 1 << 8 : 0));
      assert.equal(b.read32(CTRL) & 2, 2, 'RTC_ACTIVE');
      b.runFor(b.nanos + seconds * secondNs + 1000);
      const r0 = b.read32(RTC_0);
      assert.deepEqual([b.read32(RTC_1), r0], [date0(...wd), date1(...wt)]);
    });
  }

  test('the alarm: INTR during the matching second, on RTC_IRQ', () => {
    const { b, secondNs } = rtcBoard(100);
    b.write32(SETUP_0, date0(2020, 6, 5));
    b.write32(SETUP_1, date1(5, 15, 45, 0));
    b.write32(CTRL, 1 << 4);
    b.write32(CTRL, 1);
    b.write32(IRQ_SETUP_1, (1 << 28) | 3); // SEC_ENA, second 3
    b.write32(IRQ_SETUP_0, 1 << 28);
    assert.ok(b.read32(IRQ_SETUP_0) & (1 << 29), 'MATCH_ACTIVE');
    b.write32(INTE, 1);
    b.runFor(b.nanos + 2.5 * secondNs);
    assert.equal(b.read32(INTR), 0);
    assert.equal(b.read32(NVIC_ISPR) & (1 << 25), 0);
    b.runFor(b.nanos + 1 * secondNs);
    assert.equal(b.read32(INTR), 1);
    assert.ok(b.read32(NVIC_ISPR) & (1 << 25), 'RTC_IRQ pending');
  });
});

describe('PWM', () => {
  const PWM = 0x40050000;
  const slice = (n, off) => PWM + 0x14 * n + off;
  const CSR = 0;
  const DIV = 4;
  const CTR = 8;
  const CC = 0xc;
  const TOP = 0x10;
  const INTR = PWM + 0xa4;
  const INTE = PWM + 0xa8;
  const GPIO_CTRL = (pin) => 0x40014004 + 8 * pin;

  function pwmBoard() {
    const b = board((1 << 14) | (1 << 5) | (1 << 8)); // PWM, IO_BANK0, PADS_BANK0
    return b;
  }

  // Levels of `pin` over `n` counts of clk_sys starting now.
  function wave(b, pin, n) {
    const io = b.models.ioBank0;
    const levels = [];
    for (let i = 0; i < n; i++) {
      levels.push(io.pinLevel(pin));
      b.core.cycles += 1;
    }
    return levels.join('');
  }

  test('reset values', () => {
    const b = pwmBoard();
    assert.deepEqual([CSR, DIV, CTR, CC, TOP].map((o) => b.read32(slice(7, o))), [0, 0x10, 0, 0, 0xffff]);
  });

  // [what, csr, top, cc (A), divider, pin, expected levels over the period twice]
  const cases = [
    ['trailing edge, A = 1 of 4', 1, 3, 1, 0x10, 0, '10001000'],
    ['trailing edge inverted', 1 | 4, 3, 1, 0x10, 0, '01110111'],
    ['phase-correct: 2 (TOP + 1) counts', 1 | 2, 3, 2, 0x10, 0, '1100001111000011'],
    ['divider 2: each count two cycles', 1, 1, 1, 0x20, 0, '11001100'],
    ['A above TOP: always high', 1, 3, 9, 0x10, 0, '11111111'],
  ];
  for (const [what, csr, top, cc, div, pin, want] of cases) {
    test(`${what}`, () => {
      const b = pwmBoard();
      b.write32(GPIO_CTRL(pin), 4);
      b.write32(slice(0, TOP), top);
      b.write32(slice(0, CC), cc);
      b.write32(slice(0, DIV), div);
      b.write32(slice(0, CSR), csr);
      assert.equal(wave(b, pin, want.length), want);
    });
  }

  test('pins 2n+1 and 2n+17 carry slice n\'s B; the next change is found without stepping', () => {
    const b = pwmBoard();
    b.write32(GPIO_CTRL(19), 4); // slice 1 B
    b.write32(slice(1, TOP), 9999);
    b.write32(slice(1, CC), 2500 << 16);
    b.write32(slice(1, CSR), 1);
    const pwm = b.models.pwm;
    const t = b.nanos;
    const fall = pwm.pinNextChange(19, t);
    const rise = pwm.pinNextChange(19, fall);
    assert.ok(Math.abs(rise - fall - 7500 * b.cycleNanos) < 1e-6, `low for ${(rise - fall) / b.cycleNanos} cycles`);
    assert.equal(b.models.ioBank0.pinLevel(19), 1);
  });

  test('CC written while the slice runs takes effect at the next wrap', () => {
    const b = pwmBoard();
    b.write32(GPIO_CTRL(0), 4);
    b.write32(slice(0, TOP), 7);
    b.write32(slice(0, CC), 2);
    b.write32(slice(0, CSR), 1);
    assert.equal(wave(b, 0, 3), '110');
    b.write32(slice(0, CC), 6);
    assert.equal(b.read32(slice(0, CC)), 6, 'reads back what was written');
    assert.equal(wave(b, 0, 5), '00000', 'the old CC until the wrap');
    b.clock.fireDue(); // the wrap's event (wave() moves time without the run loop)
    assert.equal(wave(b, 0, 8), '11111100');
  });

  test('the wrap sets INTR and, enabled, raises PWM_IRQ_WRAP; writing 1 clears it', () => {
    const b = pwmBoard();
    b.write32(slice(2, TOP), 99);
    b.write32(INTE, 1 << 2);
    b.write32(slice(2, CSR), 1);
    b.runFor(b.nanos + 50 * b.cycleNanos);
    assert.equal(b.read32(INTR), 0);
    b.runFor(b.nanos + 60 * b.cycleNanos);
    assert.equal(b.read32(INTR), 1 << 2);
    assert.ok(b.read32(NVIC_ISPR) & (1 << 4), 'PWM_IRQ_WRAP pending');
    b.write32(INTR, 1 << 2);
    assert.equal(b.read32(INTR), 0);
    assert.ok(b.read32(slice(2, CTR)) < 100);
  });

  test('level mode counts only while the B input (GPIO 5, slice 2) is high; B is not driven then', () => {
    const b = pwmBoard();
    b.write32(GPIO_CTRL(5), 4);
    b.write32(0x4001c018, 0x56); // PADS GPIO5: input enabled, pull-down
    b.write32(slice(2, CSR), 1 | (1 << 4));
    b.runFor(b.nanos + 20 * b.cycleNanos);
    assert.equal(b.read32(slice(2, CTR)), 0);
    b.drivePin(5, true);
    b.runFor(b.nanos + 20 * b.cycleNanos);
    const counted = b.read32(slice(2, CTR));
    assert.ok(counted >= 18 && counted <= 23, `${counted} counts in 20 cycles high`);
    b.drivePin(5, false);
    b.runFor(b.nanos + 20 * b.cycleNanos);
    assert.equal(b.read32(slice(2, CTR)), counted);
  });
});

describe('XIP cache counters', () => {
  test('a first load of a line misses, a second hits; the no-cache window only counts accesses', () => {
    const b = new Board({ elf: idleElf, startInRam: true, quiet: true });
    const xip = b.models.xipCtrl;
    b.write32(0x1400000c, 0);
    b.write32(0x14000010, 0);
    xip.access(0x10001000);
    xip.access(0x10001004); // same 8-byte line
    xip.access(0x13001000); // no cache, no allocate
    xip.access(0x10003000); // same set, second way
    xip.access(0x10001000);
    xip.access(0x10005000); // a third line in the set replaces the least recently used one (0x10003000)
    xip.access(0x10001000);
    xip.access(0x10003000);
    assert.deepEqual([b.read32(0x1400000c), b.read32(0x14000010)], [3, 8]);
    b.write32(0x14000004, 1); // FLUSH
    xip.access(0x10001000);
    assert.equal(b.read32(0x1400000c), 3, 'a flush empties the cache');
  });
});
