// One Cortex-M0+ core, as the ARMv6-M architecture defines it: the register
// file and execution state, the exception model (entry, return, tail-chaining,
// late arrival, priorities, NMI and HardFault, lockup on a fault where no
// handler can be taken), the special registers, and the decoder (decoder.js)
// with the run loop inside it. A board makes one per core; nothing here is
// shared between two cores but the bus they are given.
//
// The exception model, where the architecture leaves a choice:
// - every precise fault (bus error, unaligned access, fetch from an
//   execute-never region, undefined or UDF instruction, a branch to ARM state,
//   an invalid EXC_RETURN, BKPT with no debugger attached) takes HardFault,
//   with the faulting instruction as the stacked PC and no register written
//   (faults are thrown as CpuFault and taken by faults.js);
// - a fault while stacking an exception frame (bad stack pointer) still
//   enters HardFault, with the frame lost; one while HardFault or NMI is
//   active, or while reading their vector, locks the core up;
// - exception entry, return, tail-chaining and late arrival cost what
//   cycle-charges.js says: a return into a pending exception enters it
//   without a full return and entry; an exception of higher priority found
//   before the first instruction of a handler just entered takes that entry's
//   frame over, and the one it displaced is pending again;
// - an exception return that pops an odd PC ignores bit 0, as the silicon
//   does (the architecture leaves it UNPREDICTABLE), with a warning once per
//   address (faults.js);
// - entry clears an interrupt's pending bit; the NVIC (models/ppb.js) is told
//   of every entry and return, and re-pends a line that is still high;
// - an NMI pended while the NMI handler runs waits until that handler returns;
// - SEV sets the event register of every core (this one included); exception
//   entry sets this core's; SCR.SLEEPONEXIT sleeps on return to thread mode;
// - MSR writes only the APSR flags of the xPSR; MRS reads the EPSR's Thumb
//   bit as 0; the unallocated hints execute as NOP;
// - an SVC that cannot be taken now (PRIMASK set, or the core already runs at
//   or above SVCall's priority) escalates to HardFault (decoder.js).
//
// Interrupt state changes (pending, enabled, priorities, PRIMASK, an exception
// return) set `interruptsUpdated`; the decoder looks for an exception to take
// only then, before the next instruction.

import { CpuFault, EXECUTE_NEVER } from '../bus.js';
import { charge } from '../cycle-charges.js';
import { installDecoder } from './decoder.js';
// Core 1's decoder is a second instance of the module: V8 compiles a function
// made once for its own closure variables (the core, its registers, its
// memories), and a function literal that makes a second closure loses that,
// which costs the run loop a fifth of its speed. Each core gets its own literal.
import { installDecoder as installDecoderCore1 } from './decoder.js?core1';

export const ENTRY_CYCLES = charge('exceptionEntry');
export const RETURN_CYCLES = charge('exceptionReturn');
export const TAIL_CHAIN_CYCLES = charge('tailChain');
export const LATE_ARRIVAL_CYCLES = charge('lateArrival');

export const EXC_NMI = 2;
export const EXC_HARDFAULT = 3;
export const EXC_SVCALL = 11;
export const EXC_PENDSV = 14;
export const EXC_SYSTICK = 15;
export const MODE_THREAD = 0;
export const MODE_HANDLER = 1;
export const THREAD_PRIORITY = 4; // below every configurable priority
const XPSR_T = 1 << 24;
const XPSR_ALIGN = 1 << 9; // the frame was aligned down by a word

const SYSM_MSP = 8;
const SYSM_PSP = 9;
const SYSM_PRIMASK = 16;
const SYSM_CONTROL = 20;
const SYSM_LAST_PSR = 7; // SYSm 0..7 select parts of the xPSR

const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;

/** BKPT with a debugger attached: the core halts before the instruction. */
export class DebugHalt {
  constructor(pc) {
    this.pc = pc;
  }
}

/** The core locked up: it executes nothing more until reset. */
export class Lockup {
  constructor(pc, message) {
    this.pc = pc;
    this.message = message;
  }
}

