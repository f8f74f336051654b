// CLOCKS (its address and NVIC line: wiring.js): the clock generators clk_ref, clk_sys and clk_peri.
//
// clk_ref and clk_sys each have a glitchless mux in front of their divider. A
// switch lets the old source run for two more of its cycles, then waits two
// cycles of the new source before the new one drives the output; SELECTED
// reads 0 in between, and moves to the new source only once that source runs.
// Each glitchless mux has an auxiliary mux in front of it that is not
// glitchless: changing its selection takes effect at once.
//
// clk_peri has no divider and no glitchless mux: ENABLE and KILL gate its
// auxiliary source directly. The other generators (clk_gpout0..3, clk_usb,
// clk_adc, clk_rtc), the wake/sleep clock enables and ENABLED are in
// clock-aux.js, the frequency counter FC0 in freq-counter.js, the glitchless
// mux in glitchless-mux.js.
//
// Resus (CLK_SYS_RESUS_CTRL 0x78, STATUS 0x7C): with ENABLE set, a clk_sys whose
// source stops is switched to clk_ref (through its divider, inferred) instead
// of ending the run; FRCE forces that. RESUS_STATUS.RESUSSED and INTR bit 0
// report it until CLEAR is written (while the cause has gone). The TIMEOUT of
// clk_ref cycles before the switch is not waited for: the switch is at once.
// INTE/INTF/INTS at 0xBC/0xC0/0xC4; CLOCKS_IRQ's line: wiring.js.
//
// The model exposes refHz, sysHz and periHz (0 while stopped) and calls
// board.clockChanged() whenever one of them changes, which rebases the core's
// cycle time and tells the blocks clocked from them. A mux that selects a PLL
// giving no clock, or a clk_sys left without a clock, ends the run with an
// error that names the mux and the state of its source.
//
// Unconfirmed, chosen as the most plausible: CLK_REF_DIV's two-bit integer
// field divides by 4 when it is 0, in the way the wider dividers divide by 2^16
// (the counter wraps at its width). The stop-and-start gap of a switch (about
// four source cycles) is not emulated as a stopped clock: the old frequency
// stays until the new one takes over.

import { Model } from './model.js';
import { AuxGenerators, ClockGates } from './clock-aux.js';
import { FrequencyCounter } from './freq-counter.js';
import { findClockError } from './clock-errors.js';
import { GlitchlessMux } from './glitchless-mux.js';
import { GpoutPins } from './gpout-pins.js';

export const ROSC_HZ = 6_500_000;

const CLK_REF_CTRL = 0x30;
const CLK_REF_DIV = 0x34;
const CLK_REF_SELECTED = 0x38;
const CLK_SYS_CTRL = 0x3c;
const CLK_SYS_DIV = 0x40;
const CLK_SYS_SELECTED = 0x44;
const CLK_PERI_CTRL = 0x48;
const CLK_PERI_DIV_SLOT = 0x4c; // where the other generators have DIV: nothing on clk_peri
const CLK_PERI_SELECTED = 0x50;
const CLK_SYS_RESUS_CTRL = 0x78;
const CLK_SYS_RESUS_STATUS = 0x7c;
const INTR = 0xb8;
const INTE = 0xbc;
const INTF = 0xc0;
const INTS = 0xc4;

const RESUS_CTRL_RESET = 0xff;
const RESUS_CTRL_WRITABLE = 0x111ff;
const RESUS_ENABLE = 1 << 8;
const RESUS_FRCE = 1 << 12;
const RESUS_CLEAR = 1 << 16;

const REF_CTRL_SRC_MASK = 0x3;
const REF_CTRL_AUXSRC_SHIFT = 5;
const REF_CTRL_AUXSRC_MASK = 0x3;
const REF_CTRL_WRITABLE = REF_CTRL_SRC_MASK | (REF_CTRL_AUXSRC_MASK << REF_CTRL_AUXSRC_SHIFT);
const REF_DIV_INT_MASK = 0x300;
const REF_DIV_INT_SHIFT = 8;
const REF_DIV_INT_ZERO = 4;

