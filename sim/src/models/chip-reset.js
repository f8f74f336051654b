// The chip reset the watchdog causes (its count ran out, or CTRL.TRIGGER).
//
// PSM.WDSEL picks the power domains it resets: ROSC, XOSC, CLOCKS (clk_ref and
// clk_sys back on the ring oscillator), RESETS (every peripheral held again,
// RESETS.WDSEL cleared), XIP (XIP_CTRL and the SSI), VREG_AND_CHIP_RESET (the
// regulator and brown-out settings), SIO, PROC0 (the core restarts in the boot
// ROM, or, without one, through the stand-in), PROC1 (core 1 restarts in the
// ROM's wait for the launch handshake). With RESETS left out,
// RESETS.WDSEL picks peripherals to put back into reset instead. The watchdog
// block itself, the SRAM contents, the flash chip and emulated time are not
// reset (inferred: a reboot into a RAM address depends on SRAM surviving).
// CHIP_RESET keeps what it said: which HAD_* bit a watchdog reset leaves is
// not documented. With WDSEL 0 a watchdog reset resets nothing.

import { resetCoreState } from '../cpu/state.js';
import { bootromEnter } from '../bootrom.js';
import { PSM_DOMAIN } from './psm.js';
import { RESET as RESETS_RESET, ALL_BLOCKS } from './resets.js';

/** Carries out a watchdog reset on `board`. */
export function watchdogChipReset(board) {
  const { models } = board;
  const domains = models.psm.wdsel;
  if (domains & PSM_DOMAIN.ROSC) models.rosc.reset();
  if (domains & PSM_DOMAIN.XOSC) models.xosc.reset();
  if (domains & PSM_DOMAIN.CLOCKS) models.clocks.reset();
  if (domains & PSM_DOMAIN.XIP) {
    models.xipCtrl.reset();
    models.ssi.reset();
  }
  if (domains & PSM_DOMAIN.VREG_AND_CHIP_RESET) {
    const { chipReset } = models.vreg;
    models.vreg.reset();
    models.vreg.chipReset = chipReset;
  }
  if (domains & PSM_DOMAIN.SIO) models.sio.reset();
  const resets = models.resets;
  if (domains & PSM_DOMAIN.RESETS) {
    resets.writeUint32(RESETS_RESET, ALL_BLOCKS);
    resets.wdsel = 0;
  } else if (resets.wdsel) {
    resets.writeUint32(RESETS_RESET, (resets.resetMask | resets.wdsel) >>> 0);
  }
  if (domains & PSM_DOMAIN.PROC0) restartCore(board);
  if (domains & PSM_DOMAIN.PROC1) board.restartCore(1);
}

function restartCore(board) {
  const core = board.core;
  resetCoreState(core);
  board.ext.powerOn();
  board.ppb.reset();
  board.halted = false;
  board.lockedUp = false;
  board.cores[0].lockedUp = false;
  board._lockup = null;
  if (board.bootrom && !board.options.startInRam) {
    core.SPmain = board.rp2040.bootrom[0];
    core.PC = board.rp2040.bootrom[1] & ~1;
    return;
  }
  if (board.options.startInRam) {
    board._boot();
    return;
  }
  const result = bootromEnter(board);
  if (!result.ok) board.runError(`after the watchdog reset the boot ROM stand-in refused to boot: ${result.message}`);
}
