// The USB host on the other end of the board's USB cable: a full-speed root
// port with one device, a scheduler of transactions on emulated time, control
// and bulk transfers, enumeration, and a CDC-ACM driver (what an operating
// system's serial-port driver does with a /dev/ttyACM port).
//
// One transaction is on the bus at a time. Each takes the wire time of its
// token, data and handshake packets at 12 Mb/s (usb.js packetBits) and its
// outcome is asked of the controller at its end. A NAKed transaction is tried
// again after `nakRetryUs`; those retries are bookkeeping alarms, so a board
// whose host is only polling an idle endpoint can still go idle. Among the
// pending transfers control goes first, then the one waiting longest.
//
// USB 2.0 bus timings (sections 7.1.7.3, 7.1.7.5, 9.2.6.3), each an
// option: connect debounce 100 ms, bus reset 10 ms, reset recovery 10 ms,
// 2 ms after SET_ADDRESS. Enumeration asks what a common host asks: 64 bytes
// of the device descriptor at address 0, a second bus reset, SET_ADDRESS, the
// device descriptor, the configuration descriptor's first 9 bytes and then
// all of it, string 0 and the device's strings, SET_CONFIGURATION.

import { FULL_SPEED_BIT_NS, packetBits } from './models/usb.js';
import { ReceivedWindow, bytesToSend } from './received-window.js';

const TOKEN_BITS = 32 + 3;
const TURNAROUND_BITS = 8;
const HANDSHAKE_BITS = 16 + 3;

const DEFAULTS = {
  debounceUs: 100_000,
  resetUs: 10_000,
  recoveryUs: 10_000,
  setAddressUs: 2_000,
  nakRetryUs: 20,
  timeoutRetries: 3,
};

export const REQUEST = {
  GET_STATUS: 0,
  CLEAR_FEATURE: 1,
  SET_FEATURE: 3,
  SET_ADDRESS: 5,
  GET_DESCRIPTOR: 6,
  SET_DESCRIPTOR: 7,
  GET_CONFIGURATION: 8,
  SET_CONFIGURATION: 9,
  GET_INTERFACE: 10,
  SET_INTERFACE: 11,
  SET_LINE_CODING: 0x20,
  GET_LINE_CODING: 0x21,
  SET_CONTROL_LINE_STATE: 0x22,
};
export const DESCRIPTOR = { DEVICE: 1, CONFIGURATION: 2, STRING: 3, INTERFACE: 4, ENDPOINT: 5 };

const u16 = (b, i) => b[i] | (b[i + 1] << 8);

/** The 8 bytes of a SETUP packet. */
export function setupBytes({ bmRequestType, bRequest, wValue = 0, wIndex = 0, wLength = 0 }) {
  return Uint8Array.of(bmRequestType, bRequest, wValue & 0xff, wValue >> 8, wIndex & 0xff, wIndex >> 8, wLength & 0xff, wLength >> 8);
}

/** A device descriptor's fields. */
export function parseDeviceDescriptor(b) {
  if (b.length < 18 || b[1] !== DESCRIPTOR.DEVICE) throw new Error(`USB host: not a device descriptor (${b.length} bytes, type ${b[1]})`);
  return {
    bcdUSB: u16(b, 2), bDeviceClass: b[4], bDeviceSubClass: b[5], bDeviceProtocol: b[6], bMaxPacketSize0: b[7],
    idVendor: u16(b, 8), idProduct: u16(b, 10), bcdDevice: u16(b, 12),
    iManufacturer: b[14], iProduct: b[15], iSerialNumber: b[16], bNumConfigurations: b[17],
  };
}

