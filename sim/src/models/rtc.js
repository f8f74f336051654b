// RTC: the calendar clock, a second counter clocked by clk_rtc (46875 Hz
// from the 12 MHz crystal / 256 once the clocks are set up) divided by
// CLKDIV_M1 + 1, with a match alarm on RTC_IRQ (its address, RESETS bit and
// NVIC line come from wiring.js).
//
// Nothing ticks per second: while RTC_ENABLE is set the time is the one loaded
// last plus the seconds elapsed since, computed from emulated time (a change
// of clk_rtc's rate or of CLKDIV_M1 folds the seconds so far in first).
// CTRL.LOAD copies SETUP_0/SETUP_1 into the clock. RTC_0 is read first: the
// read latches the date that RTC_1 then returns. Years divisible by 4 are leap
// years unless FORCE_NOTLEAPYEAR is set. RTC_ACTIVE follows RTC_ENABLE (the
// clock-domain crossing's delay is not modelled).
//
// The alarm: with IRQ_SETUP_0.MATCH_ENA set, INTR.RTC is high during every
// second in which each field with its _ENA bit equals the current time.
// While matching is enabled one event per second re-evaluates it.

import { Model } from './model.js';
import { IrqRegisters } from './irq-registers.js';


const CLKDIV_M1 = 0x00;
const SETUP_0 = 0x04;
const SETUP_1 = 0x08;
const CTRL = 0x0c;
const IRQ_SETUP_0 = 0x10;
const IRQ_SETUP_1 = 0x14;
const RTC_1 = 0x18;
const RTC_0 = 0x1c;
const INTR = 0x20;
const INTE = 0x24;
const INTF = 0x28;
const INTS = 0x2c;

const CTRL_ENABLE = 1 << 0;
const CTRL_ACTIVE = 1 << 1;
const CTRL_LOAD = 1 << 4;
const CTRL_FORCE_NOTLEAPYEAR = 1 << 8;
const MATCH_ENA = 1 << 28;
const MATCH_ACTIVE = 1 << 29;
const SETUP_0_MASK = 0xffff1f;
const SETUP_1_MASK = 0x71f3f3f;
const IRQ_SETUP_0_MASK = 0x17ffff1f;
const IRQ_SETUP_1_MASK = 0xf71f3f3f;

const DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

// Date fields packed as the registers pack them.
const pack0 = (t) => ((t.year << 12) | (t.month << 8) | t.day) >>> 0;
const pack1 = (t) => ((t.dotw << 24) | (t.hour << 16) | (t.min << 8) | t.sec) >>> 0;
const unpack = (s0, s1) => ({
  year: (s0 >>> 12) & 0xfff,
  month: (s0 >>> 8) & 0xf,
  day: s0 & 0x1f,
  dotw: (s1 >>> 24) & 7,
  hour: (s1 >>> 16) & 0x1f,
  min: (s1 >>> 8) & 0x3f,
  sec: s1 & 0x3f,
});

