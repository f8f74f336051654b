// Execute in place: which set-ups of XIP_SSI the flash chip answers with
// flash data, so that the bus may serve fetches from the XIP window, and why
// it does not when it does not (for a fault report). Both read the Ssi
// model's properties only (ssi.js).

import {
  SSI_INST_L_8,
  SSI_SPI_FRF_DUAL,
  SSI_SPI_FRF_QUAD,
  SSI_SPI_FRF_STD,
  SSI_TMOD_EEPROM_READ,
  SSI_TRANS_TYPE_ADDR_WIDE,
  SSI_TRANS_TYPE_WIDE,
} from './ssi-registers.js';

/**
 * The read mode the chip answers in the controller's present set-up, or null:
 * - 'standard': 0x03 reads on one line with 32-bit frames, as the boot ROM
 *   leaves the controller;
 * - 'quad-continuous': 0xEB in continuous read mode, no command byte, mode
 *   bits 0xA0 after each address, as the boot block leaves it;
 * - 'quad': 0xEB with its command byte every time.
 */
export function xipModeOf(ssi) {
  const chip = ssi.chip;
  if (!chip || !ssi.enabled || !(ssi.ser & 1) || ssi.sckdv === 0 || chip.busy) return null;
  if (ssi.board.models?.ioQspi?.connected === false) return null;
  if (ssi.frameBits !== 32 || ssi.tmod !== SSI_TMOD_EEPROM_READ) return null;
  const xipCmd = ssi.spiCtrlr0 >>> 24;
  const instL = (ssi.spiCtrlr0 >>> 8) & 3;
  const addrBits = ssi.addressBits();
  const waits = ssi.waitCycles();
  const type = ssi.transType();
  if (ssi.spiFrf === SSI_SPI_FRF_STD) {
    const ok = xipCmd === 0x03 && instL === SSI_INST_L_8 && addrBits === 24 && !chip.continuous;
    return ok ? 'standard' : null;
  }
  if (ssi.spiFrf !== SSI_SPI_FRF_QUAD || !chip.quadEnabled || addrBits !== 32 || waits !== 4) return null;
  if (instL === 0 && type === SSI_TRANS_TYPE_WIDE && (xipCmd & 0x30) === 0x20 && chip.continuous) {
    return 'quad-continuous';
  }
  // With a command byte the address frame's low byte goes out as the mode
  // bits; it is taken to be 0, so the chip does not stay in continuous mode.
  if (instL === SSI_INST_L_8 && type === SSI_TRANS_TYPE_ADDR_WIDE && xipCmd === 0xeb && !chip.continuous) {
    return 'quad';
  }
  return null;
}

/**
 * Why fetches from the XIP window are not served, for a fault report; null
 * while they are.
 */
export function xipDiagnosis(ssi) {
  if (ssi.xipReady) return null;
  const chip = ssi.chip;
  let why;
  if (!chip) why = 'no flash chip is attached to the SSI';
  else if (!ssi.enabled) why = 'the SSI is disabled (SSIENR 0)';
  else if (!(ssi.ser & 1)) why = 'no flash chip select is enabled (SER 0)';
  else if (ssi.board.models?.ioQspi?.connected === false) {
    why =
      'the QSPI pins do not connect the SSI to the flash chip (every GPIO_QSPI_*_CTRL needs FUNCSEL 0, ' +
      'and SS no output override: OUTOVER and OEOVER 0)';
  }
  else if (ssi.sckdv === 0) why = 'the serial clock is stopped (BAUDR 0)';
  else if (chip.busy) why = 'the flash chip is busy writing its status registers';
  else if (ssi.spiFrf === SSI_SPI_FRF_QUAD && !chip.quadEnabled) {
    why = 'the SSI is set up for quad reads but the flash chip has quad mode disabled (status 2 QE 0)';
  } else if (ssi.spiFrf === SSI_SPI_FRF_STD && chip.continuous) {
    why = 'the SSI is set up for standard reads but the flash chip is in continuous quad read mode';
  } else {
    why =
      `the SSI set-up (CTRLR0 0x${hex(ssi.ctrlr0)}, SPI_CTRLR0 0x${hex(ssi.spiCtrlr0)}) ` +
      `is not a read mode the flash chip answers${chip.continuous ? ' in continuous read mode' : ''}`;
  }
  const ignored = ssi.ignoredSetupWrite;
  const lost = ignored
    ? `; a write of 0x${hex(ignored.value)} to ${ignored.register} was lost because the SSI was enabled at the time`
    : '';
  return (
    `flash is not readable at 0x10000000: ${why}${lost}. ` +
    'The boot block must leave the SSI enabled in a read mode (standard 0x03 or quad 0xEB) that matches the flash chip.'
  );
}

function hex(value) {
  return (value >>> 0).toString(16).padStart(8, '0');
}

/** Bits in one XIP cache line, the unit the XIP controller reads from the flash. */
export const XIP_LINE_BITS = 64;

/**
 * The clk_sys cycles the controller takes to read one cache line from the
 * flash in its present set-up (0 while it serves no XIP):
 *
 *   (command + address + wait + data clocks) * SCKDV
 *
 * with the command (INST_L: 0, 4, 8 or 16 bits) on the frame format's lines
 * only when TRANS_TYPE is 2, the address (ADDR_L * 4 bits, the mode bits of
 * continuous read included) on them when TRANS_TYPE is 1 or 2, WAIT_CYCLES
 * clocks, and the line's 64 data bits on 1, 2 or 4 lines (SPI_FRF); the
 * serial clock is clk_sys / SCKDV (BAUDR). That one command and address
 * serve the whole line (two 32-bit frames) and that the chip select's edges
 * and the controller's own hand-over cost no more clocks are inferred. The
 * boot ROM's standard set-up (0x03, 24-bit address, one line, SCKDV 6) takes
 * 96 * 6 = 576 cycles a line; the boot block's quad continuous read (32-bit
 * address with the mode bits, 4 wait clocks, SCKDV 2) 28 * 2 = 56.
 */
export function xipLineCycles(ssi) {
  if (ssi.xipMode === null) return 0;
  const frf = ssi.spiFrf;
  const lanes = frf === SSI_SPI_FRF_QUAD ? 4 : frf === SSI_SPI_FRF_DUAL ? 2 : 1;
  const type = ssi.transType();
  const instLanes = type === SSI_TRANS_TYPE_WIDE ? lanes : 1;
  const addrLanes = type === SSI_TRANS_TYPE_WIDE || type === SSI_TRANS_TYPE_ADDR_WIDE ? lanes : 1;
  const clocks =
    Math.ceil(ssi.instructionBits() / instLanes) +
    Math.ceil(ssi.addressBits() / addrLanes) +
    ssi.waitCycles() +
    Math.ceil(XIP_LINE_BITS / lanes);
  return clocks * ssi.sckdv;
}
