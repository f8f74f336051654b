// The ARMv6-M instructions the decoder's inline switch leaves out: the hints
// (NOP, YIELD, WFE, WFI, SEV; the unallocated ones execute as NOP), CPS, BKPT,
// UDF, the 32-bit MSR, MRS, DSB, DMB, ISB and UDF.W, and every undefined
// encoding (HardFault). Each is executed whole here: PC moved on, cycles
// counted (cycle-charges.js), on `core` as the decoder left it (core.cycles
// and PC at the instruction).

import { CpuFault } from '../bus.js';
import { charge } from '../cycle-charges.js';
import { DebugHalt } from './core.js';

const HINT_CYCLES = charge('hint');
const SLEEP_CYCLES = charge('sleep');
const STATUS_CYCLES = charge('statusRegister');
const BARRIER_CYCLES = charge('barrier');

const hex16 = (v) => v.toString(16).padStart(4, '0');

function undefinedInstruction(op, op2 = null) {
  return new CpuFault('undefined', `undefined instruction ${hex16(op)}${op2 === null ? '' : ` ${hex16(op2)}`}`);
}

const isWide = (op) => op >>> 11 === 0b11101 || op >>> 11 === 0b11110 || op >>> 11 === 0b11111;

function hint(core, op) {
  switch (op) {
    case 0xbf20: // WFE: sleeps unless an event is registered, which it clears
      if (core.eventRegistered) core.eventRegistered = false;
      else core.waiting = true;
      return SLEEP_CYCLES;
    case 0xbf30: // WFI
      core.waiting = true;
      return SLEEP_CYCLES;
    case 0xbf40: // SEV: every core's event register, this one's too
      core.eventRegistered = true;
      core.hooks.sendEvent();
      return HINT_CYCLES;
    default: // NOP, YIELD and the unallocated hints
      return HINT_CYCLES;
  }
}

/** Executes the rare 16- or 32-bit instruction `op` at core.PC. */
export function executeRare(core, op) {
  const regs = core.registers;
  const at = regs[15];
  if (isWide(op)) {
    const op2 = core.readUint16(at + 2);
    core.cycles += wide(core, op, op2);
    regs[15] = at + 4;
    return;
  }
  let cycles;
  if ((op & 0xff00) === 0xbf00 && (op & 0x000f) === 0) cycles = hint(core, op);
  else if ((op & 0xffef) === 0xb662) {
    // CPSIE i, CPSID i (unprivileged: no effect)
    if (!core.nPRIV || core.currentMode === 1) {
      const masked = (op & 0x10) !== 0;
      if (core.PM !== masked) core.PM = masked;
      core.interruptsUpdated = true;
    }
    cycles = HINT_CYCLES;
  } else if ((op & 0xff00) === 0xbe00) {
    if (core.hooks.debuggerAttached()) throw new DebugHalt(at);
    throw new CpuFault('bkpt', `BKPT #${op & 0xff} with no debugger attached`);
  } else if ((op & 0xff00) === 0xde00) {
    throw new CpuFault('udf', `permanently undefined instruction UDF #${op & 0xff}`);
  } else throw undefinedInstruction(op);
  core.cycles += cycles;
  regs[15] = at + 2;
}

// The 32-bit encodings: MSR, MRS, the barriers, UDF.W (BL is the decoder's).
function wide(core, op, op2) {
  if ((op & 0xfff0) === 0xf380 && (op2 & 0xff00) === 0x8800) {
    core.writeSpecialRegister(op2 & 0xff, core.registers[op & 0xf]);
    return STATUS_CYCLES;
  }
  if (op === 0xf3ef && (op2 & 0xf000) === 0x8000) {
    const rd = (op2 >> 8) & 0xf;
    if (rd === 13 || rd === 15) throw undefinedInstruction(op, op2);
    core.registers[rd] = core.readSpecialRegister(op2 & 0xff);
    return STATUS_CYCLES;
  }
  if (op === 0xf3bf && (op2 & 0xfff0) >= 0x8f40 && (op2 & 0xfff0) <= 0x8f60) return BARRIER_CYCLES;
  if ((op & 0xfff0) === 0xf7f0 && (op2 & 0xf000) === 0xa000) {
    throw new CpuFault('udf', `permanently undefined instruction UDF.W #${((op & 0xf) << 12) | (op2 & 0xfff)}`);
  }
  throw undefinedInstruction(op, op2);
}
