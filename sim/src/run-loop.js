// The board's run loop, driven by emulated time: the inner loop executes
// instructions until the core's cycle counter reaches the next alarm (or the
// end of a slice), then the due alarms fire. A sleeping core (WFI/WFE) skips
// straight to the next alarm, never past it. A core that sleeps with nothing
// left that could wake it is idle for good; a core spinning on the spot with
// interrupts masked (the power-off loop after a panic) is halted for good.
// Either ends a run once the scheduled events (the last console bytes) are done;
// a lockup once the console's last character is out (see _lockupOver).
//
// The methods below are Board's (board.js installs them); `this` is the board.

import { EXECUTE_NEVER } from './bus.js';
import { hex } from './board-api.js';
import { executeNever } from './fast-path.js';

const SLICE_CYCLES = 2048; // the inner loop hands back this often (a halted core is noticed then)
const INSTR_B_SELF = 0xe7fe;
const INSTR_WFE = 0xbf20;
const MODE_HANDLER = 1;
const EXC_NMI = 2;

export class RunLoop {
  /** An error of the emulated run (misused hardware): the run stops and reports it. */
  runError(message) {
    if (!this._terminal) this._terminal = { reason: 'error', message, pc: this.core.PC };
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

  // Executes instructions until the clock's stopAt, a breakpoint, a sleep or a
  // stop. Returns a stop or null.
  _execute() {
    const core = this.core;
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
          if (pc === bp || set.has(pc)) return { reason: 'breakpoint', pc };
          if (pc >= EXECUTE_NEVER) throw executeNever(pc);
          core.faultPc = pc;
          core.executeInstruction();
          if (core.waiting) return this._fellAsleep();
        }
        return null;
      }
      // The core's own loop: it returns at stopAt, a sleep, or the PC at _bp.
      const bp = this._bp;
      if (core.cycles >= clock.stopAt) return null;
      if (pc === bp) return { reason: 'breakpoint', pc };
      if (pc >= EXECUTE_NEVER) throw executeNever(pc);
      core.runFast(clock, bp);
      if (core.waiting) return this._fellAsleep();
      pc = regs[15];
      if (pc === bp && core.cycles < clock.stopAt) return { reason: 'breakpoint', pc };
    } catch (e) {
      return this.ext.handleThrow(e, core.faultPc);
    }
    return null;
  }

  _fellAsleep() {
    // WFI or WFE has just executed (or SLEEPONEXIT put the core to sleep).
    const at = (this.core.PC - 2) >>> 0;
    this._sleepIsWfe = !this.ext.sleptOnExit && this._read16(at) === INSTR_WFE;
    this.ext.sleptOnExit = false;
    return null;
  }

  _read16(address) {
    try {
      return this.bus.debugRead8(address) | (this.bus.debugRead8(address + 1) << 8);
    } catch {
      return -1;
    }
  }

  // Priority the core runs at, PRIMASK left aside.
  _executionPriority() {
    const core = this.core;
    return core.currentMode === MODE_HANDLER ? core.exceptionPriority(core.IPSR) : 4;
  }

  // Would the sleeping core wake up now?
  _wakes() {
    const core = this.core;
    const pending = this.ppb.highestPending().priority;
    const running = this._executionPriority();
    if (this._sleepIsWfe) {
      if (core.eventRegistered) {
        core.eventRegistered = false;
        return true;
      }
      // An exception that is taken is an event, too.
      return pending < (core.PM ? Math.min(running, 0) : running);
    }
    // WFI ends on any interrupt that would preempt were PRIMASK clear; with
    // PRIMASK set no handler runs until it is cleared.
    return pending < running;
  }

  // The core sleeps or is halted: wake it, or move time on to the next event.
  _sleep() {
    const core = this.core;
    if (this.lockedUp) {
      if (this._lockupOver()) this._requestStop(this._terminal);
      else core.cycles = Math.max(core.cycles, this.clock.nextAlarmCycles);
      return;
    }
    if (this.halted) {
      // NMI still preempts the power-off loop, unless the loop is the NMI handler's.
      if (core.pendingNMI && !(core.currentMode === MODE_HANDLER && core.IPSR === EXC_NMI)) this.halted = false;
      else if (!this._stillHalted()) this.halted = false;
      if (!this.halted) return;
    } else if (this._wakes()) {
      core.waiting = false;
      return;
    }
    if (!this.clock.hasEvents) {
      if (this.hostInputOpen && !this.halted) this._requestStop({ reason: 'input' });
      else this._requestStop(this.halted ? { reason: 'halted' } : this._idleStop());
      return;
    }
    const next = this.clock.nextAlarmCycles;
    if (next > core.cycles) core.cycles = next;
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
  _stillHalted() {
    const core = this.core;
    const masked = core.PM || (core.currentMode === MODE_HANDLER && (core.IPSR === 2 || core.IPSR === 3));
    return masked && !core.waiting && this._read16(core.PC) === INSTR_B_SELF;
  }

  _takeStop(stop) {
    if (!stop) return;
    if (stop.reason === 'lockup') {
      // The core executes nothing more, but the blocks around it go on: the
      // run ends once what they have scheduled (the last console bytes) is done.
      stop.micros = this.clock.micros; // reported at the time it happened, whatever runs on
      this._terminal = stop;
      this.ext.lastLockup = stop;
      this.lockedUp = true;
      return;
    }
    this._requestStop(stop);
  }

  /**
   * Runs until emulated time `limitNanos` or a stop. `watch.text`: stop once
   * the console has shown this text (an occurrence ending after the run began).
   * Returns the stop: { reason, pc, message? }.
   */
  _run(limitNanos, watch = {}) {
    if (this._terminal && !this.lockedUp) return this._terminal;
    const core = this.core;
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
        if (core.waiting || this.halted || this.lockedUp) {
          this._sleep();
        } else {
          clock.setLimitCycles(core.cycles + SLICE_CYCLES);
          this._takeStop(this._execute());
          if (!this._stop && !core.waiting && this._stillHalted()) this.halted = true;
        }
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

  /** Executes one instruction (or, asleep, waits for the next event). */
  step() {
    if (this._terminal) return this._result(this._terminal);
    const core = this.core;
    this.clock.fireDue();
    this._stop = null;
    if (core.waiting || this.halted) {
      this._sleep();
      this.clock.fireDue();
    } else {
      const bp = this._bp;
      const set = this.breakpoints;
      this._bp = -1; // a step leaves the breakpoint it stands on
      this.breakpoints = new Set();
      this.clock.setLimitCycles(core.cycles + 1);
      try {
        this._takeStop(this._execute());
      } finally {
        this._bp = bp;
        this.breakpoints = set;
        this.clock.setLimitCycles(Infinity);
      }
      if (!this._stop) this.clock.fireDue();
    }
    const stop = this.lockedUp ? this._terminal : this._stop;
    this._stop = null;
    return this._result(stop ?? { reason: 'step' });
  }

  _result(stop) {
    const result = { reason: stop.reason, pc: (stop.pc ?? this.core.PC) >>> 0, micros: stop.micros ?? this.clock.micros };
    if (stop.message) result.message = stop.message;
    return result;
  }

  /**
   * Runs until the target is reached, or the image stops by itself (idle or
   * halted for good, lockup, a debugger halt, a refused boot, a run error).
   * Targets: { symbol }, { address } (stop before executing it), { text } (an
   * occurrence on the console that ends after the run began), { idle: true }.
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
