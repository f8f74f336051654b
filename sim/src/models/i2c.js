// I2C0 and I2C1 (their addresses, RESETS bits, NVIC lines and DREQs: wiring.js):
// the chip's I2C controllers (a DesignWare cell: IC_* registers, 16-entry
// transmit/command and receive FIFOs), as controller and as target.
//
// Controller: commands written to IC_DATA_CMD (CMD read/write, STOP, RESTART)
// are carried out on the bus in emulated time, clocked by ic_clk = clk_sys:
// SCL is low for LCNT + 1 cycles and high for HCNT + IC_FS_SPKLEN + 7, of the
// standard (SPEED 1) or fast (SPEED 2) set of counts; a START holds SDA low for
// HCNT cycles before SCL falls, and a STOP releases SDA HCNT cycles after SCL
// rises. A byte takes nine SCL periods (eight bits and the acknowledge). At
// 100 kHz from 125 MHz (HCNT 500, LCNT 750, SPKLEN 46, as set up by common
// start-up code) a probe (START, address byte, NACK, STOP) takes 108 µs.
//
// The devices on the bus (i2c-devices.js, or the other controller in target
// mode, through its `target`) answer the address, take written bytes and give
// read ones; a device may hold SDA low for good, and then the controller loses
// arbitration at the first 1 it sends (IC_TX_ABRT_SOURCE.ARB_LOST, TX_ABRT),
// which is what this cell reports of a stuck bus (it has no SDA_STUCK_AT_LOW
// source nor bus clear). SDA driven low from outside on its pin (board.drivePin,
// --pin) counts the same. A read from a target whose transmit FIFO is empty
// waits (clock stretching) until its software has written the byte.
//
// Pins: GPIO function 3; pins 4k and 4k+1 carry I2C0 SDA and SCL, 4k+2 and
// 4k+3 those of I2C1. Open drain: a low is driven, a high is released to the
// pad's pull (and the device's acknowledge is shown as a low driven on SDA).
// The bus is reached only while an SDA and an SCL pin select the function;
// without them no device answers.
//
// DMA: DREQ_I2Cn_TX while TDMAE and TXFLR <= DMATDL, DREQ_I2Cn_RX while RDMAE
// and RXFLR > DMARDL.
//
// Devices answer 7-bit addresses only: a 10-bit address goes unanswered after
// its first byte (ABRT_10ADDR1_NOACK), the general call (IC_TAR.SPECIAL) too
// (ABRT_GCALL_NOACK). Not modelled: the START BYTE (SPECIAL with GC_OR_START,
// sent as a plain address), high speed, and a target's general call, 10-bit
// address and RESTART_DET.
//
// Unconfirmed, chosen as the most plausible: the clear registers read 1 when
// they cleared something; a master read ACKs every byte but one with STOP.

import { SerialController, ATOMIC_NORMAL } from './model.js';
import { FUNCSEL_I2C } from './io-bank0.js';
import { DRIVE_OE } from './pin-bank.js';
import { PinWave, attachShared } from './pin-wave.js';

const IC_CON = 0x00;
const IC_TAR = 0x04;
const IC_SAR = 0x08;
const IC_DATA_CMD = 0x10;
const IC_SS_SCL_HCNT = 0x14;
const IC_SS_SCL_LCNT = 0x18;
const IC_FS_SCL_HCNT = 0x1c;
const IC_FS_SCL_LCNT = 0x20;
const IC_INTR_STAT = 0x2c;
const IC_INTR_MASK = 0x30;
const IC_RAW_INTR_STAT = 0x34;
const IC_RX_TL = 0x38;
const IC_TX_TL = 0x3c;
const IC_CLR_INTR = 0x40;
const IC_CLR_RX_UNDER = 0x44;
const IC_CLR_RX_OVER = 0x48;
const IC_CLR_TX_OVER = 0x4c;
const IC_CLR_RD_REQ = 0x50;
const IC_CLR_TX_ABRT = 0x54;
const IC_CLR_RX_DONE = 0x58;
const IC_CLR_ACTIVITY = 0x5c;
const IC_CLR_STOP_DET = 0x60;
const IC_CLR_START_DET = 0x64;
const IC_CLR_GEN_CALL = 0x68;
const IC_ENABLE = 0x6c;
const IC_STATUS = 0x70;
const IC_TXFLR = 0x74;
const IC_RXFLR = 0x78;
const IC_SDA_HOLD = 0x7c;
const IC_TX_ABRT_SOURCE = 0x80;
const IC_SLV_DATA_NACK_ONLY = 0x84;
const IC_DMA_CR = 0x88;
const IC_DMA_TDLR = 0x8c;
const IC_DMA_RDLR = 0x90;
const IC_SDA_SETUP = 0x94;
const IC_ACK_GENERAL_CALL = 0x98;
const IC_ENABLE_STATUS = 0x9c;
const IC_FS_SPKLEN = 0xa0;
const IC_CLR_RESTART_DET = 0xa8;
const IC_COMP_PARAM_1 = 0xf4;
const IC_COMP_VERSION = 0xf8;
const IC_COMP_TYPE = 0xfc;

