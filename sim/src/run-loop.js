// The board's run loop, driven by emulated time: the cores execute instructions
// until their cycle counters reach the next alarm (or the end of a slice),
// then the due alarms fire. A sleeping core (WFI/WFE) skips straight to the
// next alarm, never past it. A core that sleeps with nothing left that could
// wake it is idle for good; a core spinning on the spot with interrupts masked
// (the power-off loop after a panic) is halted for good. Either ends a run
// once the scheduled events (the last console bytes) are done; a lockup once
// the console's last character is out (see _lockupOver).
//
// Two cores (docs/cores.md): each slice runs the cores that are awake one
// after the other, core 0 first, each up to the same cycle count: a slice of
// SLICE_CYCLES while one core is awake; while both are, turns of
// QUANTUM_CYCLES on a fixed grid of cycles (an alarm in between splits a turn). A
// core that wakes the other (SEV, an interrupt it pends there, a FIFO word for
// the boot ROM stand-in, core 1 let out of reset) ends the slice right after
// that instruction, so the sleeper starts at that very cycle. A core asleep,
// held in reset or waiting in the stand-in's handshake follows the others'
// cycle count. The same run is the same, cycle for cycle, every time.
//
// The methods below are Board's (board.js installs them); `this` is the board.

import { EXECUTE_NEVER, ROM_SIZE } from './bus.js';
import { hex } from './board-api.js';
import { executeNever } from './cpu/decoder.js';

const SLICE_CYCLES = 2048; // the inner loop hands back this often (a halted core is noticed then)
export const QUANTUM_CYCLES = 64;
const INSTR_B_SELF = 0xe7fe;
const INSTR_WFE = 0xbf20;
const MODE_HANDLER = 1;
const EXC_NMI = 2;

export class RunLoop {
  /** An error of the emulated run (misused hardware): the run stops and reports it. */
  runError(message) {
    if (!this._terminal) this._terminal = { reason: 'error', message, pc: this.running.core.PC };
    this._requestStop(this._terminal);
  }

  _requestStop(stop) {
    if (!this._stop) this._stop = stop;
    this.clock.stopSoon();
  }

  isBreakpoint(pc) {
    return pc === this._bp || this.breakpoints.has(pc);
  }

  /** Lockup, refused boot or run error, or null: after one of these nothing executes. */
  get terminalStop() {
    return this._terminal;
  }

  // Core `c` executes instructions until the clock's stopAt, a breakpoint, a
  // sleep or a stop. Returns a stop or null.
  _execute(c) {
    const core = c.core;
    const regs = core.registers;
    const clock = this.clock;
    let pc = regs[15];
    core.faultPc = pc;
    try {
      if (this.breakpoints.size) {
        const set = this.breakpoints;
        const bp = this._bp;
        while (core.cycles < clock.stopAt) {
          pc = regs[15];
          if (pc === bp || set.has(pc)) return this._at(c, { reason: 'breakpoint', pc });
          if (pc >= EXECUTE_NEVER) throw executeNever(pc);
          core.faultPc = pc;
          core.executeInstruction();
          if (core.waiting) return this._fellAsleep(c);
        }
        return null;
      }
      // The core's own loop: it returns at stopAt, a sleep, or the PC at _bp.
      const bp = this._bp;
      if (core.cycles >= clock.stopAt) return null;
      if (pc === bp) return this._at(c, { reason: 'breakpoint', pc });
      if (pc >= EXECUTE_NEVER) throw executeNever(pc);
      core.runFast(clock, bp);
      if (core.waiting) return this._fellAsleep(c);
      pc = regs[15];
      if (pc === bp && core.cycles < clock.stopAt) return this._at(c, { reason: 'breakpoint', pc });
    } catch (e) {
      const stop = c.handleThrow(e, core.faultPc);
      return stop && this._at(c, stop);
    }
    return null;
  }

  // A stop of core 1 says so.
  _at(c, stop) {
    return c.id === 0 ? stop : { ...stop, core: c.id };
  }

  _fellAsleep(c) {
    // WFI or WFE has just executed (or SLEEPONEXIT put the core to sleep).
    const at = (c.core.PC - 2) >>> 0;
    c.sleepIsWfe = !c.core.sleptOnExit && this._read16(at) === INSTR_WFE;
    c.core.sleptOnExit = false;
    return null;
  }

  _read16(address) {
    try {
      return this.bus.debugRead8(address) | (this.bus.debugRead8(address + 1) << 8);
    } catch {
      return -1;
    }
  }