const SYS_CTRL_SRC_MASK = 0x1;
const SYS_CTRL_AUXSRC_SHIFT = 5;
const SYS_CTRL_AUXSRC_MASK = 0x7;
const SYS_CTRL_WRITABLE = SYS_CTRL_SRC_MASK | (SYS_CTRL_AUXSRC_MASK << SYS_CTRL_AUXSRC_SHIFT);
const SYS_DIV_INT_SHIFT = 8;
const SYS_DIV_FRAC_MASK = 0xff;
const SYS_DIV_INT_ZERO = 0x10000;

const PERI_CTRL_AUXSRC_SHIFT = 5;
const PERI_CTRL_AUXSRC_MASK = 0x7;
const PERI_CTRL_KILL = 1 << 10;
const PERI_CTRL_ENABLE = 1 << 11;
const PERI_CTRL_WRITABLE = PERI_CTRL_ENABLE | PERI_CTRL_KILL | (PERI_CTRL_AUXSRC_MASK << PERI_CTRL_AUXSRC_SHIFT);

const DIV_RESET = 0x100;

// Sources by selector value; null marks a reserved value, which gives no clock.
const REF_SOURCES = ['rosc', 'aux', 'xosc', null];
const REF_AUX_SOURCES = ['pll_usb', 'gpin0', 'gpin1', null];
const SYS_SOURCES = ['clk_ref', 'aux'];
const SYS_AUX_SOURCES = ['pll_sys', 'pll_usb', 'rosc', 'xosc', 'gpin0', 'gpin1', null, null];
const PERI_AUX_SOURCES = ['clk_sys', 'pll_sys', 'pll_usb', 'rosc', 'xosc', 'gpin0', 'gpin1', null];




export class Clocks extends Model {
  /** @param {object} wiring  the block's entry in wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.irqLine = wiring.irqs[0];
    this.refHz = 0;
    this.sysHz = 0;
    this.periHz = 0;
    this.refMux = new GlitchlessMux(this, 'clk_ref');
    this.sysMux = new GlitchlessMux(this, 'clk_sys');
    this.aux = new AuxGenerators(this);
    this.gates = new ClockGates(this);
    this.fc = new FrequencyCounter(this);
    this.gpout = new GpoutPins(this); // clk_gpout0..3 on their pins
    this.reportedError = null;
    // The board reads the first frequencies itself once it is built; nothing
    // is reported or notified before that.
    this.constructing = true;
    this.reset();
    this.constructing = false;
  }

  wire() {
    this.gpout.wire();
  }

  reset() {
    this.refCtrl = 0;
    this.refDiv = DIV_RESET;
    this.sysCtrl = 0;
    this.sysDiv = DIV_RESET;
    this.periCtrl = 0;
    this.refMux.reset();
    this.sysMux.reset();
    this.aux.reset();
    this.gates.reset();
    this.fc.reset();
    this.resusCtrl = RESUS_CTRL_RESET;
    this.resussed = false;
    this.inte = 0;
    this.intf = 0;
    this.irqHigh = false;
    this.reportedError = null;
    this._update();
  }

  /** The ring oscillator's frequency (0 while disabled); a board may set `roscHz` to model another part. */
  get roscHz() {
    return this.board.models?.rosc?.outputHz ?? this.board.roscHz ?? ROSC_HZ;
  }

  // --- sources ---------------------------------------------------------------

  _refSource(src) {
    const name = REF_SOURCES[src];
    return name === 'aux' ? REF_AUX_SOURCES[(this.refCtrl >>> REF_CTRL_AUXSRC_SHIFT) & REF_CTRL_AUXSRC_MASK] : name;
  }

  _sysSource(src) {
    const name = SYS_SOURCES[src];
    return name === 'aux' ? SYS_AUX_SOURCES[(this.sysCtrl >>> SYS_CTRL_AUXSRC_SHIFT) & SYS_CTRL_AUXSRC_MASK] : name;
  }