/** A configuration descriptor set: its interfaces with their endpoints and class descriptors. */
export function parseConfiguration(b) {
  if (b.length < 9 || b[1] !== DESCRIPTOR.CONFIGURATION) throw new Error(`USB host: not a configuration descriptor (${b.length} bytes)`);
  const config = { wTotalLength: u16(b, 2), bNumInterfaces: b[4], bConfigurationValue: b[5], bmAttributes: b[7], bMaxPower: b[8], interfaces: [] };
  let current = null;
  for (let i = b[0]; i + 2 <= b.length; ) {
    const len = b[i];
    if (len < 2 || i + len > b.length) throw new Error(`USB host: descriptor of length ${len} at offset ${i} runs past the configuration's ${b.length} bytes`);
    const type = b[i + 1];
    if (type === DESCRIPTOR.INTERFACE) {
      current = { bInterfaceNumber: b[i + 2], bAlternateSetting: b[i + 3], bInterfaceClass: b[i + 5], bInterfaceSubClass: b[i + 6], bInterfaceProtocol: b[i + 7], endpoints: [], classDescriptors: [] };
      config.interfaces.push(current);
    } else if (type === DESCRIPTOR.ENDPOINT && current) {
      current.endpoints.push({ bEndpointAddress: b[i + 2], bmAttributes: b[i + 3], wMaxPacketSize: u16(b, i + 4), bInterval: b[i + 6] });
    } else if (current) {
      current.classDescriptors.push(Array.from(b.subarray(i, i + len)));
    }
    i += len;
  }
  return config;
}

/** A string descriptor's text (UTF-16LE). */
export function parseString(b) {
  let s = '';
  for (let i = 2; i + 1 < Math.min(b.length, b[0]); i += 2) s += String.fromCharCode(u16(b, i));
  return s;
}

class Transfer {
  constructor(kind, fields) {
    this.kind = kind; // 'control', 'in', 'out'
    Object.assign(this, fields);
    this.done = false;
    this.status = null; // 'ok', 'stall', 'timeout', 'cancelled', 'detached'
    this.received = [];
    this.readyAt = 0;
    this.timeouts = 0;
    this.packets = 0;
  }

  get data() {
    return Uint8Array.from(this.received);
  }
}

export class UsbHost {
  constructor(board, ctrl) {
    this.board = board;
    this.ctrl = ctrl;
    this.options = { ...DEFAULTS };
    this.plugged = false;
    this.state = 'detached'; // detached, attached (waiting out the debounce), reset, active, suspended
    this.address = 0; // the address the host talks to
    this.maxPacket0 = 64;
    this.toggles = new Map(); // 'in1' / 'out2' -> next data PID
    this.queue = [];
    this.busy = false; // a transaction is on the bus
    this.current = null;
    this.controlActive = null;
    this.log = []; // { us, what } of bus events and requests, for tests
    this.autoEnumerate = true;
    this.enumeration = null; // { device, config, strings, configuredUs } once done
    this.enumerating = false;
    this.resetCount = 0;
    this._waitingFor = null;
    this._events = [];
    this._alarm = board.clock.createAlarm(() => this._transactionEnd());
    this._timer = board.clock.createAlarm(() => this._timerFired());
    this._timerFn = null;
    this.cdc = new CdcPort(this);
  }

  get framesRunning() {
    return this.state === 'active';
  }

  _note(what) {
    this.log.push({ us: this.board.clock.micros, what });
  }

  /** Plug the cable in: VBUS on; once the device pulls up, the host resets it (and enumerates it unless told not to). */
  plug({ autoEnumerate = true, ...timings } = {}) {
    for (const [k, v] of Object.entries(timings)) {
      if (!(k in DEFAULTS)) throw new Error(`USB host: unknown option ${k}; use one of ${Object.keys(DEFAULTS).join(', ')}`);
      if (!(v >= 0)) throw new Error(`USB host: ${k} must be a number of µs >= 0, not ${v}`);
      this.options[k] = v;
    }
    this.autoEnumerate = autoEnumerate;
    this.plugged = true;
    this.state = 'detached';
    this._note('plug');
    this.ctrl.plug(this);
    if (this.ctrl.deviceConnected && this.state === 'detached') this.deviceConnectionChanged(true);
    return this;
  }

  unplug() {
    this.plugged = false;
    this._note('unplug');
    this._detached();
    this.ctrl.plug(null);
  }

  _detached() {
    this.state = 'detached';
    this.address = 0;
    this.enumerating = false;
    this._alarm.cancel();
    this._timer.cancel();
    this.busy = false;
    for (const t of [this.current, ...this.queue]) if (t) this._finish(t, 'detached');
    this.queue = [];
    this.current = null;
    this.controlActive = null;
    this.cdc._detached();
  }

