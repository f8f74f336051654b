// Where blocks sit on the chip: base address, RESETS bit and NVIC lines, and
// the DMA request numbers of the blocks that pace DMA, each written once here
// (datasheet: address map, RESETS, interrupt table; DREQ numbers from dreq.js)
// and handed to the block's model by the board (board.js, MODEL_PLACES).
//
// Every block of the chip has its entry, modelled or not; test/wiring.test.js
// checks them against the chip maker's register description. `index` numbers
// the instances of a block that the chip has twice (UART0/1, ...); `resetBit`
// is null where RESETS does not control the block; `dreq` names the request
// numbers a block raises (PIO's and PWM's: the first of a run of consecutive
// numbers, one per state machine or slice); USBCTRL's `dpram` is its RAM.

import { DREQ } from './dreq.js';

const entry = ({ index = 0, irqs = [], ...fields }) => Object.freeze({ ...fields, index, irqs: Object.freeze(irqs) });
const pair = (tx, rx) => Object.freeze({ tx, rx });

export const WIRING = Object.freeze({
  sysinfo: entry({ name: 'SYSINFO', base: 0x40000000, resetBit: 19 }),
  syscfg: entry({ name: 'SYSCFG', base: 0x40004000, resetBit: 18 }),
  clocks: entry({ name: 'CLOCKS', base: 0x40008000, resetBit: null, irqs: [17] }),
  resets: entry({ name: 'RESETS', base: 0x4000c000, resetBit: null }),
  psm: entry({ name: 'PSM', base: 0x40010000, resetBit: null }),
  ioBank0: entry({ name: 'IO_BANK0', base: 0x40014000, resetBit: 5, irqs: [13] }),
  ioQspi: entry({ name: 'IO_QSPI', base: 0x40018000, resetBit: 6, irqs: [14] }),
  padsBank0: entry({ name: 'PADS_BANK0', base: 0x4001c000, resetBit: 8 }),
  padsQspi: entry({ name: 'PADS_QSPI', base: 0x40020000, resetBit: 9 }),
  xosc: entry({ name: 'XOSC', base: 0x40024000, resetBit: null }),
  pllSys: entry({ name: 'PLL_SYS', base: 0x40028000, resetBit: 12 }),
  pllUsb: entry({ name: 'PLL_USB', base: 0x4002c000, resetBit: 13 }),
  busctrl: entry({ name: 'BUSCTRL', base: 0x40030000, resetBit: 1 }),
  uart0: entry({ name: 'UART0', index: 0, base: 0x40034000, resetBit: 22, irqs: [20], dreq: pair(DREQ.UART0_TX, DREQ.UART0_RX) }),
  uart1: entry({ name: 'UART1', index: 1, base: 0x40038000, resetBit: 23, irqs: [21], dreq: pair(DREQ.UART1_TX, DREQ.UART1_RX) }),
  spi0: entry({ name: 'SPI0', index: 0, base: 0x4003c000, resetBit: 16, irqs: [18], dreq: pair(DREQ.SPI0_TX, DREQ.SPI0_RX) }),
  spi1: entry({ name: 'SPI1', index: 1, base: 0x40040000, resetBit: 17, irqs: [19], dreq: pair(DREQ.SPI1_TX, DREQ.SPI1_RX) }),
  i2c0: entry({ name: 'I2C0', index: 0, base: 0x40044000, resetBit: 3, irqs: [23], dreq: pair(DREQ.I2C0_TX, DREQ.I2C0_RX) }),
  i2c1: entry({ name: 'I2C1', index: 1, base: 0x40048000, resetBit: 4, irqs: [24], dreq: pair(DREQ.I2C1_TX, DREQ.I2C1_RX) }),
  adc: entry({ name: 'ADC', base: 0x4004c000, resetBit: 0, irqs: [22], dreq: Object.freeze({ fifo: DREQ.ADC }) }),
  pwm: entry({ name: 'PWM', base: 0x40050000, resetBit: 14, irqs: [4], dreq: Object.freeze({ wrap0: DREQ.PWM_WRAP0 }) }),
  timer: entry({ name: 'TIMER', base: 0x40054000, resetBit: 21, irqs: [0, 1, 2, 3] }),
  watchdog: entry({ name: 'WATCHDOG', base: 0x40058000, resetBit: null }),
  rtc: entry({ name: 'RTC', base: 0x4005c000, resetBit: 15, irqs: [25] }),
  rosc: entry({ name: 'ROSC', base: 0x40060000, resetBit: null }),
  vreg: entry({ name: 'VREG_AND_CHIP_RESET', base: 0x40064000, resetBit: null }),
  tbman: entry({ name: 'TBMAN', base: 0x4006c000, resetBit: 20 }),
  dma: entry({ name: 'DMA', base: 0x50000000, resetBit: 2, irqs: [11, 12] }),
  usbctrl: entry({ name: 'USBCTRL_REGS', base: 0x50110000, dpram: 0x50100000, resetBit: 24, irqs: [5] }),
  pio0: entry({ name: 'PIO0', index: 0, base: 0x50200000, resetBit: 10, irqs: [7, 8], dreq: Object.freeze({ tx0: DREQ.PIO0_TX0, rx0: DREQ.PIO0_RX0 }) }),
  pio1: entry({ name: 'PIO1', index: 1, base: 0x50300000, resetBit: 11, irqs: [9, 10], dreq: Object.freeze({ tx0: DREQ.PIO1_TX0, rx0: DREQ.PIO1_RX0 }) }),
  xipAux: entry({ name: 'XIP_AUX', base: 0x50400000, resetBit: null }),
  xipCtrl: entry({ name: 'XIP_CTRL', base: 0x14000000, resetBit: null, irqs: [6], dreq: Object.freeze({ stream: DREQ.XIP_STREAM }) }),
  ssi: entry({ name: 'XIP_SSI', base: 0x18000000, resetBit: null, dreq: pair(DREQ.XIP_SSITX, DREQ.XIP_SSIRX) }),
  sio: entry({ name: 'SIO', base: 0xd0000000, resetBit: null, irqs: [15, 16] }),
  ppb: entry({ name: 'PPB', base: 0xe0000000, resetBit: null }),
  // the debug port's reset line: a RESETS bit with no registers on the bus
  jtag: entry({ name: 'JTAG', base: null, resetBit: 7 }),
});