function excReturnValid(value) {
  // EXC_RETURN arrives without its top four bits.
  return value === 0x0ffffff1 || value === 0x0ffffff9 || value === 0x0ffffffd;
}

function lowestBit(mask) {
  return 31 - Math.clz32(mask & -mask);
}

const NO_HOOKS = Object.freeze({
  entered() {},
  returned() {},
  sleepOnExit: () => false,
  sendEvent() {},
  oddReturn() {},
  debuggerAttached: () => false,
});

export class CortexM0Plus {
  /**
   * @param {object} [options]
   * @param {number} [options.id]  CPUID as SIO reports it (0 or 1)
   * @param {object} [options.hooks]  what the core tells its surroundings: entered(n),
   *        returned(n), sleepOnExit(), sendEvent() (SEV: the other cores' event registers),
   *        oddReturn(target), debuggerAttached()
   */
  constructor({ id = 0, hooks = NO_HOOKS } = {}) {
    this.id = id;
    this.hooks = { ...NO_HOOKS, ...hooks };
    this.registers = new Uint32Array(16);
    this.N = false;
    this.Z = false;
    this.C = false;
    this.V = false;
    this.PM = false;
    this.SPSEL = 0;
    this.bankedSP = 0.5; // the stack pointer not selected now
    this.currentMode = MODE_THREAD;
    this.IPSR = 0;
    this.nPRIV = false;
    this.waiting = false;
    this.eventRegistered = false;
    this.cycles = 0.5;
    this.faultPc = 0.5; // the instruction a fault is blamed on
    // NVIC and SCB state (models/ppb.js reads and writes it)
    this.pendingInterrupts = 0.5;
    this.enabledInterrupts = 0.5;
    this.interruptPriorities = [0xffffffff, 0, 0, 0]; // lines at priority 0..3, one bit each
    this.pendingNMI = false;
    this.pendingPendSV = false;
    this.pendingSVCall = false;
    this.pendingSystick = false;
    this.VTOR = 0.5;
    this.SHPR2 = 0.5;
    this.SHPR3 = 0.5;
    this.interruptsUpdated = false;
    // The last exception entry, for late arrival and for the faults it may raise.
    this.entryCycles = -1;
    this.entryPc = 0.5;
    this.entryException = 0;
    this.lastFault = null; // { kind, message, pc, exception } of the last fault taken
    this.sleptOnExit = false; // the last sleep came from SCR.SLEEPONEXIT, not WFI/WFE
    this._tailChaining = false;
    this._checking = false;
    for (const f of ['bankedSP', 'cycles', 'faultPc', 'pendingInterrupts', 'enabledInterrupts', 'VTOR', 'SHPR2', 'SHPR3', 'entryPc']) {
      this[f] = 0;
    }
    // Bus accessors (the board's bus, or a test's); replaced by watchpoints.
    this.readUint32 = (address) => {
      throw new CpuFault('unmapped', `read at ${hex(address)} with no bus attached`, null, address >>> 0);
    };
    this.readUint16 = this.readUint32;
    this.readUint8 = this.readUint32;
    this.writeUint32 = this.readUint32;
    this.writeUint16 = this.readUint32;
    this.writeUint8 = this.readUint32;
    this.executeInstruction = null;
    this.runFast = null;
  }

  /**
   * Attach the decoder: `codeWindow` and `memory` as decoder.js says. Called
   * once the bus accessors are in place.
   */
  attach({ codeWindow = null, memory = null } = {}) {
    (this.id === 1 ? installDecoderCore1 : installDecoder)(this, { codeWindow, memory });
  }

  // --- registers ----------------------------------------------------------------

  get SP() {
    return this.registers[13];
  }

  set SP(value) {
    this.registers[13] = value & ~3;
  }

  get LR() {
    return this.registers[14];
  }

  set LR(value) {
    this.registers[14] = value;
  }

  get PC() {
    return this.registers[15];
  }

  set PC(value) {
    this.registers[15] = value;
  }

