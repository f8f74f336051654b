// TBMAN (its address and RESETS bit: wiring.js): the testbench manager. Its one register,
// PLATFORM, tells software what it runs on: ASIC[0] on a chip, FPGA[1] on an
// FPGA prototype. The boot ROM and firmware runtimes read it; the emulated
// board is a chip.

import { Model } from './model.js';

const PLATFORM = 0x0;
const PLATFORM_ASIC = 1 << 0;

export class Tbman extends Model {
  /** @param {object} wiring  the block's entry in wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
  }

  readUint32(offset) {
    return offset === PLATFORM ? PLATFORM_ASIC : this.unimplemented(offset, 'read');
  }

  writeUint32(offset) {
    if (offset !== PLATFORM) this.unimplemented(offset, 'write'); // PLATFORM is read-only
  }
}