export class Rtc extends Model {
  /** @param {{ name, base, resetBit, irqs: [number] }} wiring  RTC_IRQ (wiring.js) */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.event = board.clock.createAlarm(() => this._second());
    this.irq = new IrqRegisters(board, wiring.irqs[0], 1, () => this._intr());
    board.onClockChange?.(() => this._rebase());
    this.reset();
  }

  reset() {
    this.event.cancel();
    this.clkdivM1 = 0;
    this.setup0 = 0;
    this.setup1 = 0;
    this.ctrl = 0;
    this.irqSetup0 = 0;
    this.irqSetup1 = 0;
    this.irq.inte = 0;
    this.irq.intf = 0;
    this.time = unpack(0, 0);
    this.epoch = this.board.clock.nanos; // emulated time of the last whole second folded in
    this.latched = null;
    this._update();
  }

  get _secondNs() {
    const hz = this.board.clocks?.sourceHz('clk_rtc') ?? 0;
    return hz > 0 ? ((this.clkdivM1 + 1) * 1e9) / hz : Infinity;
  }

  _leap(year) {
    return year % 4 === 0 && !(this.ctrl & CTRL_FORCE_NOTLEAPYEAR);
  }

  _advance(t, seconds) {
    let total = t.sec + seconds;
    t.sec = total % 60;
    total = Math.floor(total / 60) + t.min;
    t.min = total % 60;
    total = Math.floor(total / 60) + t.hour;
    t.hour = total % 24;
    let days = Math.floor(total / 24);
    t.dotw = (t.dotw + days) % 7;
    while (days-- > 0) {
      const inMonth = t.month === 2 && this._leap(t.year) ? 29 : DAYS[(t.month + 11) % 12] ?? 31;
      if (++t.day > inMonth) {
        t.day = 1;
        if (++t.month > 12) {
          t.month = 1;
          t.year = (t.year + 1) & 0xfff;
        }
      }
    }
  }

  // Folds the whole seconds elapsed into `time`.
  _rebase() {
    const now = this.board.clock.nanos;
    if (this.held || !(this.ctrl & CTRL_ENABLE)) {
      this.epoch = now;
      return;
    }
    const per = this._secondNs;
    if (per === Infinity) {
      this.epoch = now;
      return;
    }
    const seconds = Math.floor((now - this.epoch) / per + 1e-9);
    if (seconds > 0) {
      this._advance(this.time, seconds);
      this.epoch += seconds * per;
    }
  }

  _now() {
    this._rebase();
    return this.time;
  }

  _matches() {
    if (!(this.irqSetup0 & MATCH_ENA) || !(this.ctrl & CTRL_ENABLE)) return false;
    const t = this.time;
    const want = unpack(this.irqSetup0, this.irqSetup1);
    const checks = [
      [this.irqSetup0 & (1 << 26), 'year'],
      [this.irqSetup0 & (1 << 25), 'month'],
      [this.irqSetup0 & (1 << 24), 'day'],
      [this.irqSetup1 & (1 << 31), 'dotw'],
      [this.irqSetup1 & (1 << 30), 'hour'],
      [this.irqSetup1 & (1 << 29), 'min'],
      [this.irqSetup1 & (1 << 28), 'sec'],
    ];
    return checks.every(([on, field]) => !on || t[field] === want[field]);
  }

  _intr() {
    this._rebase();
    return this._matches() ? 1 : 0;
  }

  _second() {
    this._update();
  }

  _update() {
    this.irq.update();
    this.event.cancel();
    const per = this._secondNs;
    if (this.irqSetup0 & MATCH_ENA && this.ctrl & CTRL_ENABLE && !this.held && per !== Infinity) {
      this.event.scheduleAt(this.epoch + per);
    }
  }

  readUint32(offset) {
    switch (offset) {
      case CLKDIV_M1:
        return this.clkdivM1;
      case SETUP_0:
        return this.setup0;
      case SETUP_1:
        return this.setup1;
      case CTRL:
        return this.ctrl | (this.ctrl & CTRL_ENABLE ? CTRL_ACTIVE : 0);
      case IRQ_SETUP_0:
        return this.irqSetup0 | (this.irqSetup0 & MATCH_ENA ? MATCH_ACTIVE : 0);
      case IRQ_SETUP_1:
        return this.irqSetup1;
      case RTC_0: {
        const t = this._now();
        if (this.atomicType === 0) this.latched = pack0(t);
        return pack1(t);
      }
      case RTC_1:
        return this.latched ?? pack0(this._now());
      case INTR:
      case INTE:
      case INTF:
      case INTS:
        return this.irq.read((offset - INTR) >>> 2);
      default:
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    this._rebase();
    switch (offset) {
      case CLKDIV_M1:
        this.clkdivM1 = value & 0xffff;
        break;
      case SETUP_0:
        this.setup0 = value & SETUP_0_MASK;
        break;
      case SETUP_1:
        this.setup1 = value & SETUP_1_MASK;
        break;
      case CTRL: {
        const wasOn = (this.ctrl & CTRL_ENABLE) !== 0;
        this.ctrl = value & (CTRL_ENABLE | CTRL_FORCE_NOTLEAPYEAR);
        if (value & CTRL_LOAD) {
          this.time = unpack(this.setup0, this.setup1);
          this.epoch = this.board.clock.nanos;
        }
        if (!wasOn && this.ctrl & CTRL_ENABLE) this.epoch = this.board.clock.nanos;
        break;
      }
      case IRQ_SETUP_0:
        this.irqSetup0 = value & IRQ_SETUP_0_MASK;
        break;
      case IRQ_SETUP_1:
        this.irqSetup1 = value & IRQ_SETUP_1_MASK;
        break;
      case INTE:
      case INTF:
        this.irq.write((offset - INTR) >>> 2, value);
        break;
      case RTC_0:
      case RTC_1:
      case INTR:
      case INTS:
        break; // read-only
      default:
        this.unimplemented(offset, 'write');
        return;
    }
    this._update();
  }
}