  get SPmain() {
    return this.SPSEL === 0 || this.currentMode === MODE_HANDLER ? this.registers[13] : this.bankedSP >>> 0;
  }

  set SPmain(value) {
    if (this.SPSEL === 0 || this.currentMode === MODE_HANDLER) this.registers[13] = value & ~3;
    else this.bankedSP = (value & ~3) >>> 0;
  }

  get SPprocess() {
    return this.SPSEL === 1 && this.currentMode === MODE_THREAD ? this.registers[13] : this.bankedSP >>> 0;
  }

  set SPprocess(value) {
    if (this.SPSEL === 1 && this.currentMode === MODE_THREAD) this.registers[13] = value & ~3;
    else this.bankedSP = (value & ~3) >>> 0;
  }

  /** Select the main (0) or process (1) stack pointer as the current one. */
  switchStack(spsel) {
    if (this.SPSEL === spsel) return;
    const current = this.registers[13];
    this.registers[13] = this.bankedSP;
    this.bankedSP = current;
    this.SPSEL = spsel;
  }

  get APSR() {
    return ((this.N ? 0x80000000 : 0) | (this.Z ? 0x40000000 : 0) | (this.C ? 0x20000000 : 0) | (this.V ? 0x10000000 : 0)) >>> 0;
  }

  set APSR(value) {
    this.N = !!(value & 0x80000000);
    this.Z = !!(value & 0x40000000);
    this.C = !!(value & 0x20000000);
    this.V = !!(value & 0x10000000);
  }

  /** xPSR as a debugger sees it: APSR, IPSR and the Thumb bit, always set on this core. */
  get xPSR() {
    return (this.APSR | XPSR_T | (this.IPSR & 0x3f)) >>> 0;
  }

  set xPSR(value) {
    this.APSR = value;
    this.IPSR = value & 0x3f;
  }

  get CONTROL() {
    return (this.SPSEL ? 2 : 0) | (this.nPRIV ? 1 : 0);
  }

  // --- priorities -------------------------------------------------------------------

  get svCallPriority() {
    return this.SHPR2 >>> 30;
  }

  /** Priority of exception `n`: NMI -2, HardFault -1, the rest 0..3 (4 for none). */
  exceptionPriority(n) {
    switch (n) {
      case EXC_NMI:
        return -2;
      case EXC_HARDFAULT:
        return -1;
      case EXC_SVCALL:
        return this.SHPR2 >>> 30;
      case EXC_PENDSV:
        return (this.SHPR3 >>> 22) & 3;
      case EXC_SYSTICK:
        return this.SHPR3 >>> 30;
      default: {
        if (n < 16) return THREAD_PRIORITY;
        const bit = 1 << (n - 16);
        const prios = this.interruptPriorities;
        for (let p = 0; p < 4; p++) if (prios[p] & bit) return p;
        return THREAD_PRIORITY;
      }
    }
  }

  /** Priority the core runs at, PRIMASK left aside. */
  executionPriority() {
    return this.currentMode === MODE_HANDLER ? this.exceptionPriority(this.IPSR) : THREAD_PRIORITY;
  }

  /**
   * The pending exception that would be taken first if nothing masked it:
   * { n, priority } with n 0 and priority 4 when none is pending. Equal
   * priorities go to the lower exception number.
   */
  highestPending() {
    if (this.pendingNMI) return { n: EXC_NMI, priority: -2 };
    let n = 0;
    let priority = THREAD_PRIORITY;
    if (this.pendingSVCall && this.exceptionPriority(EXC_SVCALL) < priority) {
      n = EXC_SVCALL;
      priority = this.exceptionPriority(EXC_SVCALL);
    }
    if (this.pendingPendSV && this.exceptionPriority(EXC_PENDSV) < priority) {
      n = EXC_PENDSV;
      priority = this.exceptionPriority(EXC_PENDSV);
    }
    if (this.pendingSystick && this.exceptionPriority(EXC_SYSTICK) < priority) {
      n = EXC_SYSTICK;
      priority = this.exceptionPriority(EXC_SYSTICK);
    }
    const external = this.pendingInterrupts & this.enabledInterrupts;
    if (external) {
      for (let p = 0; p < priority; p++) {
        const atLevel = external & this.interruptPriorities[p];
        if (atLevel) {
          n = 16 + lowestBit(atLevel);
          priority = p;
          break;
        }
      }
    }
    return { n, priority };
  }

