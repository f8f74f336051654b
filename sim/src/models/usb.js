// USBCTRL: the USB controller (registers with the atomic aliases) and its
// 4 KiB dual-port RAM (addresses, RESETS bit, NVIC line: wiring.js), in device mode at full
// speed. The host on the other side of the cable is usb-host.js; it calls the
// transaction entry points below (hostSetup, hostOut, hostIn) at the emulated
// time a transaction ends, and the controller answers from the endpoint and
// buffer control words in DPRAM, as the serial interface engine does.
//
// DPRAM layout: 0x000 the last SETUP packet (8 bytes), 0x008 + 8 (n-1) the IN
// and OUT endpoint control words of endpoints 1..15, 0x080 + 8 n the IN and
// OUT buffer control words of endpoints 0..15, 0x100 EP0's buffer (IN and OUT
// share it), 0x140 EP0's second buffer (SIE_CTRL.EP0_DOUBLE_BUF), data
// buffers from 0x180. A buffer control word holds two halves (buffer 0 in
// bits 15:0, buffer 1 in 31:16): LENGTH, AVAILABLE, STALL (buffer 0 only),
// RESET (buffer 0 only: the buffer selector back to 0), PID, LAST, FULL.
//
// A transaction on an endpoint uses the buffer its selector names (always 0
// unless the endpoint is double buffered). No AVAILABLE: NAK. STALL (for EP0
// only while EP_STALL_ARM arms that direction): STALL. IN: the buffer's
// LENGTH bytes go out with its PID; OUT: the packet lands in the buffer, and
// LENGTH becomes its length. Either way FULL flips (IN: cleared, OUT: set),
// AVAILABLE clears, the selector moves on, and the endpoint's BUFF_STATUS bit
// is set (per buffer, or per pair with INTERRUPT_PER_DOUBLE_BUFF); a buffer
// with LAST set also sets SIE_STATUS.TRANS_COMPLETE. A SETUP packet is always
// taken: it is written to DPRAM 0, SETUP_REC is set and EP_STALL_ARM cleared.
//
// Write-1-to-clear bits are cleared by the ones written through any alias
// (the clear alias included, which is how the usual runtime clears them).
//
// Interrupts: INTR is worked out from its sources (SIE_STATUS bits,
// BUFF_STATUS, EP_ABORT_DONE, EP_STATUS_STALL_NAK and the change latches of
// CONNECTED, SUSPENDED and VBUS_DETECTED, cleared by writing 1 to those
// SIE_STATUS bits); INTS = (INTR | INTF) & INTE drives NVIC line 5.
//
// Inferred rather than documented, and chosen as the most plausible:
// - a bus reset does not clear ADDR_ENDP (firmware sets the address back to
//   0 itself), but it does move every buffer selector back to buffer 0;
// - an OUT packet whose data PID differs from the buffer's PID bit is
//   acknowledged and dropped (a retransmission, USB 2.0 8.6.3), with
//   SIE_STATUS.DATA_SEQ_ERROR set;
// - an OUT packet longer than the buffer's LENGTH gets no handshake, sets
//   RX_OVERFLOW and leaves the buffer as it was;
// - the device counts as connected (SIE_STATUS.CONNECTED) while the
//   controller is enabled in device mode, routed to the PHY, its pull-up is on
//   and the cable brings VBUS;
// - EP_ABORT makes the endpoint answer NAK; EP_ABORT_DONE is set at once
//   (a transaction is never in flight between two instructions here);
// - the controller needs clk_usb at 48 MHz: a transaction reaching it with
//   another rate is an error of the run.
// Host mode, the host-only registers (ADDR_ENDP1..15, SOF_WR, INT_EP_CTRL,
// NAK_POLL) and the PHY's direct and trim registers are not modelled: they go
// through board.unimplemented.

import { Model } from './model.js';

export const USB_DPRAM_SIZE = 0x1000;
export const USB_CLOCK_HZ = 48_000_000;

const ADDR_ENDP = 0x00;
const MAIN_CTRL = 0x40;
const SOF_RD = 0x48;
const SIE_CTRL = 0x4c;
const SIE_STATUS = 0x50;
const BUFF_STATUS = 0x58;
const BUFF_CPU_SHOULD_HANDLE = 0x5c;
const EP_ABORT = 0x60;
const EP_ABORT_DONE = 0x64;
const EP_STALL_ARM = 0x68;
const EP_STATUS_STALL_NAK = 0x70;
const USB_MUXING = 0x74;
const USB_PWR = 0x78;
const INTR = 0x8c;
const INTE = 0x90;
const INTF = 0x94;
const INTS = 0x98;

