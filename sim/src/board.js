// The emulated Pico: an RP2040 (our Cortex-M0+ cores, cpu/, with our bus and
// their system control spaces), our models of the blocks the firmware uses,
// the flash chip, and the host end of the UART0 serial line. The package's
// RP2040 object is kept for the blocks of its own that no model replaces yet
// and for its memories; its core does not run.
//
// This file wires the board: the models and where they sit on the bus, power-on
// reset and the boot. The run loop is in run-loop.js, the debugger and test API
// in board-api.js; their methods are Board's own.

import { RP2040 } from 'rp2040js';
import { Clock } from './clock.js';
import { Bus, CpuFault, ROM_SIZE, SRAM_BASE, SRAM_END } from './bus.js';
import { CoreFaults } from './cpu/faults.js';
import { resetCoreState } from './cpu/state.js';
import { bootromEnter, checkBootBlock, standInCore1, standInFifo } from './bootrom.js';
import { FLASH_BASE, FLASH_SIZE, SymbolTable, parseImage, readBoundedFile, readImageFile } from './loader.js';
import { RunLoop } from './run-loop.js';
import { BoardApi, hex } from './board-api.js';
import { Ppb, SCS_OFFSET } from './models/ppb.js';
import { Resets, RESET as RESETS_RESET, ALL_BLOCKS } from './models/resets.js';
import { Clocks } from './models/clocks.js';
import { Xosc } from './models/xosc.js';
import { Pll } from './models/pll.js';
import { Watchdog } from './models/watchdog.js';
import { Timer } from './models/timer.js';
import { Uart } from './models/uart.js';
import { IoBank0 } from './models/io-bank0.js';
import { PadsBank0, PadsQspi } from './models/pads.js';
import { IoQspi } from './models/io-qspi.js';
import { Syscfg } from './models/syscfg.js';
import { VregChipReset } from './models/vreg.js';
import { XipAux, XipCtrl } from './models/xip-ctrl.js';
import { Psm } from './models/psm.js';
import { Rosc } from './models/rosc.js';
import { Tbman } from './models/tbman.js';
import { Sysinfo } from './models/sysinfo.js';
import { watchdogChipReset } from './models/chip-reset.js';
import { Sio } from './models/sio.js';
import { Ssi } from './models/ssi.js';
import { Pio } from './models/pio.js';
import { Dma } from './models/dma.js';
import { Adc } from './models/adc.js';
import { Rtc } from './models/rtc.js';
import { Pwm } from './models/pwm.js';
import { UsbCtrl } from './models/usb.js';
import { FlashChip } from './models/flash-chip.js';
import { SerialLine } from './models/serial-line.js';
import { UsbHost } from './usb-host.js';
import { DreqLines } from './dreq.js';
import { I2c } from './models/i2c.js';
import { Spi } from './models/spi.js';
import { WIRING } from './wiring.js';

export { CORE_REGISTERS } from './board-api.js';

// name (its entry in wiring.js), class, atomic aliases. The model is handed
// its entry, its only source of wiring; it sits on the bus at the entry's
// base address.
const MODEL_PLACES = [
  ['resets', Resets, true],
  ['clocks', Clocks, true],
  ['xosc', Xosc, true],
  ['pllSys', Pll, true],
  ['pllUsb', Pll, true],
  ['watchdog', Watchdog, true],
  ['timer', Timer, true],
  ['uart0', Uart, true],
  ['uart1', Uart, true],
  ['ioBank0', IoBank0, true],
  ['padsBank0', PadsBank0, true],
  ['padsQspi', PadsQspi, true],
  ['ioQspi', IoQspi, true],
  ['syscfg', Syscfg, true],
  ['vreg', VregChipReset, true],
  ['xipCtrl', XipCtrl, true],
  ['psm', Psm, true],
  ['rosc', Rosc, true],
  ['tbman', Tbman, true],
  ['sysinfo', Sysinfo, true],
  ['i2c0', I2c, true],
  ['i2c1', I2c, true],
  ['spi0', Spi, true],
  ['spi1', Spi, true],
  ['sio', Sio, false],
  ['ssi', Ssi, true],
  ['pio0', Pio, true],
  ['pio1', Pio, true],
  ['dma', Dma, true],
  ['adc', Adc, true],
  ['rtc', Rtc, true],
  ['pwm', Pwm, true],
  ['xipAux', XipAux, false],
  ['usbctrl', UsbCtrl, true],
];

