// VREG_AND_CHIP_RESET (its address: wiring.js): the core voltage regulator, the brown-out
// detector and the record of what caused the last chip-level reset.
//
// VREG: VSEL[7:4] (reset 0xB, 1.10 V), HIZ[1], EN[0]; ROK[12] reads 1 while the
// output is in regulation. The emulated regulator is always in regulation once
// enabled, so a live read after power-on is 0x10B1 (inferred: the reset value
// 0xB1 leaves ROK out because it is a status bit). The core voltage has no
// effect on the emulated chip.
// BOD: VSEL[7:4] (reset 0x9, 0.86 V), EN[0]; the supply never dips here.
// CHIP_RESET: HAD_POR[8], HAD_RUN[16], HAD_PSM_RESTART[20] (read-only) say what
// caused the last chip reset; PSM_RESTART_FLAG[24] is set when a debugger
// restarts the chip through the rescue port and is cleared by writing 1. The
// boot ROM parks in `wfi` while that flag is set, so a board built with
// `psmRestartFlag: true` shows what a chip restarted that way does.
//
// No RESETS bit: only a chip-level reset resets this block.

import { Model } from './model.js';

const VREG = 0x0;
const BOD = 0x4;
const CHIP_RESET = 0x8;

const VREG_RESET = 0xb1;
const VREG_WRITABLE = 0xf3; // VSEL, HIZ, EN
const VREG_EN = 1 << 0;
const VREG_HIZ = 1 << 1;
const VREG_ROK = 1 << 12;
const BOD_RESET = 0x91;
const BOD_WRITABLE = 0xf1;

export const CHIP_RESET_HAD_POR = 1 << 8;
export const CHIP_RESET_HAD_RUN = 1 << 16;
export const CHIP_RESET_HAD_PSM_RESTART = 1 << 20;
export const CHIP_RESET_PSM_RESTART_FLAG = 1 << 24;

export class VregChipReset extends Model {
  /** @param {object} wiring  the block's entry in wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.reset();
  }

  reset() {
    this.vreg = VREG_RESET;
    this.bod = BOD_RESET;
    // A board reset is a power-on; a debugger restart also records its flag.
    const restart = !!this.board.options?.psmRestartFlag;
    this.chipReset = restart ? CHIP_RESET_HAD_PSM_RESTART | CHIP_RESET_PSM_RESTART_FLAG : CHIP_RESET_HAD_POR;
  }

  readUint32(offset) {
    switch (offset) {
      case VREG: {
        const regulating = (this.vreg & VREG_EN) !== 0 && (this.vreg & VREG_HIZ) === 0;
        return this.vreg | (regulating ? VREG_ROK : 0);
      }
      case BOD:
        return this.bod;
      case CHIP_RESET:
        return this.chipReset >>> 0;
      default:
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    switch (offset) {
      case VREG:
        this.vreg = value & VREG_WRITABLE;
        return;
      case BOD:
        this.bod = value & BOD_WRITABLE;
        return;
      case CHIP_RESET:
        // Only the flag is writable, and only to clear it (the bits written, not the merged value).
        if (this.rawWriteValue & CHIP_RESET_PSM_RESTART_FLAG) {
          this.chipReset &= ~CHIP_RESET_PSM_RESTART_FLAG;
        }
        return;
      default:
        this.unimplemented(offset, 'write');
    }
  }
}
