// Shared by the I2C and SPI tests: a board whose core spins in SRAM (so that
// emulated time runs) with the named blocks out of reset, and a block's
// register window. (This file holds no tests.)

import { Board } from '../src/board.js';
import { ramProgram } from './core-asm.js';
import { WIRING } from '../src/wiring.js';

const spinElf = ramProgram(`
.thumb_func
.global main
main:
  b main`);

const RESETS_RESET_CLEAR = 0x4000f000;

/** The board, with `blocks` (names in wiring.js), IO_BANK0 and PADS_BANK0 out of reset. */
export function spinBoard(blocks) {
  const board = new Board({ elf: spinElf, startInRam: true });
  let bits = (1 << WIRING.ioBank0.resetBit) | (1 << WIRING.padsBank0.resetBit);
  for (const name of blocks) bits |= 1 << WIRING[name].resetBit;
  board.write32(RESETS_RESET_CLEAR, bits);
  return board;
}

/** The registers of the block `name` at `base`, read and written as the core does. */
export class RegisterWindow {
  constructor(board, name, base) {
    this.board = board;
    this.base = base;
    this.model = board.models[name];
  }

  read(offset) {
    return this.board.read32(this.base + offset);
  }

  write(offset, value) {
    this.board.write32(this.base + offset, value);
  }
}
