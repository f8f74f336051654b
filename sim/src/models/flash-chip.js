// The board's QSPI NOR flash: a chip with the W25Q command set, modelled at the
// level of its pins. The SSI drives chip select and one serial clock at a time;
// on each clock it hands over what it drives on IO0..IO3 and gets back what the
// chip drives, so a controller set up with the wrong line count, address length
// or number of wait cycles reads what a real chip would give it: garbage.
//
// Commands:
// - reads: 0x03 read data, 0x0B fast read (8 dummy clocks), 0xEB quad I/O fast
//   read with mode bits and continuous read (needs QE);
// - status: 0x05 / 0x35 / 0x15 read status 1 / 2 / 3; 0x06 / 0x04 write
//   enable / disable; 0x01 write status 1 (and 2 after 16 bits), 0x31 status
//   2, 0x11 status 3, each needing WEL and busy for tW;
// - 0x02 page program and the erases 0x20 (4 KiB), 0x52 (32 KiB), 0xD8
//   (64 KiB), 0xC7 / 0x60 (whole chip): need WEL, act when chip select rises
//   (a program on a byte boundary, an erase right after its last address bit
//   or command byte), keep BUSY for their typical times, then clear WEL. A
//   program ANDs the data into the page, wrapping inside it; of more than 256
//   bytes the last 256 count;
// - identification: 0x9F JEDEC ID EF 40 15, 0x90 manufacturer/device EF 14
//   (alternating from the address's bit 0), 0xAB device 14 (which also ends
//   power-down), 0x4B the 64-bit unique ID after 4 dummy bytes;
// - 0xB9 power-down (then only 0xAB is obeyed), 0x66 then 0x99 reset (leaves
//   continuous read, clears WEL and any volatile state).
// While BUSY the chip answers status reads only. Anything else is ignored
// until chip select rises.
//
// Inferred or unconfirmed, chosen as the most plausible: past the end of the
// identification bytes the chip drives nothing (reads 0xFF); the times of
// program and erase are the typical ones (tPP 0.4 ms, tSE 45 ms, tBE1 120 ms,
// tBE2 150 ms, tCE 5 s); the wake-up and reset recovery times (3 µs, 30 µs)
// are not waited for; status 3 resets to 0x60 (output drive 25 %); the unique
// ID is the same on every emulated board (options.uniqueId changes it). 0x50
// (volatile status write enable) is not modelled: every status write is
// non-volatile here.
//
// Per chip-select period the chip appends one entry to `log`:
//   { cmd, bytes, reply }
// cmd is the command byte (null if chip select rose before 8 clocks), or
// 'continuous' for a read in continuous read mode, which starts with the
// address. bytes holds what the chip took in after the command (address, mode
// byte, status values written, program data) and reply what it drove out
// (status, data), both in whole bytes. Fetches served from the execute-in-place
// window bypass the pins and are not logged: counting them would cost on every
// fetch.
//
// The memory array, the status registers and the timed write cycles are
// flash-array.js; command codes, identification bytes and times
// flash-commands.js.

import {
  FLASH_CMD_WRITE_STATUS, FLASH_CMD_READ_DATA, FLASH_CMD_WRITE_DISABLE, FLASH_CMD_READ_STATUS1,
  FLASH_CMD_WRITE_ENABLE, FLASH_CMD_READ_STATUS2, FLASH_CMD_QUAD_IO_READ, FLASH_CMD_FAST_READ,
  FLASH_CMD_PAGE_PROGRAM, FLASH_CMD_CHIP_ERASE, FLASH_CMD_JEDEC_ID, FLASH_CMD_POWER_DOWN,
  FLASH_CMD_RELEASE_POWER_DOWN, CMD_CHIP_ERASE_ALT, CMD_READ_STATUS3, CMD_WRITE_STATUS2, CMD_WRITE_STATUS3,
  CMD_MANUFACTURER_ID, CMD_UNIQUE_ID, CMD_RESET_ENABLE, CMD_RESET, JEDEC_ID, MANUFACTURER_DEVICE, DEVICE_ID,
  DEFAULT_UNIQUE_ID, PAGE_SIZE, ERASES, FLASH_PAGE_PROGRAM_NANOS, FLASH_STATUS_WRITE_NANOS,
} from './flash-commands.js';
import { FlashArray } from './flash-array.js';

export * from './flash-commands.js';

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
const PHASE_DATA_IN = 8;

