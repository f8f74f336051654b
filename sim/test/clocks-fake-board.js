// A minimal board for driving the clock-tree and timer models directly: an
// emulated clock with alarms, an interrupt-line recorder, the run-error log and
// the clock-change notifications of the real board, and a bus helper that
// decodes the atomic aliases from the offset. (This file holds no tests.)

import { Resets } from '../src/models/resets.js';
import { Clocks } from '../src/models/clocks.js';
import { Xosc } from '../src/models/xosc.js';
import { Pll } from '../src/models/pll.js';
import { Watchdog } from '../src/models/watchdog.js';
import { Timer } from '../src/models/timer.js';
import { WIRING } from '../src/wiring.js';

class FakeAlarm {
  constructor(clock, callback) {
    this.clock = clock;
    this.callback = callback;
    this.scheduled = false;
    this.at = 0;
    this.order = 0;
  }

  schedule(deltaNanos) {
    this.clock.alarms.delete(this);
    this.at = this.clock.nanos + deltaNanos;
    this.order = this.clock.nextOrder++;
    this.scheduled = true;
    this.clock.alarms.add(this);
  }

  cancel() {
    this.clock.alarms.delete(this);
    this.scheduled = false;
  }
}

export class FakeClock {
  constructor() {
    this.nanos = 0;
    this.alarms = new Set();
    this.nextOrder = 0;
  }

  get micros() {
    return this.nanos / 1000;
  }

  createAlarm(callback) {
    return new FakeAlarm(this, callback);
  }

  /** Advance emulated time, running every alarm that falls due, in time order. */
  advance(deltaNanos) {
    this.advanceTo(this.nanos + deltaNanos);
  }

  advanceTo(target) {
    for (;;) {
      let next = null;
      for (const alarm of this.alarms) {
        if (alarm.at <= target && (!next || alarm.at < next.at || (alarm.at === next.at && alarm.order < next.order))) {
          next = alarm;
        }
      }
      if (!next) break;
      this.alarms.delete(next);
      next.scheduled = false;
      this.nanos = Math.max(this.nanos, next.at);
      next.callback();
    }
    this.nanos = target;
  }
}

const MODEL_BASES = Object.fromEntries(
  ['resets', 'clocks', 'xosc', 'pllSys', 'pllUsb', 'watchdog', 'timer'].map((key) => [key, WIRING[key].base]),
);

export class FakeBoard {
  constructor() {
    this.clock = new FakeClock();
    this.errors = [];
    this.irqLog = [];
    this.irqLevels = new Map();
    this.clockChangeCount = 0;
    this.clockListeners = [];
    this.models = {};
    const models = this.models;
    models.resets = new Resets(this, WIRING.resets);
    models.clocks = new Clocks(this, WIRING.clocks);
    this.clocks = models.clocks;
    models.xosc = new Xosc(this, WIRING.xosc);
    models.pllSys = new Pll(this, WIRING.pllSys);
    models.pllUsb = new Pll(this, WIRING.pllUsb);
    models.watchdog = new Watchdog(this, WIRING.watchdog);
    models.timer = new Timer(this, WIRING.timer);
    models.resets.syncHeld();
  }

  get cycleNanos() {
    return 1e9 / this.clocks.sysHz;
  }

  setIrq(line, level) {
    this.irqLog.push({ line, level, micros: this.clock.micros });
    this.irqLevels.set(line, level);
  }

  irq(line) {
    return this.irqLevels.get(line) ?? false;
  }

  onClockChange(fn) {
    this.clockListeners.push(fn);
  }

  clockChanged() {
    this.clockChangeCount++;
    for (const fn of this.clockListeners) fn();
  }

  runError(message) {
    this.errors.push(message);
  }

  _decode(address) {
    for (const [name, base] of Object.entries(MODEL_BASES)) {
      if (address >= base && address < base + 0x4000) {
        const offset = address - base;
        return { model: this.models[name], alias: offset >>> 12, offset: offset & 0xfff };
      }
    }
    throw new Error(`no model at 0x${address.toString(16)}`);
  }

