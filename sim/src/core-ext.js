// Exception behaviour of the Cortex-M0+ where the package's core stops short of
// the ARMv6-M architecture:
//
// - every precise fault (bus error, unaligned access, fetch from an
//   execute-never region, undefined or UDF instruction, a branch to ARM state,
//   an invalid EXC_RETURN, BKPT with no debugger attached) takes HardFault,
//   with the faulting instruction as the stacked PC and no register written;
// - a fault (or BKPT without debugger) while HardFault or NMI is active, and a
//   failed exception entry from there, lock the core up;
// - a fault while stacking an exception frame (bad stack pointer) still
//   enters HardFault, with the frame lost;
// - exception entry, return, tail-chaining and late arrival cost what
//   cycle-charges.js says: a return into a pending exception enters it
//   without a full return and entry; an exception of higher priority that
//   arrives during an entry takes that entry's frame over, and the one it
//   displaced is tail-chained after it;
// - an exception return that pops an odd PC ignores bit 0, as the silicon
//   does (the architecture leaves it UNPREDICTABLE), with a warning once per
//   address;
// - entry clears the interrupt's pending bit, return re-pends a line that is
//   still high (see the NVIC in models/ppb.js);
// - SEV sets the event register; SCR.SLEEPONEXIT sleeps on return to thread mode;
// - an NMI pended while the NMI handler runs waits until that handler returns;
// - MRS and MSR treat the program status registers as ARMv6-M does: MSR writes
//   only the APSR flags, MRS reads the EPSR's Thumb bit as 0;
// - the unallocated hints (0xBF50..0xBFF0) execute as NOP;
// - a POP {..., pc} whose PC word cannot be read leaves SP as it was.
//
// Faults are thrown as CpuFault from wherever they are detected (the bus, the
// hooks below) and caught by the run loop outside its inner loop, so they cost
// nothing while none happens.

import { CpuFault, EXECUTE_NEVER, ROM_SIZE, SRAM_BASE, SRAM_END, XIP_BASE, XIP_WINDOW } from './bus.js';
import { SCR_SLEEPONEXIT } from './models/ppb.js';
import { installFastPath } from './fast-path.js';
import { charge } from './cycle-charges.js';
import { restoreCoreState, saveCoreState } from './core-state.js';

export const ENTRY_CYCLES = charge('exceptionEntry');
export const RETURN_CYCLES = charge('exceptionReturn');
export const TAIL_CHAIN_CYCLES = charge('tailChain');
export const LATE_ARRIVAL_CYCLES = charge('lateArrival');

const EXC_NMI = 2;
const EXC_HARDFAULT = 3;
const EXC_SVCALL = 11;
const EXC_PENDSV = 14;
const EXC_SYSTICK = 15;
const MODE_THREAD = 0;
const MODE_HANDLER = 1;
const SP_MAIN = 0;
const XPSR_T = 1 << 24;
const SYSM_LAST_PSR = 7; // SYSm 0..7 select parts of the xPSR

// POP with PC in the list: 1011 110 1 rrrrrrrr
const isPopPc = (op) => op >>> 8 === 0xbd;
// Hints 1011 1111 opA 0000 with opA above SEV's 0100 are unallocated: NOPs.
const isUnallocatedHint = (op) => (op & 0xff0f) === 0xbf00 && op > 0xbf40;

function bitCount(value) {
  let n = 0;
  for (let v = value; v; v &= v - 1) n++;
  return n;
}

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

export class CoreExt {
  /**
   * @param {object} board  rp2040, ppb, bus and models, symbols,
   *                        debuggerAttached and note(component, message)
   */
  constructor(board) {
    this.board = board;
    const core = board.rp2040.core;
    this.core = core;
    this.entryCycles = -1; // core.cycles right after the last exception entry
    this.entryPc = 0;
    this.entryException = 0;
    this.lastFault = null; // { kind, message, pc, exception } of the last fault taken
    this.lastLockup = null;
    this.sleptOnExit = false; // the last sleep came from SCR.SLEEPONEXIT, not WFI/WFE
    this.oddReturns = new Set(); // odd return addresses already warned about
    this._checking = false; // inside the core's check for a pending exception
    this._tailChaining = false; // that check is made by an exception return
    CoreExt._settleFields(core);
    this._install();
  }