export class FlashChip extends FlashArray {
  /**
   * @param {object} options
   * @param {Uint8Array} options.data   flash contents (reads wrap at its end)
   * @param {number} [options.status1]  non-volatile bits of status register 1
   * @param {number} [options.status2]  status register 2 (0x02: quad enable)
   * @param {object} [options.clock]    emulated clock with createAlarm(); the SSI attaches the board's
   * @param {number[]} [options.uniqueId]  the 8 bytes 0x4B reads
   */
  constructor(options = {}) {
    super(options);
    this.uniqueId = options.uniqueId ?? DEFAULT_UNIQUE_ID;
    this.poweredDown = false;
    this.resetEnabled = false;
    this.log = [];
    this.selected = false;
    this.entry = null;
    this.latchOnDeselect = null;
    this.idBytes = null;
    this.idIndex = 0;
    this.idRepeats = false;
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
    this.idBytes = null; // identification bytes to drive out instead of array data
    this.idIndex = 0;
    this.idRepeats = false; // cycle through idBytes (0x90, 0xAB) or drive 0xFF after them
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
    const cmd = this.command;
    // 0x99 resets only right after 0x66: any other command in between disarms it.
    const resetArmed = this.resetEnabled;
    if (this.entry.cmd !== null) this.resetEnabled = false;
    if (this.phase === PHASE_STATUS_IN) this.completeStatusWrite();
    else if (this.phase === PHASE_DATA_IN) this.completeProgram();
    else if (ERASES.has(cmd) && this.phase === PHASE_IGNORE && this.count === 0 && this.latchOnDeselect === cmd) {
      this.startErase(cmd);
    } else this.latchCommand(this.latchOnDeselect, resetArmed);
    this.latchOnDeselect = null;
    this.entry = null;
  }

