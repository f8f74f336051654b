// UART0 and UART1: ARM PL011 cells clocked by clk_peri.
//
// Transmit: DR writes go into the TX FIFO (32 entries, or a one-entry holding
// register with LCR_H.FEN clear). While the UART and its transmitter are
// enabled the shifter takes one character at a time and drives its whole frame
// onto the line (start, data, parity, stop bits at clk_peri / (16 x divisor));
// one alarm per frame marks its end. Each character keeps the format and rate
// that were in force when it started: IBRD, FBRD and LCR_H form one register
// that the LCR_H write strobe loads, so divisor writes alone change nothing.
//
// Receive: a FrameReceiver samples the line from the host with this UART's own
// rate and format and hands over each character with its FE, PE and BE flags.
//
// Interrupts modelled: RX, TX, RT, FE, PE, BE, OE. The modem status interrupts
// stay 0, and loopback (CR.LBE), IrDA and flow control are not modelled. The
// NVIC line is high while RIS & IMSC is not zero.
//
// Trigger levels (IFLS): RX is raised as the receive FIFO fills to 1/8, 1/4,
// 1/2, 3/4 or 7/8 of its 32 entries and cleared as reads take it below; TX as
// the transmit FIFO drains to its level. Input shorter than the RX level is
// announced by the receive timeout: RT is raised when the receive FIFO holds
// data and no character has arrived for 32 bit periods (of the format in
// use); it is cleared by emptying the FIFO or by ICR.
//
// Unconfirmed, chosen as the most plausible:
// - a character moves from the holding register into an idle shifter at once
//   (the real cell takes a few clk_peri cycles);
// - the receiver samples in continuous time, without the 16x oversampling grid;
// - a break is stored as a 0 character with BE alone (not also FE);
// - while LCR_H.BRK holds the line low, queued characters wait; they go out
//   once BRK is cleared;
// - a DR write to a full transmit FIFO is dropped;
// - the reserved IFLS codes 5..7 act as 7/8.

import { SerialController, ATOMIC_NORMAL } from './model.js';
import {
  Wire,
  FrameReceiver,
  encodeFrame,
  RX_FRAMING_ERROR,
  RX_PARITY_ERROR,
  RX_BREAK,
} from './serial-wire.js';

const DR = 0x000;
const RSR = 0x004; // ECR on writes
const FR = 0x018;
const ILPR = 0x020;
const IBRD = 0x024;
const FBRD = 0x028;
const LCR_H = 0x02c;
const CR = 0x030;
const IFLS = 0x034;
const IMSC = 0x038;
const RIS = 0x03c;
const MIS = 0x040;
const ICR = 0x044;
const DMACR = 0x048;
const DMACR_RXDMAE = 1 << 0;
const DMACR_TXDMAE = 1 << 1;
const ID_FIRST = 0xfe0;
// UARTPeriphID0-3 then UARTPCellID0-3, one byte per word.
const ID_BYTES = [0x11, 0x10, 0x34, 0x00, 0x0d, 0xf0, 0x05, 0xb1];

// DR receive flags, above the 8 data bits.
const DR_FE = 1 << 8;
const DR_PE = 1 << 9;
const DR_BE = 1 << 10;
const DR_OE = 1 << 11;
const RSR_CHARACTER_FLAGS = 0x7; // FE, PE, BE
const RSR_OE = DR_OE >>> 8;

const FR_BUSY = 1 << 3;
const FR_RXFE = 1 << 4;
const FR_TXFF = 1 << 5;
const FR_RXFF = 1 << 6;
const FR_TXFE = 1 << 7;

const LCR_BRK = 1 << 0;
const LCR_PEN = 1 << 1;
const LCR_EPS = 1 << 2;
const LCR_STP2 = 1 << 3;
const LCR_FEN = 1 << 4;
const LCR_WLEN_SHIFT = 5;
const LCR_SPS = 1 << 7;

const CR_UARTEN = 1 << 0;
const CR_TXE = 1 << 8;
const CR_RXE = 1 << 9;
const CR_WRITABLE = 0xff87;
const CR_RESET = CR_TXE | CR_RXE;

const INT_RX = 1 << 4;
const INT_RT = 1 << 6;
const INT_TX = 1 << 5;
const INT_FE = 1 << 7;
const INT_PE = 1 << 8;
const INT_BE = 1 << 9;
const INT_OE = 1 << 10;
const INT_ALL = 0x7ff;

