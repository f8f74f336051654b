// Watching the user pins: every change of a watched pin's level, with the
// emulated time at which it happened.
//
// IO_BANK0 reports each change it works out (pinsChanged); a block that
// applies what it drove a little later than it happened (PIO runs in
// batches) stamps the change with its own time (ioBank0.changeAt). A pin whose
// level follows a timetable without a report per change (a UART's TX, a clock
// output) is sampled at the times its timetable names, so its edges are
// recorded when they happen too. Levels: 0, 1, or null while nothing drives
// or pulls the pin.
//
// Watching costs nothing while no pin is watched.

const PIN_COUNT = 30;

export class PinWatch {
  constructor(board) {
    this.board = board;
    this.io = board.models.ioBank0;
    this.pins = new Array(PIN_COUNT).fill(null); // per pin: { level, watchers }
    this.mask = 0;
    this.alarm = (board.clock.createInternalAlarm ?? board.clock.createAlarm).call(board.clock, () => this.due());
  }

  /** Starts recording `pin`; the watcher's edges list every change from now on. */
  add(pin, onChange = null) {
    if (!Number.isInteger(pin) || pin < 0 || pin >= PIN_COUNT) {
      throw new RangeError(`GPIO${pin} does not exist; user pins are GPIO0..GPIO${PIN_COUNT - 1}`);
    }
    this.io.settle?.();
    let entry = this.pins[pin];
    if (!entry) {
      entry = { level: this.io.pinLevel(pin), watchers: [] };
      this.pins[pin] = entry;
      this.mask |= 1 << pin;
      this.io.pinWatch = this;
    }
    const watch = this;
    const edges = []; // { nanos, level }
    // A look from outside first brings the blocks that run in batches up to the present.
    const watcher = {
      pin,
      list: edges,
      onChange,
      get edges() {
        watch.io.settle?.();
        return edges;
      },
      get level() {
        watch.io.settle?.();
        return watch.pins[pin]?.level ?? watch.io.pinLevel(pin);
      },
      stop: () => this.remove(watcher),
    };
    entry.watchers.push(watcher);
    this.replan();
    return watcher;
  }

  remove(watcher) {
    const entry = this.pins[watcher.pin];
    if (!entry) return;
    entry.watchers = entry.watchers.filter((w) => w !== watcher);
    if (entry.watchers.length) return;
    this.pins[watcher.pin] = null;
    this.mask &= ~(1 << watcher.pin);
    if (!this.mask) {
      this.io.pinWatch = null;
      this.alarm.cancel();
    }
  }

  /** IO_BANK0 worked out the pins of `mask` again. */
  changed(mask) {
    const at = this.io.changeAt ?? this.board.clock.nanos;
    for (let m = mask & this.mask; m; m &= m - 1) this._sample(31 - Math.clz32(m & -m), at);
    this.replan();
  }

  _sample(pin, nanos) {
    const entry = this.pins[pin];
    const level = this.io.pinLevel(pin);
    if (level === entry.level) return;
    entry.level = level;
    for (const w of entry.watchers) {
      w.list.push({ nanos, level });
      w.onChange?.(nanos, level);
    }
  }

  // The next time a timetable says a watched pin changes.
  replan() {
    if (!this.mask) return;
    const now = this.board.clock.nanos;
    let next = Infinity;
    for (let m = this.mask; m; m &= m - 1) {
      const t = this.io.nextChangeOf(31 - Math.clz32(m & -m), now);
      if (t > now && t < next) next = t;
    }
    if (next === Infinity) this.alarm.cancel();
    else this.alarm.scheduleAt(next);
  }

  /** Samples every watched pin now (a timetable changed, or its next edge is due), then plans the next look. */
  due() {
    const now = this.board.clock.nanos;
    for (let m = this.mask; m; m &= m - 1) this._sample(31 - Math.clz32(m & -m), now);
    this.replan();
  }
}

