// One state machine of a PIO block: its registers, its two FIFOs, and the
// execution of one instruction per tick of its clock divider. The block
// (pio.js) owns the instruction memory, the IRQ flags, the pins and time; it
// calls tick() on every cycle at which the divider lets this machine run.
//
// Instruction encodings (datasheet, PIO instruction set): bits 15:13 the
// opcode, 12:8 delay and side-set, 7:0 the operands.
//   JMP  000 cond[7:5] addr[4:0]   conditions: always, !X, X--, !Y, Y--, X!=Y, PIN, !OSRE
//   WAIT 001 pol[7] src[6:5] idx   sources: GPIO, PIN (from IN_BASE), IRQ, reserved
//   IN   010 src[7:5] count         sources: PINS, X, Y, NULL, -, -, ISR, OSR; count 0 is 32
//   OUT  011 dst[7:5] count         destinations: PINS, X, Y, NULL, PINDIRS, PC, ISR, EXEC
//   PUSH 100 0 iffull[6] block[5]   PULL 100 1 ifempty[6] block[5]
//   MOV  101 dst[7:5] op[4:3] src   destinations: PINS, X, Y, -, EXEC, PC, ISR, OSR;
//                                   ops: none, invert, bit-reverse; sources as IN with STATUS at 5
//   IRQ  110 0 clr[6] wait[5] idx   index bit 4: relative (low two bits plus the SM number, mod 4)
//   SET  111 dst[7:5] data[4:0]     destinations: PINS, X, Y, -, PINDIRS
//
// Timing: every instruction takes one tick, plus its delay once it has
// completed; a stalled instruction (a blocking PULL on an empty TX FIFO, a
// PUSH on a full RX FIFO, a WAIT, an IRQ wait) is tried again at every tick.
// Its side-set is applied on its first tick, whether or not it stalls, and
// wins over the instruction's own write of the same pin in that tick. An
// instruction run by OUT EXEC, MOV EXEC or an SMx_INSTR write executes in
// place of the next fetch, leaves the PC as it is (unless it jumps) and keeps
// its own delay; the delay of the OUT or MOV that runs it is not applied.
//
// Wrap: after the instruction at WRAP_TOP completes, the PC goes to
// WRAP_BOTTOM, unless the instruction was a jump that was taken. Addresses
// are five bits wide: a jump anywhere lands in 0..31, as on the chip.
//
// Inferred, not stated by the datasheet in these words: an IN that would
// autopush into a full RX FIFO stalls before its shift (it shifts once it can
// push); an OUT that empties the OSR under autopull refills it from the TX
// FIFO in the same tick when a word is there, and otherwise the next OUT
// stalls until one arrives. INLINE_OUT_EN gates an OUT to pins or directions
// by bit OUT_EN_SEL of its data; OUT_STICKY (asserting the last OUT or SET
// again in every cycle, which matters only against another machine's write of
// the same pin) reads back but is not modelled.

export const EXECCTRL_RESET = 0x0001f000;
export const SHIFTCTRL_RESET = 0x000c0000;
export const PINCTRL_RESET = 0x14000000;
export const CLKDIV_RESET = 0x00010000;
const EXECCTRL_WRITABLE = 0x7fffff9f;
const SHIFTCTRL_WRITABLE = 0xffff0000;
const CLKDIV_WRITABLE = 0xffffff00;

// What a stalled instruction waits for: the block wakes a sleeping machine
// when something it cannot see coming changes.
export const RUN = 0;
export const STALL = 1; // stalled: asleep until something changes
export const STALL_SPIN = 2; // stalled on an input still passing the synchroniser: try again next tick

const FIFO_SLOTS = 8;

function bitReverse(v) {
  v = ((v >>> 1) & 0x55555555) | ((v & 0x55555555) << 1);
  v = ((v >>> 2) & 0x33333333) | ((v & 0x33333333) << 2);
  v = ((v >>> 4) & 0x0f0f0f0f) | ((v & 0x0f0f0f0f) << 4);
  v = ((v >>> 8) & 0x00ff00ff) | ((v & 0x00ff00ff) << 8);
  return ((v >>> 16) | (v << 16)) >>> 0;
}