  /** Called by the controller when the device's pull-up appears or goes. */
  deviceConnectionChanged(connected) {
    if (!this.plugged) return;
    if (!connected) {
      if (this.state !== 'detached') {
        this._note('device disconnected');
        this._detached();
      }
      return;
    }
    if (this.state !== 'detached') return;
    this.state = 'attached';
    this._note('device connected');
    this._after(this.options.debounceUs, () => {
      if (this.autoEnumerate) this.startEnumeration();
      else this.busReset();
    });
  }

  _after(us, fn) {
    this._timerFn = fn;
    this._timer.schedule(us * 1000);
  }

  _timerFired() {
    const fn = this._timerFn;
    this._timerFn = null;
    fn?.();
  }

  /** Drive a bus reset (SE0 for resetUs), then recover for recoveryUs; `then` afterwards. */
  busReset(then = null) {
    if (this.state === 'detached' && !this.ctrl.deviceConnected) throw new Error('USB host: no device on the bus to reset; plug() first and let the firmware enable its pull-up');
    // A transfer in flight is lost with the reset.
    this._alarm.cancel();
    this.busy = false;
    if (this.current) this.queue.unshift(this.current);
    this.current = null;
    if (this.controlActive) Object.assign(this.controlActive, { stage: 'setup', received: [], sent: 0 }); // begun again after the reset
    this.state = 'reset';
    this.address = 0;
    this.maxPacket0 = 64;
    this.toggles.clear();
    this.resetCount++;
    this._note('bus reset');
    this.ctrl.busReset(true);
    this._after(this.options.resetUs, () => {
      this.ctrl.busReset(false);
      this.state = 'active';
      this._after(this.options.recoveryUs, () => {
        then?.();
        this._kick();
      });
    });
  }

  /** Stop sending start-of-frame: the device suspends after 3 ms. */
  suspend() {
    if (this.state !== 'active') throw new Error(`USB host: the bus is ${this.state}, not active; nothing to suspend`);
    this.state = 'suspended';
    this._note('suspend');
    this.ctrl.busIdle();
  }

  /** Resume signalling (20 ms of K), then frames again. */
  resume() {
    if (this.state !== 'suspended') throw new Error(`USB host: the bus is ${this.state}, not suspended; nothing to resume`);
    this._note('resume');
    this._after(20_000, () => {
      this.state = 'active';
      this.ctrl.busResume();
      this._kick();
    });
  }

  /** The device handed the controller a buffer: polling is real work again until the next NAK. */
  deviceArmed() {
    if (this.current) this.current.polling = false;
    for (const t of this.queue) t.polling = false;
    this._alarm.internal = false;
  }

  remoteWakeup() {
    this._note('remote wakeup');
    if (this.state === 'suspended') this.resume();
  }

  // --- transfers ------------------------------------------------------------------

  /** Queue a control transfer; `data` for the OUT data stage. Returns the transfer. */
  submitControl(setup, data = null) {
    const t = new Transfer('control', { setup: { wValue: 0, wIndex: 0, wLength: 0, ...setup }, out: data ? Array.from(data) : [], stage: 'setup', sent: 0 });
    if (data && (setup.bmRequestType & 0x80 || setup.wLength !== data.length)) {
      throw new Error('USB host: OUT data needs a host-to-device request with wLength equal to its length');
    }
    return this._submit(t);
  }

  /** Queue a bulk (or interrupt) IN transfer of up to `length` bytes on endpoint `ep` (1..15). */
  submitIn(ep, length, { maxPacket = 64, untilShort = true } = {}) {
    return this._submit(new Transfer('in', { ep, length, maxPacket, untilShort }));
  }

  /** Queue a bulk OUT transfer; packets of `maxPacket` bytes (a longer one to test the device). */
  submitOut(ep, bytes, { maxPacket = 64, zeroLengthEnd = false } = {}) {
    return this._submit(new Transfer('out', { ep, out: Array.from(bytes), sent: 0, maxPacket, zeroLengthEnd, zlpSent: false }));
  }