  /** Bus write; bits 13:12 of the address pick the plain, XOR, set or clear alias. */
  write32(address, value) {
    const { model, alias, offset } = this._decode(address);
    model.writeUint32Atomic(offset, value >>> 0, alias);
  }

  read32(address) {
    const { model, offset } = this._decode(address);
    return model.readUint32(offset) >>> 0;
  }

  advanceUs(us) {
    this.clock.advance(us * 1000);
  }

  /** Advance to an absolute emulated time in µs (exact, no accumulated rounding). */
  advanceToUs(us) {
    this.clock.advanceTo(us * 1000);
  }
}

// Register addresses used by the tests.
export const RESETS_RESET = 0x4000c000;
export const RESETS_RESET_DONE = 0x4000c008;
export const SET = 0x2000;
export const CLEAR = 0x3000;
export const XOR = 0x1000;

export const CLK_REF_CTRL = 0x40008030;
export const CLK_REF_DIV = 0x40008034;
export const CLK_REF_SELECTED = 0x40008038;
export const CLK_SYS_CTRL = 0x4000803c;
export const CLK_SYS_DIV = 0x40008040;
export const CLK_SYS_SELECTED = 0x40008044;
export const CLK_PERI_CTRL = 0x40008048;

export const XOSC_CTRL = 0x40024000;
export const XOSC_STATUS = 0x40024004;
export const XOSC_STARTUP = 0x4002400c;

export const PLL_SYS = 0x40028000;
export const PLL_USB = 0x4002c000;
export const PLL_CS = 0x0;
export const PLL_PWR = 0x4;
export const PLL_FBDIV_INT = 0x8;
export const PLL_PRIM = 0xc;

export const WATCHDOG_CTRL = 0x40058000;
export const WATCHDOG_TICK = 0x4005802c;
export const WATCHDOG_LOAD = 0x40058004;
export const WATCHDOG_REASON = 0x40058008;
export const WATCHDOG_SCRATCH0 = 0x4005800c;

export const TIMER = 0x40054000;

/** Release blocks from reset the way the firmware does (clear alias of RESET). */
export function release(board, mask) {
  board.write32(RESETS_RESET + CLEAR, mask);
}

/** Start the crystal and wait until it is stable, as a bring-up does. */
export function startXosc(board) {
  board.write32(XOSC_STARTUP, 47);
  board.write32(XOSC_CTRL, (0xfab << 12) | 0xaa0);
  board.advanceUs(1100);
}

/** Program, power up and lock a PLL with the given dividers; leaves its output on. */
export function startPll(board, base, { refdiv = 1, fbdiv, postdiv1, postdiv2 }) {
  board.write32(base + PLL_CS, refdiv);
  board.write32(base + PLL_FBDIV_INT, fbdiv);
  board.write32(base + PLL_PWR + CLEAR, 0x25);
  board.advanceUs(100);
  board.write32(base + PLL_PRIM, (postdiv1 << 16) | (postdiv2 << 12));
  board.write32(base + PLL_PWR + CLEAR, 0x8);
}

/** Full clock bring-up: clk_ref 12 MHz from XOSC, clk_sys 125 MHz from PLL_SYS, clk_peri = clk_sys. */
export function bringUpClocks(board) {
  release(board, 1 << 12);
  startXosc(board);
  startPll(board, PLL_SYS, { fbdiv: 125, postdiv1: 6, postdiv2: 2 });
  board.write32(CLK_REF_CTRL, 2);
  board.advanceUs(1);
  board.write32(CLK_SYS_CTRL, 1);
  board.advanceUs(1);
  board.write32(CLK_PERI_CTRL + SET, 0x800);
}

/** Clocks brought up, timer released, 1 MHz tick from the 12 MHz clk_ref. */
export function bringUpTimer(board) {
  bringUpClocks(board);
  release(board, 1 << 21);
  board.write32(WATCHDOG_TICK, 0x200 | 12);
}
