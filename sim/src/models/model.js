// Base class of every peripheral model on the emulated board.
//
// The bus hands each model a 4 KiB register window (offset 0x000..0xFFF) and the
// kind of access: the RP2040 decodes bits 13:12 of the address into a plain write
// (0), XOR (1), set (2) or clear (3). Models implement the plain semantics in
// writeUint32(); this class turns alias writes into new register values the way
// the chip does: read-modify-write of the register's current value, with the raw
// written value kept in `rawWriteValue` for write-1-to-clear registers, which must
// act on the bits written, not on the merged value.
//
// A block that RESETS holds in reset ignores writes and reads its reset values:
// the RESETS model calls setHeld(); entering reset calls reset().

export const ATOMIC_NORMAL = 0;
export const ATOMIC_XOR = 1;
export const ATOMIC_SET = 2;
export const ATOMIC_CLEAR = 3;

export class Model {
  /**
   * Models on the board pass their entry's fields (wiring.js):
   * super(board, wiring.name, wiring.resetBit, wiring.base).
   * @param {import('../board.js').Board} board
   * @param {string} name   block name for messages, e.g. 'TIMER'
   * @param {number|null} resetBit  bit in RESETS.RESET, or null if RESETS does not control it
   * @param {number} [base]  address of the block's first register, for messages
   */
  constructor(board, name, resetBit = null, base = 0) {
    this.board = board;
    this.name = name;
    this.resetBit = resetBit;
    this.base = base;
    this.held = false;
    this.rawWriteValue = 0;
    this.atomicType = ATOMIC_NORMAL;
  }

  /** Restore every register and internal state to its power-on value. */
  reset() {}

  // A model that meets others (a GPIO function, ioBank0.attachFunction(); a
  // DMA request source, board.dreq) defines wire(): the board calls it once,
  // after every model exists and before the first reset.

  /** Called by RESETS when the block enters (true) or leaves (false) reset. */
  setHeld(held) {
    if (held === this.held) return;
    this.held = held;
    this.reset();
  }

  readUint32(offset) {
    void offset;
    return 0;
  }

  /** An access to an offset the model does not implement: named once by the board; reads give 0. */
  unimplemented(offset, kind) {
    this.board.unimplemented?.((this.base + offset) >>> 0, this.name, kind);
    return 0;
  }

  writeUint32(offset, value) {
    void offset;
    void value;
  }

  // Entry point used by the bus (same name and signature as rp2040js peripherals).
  writeUint32Atomic(offset, value, atomicType) {
    if (this.held) return;
    this.rawWriteValue = value >>> 0;
    this.atomicType = atomicType;
    let merged = value >>> 0;
    if (atomicType !== ATOMIC_NORMAL) {
      const current = this.readUint32(offset) >>> 0;
      if (atomicType === ATOMIC_XOR) merged = current ^ value;
      else if (atomicType === ATOMIC_SET) merged = current | value;
      else merged = current & ~value;
    }
    this.writeUint32(offset, merged >>> 0);
    this.atomicType = ATOMIC_NORMAL;
  }
}

/**
 * A serial controller the chip has twice (UART, SPI, I2C): its entry in
 * wiring.js gives it the instance number, one NVIC line and a transmit and a
 * receive DMA request.
 */
export class SerialController extends Model {
  /** @param {object} wiring  the block's entry in wiring.js, e.g. WIRING.uart0 */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.index = wiring.index;
    this.irqLine = wiring.irqs[0];
    this.dreqTx = wiring.dreq.tx;
    this.dreqRx = wiring.dreq.rx;
  }
}