  /** Forget the last run's exceptions (the cycle counter starts again at 0). */
  powerOn() {
    this.entryCycles = -1;
    this.entryPc = 0;
    this.entryException = 0;
    this.lastFault = null;
    this.lastLockup = null;
    this.sleptOnExit = false;
  }

  _install() {
    const ext = this;
    const core = this.core;
    const board = this.board;
    const { rp2040 } = board;
    const cpu = board.bus.cpu;

    // Bus: the core's own accessors skip the package's chip object.
    core.readUint32 = cpu.read32;
    core.readUint16 = cpu.read16;
    core.readUint8 = cpu.read8;
    core.writeUint32 = cpu.write32;
    core.writeUint16 = cpu.write16;
    core.writeUint8 = cpu.write8;

    const originalEntry = core.exceptionEntry;
    const originalReturn = core.exceptionReturn;
    core.exceptionEntry = (n) => ext._entry(originalEntry, n);
    core.exceptionReturn = (value) => ext._return(originalReturn, value);
    core.setInterrupt = (line, level) => board.ppb.setIrq(line, level);
    rp2040.setInterrupt = core.setInterrupt;

    core.BXWritePC = (address) => {
      if (core.currentMode === MODE_HANDLER && address >>> 28 === 0xf) {
        core.exceptionReturn(address & 0x0fffffff);
        return;
      }
      core.PC = address & ~1;
      if (!(address & 1)) throw ext._armState(address);
    };

    // The package reports BL and BLX here; BLX to an even address leaves Thumb state.
    core.blTaken = (c, blx) => {
      if (!blx) return;
      const blxAt = (core.LR & ~1) - 2;
      const rm = (board.bus.debugRead8(blxAt) >>> 3) & 0xf;
      if (rm !== 14 && !(core.registers[rm] & 1)) throw ext._armState(core.registers[rm]);
    };

    // BKPT and UDF: the package has already moved the PC past the first halfword.
    rp2040.onBreak = (code) => {
      const at = (core.PC - 2) >>> 0;
      const opcode = board.bus.debugRead8(at + 1);
      if (opcode === 0xbe) {
        if (board.debuggerAttached) throw new DebugHalt(at);
        throw new CpuFault('bkpt', `BKPT #${code} with no debugger attached`);
      }
      throw new CpuFault('udf', `permanently undefined instruction UDF #${code}`);
    };

    // The package takes a pending NMI whatever runs; the NMI handler itself
    // cannot be preempted by a second one. Called only when the interrupt
    // state has changed, never once per instruction.
    const originalCheck = core.checkForInterrupts;
    core.checkForInterrupts = () => {
      const heldNmi = core.pendingNMI && core.currentMode === MODE_HANDLER && core.IPSR === EXC_NMI;
      if (heldNmi) core.pendingNMI = false;
      ext._checking = true;
      try {
        return originalCheck.call(core);
      } finally {
        ext._checking = false;
        if (heldNmi) core.pendingNMI = true;
      }
    };

    // MRS/MSR with SYSm 0..7: bit 0 selects IPSR, bit 1 EPSR (reads as 0),
    // bit 2 clear selects APSR. Only the APSR flags are writable.
    const originalReadSpecial = core.readSpecialRegister;
    const originalWriteSpecial = core.writeSpecialRegister;
    core.readSpecialRegister = (sysm) => {
      if (sysm > SYSM_LAST_PSR) return originalReadSpecial.call(core, sysm);
      return ((sysm & 4 ? 0 : core.APSR) | (sysm & 1 ? core.IPSR : 0)) >>> 0;
    };
    core.writeSpecialRegister = (sysm, value) => {
      if (sysm > SYSM_LAST_PSR) return originalWriteSpecial.call(core, sysm, value);
      if (!(sysm & 4)) core.APSR = value;
      return undefined;
    };

    let hintExecuted = false; // the package follows its warning with an "Opcode:" line
    rp2040.logger = {
      debug() {},
      info(component, message) {
        if (message === 'SEV') core.eventRegistered = true; // one core: SEV signals itself
      },
      warn(component, message) {
        const m = /^Warning: Instruction at ([0-9a-f]+) is not implemented/.exec(message);
        if (m) {
          const at = parseInt(m[1], 16);
          if (isUnallocatedHint(board.bus.debugRead8(at) | (board.bus.debugRead8(at + 1) << 8))) {
            hintExecuted = true;
            return;
          }
          throw ext._undefined(at);
        }
        if (hintExecuted && message.startsWith('Opcode:')) {
          hintExecuted = false;
          return;
        }
        board.note(component, message);
      },
      error(component, message) {
        board.note(component, message);
      },
    };

    // The frequent instructions are decoded by a short function of ours; the
    // rest, and every instruction after a change of interrupt state, by the
    // package.
    installFastPath(core, {
      codeWindow: (address) => ext._codeWindow(address),
      memory: { ...cpu, sram8: board.bus.sram, sram16: board.bus.sram16, sram32: board.bus.sram32 },
    });
  }

