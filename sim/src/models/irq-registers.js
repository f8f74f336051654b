// The interrupt registers most blocks end with: INTR (raw), INTE (enable),
// INTF (force) and INTS (INTR & INTE | INTF), four words in this order, and
// the NVIC line that is high while INTS is not zero. The block says what its
// raw interrupts are now (`raw`) and what a write to INTR does, if anything.

export class IrqRegisters {
  /**
   * @param {object} board  setIrq(line, level)
   * @param {number} line   NVIC line
   * @param {number} bits   the interrupt bits the block has
   * @param {() => number} raw  INTR as it is now
   */
  constructor(board, line, bits, raw) {
    this.board = board;
    this.line = line;
    this.bits = bits;
    this.raw = raw;
    this.inte = 0;
    this.intf = 0;
    this.level = false;
  }

  reset() {
    this.inte = 0;
    this.intf = 0;
    this.update();
  }

  get ints() {
    return ((this.raw() & this.inte) | this.intf) & this.bits;
  }

  /** INTR, INTE, INTF or INTS, by index 0..3 from INTR. */
  read(index) {
    if (index === 0) return this.raw() & this.bits;
    if (index === 1) return this.inte;
    return index === 2 ? this.intf : this.ints;
  }

  /** A write to INTE or INTF (index 1, 2); INTR and INTS are the block's to handle. */
  write(index, value) {
    if (index === 1) this.inte = value & this.bits;
    else if (index === 2) this.intf = value & this.bits;
    this.update();
  }

  /** Moves the NVIC line after the raw interrupts or the masks changed. */
  update() {
    const level = this.ints !== 0;
    if (level === this.level) return;
    this.level = level;
    this.board.setIrq(this.line, level);
  }
}