  cancel(t) {
    if (t.done) return;
    if (this.controlActive === t) this.controlActive = null;
    if (this.current === t) {
      this._alarm.cancel();
      this.busy = false;
      this.current = null;
    }
    this.queue = this.queue.filter((x) => x !== t);
    this._finish(t, 'cancelled');
    this._kick();
  }

  _submit(t) {
    if (this.state === 'detached' || this.state === 'attached') {
      t.status = 'detached';
      t.done = true;
      return t;
    }
    t.readyAt = this.board.clock.nanos;
    this.queue.push(t);
    this._alarm.internal = false; // real work is waiting: the board is not idle
    this._kick();
    return t;
  }

  _finish(t, status) {
    if (this.controlActive === t) this.controlActive = null;
    t.status = status;
    t.done = true;
    t.onDone?.(t);
    if (this._waitingFor === t) this.board._requestStop({ reason: 'usb' });
  }

  // Start the next transaction if the bus is free.
  _kick() {
    if (this.busy || this.state !== 'active') return;
    let best = -1;
    for (let i = 0; i < this.queue.length; i++) {
      const t = this.queue[i];
      // One control transfer at a time on endpoint 0: the one begun goes on first.
      if (t.kind === 'control' && this.controlActive && this.controlActive !== t) continue;
      if (best < 0) best = i;
      else {
        const b = this.queue[best];
        if ((t.kind === 'control') !== (b.kind === 'control') ? t.kind === 'control' : t.readyAt < b.readyAt) best = i;
      }
    }
    if (best < 0) return;
    const t = this.queue.splice(best, 1)[0];
    if (t.kind === 'control') this.controlActive = t;
    this.current = t;
    this.busy = true;
    const now = this.board.clock.nanos;
    const start = Math.max(now, t.readyAt);
    const { bits } = this._plan(t);
    // Only polling of NAKing endpoints, with nothing else waiting, is bookkeeping.
    this._alarm.internal = t.polling === true && this.queue.every((q) => q.polling);
    this._alarm.schedule(start - now + bits * FULL_SPEED_BIT_NS);
  }

  // What the next transaction of `t` is, and its wire time.
  _plan(t) {
    if (t.kind === 'control') {
      const s = t.setup;
      if (t.stage === 'setup') return { bits: TOKEN_BITS + TURNAROUND_BITS + packetBits(8) + TURNAROUND_BITS + HANDSHAKE_BITS };
      const inStage = (t.stage === 'data') === ((s.bmRequestType & 0x80) !== 0);
      const n = t.stage === 'data' && !inStage ? Math.min(this.maxPacket0, t.out.length - t.sent) : inStage ? this.maxPacket0 : 0;
      return { bits: TOKEN_BITS + TURNAROUND_BITS + packetBits(n) + TURNAROUND_BITS + HANDSHAKE_BITS };
    }
    if (t.kind === 'in') return { bits: TOKEN_BITS + TURNAROUND_BITS + packetBits(t.maxPacket) + TURNAROUND_BITS + HANDSHAKE_BITS };
    const n = Math.min(t.maxPacket, t.out.length - t.sent);
    return { bits: TOKEN_BITS + TURNAROUND_BITS + packetBits(n) + TURNAROUND_BITS + HANDSHAKE_BITS };
  }

  _toggle(key) {
    return this.toggles.get(key) ?? 0;
  }

  _flip(key) {
    this.toggles.set(key, this._toggle(key) ^ 1);
  }

  _transactionEnd() {
    const t = this.current;
    this.busy = false;
    this.current = null;
    if (!t || t.done) return this._kick();
    const outcome = t.kind === 'control' ? this._controlStep(t) : t.kind === 'in' ? this._inStep(t) : this._outStep(t);
    const now = this.board.clock.nanos;
    if (outcome === 'again') {
      t.readyAt = now;
      t.polling = false;
      this.queue.push(t);
    } else if (outcome === 'nak') {
      t.readyAt = now + this.options.nakRetryUs * 1000;
      t.polling = true;
      this.queue.push(t);
    } else if (outcome === 'timeout') {
      if (++t.timeouts > this.options.timeoutRetries) this._finish(t, 'timeout');
      else {
        t.readyAt = now + 100_000; // a host waits before it tries again
        t.polling = false;
        this.queue.push(t);
      }
    } else {
      this._finish(t, outcome);
    }
    this._kick();
  }

