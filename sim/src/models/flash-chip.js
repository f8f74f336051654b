// The board's QSPI NOR flash: a chip with the W25Q command set, modelled at the
// level of its pins. The SSI drives chip select and one serial clock at a time;
// on each clock it hands over what it drives on IO0..IO3 and gets back what the
// chip drives, so a controller set up with the wrong line count, address length
// or number of wait cycles reads what a real chip would give it: garbage.
//
// Commands: 0x05 / 0x35 read status 1 / 2, 0x06 / 0x04 write enable / disable,
// 0x01 write status, 0x03 read data, 0xEB quad I/O fast read with mode bits and
// continuous read. Anything else is ignored until chip select rises.
//
// Status registers persist for the life of the object (they are non-volatile on
// the real part); BUSY and WEL are volatile and start cleared. The protection
// bits (SRP, SRL, the lock bits) are stored but not enforced.
//
// Per chip-select period the chip appends one entry to `log`:
//   { cmd, bytes, reply }
// cmd is the command byte (null if chip select rose before 8 clocks), or
// 'continuous' for a read in continuous read mode, which starts with the
// address. bytes holds what the chip took in after the command (address, mode
// byte, status values written) and reply what it drove out (status, data), both
// in whole bytes. Fetches served from the execute-in-place window bypass the
// pins and are not logged: counting them would cost on every fetch.

export const FLASH_CMD_WRITE_STATUS = 0x01;
export const FLASH_CMD_READ_DATA = 0x03;
export const FLASH_CMD_WRITE_DISABLE = 0x04;
export const FLASH_CMD_READ_STATUS1 = 0x05;
export const FLASH_CMD_WRITE_ENABLE = 0x06;
export const FLASH_CMD_READ_STATUS2 = 0x35;
export const FLASH_CMD_QUAD_IO_READ = 0xeb;

export const FLASH_STATUS1_BUSY = 0x01;
export const FLASH_STATUS1_WEL = 0x02;
export const FLASH_STATUS2_QE = 0x02;

// Status register write cycle time tW: 10 ms typical, 15 ms at most.
export const FLASH_STATUS_WRITE_NANOS = 10e6;

// Status 1: BUSY and WEL are read-only. Status 2: bit 2 is reserved and SUS
// (bit 7) read-only.
const STATUS1_WRITABLE = 0xfc;
const STATUS2_WRITABLE = 0x7b;

// Lines the chip does not drive read as ones (the bus's keepers/pull-ups on a
// floating QSPI line are not modelled; ones match erased flash and a dead bus).
const UNDRIVEN = 0xf;

// After the mode byte of 0xEB the chip waits four dummy clocks before data.
const QUAD_READ_DUMMY_CLOCKS = 4;

const PHASE_COMMAND = 0;
const PHASE_ADDRESS = 1;
const PHASE_MODE = 2;
const PHASE_DUMMY = 3;
const PHASE_DATA_OUT = 4;
const PHASE_STATUS_OUT = 5;
const PHASE_STATUS_IN = 6;
const PHASE_IGNORE = 7;

export class FlashChip {
  /**
   * @param {object} options
   * @param {Uint8Array} options.data   flash contents (reads wrap at its end)
   * @param {number} [options.status1]  non-volatile bits of status register 1
   * @param {number} [options.status2]  status register 2 (0x02: quad enable)
   * @param {object} [options.clock]    emulated clock with createAlarm(); the SSI attaches the board's
   */
  constructor({ data, status1 = 0x00, status2 = 0x00, clock = null } = {}) {
    if (!(data instanceof Uint8Array) || data.length === 0) {
      throw new TypeError('FlashChip needs its contents as a non-empty Uint8Array (options.data)');
    }
    for (const [name, value] of [['status1', status1], ['status2', status2]]) {
      if (!Number.isInteger(value) || value < 0 || value > 0xff) {
        throw new RangeError(`flash ${name} preset must be a byte (0x00..0xff), got ${value}`);
      }
    }
    this.data = data;
    this.nonVolatile1 = status1 & STATUS1_WRITABLE;
    this.status2 = status2;
    this.wel = false;
    this.busy = false;
    this.continuous = false;
    this.log = [];
    this.onStateChange = null;
    this.clock = null;
    this.busyAlarm = null;
    this.pendingStatus = null;
    this.selected = false;
    this.entry = null;
    this.latchOnDeselect = null;
    if (clock) this.attach(clock);
  }

