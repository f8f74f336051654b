// The core's system control space, at SCS_OFFSET in the PPB (its address:
// wiring.js): the NVIC and the system control block of the Cortex-M0+, as the
// ARMv6-M architecture defines them.
// SysTick (0x010..0x01C) is the core's own timer, models/systick.js.
//
// Each core has its own (the RP2040 gives both cores the same address). The
// interrupt state lives in the core's fields (pendingInterrupts,
// enabledInterrupts, interruptPriorities, pendingNMI/PendSV/SVCall/Systick),
// which its exception model reads (cpu/core.js); this block keeps the rest:
// the level of each interrupt line, which external interrupts are active, SCR.
// All registers are word registers; the bus widens narrow stores.
//
// NVIC lines are level-sensitive. A line that rises makes its interrupt
// pending; pending stays latched until the interrupt is taken or software
// clears it, even if the line falls meanwhile. Taking the interrupt clears
// pending; if the line is still high when its handler returns, or when
// software clears pending, the interrupt is pending again at once.

import { Systick } from './systick.js';

/** Where the system control space sits in the PPB (ARMv6-M). */
export const SCS_OFFSET = 0xe000;

const CPUID_VALUE = 0x410cc601; // Cortex-M0+ r0p1
const CCR_VALUE = 0x208; // STKALIGN and UNALIGN_TRP: fixed on this core
const AIRCR_VECTKEYSTAT = 0xfa050000;
const AIRCR_VECTKEY = 0x05fa0000;
const AIRCR_SYSRESETREQ = 1 << 2;

const SYST_FIRST = 0x010;
const SYST_LAST = 0x01c;
const NVIC_ISER = 0x100;
const NVIC_ICER = 0x180;
const NVIC_ISPR = 0x200;
const NVIC_ICPR = 0x280;
const NVIC_IPR0 = 0x400;
const NVIC_IPR7 = 0x41c;
const CPUID = 0xd00;
const ICSR = 0xd04;
const VTOR = 0xd08;
const AIRCR = 0xd0c;
const SCR = 0xd10;
const CCR = 0xd14;
const SHPR2 = 0xd1c;
const SHPR3 = 0xd20;

const ICSR_NMIPENDSET = 1 << 31;
const ICSR_PENDSVSET = 1 << 28;
const ICSR_PENDSVCLR = 1 << 27;
const ICSR_PENDSTSET = 1 << 26;
const ICSR_PENDSTCLR = 1 << 25;
const ICSR_ISRPENDING = 1 << 22;

export const SCR_SLEEPONEXIT = 1 << 1;
export const SCR_SLEEPDEEP = 1 << 2;
export const SCR_SEVONPEND = 1 << 4;
const SCR_BITS = SCR_SLEEPONEXIT | SCR_SLEEPDEEP | SCR_SEVONPEND;

const VTOR_MASK = 0xffffff00; // TBLOFF, bits 31:8
const SHPR2_MASK = 0xc0000000; // SVCall priority
const SHPR3_MASK = 0xc0c00000; // SysTick and PendSV priorities
const IPR_MASK = 0xc0c0c0c0; // two priority bits per line


export class Ppb {
  /**
   * @param {object} board
   * @param {object} wiring  WIRING.ppb (wiring.js)
   * @param {object} core  the core (cpu/core.js) whose system control space this is
   */
  constructor(board, wiring, core) {
    this.board = board;
    this.name = wiring.name;
    this.core = core;
    this.systick = new Systick(board, core);
    this.reset();
  }

  reset() {
    const core = this.core;
    core.pendingInterrupts = 0;
    core.enabledInterrupts = 0;
    core.interruptPriorities = [0xffffffff, 0, 0, 0];
    core.pendingNMI = false;
    core.pendingPendSV = false;
    core.pendingSVCall = false;
    core.pendingSystick = false;
    core.VTOR = 0;
    core.SHPR2 = 0;
    core.SHPR3 = 0;
    core.interruptsUpdated = false;
    this.level = 0; // lines driven high
    this.active = 0; // external interrupts whose handler has been entered and not returned
    this.scr = 0;
    this.systick.reset();
  }

  // --- interrupt lines ---------------------------------------------------------

  _pend(mask) {
    const core = this.core;
    // With SEVONPEND an interrupt becoming pending is a wake-up event for WFE.
    if ((core.pendingInterrupts & mask) !== mask && this.scr & SCR_SEVONPEND) core.eventRegistered = true;
    core.pendingInterrupts = (core.pendingInterrupts | mask) >>> 0;
    core.interruptsUpdated = true;
    this.board.coreMayWake?.(this.board.cores[core.id]);
  }

  /** Drive NVIC line `line` (0..31) high or low. */
  setIrq(line, level) {
    const bit = (1 << line) >>> 0;
    if (level) {
      if (this.level & bit) return;
      this.level = (this.level | bit) >>> 0;
      this._pend(bit);
    } else {
      if (!(this.level & bit)) return;
      this.level = (this.level & ~bit) >>> 0;
    }
    // SYSCFG routes masked lines to NMI (core 0's; core 1 has no NMI sources modelled).
    if (this.core.id === 0) this.board.models.syscfg?.irqLevelsChanged(this.level);
  }

  /** What software's write to ISPR does. */
  setPending(mask) {
    if (mask) this._pend(mask >>> 0);
  }

  clearPending(mask) {
    const core = this.core;
    core.pendingInterrupts = (core.pendingInterrupts & ~mask) >>> 0;
    const stillHigh = this.level & ~this.active & mask;
    if (stillHigh) this._pend(stillHigh);
  }

