// The parts of CLOCKS around the clock tree proper (clocks.js owns clk_ref,
// clk_sys, clk_peri and their muxes):
//
// - The generators that clock nothing the board emulates: clk_gpout0..3
//   (0x00..0x2C), clk_usb (0x54), clk_adc (0x60) and clk_rtc (0x6C), each with
//   CTRL, DIV and SELECTED. CTRL's ENABLE, KILL and AUXSRC and the divider give
//   the generator's frequency, which the frequency counter measures; NUDGE,
//   PHASE and DC50 shape the output's phase and duty cycle and only read back.
//   SELECTED reads 1 (no glitchless mux). The GPOUT generators drive their
//   pins through gpout-pins.js.
// - WAKE_EN0/1, SLEEP_EN0/1 (0xA0..0xAC) and ENABLED0/1 (0xB0, 0xB4): which
//   clock branches run while the core is awake / asleep. ENABLED shows the
//   branches of WAKE_EN whose generator runs (the core reading it is awake).
//   Gating a branch off does not stop the emulated block it feeds.

// AUXSRC of the clock outputs (four bits; 11..15 reserved).
const GPOUT_SOURCES = ['pll_sys', 'gpin0', 'gpin1', 'pll_usb', 'rosc', 'xosc', 'clk_sys', 'clk_usb', 'clk_adc', 'clk_rtc', 'clk_ref'];

const GENERATORS = [
  // name, CTRL offset, CTRL writable bits, DIV writable bits, auxiliary sources
  ['clk_gpout0', 0x00, 0x00131de0, 0xffffffff, GPOUT_SOURCES],
  ['clk_gpout1', 0x0c, 0x00131de0, 0xffffffff, GPOUT_SOURCES],
  ['clk_gpout2', 0x18, 0x00131de0, 0xffffffff, GPOUT_SOURCES],
  ['clk_gpout3', 0x24, 0x00131de0, 0xffffffff, GPOUT_SOURCES],
  ['clk_usb', 0x54, 0x00130ce0, 0x300, ['pll_usb', 'pll_sys', 'rosc', 'xosc', 'gpin0', 'gpin1']],
  ['clk_adc', 0x60, 0x00130ce0, 0x300, ['pll_usb', 'pll_sys', 'rosc', 'xosc', 'gpin0', 'gpin1']],
  ['clk_rtc', 0x6c, 0x00130ce0, 0xffffffff, ['pll_usb', 'pll_sys', 'rosc', 'xosc', 'gpin0', 'gpin1']],
];

const CTRL_ENABLE = 1 << 11;
const CTRL_KILL = 1 << 10;
const DIV_RESET = 0x100;

const WAKE_EN0 = 0xa0;
const WAKE_EN1 = 0xa4;
const SLEEP_EN0 = 0xa8;
const SLEEP_EN1 = 0xac;
const ENABLED0 = 0xb0;
const ENABLED1 = 0xb4;
const EN0_RESET = 0xffffffff;
const EN1_RESET = 0x7fff;

// Branches fed by a generator other than clk_sys (the rest run with clk_sys).
const BRANCHES_OF = [
  { word: 0, bit: 1, clock: 'clk_adc' },
  { word: 0, bit: 21, clock: 'clk_rtc' },
  { word: 0, bit: 24, clock: 'clk_peri' },
  { word: 0, bit: 26, clock: 'clk_peri' },
  { word: 1, bit: 6, clock: 'clk_peri' },
  { word: 1, bit: 8, clock: 'clk_peri' },
  { word: 1, bit: 11, clock: 'clk_usb' },
];

export class AuxGenerators {
  constructor(clocks) {
    this.clocks = clocks;
    this.byOffset = new Map();
    for (const [name, ctrl, ctrlMask, divMask, sources] of GENERATORS) {
      this.byOffset.set(ctrl, { name, ctrl, ctrlMask, divMask, sources, ctrlValue: 0, divValue: DIV_RESET });
    }
    this.reset();
  }

  reset() {
    for (const g of this.byOffset.values()) {
      g.ctrlValue = 0;
      g.divValue = DIV_RESET;
    }
  }

  _find(offset) {
    for (const g of this.byOffset.values()) if (offset >= g.ctrl && offset <= g.ctrl + 8) return g;
    return null;
  }

  handles(offset) {
    return this._find(offset) !== null;
  }

  read(offset) {
    const g = this._find(offset);
    if (offset === g.ctrl) return g.ctrlValue;
    if (offset === g.ctrl + 4) return g.divValue;
    return 1; // SELECTED
  }

  write(offset, value) {
    const g = this._find(offset);
    if (offset === g.ctrl) g.ctrlValue = (value & g.ctrlMask) >>> 0;
    else if (offset === g.ctrl + 4) g.divValue = (value & g.divMask) >>> 0;
  }

  /** Frequency of a generator: clk_gpout0..3, clk_usb, clk_adc or clk_rtc (0 while disabled or killed). */
  hz(name) {
    const g = [...this.byOffset.values()].find((x) => x.name === name);
    if (!g?.sources || !(g.ctrlValue & CTRL_ENABLE) || g.ctrlValue & CTRL_KILL) return 0;
    const source = g.sources[(g.ctrlValue >>> 5) & (g.sources === GPOUT_SOURCES ? 15 : 7)];
    const int = g.divValue >>> 8;
    // INT 0 divides by 2^16 (by 4 in the two-bit dividers), as clocks.js does.
    const width = g.divMask === 0x300 ? 4 : 0x10000;
    const divisor = (int === 0 ? width : int) + (g.divMask === 0x300 ? 0 : (g.divValue & 0xff) / 256);
    return (source ? this.clocks.sourceHz(source) : 0) / divisor;
  }
}

export class ClockGates {
  constructor(clocks) {
    this.clocks = clocks;
    this.reset();
  }

  reset() {
    this.wake = [EN0_RESET, EN1_RESET];
    this.sleep = [EN0_RESET, EN1_RESET];
  }

  handles(offset) {
    return offset >= WAKE_EN0 && offset <= ENABLED1;
  }

  _enabled(word) {
    let value = this.wake[word];
    for (const { word: w, bit, clock } of BRANCHES_OF) {
      if (w === word && this.clocks.sourceHz(clock) === 0) value &= ~(1 << bit);
    }
    return value >>> 0;
  }

  read(offset) {
    switch (offset) {
      case WAKE_EN0: return this.wake[0];
      case WAKE_EN1: return this.wake[1];
      case SLEEP_EN0: return this.sleep[0];
      case SLEEP_EN1: return this.sleep[1];
      case ENABLED0: return this._enabled(0);
      default: return this._enabled(1);
    }
  }

  write(offset, value) {
    switch (offset) {
      case WAKE_EN0: this.wake[0] = value >>> 0; break;
      case WAKE_EN1: this.wake[1] = value & EN1_RESET; break;
      case SLEEP_EN0: this.sleep[0] = value >>> 0; break;
      case SLEEP_EN1: this.sleep[1] = value & EN1_RESET; break;
      default: break; // ENABLED is read-only
    }
  }
}