  // Would sleeping core `c` wake up now?
  _wakes(c) {
    const core = c.core;
    const pending = core.highestPending().priority;
    const running = core.executionPriority();
    if (c.sleepIsWfe) {
      if (core.eventRegistered) return true;
      // An exception that is taken is an event, too.
      return pending < (core.PM ? Math.min(running, 0) : running);
    }
    // WFI ends on any interrupt that would preempt were PRIMASK clear; with
    // PRIMASK set no handler runs until it is cleared.
    return pending < running;
  }

  // Sleeping or halted core `c` wakes if it can; true when it is awake.
  _wake(c) {
    const core = c.core;
    if (c.halted) {
      // NMI still preempts the power-off loop, unless the loop is the NMI handler's.
      if (core.pendingNMI && !(core.currentMode === MODE_HANDLER && core.IPSR === EXC_NMI)) c.halted = false;
      else if (!this._stillHalted(c)) c.halted = false;
      return !c.halted;
    }
    if (!core.waiting) return true;
    if (!this._wakes(c)) return false;
    if (c.sleepIsWfe && core.eventRegistered) core.eventRegistered = false;
    core.waiting = false;
    return true;
  }

  // Can core `c` execute at all: out of reset, with code to run, not locked up.
  _present(c) {
    return !c.held && !c.standIn && !c.lockedUp && !c.debugHalted;
  }

  // Does core `c` run the image's code (not asleep in the boot ROM's wait for a launch)?
  _inUse(c) {
    return this._present(c) && (!c.core.waiting || c.core.PC >= ROM_SIZE);
  }

  /**
   * Something that may wake core `c` has happened (an event, an interrupt
   * pended on it, a FIFO word for it, its release from reset). While another
   * core executes, its slice ends after the current instruction, so that `c`
   * wakes at that cycle.
   */
  coreMayWake(c) {
    if (!this._inSlice || c === this.running) return;
    if (c.standIn || c.held) return;
    if (!c.core.waiting && !c.halted) return;
    if (c.halted || !this._wakes(c)) return;
    this._cut = this.running.core.cycles;
    this.clock.setLimitCycles(this._cut);
  }

  // A locked-up core executes nothing more; the blocks around it go on. The
  // run waits for the character on its way to the console and for a watchdog
  // that will reset the chip, but not for blocks that keep events scheduled
  // for ever (a repeating timer, a state machine) nor for host input to come.
  _lockupOver() {
    if (!this.clock.hasEvents) return true;
    const watchdog = this.models.watchdog;
    if (watchdog && (watchdog.fireAlarm.scheduled || watchdog.resetAlarm.scheduled)) return false;
    return !this.models.uart0?.frame;
  }

  // A branch to itself with nothing able to preempt it (PRIMASK set, or inside
  // HardFault or NMI) never ends.
  _stillHalted(c) {
    const core = c.core;
    const masked = core.PM || (core.currentMode === MODE_HANDLER && (core.IPSR === 2 || core.IPSR === 3));
    return masked && !core.waiting && this._read16(core.PC) === INSTR_B_SELF;
  }

  _takeStop(stop, c) {
    if (!stop) return;
    if (stop.reason === 'lockup') {
      // The core executes nothing more, but the blocks around it go on, and
      // so does the other core while it runs the image's code: the run ends
      // once what they have scheduled (the last console bytes) is done.
      const named = this._at(c, stop); // core 1's names it
      named.micros = this.clock.micros; // reported at the time it happened, whatever runs on
      c.lockedUp = true;
      c.lastLockup = named;
      this._lockup ??= named;
      if (!this.cores.some((other) => other !== c && this._inUse(other))) this._lockedUpForGood();
      return;
    }
    this._requestStop(stop);
  }

  // Nothing executes any more but the blocks around the cores: the first lockup is the news.
  _lockedUpForGood() {
    this._terminal = this._lockup;
    this.lockedUp = true;
  }