  /** The core has entered exception `n`. */
  entered(n) {
    if (n < 16) return;
    const bit = (1 << (n - 16)) >>> 0;
    this.core.pendingInterrupts = (this.core.pendingInterrupts & ~bit) >>> 0;
    this.active = (this.active | bit) >>> 0;
  }

  /**
   * The handler of exception `n` has returned, or (`displaced`) a late
   * arrival took its entry over and it is pending again.
   */
  returned(n, displaced = false) {
    if (n < 16) return;
    const bit = (1 << (n - 16)) >>> 0;
    this.active = (this.active & ~bit) >>> 0;
    if (!displaced && this.level & bit) this._pend(bit);
  }

  /** The pending exception that would be taken first: see the core's highestPending(). */
  highestPending() {
    return this.core.highestPending();
  }

  // --- registers ---------------------------------------------------------------

  _readIpr(offset) {
    const prios = this.core.interruptPriorities;
    const first = offset - NVIC_IPR0; // four lines per register, one byte each
    let value = 0;
    for (let i = 0; i < 4; i++) {
      const bit = 1 << (first + i);
      for (let p = 0; p < 4; p++) if (prios[p] & bit) value |= p << (8 * i + 6);
    }
    return value >>> 0;
  }

  _writeIpr(offset, value) {
    const prios = this.core.interruptPriorities;
    const first = offset - NVIC_IPR0;
    for (let i = 0; i < 4; i++) {
      const bit = (1 << (first + i)) >>> 0;
      const p = (value >>> (8 * i + 6)) & 3;
      for (let q = 0; q < 4; q++) prios[q] = (prios[q] & ~bit) >>> 0;
      prios[p] = (prios[p] | bit) >>> 0;
    }
    this.core.interruptsUpdated = true;
  }

  readUint32(offset) {
    const core = this.core;
    if (offset >= SYST_FIRST && offset <= SYST_LAST) return this.systick.readUint32(offset - SYST_FIRST) >>> 0;
    if (offset >= NVIC_IPR0 && offset <= NVIC_IPR7) return this._readIpr(offset & ~3);
    switch (offset) {
      case NVIC_ISER:
      case NVIC_ICER:
        return core.enabledInterrupts >>> 0;
      case NVIC_ISPR:
      case NVIC_ICPR:
        return core.pendingInterrupts >>> 0;
      case CPUID:
        return CPUID_VALUE;
      case ICSR: {
        const vectActive = core.currentMode === 1 ? core.IPSR & 0x1ff : 0;
        return (
          ((core.pendingNMI ? ICSR_NMIPENDSET : 0) |
            (core.pendingPendSV ? ICSR_PENDSVSET : 0) |
            (core.pendingSystick ? ICSR_PENDSTSET : 0) |
            (core.pendingInterrupts ? ICSR_ISRPENDING : 0) |
            (this.highestPending().n << 12) |
            vectActive) >>>
          0
        );
      }
      case VTOR:
        return core.VTOR >>> 0;
      case AIRCR:
        return AIRCR_VECTKEYSTAT;
      case SCR:
        return this.scr;
      case CCR:
        return CCR_VALUE;
      case SHPR2:
        return core.SHPR2 >>> 0;
      case SHPR3:
        return core.SHPR3 >>> 0;
      default:
        return 0; // reserved: reads as zero
    }
  }

  writeUint32(offset, value) {
    const core = this.core;
    value >>>= 0;
    if (offset >= SYST_FIRST && offset <= SYST_LAST) {
      this.systick.writeUint32(offset - SYST_FIRST, value);
      return;
    }
    if (offset >= NVIC_IPR0 && offset <= NVIC_IPR7) {
      this._writeIpr(offset & ~3, value & IPR_MASK);
      return;
    }
    switch (offset) {
      case NVIC_ISER:
        core.enabledInterrupts = (core.enabledInterrupts | value) >>> 0;
        core.interruptsUpdated = true;
        return;
      case NVIC_ICER:
        core.enabledInterrupts = (core.enabledInterrupts & ~value) >>> 0;
        return;
      case NVIC_ISPR:
        this.setPending(value);
        return;
      case NVIC_ICPR:
        this.clearPending(value);
        return;
      case ICSR:
        if (value & ICSR_NMIPENDSET) core.pendingNMI = true;
        if (value & ICSR_PENDSVSET) core.pendingPendSV = true;
        else if (value & ICSR_PENDSVCLR) core.pendingPendSV = false;
        if (value & ICSR_PENDSTSET) core.pendingSystick = true;
        else if (value & ICSR_PENDSTCLR) core.pendingSystick = false;
        core.interruptsUpdated = true;
        return;
      case VTOR:
        core.VTOR = (value & VTOR_MASK) >>> 0;
        return;
      case AIRCR:
        if ((value & 0xffff0000) === AIRCR_VECTKEY && value & AIRCR_SYSRESETREQ) {
          this.board.runError(
            'the image requested a system reset (AIRCR.SYSRESETREQ), which this emulator does not perform; ' +
              'start a new run (or call board.reset()) to boot again',
          );
        }
        return;
      case SCR:
        this.scr = value & SCR_BITS;
        return;
      case SHPR2:
        core.SHPR2 = (value & SHPR2_MASK) >>> 0;
        core.interruptsUpdated = true;
        return;
      case SHPR3:
        core.SHPR3 = (value & SHPR3_MASK) >>> 0;
        core.interruptsUpdated = true;
        return;
      default:
        return; // CCR and the ID registers are fixed; reserved words ignore writes
    }
  }

  // The bus hands plain writes only: the system control space has no aliases.
  writeUint32Atomic(offset, value) {
    this.writeUint32(offset, value);
  }
}