const IFLS_RESET = 0x12; // both at half
const FIFO_DEPTH = 32;
// IFLS levels 0..4: 1/8, 1/4, 1/2, 3/4, 7/8 of the FIFO; the reserved codes act as 7/8.
const FIFO_LEVELS = [4, 8, 16, 24, 28];
const TIMEOUT_BITS = 32; // bit periods of silence before the receive timeout

// The bit of `frame` on the line at time t; at a bit boundary (within rounding) the new bit.
function bitIndex(frame, t) {
  return Math.floor((t - frame.start) / frame.bitNs + 1e-9);
}

export class Uart extends SerialController {
  /** @param {object} wiring  WIRING.uart0 or WIRING.uart1 (wiring.js) */
  constructor(board, wiring) {
    super(board, wiring);
    this.clock = board.clock;
    this.txWire = new Wire(); // towards the host
    this.rxWire = new Wire(); // from the host
    this.line = null;
    this.txFifo = [];
    this.rxFifo = [];
    this.irqLevel = false;
    this.txAlarm = board.clock.createAlarm(() => this._frameSent());
    this.rxTimeoutAlarm = board.clock.createAlarm(() => this._rxTimedOut());
    this.receiver = new FrameReceiver(
      board.clock,
      this.rxWire,
      () => this._rxFormat(),
      (byte, flags) => this._received(byte, flags),
    );
    board.onClockChange?.(() => this._startTx());
    this.reset();
  }

  reset() {
    this.ibrd = 0;
    this.fbrd = 0;
    this.lcrH = 0;
    // What the last LCR_H write strobe loaded: the divisors and format in use.
    this.active = { ibrd: 0, fbrd: 0, lcrH: 0 };
    this.cr = CR_RESET;
    this.ifls = IFLS_RESET;
    this.imsc = 0;
    this.ris = 0;
    this.rsr = 0;
    this.ilpr = 0;
    this.dmacr = 0;
    this.txFifo.length = 0;
    this.rxFifo.length = 0;
    this.overrunPending = false;
    this.txAlarm.cancel();
    this.rxTimeoutAlarm.cancel();
    if (this.frame || this.breakActive) this.txWire.cut(this.clock.nanos);
    this.frame = null; // character in the shifter: { start, bitNs, bits, count }
    this.breakActive = false;
    this.breakPending = false;
    this.receiver.reset();
    this._updateIrq();
  }

  /**
   * Called by the host end of the line when it is attached. A new host end
   * (the board makes one at every power-on, when emulated time restarts at 0)
   * starts from idle lines.
   */
  connect(line) {
    this.line = line;
    this.txWire.clear();
    this.rxWire.clear();
    this.receiver.reset();
  }

  /** Level this UART's transmitter drives now (1 when idle). */
  get txLevel() {
    if (this.breakActive) return 0;
    const frame = this.frame;
    if (!frame) return 1;
    const bit = bitIndex(frame, this.clock.nanos);
    return bit < frame.count ? (frame.bits >>> bit) & 1 : 1;
  }

  /** When txLevel changes next after emulated time t (Infinity: not before new data or a break). */
  txNextChangeAfter(t) {
    const frame = this.frame;
    if (this.breakActive || !frame) return Infinity;
    const levelOf = (bit) => (bit < frame.count ? (frame.bits >>> bit) & 1 : 1);
    const first = Math.max(0, bitIndex(frame, t));
    for (let bit = first + 1; bit <= frame.count; bit++) {
      if (levelOf(bit) !== levelOf(first)) return frame.start + bit * frame.bitNs;
    }
    return Infinity;
  }

  // The pins' edge detectors follow the transmitter's timetable.
  _txTimetableChanged() {
    this.board.models?.ioBank0?.timetableChanged?.();
  }

  /** True while the receiver is in the middle of a character. */
  get receiving() {
    return this.receiver.busy;
  }

  get fifosOn() {
    return (this.lcrH & LCR_FEN) !== 0;
  }

  get fifoCapacity() {
    return this.fifosOn ? FIFO_DEPTH : 1;
  }

  _level(shift) {
    return FIFO_LEVELS[Math.min((this.ifls >>> shift) & 7, 4)];
  }