  inFixedPriorityHandler() {
    return this.currentMode === MODE_HANDLER && (this.IPSR === EXC_NMI || this.IPSR === EXC_HARDFAULT);
  }

  // --- special registers (MRS, MSR) -----------------------------------------------

  readSpecialRegister(sysm) {
    if (sysm <= SYSM_LAST_PSR) return ((sysm & 4 ? 0 : this.APSR) | (sysm & 1 ? this.IPSR : 0)) >>> 0;
    switch (sysm) {
      case SYSM_MSP:
        return this.SPmain >>> 0;
      case SYSM_PSP:
        return this.SPprocess >>> 0;
      case SYSM_PRIMASK:
        return this.PM ? 1 : 0;
      case SYSM_CONTROL:
        return this.CONTROL;
      default:
        return 0;
    }
  }

  writeSpecialRegister(sysm, value) {
    if (sysm <= SYSM_LAST_PSR) {
      if (!(sysm & 4)) this.APSR = value;
      return;
    }
    if (this.nPRIV && this.currentMode === MODE_THREAD) return; // unprivileged: ignored
    switch (sysm) {
      case SYSM_MSP:
        this.SPmain = value;
        return;
      case SYSM_PSP:
        this.SPprocess = value;
        return;
      case SYSM_PRIMASK:
        this.PM = !!(value & 1);
        this.interruptsUpdated = true;
        return;
      case SYSM_CONTROL:
        this.nPRIV = !!(value & 1);
        if (this.currentMode === MODE_THREAD) this.switchStack((value >> 1) & 1);
        return;
      default:
    }
  }

  // --- exceptions --------------------------------------------------------------------

  /**
   * Take the highest pending exception if it preempts what runs. Returns true
   * when an exception was entered. Called only when the interrupt state has
   * changed (interruptsUpdated), never once per instruction.
   */
  checkForInterrupts() {
    this.interruptsUpdated = false;
    const { n, priority } = this.highestPending();
    if (n === 0) return false;
    // The NMI handler itself cannot be preempted by a second NMI.
    if (n === EXC_NMI && this.currentMode === MODE_HANDLER && this.IPSR === EXC_NMI) return false;
    const running = this.PM ? Math.min(0, this.executionPriority()) : this.executionPriority();
    if (!(priority < running)) return false;
    this.interruptsUpdated = true; // looked at again before the handler's first instruction
    this._checking = true;
    try {
      this.exceptionEntry(n);
    } finally {
      this._checking = false;
    }
    return true;
  }

  _clearPending(n) {
    if (n >= 16) this.pendingInterrupts = (this.pendingInterrupts & ~(1 << (n - 16))) >>> 0;
    else if (n === EXC_NMI) this.pendingNMI = false;
    else if (n === EXC_SVCALL) this.pendingSVCall = false;
    else if (n === EXC_PENDSV) this.pendingPendSV = false;
    else if (n === EXC_SYSTICK) this.pendingSystick = false;
  }