  // Where instructions can be fetched from memory directly: ROM, SRAM, and
  // the XIP window while the flash answers reads (see bus.js).
  _codeWindow(address) {
    const bus = this.board.bus;
    const w = (this._windows ??= { rom: { data: null }, sram: null, flash: null });
    if (address < ROM_SIZE) {
      if (!this.board.bootrom) this.board.noteStandInRomUse('call', address);
      const rom = bus.rom32;
      if (w.rom.data?.buffer !== rom.buffer) {
        w.rom = { base: 0, end: ROM_SIZE, data: new Uint16Array(rom.buffer, rom.byteOffset, ROM_SIZE >> 1) };
      }
      return w.rom;
    }
    if (address >= SRAM_BASE && address < SRAM_END) {
      w.sram ??= { base: SRAM_BASE, end: SRAM_END, data: bus.sram16 };
      return w.sram;
    }
    if (address >= XIP_BASE && address < XIP_BASE + XIP_WINDOW && bus.xip.xipReady) {
      const base = (address & ~bus.flashMask) >>> 0;
      if (w.flash?.base !== base) w.flash = { base, end: base + bus.flash.length, data: bus.flash16 };
      return w.flash;
    }
    return null;
  }

  _armState(address) {
    return new CpuFault(
      'invalid-state',
      `branch to ${hex(address)} with bit 0 clear: the core has no ARM state`,
      (address & ~1) >>> 0,
    );
  }

  _undefined(at) {
    const bus = this.board.bus;
    const op = bus.debugRead8(at) | (bus.debugRead8(at + 1) << 8);
    const wide = op >>> 11 === 0b11101 || op >>> 11 === 0b11110 || op >>> 11 === 0b11111;
    const op2 = wide ? bus.debugRead8(at + 2) | (bus.debugRead8(at + 3) << 8) : null;
    const text = op2 === null ? op.toString(16).padStart(4, '0') : `${op.toString(16).padStart(4, '0')} ${op2.toString(16).padStart(4, '0')}`;
    return new CpuFault('undefined', `undefined instruction ${text}`);
  }

  // Fields that will hold numbers beyond the small-integer range (cycle
  // counts, 32-bit masks, addresses) are made floating-point fields now, and
  // the fields our layer adds exist from the start: a field that changes its
  // kind later gives the core object a new shape, which throws the compiled
  // decoder away in the middle of a run.
  static _settleFields(core) {
    core.faultPc = 0; // the instruction a fault is blamed on (see fast-path.js)
    for (const field of ['faultPc', 'cycles', 'pendingInterrupts', 'enabledInterrupts', 'VTOR', 'SHPR2', 'SHPR3', 'bankedSP']) {
      const value = core[field];
      core[field] = 0.5;
      core[field] = value;
    }
  }

  static inFixedPriorityHandler(core) {
    return core.currentMode === MODE_HANDLER && (core.IPSR === EXC_NMI || core.IPSR === EXC_HARDFAULT);
  }

  // --- exception entry and return --------------------------------------------

  _entry(original, n) {
    const core = this.core;
    if (this._lateArrival()) {
      this._takeOver(n);
      return;
    }
    const before = { ipsr: core.IPSR, mode: core.currentMode, spsel: core.SPSEL };
    const lockedBefore = CoreExt.inFixedPriorityHandler(core);
    try {
      original.call(core, n);
    } catch (e) {
      if (!(e instanceof CpuFault)) throw e;
      this._failedEntry(n, before, lockedBefore, e);
      n = EXC_HARDFAULT;
    }
    core.cycles += this._tailChaining ? TAIL_CHAIN_CYCLES : ENTRY_CYCLES;
    this._entered(n, core.PC);
  }

