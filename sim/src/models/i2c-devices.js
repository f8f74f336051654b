// Devices for an I2C bus (attach them with board.models.i2c0.attach(device)):
// each answers its 7-bit address with start(read), takes written bytes with
// write(byte) (returning the acknowledge), gives read bytes with read() and
// hears ack(acked) of each and stop().
//
// - Eeprom: a serial EEPROM with a two-byte word address (4 KiB, 32-byte
//   pages, as the common 32-kbit parts): random and sequential reads, page
//   writes that wrap inside their page, and a write cycle of 5 ms after the
//   STOP during which it does not acknowledge its address (acknowledge polling).
// - RegisterDevice: a sensor-like device of 256 byte registers with a register
//   pointer set by the first byte written and moved on by every byte read or
//   written; registers may be read-only and set from outside (set()).
// - StuckSda: a fault, a device that holds SDA low for good.

const EEPROM_WRITE_CYCLE_NS = 5e6;

export class Eeprom {
  constructor({ address = 0x50, size = 4096, pageSize = 32, writeCycleNs = EEPROM_WRITE_CYCLE_NS } = {}) {
    this.address = address;
    this.data = new Uint8Array(size).fill(0xff);
    this.pageSize = pageSize;
    this.writeCycleNs = writeCycleNs;
    this.clock = null;
    this.busyUntil = -Infinity;
    this.pointer = 0;
    this._phase = 'idle';
    this._wrote = false;
  }

  connect(board) {
    this.clock = board.clock;
  }

  get _now() {
    return this.clock ? this.clock.nanos : 0;
  }

  start(read) {
    if (this._now < this.busyUntil) return false; // inside its write cycle
    this._phase = read ? 'read' : 'high';
    this._wrote = false;
    return true;
  }

  write(byte) {
    const mask = this.data.length - 1;
    if (this._phase === 'high') {
      this.pointer = ((byte << 8) | (this.pointer & 0xff)) & mask;
      this._phase = 'low';
    } else if (this._phase === 'low') {
      this.pointer = ((this.pointer & 0xff00) | byte) & mask;
      this._phase = 'data';
    } else if (this._phase === 'data') {
      this.data[this.pointer] = byte;
      const page = this.pointer & ~(this.pageSize - 1);
      this.pointer = page | ((this.pointer + 1) & (this.pageSize - 1));
      this._wrote = true;
    } else {
      return false;
    }
    return true;
  }

  read() {
    const byte = this.data[this.pointer];
    this.pointer = (this.pointer + 1) & (this.data.length - 1);
    return byte;
  }

  stop() {
    if (this._wrote) this.busyUntil = this._now + this.writeCycleNs;
    this._phase = 'idle';
    this._wrote = false;
  }
}

export class RegisterDevice {
  /**
   * @param {object} [options]
   * @param {number} [options.address]  7-bit address
   * @param {Record<number, number>} [options.registers]  initial values (others 0)
   * @param {number[]} [options.readOnly]  registers that ignore writes
   */
  constructor({ address = 0x48, registers = {}, readOnly = [] } = {}) {
    this.address = address;
    this.registers = new Uint8Array(256);
    for (const [reg, value] of Object.entries(registers)) this.registers[Number(reg)] = value;
    this.readOnly = new Set(readOnly);
    this.pointer = 0;
    this._pointerNext = false;
  }

  /** Sets a register from outside (a measurement), ignoring read-only. */
  set(reg, value) {
    this.registers[reg & 0xff] = value & 0xff;
  }

  start(read) {
    this._pointerNext = !read;
    return true;
  }

  write(byte) {
    if (this._pointerNext) {
      this.pointer = byte;
      this._pointerNext = false;
      return true;
    }
    if (!this.readOnly.has(this.pointer)) this.registers[this.pointer] = byte;
    this.pointer = (this.pointer + 1) & 0xff;
    return true;
  }

  read() {
    const byte = this.registers[this.pointer];
    this.pointer = (this.pointer + 1) & 0xff;
    return byte;
  }

  stop() {}
}

/** A sensor-like device: an identification register 0x00 (0xA7) and a 16-bit reading at 0x01 (high byte first). */
export function sensorDevice(address = 0x48) {
  const device = new RegisterDevice({ address, registers: { 0x00: 0xa7 }, readOnly: [0x00, 0x01, 0x02] });
  device.setReading = (value) => {
    device.set(1, value >>> 8);
    device.set(2, value);
  };
  return device;
}

export class StuckSda {
  constructor() {
    this.address = null;
    this.holdsSdaLow = true;
  }

  start() {
    return false;
  }

  write() {
    return false;
  }

  read() {
    return 0;
  }

  stop() {}
}

export const I2C_DEVICE_KINDS = ['eeprom', 'sensor', 'stuck-sda'];

/** A device from its command-line name: 'eeprom' (default 0x50), 'sensor' (0x48) or 'stuck-sda'. */
export function makeI2cDevice(kind, address) {
  switch (kind) {
    case 'eeprom': return new Eeprom({ address: address ?? 0x50 });
    case 'sensor': return sensorDevice(address ?? 0x48);
    case 'stuck-sda': return new StuckSda();
    default:
      throw new Error(`unknown I2C device '${kind}'; use one of ${I2C_DEVICE_KINDS.join(', ')}`);
  }
}