const rotateLeft = (v, n) => (n === 0 ? v >>> 0 : ((v << n) | (v >>> (32 - n))) >>> 0);
const rotateRight = (v, n) => (n === 0 ? v >>> 0 : ((v >>> n) | (v << (32 - n))) >>> 0);
const lowBits = (n) => (n >= 32 ? 0xffffffff : ((1 << n) - 1) >>> 0);

export class StateMachine {
  /**
   * @param {object} pio  the block (pio.js): imem, irq flags, pins, inputs
   * @param {number} index 0..3
   */
  constructor(pio, index) {
    this.pio = pio;
    this.index = index;
    this.tx = new Uint32Array(FIFO_SLOTS);
    this.rx = new Uint32Array(FIFO_SLOTS);
    this.reset();
  }

  reset() {
    this.clkdiv = CLKDIV_RESET;
    this.execctrl = EXECCTRL_RESET;
    this.shiftctrl = SHIFTCTRL_RESET;
    this.pinctrl = PINCTRL_RESET;
    this.pc = 0;
    this.x = 0;
    this.y = 0;
    this.isr = 0;
    this.isrCount = 0;
    this.osr = 0;
    this.osrCount = 32; // empty
    this.delay = 0;
    this.exec = -1; // instruction to run in place of the next fetch, or -1
    this.sideDone = false; // side-set of the current (stalled) instruction applied
    this.sideKeep = 0; // pins this tick's side-set drove
    this.irqWaiting = false; // an IRQ ... wait has set its flag and waits for the clear
    this.stalled = false;
    this.asleep = false;
    // Clock divider: the cycle of the next tick, and the fractional accumulator.
    this.nextTick = 0;
    this.acc = 0;
    this._decodeCtrl();
    this.flushFifos();
  }

  flushFifos() {
    this.txHead = 0;
    this.txCount = 0;
    this.rxHead = 0;
    this.rxCount = 0;
    const joinTx = (this.shiftctrl >>> 30) & 1;
    const joinRx = this.shiftctrl >>> 31;
    this.txDepth = joinTx ? 8 : joinRx ? 0 : 4;
    this.rxDepth = joinRx ? 8 : joinTx ? 0 : 4;
  }

  // Fields of the control registers, kept unpacked for the tick.
  _decodeCtrl() {
    const e = this.execctrl;
    const s = this.shiftctrl;
    const p = this.pinctrl;
    this.sideEn = (e >>> 30) & 1;
    this.sidePindir = (e >>> 29) & 1;
    this.jmpPin = (e >>> 24) & 31;
    this.outEnSel = (e >>> 19) & 31;
    this.inlineOutEn = (e >>> 18) & 1;
    this.wrapTop = (e >>> 12) & 31;
    this.wrapBottom = (e >>> 7) & 31;
    this.statusSel = (e >>> 4) & 1;
    this.statusN = e & 15;
    this.pullThresh = ((s >>> 25) & 31) || 32;
    this.pushThresh = ((s >>> 20) & 31) || 32;
    this.outRight = (s >>> 19) & 1;
    this.inRight = (s >>> 18) & 1;
    this.autopull = (s >>> 17) & 1;
    this.autopush = (s >>> 16) & 1;
    this.sideCount = p >>> 29; // bits of the delay field taken by side-set (the enable bit included)
    this.setCount = (p >>> 26) & 7;
    this.outCount = (p >>> 20) & 63;
    this.inBase = (p >>> 15) & 31;
    this.sideBase = (p >>> 10) & 31;
    this.setBase = (p >>> 5) & 31;
    this.outBase = p & 31;
    this.delayMask = 31 >>> this.sideCount;
    const div = this.clkdiv >>> 16;
    this.divInt = div === 0 ? 0x10000 : div;
    this.divFrac = (this.clkdiv >>> 8) & 0xff;
  }

  // --- registers -----------------------------------------------------------------

  writeClkdiv(value) {
    this.clkdiv = (value & CLKDIV_WRITABLE) >>> 0;
    this._decodeCtrl();
  }

  readExecctrl() {
    return (this.execctrl | (this.exec >= 0 && this.stalled ? 0x80000000 : 0)) >>> 0;
  }

