// The emulated Pico: an RP2040 (the package's Cortex-M0+ core, with our bus,
// exception behaviour and system control space), our models of the blocks the
// firmware uses, the flash chip, and the host end of the UART0 serial line.
//
// Running is synchronous and driven by emulated time: the inner loop executes
// instructions until the core's cycle counter reaches the next alarm (or the
// end of a slice), then the due alarms fire. A sleeping core (WFI/WFE) skips
// straight to the next alarm, never past it. A core that sleeps with nothing
// left that could wake it is idle for good; a core spinning on the spot with
// interrupts masked (the power-off loop after a panic) is halted for good.
// Either ends a run once the scheduled events (the last console bytes) are done.

import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { RP2040 } from 'rp2040js';
import { Clock } from './clock.js';
import { Bus, CpuFault, EXECUTE_NEVER, SRAM_BASE, SRAM_END } from './bus.js';
import { CoreExt } from './core-ext.js';
import { Ppb } from './models/ppb.js';
import { FLASH_BASE, FLASH_SIZE, SymbolTable, parseImage, readImageFile } from './loader.js';

async function optional(relative, exportName) {
  const url = new URL(relative, import.meta.url);
  if (!fs.existsSync(fileURLToPath(url))) return null;
  return (await import(url.href))[exportName] ?? null;
}

// Models written alongside the board; while one is missing the package's own
// block (or a plain stand-in) keeps the board usable.
const Resets = await optional('./models/resets.js', 'Resets');
const Clocks = await optional('./models/clocks.js', 'Clocks');
const Xosc = await optional('./models/xosc.js', 'Xosc');
const Pll = await optional('./models/pll.js', 'Pll');
const Watchdog = await optional('./models/watchdog.js', 'Watchdog');
const Timer = await optional('./models/timer.js', 'Timer');
const Uart = await optional('./models/uart.js', 'Uart');
const IoBank0 = await optional('./models/io-bank0.js', 'IoBank0');
const PadsBank0 = await optional('./models/pads.js', 'PadsBank0');
const PadsQspi = await optional('./models/pads.js', 'PadsQspi');
const IoQspi = await optional('./models/io-qspi.js', 'IoQspi');
const Syscfg = await optional('./models/syscfg.js', 'Syscfg');
const VregChipReset = await optional('./models/vreg.js', 'VregChipReset');
const XipCtrl = await optional('./models/xip-ctrl.js', 'XipCtrl');
const Sio = await optional('./models/sio.js', 'Sio');
const Ssi = await optional('./models/ssi.js', 'Ssi');
const FlashChip = await optional('./models/flash-chip.js', 'FlashChip');
const SerialLine = await optional('./models/serial-line.js', 'SerialLine');
const bootromEnter = await optional('./bootrom.js', 'bootromEnter');

// name, class, constructor arguments after the board, base address, atomic aliases
const MODEL_PLACES = [
  ['resets', Resets, [], 0x4000c000, true],
  ['clocks', Clocks, [], 0x40008000, true],
  ['xosc', Xosc, [], 0x40024000, true],
  ['pllSys', Pll, ['PLL_SYS', 12], 0x40028000, true],
  ['pllUsb', Pll, ['PLL_USB', 13], 0x4002c000, true],
  ['watchdog', Watchdog, [], 0x40058000, true],
  ['timer', Timer, [], 0x40054000, true],
  ['uart0', Uart, [0], 0x40034000, true],
  ['uart1', Uart, [1], 0x40038000, true],
  ['ioBank0', IoBank0, [], 0x40014000, true],
  ['padsBank0', PadsBank0, [], 0x4001c000, true],
  ['padsQspi', PadsQspi, [], 0x40020000, true],
  ['ioQspi', IoQspi, [], 0x40018000, true],
  ['syscfg', Syscfg, [], 0x40004000, true],
  ['vreg', VregChipReset, [], 0x40064000, true],
  ['xipCtrl', XipCtrl, [], 0x14000000, true],
  ['sio', Sio, [], 0xd0000000, false],
  ['ssi', Ssi, [], 0x18000000, false],
];