  /** Bit period and frame format in use, or null while the baud generator cannot run. */
  _format() {
    const { ibrd, fbrd, lcrH } = this.active;
    const periHz = this.board.clocks?.periHz ?? 0;
    // IBRD 0 is invalid, and 0xFFFF allows no fraction: either stops the baud generator.
    if (!periHz || ibrd === 0 || (ibrd === 0xffff && fbrd !== 0)) return null;
    let parity = 'none';
    if (lcrH & LCR_PEN) {
      if (lcrH & LCR_SPS) parity = lcrH & LCR_EPS ? 'space' : 'mark';
      else parity = lcrH & LCR_EPS ? 'even' : 'odd';
    }
    return {
      bitNs: (16 * (ibrd + fbrd / 64) * 1e9) / periHz,
      dataBits: ((lcrH >>> LCR_WLEN_SHIFT) & 3) + 5,
      parity,
      stopBits: lcrH & LCR_STP2 ? 2 : 1,
    };
  }

  _rxFormat() {
    if (this.held || (this.cr & (CR_UARTEN | CR_RXE)) !== (CR_UARTEN | CR_RXE)) return null;
    if (this.line && !this.line.deviceRxConnected) return null;
    return this._format();
  }

  get _txReachesLine() {
    return this.line !== null && this.line.deviceTxConnected;
  }

  // ---- transmitter

  _startTx() {
    if (this.frame || this.held || this.breakActive || this.txFifo.length === 0) return;
    if ((this.cr & (CR_UARTEN | CR_TXE)) !== (CR_UARTEN | CR_TXE)) return;
    const format = this._format();
    if (!format) return;
    const before = this.txFifo.length;
    const byte = this.txFifo.shift();
    // FIFOs off: TX is raised as the holding register empties into the shifter.
    // FIFOs on: when the fill level falls to the trigger level.
    if (!this.fifosOn || (before > this._level(0) && before - 1 <= this._level(0))) this.ris |= INT_TX;
    const { bits, count } = encodeFrame(byte, format);
    const start = this.clock.nanos;
    this.frame = { start, bitNs: format.bitNs, bits, count };
    if (this._txReachesLine) this.txWire.putFrame(start, format.bitNs, bits, count);
    this.txAlarm.schedule(count * format.bitNs);
    this._txTimetableChanged();
    this._updateIrq();
  }

  _frameSent() {
    this.frame = null;
    if (this.breakPending) this._startBreak();
    this._startTx();
  }

  _startBreak() {
    this.breakPending = false;
    this.breakActive = true;
    if (this._txReachesLine) this.txWire.putLevel(this.clock.nanos, 0);
    this._txTimetableChanged();
  }

  _setBreak(on) {
    if (on) {
      if (this.breakActive) return;
      // The break starts once the character in the shifter has gone.
      if (this.frame) this.breakPending = true;
      else this._startBreak();
      return;
    }
    this.breakPending = false;
    if (!this.breakActive) return;
    this.breakActive = false;
    this.txWire.putLevel(this.clock.nanos, 1);
    this._txTimetableChanged();
    this._startTx();
  }

  _writeData(value) {
    const fifo = this.txFifo;
    // A write to a full FIFO is lost; the PL011 has no flag for it.
    if (fifo.length >= this.fifoCapacity) return;
    fifo.push(value & 0xff);
    if (!this.fifosOn || fifo.length > this._level(0)) this.ris &= ~INT_TX;
    this._startTx();
    this._updateIrq();
  }

  // ---- receiver

  _received(byte, flags) {
    const fifo = this.rxFifo;
    // Every character heard restarts the count of silent bit periods.
    const format = this._format();
    if (format) this.rxTimeoutAlarm.schedule(TIMEOUT_BITS * format.bitNs);
    if (fifo.length >= this.fifoCapacity) {
      // Overrun: the character is lost; OE goes with the next one stored.
      this.overrunPending = true;
      this.rsr |= RSR_OE;
      this.ris |= INT_OE;
      this._updateIrq();
      return;
    }
    let value = byte;
    if (flags & RX_FRAMING_ERROR) value |= DR_FE;
    if (flags & RX_PARITY_ERROR) value |= DR_PE;
    if (flags & RX_BREAK) value |= DR_BE;
    if (this.overrunPending) value |= DR_OE;
    this.overrunPending = false;
    fifo.push(value);
    if (value & DR_FE) this.ris |= INT_FE;
    if (value & DR_PE) this.ris |= INT_PE;
    if (value & DR_BE) this.ris |= INT_BE;
    const level = this._level(3);
    if (!this.fifosOn || (fifo.length >= level && fifo.length - 1 < level)) this.ris |= INT_RX;
    this._updateIrq();
  }