  /**
   * Connects the chip to emulated time (for its write cycle) and to the one
   * listener that must know when continuous mode, QE or BUSY change.
   */
  attach(clock, onStateChange = this.onStateChange) {
    if (clock !== this.clock) {
      this.busyAlarm?.cancel();
      this.clock = clock;
      this.busyAlarm = clock.createAlarm(() => this.finishWriteCycle());
      if (this.busy) this.busyAlarm.schedule(FLASH_STATUS_WRITE_NANOS);
    }
    this.onStateChange = onStateChange;
  }

  get status1() {
    return this.nonVolatile1 | (this.wel ? FLASH_STATUS1_WEL : 0) | (this.busy ? FLASH_STATUS1_BUSY : 0);
  }

  get quadEnabled() {
    return (this.status2 & FLASH_STATUS2_QE) !== 0;
  }

  /** Chip select falls: a new command begins. */
  select() {
    if (this.selected) return;
    this.selected = true;
    this.entry = { cmd: null, bytes: [], reply: [] };
    this.log.push(this.entry);
    this.inShift = 0;
    this.inBits = 0;
    this.outByte = 0;
    this.outBits = 0;
    this.addressBits = 0;
    this.address = 0;
    this.commandShift = 0;
    this.latchOnDeselect = null;
    if (this.continuous && !this.busy) {
      // The previous read's mode bits said "keep going": no command byte.
      this.entry.cmd = 'continuous';
      this.command = FLASH_CMD_QUAD_IO_READ;
      this.enterAddressPhase(4);
    } else {
      this.command = null;
      this.phase = PHASE_COMMAND;
      this.width = 1;
      this.count = 0;
    }
  }

  /** Chip select rises: commands that act on completion take effect now. */
  deselect() {
    if (!this.selected) return;
    this.selected = false;
    if (this.phase === PHASE_STATUS_IN) this.completeStatusWrite();
    else if (this.latchOnDeselect === FLASH_CMD_WRITE_ENABLE) this.wel = true;
    else if (this.latchOnDeselect === FLASH_CMD_WRITE_DISABLE) this.wel = false;
    this.latchOnDeselect = null;
    this.entry = null;
  }

  /**
   * One serial clock while selected.
   * @param {number} io  what the controller drives on IO3..IO0 (bit 0 is DI)
   * @returns {number} IO3..IO0 as the chip drives them (undriven lines read 1)
   */
  cycle(io) {
    if (!this.selected) return UNDRIVEN;
    switch (this.phase) {
      case PHASE_COMMAND:
        this.count++;
        this.commandShift = ((this.commandShift << 1) | (io & 1)) & 0xff;
        if (this.count === 8) this.decodeCommand(this.commandShift);
        return UNDRIVEN;
      case PHASE_ADDRESS:
        this.address = ((this.address << this.width) | (io & this.lineMask)) >>> 0;
        this.takeIn(io);
        this.addressBits += this.width;
        if (this.addressBits === 24) {
          this.address &= 0xffffff;
          if (this.command === FLASH_CMD_READ_DATA) this.enterDataOut();
          else {
            this.phase = PHASE_MODE;
            this.count = 0;
            this.modeBits = 0;
          }
        }
        return UNDRIVEN;
      case PHASE_MODE:
        this.modeBits = ((this.modeBits << 4) | (io & 0xf)) & 0xff;
        this.takeIn(io);
        if (++this.count === 2) {
          // M5-4 = 10 keeps the chip in continuous read for the next select.
          this.setContinuous((this.modeBits & 0x30) === 0x20);
          this.phase = PHASE_DUMMY;
          this.count = 0;
        }
        return UNDRIVEN;
      case PHASE_DUMMY:
        if (++this.count === QUAD_READ_DUMMY_CLOCKS) this.enterDataOut();
        return UNDRIVEN;
      case PHASE_DATA_OUT:
        return this.driveOut(() => {
          const value = this.data[this.address % this.data.length];
          this.address = (this.address + 1) & 0xffffff;
          return value;
        });
      case PHASE_STATUS_OUT:
        // Status reads repeat the register for as long as the clock runs.
        return this.driveOut(() => (this.statusRegister === 1 ? this.status1 : this.status2));
      case PHASE_STATUS_IN:
        this.count++;
        this.takeIn(io);
        return UNDRIVEN;
      default:
        this.count++;
        return UNDRIVEN;
    }
  }