export const ROSC_HZ = 6_500_000; // clk_sys at power-up: the ring oscillator through clk_ref
const SCS_BASE = 0xe000e000;
const CALL_RETURN_TRAP = 0x00003ff0; // in ROM: a called function returns here
const SLICE_CYCLES = 2048; // the inner loop hands back this often (a halted core is noticed then)
const INSTR_B_SELF = 0xe7fe;
const INSTR_WFE = 0xbf20;
const MODE_HANDLER = 1;
const EXC_NMI = 2;
const MAX_NOTES = 100;

const REGISTER_NAMES = ['r0', 'r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8', 'r9', 'r10', 'r11', 'r12'];
export const CORE_REGISTERS = [...REGISTER_NAMES, 'sp', 'lr', 'pc', 'xpsr', 'msp', 'psp', 'primask', 'control'];

const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;

export class Board {
  /**
   * @param {object} [options]
   * @param {Uint8Array} [options.elf]   ELF image (its symbols become available)
   * @param {Uint8Array} [options.uf2]   UF2 image (RP2040 family)
   * @param {Uint8Array} [options.bin]   raw flash image, placed at 0x10000000
   * @param {object}     [options.image] an already parsed image (loader.js)
   * @param {number} [options.flashStatus1]  flash chip status register presets
   * @param {number} [options.flashStatus2]
   * @param {boolean} [options.startInRam]  test-only: skip the boot ROM, load the image's
   *        SRAM segments and start at its entry point (options.entry overrides) with
   *        MSP = options.sp (default: end of SRAM)
   */
  constructor(options = {}) {
    this.options = options;
    const given = ['elf', 'uf2', 'bin'].filter((k) => options[k] !== undefined);
    if (given.length > 1) throw new Error(`give one image, not ${given.join(' and ')}`);
    this.image = options.image ?? (given.length ? parseImage(given[0], options[given[0]]) : null);
    this.symbols = this.image?.symbols ?? new SymbolTable();

    this.clock = new Clock(ROSC_HZ);
    this.rp2040 = new RP2040(this.clock);
    this.core = this.rp2040.core;
    this.clock.attach(this.core);
    this.flashData = new Uint8Array(FLASH_SIZE).fill(0xff);
    // The package's own flash array is not used by our bus; share ours so
    // nothing sees two flash contents.
    this.rp2040.flash = this.flashData;
    this.rp2040.flash16 = new Uint16Array(this.flashData.buffer);
    this.rp2040.flashView = new DataView(this.flashData.buffer);

    this._clockListeners = [];
    this._resetting = false;
    this.notes = []; // warnings of the package's peripherals, for diagnosis
    this.debuggerAttached = false;
    this.hostInputOpen = false; // a host that may still send input (the command-line runner)
    this.breakpoints = new Set(); // debugger breakpoints (even addresses)
    this._bp = -1; // the one address runUntil/call stops at
    this._stop = null;
    this._terminal = null; // lockup, refused boot or run error: nothing runs until reset
    this.halted = false;
    this.lockedUp = false;
    this._sleepIsWfe = false;

    const flashOptions = { data: this.flashData };
    if (options.flashStatus1 !== undefined) flashOptions.status1 = options.flashStatus1;
    if (options.flashStatus2 !== undefined) flashOptions.status2 = options.flashStatus2;
    this.flash = FlashChip ? new FlashChip(flashOptions) : { log: [], data: this.flashData };

    this.models = {};
    const placements = [];
    for (const [name, Model, args, base, aliases] of MODEL_PLACES) {
      if (!Model) continue;
      const model = new Model(this, ...args);
      this.models[name] = model;
      placements.push({ base, model, aliases });
    }
    this.clocks = this.models.clocks ?? null;
    this.ppb = new Ppb(this);
    placements.push({ base: SCS_BASE, model: this.ppb, aliases: false });
    this.bus = new Bus(this, placements);
    this.ext = new CoreExt(this);
    this._limitAlarm = this.clock.createInternalAlarm(() => this._requestStop({ reason: 'limit' }));
    this._installMasterAccess();
    this.reset();
  }

