// The emulated Pico: an RP2040 (the package's Cortex-M0+ core, with our bus,
// exception behaviour and system control space), our models of the blocks the
// firmware uses, the flash chip, and the host end of the UART0 serial line.
//
// This file wires the board: the models and where they sit on the bus, power-on
// reset and the boot. The run loop is in run-loop.js, the debugger and test API
// in board-api.js; their methods are Board's own.

import { RP2040 } from 'rp2040js';
import { Clock } from './clock.js';
import { Bus, CpuFault, ROM_SIZE, SRAM_BASE, SRAM_END } from './bus.js';
import { CoreExt } from './core-ext.js';
import { resetCoreState } from './core-state.js';
import { bootromEnter, checkBootBlock } from './bootrom.js';
import { FLASH_BASE, FLASH_SIZE, SymbolTable, parseImage, readBoundedFile, readImageFile } from './loader.js';
import { RunLoop } from './run-loop.js';
import { BoardApi, hex } from './board-api.js';
import { Ppb } from './models/ppb.js';
import { Resets } from './models/resets.js';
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
  ['xipCtrl', XipCtrl, [WIRING.xipCtrl], WIRING.xipCtrl.base, true],
  ['psm', Psm, [], 0x40010000, true],
  ['rosc', Rosc, [], 0x40060000, true],
  ['tbman', Tbman, [], 0x4006c000, true],
  ['i2c0', I2c, [0], 0x40044000, true],
  ['i2c1', I2c, [1], 0x40048000, true],
  ['spi0', Spi, [0], 0x4003c000, true],
  ['spi1', Spi, [1], 0x40040000, true],
  ['sio', Sio, [], 0xd0000000, false],
  ['ssi', Ssi, [], 0x18000000, true],
  ['pio0', Pio, [WIRING.pio0, 0], WIRING.pio0.base, true],
  ['pio1', Pio, [WIRING.pio1, 1], WIRING.pio1.base, true],
  ['dma', Dma, [WIRING.dma], WIRING.dma.base, true],
  ['adc', Adc, [WIRING.adc], WIRING.adc.base, true],
  ['rtc', Rtc, [WIRING.rtc], WIRING.rtc.base, true],
  ['pwm', Pwm, [WIRING.pwm], WIRING.pwm.base, true],
  ['xipAux', XipAux, [WIRING.xipAux], WIRING.xipAux.base, false],
  ['usbctrl', UsbCtrl, [], 0x50110000, true],
];

export const BOOTROM_SIZE = 0x4000;
const RESETS_RESET = 0x0;
const ALL_BLOCKS_HELD = 0x01ffffff;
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
const SCS_BASE = 0xe000e000;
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
    this.core = this.rp2040.core;
    this.clock.attach(this.core);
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
    this.halted = false;
    this.lockedUp = false;
    this._sleepIsWfe = false;

    const flashOptions = { data: this.flashData };
    if (options.flashStatus1 !== undefined) flashOptions.status1 = options.flashStatus1;
    if (options.flashStatus2 !== undefined) flashOptions.status2 = options.flashStatus2;
    this.flash = new FlashChip(flashOptions);

    this.dreq = new DreqLines(); // the DMA request lines, raised by the blocks that pace DMA
    this.models = {};
    const placements = [];
    for (const [name, Model, args, base, aliases] of MODEL_PLACES) {
      const model = new Model(this, ...args);
      this.models[name] = model;
      placements.push({ base, model, aliases });
    }
    // Built one property at a time, the object ends up in the engine's slow
    // dictionary form; a copy made in one go has fast properties, and the
    // models look each other up through it on their hot paths.
    this.models = { ...this.models };
    // Once every model exists, those that meet others (a function on the pins,
    // a DMA request source) make their connections.
    for (const model of Object.values(this.models)) model.wire?.();
    this.clocks = this.models.clocks;
    this.ppb = new Ppb(this);
    placements.push({ base: SCS_BASE, model: this.ppb, aliases: false });
    this.bus = new Bus(this, placements);
    this.usb = new UsbHost(this, this.models.usbctrl); // the host at the other end of the USB cable, unplugged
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

  /** The chip reset the watchdog causes (models/chip-reset.js says what it resets). */
  watchdogReset() {
    watchdogChipReset(this);
  }

  /** Power-on reset: every block, SRAM, the core, then the boot ROM. */
  reset() {
    const core = this.core;
    this._resetting = true;
    resetCoreState(core);
    core.cycles = 0;
    this.ext.powerOn();
    this.clock.reset();
    this.ppb.reset();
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
    this.halted = false;
    this.lockedUp = false;
    this.console = new SerialLine(this, this.models.uart0, { txPin: 0, rxPin: 1 });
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
    if (this.bootrom) {
      // The chip's power-on: every block held in reset, the ring oscillator
      // as the clock, VTOR 0, and the core takes SP and PC from ROM words 0 and 1.
      this.models.resets.writeUint32(RESETS_RESET, ALL_BLOCKS_HELD);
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
    const core = this.core;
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