  /** The effect of the boot ROM's continuous read mode reset sequence. */
  exitContinuousRead() {
    this.setContinuous(false);
  }

  decodeCommand(cmd) {
    this.command = cmd;
    this.entry.cmd = cmd;
    this.count = 0;
    this.phase = PHASE_IGNORE;
    const statusRead = cmd === FLASH_CMD_READ_STATUS1 || cmd === FLASH_CMD_READ_STATUS2;
    // During a write cycle the chip answers status reads only.
    if (this.busy && !statusRead) return;
    if (statusRead) {
      this.statusRegister = cmd === FLASH_CMD_READ_STATUS1 ? 1 : 2;
      this.phase = PHASE_STATUS_OUT;
      this.width = 1;
    } else if (cmd === FLASH_CMD_WRITE_ENABLE || cmd === FLASH_CMD_WRITE_DISABLE) {
      this.latchOnDeselect = cmd;
    } else if (cmd === FLASH_CMD_WRITE_STATUS) {
      this.phase = PHASE_STATUS_IN;
      this.width = 1;
      this.lineMask = 1;
    } else if (cmd === FLASH_CMD_READ_DATA) {
      this.enterAddressPhase(1);
    } else if (cmd === FLASH_CMD_QUAD_IO_READ && this.quadEnabled) {
      // Without QE, IO2 and IO3 are /WP and /HOLD and the chip refuses 0xEB.
      this.enterAddressPhase(4);
    }
  }

  enterAddressPhase(width) {
    this.phase = PHASE_ADDRESS;
    this.width = width;
    this.lineMask = width === 4 ? 0xf : 1;
    this.address = 0;
    this.addressBits = 0;
  }

  enterDataOut() {
    this.phase = PHASE_DATA_OUT;
    this.outBits = 0;
  }

  // Collects the controller's bits into whole bytes for the log.
  takeIn(io) {
    this.inShift = ((this.inShift << this.width) | (io & this.lineMask)) & 0xff;
    this.inBits += this.width;
    if (this.inBits === 8) {
      this.entry.bytes.push(this.inShift);
      this.inBits = 0;
      this.inShift = 0;
    }
  }

  // Shifts bytes out MSB first: on DO (IO1) when single, on IO3..IO0 when quad.
  driveOut(nextByte) {
    if (this.outBits === 0) {
      this.outByte = nextByte();
      this.outBits = 8;
    }
    this.outBits -= this.width;
    const bits = (this.outByte >>> this.outBits) & (this.width === 4 ? 0xf : 1);
    if (this.outBits === 0) this.entry.reply.push(this.outByte);
    return this.width === 4 ? bits : (UNDRIVEN & ~0x2) | (bits << 1);
  }

  // 0x01 acts when chip select rises after exactly 8 data bits (status 1) or 16
  // (status 1 and 2), and only with WEL set; otherwise it is dropped.
  completeStatusWrite() {
    if (!this.wel || (this.count !== 8 && this.count !== 16)) return;
    const [value1, value2] = this.entry.bytes;
    this.pendingStatus = { value1, value2: this.count === 16 ? value2 : null };
    this.busy = true;
    if (this.busyAlarm) this.busyAlarm.schedule(FLASH_STATUS_WRITE_NANOS);
    else this.finishWriteCycle(); // no emulated time attached: the write is instant
    this.notify();
  }

  /** Ends a status write cycle (at the end of tW, or early when the board resets). */
  finishWriteCycle() {
    if (!this.busy) return;
    this.busyAlarm?.cancel();
    const { value1, value2 } = this.pendingStatus;
    this.nonVolatile1 = value1 & STATUS1_WRITABLE;
    if (value2 !== null) this.status2 = (this.status2 & ~STATUS2_WRITABLE) | (value2 & STATUS2_WRITABLE);
    this.pendingStatus = null;
    this.busy = false;
    this.wel = false;
    this.notify();
  }

  setContinuous(on) {
    if (on === this.continuous) return;
    this.continuous = on;
    this.notify();
  }

  notify() {
    if (this.onStateChange) this.onStateChange();
  }
}