export const BOOTROM_SIZE = 0x4000;
const EXC_HARDFAULT = 3;
const ROM_PARK_LOOP = 0x30; // the ROM's wfi loop, where it parks a core it will not boot

/** The boot ROM image from a Uint8Array or a file path; null for none. */
function loadBootrom(given) {
  if (given === undefined || given === null || given === '') return null;
  let bytes = given;
  let what = 'the boot ROM image given';
  if (typeof given === 'string') {
    what = given;
    try {
      // bounded well above the ROM's size, so the length check below words most refusals
      bytes = readBoundedFile(given, 64 * BOOTROM_SIZE, (size) => `it is ${size} bytes, but the boot ROM is ${BOOTROM_SIZE} (16 KiB)`);
    } catch (e) {
      throw new Error(`bootrom: cannot read ${given} (${e.code ?? e.message}); give the path of a 16 KiB ROM image`);
    }
  } else if (!(given instanceof Uint8Array)) {
    throw new Error('bootrom: give the ROM image as a Uint8Array of 16 KiB or as the path of its file');
  }
  if (bytes.length !== BOOTROM_SIZE) {
    throw new Error(
      `bootrom: ${what} is ${bytes.length} bytes, but the boot ROM is ${BOOTROM_SIZE} (16 KiB); ` +
        'dump all of it from 0x00000000 on a Pico',
    );
  }
  return new Uint8Array(bytes);
}

export const ROSC_HZ = 6_500_000; // clk_sys at power-up: the ring oscillator through clk_ref
const MAX_NOTES = 100;

export class Board {
  /**
   * @param {object} [options]
   * @param {Uint8Array} [options.elf]   ELF image (its symbols become available)
   * @param {Uint8Array} [options.uf2]   UF2 image (RP2040 family)
   * @param {Uint8Array} [options.bin]   raw flash image, placed at 0x10000000
   * @param {object}     [options.image] an already parsed image (loader.js)
   * @param {number} [options.flashStatus1]  flash chip status register presets
   * @param {number} [options.flashStatus2]
   * @param {Uint8Array|string|null} [options.bootrom]  the chip's 16 KiB boot ROM, or the path of
   *        its image; default: the path in KAVU_BOOTROM. Without one (or with null) a
   *        stand-in boots: it checks and enters the boot block as the ROM does.
   * @param {boolean} [options.strict]  an access to an unimplemented register is a run error
   * @param {boolean} [options.quiet]   do not name unimplemented registers on stderr
   * @param {boolean} [options.xipMissCharges]  charge each XIP cache miss and uncached
   *   flash access the SSI's line read (models/xip-ctrl.js; default true); false: flash code
   *   costs what a hit does
   * @param {boolean} [options.startInRam]  test-only: skip the boot ROM, load the image's
   *        SRAM segments and start at its entry point (options.entry overrides) with
   *        MSP = options.sp (default: end of SRAM)
   */
  constructor(options = {}) {
    this.options = options;
    this.bootrom = loadBootrom(options.bootrom !== undefined ? options.bootrom : process.env.KAVU_BOOTROM);
    const given = ['elf', 'uf2', 'bin'].filter((k) => options[k] !== undefined);
    if (given.length > 1) throw new Error(`give one image, not ${given.join(' and ')}`);
    this.image = options.image ?? (given.length ? parseImage(given[0], options[given[0]]) : null);
    this.symbols = this.image?.symbols ?? new SymbolTable();

    this.clock = new Clock(ROSC_HZ);
    this.rp2040 = new RP2040(this.clock);
    this.flashData = new Uint8Array(FLASH_SIZE).fill(0xff);
    // The package's own flash array is not used by our bus; share ours so
    // nothing sees two flash contents.
    this.rp2040.flash = this.flashData;
    this.rp2040.flash16 = new Uint16Array(this.flashData.buffer);
    this.rp2040.flashView = new DataView(this.flashData.buffer);
    if (this.bootrom) {
      const rom = new DataView(this.bootrom.buffer, this.bootrom.byteOffset, BOOTROM_SIZE);
      for (let i = 0; i < BOOTROM_SIZE / 4; i++) this.rp2040.bootrom[i] = rom.getUint32(4 * i, true);
    }

    this._clockListeners = [];
    this._resetting = false;
    this.notes = []; // warnings of the package's peripherals, for diagnosis
    this.unimplementedAccesses = []; // { address, block, kind, pc } of each unimplemented register met
    this._unimplementedSeen = new Map();
    this.debuggerAttached = false;
    this.busMaster = null; // a bus master other than the core while it accesses the bus, for messages
    this.hostInputOpen = false; // a host that may still send input (the command-line runner)
    this.breakpoints = new Set(); // debugger breakpoints (even addresses)
    this._bp = -1; // the one address runUntil/call stops at
    this._stop = null;
    this._terminal = null; // lockup, refused boot or run error: nothing runs until reset
    this.lockedUp = false;

    const flashOptions = { data: this.flashData };
    if (options.flashStatus1 !== undefined) flashOptions.status1 = options.flashStatus1;
    if (options.flashStatus2 !== undefined) flashOptions.status2 = options.flashStatus2;
    this.flash = new FlashChip(flashOptions);

    this.dreq = new DreqLines(); // the DMA request lines, raised by the blocks that pace DMA
    this.models = {};
    const placements = [];
    for (const [name, Model, aliases] of MODEL_PLACES) {
      const wiring = WIRING[name];
      const model = new Model(this, wiring);
      this.models[name] = model;
      placements.push({ base: wiring.base, model, aliases });
    }
    // Built one property at a time, the object ends up in the engine's slow
    // dictionary form; a copy made in one go has fast properties, and the
    // models look each other up through it on their hot paths.
    this.models = { ...this.models };
    // Once every model exists, those that meet others (a function on the pins,
    // a DMA request source) make their connections.
    for (const model of Object.values(this.models)) model.wire?.();
    this.clocks = this.models.clocks;
    // Each core sees its own system control space at the same address.
    const scs = {
      name: WIRING.ppb.name,
      readUint32: (offset) => this.running.ppb.readUint32(offset),
      writeUint32Atomic: (offset, value) => this.running.ppb.writeUint32(offset, value),
    };
    placements.push({ base: WIRING.ppb.base + SCS_OFFSET, model: scs, aliases: false });
    this.bus = new Bus(this, placements);
    this.usb = new UsbHost(this, this.models.usbctrl); // the host at the other end of the USB cable, unplugged
    this._wireCores();
    this._limitAlarm = this.clock.createInternalAlarm(() => this._requestStop({ reason: 'limit' }));
    this._installMasterAccess();
    this.reset();
  }