export const I2C_REGISTERS = Object.freeze({
  IC_CON, IC_TAR, IC_SAR, IC_DATA_CMD, IC_SS_SCL_HCNT, IC_SS_SCL_LCNT, IC_FS_SCL_HCNT, IC_FS_SCL_LCNT,
  IC_INTR_STAT, IC_INTR_MASK, IC_RAW_INTR_STAT, IC_RX_TL, IC_TX_TL, IC_CLR_INTR, IC_CLR_RX_UNDER,
  IC_CLR_RX_OVER, IC_CLR_TX_OVER, IC_CLR_RD_REQ, IC_CLR_TX_ABRT, IC_CLR_RX_DONE, IC_CLR_ACTIVITY,
  IC_CLR_STOP_DET, IC_CLR_START_DET, IC_CLR_GEN_CALL, IC_ENABLE, IC_STATUS, IC_TXFLR, IC_RXFLR,
  IC_SDA_HOLD, IC_TX_ABRT_SOURCE, IC_SLV_DATA_NACK_ONLY, IC_DMA_CR, IC_DMA_TDLR, IC_DMA_RDLR,
  IC_SDA_SETUP, IC_ACK_GENERAL_CALL, IC_ENABLE_STATUS, IC_FS_SPKLEN, IC_CLR_RESTART_DET,
  IC_COMP_PARAM_1, IC_COMP_VERSION, IC_COMP_TYPE,
});

const CON_MASTER_MODE = 1 << 0;
const CON_SPEED_SHIFT = 1;
const CON_10BITADDR_MASTER = 1 << 4;
const CON_SLAVE_DISABLE = 1 << 6;
const TAR_GC_OR_START = 1 << 10;
const TAR_SPECIAL = 1 << 11;
const CON_TX_EMPTY_CTRL = 1 << 8;
const CON_WRITABLE = 0x3ff; // bit 10 (STOP_DET_IF_MASTER_ACTIVE) reads 0
const CON_RESET = 0x65;

const CMD_READ = 1 << 8;
const CMD_STOP = 1 << 9;
const CMD_RESTART = 1 << 10;
const DATA_FIRST_BYTE = 1 << 11;

export const INTR = Object.freeze({
  RX_UNDER: 1 << 0, RX_OVER: 1 << 1, RX_FULL: 1 << 2, TX_OVER: 1 << 3, TX_EMPTY: 1 << 4,
  RD_REQ: 1 << 5, TX_ABRT: 1 << 6, RX_DONE: 1 << 7, ACTIVITY: 1 << 8, STOP_DET: 1 << 9,
  START_DET: 1 << 10, GEN_CALL: 1 << 11, RESTART_DET: 1 << 12,
});
const INTR_MASK_RESET = 0x8ff;
const INTR_ALL = 0x1fff;

export const ABRT = Object.freeze({
  ADDR7_NOACK: 1 << 0, ADDR10_1_NOACK: 1 << 1, TXDATA_NOACK: 1 << 3, GCALL_NOACK: 1 << 4,
  ARB_LOST: 1 << 12, USER_ABRT: 1 << 16,
});
const TX_FLUSH_CNT_SHIFT = 23;

const ENABLE_ENABLE = 1 << 0;
const ENABLE_ABORT = 1 << 1;
const ENABLE_TX_CMD_BLOCK = 1 << 2;

const STATUS_ACTIVITY = 1 << 0;
const STATUS_TFNF = 1 << 1;
const STATUS_TFE = 1 << 2;
const STATUS_RFNE = 1 << 3;
const STATUS_RFF = 1 << 4;
const STATUS_MST_ACTIVITY = 1 << 5;
const STATUS_SLV_ACTIVITY = 1 << 6;

const FIFO_DEPTH = 16;
const COMP_VERSION = 0x3230312a;
const COMP_TYPE = 0x44570140;

/** { i2c, signal } carried by `pin` under FUNCSEL 3: signal 'sda' or 'scl'. */
export function i2cSignalOf(pin) {
  return { i2c: (pin >> 1) & 1, signal: pin & 1 ? 'scl' : 'sda' };
}

// Setting registers that take writes only while the controller is disabled.
const WHILE_DISABLED = new Set([IC_CON, IC_TAR, IC_SAR, IC_SS_SCL_HCNT, IC_SS_SCL_LCNT, IC_FS_SCL_HCNT,
  IC_FS_SCL_LCNT, IC_SDA_HOLD, IC_FS_SPKLEN]);