  _periSource() {
    return PERI_AUX_SOURCES[(this.periCtrl >>> PERI_CTRL_AUXSRC_SHIFT) & PERI_CTRL_AUXSRC_MASK];
  }

  _pll(name) {
    const models = this.board.models;
    return name === 'pll_sys' ? models?.pllSys : name === 'pll_usb' ? models?.pllUsb : undefined;
  }

  // Frequency of a source; clk_ref and clk_sys as computed so far in _update().
  _sourceHz(name, ref = this.refHz) {
    switch (name) {
      case 'rosc':
        return this.roscHz;
      case 'xosc':
        return this.board.models?.xosc?.outputHz ?? 0;
      case 'pll_sys':
      case 'pll_usb':
        return this._pll(name)?.outputHz ?? 0;
      case 'clk_ref':
        return ref;
      default:
        return 0; // GPIN0/GPIN1 are not driven on this board; reserved selectors give nothing
    }
  }

  static _divisor(div) {
    const int = div >>> SYS_DIV_INT_SHIFT;
    return (int === 0 ? SYS_DIV_INT_ZERO : int) + (div & SYS_DIV_FRAC_MASK) / 256;
  }

  static _refDivisor(div) {
    const int = (div & REF_DIV_INT_MASK) >>> REF_DIV_INT_SHIFT;
    return int === 0 ? REF_DIV_INT_ZERO : int;
  }

  /** True while clk_peri's gate is open (ENABLE set, KILL clear). */
  get periEnabled() {
    return (this.periCtrl & PERI_CTRL_ENABLE) !== 0 && !(this.periCtrl & PERI_CTRL_KILL);
  }

  /** Frequency of any clock by name (for the frequency counter and ENABLED). */
  sourceHz(name) {
    switch (name) {
      case 'rosc_ph':
        return this.roscHz;
      case 'clk_sys':
        return this.sysHz;
      case 'clk_peri':
        return this.periHz;
      case 'clk_usb':
      case 'clk_adc':
      case 'clk_rtc':
        return this.aux.hz(name);
      default:
        return this._sourceHz(name);
    }
  }

  // --- frequency bookkeeping -------------------------------------------------

  /** Called by XOSC and the PLLs when their output starts, stops or changes. */
  sourcesChanged() {
    this._update();
  }

  _update() {
    const refMux = this.refMux;
    const sysMux = this.sysMux;
    refMux.sourceChanged(this._sourceHz(this._refSource(refMux.target)));
    const refSrcHz = refMux.driving === null ? 0 : this._sourceHz(this._refSource(refMux.driving));
    const refHz = refSrcHz / Clocks._refDivisor(this.refDiv);
    sysMux.sourceChanged(this._sourceHz(this._sysSource(sysMux.target), refHz));
    let sysSrcHz = sysMux.driving === null ? 0 : this._sourceHz(this._sysSource(sysMux.driving), refHz);
    if (this.resusCtrl & RESUS_FRCE || (sysSrcHz === 0 && this.resusCtrl & RESUS_ENABLE)) this.resussed = true;
    if (this.resussed) sysSrcHz = refHz;
    const sysHz = sysSrcHz / Clocks._divisor(this.sysDiv);
    let periHz = 0;
    if (this.periEnabled) {
      const source = this._periSource();
      periHz = source === 'clk_sys' ? sysHz : this._sourceHz(source, refHz);
    }
    const changed = refHz !== this.refHz || sysHz !== this.sysHz || periHz !== this.periHz;
    this.refHz = refHz;
    this.sysHz = sysHz;
    this.periHz = periHz;
    this._checkHealth();
    this._updateIrq();
    // With no clk_sys the run has already been stopped by the error above, and
    // the core's cycle time must not become infinite.
    if (changed && sysHz > 0 && !this.constructing) this.board.clockChanged();
    if (!this.constructing) this.gpout.update();
  }

