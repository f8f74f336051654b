// The DMA request lines (DREQ) of the chip: each block that paces DMA holds
// its request numbers high while it can take (TX) or give (RX) data, and the
// DMA model reads them when a paced channel wants to move a word. Numbers as
// the datasheet's DMA chapter lists them.
//
// A block whose request is a pulse per event (PWM's wrap) registers a pulse
// source instead: countAt(ns), the pulses up to emulated time ns, and
// nextAt(ns), the time of the first one after it; a paced channel spends one
// pulse per transfer. The block calls pulsesChanged(n) when its timetable
// moves (a new divider, say), so that a waiting channel looks again.

export const DREQ = Object.freeze({
  PIO0_TX0: 0, PIO0_TX1: 1, PIO0_TX2: 2, PIO0_TX3: 3,
  PIO0_RX0: 4, PIO0_RX1: 5, PIO0_RX2: 6, PIO0_RX3: 7,
  PIO1_TX0: 8, PIO1_TX1: 9, PIO1_TX2: 10, PIO1_TX3: 11,
  PIO1_RX0: 12, PIO1_RX1: 13, PIO1_RX2: 14, PIO1_RX3: 15,
  SPI0_TX: 16, SPI0_RX: 17, SPI1_TX: 18, SPI1_RX: 19,
  UART0_TX: 20, UART0_RX: 21, UART1_TX: 22, UART1_RX: 23,
  PWM_WRAP0: 24, PWM_WRAP1: 25, PWM_WRAP2: 26, PWM_WRAP3: 27,
  PWM_WRAP4: 28, PWM_WRAP5: 29, PWM_WRAP6: 30, PWM_WRAP7: 31,
  I2C0_TX: 32, I2C0_RX: 33, I2C1_TX: 34, I2C1_RX: 35,
  ADC: 36, XIP_STREAM: 37, XIP_SSITX: 38, XIP_SSIRX: 39,
});
export const DREQ_COUNT = 40;

export class DreqLines {
  constructor() {
    this.levels = new Uint8Array(DREQ_COUNT);
    this.pulses = new Array(DREQ_COUNT).fill(null);
    this._listeners = [];
  }

  /** Request `n` is a pulse per event: source { countAt(ns), nextAt(ns) }. */
  setPulseSource(n, source) {
    this.pulses[n] = source;
  }

  /** The timetable of pulse source `n` moved: listeners hear fn(n, 1). */
  pulsesChanged(n) {
    for (const fn of this._listeners) fn(n, 1);
  }

  /** A source's request `n` is now `active`; listeners hear of changes only. */
  set(n, active) {
    const level = active ? 1 : 0;
    if (this.levels[n] === level) return;
    this.levels[n] = level;
    for (const fn of this._listeners) fn(n, level);
  }

  /** True while request `n` is raised. */
  get(n) {
    return this.levels[n] === 1;
  }

  /** fn(n, level) on every change; returns the function that removes it. */
  onChange(fn) {
    this._listeners.push(fn);
    return () => {
      const i = this._listeners.indexOf(fn);
      if (i >= 0) this._listeners.splice(i, 1);
    };
  }

  reset() {
    this.levels.fill(0);
  }
}
