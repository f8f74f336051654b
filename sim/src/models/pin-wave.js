// The timetable of the signals a serial block drives on its pins: a list of
// changes { t, v } (t in emulated ns, v a bit per signal), from which the pin
// functions answer what they drive now and when it changes next.

export class PinWave {
  /** @param {number} idle  the signals' bits while nothing happens */
  constructor(idle) {
    this.idle = idle;
    this.edges = [{ t: 0, v: idle }];
  }

  reset() {
    this.edges = [{ t: 0, v: this.idle }];
  }

  get last() {
    return this.edges[this.edges.length - 1];
  }

  /** The value from time t on (not before the last change put). */
  put(t, v) {
    const last = this.last;
    if (last.v === v) return;
    if (t <= last.t) {
      last.v = v;
      return;
    }
    this.edges.push({ t, v });
  }

  /** As put(), changing only the bits of `mask`. */
  putBits(t, mask, bits) {
    this.put(t, (this.last.v & ~mask) | (bits & mask));
  }

  /** Forgets changes before `now`, keeping the value in force then. */
  prune(now) {
    let i = 0;
    while (i + 1 < this.edges.length && this.edges[i + 1].t <= now) i++;
    if (i) this.edges.splice(0, i);
  }

  at(t) {
    const edges = this.edges;
    let i = edges.length - 1;
    while (i > 0 && edges[i].t > t) i--;
    return edges[i].v;
  }

  /** When the bits of `mask` change next after time t; Infinity when not planned. */
  nextAfter(t, mask) {
    const now = this.at(t) & mask;
    for (const e of this.edges) if (e.t > t && (e.v & mask) !== now) return e.t;
    return Infinity;
  }

  /** True while changes are planned after time t. */
  busyAfter(t) {
    return this.last.t > t;
  }
}

/**
 * Carries one GPIO function for the blocks that share it (I2C0 and I2C1 on
 * function 3, SPI0 and SPI1 on function 1): `blockOf(pin)` names the block
 * whose signal the pin carries, and that block answers.
 */
export class SharedPinFunction {
  constructor(blockOf) {
    this.blockOf = blockOf;
  }

  pinDrive(pin) {
    return this.blockOf(pin)?.pinDrive(pin) ?? 0;
  }

  drivesOnItsOwn(pin) {
    return this.blockOf(pin)?.drivesOnItsOwn(pin) ?? false;
  }

  pinNextChange(pin, t) {
    return this.blockOf(pin)?.pinNextChange(pin, t) ?? Infinity;
  }
}

/** Attaches the shared carrier of `funcsel` once, for the first of its blocks to wire. */
export function attachShared(board, funcsel, blockOf) {
  const io = board.models.ioBank0;
  if (!io?.attachFunction) return;
  if (!(io.functions?.[funcsel] instanceof SharedPinFunction)) io.attachFunction(funcsel, new SharedPinFunction(blockOf));
}
