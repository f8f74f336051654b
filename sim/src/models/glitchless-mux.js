// The glitchless mux in front of the clk_ref and clk_sys dividers (clocks.js):
// a switch lets the old source run for two more of its cycles, then waits two
// cycles of the new source before the new one drives the output; SELECTED
// reads 0 in between. Its state is in properties of the mux object, which the
// CLOCKS model keeps (snapshots walk them).

// Cycles of the old source to stop it and of the new source to start it.
const SWITCH_STOP_CYCLES = 2;
const SWITCH_START_CYCLES = 2;

/** A glitchless mux: which source drives its output, and a switch in flight. */
export class GlitchlessMux {
  constructor(clocks, name) {
    this.clocks = clocks;
    this.name = name;
    this.alarm = clocks.board.clock.createAlarm(() => this._switchDone());
    this.reset();
  }

  reset() {
    this.alarm.cancel();
    this.driving = 0; // selector driving the output, null while none does
    this.target = 0; // selector last written to SRC
    this.switching = false;
  }

  get selected() {
    return this.switching || this.driving === null ? 0 : 1 << this.driving;
  }

  select(src, oldHz, newHz) {
    if (src === this.target) return;
    this.alarm.cancel();
    this.target = src;
    if (src === this.driving) {
      this.switching = false;
      return;
    }
    this.switching = true;
    if (newHz > 0) {
      const stop = oldHz > 0 ? (SWITCH_STOP_CYCLES * 1e9) / oldHz : 0;
      this.alarm.schedule(stop + (SWITCH_START_CYCLES * 1e9) / newHz);
    } else {
      // The old source stops and the new one never arrives: no clock.
      this.driving = null;
    }
  }

  /** A source started or stopped: a mux waiting for its new source may now finish. */
  sourceChanged(newHz) {
    if (this.switching && this.driving === null && newHz > 0 && !this.alarm.scheduled) {
      this.alarm.schedule((SWITCH_START_CYCLES * 1e9) / newHz);
    }
  }

  _switchDone() {
    this.driving = this.target;
    this.switching = false;
    this.clocks._update();
  }
}