  /** Board from an image file: .elf, .uf2 or a raw .bin (recognised by content). */
  static fromFile(file, options = {}) {
    return new Board({ ...options, image: readImageFile(file) });
  }

  // Other bus masters inside the package (DMA, its GDB server) must not fault the core.
  _installMasterAccess() {
    const { rp2040 } = this;
    const cpu = this.bus.cpu;
    const guard = (fn, fallback) => (...args) => {
      try {
        return fn(...args);
      } catch (e) {
        if (e instanceof CpuFault) return fallback;
        throw e;
      }
    };
    rp2040.readUint32 = guard(cpu.read32, 0);
    rp2040.readUint16 = guard(cpu.read16, 0);
    rp2040.readUint8 = guard(cpu.read8, 0);
    rp2040.writeUint32 = guard(cpu.write32);
    rp2040.writeUint16 = guard(cpu.write16);
    rp2040.writeUint8 = guard(cpu.write8);
    rp2040.step = () => this.step();
  }

  // --- reset and boot -------------------------------------------------------------

  /** Power-on reset: every block, SRAM, the core, then the boot ROM. */
  reset() {
    const core = this.core;
    this._resetting = true;
    core.registers.fill(0);
    core.APSR = 0;
    core.PM = false;
    core.SPSEL = 0;
    core.bankedSP = 0;
    core.currentMode = 0;
    core.IPSR = 0;
    core.nPRIV = false;
    core.waiting = false;
    core.eventRegistered = false;
    core.cycles = 0;
    this.ext.powerOn();
    this.clock.reset();
    this.ppb.reset();
    this.rp2040.sram.fill(0);
    this.flashData.fill(0xff);
    for (const seg of this.image?.segments ?? []) {
      if (seg.place === 'flash') this.flashData.set(seg.data, seg.address - FLASH_BASE);
    }
    for (const model of Object.values(this.models)) {
      model.held = false;
      model.reset();
    }
    this.models.resets?.reset(); // holds every block the boot ROM has not released
    this._resetting = false;
    this._applyClock();

    this._terminal = null;
    this._stop = null;
    this.halted = false;
    this.lockedUp = false;
    this.console =
      SerialLine && this.models.uart0 ? new SerialLine(this, this.models.uart0, { txPin: 0, rxPin: 1 }) : null;
    this._boot();
  }

  _boot() {
    const core = this.core;
    const { options } = this;
    if (options.startInRam) {
      for (const seg of this.image?.segments ?? []) {
        if (seg.place === 'sram') this.rp2040.sram.set(seg.data, seg.address - SRAM_BASE);
      }
      const entry = options.entry ?? this.image?.entry;
      if (entry === undefined || entry === null) {
        throw new Error('startInRam needs an entry point: an ELF image, or options.entry');
      }
      this.startAt(entry, options.sp ?? SRAM_END);
      return;
    }
    if (bootromEnter) {
      const result = bootromEnter(this);
      if (!result.ok) this._terminal = { reason: 'refused-boot', message: result.message, pc: core.PC };
      return;
    }
    // No boot ROM stand-in: enter the image's vector table as the boot block would.
    const table = FLASH_BASE + 0x100;
    core.VTOR = table;
    core.SPmain = this.bus.debugRead32(table);
    core.PC = this.bus.debugRead32(table + 4) & ~1;
  }

  /** Test-only start: thread mode, privileged, main stack `sp`, executing at `pc`. */
  startAt(pc, sp) {
    const core = this.core;
    core.currentMode = 0;
    core.IPSR = 0;
    core.switchStack(0);
    core.SPmain = sp;
    core.PC = pc & ~1;
    core.waiting = false;
    this.halted = false;
    this.lockedUp = false;
    this._terminal = null;
  }

  // --- clocks ---------------------------------------------------------------------

