// PIO0 and PIO1 (their addresses, RESETS bits, NVIC lines and DREQs:
// wiring.js): four state machines each (pio-sm.js) sharing 32 words of
// instruction memory, eight IRQ flags and the block's view of the 32 GPIO
// inputs and outputs. The pins reach the pads through IO_BANK0 under FUNCSEL 6
// (PIO0) or 7 (PIO1): the block's output register drives the level, its
// direction register the output enable. Interrupt lines: the block's IRQ_0 and
// IRQ_1, each (INTR & IRQn_INTE) | IRQn_INTF, where INTR holds RX FIFO not
// empty (bits 3:0), TX FIFO not full (7:4) and IRQ flags 0..3 (11:8). DMA
// requests: TX n while TX FIFO n is not full, RX n while RX FIFO n is not
// empty (the entry's dreq.tx0 and dreq.rx0 are state machine 0's, the others
// follow in order).
//
// Time: the machines are clocked by clk_sys through their dividers (16.8
// fixed point, first-order fractional: a divisor of INT + FRAC/256 gives
// ticks INT or INT+1 cycles apart, INT 0 counting as 65536). Nothing is
// stepped per cycle while nothing can happen: a machine that is disabled or
// stalled on something outside itself (a FIFO, a pin, an IRQ flag) sleeps
// until that changes. While a machine runs, the block executes its ticks in
// batches on an alarm of the board clock, and before every register access,
// so the system always sees the block as it is at the cycle of the access.
// What the block drives meanwhile (a pin, an interrupt, a DMA request) is
// applied when the batch runs, at most one batch late (BATCH_CYCLES or
// BATCH_TICKS, WAKE_TICKS after a machine woke); pin changes carry the
// emulated time of the tick that made them, for the pin watchers.
//
// A pin whose level follows a timetable without a notice per change (a UART's
// TX, the far end of the console's serial line, a clock output) is looked at
// again at each of its changes while a machine is enabled, so the machines see
// it change when it does.
//
// When several machines write the same pin in one cycle the highest-numbered
// one wins, as the datasheet says. The input synchroniser delays a pin's
// change by two cycles of clk_sys unless its INPUT_SYNC_BYPASS bit is set.
// Inferred: the dividers run freely, whether or not their machine is enabled;
// CLKDIV_RESTART puts the next tick on the following cycle. An SMx_INSTR
// write executes the instruction at the cycle of the write.

import { Model, ATOMIC_NORMAL } from './model.js';
import { StateMachine, RUN, STALL } from './pio-sm.js';
import { FUNCSEL_PIO0, FUNCSEL_PIO1 } from './io-bank0.js';

const CTRL = 0x000;
const FSTAT = 0x004;
const FDEBUG = 0x008;
const FLEVEL = 0x00c;
const TXF0 = 0x010;
const RXF0 = 0x020;
const IRQ = 0x030;
const IRQ_FORCE = 0x034;
const INPUT_SYNC_BYPASS = 0x038;
const DBG_PADOUT = 0x03c;
const DBG_PADOE = 0x040;
const DBG_CFGINFO = 0x044;
const INSTR_MEM0 = 0x048;
const INSTR_MEM31 = 0x0c4;
const SM0_CLKDIV = 0x0c8;
const SM_STRIDE = 0x18;
const SM3_PINCTRL = 0x124;
const INTR = 0x128;
const IRQ0_INTE = 0x12c;
const IRQ1_INTS = 0x140;

// 32 instructions, 4 machines, FIFOs 4 deep.
const CFGINFO = (32 << 16) | (4 << 8) | 4;
const FDEBUG_BITS = 0x0f0f0f0f;
const INT_BITS = 0xfff;
const PINS_MASK = 0x3fffffff; // GPIO0..29 reach the user bank; the block's pins 30 and 31 go nowhere

// A change of an input between cycles c and c + 1 is seen at tick c + 1 through
// the bypass, two cycles later through the synchroniser.
const SYNC_CYCLES = 2;

/**
 * A running block's batch: at least BATCH_CYCLES of clk_sys, or BATCH_TICKS
 * ticks of its fastest awake machine, whichever is longer.
 */
export const BATCH_CYCLES = 64;
export const BATCH_TICKS = 16;
// A machine that has just woken (a FIFO write, an input change) often runs a
// few instructions and sleeps again: its first batch is this many ticks.
export const WAKE_TICKS = 4;

// The GPIO function of each block (IO_BANK0's function table).
const FUNCSEL_OF = [FUNCSEL_PIO0, FUNCSEL_PIO1];