  _checkHealth() {
    if (this.constructing) return;
    const error = findClockError(this);
    if (error && error !== this.reportedError) this.board.runError(error);
    this.reportedError = error;
  }

  // --- registers -------------------------------------------------------------

  readUint32(offset) {
    switch (offset) {
      case CLK_REF_CTRL:
        return this.refCtrl;
      case CLK_REF_DIV:
        return this.refDiv;
      case CLK_REF_SELECTED:
        return this.refMux.selected;
      case CLK_SYS_CTRL:
        return this.sysCtrl;
      case CLK_SYS_DIV:
        return this.sysDiv;
      case CLK_SYS_SELECTED:
        return this.sysMux.selected;
      case CLK_PERI_CTRL:
        return this.periCtrl;
      case CLK_PERI_SELECTED:
        return 1; // no glitchless mux
      case CLK_PERI_DIV_SLOT:
        return 0; // clk_peri has no divider; firmware runtimes still write this slot
      case CLK_SYS_RESUS_CTRL:
        return this.resusCtrl;
      case CLK_SYS_RESUS_STATUS:
      case INTR:
        return this.resussed ? 1 : 0;
      case INTE:
        return this.inte;
      case INTF:
        return this.intf;
      case INTS:
        return this._ints();
      default:
        if (this.aux.handles(offset)) return this.aux.read(offset);
        if (this.gates.handles(offset)) return this.gates.read(offset);
        if (this.fc.handles(offset)) return this.fc.read(offset);
        return this.unimplemented(offset, 'read');
    }
  }

  _ints() {
    return ((this.resussed ? this.inte : 0) | this.intf) & 1;
  }

  _updateIrq() {
    const high = this._ints() !== 0;
    if (high === this.irqHigh || this.constructing) return;
    this.irqHigh = high;
    this.board.setIrq?.(this.irqLine, high);
  }

  writeUint32(offset, value) {
    switch (offset) {
      case CLK_REF_CTRL: {
        this.refCtrl = value & REF_CTRL_WRITABLE;
        const src = this.refCtrl & REF_CTRL_SRC_MASK;
        const mux = this.refMux;
        const oldHz = mux.driving === null ? 0 : this._sourceHz(this._refSource(mux.driving));
        mux.select(src, oldHz, this._sourceHz(this._refSource(src)));
        break;
      }
      case CLK_REF_DIV:
        this.refDiv = value & REF_DIV_INT_MASK;
        break;
      case CLK_SYS_CTRL: {
        this.sysCtrl = value & SYS_CTRL_WRITABLE;
        const src = this.sysCtrl & SYS_CTRL_SRC_MASK;
        const mux = this.sysMux;
        const oldHz = mux.driving === null ? 0 : this._sourceHz(this._sysSource(mux.driving));
        mux.select(src, oldHz, this._sourceHz(this._sysSource(src)));
        break;
      }
      case CLK_SYS_DIV:
        this.sysDiv = value >>> 0;
        break;
      case CLK_PERI_CTRL:
        this.periCtrl = value & PERI_CTRL_WRITABLE;
        break;
      case CLK_SYS_RESUS_CTRL:
        this.resusCtrl = value & RESUS_CTRL_WRITABLE;
        if (this.resusCtrl & RESUS_CLEAR) this.resussed = false; // back if the cause has gone (below)
        break;
      case INTE:
        this.inte = value & 1;
        this._updateIrq();
        return;
      case INTF:
        this.intf = value & 1;
        this._updateIrq();
        return;
      default:
        if (this.aux.handles(offset)) {
          this.aux.write(offset, value);
          this.gpout.update();
        } else if (this.gates.handles(offset)) this.gates.write(offset, value);
        else if (this.fc.handles(offset)) this.fc.write(offset, value);
        else if (![CLK_PERI_DIV_SLOT, CLK_SYS_RESUS_STATUS, INTR, INTS].includes(offset)) this.unimplemented(offset, 'write');
        return;
    }
    this._update();
  }
}