  /** Board from an image file: .elf, .uf2 or a raw .bin (recognised by content). */
  static fromFile(file, options = {}) {
    return new Board({ ...options, image: readImageFile(file) });
  }

  // The cores, each with its system control space. board.core, board.ext and
  // board.ppb are core 0's; board.running is the core executing now.
  _wireCores() {
    this.cores = [new CoreFaults(this, 0), new CoreFaults(this, 1)];
    for (const c of this.cores) {
      c.attachPpb(new Ppb(this, WIRING.ppb, c.core));
      c.halted = false; // spinning for good with interrupts masked
      c.sleepIsWfe = false; // asleep in WFE (not WFI or SLEEPONEXIT)
      c.held = false; // held in reset (PSM FRCE_OFF)
      c.standIn = null; // waiting in the boot ROM stand-in's launch handshake
      c.lockedUp = false;
      c.lastLockup = null;
      c.debugHalted = false; // held by a debugger (haltCore)
    }
    this._lockup = null; // the first lockup of a core
    this.ext = this.cores[0];
    this.core = this.ext.core;
    this.ppb = this.ext.ppb;
    this.running = this.ext;
    this._inSlice = false;
    this._cut = Infinity;
    this.rp2040.core = this.core; // for the package's blocks that look at the core
    this.clock.attach(this.core);
  }

  /** Core 0 spins for good with interrupts masked. */
  get halted() {
    return this.cores[0].halted;
  }

  set halted(value) {
    this.cores[0].halted = value;
  }

  /** SEV on core `from`: every other core's event register is set. */
  sendEvent(from) {
    for (const c of this.cores) {
      if (c.id === from) continue;
      c.core.eventRegistered = true;
      this.coreMayWake(c);
    }
  }

  /** Drive line `line` of core `id`'s NVIC alone (SIO's FIFO interrupts). */
  setCoreIrq(id, line, level) {
    this.cores[id].ppb.setIrq(line, level);
  }