  // Returns 'again' (next transaction at once), 'nak', 'timeout', or a final status.
  _controlStep(t) {
    const c = this.ctrl;
    const s = t.setup;
    const deviceToHost = (s.bmRequestType & 0x80) !== 0;
    if (t.stage === 'setup') {
      const r = c.hostSetup(this.address, setupBytes(s));
      if (r !== 'ack') return 'timeout';
      t.packets++;
      t.pid = 1;
      t.stage = s.wLength > 0 ? 'data' : 'status';
      return 'again';
    }
    if (t.stage === 'data' && deviceToHost) {
      const r = c.hostIn(this.address, 0);
      if (r.handshake !== 'data') return r.handshake;
      if (r.pid !== t.pid) return 'again'; // a repeat of the last packet: dropped
      t.pid ^= 1;
      t.packets++;
      for (const b of r.bytes) if (t.received.length < s.wLength) t.received.push(b);
      if (r.bytes.length < this.maxPacket0 || t.received.length >= s.wLength) t.stage = 'status';
      return 'again';
    }
    if (t.stage === 'data') {
      const n = Math.min(this.maxPacket0, t.out.length - t.sent);
      const r = c.hostOut(this.address, 0, t.pid, Uint8Array.from(t.out.slice(t.sent, t.sent + n)));
      if (r !== 'ack') return r;
      t.pid ^= 1;
      t.sent += n;
      if (t.sent >= t.out.length) t.stage = 'status';
      return 'again';
    }
    // status stage: the other direction (IN without a data stage), DATA1, no data
    if (deviceToHost && s.wLength > 0) {
      const r = c.hostOut(this.address, 0, 1, new Uint8Array(0));
      return r === 'ack' ? 'ok' : r;
    }
    const r = c.hostIn(this.address, 0);
    if (r.handshake !== 'data') return r.handshake;
    return 'ok';
  }

  _inStep(t) {
    const key = `in${t.ep}`;
    const r = this.ctrl.hostIn(this.address, t.ep);
    if (r.handshake !== 'data') return r.handshake;
    if (r.pid !== this._toggle(key)) return 'again'; // repeat: the device missed our ACK
    this._flip(key);
    t.packets++;
    for (const b of r.bytes) t.received.push(b);
    t.onPacket?.(r.bytes);
    if ((t.untilShort && r.bytes.length < t.maxPacket) || t.received.length >= t.length) return 'ok';
    return 'again';
  }

  _outStep(t) {
    const key = `out${t.ep}`;
    const zlp = t.sent >= t.out.length;
    const n = zlp ? 0 : Math.min(t.maxPacket, t.out.length - t.sent);
    const r = this.ctrl.hostOut(this.address, t.ep, this._toggle(key), Uint8Array.from(t.out.slice(t.sent, t.sent + n)));
    if (r !== 'ack') return r;
    this._flip(key);
    t.packets++;
    t.sent += n;
    if (zlp) t.zlpSent = true;
    if (t.sent < t.out.length) return 'again';
    if (t.zeroLengthEnd && n === t.maxPacket && !t.zlpSent) return 'again';
    return 'ok';
  }

  // --- running the board until a transfer is done -------------------------------------

  /** Run the board until `t` is done; returns it. Throws when the board stops first or time runs out. */
  wait(t, { timeoutUs = 1_000_000 } = {}) {
    const board = this.board;
    const limit = board.clock.nanos + timeoutUs * 1000;
    this._waitingFor = t;
    try {
      while (!t.done) {
        const stop = board.runFor(limit);
        if (t.done) break;
        if (stop.reason === 'limit') throw new Error(`USB host: ${this._describe(t)} not done within ${timeoutUs} µs of emulated time; ${board.describeState()}`);
        if (stop.reason !== 'usb' && stop.reason !== 'breakpoint') {
          throw new Error(`USB host: the board stopped (${stop.reason}${stop.message ? `: ${stop.message}` : ''}) before ${this._describe(t)} was done`);
        }
      }
    } finally {
      this._waitingFor = null;
    }
    return t;
  }