  // The handler of `n` is about to start at `vector`.
  _entered(n, vector) {
    const core = this.core;
    this.board.ppb.entered(n);
    core.PC = vector & ~1;
    this.entryCycles = core.cycles;
    this.entryPc = core.PC;
    this.entryException = n;
    if (!(vector & 1)) {
      throw new CpuFault('invalid-state', `vector ${n} holds ${hex(vector)}, without the Thumb bit`, core.PC);
    }
    if (core.PC >= EXECUTE_NEVER) {
      throw new CpuFault('execute-never', `instruction fetch from ${hex(core.PC)}, an execute-never region`, core.PC);
    }
  }

  // An asynchronous exception found pending before the first instruction of
  // the handler just entered arrived while that entry stacked its frame.
  _lateArrival() {
    const core = this.core;
    if (!this._checking || this._tailChaining || core.currentMode !== MODE_HANDLER) return false;
    if (core.cycles !== this.entryCycles || core.PC !== this.entryPc || core.IPSR !== this.entryException) return false;
    const n = core.IPSR;
    return n === EXC_SVCALL || n === EXC_PENDSV || n === EXC_SYSTICK || n >= 16;
  }

  // Late arrival: exception `n` takes over the frame just stacked; the one it
  // displaces is pending again and will be tail-chained.
  _takeOver(n) {
    const core = this.core;
    const displaced = core.IPSR;
    if (displaced >= 16) {
      const bit = (1 << (displaced - 16)) >>> 0;
      core.pendingInterrupts = (core.pendingInterrupts | bit) >>> 0;
      this.board.ppb.active = (this.board.ppb.active & ~bit) >>> 0;
    } else if (displaced === EXC_SVCALL) core.pendingSVCall = true;
    else if (displaced === EXC_PENDSV) core.pendingPendSV = true;
    else core.pendingSystick = true;
    core.IPSR = n;
    core.eventRegistered = true;
    core.cycles += LATE_ARRIVAL_CYCLES;
    this._entered(n, core.readUint32((core.VTOR + 4 * n) >>> 0));
  }

  // Stacking or the vector read failed. Where the architecture allows it the
  // core still enters HardFault, without a frame for what it interrupted.
  _failedEntry(n, before, lockedBefore, fault) {
    const core = this.core;
    const stacked = core.IPSR === n && core.currentMode === MODE_HANDLER;
    const what = stacked ? `reading vector ${n}` : `stacking the frame for exception ${n}`;
    const message = `${fault.message} while ${what}`;
    if (lockedBefore || (stacked && (n === EXC_NMI || n === EXC_HARDFAULT))) {
      throw new Lockup(core.PC, message);
    }
    this.lastFault = { kind: 'stacking', message, pc: core.PC, exception: before.ipsr };
    if (!stacked) {
      core.LR = before.mode === MODE_HANDLER ? 0xfffffff1 : before.spsel ? 0xfffffffd : 0xfffffff9;
      core.currentMode = MODE_HANDLER;
      core.switchStack(SP_MAIN);
    }
    core.IPSR = EXC_HARDFAULT;
    core.eventRegistered = true;
    try {
      core.PC = core.readUint32((core.VTOR + 4 * EXC_HARDFAULT) >>> 0);
    } catch (e) {
      if (!(e instanceof CpuFault)) throw e;
      throw new Lockup(core.PC, `${message}, then ${e.message} while reading the HardFault vector`);
    }
  }

  _return(original, value) {
    const core = this.core;
    if (!excReturnValid(value)) {
      throw new CpuFault('exc-return', `exception return with invalid EXC_RETURN ${hex(value | 0xf0000000)}`);
    }
    const from = core.IPSR;
    // A fault while unstacking is blamed on the returning instruction, with the
    // core as it was before the return (the stacked xPSR is read first, so a
    // bad stack pointer usually faults before any state has changed).
    const frame = (value & 0xf) === 0xd ? core.SPprocess : core.SPmain;
    const saved = this.saveState();
    let psr;
    try {
      psr = core.readUint32((frame + 0x1c) >>> 0);
      original.call(core, value);
    } catch (e) {
      this.restoreState(saved);
      if (e instanceof CpuFault) e.unstacking = true;
      throw e;
    }
    const target = core.PC >>> 0;
    core.PC &= ~1;
    if (target & 1) this._warnOddReturn(target);
    this.board.ppb.returned(from);
    if (!(psr & XPSR_T)) {
      core.cycles += RETURN_CYCLES;
      throw new CpuFault('invalid-state', `exception return to ${hex(core.PC)} with the Thumb bit clear in the stacked xPSR`, core.PC);
    }
    // Tail-chaining: a pending exception that the returned-to context would
    // take is entered at once. The frame just read is stacked again at the
    // same place with the same words, which is what leaving it there gives.
    this._tailChaining = true;
    let chained;
    try {
      chained = core.checkForInterrupts();
    } finally {
      this._tailChaining = false;
    }
    if (chained) return;
    core.cycles += RETURN_CYCLES;
    if (core.currentMode === MODE_THREAD && this.board.ppb.scr & SCR_SLEEPONEXIT) {
      core.waiting = true;
      this.sleptOnExit = true;
    }
  }