  // One slice: the cores that are awake execute, or time moves on to the next event.
  _slice() {
    const cores = this.cores;
    const clock = this.clock;
    const lead = cores[0].core;
    if (this.lockedUp) {
      if (this._lockupOver()) this._requestStop(this._terminal);
      else this._follow(Math.max(lead.cycles, clock.nextAlarmCycles));
      return;
    }
    let awake = 0;
    let base = Infinity;
    for (const c of cores) {
      if (!this._present(c) || !this._wake(c)) continue;
      awake++;
      if (c.core.cycles < base) base = c.core.cycles;
    }
    if (awake === 0 && this._lockup) {
      this._lockedUpForGood(); // the other core sleeps; its lockup is what the run shows
      return;
    }
    if (awake === 0) {
      if (!clock.hasEvents) {
        const halted = cores.some((c) => c.halted);
        if (this.hostInputOpen && !halted) this._requestStop({ reason: 'input' });
        else this._requestStop(halted ? { reason: 'halted' } : this._idleStop());
        return;
      }
      this._follow(Math.max(lead.cycles, clock.nextAlarmCycles));
      return;
    }
    let limit = base + SLICE_CYCLES;
    if (awake > 1) {
      // Turns on a fixed grid of emulated cycles, so that where a run is cut
      // into calls (its time limit) changes nothing: the end of a run waits
      // for the end of the turn.
      limit = (Math.floor(base / QUANTUM_CYCLES) + 1) * QUANTUM_CYCLES;
      const end = this._limitAlarm;
      const due = end.scheduled ? clock.cyclesAt(end.nanos) : Infinity;
      if (due > base && due < limit) end.scheduleAt(clock.nanosAtCycle(limit));
    }
    let reached = -Infinity;
    this._inSlice = true;
    try {
      for (const c of cores) {
        const core = c.core;
        if (!this._present(c) || core.waiting || c.halted) continue;
        this.running = c;
        clock.core = core;
        this._cut = Infinity;
        clock.setLimitCycles(limit);
        this._takeStop(this._execute(c), c);
        if (!this._stop && !core.waiting && this._stillHalted(c)) c.halted = true;
        if (this._cut < limit) limit = this._cut; // the others go no further than where a sleeper woke
        if (core.cycles > reached) reached = core.cycles;
        if (this._stop || this.lockedUp) break;
      }
    } finally {
      this._inSlice = false;
      this.running = cores[0];
      clock.core = lead;
    }
    this._follow(reached);
  }

  // The cores that do not execute (asleep, halted, held, locked up, in the
  // stand-in's handshake) move on to cycle `cycles`; a core that is awake
  // keeps its own count (it stopped early: a breakpoint).
  _follow(cycles) {
    for (const c of this.cores) {
      if (this._present(c) && !c.core.waiting && !c.halted) continue;
      if (c.core.cycles < cycles) c.core.cycles = cycles;
    }
  }

  /**
   * Runs until emulated time `limitNanos` or a stop. `watch.text`: stop once
   * the console has shown this text (an occurrence ending after the run began).
   * Returns the stop: { reason, pc, message? }.
   */
  _run(limitNanos, watch = {}) {
    if (this._terminal && !this.lockedUp) return this._terminal;
    const clock = this.clock;
    this._stop = null;
    this._limitAlarm.scheduleAt(limitNanos);
    const text = watch.text ?? null;
    const con = this.console;
    // Positions among all bytes received: the console keeps only a window of its text.
    const shown = () => (con.textStart ?? 0) + con.text.length;
    let searchFrom = text && con ? Math.max(0, shown() - text.length + 1) : 0;
    try {
      while (!this._stop) {
        this._slice();
        if (this._stop) break;
        clock.fireDue();
        if (text && con && shown() >= searchFrom + text.length) {
          const at = con.text.indexOf(text, Math.max(0, searchFrom - (con.textStart ?? 0)));
          if (at >= 0) this._requestStop({ reason: 'text' });
          else searchFrom = Math.max(searchFrom, shown() - text.length + 1);
        }
      }
    } finally {
      this._limitAlarm.cancel();
      clock.setLimitCycles(Infinity);
    }
    const stop = this._stop;
    this._stop = null;
    return stop;
  }

  /** Executes one instruction on core 0 (or, asleep, waits for the next event). */
  step() {
    return this.stepCore(0);
  }

  /**
   * Executes one instruction on core `id` (or, asleep, waits for its next
   * event); the other core follows its cycle count without executing.
   */
  stepCore(id) {
    if (this._terminal) return this._result(this._terminal);
    const c = this._coreRecord(id);
    this.clock.fireDue();
    this._stop = null;
    const halted = c.debugHalted;
    c.debugHalted = false; // a step moves a core the debugger holds
    try {
      return this._stepCore(c);
    } finally {
      c.debugHalted = halted;
    }
  }