  /** Enter exception `n`: stack the frame, switch to handler mode, read the vector. */
  exceptionEntry(n) {
    if (this._lateArrival()) {
      this._takeOver(n);
      return;
    }
    const lockedBefore = this.inFixedPriorityHandler();
    const mode = this.currentMode;
    const spsel = this.SPSEL;
    const returnAddress = this.registers[15];
    const sp = this.registers[13];
    const align = sp & 4 ? XPSR_ALIGN : 0;
    const frame = ((sp - 0x20) & ~4) >>> 0;
    const psr = (this.APSR | XPSR_T | (this.IPSR & 0x3f) | align) >>> 0;
    const regs = this.registers;
    const saved = [regs[0], regs[1], regs[2], regs[3], regs[12], regs[14]];
    regs[13] = frame; // SP moves first: a stacking fault leaves it there
    try {
      this.writeUint32(frame, saved[0]);
      this.writeUint32(frame + 4, saved[1]);
      this.writeUint32(frame + 8, saved[2]);
      this.writeUint32(frame + 12, saved[3]);
      this.writeUint32(frame + 16, saved[4]);
      this.writeUint32(frame + 20, saved[5]);
      this.writeUint32(frame + 24, returnAddress);
      this.writeUint32(frame + 28, psr);
    } catch (e) {
      if (!(e instanceof CpuFault)) throw e;
      this._failedStacking(n, mode, spsel, lockedBefore, e);
      return;
    }
    this.LR = mode === MODE_HANDLER ? 0xfffffff1 : spsel ? 0xfffffffd : 0xfffffff9;
    this.currentMode = MODE_HANDLER;
    this.switchStack(0);
    this.IPSR = n;
    this._clearPending(n);
    this.eventRegistered = true;
    let vector;
    try {
      vector = this.readUint32((this.VTOR + 4 * n) >>> 0);
    } catch (e) {
      if (!(e instanceof CpuFault)) throw e;
      const message = `${e.message} while reading vector ${n}`;
      if (lockedBefore || n === EXC_NMI || n === EXC_HARDFAULT) throw new Lockup(this.PC, message);
      this.lastFault = { kind: 'stacking', message, pc: this.PC, exception: this.IPSR };
      this.IPSR = EXC_HARDFAULT;
      vector = this._hardFaultVector(message);
      n = EXC_HARDFAULT;
    }
    this.cycles += this._tailChaining ? TAIL_CHAIN_CYCLES : ENTRY_CYCLES;
    this._entered(n, vector);
  }

  _hardFaultVector(message) {
    try {
      return this.readUint32((this.VTOR + 4 * EXC_HARDFAULT) >>> 0);
    } catch (e) {
      if (!(e instanceof CpuFault)) throw e;
      throw new Lockup(this.PC, `${message}, then ${e.message} while reading the HardFault vector`);
    }
  }

  // Stacking failed: HardFault is still entered where it can be, without a
  // frame for what it interrupted.
  _failedStacking(n, mode, spsel, lockedBefore, fault) {
    const message = `${fault.message} while stacking the frame for exception ${n}`;
    if (lockedBefore) throw new Lockup(this.PC, message);
    this.lastFault = { kind: 'stacking', message, pc: this.PC, exception: this.IPSR };
    this.LR = mode === MODE_HANDLER ? 0xfffffff1 : spsel ? 0xfffffffd : 0xfffffff9;
    this.currentMode = MODE_HANDLER;
    this.switchStack(0);
    this._clearPending(n);
    this.IPSR = EXC_HARDFAULT;
    this.eventRegistered = true;
    const vector = this._hardFaultVector(message);
    this.cycles += this._tailChaining ? TAIL_CHAIN_CYCLES : ENTRY_CYCLES;
    this._entered(EXC_HARDFAULT, vector);
  }

  // The handler of `n` is about to start at `vector`.
  _entered(n, vector) {
    this.hooks.entered(n);
    this.registers[15] = vector & ~1;
    this.entryCycles = this.cycles;
    this.entryPc = this.registers[15];
    this.entryException = n;
    if (!(vector & 1)) {
      throw new CpuFault('invalid-state', `vector ${n} holds ${hex(vector)}, without the Thumb bit`, this.registers[15]);
    }
    if (this.registers[15] >= EXECUTE_NEVER) {
      throw new CpuFault('execute-never', `instruction fetch from ${hex(this.registers[15])}, an execute-never region`, this.registers[15]);
    }
  }

  // An asynchronous exception found pending before the first instruction of
  // the handler just entered arrived while that entry stacked its frame.
  _lateArrival() {
    if (!this._checking || this._tailChaining || this.currentMode !== MODE_HANDLER) return false;
    if (this.cycles !== this.entryCycles || this.registers[15] !== this.entryPc || this.IPSR !== this.entryException) return false;
    const n = this.IPSR;
    return n === EXC_SVCALL || n === EXC_PENDSV || n === EXC_SYSTICK || n >= 16;
  }

