// IO_QSPI (its address, RESETS bit and NVIC line: wiring.js): the six QSPI pins, SCLK, SS, SD0..SD3, in
// this order (they are bits 0..5 of SIO's GPIO_HI registers); see pin-bank.js
// for what every pin bank does. Interrupt registers: INTR at 0x30, PROC0
// INTE/F/S at 0x34/0x38/0x3C, PROC1 at 0x40.., DORMANT_WAKE at 0x4C..;
// IO_IRQ_QSPI's line: wiring.js.
//
// Functions: 0 the flash interface (XIP_SSI), 5 SIO (GPIO_HI_OUT/OE). Under the
// flash interface SCLK, SS and SD0 are outputs and SD1..SD3 inputs (standard
// SPI; the data lines are exchanged with the flash chip by the SSI model
// directly, so only SS's level matters here). SS carries the SSI's own chip
// select, active low; OUTOVER 2 or 3 forces it, which is how the boot ROM and
// the flash routines hold the chip selected across several FIFO fills.
//
// The flash chip sees SS as the pin's level: driven, else the BOOTSEL button
// (which pulls SS low through a resistor while held: board option
// `bootsel: true`), else the pad's pull-up. Without a function (FUNCSEL 0x1F,
// the reset value) SS is not driven, so SIO's GPIO_HI_IN bit 1 reads the button.

import { PinBank, PAD_OD, DRIVE_OUT, DRIVE_OE } from './pin-bank.js';

export const QSPI_PIN_COUNT = 6;
export const QSPI_SCLK = 0;
export const QSPI_SS = 1;
export const QSPI_SD0 = 2;
export const FUNCSEL_XIP = 0;
export const FUNCSEL_SIO = 5;

// PADS_QSPI orders its pads SCLK, SD0..SD3, SS.
const PAD_OF_PIN = [0, 5, 1, 2, 3, 4];
export const PIN_OF_PAD = [0, 2, 3, 4, 5, 1];
const PAD_RESETS = [0x56, 0x5a, 0x52, 0x52, 0x52, 0x52];

export class IoQspi extends PinBank {
  /** @param {object} wiring  the block's entry in wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base, { pins: QSPI_PIN_COUNT, intr: 0x30, irq: wiring.irqs[0] });
    this.externalDrivers[QSPI_SS] = () => (this.board.options?.bootsel ? 0 : null);
    this.reset();
  }

  pad(pin) {
    const pads = this.board.models.padsQspi;
    return pads ? pads.pad(PAD_OF_PIN[pin]) : PAD_RESETS[pin];
  }

  peripheralDrive(pin) {
    const fs = this.funcsel(pin);
    if (fs === FUNCSEL_SIO) {
      const sio = this.board.models.sio;
      return sio ? ((sio.hiOut >>> pin) & 1) | (((sio.hiOe >>> pin) & 1) << 1) : 0;
    }
    if (fs === FUNCSEL_XIP) {
      if (pin === QSPI_SS) return this.board.models.ssi?.ownSelect ? DRIVE_OE : DRIVE_OUT | DRIVE_OE;
      return pin === QSPI_SCLK || pin === QSPI_SD0 ? DRIVE_OE : 0;
    }
    return 0;
  }

  // The flash interface's select follows the SSI.
  drivesOnItsOwn(pin) {
    return this.funcsel(pin) === FUNCSEL_XIP;
  }

  /** True while the flash chip's select input (SS) is low. */
  flashSelected() {
    return this.pinLevel(QSPI_SS) === 0;
  }

  pinsChanged(pin) {
    const connected = this.flashPinsConnected();
    const changed = connected !== this.connected;
    this.connected = connected; // what the SSI's execute-in-place needs
    const ssi = this.board.models?.ssi;
    if (!ssi) return;
    if (pin === undefined || pin === QSPI_SS) ssi.chipSelectChanged();
    if (changed) ssi.updateXip();
  }

  /**
   * True while the SSI reaches the flash chip through the pins: every pin on
   * the flash interface, SS following the SSI's select (no output override,
   * output not disabled at the pad). Execute-in-place fetches need it.
   */
  flashPinsConnected() {
    for (let pin = 0; pin < QSPI_PIN_COUNT; pin++) if (this.funcsel(pin) !== FUNCSEL_XIP) return false;
    const ss = this.ctrl[QSPI_SS];
    return ((ss >>> 8) & 3) === 0 && ((ss >>> 12) & 3) === 0 && !(this.pad(QSPI_SS) & PAD_OD);
  }

  /**
   * The pins as the boot ROM leaves them for the boot block (what its
   * connect_internal_flash does): every pin on the flash interface, no override.
   */
  connectFlash() {
    this.ctrl.fill(FUNCSEL_XIP);
    this.refresh();
  }
}