const READ_ONLY = new Set([IC_INTR_STAT, IC_RAW_INTR_STAT, IC_STATUS, IC_TXFLR, IC_RXFLR, IC_TX_ABRT_SOURCE,
  IC_ENABLE_STATUS, IC_COMP_PARAM_1, IC_COMP_VERSION, IC_COMP_TYPE, IC_CLR_INTR, IC_CLR_RX_UNDER,
  IC_CLR_RX_OVER, IC_CLR_TX_OVER, IC_CLR_RD_REQ, IC_CLR_TX_ABRT, IC_CLR_RX_DONE, IC_CLR_ACTIVITY,
  IC_CLR_STOP_DET, IC_CLR_START_DET, IC_CLR_GEN_CALL, IC_CLR_RESTART_DET]);
// Each clear register and the interrupt bit it clears.
const CLEARS = new Map([
  [IC_CLR_RX_UNDER, INTR.RX_UNDER], [IC_CLR_RX_OVER, INTR.RX_OVER], [IC_CLR_TX_OVER, INTR.TX_OVER],
  [IC_CLR_RD_REQ, INTR.RD_REQ], [IC_CLR_TX_ABRT, INTR.TX_ABRT], [IC_CLR_RX_DONE, INTR.RX_DONE],
  [IC_CLR_ACTIVITY, INTR.ACTIVITY], [IC_CLR_STOP_DET, INTR.STOP_DET], [IC_CLR_START_DET, INTR.START_DET],
  [IC_CLR_GEN_CALL, INTR.GEN_CALL], [IC_CLR_RESTART_DET, INTR.RESTART_DET],
]);
// The bits only software clears (RX_FULL and TX_EMPTY follow the FIFO levels).
const SOFTWARE_BITS = INTR_ALL & ~(INTR.RX_FULL | INTR.TX_EMPTY);

// The lines in the wave: bit 0 SCL, bit 1 SDA (1 released, 0 low).
const SCL = 1;
const SDA = 2;
const lines = (scl, sda) => (scl ? SCL : 0) | (sda ? SDA : 0);

export class I2c extends SerialController {
  /** @param {object} wiring  WIRING.i2c0 or WIRING.i2c1 (wiring.js) */
  constructor(board, wiring) {
    super(board, wiring);
    this.devices = []; // what sits on this controller's bus
    this.wave = new PinWave(SCL | SDA);
    this.alarm = board.clock.createAlarm(() => this._segmentDone());
    this.irqLevel = false;
    this.target = this._makeTarget();
    this._conditionWatchers = [];
    this.reset();
  }

  wire() {
    const { board } = this;
    attachShared(board, FUNCSEL_I2C, (pin) => board.models[`i2c${i2cSignalOf(pin).i2c}`]);
  }

  reset() {
    this.alarm.cancel();
    this.con = CON_RESET;
    this.tar = 0x55;
    this.sar = 0x55;
    this.ssHcnt = 0x28;
    this.ssLcnt = 0x2f;
    this.fsHcnt = 0x06;
    this.fsLcnt = 0x0d;
    this.intrMask = INTR_MASK_RESET;
    this.raw = 0; // the software-cleared interrupt bits
    this.rxTl = 0;
    this.txTl = 0;
    this.enable = 0;
    this.icEn = false; // IC_ENABLE_STATUS.IC_EN: stays 1 until an active transfer has stopped
    this.sdaHold = 1;
    this.abrtSource = 0;
    this.slvDataNackOnly = 0;
    this.dmaCr = 0;
    this.dmaTdlr = 0;
    this.dmaRdlr = 0;
    this.sdaSetup = 0x64;
    this.ackGeneralCall = 1;
    this.spklen = 7;
    this.tx = []; // commands: { data, read, stop, restart }
    this.rx = []; // { data, first }
    this.abortHold = false; // after a transmit abort the FIFOs stay flushed until IC_CLR_TX_ABRT is read
    // Controller state.
    this.busy = false; // a segment is on the bus (the alarm marks its end)
    this.shifting = false;
    this.inTransfer = false; // between START and STOP
    this.lastRead = null; // direction of the transfer in progress
    this.device = null; // the device that acknowledged the address
    this.pendingCmd = null; // the command whose data phase follows the address
    this.after = null; // what the end of the segment does
    this.waitingForTarget = false;
    this.busFreeAt = 0;
    // Target state.
    this.slvActive = false;
    this.firstRx = true;
    this.peer = null; // the controller waiting on this target's data
    this.wave.reset();
    this._waveChanged(); // the lines back to idle on the pins
    this._update();
  }

  // ---- bus set-up