  // Late arrival: exception `n` takes over the frame just stacked; the one it
  // displaces is pending again and will be tail-chained.
  _takeOver(n) {
    const displaced = this.IPSR;
    if (displaced >= 16) this.pendingInterrupts = (this.pendingInterrupts | (1 << (displaced - 16))) >>> 0;
    else if (displaced === EXC_SVCALL) this.pendingSVCall = true;
    else if (displaced === EXC_PENDSV) this.pendingPendSV = true;
    else this.pendingSystick = true;
    this.hooks.returned(displaced, true);
    this.IPSR = n;
    this._clearPending(n);
    this.eventRegistered = true;
    this.cycles += LATE_ARRIVAL_CYCLES;
    this._entered(n, this.readUint32((this.VTOR + 4 * n) >>> 0));
  }

  /** Exception return with EXC_RETURN `value` (top four bits cleared). */
  exceptionReturn(value) {
    if (!excReturnValid(value)) {
      throw new CpuFault('exc-return', `exception return with invalid EXC_RETURN ${hex(value | 0xf0000000)}`);
    }
    const from = this.IPSR;
    const toProcess = (value & 0xf) === 0xd;
    const frame = toProcess ? this.SPprocess : this.SPmain;
    // The whole frame is read before any state changes, so a fault while
    // unstacking leaves the core as it was (and is blamed on the returning
    // instruction).
    let words;
    try {
      const psr = this.readUint32((frame + 0x1c) >>> 0);
      words = [0, 4, 8, 12, 16, 20, 24].map((o) => this.readUint32((frame + o) >>> 0));
      words.push(psr);
    } catch (e) {
      if (e instanceof CpuFault) e.unstacking = true;
      throw e;
    }
    const psr = words[7];
    const regs = this.registers;
    this.currentMode = (value & 0xf) === 0x1 ? MODE_HANDLER : MODE_THREAD;
    this.switchStack(toProcess ? 1 : 0);
    regs[0] = words[0];
    regs[1] = words[1];
    regs[2] = words[2];
    regs[3] = words[3];
    regs[12] = words[4];
    regs[14] = words[5];
    const target = words[6];
    regs[13] = ((frame + 0x20) | (psr & XPSR_ALIGN ? 4 : 0)) >>> 0;
    this.APSR = psr;
    this.IPSR = psr & 0x3f;
    regs[15] = target & ~1;
    if (target & 1) this.hooks.oddReturn(target);
    this.hooks.returned(from, false);
    this.interruptsUpdated = true;
    if (!(psr & XPSR_T)) {
      this.cycles += RETURN_CYCLES;
      throw new CpuFault('invalid-state', `exception return to ${hex(regs[15])} with the Thumb bit clear in the stacked xPSR`, regs[15]);
    }
    // Tail-chaining: a pending exception that the returned-to context would
    // take is entered at once. The frame just read is stacked again at the
    // same place with the same words, which is what leaving it there gives.
    this._tailChaining = true;
    let chained;
    try {
      chained = this.checkForInterrupts();
    } finally {
      this._tailChaining = false;
    }
    if (chained) return;
    this.cycles += RETURN_CYCLES;
    if (this.currentMode === MODE_THREAD && this.hooks.sleepOnExit()) {
      this.waiting = true;
      this.sleptOnExit = true;
    }
  }

  /** BX, BLX and POP {pc}: an EXC_RETURN in handler mode returns; bit 0 clear is ARM state. */
  BXWritePC(address) {
    if (this.currentMode === MODE_HANDLER && address >>> 28 === 0xf) {
      this.exceptionReturn(address & 0x0fffffff);
      return;
    }
    this.registers[15] = address & ~1;
    if (!(address & 1)) throw armState(address);
  }
}

export function armState(address) {
  return new CpuFault('invalid-state', `branch to ${hex(address)} with bit 0 clear: the core has no ARM state`, (address & ~1) >>> 0);
}