  /** SIO has put a word in core `id`'s RX FIFO. */
  fifoPushed(id) {
    const c = this.cores[id];
    if (c.standIn) standInFifo(this, c);
    else this.coreMayWake(c);
  }

  /**
   * Core 1 held in reset (PSM FRCE_OFF.PROC1, `held`) or let go: out of reset
   * it starts as at power-on, in the boot ROM (or the stand-in's handshake).
   */
  setCoreHeld(id, held) {
    const c = this.cores[id];
    if (c.held === held) return;
    c.held = held;
    if (held) {
      c.standIn = null;
      c.core.waiting = false;
      return;
    }
    this.restartCore(id);
  }

  /** Core `id` (1) starts afresh from its reset, at the current time
   * (`powerOn`: with the chip, not after a reset of its own). */
  restartCore(id, powerOn = false) {
    const c = this.cores[id];
    const core = c.core;
    const now = this.core.cycles;
    resetCoreState(core);
    c.powerOn();
    c.ppb.reset();
    core.cycles = Math.max(core.cycles, now);
    c.halted = false;
    c.lockedUp = false;
    c.sleepIsWfe = false;
    c.standIn = null;
    if (c.held) return;
    if (this.bootrom && !this.options.startInRam) {
      core.SPmain = this.rp2040.bootrom[0];
      core.PC = this.rp2040.bootrom[1] & ~1;
      this.coreMayWake(c);
    } else {
      standInCore1(this, c, !powerOn);
    }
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
    rp2040.setInterrupt = (line, level) => this.setIrq(line, level);
    rp2040.logger = {
      debug() {},
      info() {},
      warn: (component, message) => this.note(component, message),
      error: (component, message) => this.note(component, message),
    };
  }

  // --- reset and boot -------------------------------------------------------------

  /** The chip reset the watchdog causes (models/chip-reset.js says what it resets). */
  watchdogReset() {
    watchdogChipReset(this);
  }

  /** Power-on reset: every block, SRAM, the core, then the boot ROM. */
  reset() {
    this._resetting = true;
    for (const c of this.cores) {
      resetCoreState(c.core);
      c.core.cycles = 0;
      c.powerOn();
    }
    this.running = this.ext;
    this.clock.reset();
    for (const c of this.cores) c.ppb.reset();
    this.rp2040.sram.fill(0);
    this.flashData.fill(0xff);
    this.dreq.reset();
    for (const seg of this.image?.segments ?? []) {
      if (seg.place === 'flash') this.flashData.set(seg.data, seg.address - FLASH_BASE);
    }
    for (const model of Object.values(this.models)) {
      model.held = false;
      model.reset();
    }
    this.models.resets.reset(); // the boot below sets RESETS as power-on or the ROM leaves it
    this._resetting = false;
    this._applyClock();

    this._terminal = null;
    this._stop = null;
    this.lockedUp = false;
    this._lockup = null;
    for (const c of this.cores) {
      c.halted = false;
      c.sleepIsWfe = false;
      c.held = false;
      c.lockedUp = false;
    }
    this.console = new SerialLine(this, this.models.uart0, { txPin: 0, rxPin: 1 });
    this._boot();
    this.restartCore(1, true); // core 1 boots beside core 0: in the ROM, or the stand-in's handshake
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
    if (this.bootrom) {
      // The chip's power-on: every block held in reset, the ring oscillator
      // as the clock, VTOR 0, and the core takes SP and PC from ROM words 0 and 1.
      this.models.resets.writeUint32(RESETS_RESET, ALL_BLOCKS);
      core.SPmain = this.rp2040.bootrom[0];
      core.PC = this.rp2040.bootrom[1] & ~1;
      return;
    }
    const result = bootromEnter(this);
    if (!result.ok) this._terminal = { reason: 'refused-boot', message: result.message, pc: core.PC };
  }