  /** Puts a device on this controller's bus; returns it. */
  attach(device) {
    if (!device || typeof device.start !== 'function') {
      throw new TypeError(`${this.name}.attach: give a device with start(read), write(byte), read() and stop()`);
    }
    const address = device.address;
    // A fault on the lines (SDA held low) answers no address.
    const faultOnly = device.holdsSdaLow && (address === null || address === undefined);
    if (!faultOnly && (!Number.isInteger(address) || address < 0 || address > 0x7f)) {
      throw new RangeError(`${this.name}.attach: a 7-bit address is 0x00..0x7f, not ${address}`);
    }
    if (!faultOnly && this.devices.some((d) => d.address === address && d !== device)) {
      throw new Error(`${this.name}: a device already answers at 0x${address.toString(16)}`);
    }
    if (!this.devices.includes(device)) this.devices.push(device);
    device.connect?.(this.board);
    this._waveChanged();
    return device;
  }

  /**
   * fn(kind, nanos) for each START, RESTART and STOP this controller puts on
   * the bus, with the emulated time of the condition; returns the remover.
   */
  watchConditions(fn) {
    this._conditionWatchers.push(fn);
    return () => {
      const i = this._conditionWatchers.indexOf(fn);
      if (i >= 0) this._conditionWatchers.splice(i, 1);
    };
  }

  _condition(kind, nanos) {
    for (const fn of this._conditionWatchers) fn(kind, nanos);
  }

  detach(device) {
    const i = this.devices.indexOf(device);
    if (i >= 0) this.devices.splice(i, 1);
  }

  _deviceHoldsSda() {
    return this.devices.some((d) => d.holdsSdaLow);
  }

  // SDA held low by a device, or from outside on a pin that carries it (board.drivePin, --pin).
  _sdaHeldLow() {
    if (this._deviceHoldsSda()) return true;
    const forced = this.board.models?.ioBank0?.forced;
    if (!forced) return false;
    for (let m = this._pins().sda; m; m &= m - 1) if (forced[31 - Math.clz32(m & -m)] === 0) return true;
    return false;
  }

  // The pins that select this controller's SDA / SCL (as masks).
  _pins() {
    const io = this.board.models?.ioBank0;
    if (!io?.pinsOfFunction) return { sda: 0, scl: 0 };
    const all = io.pinsOfFunction(FUNCSEL_I2C);
    let sda = 0;
    let scl = 0;
    for (let pin = 0; pin < 30; pin++) {
      const { i2c, signal } = i2cSignalOf(pin);
      if (!((all >>> pin) & 1) || i2c !== this.index) continue;
      if (signal === 'scl') scl |= 1 << pin;
      else sda |= 1 << pin;
    }
    return { sda, scl };
  }

  _reachesBus() {
    const io = this.board.models?.ioBank0;
    if (!io?.pinsOfFunction) return true; // a board without pins: a bare bus
    const { sda, scl } = this._pins();
    return sda !== 0 && scl !== 0;
  }

  // ---- pins

  pinDrive(pin) {
    const level = this.wave.at(this.board.clock.nanos);
    // (A low driven on the pin from outside shows there by itself.)
    const high = pin & 1 ? level & SCL : level & SDA && !this._deviceHoldsSda();
    return high ? 0 : DRIVE_OE;
  }

  drivesOnItsOwn() {
    return this.wave.busyAfter(this.board.clock.nanos);
  }

  pinNextChange(pin, t) {
    return this.wave.nextAfter(t, pin & 1 ? SCL : SDA);
  }

  _waveChanged() {
    const io = this.board.models?.ioBank0;
    if (!io?.functionChanged) return;
    const { sda, scl } = this._pins();
    if (sda | scl) io.functionChanged(FUNCSEL_I2C, sda | scl);
    io.timetableChanged?.();
  }

  // ---- timing

  get _speed() {
    return (this.con >>> CON_SPEED_SHIFT) & 3;
  }

  /** SCL high and low times and the start/stop hold, in ns. */
  _timing() {
    const fast = this._speed !== 1;
    const hcnt = fast ? this.fsHcnt : this.ssHcnt;
    const lcnt = fast ? this.fsLcnt : this.ssLcnt;
    const ns = this.board.clock.cycleNanos ?? 1e9 / (this.board.clocks?.sysHz || 125e6);
    // IC_SDA_TX_HOLD: SDA moves that long after SCL falls, at most the low period less two cycles.
    const txHold = Math.min(this.sdaHold & 0xffff, lcnt - 1);
    return { high: (hcnt + this.spklen + 7) * ns, low: (lcnt + 1) * ns, hold: hcnt * ns, sdaHold: txHold * ns };
  }

  // Appends `count` clocks carrying the low `count` bits of `bits` (msb first) from t; returns the end.
  _clockBits(t, bits, count, timing) {
    for (let i = 0; i < count; i++) {
      const bit = (bits >>> (count - 1 - i)) & 1;
      this.wave.put(t, lines(0, this.wave.last.v & SDA));
      this.wave.put(t + timing.sdaHold, lines(0, bit));
      t += timing.low;
      this.wave.put(t, lines(1, bit));
      t += timing.high;
    }
    this.wave.put(t, lines(0, this.wave.last.v & SDA));
    return t;
  }

