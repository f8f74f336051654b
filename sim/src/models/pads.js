// PADS_BANK0 and PADS_QSPI: one 8-bit control register per pad
// (SLEWFAST 0, SCHMITT 1, PDE 2, PUE 3, DRIVE 5:4, IE 6, OD 7) after
// VOLTAGE_SELECT at 0x00. The pads themselves only matter to the emulator
// through IE, OD and the pulls, which IO_BANK0 and IO_QSPI read when they
// resolve a pin; SLEWFAST, SCHMITT and DRIVE shape edges and currents the
// emulated pins do not have, so they only read back.

import { Model } from './model.js';
import { PIN_OF_PAD } from './io-qspi.js';

const PAD_BITS = 0xff;
const VOLTAGE_SELECT = 0x00;

class PadBank extends Model {
  /** @param {number[]} resets reset value of each pad register, first at offset 0x04 */
  constructor(board, name, resetBit, base, resets) {
    super(board, name, resetBit, base);
    this.resets = resets;
    this.pads = new Uint8Array(resets.length);
    this.voltageSelect = 0;
    this.reset();
  }

  reset() {
    this.pads.set(this.resets);
    this.voltageSelect = 0;
    this._changed();
  }

  _changed(index) {
    void index;
  }

  /** Pad register of pad `index` (GPIOn for the user bank). */
  pad(index) {
    return this.pads[index];
  }

  readUint32(offset) {
    offset &= 0xfff;
    if (offset === VOLTAGE_SELECT) return this.voltageSelect;
    const index = (offset >>> 2) - 1;
    return index < this.pads.length ? this.pads[index] : this.unimplemented(offset, 'read');
  }

  writeUint32(offset, value) {
    if (offset === VOLTAGE_SELECT) {
      this.voltageSelect = value & 1;
      return;
    }
    const index = (offset >>> 2) - 1;
    if (index >= this.pads.length) {
      this.unimplemented(offset, 'write');
      return;
    }
    this.pads[index] = value & PAD_BITS;
    this._changed(index);
  }
}

// GPIO0..29: IE, SCHMITT, PDE, 4 mA. SWCLK: output disabled, pull-up. SWD: pull-up.
const BANK0_RESETS = [...new Array(30).fill(0x56), 0xda, 0x5a];

export class PadsBank0 extends PadBank {
  /** @param {object} wiring  the block's entry in wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base, BANK0_RESETS);
  }

  _changed(pin) {
    const io = this.board.models?.ioBank0;
    if (io) io.refresh(pin);
    else this.board.models?.sio?.pinConfigChanged?.(pin);
  }
}

// SCLK, SD0..SD3, SS: the data lines without pull-down, chip select pulled up.
const QSPI_RESETS = [0x56, 0x52, 0x52, 0x52, 0x52, 0x5a];

export class PadsQspi extends PadBank {
  /** @param {object} wiring  the block's entry in wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base, QSPI_RESETS);
  }

  _changed(index) {
    this.board.models?.ioQspi?.refresh(index === undefined ? undefined : PIN_OF_PAD[index]);
  }
}
