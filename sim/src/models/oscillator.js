// What the two oscillators (XOSC and ROSC) share: the COUNT down-counter and
// the DORMANT register.

const DORMANT_MAGIC = 0x636f6d61; // "coma"
export const WAKE_MAGIC = 0x77616b65; // "wake"
const COUNT_MASK = 0xff;

/** COUNT: a write loads it; it counts down to 0 at the oscillator's frequency while that runs. */
export class DownCounter {
  constructor(clock) {
    this.clock = clock;
    this.reset();
  }

  reset() {
    this.value = 0;
    this.startNanos = 0;
  }

  load(value) {
    this.value = value & COUNT_MASK;
    this.startNanos = this.clock.nanos;
  }

  read(hz) {
    if (this.value === 0 || hz === 0) return this.value;
    const elapsed = ((this.clock.nanos - this.startNanos) * hz) / 1e9;
    return Math.max(0, this.value - Math.floor(elapsed));
  }
}

/**
 * A write to DORMANT: "coma" would stop the oscillator until a wake-up, which
 * is not emulated (the run ends with an error); "wake" is stored; any other
 * value is a bad write. Returns the new register value, or null for a bad write.
 */
export function writeDormant(board, value, what) {
  if (value === DORMANT_MAGIC) {
    board.runError(
      `${what}: the firmware put the ${what === 'XOSC' ? 'crystal' : 'ring'} oscillator into dormant mode ` +
        '(DORMANT = "coma"); dormant mode and its wake-up are not emulated, so the run cannot continue. ' +
        'Run this image on hardware, or leave the oscillator running.',
    );
    return value >>> 0;
  }
  return value === WAKE_MAGIC ? value >>> 0 : null;
}