  // ---- controller

  get _isMaster() {
    return (this.con & CON_MASTER_MODE) !== 0;
  }

  _kick() {
    if (this.busy || this.held) return;
    if (!(this.enable & ENABLE_ENABLE)) {
      // Disabled in the middle of a transfer: it ends with a STOP.
      if (this.inTransfer) this._stop();
      return;
    }
    if (!this._isMaster) return;
    if (this.enable & ENABLE_ABORT) {
      this._userAbort();
      return;
    }
    if (this.enable & ENABLE_TX_CMD_BLOCK) return;
    const cmd = this.pendingCmd ?? this.tx.shift();
    this.pendingCmd = null;
    if (!cmd) {
      this._update(); // an empty FIFO without STOP: SCL held low, the bus stalled
      return;
    }
    const now = this.board.clock.nanos;
    this.wave.prune(now);
    const timing = this._timing();
    if (!cmd.addressed && (!this.inTransfer || cmd.restart || cmd.read !== this.lastRead)) {
      this._addressPhase(cmd, now, timing);
    } else {
      this._dataPhase(cmd, now, timing);
    }
    this._update();
  }

  // The device's answers are taken as the byte starts; their effects show at its end.
  _addressPhase(cmd, now, timing) {
    let t = now;
    if (!this.inTransfer) {
      t = Math.max(t, this.busFreeAt);
      this.raw |= INTR.START_DET | INTR.ACTIVITY;
      this.wave.put(t, lines(1, 0)); // START: SDA falls while SCL is high
      this._condition('start', t);
      t += timing.hold;
    } else {
      // RESTART: SDA released while SCL is low, SCL high, then SDA falls.
      this.wave.put(t + timing.sdaHold, lines(0, 1));
      t += timing.low;
      this.wave.put(t, lines(1, 1));
      t += timing.hold;
      this.wave.put(t, lines(1, 0));
      this._condition('restart', t);
      t += timing.hold;
      this.raw |= INTR.START_DET;
    }
    this.inTransfer = true;
    this.lastRead = cmd.read;
    // The first address byte: a 7-bit address, the general call (0x00, a write),
    // or the 11110 prefix of a 10-bit one. The devices here all answer 7-bit
    // addresses and none the general call, so the last two go unanswered.
    const special = this.tar & TAR_SPECIAL && !(this.tar & TAR_GC_OR_START);
    const tenBit = !special && (this.con & CON_10BITADDR_MASTER) !== 0;
    const address = special ? 0 : this.tar & 0x7f;
    const byte = tenBit ? 0xf0 | ((this.tar >>> 7) & 6) : (address << 1) | (cmd.read && !special ? 1 : 0);
    const reachable = this._reachesBus();
    if (reachable && this._sdaHeldLow()) {
      // Another driver holds SDA low: the first 1 sent is lost in arbitration.
      let lostAt = 0;
      while (lostAt < 8 && !((byte >>> (7 - lostAt)) & 1)) lostAt++;
      // Eight 0s: the acknowledge clock is the first that finds the line low while released.
      const end = lostAt < 8 ? this._clockBits(t, byte >>> (7 - lostAt), lostAt + 1, timing) : this._clockBits(t, byte << 1, 9, timing);
      this._schedule(end, () => this._arbitrationLost());
      return;
    }
    const device = reachable && !special && !tenBit ? this.devices.find((d) => d.address === address) : undefined;
    const ack = device ? device.start(cmd.read) !== false : false;
    const end = this._clockBits(t, (byte << 1) | (ack ? 0 : 1), 9, timing);
    this._schedule(end, () => {
      if (!ack) {
        this._abort(special ? ABRT.GCALL_NOACK : tenBit ? ABRT.ADDR10_1_NOACK : ABRT.ADDR7_NOACK);
        return;
      }
      this.device = device;
      cmd.addressed = true; // its data phase follows
      this.pendingCmd = cmd;
    });
  }

  _dataPhase(cmd, now, timing) {
    const device = this.device;
    if (cmd.read) {
      const byte = device.read();
      if (byte === null || byte === undefined) {
        // The target stretches the clock until its software gives the byte.
        this.pendingCmd = cmd;
        this.waitingForTarget = true;
        device.waitFor?.(this);
        return;
      }
      const nack = cmd.stop;
      const end = this._clockBits(now, ((byte & 0xff) << 1) | (nack ? 1 : 0), 9, timing);
      this._schedule(end, () => {
        device.ack?.(!nack);
        if (this.rx.length < FIFO_DEPTH) this.rx.push({ data: byte & 0xff, first: this.firstRx });
        else this.raw |= INTR.RX_OVER;
        this.firstRx = false;
        this._afterByte(cmd);
      });
      return;
    }
    const ack = device.write(cmd.data & 0xff) !== false;
    const end = this._clockBits(now, ((cmd.data & 0xff) << 1) | (ack ? 0 : 1), 9, timing);
    this._schedule(end, () => {
      if (ack) this._afterByte(cmd);
      else this._abort(ABRT.TXDATA_NOACK);
    });
  }