  _describe(t) {
    if (t.kind === 'control') return `the control transfer (request ${t.setup.bRequest}, stage ${t.stage})`;
    return `the bulk ${t.kind.toUpperCase()} transfer on endpoint ${t.ep}`;
  }

  /** A control transfer, run to its end: { status, data }. */
  control(setup, data = null, options = {}) {
    const t = this.wait(this.submitControl(setup, data), options);
    return { status: t.status, data: t.data };
  }

  getDescriptor(type, index = 0, length = 255, langId = 0, options = {}) {
    return this.control({ bmRequestType: 0x80, bRequest: REQUEST.GET_DESCRIPTOR, wValue: (type << 8) | index, wIndex: langId, wLength: length }, null, options);
  }

  /** Bulk IN: up to `length` bytes (ends at a short packet). */
  bulkIn(ep, length = 64, options = {}) {
    const t = this.wait(this.submitIn(ep, length, options), options);
    return { status: t.status, data: t.data };
  }

  bulkOut(ep, bytes, options = {}) {
    const t = this.wait(this.submitOut(ep, typeof bytes === 'string' ? Buffer.from(bytes, 'latin1') : bytes, options), options);
    return { status: t.status, sent: t.sent };
  }

  /** Run the board for `us` µs of emulated time (or until it stops). */
  runFor(us) {
    return this.board.runFor(this.board.clock.nanos + us * 1000);
  }

  // --- enumeration ---------------------------------------------------------------------

  /** Begin enumeration (bus reset first); runs on the board's time. */
  startEnumeration() {
    this.enumerating = true;
    this.enumeration = null;
    this.enumerationError = null;
    this.busReset(() => this._enumerate());
  }

  // Each step is a transfer whose completion starts the next.
  _enumerate() {
    const result = { device: null, config: null, strings: {}, deviceBytes: null, configBytes: null };
    const fail = (why) => {
      this.enumerating = false;
      this.enumerationError = why;
      this._note(`enumeration failed: ${why}`);
      if (this._waitingEnumeration) this.board._requestStop({ reason: 'usb' });
    };
    const control = (setup, then) => {
      const t = this.submitControl(setup);
      t.onDone = (d) => (d.status === 'ok' ? then(d.data) : fail(`request ${setup.bRequest} (wValue 0x${setup.wValue.toString(16)}) ended with ${d.status}`));
    };
    const get = (type, index, length, lang, then) => control({ bmRequestType: 0x80, bRequest: REQUEST.GET_DESCRIPTOR, wValue: (type << 8) | index, wIndex: lang, wLength: length }, then);
    get(DESCRIPTOR.DEVICE, 0, 64, 0, (first) => {
      if (first.length >= 8) this.maxPacket0 = first[7] || 8;
      this._note(`device descriptor, first ${first.length} bytes`);
      const mp = this.maxPacket0;
      this.busReset(() => {
        this.maxPacket0 = mp;
        const address = 1 + (this.resetCount % 100);
        control({ bmRequestType: 0x00, bRequest: REQUEST.SET_ADDRESS, wValue: address }, () => {
          this._after(this.options.setAddressUs, () => {
            this.address = address;
            this._note(`address ${address}`);
            get(DESCRIPTOR.DEVICE, 0, 18, 0, (dev) => {
              result.deviceBytes = dev;
              try {
                result.device = parseDeviceDescriptor(dev);
              } catch (e) {
                return fail(e.message);
              }
              get(DESCRIPTOR.CONFIGURATION, 0, 9, 0, (head) => {
                if (head.length < 4) return fail(`configuration descriptor of ${head.length} bytes`);
                const total = u16(head, 2);
                get(DESCRIPTOR.CONFIGURATION, 0, total, 0, (all) => {
                  result.configBytes = all;
                  try {
                    result.config = parseConfiguration(all);
                  } catch (e) {
                    return fail(e.message);
                  }
                  const indexes = [result.device.iManufacturer, result.device.iProduct, result.device.iSerialNumber].filter((i) => i);
                  const strings = (list, lang) => {
                    if (!list.length) {
                      control({ bmRequestType: 0x00, bRequest: REQUEST.SET_CONFIGURATION, wValue: result.config.bConfigurationValue }, () => {
                        this.toggles.clear();
                        result.configuredUs = this.board.clock.micros;
                        this.enumeration = result;
                        this.enumerating = false;
                        this._note('configured');
                        this.cdc._configured();
                        if (this._waitingEnumeration) this.board._requestStop({ reason: 'usb' });
                      });
                      return;
                    }
                    get(DESCRIPTOR.STRING, list[0], 255, lang, (s) => {
                      result.strings[list[0]] = parseString(s);
                      strings(list.slice(1), lang);
                    });
                  };
                  if (!indexes.length) return strings([], 0);
                  get(DESCRIPTOR.STRING, 0, 255, 0, (langs) => {
                    const lang = langs.length >= 4 ? u16(langs, 2) : 0x0409;
                    strings(indexes, lang);
                  });
                });
              });
            });
          });
        });
      });
    });
  }

