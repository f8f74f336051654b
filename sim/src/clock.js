// Emulated time of the board.
//
// Time is a function of the core's cycle counter: nanos = baseNanos +
// (cycles - baseCycles) * cycleNanos, rebased whenever clk_sys changes. Nothing
// ticks per instruction: the run loop executes instructions until the core's
// cycle counter reaches `stopAt`, the cycle at which the earliest alarm is due
// (or the end of the current run slice), and then fires what is due. While an
// alarm's callback runs, `nanos` reads that alarm's own time, so a model that
// schedules its next event from the callback keeps an exact period even though
// the instruction that crossed the deadline may have overshot it by a cycle or two.
//
// Alarms keep the interface models expect: createAlarm(callback) gives an object
// with schedule(deltaNanos), cancel() and `scheduled`.

// Fields that will hold fractions or large numbers are made floating-point
// fields from the start: a field that changes its kind later gives the object
// a new shape, which throws away code compiled for the old one (the core's
// run loop reads stopAt for every slice).
function settleNumbers(object, fields) {
  for (const field of fields) {
    const value = object[field];
    object[field] = 0.5;
    object[field] = value;
  }
}

export class Alarm {
  constructor(clock, callback, internal = false) {
    this.clock = clock;
    this.callback = callback;
    this.internal = internal; // run-loop bookkeeping; never keeps a sleeping board awake
    this.nanos = 0;
    this.next = null;
    this.scheduled = false;
    settleNumbers(this, ['nanos']);
  }

  schedule(deltaNanos) {
    if (!(deltaNanos >= 0)) deltaNanos = 0; // NaN or negative: due now
    this.clock._link(this, this.clock.nanos + deltaNanos);
  }

  /** Schedules the alarm at an absolute emulated time. */
  scheduleAt(nanos) {
    this.clock._link(this, nanos);
  }

  cancel() {
    if (this.scheduled) this.clock._unlink(this);
  }
}

export class Clock {
  constructor(hz) {
    this.core = null; // attached once the core exists; before that time stands at 0
    this.baseNanos = 0;
    this.baseCycles = 0;
    this.hz = hz;
    this.cycleNanos = 1e9 / hz;
    this.head = null; // alarms sorted by due time
    this.limitCycles = Infinity; // end of the current run slice
    this.stopAt = Infinity; // min(first alarm's cycle, limitCycles); read by the run loop
    this.inCallback = false;
    this.callbackNanos = 0;
    settleNumbers(this, ['baseNanos', 'baseCycles', 'hz', 'cycleNanos', 'limitCycles', 'stopAt', 'callbackNanos']);
  }

  attach(core) {
    this.core = core;
    this.reset();
  }

  /** Back to time 0 with no alarm scheduled. */
  reset() {
    for (let a = this.head; a; a = a.next) a.scheduled = false;
    this.head = null;
    this.baseNanos = 0;
    this.baseCycles = this.core ? this.core.cycles : 0;
    this.inCallback = false;
    this._updateStop();
  }

  get cycles() {
    return this.core ? this.core.cycles : 0;
  }

  /** Emulated time now, from the cycle counter (or the due time of the alarm being fired). */
  get nanos() {
    if (this.inCallback) return this.callbackNanos;
    return this.baseNanos + (this.cycles - this.baseCycles) * this.cycleNanos;
  }

  get micros() {
    return this.nanos / 1000;
  }

  createAlarm(callback) {
    return new Alarm(this, callback);
  }

  createInternalAlarm(callback) {
    return new Alarm(this, callback, true);
  }

  /** Change the cycle rate (clk_sys) from now on; time so far is kept. */
  setFrequency(hz) {
    if (!(hz > 0) || hz === this.hz) return;
    const cycles = this.cycles;
    this.baseNanos += (cycles - this.baseCycles) * this.cycleNanos;
    this.baseCycles = cycles;
    this.hz = hz;
    this.cycleNanos = 1e9 / hz;
    this._updateStop();
  }

  /** First cycle count at which the emulated time reaches `nanos`. */
  cyclesAt(nanos) {
    const delta = (nanos - this.baseNanos) / this.cycleNanos;
    // The small slack absorbs rounding of exact multiples of the cycle time.
    return this.baseCycles + Math.max(0, Math.ceil(delta - 1e-6));
  }

  /** Emulated time at which the cycle count reaches `cycles` at the current rate. */
  nanosAtCycle(cycles) {
    return this.baseNanos + (cycles - this.baseCycles) * this.cycleNanos;
  }

  /** Due time of the first alarm that is not run-loop bookkeeping, or null. */
  get nextEventNanos() {
    for (let a = this.head; a; a = a.next) if (!a.internal) return a.nanos;
    return null;
  }

  get hasEvents() {
    return this.nextEventNanos !== null;
  }

  /** Cycle at which the first alarm (any kind) is due, or Infinity. */
  get nextAlarmCycles() {
    return this.head ? this.cyclesAt(this.head.nanos) : Infinity;
  }

  setLimitCycles(cycles) {
    this.limitCycles = cycles;
    this._updateStop();
  }

  /** Make the run loop stop before the next instruction. */
  stopSoon() {
    this.limitCycles = -Infinity;
    this.stopAt = -Infinity;
  }

  /** Fire every alarm due at or before the current cycle count, in time order. */
  fireDue() {
    const core = this.core;
    let a = this.head;
    while (a && this.cyclesAt(a.nanos) <= core.cycles) {
      this.head = a.next;
      a.next = null;
      a.scheduled = false;
      this._updateStop();
      this.inCallback = true;
      this.callbackNanos = a.nanos;
      try {
        a.callback();
      } finally {
        this.inCallback = false;
      }
      a = this.head;
    }
  }

  _updateStop() {
    const first = this.head ? this.cyclesAt(this.head.nanos) : Infinity;
    this.stopAt = first < this.limitCycles ? first : this.limitCycles;
  }

  _link(alarm, nanos) {
    if (alarm.scheduled) this._unlink(alarm);
    alarm.nanos = nanos;
    alarm.scheduled = true;
    let prev = null;
    let item = this.head;
    // Equal times keep scheduling order.
    while (item && item.nanos <= nanos) {
      prev = item;
      item = item.next;
    }
    alarm.next = item;
    if (prev) prev.next = alarm;
    else {
      this.head = alarm;
      this._updateStop();
    }
  }

  _unlink(alarm) {
    let prev = null;
    for (let item = this.head; item; prev = item, item = item.next) {
      if (item !== alarm) continue;
      if (prev) prev.next = item.next;
      else this.head = item.next;
      break;
    }
    alarm.next = null;
    alarm.scheduled = false;
    if (!prev) this._updateStop();
  }
}