  _warnOddReturn(target) {
    if (this.oddReturns.has(target)) return;
    this.oddReturns.add(target);
    const name = this.board.symbols?.describe?.(target & ~1);
    const where = name ? `${hex(target)} (${name})` : hex(target);
    process.stderr.write(
      `kavu-sim: warning: an exception return popped the odd PC ${where}; bit 0 is ignored, as the chip does. ` +
        'The stacked return address should be even: check the code that built or changed the exception frame\n',
    );
  }

  // --- faults -------------------------------------------------------------------

  /**
   * Handle something thrown while the core executed the instruction at `pc`.
   * Returns a stop ({ reason, pc, message }) or null when execution goes on.
   */
  handleThrow(e, pc) {
    if (e instanceof CpuFault) {
      // An exception entered within this very step: the instruction that
      // faulted is the handler's first one.
      const at = (e.pc ?? (this.core.cycles === this.entryCycles ? this.entryPc : pc)) >>> 0;
      this._undoPopStackPointer(e, at);
      return this.fault(e, at);
    }
    if (e instanceof DebugHalt) {
      this.core.PC = e.pc;
      return { reason: 'halt', pc: e.pc };
    }
    if (e instanceof Lockup) return this.lockup(e.pc, e.message);
    throw e;
  }

  // The package's POP moves SP past the whole list before it reads the PC
  // word. When that read fails the instruction has not happened, and the
  // frame must go below the stack as it was. A failed read of the PC word is
  // the only fault of a POP at SP - 4 once SP has moved; earlier words fault
  // at or above the unmoved SP.
  _undoPopStackPointer(fault, at) {
    if (fault.address === null || fault.unstacking) return;
    const core = this.core;
    const bus = this.board.bus;
    let op;
    try {
      op = bus.debugRead8(at) | (bus.debugRead8(at + 1) << 8);
    } catch {
      return;
    }
    if (!isPopPc(op) || fault.address !== (core.SP - 4) >>> 0) return;
    core.SP = (core.SP - 4 * (bitCount(op & 0xff) + 1)) >>> 0;
  }

  /** Take HardFault for `fault` at instruction `pc`, or lock up. */
  fault(fault, pc) {
    const core = this.core;
    core.PC = pc;
    core.waiting = false;
    if (CoreExt.inFixedPriorityHandler(core)) {
      const where = core.IPSR === EXC_NMI ? 'NMI' : 'HardFault';
      return this.lockup(pc, `${fault.message} in the ${where} handler`);
    }
    this.lastFault = { kind: fault.kind, message: this._withXipDiagnosis(pc, fault.message), pc, exception: core.IPSR };
    try {
      core.exceptionEntry(EXC_HARDFAULT);
    } catch (e) {
      return this.handleThrow(e, core.PC);
    }
    // The run loop, left for the fault, has not seen the handler's address yet.
    if (this.board.isBreakpoint(core.PC)) return { reason: 'breakpoint', pc: core.PC };
    return null;
  }

  lockup(pc, message) {
    this.core.waiting = false;
    return { reason: 'lockup', pc, message: this._withXipDiagnosis(pc, message) };
  }

  // Code or vectors in flash that cannot be fetched come back as garbage; say
  // why the flash does not answer.
  _withXipDiagnosis(pc, message) {
    const ssi = this.board.models.ssi;
    const inXip = (a) => a >= XIP_BASE && a < XIP_BASE + XIP_WINDOW;
    if (!ssi || ssi.xipReady || typeof ssi.xipDiagnosis !== 'function') return message;
    if (!inXip(pc) && !inXip(this.core.VTOR)) return message;
    return `${message}; ${ssi.xipDiagnosis()}`;
  }

  // --- core state ---------------------------------------------------------------

  saveState() {
    return saveCoreState(this.core);
  }

  restoreState(state) {
    restoreCoreState(this.core, state);
  }
}
