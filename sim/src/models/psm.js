// PSM (its address: wiring.js): the power-on state machine, which sequences the chip's
// power domains out of reset: 0 ROSC, 1 XOSC, 2 CLOCKS, 3 RESETS, 4 BUSFABRIC,
// 5 ROM, 6..11 SRAM0..5, 12 XIP, 13 VREG_AND_CHIP_RESET, 14 SIO, 15 PROC0,
// 16 PROC1.
//
// FRCE_ON and FRCE_OFF force domains on or off (on wins); DONE reads 1 for
// every domain that is up. WDSEL picks the domains a watchdog reset resets
// (the watchdog model hands it to the board's reset). Forcing core 1 off is
// how firmware resets core 1: it is held in reset (it executes nothing and
// DONE.PROC1 reads 0) while FRCE_OFF.PROC1 is set and FRCE_ON.PROC1 clear, and
// once let go it starts afresh in the boot ROM, where it waits for the launch
// handshake. Forcing off any other domain would stop what runs the emulated
// chip, which is not emulated: the run ends with an error.

import { Model } from './model.js';

const FRCE_ON = 0x0;
const FRCE_OFF = 0x4;
const WDSEL = 0x8;
const DONE = 0xc;

const NAMES = ['ROSC', 'XOSC', 'CLOCKS', 'RESETS', 'BUSFABRIC', 'ROM', 'SRAM0', 'SRAM1', 'SRAM2', 'SRAM3', 'SRAM4',
  'SRAM5', 'XIP', 'VREG_AND_CHIP_RESET', 'SIO', 'PROC0', 'PROC1'];
const DOMAINS = (1 << NAMES.length) - 1;
/** Each domain's bit in FRCE_ON, FRCE_OFF, WDSEL and DONE, by its name. */
export const PSM_DOMAIN = Object.freeze(Object.fromEntries(NAMES.map((name, bit) => [name, 1 << bit])));
const PSM_PROC1 = PSM_DOMAIN.PROC1;

export class Psm extends Model {
  /** @param {object} wiring  WIRING.psm (wiring.js) */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.reset();
  }

  reset() {
    this.frceOn = 0;
    this.frceOff = 0;
    this.wdsel = 0;
    if (this.board.cores) this._core1();
  }

  // Core 1's reset follows its domain.
  _core1() {
    this.board.setCoreHeld?.(1, (this.frceOff & ~this.frceOn & PSM_PROC1) !== 0);
  }

  readUint32(offset) {
    switch (offset) {
      case FRCE_ON: return this.frceOn;
      case FRCE_OFF: return this.frceOff;
      case WDSEL: return this.wdsel;
      case DONE: return (DOMAINS & ~(this.frceOff & ~this.frceOn)) >>> 0;
      default: return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    switch (offset) {
      case FRCE_ON:
        this.frceOn = value & DOMAINS;
        this._core1();
        return;
      case FRCE_OFF: {
        this.frceOff = value & DOMAINS;
        this._core1();
        const off = this.frceOff & ~this.frceOn & ~PSM_PROC1;
        if (off) {
          const names = NAMES.filter((_, i) => (off >>> i) & 1).join(', ');
          this.board.runError(
            `PSM: the firmware forced ${names} off (FRCE_OFF 0x${this.frceOff.toString(16)}); powering these ` +
              'domains off is not emulated. Only core 1 (bit 16) may be forced off on the emulated board.',
          );
        }
        return;
      }
      case WDSEL:
        this.wdsel = value & DOMAINS;
        return;
      case DONE:
        return; // read-only
      default:
        this.unimplemented(offset, 'write');
    }
  }
}