  /** Called by a target that has data now for the read it stretched. */
  targetReady() {
    if (!this.waitingForTarget) return;
    this.waitingForTarget = false;
    this._kick();
  }

  _afterByte(cmd) {
    if (cmd.stop) this._stop();
    else this._kick();
  }

  // `shifting`: an address or data byte is on the bus (TX_EMPTY with
  // TX_EMPTY_CTRL waits for its end), not a STOP.
  _schedule(end, then, shifting = true) {
    this.busy = true;
    this.shifting = shifting;
    this.after = then;
    this.alarm.schedule(Math.max(0, end - this.board.clock.nanos));
    this._waveChanged();
  }

  _segmentDone() {
    this.busy = false;
    this.shifting = false;
    const then = this.after;
    this.after = null;
    then?.();
    this._update();
    if (!this.busy) this._kick();
  }

  _stop() {
    const now = this.board.clock.nanos;
    const timing = this._timing();
    // SDA low under the low SCL, SCL rises, then SDA is released.
    this.wave.put(now + timing.sdaHold, lines(0, 0));
    const rise = now + timing.low;
    this.wave.put(rise, lines(1, 0));
    const release = rise + timing.hold;
    this.wave.put(release, lines(1, 1));
    this._condition('stop', release);
    this._schedule(release, () => {
      this.enable &= ~ENABLE_ABORT;
      this.device?.stop?.();
      this._endTransfer();
      this.raw |= INTR.STOP_DET;
      // The bus stays free for a low period before the next START.
      this.busFreeAt = release + timing.low;
    }, false);
  }

  _endTransfer() {
    this.inTransfer = false;
    this.lastRead = null;
    this.device = null;
    this.firstRx = true;
    if (!(this.enable & ENABLE_ENABLE)) this._disabledNow();
  }

  _flushTx() {
    const flushed = this.tx.length + (this.pendingCmd ? 1 : 0);
    this.tx.length = 0;
    this.pendingCmd = null;
    return flushed;
  }

  _abort(source) {
    const flushed = this._flushTx();
    this.rx.length = 0;
    this.abrtSource = (source | (flushed << TX_FLUSH_CNT_SHIFT)) >>> 0;
    this.raw |= INTR.TX_ABRT;
    this.abortHold = true;
    this._stop();
  }

  _userAbort() {
    const flushed = this._flushTx();
    this.abrtSource = (ABRT.USER_ABRT | (flushed << TX_FLUSH_CNT_SHIFT)) >>> 0;
    this.raw |= INTR.TX_ABRT;
    this.abortHold = true;
    // ABORT reads 1 until the STOP is done.
    if (this.inTransfer) this._stop();
    else this.enable &= ~ENABLE_ABORT;
  }

  _arbitrationLost() {
    // The controller stops driving at once: no STOP of its own.
    const flushed = this._flushTx();
    this.rx.length = 0;
    this.abrtSource = (ABRT.ARB_LOST | (flushed << TX_FLUSH_CNT_SHIFT)) >>> 0;
    this.raw |= INTR.TX_ABRT;
    this.abortHold = true;
    this.wave.put(this.board.clock.nanos, lines(1, 1));
    this.inTransfer = false;
    this.lastRead = null;
    this.device = null;
    this._waveChanged();
  }

  _disabledNow() {
    this.icEn = false;
    this.tx.length = 0;
    this.rx.length = 0;
    this.pendingCmd = null;
    this.raw &= ~(INTR.TX_OVER | INTR.RX_OVER | INTR.RX_UNDER | INTR.ACTIVITY | INTR.STOP_DET | INTR.START_DET |
      INTR.TX_ABRT | INTR.RD_REQ | INTR.RX_DONE | INTR.GEN_CALL | INTR.RESTART_DET);
    this.abortHold = false;
  }

  // ---- target

  _makeTarget() {
    const self = this;
    return {
      get address() {
        return self.sar & 0x7f;
      },
      start(read) {
        if (self.held || !(self.enable & ENABLE_ENABLE) || self._isMaster || self.con & CON_SLAVE_DISABLE) return false;
        self.raw |= INTR.START_DET | INTR.ACTIVITY;
        self.slvActive = true;
        self.firstRx = true;
        if (read) self.raw |= INTR.RD_REQ;
        self._update();
        return true;
      },
      write(byte) {
        if (self.rx.length < FIFO_DEPTH) self.rx.push({ data: byte, first: self.firstRx });
        else self.raw |= INTR.RX_OVER;
        self.firstRx = false;
        self._update();
        return !self.slvDataNackOnly;
      },
      read() {
        const cmd = self.tx.shift();
        if (!cmd) {
          self.raw |= INTR.RD_REQ;
          self._update();
          return null;
        }
        self._update();
        return cmd.data;
      },
      waitFor(controller) {
        self.peer = controller;
      },
      ack(acked) {
        if (!acked) self.raw |= INTR.RX_DONE;
        self._update();
      },
      stop() {
        self.slvActive = false;
        self.raw |= INTR.STOP_DET;
        self.raw &= ~INTR.RD_REQ;
        self._update();
      },
    };
  }