  // Commands that act when chip select rises right after their command byte.
  latchCommand(cmd, resetArmed) {
    switch (cmd) {
      case FLASH_CMD_WRITE_ENABLE: this.wel = true; break;
      case FLASH_CMD_WRITE_DISABLE: this.wel = false; break;
      case FLASH_CMD_POWER_DOWN: this.poweredDown = true; break;
      case FLASH_CMD_RELEASE_POWER_DOWN: this.poweredDown = false; break;
      case CMD_RESET_ENABLE: this.resetEnabled = true; break;
      case CMD_RESET:
        if (!resetArmed) break;
        this.wel = false;
        this.setContinuous(false);
        break;
      default: break;
    }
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
          this.addressDone();
        }
        return UNDRIVEN;
      case PHASE_MODE:
        this.modeBits = ((this.modeBits << 4) | (io & 0xf)) & 0xff;
        this.takeIn(io);
        if (++this.count === 2) {
          // M5-4 = 10 keeps the chip in continuous read for the next select.
          this.setContinuous((this.modeBits & 0x30) === 0x20);
          this.phase = PHASE_DUMMY;
          this.dummyClocks = QUAD_READ_DUMMY_CLOCKS;
          this.count = 0;
        }
        return UNDRIVEN;
      case PHASE_DUMMY:
        if (++this.count === this.dummyClocks) this.enterDataOut();
        return UNDRIVEN;
      case PHASE_DATA_OUT:
        return this.driveOut(this.idBytes ? () => this.nextIdByte() : () => this.nextDataByte());
      case PHASE_DATA_IN:
        this.takeIn(io);
        return UNDRIVEN;
      case PHASE_STATUS_OUT:
        // Status reads repeat the register for as long as the clock runs.
        return this.driveOut(() => [0, this.status1, this.status2, this.status3][this.statusRegister]);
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
    const statusRead = cmd === FLASH_CMD_READ_STATUS1 || cmd === FLASH_CMD_READ_STATUS2 || cmd === CMD_READ_STATUS3;
    // During a write cycle the chip answers status reads only; powered down, only 0xAB.
    if (this.busy && !statusRead) return;
    if (this.poweredDown && cmd !== FLASH_CMD_RELEASE_POWER_DOWN) return;
    this.width = 1;
    this.lineMask = 1;
    if (statusRead) {
      this.statusRegister = cmd === FLASH_CMD_READ_STATUS1 ? 1 : cmd === FLASH_CMD_READ_STATUS2 ? 2 : 3;
      this.phase = PHASE_STATUS_OUT;
    } else if (cmd === FLASH_CMD_WRITE_STATUS || cmd === CMD_WRITE_STATUS2 || cmd === CMD_WRITE_STATUS3) {
      this.phase = PHASE_STATUS_IN;
    } else if (cmd === FLASH_CMD_QUAD_IO_READ) {
      // Without QE, IO2 and IO3 are /WP and /HOLD and the chip refuses 0xEB.
      if (this.quadEnabled) this.enterAddressPhase(4);
    } else if (
      cmd === FLASH_CMD_READ_DATA ||
      cmd === FLASH_CMD_FAST_READ ||
      cmd === FLASH_CMD_PAGE_PROGRAM ||
      cmd === CMD_MANUFACTURER_ID ||
      (ERASES.has(cmd) && cmd !== FLASH_CMD_CHIP_ERASE && cmd !== CMD_CHIP_ERASE_ALT)
    ) {
      this.enterAddressPhase(1);
    } else if (cmd === FLASH_CMD_JEDEC_ID) {
      this.replyWith(JEDEC_ID, false);
      this.enterDataOut();
    } else if (cmd === FLASH_CMD_RELEASE_POWER_DOWN || cmd === CMD_UNIQUE_ID) {
      // 3 dummy bytes before the device ID (optional: it also wakes the chip), 4 before the unique ID.
      this.dummyClocks = cmd === CMD_UNIQUE_ID ? 32 : 24;
      this.phase = PHASE_DUMMY;
      if (cmd === CMD_UNIQUE_ID) this.replyWith(this.uniqueId, false);
      else this.replyWith([DEVICE_ID], true);
      this.latchOnDeselect = cmd;
    } else {
      this.latchOnDeselect = cmd; // acts, if at all, when chip select rises right after it
    }
  }

  // After the 24 address bits of a command.
  addressDone() {
    switch (this.command) {
      case FLASH_CMD_READ_DATA:
        this.enterDataOut();
        break;
      case FLASH_CMD_FAST_READ:
        this.phase = PHASE_DUMMY;
        this.dummyClocks = 8;
        this.count = 0;
        break;
      case FLASH_CMD_PAGE_PROGRAM:
        this.phase = PHASE_DATA_IN;
        this.programAddress = this.address;
        break;
      case CMD_MANUFACTURER_ID: {
        this.replyWith(MANUFACTURER_DEVICE, true, this.address & 1);
        this.enterDataOut();
        break;
      }
      case FLASH_CMD_QUAD_IO_READ:
        this.phase = PHASE_MODE;
        this.count = 0;
        this.modeBits = 0;
        break;
      default: // an erase: chip select must rise now
        this.phase = PHASE_IGNORE;
        this.count = 0;
        this.latchOnDeselect = this.command;
    }
  }

  nextDataByte() {
    const value = this.data[this.address % this.data.length];
    this.address = (this.address + 1) & 0xffffff;
    return value;
  }

  // Identification bytes to drive out from `first` on: round and round, or then nothing.
  replyWith(bytes, repeats, first = 0) {
    this.idBytes = bytes;
    this.idRepeats = repeats;
    this.idIndex = first;
  }

  nextIdByte() {
    const bytes = this.idBytes;
    if (this.idIndex >= bytes.length) {
      if (!this.idRepeats) return 0xff;
      this.idIndex = 0;
    }
    return bytes[this.idIndex++];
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

  // A status write acts when chip select rises after exactly 8 data bits (0x01:
  // status 1; also 16 bits: status 1 and 2; 0x31 / 0x11: status 2 / 3), and
  // only with WEL set; otherwise it is dropped.
  completeStatusWrite() {
    const cmd = this.command;
    const [first, second] = this.entry.bytes;
    const lengthOk = this.count === 8 || (cmd === FLASH_CMD_WRITE_STATUS && this.count === 16);
    if (!this.wel || !lengthOk) return;
    const write = { kind: 'status', nanos: FLASH_STATUS_WRITE_NANOS, status1: null, status2: null, status3: null };
    if (cmd === FLASH_CMD_WRITE_STATUS) write.status1 = first;
    if (cmd === CMD_WRITE_STATUS3) write.status3 = first;
    if (cmd === CMD_WRITE_STATUS2) write.status2 = first;
    else if (cmd === FLASH_CMD_WRITE_STATUS && this.count === 16) write.status2 = second;
    this.startWriteCycle(write);
  }

  // 0x02: on a byte boundary and with WEL, the page buffer (the last 256 bytes
  // sent, wrapping inside the page) is ANDed into the page.
  completeProgram() {
    if (!this.wel || this.inBits !== 0) return;
    const bytes = this.entry.bytes.slice(3);
    if (bytes.length === 0) return;
    const start = this.programAddress & (PAGE_SIZE - 1);
    const buffer = new Int16Array(PAGE_SIZE).fill(-1); // -1: not sent
    bytes.forEach((value, k) => {
      buffer[(start + k) % PAGE_SIZE] = value;
    });
    this.startWriteCycle({ kind: 'program', nanos: FLASH_PAGE_PROGRAM_NANOS, page: this.programAddress & ~(PAGE_SIZE - 1), buffer });
  }

  startErase(cmd) {
    if (!this.wel) return;
    const { size, nanos } = ERASES.get(cmd);
    const start = Number.isFinite(size) ? (this.address & ~(size - 1)) % this.data.length : 0;
    const end = Number.isFinite(size) ? Math.min(this.data.length, start + size) : this.data.length;
    this.startWriteCycle({ kind: 'erase', nanos, start, end });
  }
}