const rotateLeft = (v, n) => (n === 0 ? v >>> 0 : ((v << n) | (v >>> (32 - n))) >>> 0);

export class Pio extends Model {
  /**
   * @param {object} wiring  WIRING.pio0 or WIRING.pio1 (wiring.js): { name, base,
   *   resetBit, index, irqs: [IRQ_0, IRQ_1], dreq: { tx0, rx0 } }
   */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.index = wiring.index;
    this.irqLines = wiring.irqs;
    this.funcsel = FUNCSEL_OF[wiring.index];
    this.dreqTx0 = wiring.dreq.tx0;
    this.dreqRx0 = wiring.dreq.rx0;
    this.imem = new Uint32Array(32);
    this.sms = [0, 1, 2, 3].map((n) => new StateMachine(this, n));
    this.inte = new Uint32Array(2);
    this.intf = new Uint32Array(2);
    this.irqLevels = 0; // bit 0: IRQ_0, bit 1: IRQ_1 as last driven
    this.alarm = board.clock.createAlarm(() => this._batchDue());
    this.stepping = false;
    this.cycle = 0; // the cycle being executed, while stepping
    this.epoch = 0; // counts machines falling asleep and waking, for the lockstep loop
    this._awake = []; // scratch: the machines awake in a step
    this.behind = false; // some machine is awake: what the block drives may lag the present
    this.justWoke = false; // a machine woke since the last batch: the next batch is short
    this.liveDue = -Infinity; // the next change of a pin on a timetable, as last worked out
    this.readMask = -1; // the pins the programs can read (-1: work it out again)
    /** Counts of executed ticks, for the speed figures (kept across resets). */
    this.ticks = 0;
    this.reset();
  }

  wire() {
    const io = this.board.models.ioBank0;
    io?.attachFunction(this.funcsel, this);
    io?.listenInputs(this, false); // until a machine is enabled
    this.board.onClockChange?.(() => this._clockChanged());
  }

  // clk_sys changed rate: the cycles run so far are timed at the old rate, the rest at the new.
  _clockChanged() {
    this.catchUp();
    this.timeBase = this._clockBase();
    this._schedule();
  }

  _clockBase() {
    const { baseNanos, baseCycles, cycleNanos } = this.board.clock;
    return baseNanos === undefined ? null : { baseNanos, baseCycles, cycleNanos };
  }

  reset() {
    this.alarm?.cancel();
    this.imem.fill(0);
    this.readMask = -1;
    if (this.enabled) this.board.models?.ioBank0?.listenInputs(this, false);
    if (this.behind) this.board.models?.ioBank0?.setLagging(this.funcsel, false);
    this.behind = false;
    this.enabled = 0;
    this.irqFlags = 0;
    this.fdebug = 0;
    this.syncBypass = 0;
    this.padOut = 0;
    this.padOe = 0;
    this.inte.fill(0);
    this.intf.fill(0);
    const now = this._now();
    this.committed = now;
    this.timeBase = this._clockBase(); // the clock's mapping of cycles to time, as the cycles since `committed` ran
    for (const sm of this.sms) {
      sm.reset();
      sm.restartDivider(now);
    }
    this.inputs = 0;
    this.prevInputs = 0;
    this.inputChange = -Infinity;
    this.inputsStale = true;
    this.outputsDirty = true;
    this.board.models?.ioBank0?.functionChanged(this.funcsel);
    this._updateOutputs();
  }

  // --- time ----------------------------------------------------------------------

  _now() {
    return this.board.clock.cycles ?? 0;
  }

  /** Emulated time (ns) of clk_sys cycle `cycle`. */
  nanosOf(cycle) {
    const base = this.timeBase;
    if (!base) return this.board.clock.nanos;
    return base.baseNanos + (cycle - base.baseCycles) * base.cycleNanos;
  }

  /** Executes every tick due up to the current cycle. */
  catchUp() {
    if (this.stepping) return;
    const now = this._now();
    if (now > this.committed) {
      this.stepping = true;
      try {
        this._runTo(now);
      } finally {
        this.stepping = false;
      }
      this.committed = now;
    }
    this.cycle = now;
    this._updateOutputs();
    this._schedule();
  }

  _runTo(now) {
    const sms = this.sms;
    if (this.inputsStale) this._refreshInputs(-Infinity);
    const awake = this._awake;
    for (;;) {
      let t = Infinity;
      let lockstep = true; // every awake machine ticks on every cycle, all at t
      awake.length = 0;
      for (let i = 0; i < 4; i++) {
        const sm = sms[i];
        if (!((this.enabled >>> i) & 1) || sm.asleep) continue;
        awake.push(sm);
        if (sm.divInt !== 1 || sm.divFrac !== 0) lockstep = false;
        if (sm.nextTick !== t) {
          if (t !== Infinity) lockstep = false;
          if (sm.nextTick < t) t = sm.nextTick;
        }
      }
      if (t > now) return;
      if (lockstep) {
        this._runLockstep(awake, t, now);
        continue;
      }
      this.cycle = t;
      for (let i = 0; i < awake.length; i++) {
        const sm = awake[i];
        if (sm.asleep || sm.nextTick !== t) continue;
        this.ticks++;
        if (sm.tick() === STALL) sm.asleep = true;
        sm.advanceTick();
      }
    }
  }

  // Machines at full speed, in step: cycle after cycle until one sleeps or wakes another.
  _runLockstep(awake, from, now) {
    const epoch = this.epoch;
    const n = awake.length;
    let c = from;
    for (; c <= now; c++) {
      this.cycle = c;
      for (let i = 0; i < n; i++) {
        const sm = awake[i];
        if (sm.tick() === STALL) {
          sm.asleep = true;
          this.epoch++;
        }
      }
      this.ticks += n;
      if (this.epoch !== epoch) {
        c++;
        break;
      }
    }
    for (let i = 0; i < n; i++) awake[i].nextTick = c;
  }

  // An alarm a batch after the next tick of a machine that is awake; none while all sleep.
  // While a machine is enabled, also at the next change of a pin that follows a timetable.
  _schedule() {
    const io = this.board.models.ioBank0;
    const now = this.board.clock.nanos;
    if (this.enabled !== 0 && io && this.liveDue <= now) {
      // A pin on a timetable may have changed: the ticks up to now saw the old level.
      const read = this._pinsRead();
      this.liveDue = read ? io.liveNextChange(now, read) : Infinity;
      if (!this.stepping && read) this._refreshInputs(this._now(), io.livePinMask() & read);
    }
    let next = Infinity;
    let div = Infinity;
    for (let i = 0; i < 4; i++) {
      const sm = this.sms[i];
      if (!((this.enabled >>> i) & 1) || sm.asleep) continue;
      if (sm.nextTick < next) next = sm.nextTick;
      if (sm.divInt < div) div = sm.divInt;
    }
    const behind = next !== Infinity;
    if (behind !== this.behind) {
      this.behind = behind;
      io?.setLagging(this.funcsel, behind);
    }
    let due = Infinity;
    if (behind) {
      const span = this.justWoke ? WAKE_TICKS * div : Math.max(BATCH_CYCLES, BATCH_TICKS * div);
      due = this.nanosOf(next + span - 1);
    }
    if (this.enabled !== 0 && io) due = Math.min(due, this.liveDue);
    if (due === Infinity) this.alarm.cancel();
    else if (!this.alarm.scheduled || this.alarm.nanos !== due) this.alarm.scheduleAt(due);
  }

  _batchDue() {
    this.justWoke = false;
    this.liveChanged();
  }

  // A pin that follows a timetable (a UART's line, a clock output) may have changed now:
  // the ticks before saw the old level, the ones from now on see the new.
  liveChanged() {
    this.liveDue = -Infinity; // due now: _schedule() looks at those pins again
    this.catchUp();
  }

  // The pins an instruction in memory can read: WAIT GPIO its pin; JMP PIN the
  // machines' JMP_PIN; WAIT PIN, IN PINS, MOV from PINS and anything run by
  // OUT EXEC or MOV EXEC any pin.
  _pinsRead() {
    if (this.readMask !== -1) return this.readMask;
    let mask = 0;
    for (let a = 0; a < 32 && mask !== PINS_MASK; a++) {
      const instr = this.imem[a];
      const op = instr >>> 13;
      const kind = (instr >>> 5) & 7;
      if (op === 1 && (kind & 3) === 0) mask |= 1 << (instr & 31);
      else if (op === 0 && kind === 6) for (const sm of this.sms) mask |= 1 << sm.jmpPin;
      else if ((op === 1 && (kind & 3) === 1) || (op === 2 && kind === 0) || (op === 5 && (instr & 7) === 0)) mask = PINS_MASK;
      else if ((op === 3 && kind === 7) || (op === 5 && kind === 4)) mask = PINS_MASK;
    }
    this.readMask = (mask & PINS_MASK) >>> 0;
    return this.readMask;
  }

  /** Sleeping machines look again at their next tick after `cycle`. */
  wake(cycle) {
    for (const sm of this.sms) {
      if (!sm.asleep) continue;
      if (!this.stepping) this.justWoke = true;
      sm.asleep = false;
      sm.skipTo(cycle + 1);
      this.epoch++;
    }
  }

  // --- what the machines use -------------------------------------------------------

  setIrq(bits) {
    if ((this.irqFlags & bits) === bits) return;
    this.irqFlags |= bits;
    this.outputsDirty = true;
    this.wake(this.cycle);
  }

  clearIrq(bits) {
    if (!(this.irqFlags & bits)) return;
    this.irqFlags &= ~bits;
    this.outputsDirty = true;
    this.wake(this.cycle);
  }

  fifoChanged() {
    this.outputsDirty = true;
  }

  /** The inputs of the 32 pins as the machines see them at the current cycle. */
  inputWord() {
    if (this.cycle >= this.inputChange + SYNC_CYCLES + 1) return this.inputs;
    const bypass = this.syncBypass;
    return ((this.inputs & bypass) | (this.prevInputs & ~bypass)) >>> 0;
  }

  inputBit(pin) {
    return (this.inputWord() >>> pin) & 1;
  }

  /** False while a change of the inputs is still passing the synchroniser. */
  inputSettled() {
    return this.cycle >= this.inputChange + SYNC_CYCLES + 1;
  }

  // The inputs again, of the pins in `mask` (all of them by default), as they are at `cycle`.
  _refreshInputs(cycle, mask = PINS_MASK) {
    const io = this.board.models.ioBank0;
    if (cycle === -Infinity) mask = PINS_MASK;
    const fresh = io ? io.inputBits(mask & PINS_MASK) : 0;
    const now = ((this.inputs & ~mask) | fresh) >>> 0;
    this.inputsStale = false;
    if (cycle === -Infinity) {
      this.prevInputs = now;
      this.inputs = now;
      this.inputChange = -Infinity;
      return;
    }
    if (now === this.inputs) return;
    this.prevInputs = this.inputWord();
    this.inputs = now;
    this.inputChange = cycle;
    this.wake(cycle);
  }

  /**
   * Writes `count` pins from `base` (wrapping at 32) from the low bits of
   * `data`: levels, or directions; the pins of `keep` are left as they are.
   */
  writePins(base, count, data, dirs, keep) {
    if (count === 0) return;
    const low = count >= 32 ? 0xffffffff : (1 << count) - 1;
    const mask = rotateLeft(low, base) & ~keep;
    const value = rotateLeft(data & low, base) & mask;
    let changed;
    if (dirs) {
      const next = ((this.padOe & ~mask) | value) >>> 0;
      changed = next ^ this.padOe;
      this.padOe = next;
    } else {
      const next = ((this.padOut & ~mask) | value) >>> 0;
      changed = next ^ this.padOut;
      this.padOut = next;
    }
    changed &= PINS_MASK;
    if (!changed) return;
    const io = this.board.models.ioBank0;
    if (!io) return;
    io.changeAt = this.nanosOf(this.cycle);
    try {
      io.functionChanged(this.funcsel, changed);
    } finally {
      io.changeAt = null;
    }
  }

  // --- the pin function (io-bank0.js) -------------------------------------------------

  pinDrive(pin) {
    return ((this.padOut >>> pin) & 1) | (((this.padOe >>> pin) & 1) << 1);
  }

  pinInputsChanged(mask) {
    if (this.stepping) {
      this._refreshInputs(this.cycle, this.inputsStale ? PINS_MASK : mask);
      return;
    }
    if (this.enabled === 0) {
      this.inputsStale = true; // a disabled machine reads no pins until it is enabled or executes
      return;
    }
    this.catchUp(); // the ticks before now saw the old inputs
    this._refreshInputs(this._now(), this.inputsStale ? PINS_MASK : mask);
    this.liveDue = -Infinity; // a pin may have started or stopped following a timetable
    this._schedule();
  }

  // --- outputs: interrupts and DMA requests ----------------------------------------------

  get intr() {
    let v = (this.irqFlags & 0xf) << 8;
    for (let i = 0; i < 4; i++) {
      const sm = this.sms[i];
      if (sm.rxCount > 0) v |= 1 << i;
      if (sm.txCount < sm.txDepth) v |= 1 << (4 + i);
    }
    return v;
  }

  _ints(n) {
    return ((this.intr & this.inte[n]) | this.intf[n]) & INT_BITS;
  }

  _updateOutputs() {
    if (!this.outputsDirty) return;
    this.outputsDirty = false;
    const levels = (this._ints(0) ? 1 : 0) | (this._ints(1) ? 2 : 0);
    const changed = levels ^ this.irqLevels;
    this.irqLevels = levels;
    if (changed & 1) this.board.setIrq?.(this.irqLines[0], (levels & 1) === 1);
    if (changed & 2) this.board.setIrq?.(this.irqLines[1], (levels & 2) === 2);
    const dreq = this.board.dreq;
    if (!dreq) return;
    for (let i = 0; i < 4; i++) {
      const sm = this.sms[i];
      dreq.set(this.dreqTx0 + i, sm.txCount < sm.txDepth);
      dreq.set(this.dreqRx0 + i, sm.rxCount > 0);
    }
  }

  // --- registers ---------------------------------------------------------------------

  _fstat() {
    let v = 0;
    for (let i = 0; i < 4; i++) {
      const sm = this.sms[i];
      if (sm.txCount === 0) v |= 1 << (24 + i);
      if (sm.txCount >= sm.txDepth) v |= 1 << (16 + i);
      if (sm.rxCount === 0) v |= 1 << (8 + i);
      if (sm.rxCount >= sm.rxDepth) v |= 1 << i;
    }
    return v >>> 0;
  }

  _flevel() {
    let v = 0;
    for (let i = 0; i < 4; i++) v |= ((this.sms[i].rxCount << 4) | this.sms[i].txCount) << (8 * i);
    return v >>> 0;
  }

  readUint32(offset) {
    this.catchUp();
    return this._read(offset, true);
  }

  _read(offset, sideEffects) {
    if (offset >= SM0_CLKDIV && offset <= SM3_PINCTRL) {
      const sm = this.sms[((offset - SM0_CLKDIV) / SM_STRIDE) | 0];
      switch ((offset - SM0_CLKDIV) % SM_STRIDE) {
        case 0x00: return sm.clkdiv;
        case 0x04: return sm.readExecctrl();
        case 0x08: return sm.shiftctrl;
        case 0x0c: return sm.pc;
        case 0x10: return sm.currentInstruction;
        default: return sm.pinctrl;
      }
    }
    if (offset >= TXF0 && offset < RXF0) return 0; // write-only
    if (offset >= RXF0 && offset < IRQ) {
      const sm = this.sms[(offset - RXF0) >>> 2];
      if (!sideEffects) return sm.rxCount ? sm.rx[sm.rxHead] : 0;
      const v = sm.popRx();
      if (v === null) {
        this.fdebug |= 1 << (8 + sm.index); // RXUNDER
        return 0;
      }
      this.outputsDirty = true;
      this.wake(this._now());
      this._updateOutputs();
      this._schedule();
      return v;
    }
    if (offset >= INSTR_MEM0 && offset <= INSTR_MEM31) return 0; // write-only
    switch (offset) {
      case CTRL: return this.enabled;
      case FSTAT: return this._fstat();
      case FDEBUG: return this.fdebug;
      case FLEVEL: return this._flevel();
      case IRQ: return this.irqFlags;
      case IRQ_FORCE: return 0;
      case INPUT_SYNC_BYPASS: return this.syncBypass;
      case DBG_PADOUT: return this.padOut;
      case DBG_PADOE: return this.padOe;
      case DBG_CFGINFO: return CFGINFO;
      case INTR: return this.intr;
      default:
        if (offset >= IRQ0_INTE && offset <= IRQ1_INTS) {
          const n = offset >= IRQ0_INTE + 12 ? 1 : 0;
          switch ((offset - IRQ0_INTE) % 12) {
            case 0: return this.inte[n];
            case 4: return this.intf[n];
            default: return this._ints(n);
          }
        }
        return this.unimplemented(offset, 'read');
    }
  }

  // An atomic alias merges with the register as it reads, without a read's side effects.
  writeUint32Atomic(offset, value, atomicType) {
    if (this.held) return;
    this.catchUp();
    this.rawWriteValue = value >>> 0;
    let merged = value >>> 0;
    if (atomicType !== ATOMIC_NORMAL) {
      const current = this._read(offset, false);
      if (atomicType === 1) merged = current ^ value;
      else if (atomicType === 2) merged = current | value;
      else merged = current & ~value;
    }
    this.writeUint32(offset, merged >>> 0);
  }

  writeUint32(offset, value) {
    const now = this._now();
    this.cycle = now;
    if (offset >= SM0_CLKDIV && offset <= SM3_PINCTRL) {
      const sm = this.sms[((offset - SM0_CLKDIV) / SM_STRIDE) | 0];
      switch ((offset - SM0_CLKDIV) % SM_STRIDE) {
        case 0x00: sm.writeClkdiv(value); break;
        case 0x04: sm.writeExecctrl(value); this.readMask = -1; this.liveDue = -Infinity; break;
        case 0x08: sm.writeShiftctrl(value); this.outputsDirty = true; break;
        case 0x0c: break; // ADDR is read-only
        case 0x10: this._exec(sm, value & 0xffff); break;
        default: sm.writePinctrl(value); break;
      }
      this.wake(now);
    } else if (offset >= TXF0 && offset < RXF0) {
      const sm = this.sms[(offset - TXF0) >>> 2];
      if (!sm.pushTx(value)) this.fdebug |= 1 << (16 + sm.index); // TXOVER
      this.outputsDirty = true;
      this.wake(now);
    } else if (offset >= INSTR_MEM0 && offset <= INSTR_MEM31) {
      this.imem[(offset - INSTR_MEM0) >>> 2] = value & 0xffff;
      this.readMask = -1;
      this.liveDue = -Infinity;
      this.wake(now);
    } else {
      switch (offset) {
        case CTRL: this._writeCtrl(value, now); break;
        case FDEBUG:
          this.fdebug &= ~(this.rawWriteValue & FDEBUG_BITS);
          break;
        case IRQ:
          this.clearIrq(this.rawWriteValue & 0xff); // write 1 to clear
          break;
        case IRQ_FORCE:
          this.setIrq(value & 0xff);
          break;
        case INPUT_SYNC_BYPASS: this.syncBypass = value >>> 0; break;
        case FSTAT: case FLEVEL: case DBG_PADOUT: case DBG_PADOE: case DBG_CFGINFO: case INTR:
          break; // read-only
        default:
          if (offset >= RXF0 && offset < IRQ) break; // read-only
          if (offset >= IRQ0_INTE && offset <= IRQ1_INTS) {
            const n = offset >= IRQ0_INTE + 12 ? 1 : 0;
            const reg = (offset - IRQ0_INTE) % 12;
            if (reg === 0) this.inte[n] = value & INT_BITS;
            else if (reg === 4) this.intf[n] = value & INT_BITS;
            this.outputsDirty = true;
            break;
          }
          this.unimplemented(offset, 'write');
          return;
      }
    }
    this._updateOutputs();
    this._schedule();
  }

  _writeCtrl(value, now) {
    const enable = value & 0xf;
    const restart = (value >>> 4) & 0xf;
    const divRestart = (value >>> 8) & 0xf;
    for (let i = 0; i < 4; i++) {
      const sm = this.sms[i];
      if ((restart >>> i) & 1) sm.restart();
      if ((divRestart >>> i) & 1) sm.restartDivider(now);
      if ((enable >>> i) & 1 && !((this.enabled >>> i) & 1)) {
        if (this.inputsStale) this._refreshInputs(-Infinity);
        sm.skipTo(now + 1);
        this.justWoke = true;
        this.liveDue = -Infinity;
      }
    }
    if ((enable !== 0) !== (this.enabled !== 0)) {
      this.board.models.ioBank0?.listenInputs(this, enable !== 0);
      if (enable === 0) this.inputsStale = true;
    }
    this.enabled = enable;
    this.wake(now);
  }

  // SMx_INSTR: the instruction runs at once, enabled or not; if it stalls it waits there.
  _exec(sm, instr) {
    // With every machine disabled the block hears of no input change: look now.
    if (this.inputsStale || this.enabled === 0) this._refreshInputs(-Infinity);
    sm.exec = instr;
    sm.delay = 0;
    sm.sideDone = false;
    sm.irqWaiting = false;
    this.stepping = true;
    try {
      const stalled = sm.tick() !== RUN;
      sm.asleep = stalled && ((this.enabled >>> sm.index) & 1) === 1;
    } finally {
      this.stepping = false;
    }
  }

  // --- test hooks ------------------------------------------------------------------------

  /** The state machine `n` (registers as properties: pc, x, y, isr, osr, ...). */
  sm(n) {
    this.catchUp();
    return this.sms[n];
  }
}
