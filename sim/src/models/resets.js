// RESETS (its address: wiring.js): the reset lines of the chip's peripheral blocks.
//
// RESET holds a block in reset while its bit is 1; RESET_DONE reads 1 for every
// block that is out of reset. A block with a model is told through setHeld(): a
// held block ignores writes and reads its reset values, and releasing it leaves
// it in its reset state. Blocks without a model only keep their bit.
//
// RESET_DONE follows RESET at once: the model releases a block in the same bus
// cycle that clears its bit, so a poll of RESET_DONE sees it done on the first
// read. (On silicon the reset is synchronised into the block's clock domain,
// which takes a few of its cycles; nothing the firmware can observe depends on
// that delay as long as it polls.)

import { Model } from './model.js';
import { WIRING } from '../wiring.js';

/** RESET's offset in the block. */
export const RESET = 0x00;
const WDSEL = 0x04;
const RESET_DONE = 0x08;

/** Bit of each block in RESET, WDSEL and RESET_DONE, by its name in wiring.js. */
export const RESET_BITS = Object.freeze(
  Object.fromEntries(Object.entries(WIRING).filter(([, w]) => w.resetBit !== null).map(([key, w]) => [key, w.resetBit])),
);

/** RESET with every block held, as power-on leaves it. */
export const ALL_BLOCKS = Object.values(RESET_BITS).reduce((mask, bit) => (mask | (1 << bit)) >>> 0, 0);

/** RESET with every block held but those named (keys of wiring.js). */
export function heldBut(...names) {
  return names.reduce((mask, name) => {
    if (!(name in RESET_BITS)) throw new Error(`RESETS: ${name} has no bit in RESET (see wiring.js)`);
    return (mask & ~(1 << RESET_BITS[name])) >>> 0;
  }, ALL_BLOCKS);
}

/**
 * RESET as the boot block finds it: power-on holds every block, and the boot
 * ROM releases the QSPI pins and pads it needs to fetch the boot block from
 * flash. Everything else is still held.
 */
export const RESET_AFTER_BOOT_ROM = heldBut('ioQspi', 'padsQspi');

export class Resets extends Model {
  /** @param {object} wiring  the block's entry in wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.reset();
  }

  reset() {
    this.resetMask = RESET_AFTER_BOOT_ROM;
    this.wdsel = 0;
    this.syncHeld();
  }

  /** True while the block with this reset bit is held in reset. */
  isHeld(bit) {
    return ((this.resetMask >>> bit) & 1) === 1;
  }

  /**
   * Tell every model with a reset bit whether it is held. setHeld() does
   * nothing for a model already in that state, so this is safe to repeat; it
   * runs on every RESET write so that models created after this one still end
   * up in the right state.
   */
  syncHeld() {
    const models = this.board.models;
    if (!models) return;
    for (const model of Object.values(models)) {
      if (!model || model === this || model.resetBit == null) continue;
      model.setHeld(this.isHeld(model.resetBit));
    }
  }

  readUint32(offset) {
    switch (offset) {
      case RESET:
        return this.resetMask;
      case WDSEL:
        return this.wdsel;
      case RESET_DONE:
        return ~this.resetMask & ALL_BLOCKS;
      default:
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    switch (offset) {
      case RESET:
        this.resetMask = (value & ALL_BLOCKS) >>> 0;
        this.syncHeld();
        break;
      case WDSEL:
        // Which blocks a watchdog reset also resets (chip-reset.js), unless it resets RESETS itself.
        this.wdsel = (value & ALL_BLOCKS) >>> 0;
        break;
      case RESET_DONE:
        break; // read-only
      default:
        this.unimplemented(offset, 'write');
    }
  }
}