  _rxTimedOut() {
    if (this.rxFifo.length === 0) return;
    this.ris |= INT_RT;
    this._updateIrq();
  }

  _readData() {
    const fifo = this.rxFifo;
    if (fifo.length === 0) return 0;
    // A read-modify-write through an alias must not take a character.
    if (this.atomicType !== ATOMIC_NORMAL) return fifo[0];
    const value = fifo.shift();
    if (fifo.length === 0) this.ris &= ~INT_RT;
    // RSR's FE, PE and BE describe the character just read; its OE was set
    // when the overrun happened and stays until a write to ECR.
    this.rsr = ((value >>> 8) & RSR_CHARACTER_FLAGS) | (this.rsr & RSR_OE);
    if (!this.fifosOn || fifo.length < this._level(3)) this.ris &= ~INT_RX;
    this._updateIrq();
    return value;
  }

  // ---- registers

  _flags() {
    const cap = this.fifoCapacity;
    let fr = 0;
    if (this.frame || this.txFifo.length) fr |= FR_BUSY;
    if (this.rxFifo.length === 0) fr |= FR_RXFE;
    if (this.txFifo.length >= cap) fr |= FR_TXFF;
    if (this.rxFifo.length >= cap) fr |= FR_RXFF;
    if (this.txFifo.length === 0) fr |= FR_TXFE;
    return fr;
  }

  _updateIrq() {
    this._updateDreq();
    const level = (this.ris & this.imsc) !== 0;
    if (level === this.irqLevel) return;
    this.irqLevel = level;
    this.board.setIrq(this.irqLine, level);
  }

  // The DMA request lines (UARTDMACR): TX while TXDMAE is set and the transmit
  // FIFO has room, RX while RXDMAE is set and a character waits. DMAONERR
  // (bit 2) is kept but not acted on.
  _updateDreq() {
    const dreq = this.board.dreq;
    if (!dreq) return;
    dreq.set(this.dreqTx, !this.held && (this.dmacr & DMACR_TXDMAE) !== 0 && this.txFifo.length < this.fifoCapacity);
    dreq.set(this.dreqRx, !this.held && (this.dmacr & DMACR_RXDMAE) !== 0 && this.rxFifo.length > 0);
  }

  readUint32(offset) {
    offset &= 0xfff;
    switch (offset) {
      case DR: return this._readData();
      case RSR: return this.rsr;
      case FR: return this._flags();
      case ILPR: return this.ilpr;
      case IBRD: return this.ibrd;
      case FBRD: return this.fbrd;
      case LCR_H: return this.lcrH;
      case CR: return this.cr;
      case IFLS: return this.ifls;
      case IMSC: return this.imsc;
      case RIS: return this.ris;
      case MIS: return this.ris & this.imsc;
      case ICR: return 0;
      case DMACR: return this.dmacr;
      default:
        if (offset >= ID_FIRST && !(offset & 3)) return ID_BYTES[(offset - ID_FIRST) >>> 2];
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    switch (offset) {
      case DR:
        this._writeData(value);
        return;
      case RSR: // ECR: any write clears the error flags
        this.rsr = 0;
        return;
      case ILPR:
        this.ilpr = value & 0xff;
        return;
      case IBRD:
        this.ibrd = value & 0xffff;
        return;
      case FBRD:
        this.fbrd = value & 0x3f;
        return;
      case LCR_H:
        this.lcrH = value & 0xff;
        this.active = { ibrd: this.ibrd, fbrd: this.fbrd, lcrH: this.lcrH };
        this._setBreak((value & LCR_BRK) !== 0);
        this._startTx();
        return;
      case CR:
        this.cr = value & CR_WRITABLE;
        this._startTx();
        return;
      case IFLS:
        this.ifls = value & 0x3f;
        return;
      case IMSC:
        this.imsc = value & INT_ALL;
        this._updateIrq();
        return;
      case ICR:
        // Write 1 to clear acts on the bits written, also through an alias.
        this.ris &= ~this.rawWriteValue;
        this._updateIrq();
        return;
      case DMACR:
        this.dmacr = value & 0x7;
        this._updateDreq();
        return;
      default:
        // FR, RIS, MIS and the ID registers are read-only.
        if (offset !== FR && offset !== RIS && offset !== MIS && offset < ID_FIRST) this.unimplemented(offset, 'write');
    }
  }
}