  /**
   * The CDC port as a console: plugged in, enumerated when the device
   * appears, opened with DTR once configured (again after every new
   * enumeration). Returns the port; what is sent before it is open waits.
   */
  attachConsole({ baud = 115200 } = {}) {
    this.cdc.autoOpen = { baud };
    if (!this.plugged) this.plug();
    return this.cdc;
  }

  /**
   * Plug in (if not yet) and run the board until the device is configured.
   * Returns { device, config, strings, deviceBytes, configBytes, configuredUs }.
   */
  enumerate({ timeoutUs = 2_000_000, ...plugOptions } = {}) {
    if (!this.plugged) this.plug(plugOptions);
    else if (!this.enumerating && !this.enumeration && this.state !== 'attached') this.startEnumeration();
    const board = this.board;
    const limit = board.clock.nanos + timeoutUs * 1000;
    this._waitingEnumeration = true;
    try {
      while (!this.enumeration) {
        if (this.enumerationError) throw new Error(`USB host: enumeration failed: ${this.enumerationError}`);
        const stop = board.runFor(limit);
        if (this.enumeration) break;
        if (this.enumerationError) throw new Error(`USB host: enumeration failed: ${this.enumerationError}`);
        if (stop.reason === 'limit') {
          const where = this.state === 'detached' ? 'the device never enabled its pull-up' : `the host is ${this.state}`;
          throw new Error(`USB host: the device was not configured within ${timeoutUs} µs (${where}); ${board.describeState()}`);
        }
        if (stop.reason !== 'usb' && stop.reason !== 'breakpoint') throw new Error(`USB host: the board stopped (${stop.reason}${stop.message ? `: ${stop.message}` : ''}) during enumeration`);
      }
    } finally {
      this._waitingEnumeration = false;
    }
    return this.enumeration;
  }
}

/**
 * The CDC-ACM driver: finds the communication and data interfaces, sets line
 * coding and the control lines, keeps a bulk IN transfer pending while open,
 * and sends what it is given on the bulk OUT endpoint. Received bytes are kept
 * as the serial line's host end keeps them (received-window.js: a window of
 * text and of { byte, startUs }, startUs the time its packet ended).
 */
export class CdcPort extends ReceivedWindow {
  constructor(host) {
    super();
    this.host = host;
    this.isOpen = false;
    this.dtr = false;
    this.rts = false;
    this.baud = 115200;
    this.reading = true; // keep an IN transfer pending while open
    this._reader = null;
    this._writes = [];
    this.interfaces = null;
    this.autoOpen = null; // { baud } to open at every configuration (the console)
    this._unsent = [];
  }

  _configured() {
    this.interfaces = null;
    if (!this.autoOpen) return;
    try {
      this._find();
    } catch (e) {
      this.host._note(e.message);
      return;
    }
    this.open(this.autoOpen);
    if (this._unsent.length) this.send(this._unsent.splice(0));
  }

  _detached() {
    this.isOpen = false;
    this._reader = null;
    this._writes = [];
  }

