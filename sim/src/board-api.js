// The board's debugger and test API: state descriptions, interrupt lines,
// symbols, memory, core registers, and calling a function of the image.
//
// The methods below are Board's (board.js installs them); `this` is the board.

import { restoreGraph, snapshotGraph } from './snapshot.js';
import { PinWatch, measurePin, waitForPin } from './pin-watch.js';

const CALL_RETURN_TRAP = 0x00003ff0; // in ROM: a called function returns here

const REGISTER_NAMES = ['r0', 'r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8', 'r9', 'r10', 'r11', 'r12'];
export const CORE_REGISTERS = [...REGISTER_NAMES, 'sp', 'lr', 'pc', 'xpsr', 'msp', 'psp', 'primask', 'control'];

export const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;

export class BoardApi {
  /**
   * The whole board's state in memory: core, memories, every model, the flash
   * chip, the serial line's host end, pending events and time. Opaque; give
   * it to restore() of the same board, as often as wanted.
   */
  snapshot() {
    const wiring = [this.image, this.symbols, this.options, this.bootrom, this.bus.io, this.bus.small, this.breakpoints];
    return { board: this, graph: snapshotGraph(this, new Set(wiring.filter((o) => o && typeof o === 'object'))) };
  }

  /** Puts the board back exactly as it was at snapshot(). */
  restore(snap) {
    if (snap?.board !== this) throw new Error("restore: that is not a snapshot of this board; take one with this board's snapshot()");
    restoreGraph(snap.graph);
  }

  /** "pc 0x... (symbol+0x..) at N µs; the console last showed: ..." */
  describeState() {
    const pc = this.core.PC >>> 0;
    const tail = this.console ? this.console.text.slice(-200) : '';
    const state = this.core.waiting ? ', asleep' : this.halted ? ', halted' : '';
    return (
      `the core is at pc ${this.describeAddress(pc)}${state} after ${this.clock.micros.toFixed(1)} µs; ` +
      (tail ? `the console last showed: ${JSON.stringify(tail)}` : 'the console has shown nothing')
    );
  }

  describeAddress(address) {
    const name = this.symbols.describe(address);
    return name ? `${hex(address)} (${name})` : hex(address);
  }

  // --- interrupts -------------------------------------------------------------

  /** Drive NVIC line 0..31 (level-sensitive). */
  setIrq(line, level) {
    this._checkLine(line);
    for (const c of this.cores) c.ppb.setIrq(line, level); // every line reaches both cores
  }

  /** Set interrupt `line` pending, as a write to NVIC ISPR does. */
  pendIrq(line) {
    this._checkLine(line);
    this.ppb.setPending((1 << line) >>> 0);
  }

  /** An outside driver on GPIO `gpio`: true/false drive the pad, null lets go. */
  drivePin(gpio, level) {
    this.models.ioBank0.drive(gpio, level);
  }

  /**
   * Records every change of GPIO `pin` from now on, with its emulated time:
   * { pin, level, edges: [{ nanos, level }], stop() }; `onChange(nanos, level)`
   * hears each one (pin-watch.js).
   */
  pinWatch(pin, onChange = null) {
    this.pinWatcher ??= new PinWatch(this);
    return this.pinWatcher.add(pin, onChange);
  }

  /** Runs until GPIO `pin` reads `level` (0, 1) or shows an edge ('rise', 'fall', 'edge'): { nanos, level }. */
  waitForPin(pin, level, options) {
    return waitForPin(this, pin, level, options);
  }

  /** Runs over `cycles` periods of GPIO `pin`: { periodNs, highNs, duty, edges }. */
  measurePin(pin, options) {
    return measurePin(this, pin, options);
  }

  raiseNmi() {
    this.core.pendingNMI = true;
    this.core.interruptsUpdated = true;
  }

  _checkLine(line) {
    if (!Number.isInteger(line) || line < 0 || line > 31) {
      throw new Error(`interrupt line ${line} does not exist; the NVIC has lines 0..31`);
    }
  }

  /** Cycle count of the core executing now (core 0 between slices); undefined while the board is built. */
  get cycles() {
    return this.clock.core?.cycles;
  }

  get micros() {
    return this.clock.micros;
  }

  get nanos() {
    return this.clock.nanos;
  }

  /** What the last HardFault was taken for: { kind, message, pc, exception }, or null. */
  get lastFault() {
    return this.ext.lastFault;
  }

  // --- symbols, memory and registers ------------------------------------------------

  /** Address of a symbol of the ELF image (functions without the Thumb bit). */
  symbol(name) {
    const s = this.symbols.get(name);
    if (!s) {
      const why = this.image?.kind === 'elf' ? 'is not in the image' : 'cannot be looked up: only ELF images carry symbols';
      throw new Error(`symbol '${name}' ${why}; check the name, or load the .elf`);
    }
    return s.address;
  }

  _address(where) {
    if (typeof where === 'string') return this.symbol(where);
    if (!Number.isFinite(where)) throw new Error(`address ${where} is neither a number nor a symbol name`);
    return where >>> 0;
  }

  read32(where) {
    return this.bus.debugRead32(this._address(where));
  }

  read16(where) {
    const a = this._address(where);
    if (this.bus.isMemory(a)) return this.bus.debugRead8(a) | (this.bus.debugRead8(a + 1) << 8);
    return (this.bus.debugRead32(a & ~3) >>> ((a & 2) * 8)) & 0xffff;
  }

  read8(where) {
    return this.bus.debugRead8(this._address(where));
  }