  writeExecctrl(value) {
    this.execctrl = (value & EXECCTRL_WRITABLE) >>> 0;
    this._decodeCtrl();
  }

  writeShiftctrl(value) {
    const old = this.shiftctrl;
    this.shiftctrl = (value & SHIFTCTRL_WRITABLE) >>> 0;
    this._decodeCtrl();
    // Changing a join discards what both FIFOs hold.
    if ((old ^ this.shiftctrl) & 0xc0000000) this.flushFifos();
  }

  writePinctrl(value) {
    this.pinctrl = value >>> 0;
    this._decodeCtrl();
  }

  /** The instruction the machine executes or stalls on now (SMx_INSTR read). */
  get currentInstruction() {
    return this.exec >= 0 ? this.exec : this.pio.imem[this.pc];
  }

  /** SM_RESTART: the shift counters, ISR, delay, an IRQ wait and a stalled EXEC instruction go. */
  restart() {
    this.isr = 0;
    this.isrCount = 0;
    this.osrCount = 32;
    this.delay = 0;
    this.exec = -1;
    this.irqWaiting = false;
    this.sideDone = false;
    this.stalled = false;
  }

  // --- clock divider -------------------------------------------------------------

  /** CLKDIV_RESTART: the divider starts from phase 0 at `cycle`; its first tick is the next cycle. */
  restartDivider(cycle) {
    this.acc = 0;
    this.nextTick = cycle + 1;
  }

  advanceTick() {
    const acc = this.acc + this.divFrac;
    this.nextTick += this.divInt + (acc >>> 8);
    this.acc = acc & 0xff;
  }

  /** Moves the divider on (it runs freely) to its first tick at or after `cycle`. */
  skipTo(cycle) {
    if (this.nextTick >= cycle) return;
    const per256 = this.divInt * 256 + this.divFrac;
    const ticks = Math.floor(((cycle - this.nextTick) * 256) / per256);
    if (ticks > 1) {
      const j = ticks - 1;
      const total = this.acc + j * this.divFrac;
      this.nextTick += j * this.divInt + Math.floor(total / 256);
      this.acc = total % 256;
    }
    while (this.nextTick < cycle) this.advanceTick();
  }

  // --- FIFOs -----------------------------------------------------------------------

  txFull() {
    return this.txCount >= this.txDepth;
  }

  /** A word from the system into the TX FIFO; false if it is full. */
  pushTx(value) {
    if (this.txCount >= this.txDepth) return false;
    this.tx[(this.txHead + this.txCount) & 7] = value >>> 0;
    this.txCount++;
    return true;
  }

  popTx() {
    const v = this.tx[this.txHead];
    this.txHead = (this.txHead + 1) & 7;
    this.txCount--;
    return v;
  }

  pushRx(value) {
    this.rx[(this.rxHead + this.rxCount) & 7] = value >>> 0;
    this.rxCount++;
  }

  /** A word from the RX FIFO to the system, or null if it is empty. */
  popRx() {
    if (this.rxCount === 0) return null;
    const v = this.rx[this.rxHead];
    this.rxHead = (this.rxHead + 1) & 7;
    this.rxCount--;
    return v;
  }

  // --- execution ---------------------------------------------------------------------

