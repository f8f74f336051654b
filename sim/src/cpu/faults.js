// A core on the board: its bus, its NVIC, and what happens when it faults.
// Faults are thrown as CpuFault from wherever they are detected (the bus, the
// decoder, the exception model) and caught by the run loop outside its inner
// loop, so they cost nothing while none happens; handleThrow() then takes
// HardFault with the faulting instruction as the stacked PC, or locks the
// core up where no handler can be taken (a fault in HardFault or NMI).

import { CpuFault, ROM_SIZE, SRAM_BASE, SRAM_END, XIP_BASE, XIP_WINDOW } from '../bus.js';
import { SCR_SLEEPONEXIT } from '../models/ppb.js';
import { CortexM0Plus, DebugHalt, EXC_HARDFAULT, EXC_NMI, Lockup } from './core.js';
import { restoreCoreState, saveCoreState } from './state.js';

export { DebugHalt, Lockup };

const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;

export class CoreFaults {
  /**
   * A core of `board` with CPUID `id`: built, wired to the bus and to its
   * system control space `ppb` (set later with attachPpb).
   * @param {object} board  bus, models, symbols, debuggerAttached, cores
   */
  constructor(board, id) {
    this.board = board;
    this.id = id;
    this.ppb = null;
    this.lastLockup = null;
    this.oddReturns = new Set(); // odd return addresses already warned about
    const ext = this;
    const core = new CortexM0Plus({
      id,
      hooks: {
        entered: (n) => ext.ppb.entered(n),
        returned: (n, displaced) => ext.ppb.returned(n, displaced),
        sleepOnExit: () => (ext.ppb.scr & SCR_SLEEPONEXIT) !== 0,
        sendEvent: () => board.sendEvent(id),
        oddReturn: (target) => ext._warnOddReturn(target),
        debuggerAttached: () => board.debuggerAttached,
      },
    });
    this.core = core;
    this.lastFault = null;
    const cpu = board.bus.cpu;
    core.readUint32 = cpu.read32;
    core.readUint16 = cpu.read16;
    core.readUint8 = cpu.read8;
    core.writeUint32 = cpu.write32;
    core.writeUint16 = cpu.write16;
    core.writeUint8 = cpu.write8;
    core.attach({
      codeWindow: (address) => ext._codeWindow(address),
      memory: { ...cpu, sram8: board.bus.sram, sram16: board.bus.sram16, sram32: board.bus.sram32, xip: board.bus.xip },
    });
  }

  attachPpb(ppb) {
    this.ppb = ppb;
  }

  // --- the debugger's view of this core (board-api.js and run-loop.js do the work) ---

  /** Register `name` (r0..r12, sp, lr, pc, xpsr, msp, psp, primask, control). */
  reg(name) {
    return this.board.reg(name, this.id);
  }

  setReg(name, value) {
    this.board.setReg(name, value, this.id);
  }

  /** One instruction of this core; the other core follows its cycle count. */
  step() {
    return this.board.stepCore(this.id);
  }

  /** Held as by a debugger (nothing executes; a step still does), or let go. */
  halt(halted = true) {
    this.board.haltCore(this.id, halted);
  }

  /** { kind, message, pc, exception } of the last fault taken (the core keeps it). */
  get lastFault() {
    return this.core.lastFault;
  }

  set lastFault(value) {
    this.core.lastFault = value;
  }

  get entryCycles() {
    return this.core.entryCycles;
  }

  get entryPc() {
    return this.core.entryPc;
  }

  get sleptOnExit() {
    return this.core.sleptOnExit;
  }

  set sleptOnExit(value) {
    this.core.sleptOnExit = value;
  }

  /** Forget the last run's exceptions (the cycle counter starts again at 0). */
  powerOn() {
    const core = this.core;
    core.entryCycles = -1;
    core.entryPc = 0;
    core.entryException = 0;
    core.sleptOnExit = false;
    this.lastFault = null;
    this.lastLockup = null;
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
      if (w.flash?.base !== base) w.flash = { base, end: base + bus.flash.length, data: bus.flash16, flash: true };
      return w.flash;
    }
    return null;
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
    const core = this.core;
    if (e instanceof CpuFault) {
      // An exception entered within this very step: the instruction that
      // faulted is the handler's first one.
      const at = (e.pc ?? (core.cycles === core.entryCycles ? core.entryPc : pc)) >>> 0;
      return this.fault(e, at);
    }
    if (e instanceof DebugHalt) {
      core.PC = e.pc;
      return { reason: 'halt', pc: e.pc };
    }
    if (e instanceof Lockup) return this.lockup(e.pc, e.message);
    throw e;
  }

  /** Take HardFault for `fault` at instruction `pc`, or lock up. */
  fault(fault, pc) {
    const core = this.core;
    core.PC = pc;
    core.waiting = false;
    if (core.inFixedPriorityHandler()) {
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

export { EXC_HARDFAULT };