  get cycleNanos() {
    return this.clock.cycleNanos;
  }

  onClockChange(fn) {
    this._clockListeners.push(fn);
    return () => {
      const i = this._clockListeners.indexOf(fn);
      if (i >= 0) this._clockListeners.splice(i, 1);
    };
  }

  /** Called by the CLOCKS model whenever clk_ref, clk_sys or clk_peri changed. */
  clockChanged() {
    if (this._resetting) return; // applied once the whole board is reset
    this._applyClock();
  }

  _applyClock() {
    const hz = this.clocks ? this.clocks.sysHz : ROSC_HZ;
    if (hz > 0) {
      this.clock.setFrequency(hz);
      this.rp2040.clkSys = hz;
      this.rp2040.ppb.systickTimer.frequency = hz;
    }
    for (const fn of [...this._clockListeners]) fn();
  }

  // --- run control ----------------------------------------------------------------

  /** An error of the emulated run (misused hardware): the run stops and reports it. */
  runError(message) {
    if (!this._terminal) this._terminal = { reason: 'error', message, pc: this.core.PC };
    this._requestStop(this._terminal);
  }

  note(component, message) {
    if (this.notes.length < MAX_NOTES) this.notes.push(`${component}: ${message}`);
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
    try {
      if (this.breakpoints.size) {
        const set = this.breakpoints;
        const bp = this._bp;
        while (core.cycles < clock.stopAt) {
          pc = regs[15];
          if (pc === bp || set.has(pc)) return { reason: 'breakpoint', pc };
          if (pc >= EXECUTE_NEVER) throw this._executeNever(pc);
          core.executeInstruction();
          if (core.waiting) return this._fellAsleep();
        }
      } else if (this._bp >= 0) {
        const bp = this._bp;
        while (core.cycles < clock.stopAt) {
          pc = regs[15];
          if (pc === bp) return { reason: 'breakpoint', pc };
          if (pc >= EXECUTE_NEVER) throw this._executeNever(pc);
          core.executeInstruction();
          if (core.waiting) return this._fellAsleep();
        }
      } else {
        while (core.cycles < clock.stopAt) {
          pc = regs[15];
          if (pc >= EXECUTE_NEVER) throw this._executeNever(pc);
          core.executeInstruction();
          if (core.waiting) return this._fellAsleep();
        }
      }
    } catch (e) {
      return this.ext.handleThrow(e, pc);
    }
    return null;
  }

  _executeNever(pc) {
    return new CpuFault('execute-never', `instruction fetch from ${hex(pc)}, an execute-never region`);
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
      if (!this.clock.hasEvents) this._requestStop(this._terminal);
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
      else this._requestStop({ reason: this.halted ? 'halted' : 'idle' });
      return;
    }
    const next = this.clock.nextAlarmCycles;
    if (next > core.cycles) core.cycles = next;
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
    let searchFrom = text && con ? Math.max(0, con.text.length - text.length + 1) : 0;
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
        if (text && con && con.text.length >= searchFrom + text.length) {
          const at = con.text.indexOf(text, searchFrom);
          if (at >= 0) this._requestStop({ reason: 'text' });
          else searchFrom = Math.max(searchFrom, con.text.length - text.length + 1);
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
    const result = { reason: stop.reason, pc: (stop.pc ?? this.core.PC) >>> 0, micros: this.clock.micros };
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
    this.ppb.setIrq(line, level);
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

  raiseNmi() {
    this.core.pendingNMI = true;
    this.core.interruptsUpdated = true;
  }

  _checkLine(line) {
    if (!Number.isInteger(line) || line < 0 || line > 31) {
      throw new Error(`interrupt line ${line} does not exist; the NVIC has lines 0..31`);
    }
  }

  get cycles() {
    return this.core.cycles;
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

  reg(name) {
    const core = this.core;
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

  setReg(name, value) {
    const core = this.core;
    value >>>= 0;
    const i = REGISTER_NAMES.indexOf(name);
    this.halted = false;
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