const MAIN_CTRL_CONTROLLER_EN = 1 << 0;
const MAIN_CTRL_HOST_NDEVICE = 1 << 1;
const MAIN_CTRL_MASK = 0x80000003;

// SIE_CTRL
const SIE_CTRL_RESUME = 1 << 12;
const SIE_CTRL_PULLUP_EN = 1 << 16;
const SIE_CTRL_TRANSCEIVER_PD = 1 << 18;
const SIE_CTRL_EP0_INT_NAK = 1 << 27;
const SIE_CTRL_EP0_INT_2BUF = 1 << 28;
const SIE_CTRL_EP0_INT_1BUF = 1 << 29;
const SIE_CTRL_EP0_DOUBLE_BUF = 1 << 30;
const SIE_CTRL_EP0_INT_STALL = 1 << 31;
const SIE_CTRL_WRITE_ONLY = (1 << 0) | (1 << 4) | (1 << 12) | (1 << 13);
const SIE_CTRL_MASK = 0xff07ef5f;

// SIE_STATUS
export const SIE_VBUS_DETECTED = 1 << 0;
const SIE_LINE_STATE_SHIFT = 2;
export const SIE_SUSPENDED = 1 << 4;
export const SIE_RESUME = 1 << 11;
export const SIE_CONNECTED = 1 << 16;
export const SIE_SETUP_REC = 1 << 17;
export const SIE_TRANS_COMPLETE = 1 << 18;
export const SIE_BUS_RESET = 1 << 19;
export const SIE_RX_OVERFLOW = 1 << 26;
export const SIE_DATA_SEQ_ERROR = 1 << 31;
const SIE_ERRORS = 0xff000000;
const SIE_WRITE_CLEAR = SIE_ERRORS | SIE_BUS_RESET | SIE_TRANS_COMPLETE | SIE_SETUP_REC | SIE_RESUME;
const LINE_SE0 = 0;
const LINE_J = 1;
const LINE_K = 2;

// INTR bits
export const INT_TRANS_COMPLETE = 1 << 3;
export const INT_BUFF_STATUS = 1 << 4;
const INT_ERROR_DATA_SEQ = 1 << 5;
const INT_ERROR_RX_TIMEOUT = 1 << 6;
const INT_ERROR_RX_OVERFLOW = 1 << 7;
const INT_ERROR_BIT_STUFF = 1 << 8;
const INT_ERROR_CRC = 1 << 9;
const INT_STALL = 1 << 10;
const INT_VBUS_DETECT = 1 << 11;
export const INT_BUS_RESET = 1 << 12;
const INT_DEV_CONN_DIS = 1 << 13;
export const INT_DEV_SUSPEND = 1 << 14;
export const INT_DEV_RESUME_FROM_HOST = 1 << 15;
export const INT_SETUP_REQ = 1 << 16;
const INT_DEV_SOF = 1 << 17;
const INT_ABORT_DONE = 1 << 18;
const INT_EP_STALL_NAK = 1 << 19;
const INT_MASK = 0xfffff;

const USB_MUXING_TO_PHY = 1 << 0;
const USB_PWR_VBUS_DETECT = 1 << 2;
const USB_PWR_VBUS_DETECT_OVERRIDE_EN = 1 << 3;

// DPRAM words
const EP_CTRL_ENABLE = 1 << 31;
const EP_CTRL_DOUBLE_BUFFERED = 1 << 30;
const EP_CTRL_INT_PER_BUFF = 1 << 29;
const EP_CTRL_INT_PER_DOUBLE_BUFF = 1 << 28;
const EP_CTRL_INT_ON_STALL = 1 << 17;
const EP_CTRL_INT_ON_NAK = 1 << 16;
const EP_CTRL_ADDRESS_MASK = 0xffff;
export const BUF_LENGTH_MASK = 0x3ff;
export const BUF_AVAILABLE = 1 << 10;
export const BUF_STALL = 1 << 11;
export const BUF_RESET = 1 << 12;
export const BUF_PID = 1 << 13;
export const BUF_LAST = 1 << 14;
export const BUF_FULL = 1 << 15;
const BUFFER_CONTROL = 0x80;
const EP0_BUFFER = 0x100;
const EP0_BUFFER_1 = 0x140;
const BUFFER_SIZE = 64;

