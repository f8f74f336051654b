// The flash chip's memory array and status registers, behind its pins
// (flash-chip.js decodes the commands that reach them). A program, an erase or
// a status write is a write cycle: BUSY for its time in emulated time, then
// its effect, and WEL cleared.
//
// Status registers persist for the life of the object (they are non-volatile on
// the real part); BUSY and WEL are volatile and start cleared. The protection
// bits (SRP, SRL, BP, the lock bits) are stored but not enforced.

import {
  FLASH_STATUS1_BUSY, FLASH_STATUS1_WEL, FLASH_STATUS2_QE, STATUS1_WRITABLE, STATUS2_WRITABLE, STATUS3_RESET,
  STATUS3_WRITABLE,
} from './flash-commands.js';

export class FlashArray {
  /** Takes the options of FlashChip (flash-chip.js) and checks those of the array. */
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
    this.status3 = STATUS3_RESET;
    this.wel = false;
    this.busy = false;
    this.continuous = false;
    this.onStateChange = null;
    this.clock = null;
    this.busyAlarm = null;
    this.pendingWrite = null;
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
      if (this.busy) this.busyAlarm.schedule(this.pendingWrite.nanos);
    }
    this.onStateChange = onStateChange;
  }

  get status1() {
    return this.nonVolatile1 | (this.wel ? FLASH_STATUS1_WEL : 0) | (this.busy ? FLASH_STATUS1_BUSY : 0);
  }

  get quadEnabled() {
    return (this.status2 & FLASH_STATUS2_QE) !== 0;
  }

  // BUSY for the write's time, then its effect and WEL cleared.
  startWriteCycle(write) {
    this.pendingWrite = write;
    this.busy = true;
    if (this.busyAlarm) this.busyAlarm.schedule(write.nanos);
    else this.finishWriteCycle(); // no emulated time attached: the write is instant
    this.notify();
  }

  /** Ends a write cycle (at the end of its time, or early when the board resets). */
  finishWriteCycle() {
    if (!this.busy) return;
    this.busyAlarm?.cancel();
    const write = this.pendingWrite;
    if (write.kind === 'status') {
      if (write.status1 !== null) this.nonVolatile1 = write.status1 & STATUS1_WRITABLE;
      if (write.status2 !== null) this.status2 = (this.status2 & ~STATUS2_WRITABLE) | (write.status2 & STATUS2_WRITABLE);
      if (write.status3 !== null) this.status3 = write.status3 & STATUS3_WRITABLE;
    } else if (write.kind === 'program') {
      write.buffer.forEach((value, offset) => {
        if (value >= 0) this.data[(write.page + offset) % this.data.length] &= value;
      });
    } else this.data.fill(0xff, write.start, write.end);
    this.pendingWrite = null;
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
