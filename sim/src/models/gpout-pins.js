// The clock outputs on the pins: clk_gpout0..3 (CLOCKS CLK_GPOUTn_CTRL/DIV,
// clock-aux.js) reach GPIO 21, 23, 24 and 25 under FUNCSEL 8 (GPCK). GPIO 20
// and 22 carry the clock inputs GPIN0/1 under the same function, which the
// board does not drive; those pins stay undriven.
//
// A running output is a square wave on a timetable: its level follows from
// the time since the generator last started or changed rate, with no work per
// edge; pin watchers and the pin interrupt detectors ask for the next edge
// (pinNextChange). A stopped generator holds its pin low.
//
// Inferred: the duty cycle is 50 % whatever DC50 says (an odd integer divisor
// without DC50 is a cycle of the source off on the chip), and the phase
// restarts whenever the generator's rate changes. NUDGE and PHASE only read back.

import { DRIVE_OE, DRIVE_OUT } from './pin-bank.js';

export const FUNCSEL_GPCK = 8;
const GPOUT_OF_PIN = new Map([[21, 0], [23, 1], [24, 2], [25, 3]]);
const PINS = (1 << 21) | (1 << 23) | (1 << 24) | (1 << 25);
const EPSILON = 1e-6; // in half periods: an edge computed from its own time counts as passed

export class GpoutPins {
  constructor(clocks) {
    this.clocks = clocks;
    this.board = clocks.board;
    this.hz = [0, 0, 0, 0];
    this.start = [0, 0, 0, 0]; // emulated ns of each output's phase 0 (rising edge)
  }

  wire() {
    this.board.models.ioBank0?.attachFunction(FUNCSEL_GPCK, this);
  }

  reset() {
    this.hz.fill(0);
    this.update();
  }

  /** The generators may have started, stopped or changed rate: the pins follow from now. */
  update() {
    const io = this.board.models?.ioBank0;
    const now = this.board.clock.nanos;
    let changed = false;
    for (let n = 0; n < 4; n++) {
      const hz = this.clocks.aux.hz(`clk_gpout${n}`);
      if (hz === this.hz[n]) continue;
      this.hz[n] = hz;
      this.start[n] = now;
      changed = true;
    }
    if (!changed || !io || io.functions?.[FUNCSEL_GPCK] !== this) return;
    io.driversChanged();
    io.functionChanged(FUNCSEL_GPCK, PINS);
    io.timetableChanged();
  }

  _halfPeriods(n, t) {
    return ((t - this.start[n]) * 2 * this.hz[n]) / 1e9;
  }

  pinDrive(pin) {
    const n = GPOUT_OF_PIN.get(pin);
    if (n === undefined) return 0; // a clock input
    if (!this.hz[n]) return DRIVE_OE;
    const k = Math.floor(this._halfPeriods(n, this.board.clock.nanos) + EPSILON);
    return k & 1 ? DRIVE_OE : DRIVE_OE | DRIVE_OUT;
  }

  drivesOnItsOwn(pin) {
    const n = GPOUT_OF_PIN.get(pin);
    return n !== undefined && this.hz[n] > 0;
  }

  pinNextChange(pin, t) {
    const n = GPOUT_OF_PIN.get(pin);
    if (n === undefined || !this.hz[n]) return Infinity;
    const k = Math.floor(this._halfPeriods(n, t) + EPSILON) + 1;
    return this.start[n] + (k * 1e9) / (2 * this.hz[n]);
  }
}