  _find() {
    const e = this.host.enumeration;
    if (!e) throw new Error('CDC port: the device is not enumerated; call board.usb.enumerate() first');
    const comm = e.config.interfaces.find((i) => i.bInterfaceClass === 0x02 && i.bInterfaceSubClass === 0x02);
    const data = e.config.interfaces.find((i) => i.bInterfaceClass === 0x0a);
    if (!comm || !data) throw new Error('CDC port: the configuration has no CDC-ACM communication and data interface pair');
    const bulkIn = data.endpoints.find((p) => p.bEndpointAddress & 0x80 && (p.bmAttributes & 3) === 2);
    const bulkOut = data.endpoints.find((p) => !(p.bEndpointAddress & 0x80) && (p.bmAttributes & 3) === 2);
    if (!bulkIn || !bulkOut) throw new Error('CDC port: the data interface lacks a bulk IN or bulk OUT endpoint');
    this.interfaces = { comm: comm.bInterfaceNumber, inEp: bulkIn.bEndpointAddress & 0xf, outEp: bulkOut.bEndpointAddress & 0xf, inMax: bulkIn.wMaxPacketSize, outMax: bulkOut.wMaxPacketSize };
    return this.interfaces;
  }

  _lineCoding(baud) {
    return Uint8Array.of(baud & 0xff, (baud >> 8) & 0xff, (baud >> 16) & 0xff, baud >>> 24, 0, 0, 8);
  }

  _class(bRequest, wValue, data = null) {
    const { comm } = this.interfaces ?? this._find();
    const t = this.host.submitControl({ bmRequestType: 0x21, bRequest, wValue, wIndex: comm, wLength: data ? data.length : 0 }, data);
    return t;
  }

  /** Open the port as a terminal does: line coding, then DTR and RTS (unless dtr: false); starts reading. Queued; see openSync. */
  open({ baud = this.baud, dtr = true } = {}) {
    this._find();
    this.baud = baud;
    const steps = [this._class(REQUEST.SET_LINE_CODING, 0, this._lineCoding(baud))];
    this.isOpen = true;
    if (dtr) steps.push(this.setDtr(true, { rts: true }));
    this._read();
    return steps[steps.length - 1];
  }

  /** Close: DTR and RTS dropped, reading stops. Returns the control transfer. */
  close() {
    const t = this.setDtr(false, { rts: false });
    this.isOpen = false;
    if (this._reader) this.host.cancel(this._reader);
    this._reader = null;
    return t;
  }

  setDtr(dtr, { rts = this.rts } = {}) {
    this.dtr = dtr;
    this.rts = rts;
    return this._class(REQUEST.SET_CONTROL_LINE_STATE, (dtr ? 1 : 0) | (rts ? 2 : 0));
  }

  setBaud(baud) {
    this.baud = baud;
    return this._class(REQUEST.SET_LINE_CODING, 0, this._lineCoding(baud));
  }

  /** Stop (false) or go on (true) reading: a host that never reads leaves the device's data in its buffers. */
  setReading(on) {
    this.reading = on;
    if (!on && this._reader) {
      this.host.cancel(this._reader);
      this._reader = null;
    }
    if (on) this._read();
  }

  _read() {
    if (!this.isOpen || !this.reading || this._reader) return;
    const { inEp, inMax } = this.interfaces;
    const t = this.host.submitIn(inEp, 4096, { maxPacket: inMax });
    if (t.done) return;
    t.onPacket = (bytes) => this._received(bytes);
    t.onDone = () => {
      if (this._reader === t) this._reader = null;
      if (t.status === 'ok') this._read();
    };
    this._reader = t;
  }

  _received(bytes) {
    const startUs = this.host.board.clock.micros;
    for (const byte of bytes) this._record({ byte, startUs });
  }

  /** Queue bytes (latin1 string or bytes) on the bulk OUT endpoint. */
  send(data) {
    const bytes = bytesToSend(data, 'CDC port');
    if (this.autoOpen && !this.isOpen) {
      for (const b of bytes) this._unsent.push(b);
      return null;
    }
    const { outEp, outMax } = this.interfaces ?? this._find();
    const t = this.host.submitOut(outEp, bytes, { maxPacket: outMax });
    this._writes.push(t);
    t.onDone = () => {
      this._writes = this._writes.filter((x) => x !== t);
    };
    return t;
  }

  /** True while sent bytes have not all been taken by the device. */
  get pendingInput() {
    return this._writes.length > 0 || this._unsent.length > 0;
  }
}