  // ---- FIFOs, interrupts and DMA requests

  _rawStatus() {
    let raw = this.raw;
    const enabled = this.enable & ENABLE_ENABLE;
    if (enabled && this.rx.length > this.rxTl) raw |= INTR.RX_FULL;
    const active = this.inTransfer || this.busy;
    if (enabled ? this.tx.length <= this.txTl && (!(this.con & CON_TX_EMPTY_CTRL) || !this.shifting) : active) {
      raw |= INTR.TX_EMPTY;
    }
    return raw;
  }

  _update() {
    const level = (this._rawStatus() & this.intrMask) !== 0;
    if (level !== this.irqLevel) {
      this.irqLevel = level;
      this.board.setIrq?.(this.irqLine, level);
    }
    const dreq = this.board.dreq;
    if (dreq) {
      const enabled = (this.enable & ENABLE_ENABLE) !== 0;
      dreq.set(this.dreqTx, enabled && (this.dmaCr & 2) !== 0 && !this.abortHold && this.tx.length <= this.dmaTdlr);
      dreq.set(this.dreqRx, (this.dmaCr & 1) !== 0 && this.rx.length > this.dmaRdlr);
    }
  }

  _status() {
    const mst = this.inTransfer || this.busy;
    let s = 0;
    if (mst || this.slvActive) s |= STATUS_ACTIVITY;
    if (this.tx.length < FIFO_DEPTH) s |= STATUS_TFNF;
    if (this.tx.length === 0) s |= STATUS_TFE;
    if (this.rx.length) s |= STATUS_RFNE;
    if (this.rx.length === FIFO_DEPTH) s |= STATUS_RFF;
    if (mst) s |= STATUS_MST_ACTIVITY;
    if (this.slvActive) s |= STATUS_SLV_ACTIVITY;
    return s;
  }

  _writeDataCmd(value) {
    if (!(this.enable & ENABLE_ENABLE) || this.abortHold) return;
    if (this.tx.length >= FIFO_DEPTH) {
      this.raw |= INTR.TX_OVER;
      this._update();
      return;
    }
    this.tx.push({
      data: value & 0xff,
      read: (value & CMD_READ) !== 0,
      stop: (value & CMD_STOP) !== 0,
      restart: (value & CMD_RESTART) !== 0,
    });
    if (this._isMaster) this._kick();
    else if (this.peer) {
      const peer = this.peer;
      this.peer = null;
      peer.targetReady();
    }
    this._update();
  }

  _readDataCmd() {
    const entry = this.rx[0];
    if (!entry) {
      if (this.atomicType === ATOMIC_NORMAL && this.enable & ENABLE_ENABLE) {
        this.raw |= INTR.RX_UNDER;
        this._update();
      }
      return 0;
    }
    if (this.atomicType !== ATOMIC_NORMAL) return entry.data;
    this.rx.shift();
    this._update();
    return entry.data | (entry.first ? DATA_FIRST_BYTE : 0);
  }

  _clear(bits) {
    if (this.atomicType !== ATOMIC_NORMAL) return 0; // an alias merge clears nothing
    const had = (this._rawStatus() & bits) !== 0;
    this.raw &= ~bits;
    if (bits & INTR.TX_ABRT) {
      this.abrtSource = 0;
      this.abortHold = false;
    }
    this._update();
    if (bits & INTR.TX_ABRT) this._kick();
    return had ? 1 : 0;
  }

  _setEnable(value) {
    const was = this.enable & ENABLE_ENABLE;
    // ABORT is taken only while enabled, and software cannot clear it: the hardware does once done.
    const abort = (this.enable & ENABLE_ABORT) !== 0 || (was !== 0 && (value & ENABLE_ABORT) !== 0);
    this.enable = (value & (ENABLE_ENABLE | ENABLE_TX_CMD_BLOCK)) | (abort ? ENABLE_ABORT : 0);
    if (this.enable & ENABLE_ENABLE) {
      this.icEn = true;
      if (!was) this.firstRx = true;
      this._kick();
    } else if (was) {
      // Disabled: the FIFOs are flushed; a transfer in progress ends with a STOP first.
      this.enable &= ~ENABLE_ABORT;
      this.tx.length = 0;
      this.pendingCmd = null;
      if (!this.inTransfer && !this.busy) this._disabledNow();
      else this._kick();
    }
    this._update();
  }