const FRAME_NS = 1_000_000; // a full-speed frame
const SUSPEND_AFTER_NS = 3_000_000; // an idle bus this long suspends the device (USB 2.0 7.1.7.6)

// Helpers shared with the host for the time a packet takes on the wire.
export const FULL_SPEED_BIT_NS = 1e9 / 12e6;
/** Bits of a packet with `dataBytes` of payload (sync, PID, data, CRC16, EOP; bit stuffing of random data). */
export function packetBits(dataBytes) {
  return Math.ceil((8 + 8 + 8 * dataBytes + 16) * 7 / 6) + 3;
}

export class UsbCtrl extends Model {
  /** @param {object} wiring  the block's entry in wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.irqLine = wiring.irqs[0];
    this.dpram = new Uint8Array(USB_DPRAM_SIZE);
    this.dpramView = new DataView(this.dpram.buffer);
    this.cable = null; // the host (usb-host.js) once one is plugged in
    this.lineState = LINE_SE0;
    this.busResetting = false;
    this.suspended = false;
    this._frameAlarm = board.clock.createAlarm(() => this._frame());
    this._suspendAlarm = board.clock.createInternalAlarm(() => this._suspendNow());
    this.irqHigh = false; // the level last given to USBCTRL_IRQ
    this.reset();
  }

  reset() {
    this.addrEndp = 0;
    this.mainCtrl = 0;
    this.sieCtrl = 0;
    this.sieStatus = 0; // the write-1-to-clear bits
    this.buffStatus = 0;
    this.shouldHandle = 0;
    this.epAbort = 0;
    this.epAbortDone = 0;
    this.epStallArm = 0;
    this.stallNak = 0;
    this.muxing = 0;
    this.pwr = 0;
    this.inte = 0;
    this.intf = 0;
    this.connChanged = false;
    this.suspendChanged = false;
    this.vbusChanged = false;
    this.wasConnected = false;
    this.wasVbus = false;
    this.frameBaseNanos = 0; // start of frame 0 after the last bus reset
    this.frozenFrame = 0;
    this.sofPending = false;
    this.selectors = new Uint8Array(32); // next buffer of each endpoint direction (bit index as BUFF_STATUS)
    this.pairDone = new Uint8Array(32);
    this.remoteWakeups = 0;
    this._frameAlarm?.cancel();
    this._updateIrq();
  }

  // --- the DPRAM as the bus sees it -------------------------------------------

  /** The bus device of the DPRAM: a memory (byte and halfword stores are not widened). */
  dpramDevice() {
    const ram = this.dpram;
    const view = this.dpramView;
    const outside = (a, kind) => this.board.unimplemented(a >>> 0, 'USB_DPRAM (past its 4 KiB)', kind);
    return {
      name: 'USB_DPRAM',
      read32: (a) => {
        const o = a & 0x3ffc;
        if (o >= USB_DPRAM_SIZE) return outside(a, 'read') ?? 0;
        return view.getUint32(o, true);
      },
      write32: (a, v) => {
        const o = a & 0x3ffc;
        if (o >= USB_DPRAM_SIZE) outside(a, 'write');
        else view.setUint32(o, v >>> 0, true);
        if (o >= BUFFER_CONTROL && o < EP0_BUFFER) this._bufferControlWritten();
      },
      writeSized: (a, v, size) => {
        const o = a & 0x3fff;
        if (o >= USB_DPRAM_SIZE) return outside(a, 'write');
        if (size === 4) view.setUint32(o, v >>> 0, true);
        else if (size === 2) view.setUint16(o, v & 0xffff, true);
        else ram[o] = v & 0xff;
        if (o >= BUFFER_CONTROL && o < EP0_BUFFER) this._bufferControlWritten();
      },
    };
  }

  // A buffer handed to the controller: a host polling a NAKing endpoint has news.
  _bufferControlWritten() {
    this.cable?.deviceArmed();
  }

  word(offset) {
    return this.dpramView.getUint32(offset, true);
  }

  setWord(offset, value) {
    this.dpramView.setUint32(offset, value >>> 0, true);
  }

  // --- registers --------------------------------------------------------------

