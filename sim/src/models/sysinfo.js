// SYSINFO (its address and RESETS bit: wiring.js): what chip this is.
// CHIP_ID is the JEDEC JEP-106 identifier: REVISION[31:28] (1, the B1 part the
// board's boot ROM comes from), PART[27:12] 0x0002 and MANUFACTURER[11:0]
// 0x927. PLATFORM says ASIC[1] on a chip, FPGA[0] on a prototype; the board is
// a chip. GITREF_RP2040, the hash of the chip's sources, is not modelled.

import { Model } from './model.js';

const CHIP_ID = 0x00;
const PLATFORM = 0x04;
export const SYSINFO_CHIP_ID = ((1 << 28) | (0x0002 << 12) | 0x927) >>> 0;
const PLATFORM_ASIC = 1 << 1;

export class Sysinfo extends Model {
  /** @param {object} wiring  the block's entry in wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
  }

  readUint32(offset) {
    if (offset === CHIP_ID) return SYSINFO_CHIP_ID;
    if (offset === PLATFORM) return PLATFORM_ASIC;
    return this.unimplemented(offset, 'read');
  }

  writeUint32(offset) {
    if (offset !== CHIP_ID && offset !== PLATFORM) this.unimplemented(offset, 'write'); // both read-only
  }
}