  // The stop of a core asleep for good: in the real ROM this is where the
  // ROM parked it, which is news of its own.
  _idleStop() {
    const pc = (this.core.waiting ? this.core.PC - 2 : this.core.PC) >>> 0; // the WFI itself
    if (!this.bootrom || pc >= ROM_SIZE) return { reason: 'idle' };
    const inFault = this.core.currentMode === 1 && this.core.IPSR === EXC_HARDFAULT;
    const why = inFault
      ? 'after a HardFault taken in the ROM'
      : pc === ROM_PARK_LOOP
        ? 'the debugger restart flag (CHIP_RESET.PSM_RESTART_FLAG) was set at reset; power the board up afresh'
        : 'with nothing left that could wake it';
    return { reason: 'rom-parked', pc, message: `the boot ROM parked the core in wfi at ${hex(pc)}: ${why}` };
  }

  /**
   * The stand-in has no ROM functions: the first read of the ROM (its table
   * pointers) or jump into it is kept, so that the status line can say why
   * such an image went wrong and what to run it with.
   */
  noteStandInRomUse(kind, address) {
    // a load sees the PC already past its 16-bit instruction; a jump leaves the caller in LR
    this.standInRomUse ??= { kind, address, from: kind === 'read' ? (this.core.PC - 2) >>> 0 : (this.core.LR & ~1) >>> 0 };
  }

  /**
   * The USB controller or its RAM was reached while the core is in the ROM
   * (called by the bus). It is the ROM's USB boot path when the ROM touches
   * USB on its own account: the instruction and its return address are both
   * in the ROM. A ROM function the program called (memset clearing USB RAM)
   * returns outside the ROM and is the program's access. The run stops with
   * the reason.
   */
  romTookUsbBoot() {
    const core = this.running.core; // the core making the access
    if (!this.bootrom || core.PC >= ROM_SIZE || (core.LR & ~1) >>> 0 >= ROM_SIZE || this._stop?.reason === 'rom-parked') return;
    const pc = (core.PC - 2) >>> 0;
    const { computed, stored } = checkBootBlock(this.flashData);
    const why =
      computed !== stored
        ? 'the boot block at the start of flash fails its CRC check (no image, or a damaged one)'
        : this.models.watchdog.reason
          ? 'the program asked for it: a watchdog reboot into the ROM (reset_usb_boot, e.g. after a host opened its serial port at 1200 baud and closed it)'
          : this.options.bootsel
            ? 'BOOTSEL read as pressed (the QSPI SS pin was low while the ROM sampled it)'
            : 'BOOTSEL read as pressed, or the program called the ROM\'s reset_usb_boot (e.g. after a host opened its serial port at 1200 baud and closed it)';
    this._requestStop({ reason: 'rom-parked', pc, message: `the boot ROM took the USB boot path at ${hex(pc)}: ${why}` });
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
    this.cores[0].lockedUp = false;
    this._lockup = null;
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
    }
    for (const fn of [...this._clockListeners]) fn();
  }

  note(component, message) {
    if (this.notes.length < MAX_NOTES) this.notes.push(`${component}: ${message}`);
  }

  /**
   * An access to a register that no model implements (models call this for
   * the offsets they leave out; the bus for blocks nothing emulates). Named
   * once per address and kind on stderr; a read gives 0. With options.strict
   * it is an error of the run.
   */
  unimplemented(address, blockName, kind) {
    const key = `${kind} ${address >>> 0}`;
    if (this._unimplementedSeen.has(key)) {
      if (this.options.strict) this.runError(this._unimplementedSeen.get(key));
      return;
    }
    // The core has moved its PC past the (16-bit) load or store by now.
    const pc = (this.core.PC - 2) >>> 0;
    const what = kind === 'write' ? 'write to' : 'read of';
    // Another bus master (the DMA) names itself in busMaster while it accesses the bus.
    const by = this.busMaster ?? `the instruction at ${this.describeAddress(pc)}`;
    const message =
      `${what} ${hex(address)}, a register of ${blockName} that the emulator does not implement, ` +
      `by ${by}` + (kind === 'write' ? '; the write is dropped' : '; it reads 0');
    this._unimplementedSeen.set(key, message);
    this.unimplementedAccesses.push({ address: address >>> 0, block: blockName, kind, pc });
    if (this.options.strict) this.runError(message);
    else if (!this.options.quiet) process.stderr.write(`kavu-sim: ${message}\n`);
  }
}

// The run loop's and the API's methods become Board's own (one flat prototype,
// as before the split: the hot path looks nothing up through a chain).
for (const part of [RunLoop, BoardApi]) {
  const { constructor, ...methods } = Object.getOwnPropertyDescriptors(part.prototype);
  Object.defineProperties(Board.prototype, methods);
}