  readUint32(offset) {
    switch (offset) {
      case ADDR_ENDP: return this.addrEndp;
      case MAIN_CTRL: return this.mainCtrl;
      case SOF_RD:
        this.sofPending = false;
        this._updateIrq();
        return this._frameNumber() & 0x7ff;
      case SIE_CTRL: return this.sieCtrl;
      case SIE_STATUS: return this._sieStatus();
      case BUFF_STATUS: return this.buffStatus >>> 0;
      case BUFF_CPU_SHOULD_HANDLE: return this.shouldHandle >>> 0;
      case EP_ABORT: return this.epAbort >>> 0;
      case EP_ABORT_DONE: return this.epAbortDone >>> 0;
      case EP_STALL_ARM: return this.epStallArm;
      case EP_STATUS_STALL_NAK: return this.stallNak >>> 0;
      case USB_MUXING: return this.muxing;
      case USB_PWR: return this.pwr;
      case INTR: return this._intr();
      case INTE: return this.inte;
      case INTF: return this.intf;
      case INTS: return this._ints();
      default: return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    const raw = this.rawWriteValue;
    switch (offset) {
      case ADDR_ENDP: this.addrEndp = value & 0x000f007f; break;
      case MAIN_CTRL: this.mainCtrl = value & MAIN_CTRL_MASK; break;
      case SIE_CTRL: {
        // RESUME and the host's strobes act on the bits written and read back as 0.
        if (raw & SIE_CTRL_RESUME && this.atomicType !== 3) this._remoteWakeup(); // not through the clear alias
        this.sieCtrl = value & SIE_CTRL_MASK & ~SIE_CTRL_WRITE_ONLY;
        break;
      }
      case SIE_STATUS: {
        const clear = raw; // the ones written clear, through any alias
        this.sieStatus &= ~(clear & SIE_WRITE_CLEAR);
        if (clear & SIE_CONNECTED) this.connChanged = false;
        if (clear & SIE_SUSPENDED) this.suspendChanged = false;
        if (clear & SIE_VBUS_DETECTED) this.vbusChanged = false;
        break;
      }
      case BUFF_STATUS: this.buffStatus &= ~raw; break;
      case EP_ABORT:
        this.epAbort = value >>> 0;
        this.epAbortDone |= this.epAbort; // nothing is ever in flight between two instructions
        break;
      case EP_ABORT_DONE: this.epAbortDone &= ~raw; break;
      case EP_STALL_ARM: this.epStallArm = value & 3; break;
      case EP_STATUS_STALL_NAK: this.stallNak &= ~raw; break;
      case USB_MUXING: this.muxing = value & 0xf; break;
      case USB_PWR: this.pwr = value & 0x3f; break;
      case INTE: this.inte = value & INT_MASK; break;
      case INTF: this.intf = value & INT_MASK; break;
      case INTR:
      case INTS:
      case BUFF_CPU_SHOULD_HANDLE:
      case SOF_RD:
        break; // read-only
      default: this.unimplemented(offset, 'write'); return;
    }
    this._connectionChanged();
    this._updateIrq();
  }

  get vbusDetected() {
    if (this.pwr & USB_PWR_VBUS_DETECT_OVERRIDE_EN) return (this.pwr & USB_PWR_VBUS_DETECT) !== 0;
    return this.cable !== null;
  }

  /** The device shows itself on the bus: enabled as a device, on the PHY, pull-up on, VBUS there. */
  get deviceConnected() {
    return (
      (this.mainCtrl & (MAIN_CTRL_CONTROLLER_EN | MAIN_CTRL_HOST_NDEVICE)) === MAIN_CTRL_CONTROLLER_EN &&
      (this.muxing & USB_MUXING_TO_PHY) !== 0 &&
      (this.sieCtrl & (SIE_CTRL_PULLUP_EN | SIE_CTRL_TRANSCEIVER_PD)) === SIE_CTRL_PULLUP_EN &&
      this.vbusDetected &&
      this.cable !== null &&
      !this.held
    );
  }

  get address() {
    return this.addrEndp & 0x7f;
  }

  _sieStatus() {
    const connected = this.deviceConnected;
    let line = LINE_SE0;
    if (connected) line = this.busResetting ? LINE_SE0 : this.lineState;
    return (
      (this.sieStatus |
        (this.vbusDetected ? SIE_VBUS_DETECTED : 0) |
        (line << SIE_LINE_STATE_SHIFT) |
        (this.suspended && connected ? SIE_SUSPENDED : 0) |
        (connected ? SIE_CONNECTED : 0)) >>> 0
    );
  }

  _intr() {
    const s = this.sieStatus;
    let v = 0;
    if (s & SIE_TRANS_COMPLETE) v |= INT_TRANS_COMPLETE;
    if (this.buffStatus) v |= INT_BUFF_STATUS;
    if (s & SIE_DATA_SEQ_ERROR) v |= INT_ERROR_DATA_SEQ;
    if (s & (1 << 27)) v |= INT_ERROR_RX_TIMEOUT;
    if (s & SIE_RX_OVERFLOW) v |= INT_ERROR_RX_OVERFLOW;
    if (s & (1 << 25)) v |= INT_ERROR_BIT_STUFF;
    if (s & (1 << 24)) v |= INT_ERROR_CRC;
    if (s & (1 << 29)) v |= INT_STALL;
    if (this.vbusChanged) v |= INT_VBUS_DETECT;
    if (s & SIE_BUS_RESET) v |= INT_BUS_RESET;
    if (this.connChanged) v |= INT_DEV_CONN_DIS;
    if (this.suspendChanged) v |= INT_DEV_SUSPEND;
    if (s & SIE_RESUME) v |= INT_DEV_RESUME_FROM_HOST;
    if (s & SIE_SETUP_REC) v |= INT_SETUP_REQ;
    if (this.sofPending) v |= INT_DEV_SOF;
    if (this.epAbortDone) v |= INT_ABORT_DONE;
    if (this.stallNak) v |= INT_EP_STALL_NAK;
    return v >>> 0;
  }

  _ints() {
    return ((this._intr() | this.intf) & this.inte) >>> 0;
  }

  _updateIrq() {
    const high = this._ints() !== 0;
    if (high !== this.irqHigh) {
      this.irqHigh = high;
      this.board.setIrq(this.irqLine, high); // the board hands it to both cores' NVICs
    }
    // Start-of-frame interrupts need a frame clock; without them SOF_RD is worked out when read.
    if (this.inte & INT_DEV_SOF && this.cable?.framesRunning && !this._frameAlarm.scheduled) {
      this._frameAlarm.schedule(FRAME_NS - (this.board.clock.nanos % FRAME_NS));
    }
  }

  // Change latches of CONNECTED and VBUS_DETECTED, and the host's view of the pull-up.
  _connectionChanged() {
    const connected = this.deviceConnected;
    if (connected !== this.wasConnected) {
      this.wasConnected = connected;
      this.connChanged = true;
      if (connected) this.lineState = LINE_J;
      this.cable?.deviceConnectionChanged(connected);
    }
    const vbus = this.vbusDetected;
    if (vbus !== this.wasVbus) {
      this.wasVbus = vbus;
      this.vbusChanged = true;
    }
  }

  // --- the cable side, called by the host -----------------------------------------

  /** A host is plugged in (VBUS on) or pulled out (null). */
  plug(host) {
    this.cable = host;
    if (!host) {
      this.busResetting = false;
      this.suspended = false;
      this._suspendAlarm.cancel();
      this._frameAlarm.cancel();
    }
    this._connectionChanged();
    this._updateIrq();
  }

  /** Host drives SE0 (start of a bus reset) or lets go (end). */
  busReset(active) {
    this.busResetting = active;
    if (active) {
      this.sieStatus |= SIE_BUS_RESET;
      this.selectors.fill(0);
      this.pairDone.fill(0);
      this._resumed();
      this._suspendAlarm.cancel();
    } else {
      this.lineState = LINE_J;
      this.frameBaseNanos = this.board.clock.nanos;
    }
    this._updateIrq();
  }

  /** The host stopped sending start-of-frame: after 3 ms idle the device is suspended. */
  busIdle() {
    this.frozenFrame = this._frameNumber();
    this._suspendAlarm.schedule(SUSPEND_AFTER_NS);
  }

  // The frame number of the last start-of-frame: frames run from the end of the last bus reset.
  _frameNumber() {
    if (!this.cable?.framesRunning) return this.frozenFrame;
    return Math.floor((this.board.clock.nanos - this.frameBaseNanos) / FRAME_NS);
  }

  /** The host signals resume (K state, then the bus goes on). */
  busResume() {
    this._suspendAlarm.cancel();
    if (this.suspended) {
      this.sieStatus |= SIE_RESUME;
      this._resumed();
    }
    this.frameBaseNanos = this.board.clock.nanos - this.frozenFrame * FRAME_NS;
    this._updateIrq();
  }

  _frame() {
    if (!this.cable?.framesRunning) return;
    this.sofPending = true;
    this._updateIrq();
    if (this.inte & INT_DEV_SOF) this._frameAlarm.schedule(FRAME_NS);
  }

  _suspendNow() {
    if (this.suspended || !this.deviceConnected) return;
    this.suspended = true;
    this.suspendChanged = true;
    this.lineState = LINE_J;
    this._updateIrq();
  }

  _resumed() {
    if (!this.suspended) return;
    this.suspended = false;
    this.suspendChanged = true;
  }

  _remoteWakeup() {
    if (!this.suspended || !this.cable) return;
    this.remoteWakeups++;
    this.lineState = LINE_K;
    this.cable.remoteWakeup?.();
  }

  _checkClock() {
    const hz = this.board.clocks?.sourceHz?.('clk_usb') ?? USB_CLOCK_HZ;
    if (Math.abs(hz - USB_CLOCK_HZ) > USB_CLOCK_HZ * 0.0025) {
      this.board.runError(
        `USB controller: the host sent a packet while clk_usb runs at ${(hz / 1e6).toFixed(3)} MHz; ` +
          'the controller needs 48 MHz (PLL_USB at 480 MHz / 10, CLK_USB_CTRL enabled on it)',
      );
      return false;
    }
    return true;
  }

  /** Can the device hear packets to `address` now? */
  _hears(address) {
    return this.deviceConnected && !this.busResetting && !this.suspended && address === this.address && this._checkClock();
  }

  /** A SETUP transaction to endpoint 0: 'ack' or 'timeout'. */
  hostSetup(address, bytes) {
    if (!this._hears(address) || bytes.length !== 8) return 'timeout';
    this.dpram.set(bytes, 0);
    this.sieStatus |= SIE_SETUP_REC;
    this.epStallArm = 0;
    this._updateIrq();
    return 'ack';
  }

  // Endpoint direction bit (as in BUFF_STATUS): 2n for IN, 2n + 1 for OUT.
  _epInfo(ep, out) {
    const bit = 2 * ep + (out ? 1 : 0);
    const bufCtrl = 0x80 + 8 * ep + (out ? 4 : 0);
    if (ep === 0) {
      const s = this.sieCtrl;
      return {
        bit,
        bufCtrl,
        enabled: true,
        double: (s & SIE_CTRL_EP0_DOUBLE_BUF) !== 0,
        perBuff: (s & SIE_CTRL_EP0_INT_1BUF) !== 0,
        perDouble: (s & SIE_CTRL_EP0_INT_2BUF) !== 0,
        onNak: (s & SIE_CTRL_EP0_INT_NAK) !== 0,
        onStall: (s & SIE_CTRL_EP0_INT_STALL) !== 0,
        buffers: [EP0_BUFFER, EP0_BUFFER_1],
        stallArmed: (this.epStallArm & (out ? 2 : 1)) !== 0,
      };
    }
    const ctrl = this.word(0x08 + 8 * (ep - 1) + (out ? 4 : 0));
    const base = ctrl & EP_CTRL_ADDRESS_MASK & ~(BUFFER_SIZE - 1);
    return {
      bit,
      bufCtrl,
      enabled: (ctrl & EP_CTRL_ENABLE) !== 0,
      double: (ctrl & EP_CTRL_DOUBLE_BUFFERED) !== 0,
      perBuff: (ctrl & EP_CTRL_INT_PER_BUFF) !== 0,
      perDouble: (ctrl & EP_CTRL_INT_PER_DOUBLE_BUFF) !== 0,
      onNak: (ctrl & EP_CTRL_INT_ON_NAK) !== 0,
      onStall: (ctrl & EP_CTRL_INT_ON_STALL) !== 0,
      buffers: [base, base + BUFFER_SIZE],
      stallArmed: true,
    };
  }

  // The handshake before any data moves: null to go on, or 'nak' / 'stall' / 'timeout'.
  _gate(ep, out, info) {
    if (!info.enabled) return 'timeout';
    let ctrl = this.word(info.bufCtrl);
    if (ctrl & BUF_RESET) {
      this.selectors[info.bit] = 0;
      ctrl &= ~BUF_RESET;
      this.setWord(info.bufCtrl, ctrl);
    }
    if (ctrl & BUF_STALL && info.stallArmed) {
      if (info.onStall) this.stallNak |= 1 << info.bit;
      this._updateIrq();
      return 'stall';
    }
    const sel = info.double ? this.selectors[info.bit] : 0;
    const half = sel ? ctrl >>> 16 : ctrl & 0xffff;
    if (this.epAbort & (1 << info.bit) || !(half & BUF_AVAILABLE)) {
      if (info.onNak) {
        this.stallNak |= 1 << info.bit;
        this._updateIrq();
      }
      return 'nak';
    }
    return null;
  }

  // A buffer is done: its half of the buffer control word rewritten, status bits set.
  _complete(info, newHalf) {
    const sel = info.double ? this.selectors[info.bit] : 0;
    const ctrl = this.word(info.bufCtrl);
    const shift = sel ? 16 : 0;
    const keep = sel ? 0x0000ffff : 0xffff0000;
    const oldHalf = (ctrl >>> shift) & 0xffff;
    this.setWord(info.bufCtrl, ((ctrl & keep) | (newHalf << shift)) >>> 0);
    if (oldHalf & BUF_LAST) this.sieStatus |= SIE_TRANS_COMPLETE;
    const mask = 1 << info.bit;
    let raise = info.perBuff || (!info.perDouble && !info.double);
    if (info.perDouble) {
      this.pairDone[info.bit] |= 1 << sel;
      if (this.pairDone[info.bit] === 3 || !info.double || oldHalf & BUF_LAST) {
        this.pairDone[info.bit] = 0;
        raise = true;
      }
    }
    if (raise) {
      this.buffStatus = (this.buffStatus | mask) >>> 0;
      this.shouldHandle = sel ? (this.shouldHandle | mask) >>> 0 : (this.shouldHandle & ~mask) >>> 0;
    }
    if (info.double) this.selectors[info.bit] = sel ^ 1;
    this._updateIrq();
  }

  /**
   * An OUT transaction: `pid` 0 or 1 (DATA0/DATA1), the payload. Returns
   * 'ack', 'nak', 'stall' or 'timeout' (no handshake).
   */
  hostOut(address, ep, pid, bytes) {
    if (!this._hears(address)) return 'timeout';
    const info = this._epInfo(ep, true);
    const gate = this._gate(ep, true, info);
    if (gate) return gate;
    const sel = info.double ? this.selectors[info.bit] : 0;
    const half = (this.word(info.bufCtrl) >>> (sel ? 16 : 0)) & 0xffff;
    const room = half & BUF_LENGTH_MASK;
    if (bytes.length > room || bytes.length > BUFFER_SIZE) {
      this.sieStatus |= SIE_RX_OVERFLOW;
      this._updateIrq();
      return 'timeout';
    }
    if (((half & BUF_PID) !== 0) !== (pid === 1)) {
      this.sieStatus |= SIE_DATA_SEQ_ERROR;
      this._updateIrq();
      return 'ack';
    }
    this.dpram.set(bytes, info.buffers[sel]);
    const newHalf = (half & (BUF_PID | BUF_LAST)) | BUF_FULL | bytes.length;
    this._complete(info, newHalf);
    return 'ack';
  }

  /**
   * An IN transaction: { handshake: 'data', pid, bytes } once the device sent
   * a packet (the host acknowledges it), or { handshake: 'nak' | 'stall' | 'timeout' }.
   */
  hostIn(address, ep) {
    if (!this._hears(address)) return { handshake: 'timeout' };
    const info = this._epInfo(ep, false);
    const gate = this._gate(ep, false, info);
    if (gate) return { handshake: gate };
    const sel = info.double ? this.selectors[info.bit] : 0;
    const half = (this.word(info.bufCtrl) >>> (sel ? 16 : 0)) & 0xffff;
    const length = Math.min(half & BUF_LENGTH_MASK, BUFFER_SIZE);
    const start = info.buffers[sel];
    const bytes = this.dpram.slice(start, start + length);
    this._complete(info, half & (BUF_PID | BUF_LAST | BUF_LENGTH_MASK));
    return { handshake: 'data', pid: half & BUF_PID ? 1 : 0, bytes };
  }
}