  _stepCore(c) {
    const core = c.core;
    const clock = this.clock;
    if (!this._present(c)) {
      // held in reset or in the stand-in's handshake: time moves on to the next event
      if (clock.hasEvents) this._follow(Math.max(core.cycles, clock.nextAlarmCycles));
      clock.fireDue();
    } else if (core.waiting || c.halted) {
      if (!this._wake(c)) {
        if (!clock.hasEvents) this._requestStop(c.halted ? { reason: 'halted' } : this._idleStop());
        else this._follow(Math.max(core.cycles, clock.nextAlarmCycles));
      }
      clock.fireDue();
    } else {
      const bp = this._bp;
      const set = this.breakpoints;
      this._bp = -1; // a step leaves the breakpoint it stands on
      this.breakpoints = new Set();
      clock.setLimitCycles(core.cycles + 1);
      this.running = c;
      clock.core = core;
      try {
        this._takeStop(this._execute(c), c);
      } finally {
        this._bp = bp;
        this.breakpoints = set;
        clock.setLimitCycles(Infinity);
        this.running = this.cores[0];
        clock.core = this.cores[0].core;
      }
      this._follow(core.cycles);
      if (!this._stop) clock.fireDue();
    }
    const stop = this.lockedUp ? this._terminal : this._stop;
    this._stop = null;
    return this._result(stop ?? { reason: 'step' }, c);
  }

  _result(stop, c = this.cores[0]) {
    const owner = stop.core !== undefined ? this.cores[stop.core] : c;
    const result = { reason: stop.reason, pc: (stop.pc ?? owner.core.PC) >>> 0, micros: stop.micros ?? this.clock.micros };
    if (stop.message) result.message = stop.message;
    if (stop.core !== undefined) result.core = stop.core;
    else if (c.id !== 0) result.core = c.id;
    return result;
  }

  /**
   * Runs until the target is reached, or the image stops by itself (idle or
   * halted for good, lockup, a debugger halt, a refused boot, a run error).
   * Targets: { symbol }, { address } (stop before executing it, on either
   * core; `core` in the result names core 1), { text } (an occurrence on the
   * console that ends after the run began), { idle: true }.
   * Returns { reason, pc, micros }; throws when `timeoutUs` of emulated time pass.
   */
  runUntil(target, { timeoutUs = 1_000_000 } = {}) {
    let address = -1;
    let label;
    let reached;
    if (target?.symbol !== undefined) {
      address = this.symbol(target.symbol);
      label = `symbol ${target.symbol}`;
      reached = 'symbol';
    } else if (target?.address !== undefined) {
      address = (target.address & ~1) >>> 0;
      label = `address ${hex(address)}`;
      reached = 'address';
    } else if (typeof target?.text === 'string' && target.text.length) {
      if (!this.console) throw new Error('runUntil({ text }) needs the console (UART0 and its serial line models)');
      label = `console text ${JSON.stringify(target.text)}`;
    } else if (target?.idle === true) {
      label = 'idle';
    } else {
      throw new Error("runUntil needs a target: { symbol: 'name' }, { address: n }, { text: '...' } or { idle: true }");
    }
    if (!(timeoutUs > 0)) throw new Error(`timeoutUs must be a positive number of emulated microseconds, not ${timeoutUs}`);
    const limit = this.clock.nanos + timeoutUs * 1000;
    if (address >= 0 && this.core.PC === address && !this.core.waiting && !this._terminal) {
      const first = this.step(); // standing on the target: go past it first
      if (first.reason !== 'step') return first;
    }
    this._bp = address;
    let stop;
    try {
      stop = this._run(limit, { text: target.text });
    } finally {
      this._bp = -1;
    }
    // Time ran out while a locked-up core's last events were still due: the lockup is the news.
    if (stop.reason === 'limit' && this.lockedUp) return this._result(this._terminal);
    if (stop.reason === 'limit') {
      throw new Error(
        `runUntil ${label}: not reached within ${timeoutUs} µs of emulated time; ` +
          `${this.describeState()}. Raise timeoutUs if the image needs longer, or find out why it does not get there`,
      );
    }
    if (stop.reason === 'breakpoint' && stop.pc === address) return this._result({ ...stop, reason: reached });
    return this._result(stop);
  }

  /**
   * Runs until emulated time `untilNanos` or a stop; for the command-line
   * runner. Reasons as runUntil's, plus 'limit' (time reached), 'breakpoint'
   * (a debugger breakpoint) and 'input' (idle until the host sends more).
   */
  runFor(untilNanos) {
    return this._result(this._run(untilNanos));
  }
}
