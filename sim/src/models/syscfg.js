// SYSCFG (its address and RESETS bit: wiring.js): system control registers of the chip.
//
// PROC0_NMI_MASK: interrupt line n also raises NMI on core 0 while bit n is set.
// The NMI input is the OR of the masked lines; the model pends NMI when that OR
// rises (a line going high while masked, or a mask bit set over a line already
// high), the way an edge on the core's NMI input does (inferred: the datasheet
// does not say whether a line that stays high pends NMI again after the
// handler). PROC1_NMI_MASK is kept for core 1, which does not run here.
// PROC_CONFIG: the two debug-port instance IDs are writable. PROC0_HALTED
// reads 0: core 0 reading it is running, and the board's debugger stops the
// whole board rather than halting the core through its debug port. Core 1 is
// not emulated; on a real chip it waits in the boot ROM, not halted, so
// PROC1_HALTED reads 0 too.
// PROC_IN_SYNC_BYPASS(_HI): bit n set lets GPIOn (QSPI pin n) reach SIO's
// GPIO_IN (GPIO_HI_IN) without the two-cycle input synchroniser; SIO reads
// the bits at each GPIO_IN read (sio.js).
// DBGFORCE: overrides of the SWD port. The emulated board has no SWD port (its
// debugger speaks the GDB protocol to the board), so the bits read back and
// SWDO (read-only) reads 0.
// MEMPOWERDOWN: powering a memory down is not emulated; setting a bit ends the
// run with an error instead of leaving the memory readable.

import { Model } from './model.js';

const PROC0_NMI_MASK = 0x00;
const PROC1_NMI_MASK = 0x04;
const PROC_CONFIG = 0x08;
const PROC_IN_SYNC_BYPASS = 0x0c;
const PROC_IN_SYNC_BYPASS_HI = 0x10;
const DBGFORCE = 0x14;
const MEMPOWERDOWN = 0x18;

const PROC_CONFIG_RESET = 0x10000000;
const PROC_CONFIG_INSTIDS = 0xff000000;
const DBGFORCE_RESET = 0x66;
const DBGFORCE_WRITABLE = 0xee; // ATTACH, SWCLK, SWDI of both ports; SWDO is read-only
const SYNC_BYPASS_MASK = 0x3fffffff;
const SYNC_BYPASS_HI_MASK = 0x3f;
const MEMORY_NAMES = ['SRAM0', 'SRAM1', 'SRAM2', 'SRAM3', 'SRAM4', 'SRAM5', 'USB RAM', 'ROM'];

export class Syscfg extends Model {
  /** @param {object} wiring  the block's entry in wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.reset();
  }

  reset() {
    this.nmiMask0 = 0;
    this.nmiMask1 = 0;
    this.procConfig = PROC_CONFIG_RESET;
    this.syncBypass = 0;
    this.syncBypassHi = 0;
    this.dbgForce = DBGFORCE_RESET;
    this.memPowerDown = 0;
    this.nmiInput = false;
  }

  /** The interrupt controller's lines changed (bit n = line n high). */
  irqLevelsChanged(levels) {
    this._updateNmi(levels);
  }

  _updateNmi(levels = this.board.ppb?.level ?? 0) {
    const high = (levels & this.nmiMask0) !== 0;
    if (high && !this.nmiInput) this.board.raiseNmi();
    this.nmiInput = high;
  }

  readUint32(offset) {
    switch (offset) {
      case PROC0_NMI_MASK:
        return this.nmiMask0;
      case PROC1_NMI_MASK:
        return this.nmiMask1;
      case PROC_CONFIG:
        return this.procConfig;
      case PROC_IN_SYNC_BYPASS:
        return this.syncBypass;
      case PROC_IN_SYNC_BYPASS_HI:
        return this.syncBypassHi;
      case DBGFORCE:
        return this.dbgForce;
      case MEMPOWERDOWN:
        return this.memPowerDown;
      default:
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    switch (offset) {
      case PROC0_NMI_MASK:
        this.nmiMask0 = value >>> 0;
        this._updateNmi();
        return;
      case PROC1_NMI_MASK:
        this.nmiMask1 = value >>> 0;
        return;
      case PROC_CONFIG:
        this.procConfig = (value & PROC_CONFIG_INSTIDS) >>> 0;
        return;
      case PROC_IN_SYNC_BYPASS:
        this.syncBypass = value & SYNC_BYPASS_MASK;
        return;
      case PROC_IN_SYNC_BYPASS_HI:
        this.syncBypassHi = value & SYNC_BYPASS_HI_MASK;
        return;
      case DBGFORCE:
        this.dbgForce = value & DBGFORCE_WRITABLE;
        return;
      case MEMPOWERDOWN:
        this.memPowerDown = value & 0xff;
        if (this.memPowerDown) {
          const names = MEMORY_NAMES.filter((_, i) => (this.memPowerDown >>> i) & 1).join(', ');
          this.board.runError(
            `SYSCFG: the firmware powered down ${names} (MEMPOWERDOWN 0x${this.memPowerDown.toString(16)}); ` +
              'powered-down memories are not emulated. Leave MEMPOWERDOWN at 0 to run on the emulated board.',
          );
        }
        return;
      default:
        this.unimplemented(offset, 'write');
    }
  }
}