  // ---- registers

  readUint32(offset) {
    switch (offset) {
      case IC_CON: return this.con;
      case IC_TAR: return this.tar;
      case IC_SAR: return this.sar;
      case IC_DATA_CMD: return this._readDataCmd();
      case IC_SS_SCL_HCNT: return this.ssHcnt;
      case IC_SS_SCL_LCNT: return this.ssLcnt;
      case IC_FS_SCL_HCNT: return this.fsHcnt;
      case IC_FS_SCL_LCNT: return this.fsLcnt;
      case IC_INTR_STAT: return this._rawStatus() & this.intrMask;
      case IC_INTR_MASK: return this.intrMask;
      case IC_RAW_INTR_STAT: return this._rawStatus();
      case IC_RX_TL: return this.rxTl;
      case IC_TX_TL: return this.txTl;
      case IC_CLR_INTR: return this._clear(SOFTWARE_BITS);
      case IC_ENABLE: return this.enable;
      case IC_STATUS: return this._status();
      case IC_TXFLR: return this.tx.length;
      case IC_RXFLR: return this.rx.length;
      case IC_SDA_HOLD: return this.sdaHold;
      case IC_TX_ABRT_SOURCE: return this.abrtSource;
      case IC_SLV_DATA_NACK_ONLY: return this.slvDataNackOnly;
      case IC_DMA_CR: return this.dmaCr;
      case IC_DMA_TDLR: return this.dmaTdlr;
      case IC_DMA_RDLR: return this.dmaRdlr;
      case IC_SDA_SETUP: return this.sdaSetup;
      case IC_ACK_GENERAL_CALL: return this.ackGeneralCall;
      case IC_ENABLE_STATUS: return this.icEn || this.enable & ENABLE_ENABLE ? 1 : 0;
      case IC_FS_SPKLEN: return this.spklen;
      case IC_COMP_PARAM_1: return 0; // not implemented in this chip: reads 0
      case IC_COMP_VERSION: return COMP_VERSION;
      case IC_COMP_TYPE: return COMP_TYPE;
      default: {
        const bit = CLEARS.get(offset);
        if (bit !== undefined) return this._clear(bit);
        return this.unimplemented(offset, 'read');
      }
    }
  }

  writeUint32(offset, value) {
    if (WHILE_DISABLED.has(offset) && this.enable & ENABLE_ENABLE) return; // writes have no effect then
    switch (offset) {
      case IC_CON: {
        let con = value & CON_WRITABLE;
        // SPEED 0 or 3 (high speed): the hardware sets the highest this cell has, fast mode.
        const speed = (con >>> CON_SPEED_SHIFT) & 3;
        if (speed === 0 || speed === 3) con = (con & ~(3 << CON_SPEED_SHIFT)) | (2 << CON_SPEED_SHIFT);
        this.con = con;
        break;
      }
      case IC_TAR: this.tar = value & 0xfff; break;
      case IC_SAR: this.sar = value & 0x3ff; break;
      case IC_DATA_CMD: this._writeDataCmd(value); return;
      case IC_SS_SCL_HCNT: this.ssHcnt = Math.max(6, value & 0xffff); break;
      case IC_SS_SCL_LCNT: this.ssLcnt = Math.max(8, value & 0xffff); break;
      case IC_FS_SCL_HCNT: this.fsHcnt = Math.max(6, value & 0xffff); break;
      case IC_FS_SCL_LCNT: this.fsLcnt = Math.max(8, value & 0xffff); break;
      case IC_INTR_MASK: this.intrMask = value & INTR_ALL; break;
      case IC_RX_TL: this.rxTl = Math.min(value & 0xff, FIFO_DEPTH - 1); break;
      case IC_TX_TL: this.txTl = Math.min(value & 0xff, FIFO_DEPTH - 1); break;
      case IC_ENABLE: this._setEnable(value); return;
      case IC_SDA_HOLD: this.sdaHold = value & 0xffffff; break;
      case IC_SLV_DATA_NACK_ONLY: this.slvDataNackOnly = value & 1; break;
      case IC_DMA_CR: this.dmaCr = value & 3; break;
      case IC_DMA_TDLR: this.dmaTdlr = value & 0xf; break;
      case IC_DMA_RDLR: this.dmaRdlr = value & 0xf; break;
      case IC_SDA_SETUP: this.sdaSetup = value & 0xff; break;
      case IC_ACK_GENERAL_CALL: this.ackGeneralCall = value & 1; break;
      case IC_FS_SPKLEN: this.spklen = Math.max(1, value & 0xff); break;
      default:
        if (!READ_ONLY.has(offset)) this.unimplemented(offset, 'write');
        return;
    }
    this._update();
  }
}