const LEVEL_WANTS = {
  0: (level) => level === 0,
  1: (level) => level === 1,
  rise: (level) => level === 1,
  fall: (level) => level === 0,
  edge: () => true,
};

function describeLevel(level) {
  return level === null ? 'floating' : String(level);
}

/**
 * Runs `board` until GPIO `pin` reads `want` (0 or 1; at once if it already
 * does) or shows an edge ('rise', 'fall', 'edge'). Returns { nanos, level }
 * with the emulated time of the change; throws when `timeoutMs` of emulated
 * time pass first, or the run stops for another reason.
 */
export function waitForPin(board, pin, want, { timeoutMs = 1000 } = {}) {
  const matches = LEVEL_WANTS[want];
  if (!matches) throw new Error(`waitForPin: wait for 0, 1, 'rise', 'fall' or 'edge', not ${JSON.stringify(want)}`);
  if (!(timeoutMs > 0)) throw new Error(`waitForPin: timeoutMs must be a positive number of emulated ms, not ${timeoutMs}`);
  let hit = null;
  const watcher = board.pinWatch(pin, (nanos, level) => {
    if (hit || !matches(level)) return;
    hit = { nanos, level };
    board._requestStop({ reason: 'pin' });
  });
  try {
    if ((want === 0 || want === 1) && watcher.level === want) return { nanos: board.nanos, level: want };
    const stop = board._run(board.nanos + timeoutMs * 1e6);
    if (hit) return hit;
    const what = `waitForPin GPIO${pin} ${JSON.stringify(want)}`;
    if (stop.reason === 'limit') {
      throw new Error(
        `${what}: not within ${timeoutMs} ms of emulated time; the pin is ${describeLevel(watcher.level)} ` +
          `(FUNCSEL ${board.models.ioBank0.funcsel(pin)}); ${board.describeState()}`,
      );
    }
    throw new Error(`${what}: the run stopped first (${stop.reason}${stop.message ? `: ${stop.message}` : ''})`);
  } finally {
    watcher.stop();
  }
}

/**
 * Runs `board` over `cycles` periods of the square wave on GPIO `pin`, from
 * its next rising edge on. Returns { periodNs, highNs, duty, edges }: the
 * mean period and high time in emulated ns, their ratio, and the edges seen.
 */
export function measurePin(board, pin, { cycles = 4, timeoutMs = 1000 } = {}) {
  if (!Number.isInteger(cycles) || cycles < 1) throw new Error(`measurePin: cycles must be a whole number >= 1, not ${cycles}`);
  let rises = 0;
  const watcher = board.pinWatch(pin, (nanos, level) => {
    if (level === 1 && ++rises > cycles) board._requestStop({ reason: 'pin' });
  });
  try {
    const stop = board._run(board.nanos + timeoutMs * 1e6);
    if (rises <= cycles) {
      throw new Error(
        `measurePin GPIO${pin}: ${rises} rising edges within ${timeoutMs} ms of emulated time, ${cycles + 1} needed ` +
          `(the run ${stop.reason === 'limit' ? 'reached the time limit' : `stopped: ${stop.reason}`}); ${board.describeState()}`,
      );
    }
    const edges = watcher.edges;
    const first = edges.findIndex((e) => e.level === 1);
    const periods = edges.slice(first);
    const riseTimes = periods.filter((e) => e.level === 1).map((e) => e.nanos);
    let high = 0;
    const end = riseTimes[cycles];
    for (let i = 0; i < periods.length - 1 && periods[i].nanos < end; i++) {
      if (periods[i].level === 1) high += periods[i + 1].nanos - periods[i].nanos;
    }
    const periodNs = (riseTimes[cycles] - riseTimes[0]) / cycles;
    const highNs = high / cycles;
    return { periodNs, highNs, duty: highNs / periodNs, edges: [...edges] };
  } finally {
    watcher.stop();
  }
}
