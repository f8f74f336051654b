// Where blocks sit on the chip: base address, RESETS bit and NVIC lines, each
// written once here (datasheet: address map, RESETS, interrupt table) and
// handed to the block's model by the board (board.js, MODEL_PLACES).
//
// The blocks listed are those whose models take their wiring from here; the
// others still say theirs in board.js and in their constructors.

export const WIRING = Object.freeze({
  dma: Object.freeze({ name: 'DMA', base: 0x50000000, resetBit: 2, irqs: Object.freeze([11, 12]) }),
  adc: Object.freeze({ name: 'ADC', base: 0x4004c000, resetBit: 0, irqs: Object.freeze([22]) }),
  pwm: Object.freeze({ name: 'PWM', base: 0x40050000, resetBit: 14, irqs: Object.freeze([4]) }),
  rtc: Object.freeze({ name: 'RTC', base: 0x4005c000, resetBit: 15, irqs: Object.freeze([25]) }),
  pio0: Object.freeze({ name: 'PIO0', base: 0x50200000, resetBit: 10, irqs: Object.freeze([7, 8]) }),
  pio1: Object.freeze({ name: 'PIO1', base: 0x50300000, resetBit: 11, irqs: Object.freeze([9, 10]) }),
  xipCtrl: Object.freeze({ name: 'XIP_CTRL', base: 0x14000000, resetBit: null, irqs: Object.freeze([]) }),
  xipAux: Object.freeze({ name: 'XIP_AUX', base: 0x50400000, resetBit: null, irqs: Object.freeze([]) }),
});