  /** One tick of this machine's clock. Returns RUN, STALL or STALL_SPIN. */
  tick() {
    if (this.delay > 0) {
      this.delay--;
      return RUN;
    }
    const pio = this.pio;
    const fromExec = this.exec >= 0;
    const instr = fromExec ? this.exec : pio.imem[this.pc];
    const field = (instr >>> 8) & 31;
    this.sideKeep = 0;
    if (!this.sideDone && this.sideCount) {
      this.sideDone = true;
      const dataBits = this.sideCount - this.sideEn;
      if (dataBits && (!this.sideEn || field & 0x10)) {
        const data = (field >>> (5 - this.sideCount)) & lowBits(dataBits);
        pio.writePins(this.sideBase, dataBits, data, this.sidePindir, 0);
        // In the same cycle the side-set wins over the instruction's own write of a pin.
        this.sideKeep = rotateLeft(lowBits(dataBits), this.sideBase);
      }
    }
    let nextPc = -1; // a taken jump
    let exec = -1; // an instruction for the next tick (OUT EXEC, MOV EXEC)
    switch (instr >>> 13) {
      case 0: { // JMP
        let take;
        switch ((instr >>> 5) & 7) {
          case 0: take = true; break;
          case 1: take = this.x === 0; break;
          case 2: take = this.x !== 0; this.x = (this.x - 1) >>> 0; break;
          case 3: take = this.y === 0; break;
          case 4: take = this.y !== 0; this.y = (this.y - 1) >>> 0; break;
          case 5: take = this.x !== this.y; break;
          case 6: take = pio.inputBit(this.jmpPin) === 1; break;
          default: take = this.osrCount < this.pullThresh; break;
        }
        if (take) nextPc = instr & 31;
        break;
      }
      case 1: { // WAIT
        const polarity = (instr >>> 7) & 1;
        const index = instr & 31;
        switch ((instr >>> 5) & 3) {
          case 0:
          case 1: {
            const pin = (instr >>> 5) & 3 ? (this.inBase + index) & 31 : index;
            if (pio.inputBit(pin) !== polarity) return this._stall(pio.inputSettled() ? STALL : STALL_SPIN);
            break;
          }
          case 2: {
            const flag = this._irqIndex(index);
            const set = (pio.irqFlags >>> flag) & 1;
            if (set !== polarity) return this._stall(STALL);
            if (polarity) pio.clearIrq(1 << flag);
            break;
          }
          default:
            break; // reserved source: nothing to wait for
        }
        break;
      }
      case 2: { // IN
        const count = instr & 31 || 32;
        let data;
        switch ((instr >>> 5) & 7) {
          case 0: data = rotateRight(pio.inputWord(), this.inBase); break;
          case 1: data = this.x; break;
          case 2: data = this.y; break;
          case 6: data = this.isr; break;
          case 7: data = this.osr; break;
          default: data = 0; break; // NULL and the reserved sources
        }
        data = (data & lowBits(count)) >>> 0;
        let isr;
        if (count === 32) isr = data;
        else if (this.inRight) isr = ((this.isr >>> count) | (data << (32 - count))) >>> 0;
        else isr = ((this.isr << count) | data) >>> 0;
        const isrCount = Math.min(32, this.isrCount + count);
        if (this.autopush && isrCount >= this.pushThresh) {
          if (this.rxCount >= this.rxDepth) {
            pio.fdebug |= 1 << this.index; // RXSTALL
            return this._stall(STALL);
          }
          this.pushRx(isr);
          pio.fifoChanged();
          this.isr = 0;
          this.isrCount = 0;
        } else {
          this.isr = isr;
          this.isrCount = isrCount;
        }
        break;
      }
      case 3: { // OUT
        const count = instr & 31 || 32;
        if (this.autopull && this.osrCount >= this.pullThresh) {
          if (this.txCount === 0) {
            pio.fdebug |= 1 << (24 + this.index); // TXSTALL
            return this._stall(STALL);
          }
          this._refill();
        }
        let data;
        if (count === 32) {
          data = this.osr;
          this.osr = 0;
        } else if (this.outRight) {
          data = (this.osr & lowBits(count)) >>> 0;
          this.osr >>>= count;
        } else {
          data = this.osr >>> (32 - count);
          this.osr = (this.osr << count) >>> 0;
        }
        this.osrCount = Math.min(32, this.osrCount + count);
        // INLINE_OUT_EN: bit OUT_EN_SEL of the data enables the write to pins or directions.
        const enabled = !this.inlineOutEn || (data >>> this.outEnSel) & 1;
        switch ((instr >>> 5) & 7) {
          case 0: if (enabled) this._writePins(this.outBase, this.outCount, data, 0); break;
          case 1: this.x = data; break;
          case 2: this.y = data; break;
          case 4: if (enabled) this._writePins(this.outBase, this.outCount, data, 1); break;
          case 5: nextPc = data & 31; break;
          case 6: this.isr = data; this.isrCount = count; break;
          case 7: exec = data & 0xffff; break;
          default: break; // NULL
        }
        if (this.autopull && this.osrCount >= this.pullThresh && this.txCount > 0) this._refill();
        break;
      }
      case 4: { // PUSH / PULL
        const conditional = (instr >>> 6) & 1;
        const block = (instr >>> 5) & 1;
        if (instr & 0x80) {
          if (conditional && this.osrCount < this.pullThresh) break;
          if (this.txCount === 0) {
            if (block) {
              pio.fdebug |= 1 << (24 + this.index); // TXSTALL
              return this._stall(STALL);
            }
            this.osr = this.x;
            this.osrCount = 0;
          } else this._refill();
        } else {
          if (conditional && this.isrCount < this.pushThresh) break;
          if (this.rxCount >= this.rxDepth) {
            if (block) {
              pio.fdebug |= 1 << this.index; // RXSTALL
              return this._stall(STALL);
            }
          } else {
            this.pushRx(this.isr);
            pio.fifoChanged();
          }
          this.isr = 0;
          this.isrCount = 0;
        }
        break;
      }
      case 5: { // MOV
        let data;
        switch (instr & 7) {
          case 0: data = rotateRight(pio.inputWord(), this.inBase); break;
          case 1: data = this.x; break;
          case 2: data = this.y; break;
          case 5: {
            const level = this.statusSel ? this.rxCount : this.txCount;
            data = level < this.statusN ? 0xffffffff : 0;
            break;
          }
          case 6: data = this.isr; break;
          case 7: data = this.osr; break;
          default: data = 0; break; // NULL and the reserved source
        }
        const op = (instr >>> 3) & 3;
        if (op === 1) data = ~data >>> 0;
        else if (op === 2) data = bitReverse(data);
        switch ((instr >>> 5) & 7) {
          case 0: this._writePins(this.outBase, this.outCount, data, 0); break;
          case 1: this.x = data; break;
          case 2: this.y = data; break;
          case 4: exec = data & 0xffff; break;
          case 5: nextPc = data & 31; break;
          case 6: this.isr = data; this.isrCount = 0; break;
          case 7: this.osr = data; this.osrCount = 0; break;
          default: break; // reserved
        }
        break;
      }
      case 6: { // IRQ
        const flag = this._irqIndex(instr & 31);
        const bit = 1 << flag;
        if (instr & 0x40) {
          pio.clearIrq(bit);
        } else if (instr & 0x20) {
          if (!this.irqWaiting) {
            this.irqWaiting = true;
            pio.setIrq(bit);
          }
          if (pio.irqFlags & bit) return this._stall(STALL);
          this.irqWaiting = false;
        } else {
          pio.setIrq(bit);
        }
        break;
      }
      default: { // SET
        const data = instr & 31;
        switch ((instr >>> 5) & 7) {
          case 0: this._writePins(this.setBase, this.setCount, data, 0); break;
          case 1: this.x = data; break;
          case 2: this.y = data; break;
          case 4: this._writePins(this.setBase, this.setCount, data, 1); break;
          default: break; // reserved
        }
        break;
      }
    }
    // Completed.
    this.stalled = false;
    this.sideDone = false;
    if (nextPc >= 0) this.pc = nextPc;
    else if (!fromExec) this.pc = this.pc === this.wrapTop ? this.wrapBottom : (this.pc + 1) & 31;
    this.exec = exec;
    this.delay = exec >= 0 ? 0 : field & this.delayMask;
    return RUN;
  }

  // An OUT, SET or MOV to pins or directions, less what this tick's side-set drives.
  _writePins(base, count, data, dirs) {
    this.pio.writePins(base, count, data, dirs, dirs === this.sidePindir ? this.sideKeep : 0);
  }

  _stall(kind) {
    this.stalled = true;
    return kind;
  }

  _refill() {
    this.osr = this.popTx();
    this.osrCount = 0;
    this.pio.fifoChanged();
  }

  // IRQ index: bits 2:0 the flag; with bit 4 set, the low two bits count from this machine's number.
  _irqIndex(index) {
    const n = index & 7;
    return index & 0x10 ? (n & 4) | ((n + this.index) & 3) : n;
  }
}