  readBytes(where, length) {
    const a = this._address(where);
    const out = new Uint8Array(length);
    for (let i = 0; i < length; i++) out[i] = this.bus.debugRead8(a + i);
    return out;
  }

  write32(where, value) {
    this.bus.debugWrite32(this._address(where), value >>> 0);
  }

  write16(where, value) {
    const a = this._address(where);
    if (this.bus.isMemory(a)) {
      this.bus.debugWrite8(a, value & 0xff);
      this.bus.debugWrite8(a + 1, (value >>> 8) & 0xff);
    } else this.bus.debugWrite32(a & ~3, (value & 0xffff) * 0x10001);
  }

  write8(where, value) {
    const a = this._address(where);
    if (this.bus.isMemory(a)) this.bus.debugWrite8(a, value);
    else this.bus.debugWrite32(a & ~3, (value & 0xff) * 0x01010101);
  }

  writeBytes(where, bytes) {
    const a = this._address(where);
    for (let i = 0; i < bytes.length; i++) this.bus.debugWrite8(a + i, bytes[i]);
  }

  /** Core `id`'s record (board.cores[id]); an error names the cores there are. */
  _coreRecord(id) {
    const c = this.cores[id];
    if (!c) throw new Error(`there is no core ${id}: the board has cores 0 to ${this.cores.length - 1}`);
    return c;
  }

  /** Register `name` of core `id` (default core 0). */
  reg(name, id = 0) {
    const core = this._coreRecord(id).core;
    const i = REGISTER_NAMES.indexOf(name);
    if (i >= 0) return core.registers[i] >>> 0;
    switch (name) {
      case 'sp':
        return core.SP >>> 0;
      case 'lr':
        return core.LR >>> 0;
      case 'pc':
        return core.PC >>> 0;
      case 'xpsr':
        return core.xPSR >>> 0;
      case 'msp':
        return core.SPmain >>> 0;
      case 'psp':
        return core.SPprocess >>> 0;
      case 'primask':
        return core.PM ? 1 : 0;
      case 'control':
        return (core.SPSEL ? 2 : 0) | (core.nPRIV ? 1 : 0);
      default:
        throw new Error(`unknown core register '${name}'; use one of ${CORE_REGISTERS.join(', ')}`);
    }
  }

  /** Sets register `name` of core `id` (default core 0). */
  setReg(name, value, id = 0) {
    const c = this._coreRecord(id);
    const core = c.core;
    value >>>= 0;
    const i = REGISTER_NAMES.indexOf(name);
    c.halted = false;
    if (i >= 0) {
      core.registers[i] = value;
      return;
    }
    switch (name) {
      case 'sp':
        core.SP = value;
        return;
      case 'lr':
        core.LR = value;
        return;
      case 'pc':
        core.PC = value & ~1;
        core.waiting = false;
        return;
      case 'xpsr':
        core.xPSR = value;
        return;
      case 'msp':
        core.SPmain = value;
        return;
      case 'psp':
        core.SPprocess = value;
        return;
      case 'primask':
        core.PM = !!(value & 1);
        core.interruptsUpdated = true;
        return;
      case 'control':
        core.writeSpecialRegister(20, value);
        return;
      default:
        throw new Error(`unknown core register '${name}'; use one of ${CORE_REGISTERS.join(', ')}`);
    }
  }

  /**
   * Holds core `id` as a debugger does (it executes nothing, its cycle count
   * follows the other's) or lets it go on; stepCore(id) still steps it.
   */
  haltCore(id, halted = true) {
    this._coreRecord(id).debugHalted = halted;
  }

  /**
   * Calls a function of the image the way a debugger does: saves the core's
   * state, passes up to four arguments in r0..r3, returns to a trap, runs
   * (interrupts may be taken meanwhile) and restores the state. Returns r0.
   */
  call(fn, args = [], { timeoutUs = 1_000_000 } = {}) {
    const address = (this._address(fn) & ~1) >>> 0;
    const name = typeof fn === 'string' ? fn : hex(address);
    if (args.length > 4) throw new Error(`call ${name}: at most four arguments fit in r0..r3, got ${args.length}`);
    if (this._terminal) {
      throw new Error(`call ${name}: the board has stopped (${this._terminal.reason}${this._terminal.message ? `: ${this._terminal.message}` : ''}); reset it first`);
    }
    const core = this.core;
    const saved = this.ext.saveState();
    const wasHalted = this.halted;
    let stop;
    try {
      args.forEach((v, i) => {
        core.registers[i] = v >>> 0;
      });
      core.SP = core.SP & ~7; // the procedure call standard's stack alignment
      core.LR = CALL_RETURN_TRAP | 1;
      core.PC = address;
      core.waiting = false;
      this.halted = false;
      this._bp = CALL_RETURN_TRAP;
      stop = this._run(this.clock.nanos + timeoutUs * 1000);
    } finally {
      this._bp = -1;
    }
    const result = core.registers[0] >>> 0;
    const returned = stop.reason === 'breakpoint' && stop.pc === CALL_RETURN_TRAP;
    if (returned) {
      this.ext.restoreState(saved);
      this.halted = wasHalted;
      return result;
    }
    const why = stop.reason === 'limit' ? `did not return within ${timeoutUs} µs` : `stopped: ${stop.reason}${stop.message ? ` (${stop.message})` : ''}`;
    const state = this.describeState();
    if (!this._terminal) {
      this.ext.restoreState(saved);
      this.halted = wasHalted;
    }
    throw new Error(`call ${name} ${why}; ${state}`);
  }
}
