// The Cortex-M0+'s decoder: every ARMv6-M instruction, with the run loop
// inside it. The frequent 16-bit instructions and BL are decoded by a switch on
// the top five opcode bits, inline in the loop; the rare ones (hints, CPS,
// BKPT, UDF, MRS/MSR, barriers, the undefined encodings) by rare.js.
//
// Interrupts: a change of interrupt state is looked at before the next
// instruction; an exception entered there ends the step (the handler's first
// instruction is the next step), so that an alarm due during the entry fires
// before the handler runs and can arrive late. Only what goes through the bus,
// a rare instruction or an exception return can change the interrupt state,
// the clock's next stop or put the core to sleep, so the loop looks at those
// only after such an instruction.
//
// Where the rp2040js package's core (kept as a test oracle) departs from the
// architecture, this decoder follows the architecture (isMended lists those
// encodings; test/core-diff.test.js compares the rest with the package):
// - ADCS, SBCS and the shifts by a register compute their flags as the
//   architecture does (alu.js);
// - STMIA always writes the base register back. With the base in the list
//   the value stored for it is the original one (the architecture makes it
//   UNKNOWN unless the base is the lowest register in the list);
// - PUSH counts LR among its registers (1+N) and POP with PC costs 3+N; a
//   POP whose PC word cannot be read leaves SP as it was;
// - BLX Rm branches to the value Rm held before LR is written (BLX LR too);
//   for BLX and BX an even target is a branch to ARM state: HardFault; BX,
//   POP {pc} and the like with an EXC_RETURN in handler mode return;
// - an SVC that cannot be taken now (PRIMASK set, or the core already runs
//   at or above SVCall's priority) escalates to HardFault instead of waiting
//   pending. The stacked PC is the instruction after the SVC, as for a
//   taken SVC, so a handler finds the immediate at PC - 2;
// - loads and stores with a register offset address the 32-bit sum of the
//   two registers, so an offset register holding a negative value reaches
//   below the base (the package's sum runs past 2^32 and faults).
//
// Cycle counts are cycle-charges.js's. A load or store that faults leaves
// the registers as they were and counts no cycles for the instruction.

import { CpuFault, EXECUTE_NEVER, SRAM_BASE, SRAM_END } from '../bus.js';
import { addWithCarry, asrRegister, lslRegister, lsrRegister, rorRegister } from './alu.js';
import { charge } from '../cycle-charges.js';
import { executeRare } from './rare.js';
import { armState } from './core.js';

// Extra cycles of a load or store (beyond its first) by the top four address
// bits: the single-cycle I/O port (0xd...), the APB bridge (0x4...), memory.
// A table lookup, not a call: this runs for every load and store.
const LOAD_CYCLES = Uint8Array.from({ length: 16 }, (_, region) =>
  (region === 0xd ? charge('ioPortAccess') : region === 0x4 ? charge('apbLoad') : charge('memoryAccess')) - 1,
);
const STORE_CYCLES = Uint8Array.from({ length: 16 }, (_, region) =>
  (region === 0xd ? charge('ioPortAccess') : region === 0x4 ? charge('apbStore') : charge('memoryAccess')) - 1,
);

const MODE_HANDLER = 1;
const THREAD_PRIORITY = 4;

/**
 * The encodings where this decoder departs from the package's core on
 * purpose: the package's own result is wrong there.
 */
export function isMended(opcode, opcode2 = 0) {
  const dataOp = opcode & 0xffc0;
  const psrSysm = (opcode2 & 0xff) <= 7 && (opcode2 & 0xc000) === 0x8000;
  return (
    dataOp === 0x4080 || // LSLS (register)
    dataOp === 0x40c0 || // LSRS (register)
    dataOp === 0x4100 || // ASRS (register)
    dataOp === 0x4140 || // ADCS
    dataOp === 0x4180 || // SBCS
    dataOp === 0x41c0 || // RORS
    (opcode & 0xf800) === 0xc000 || // STMIA
    (opcode & 0xff00) === 0xdf00 || // SVC
    (opcode & 0xff00) === 0xb500 || // PUSH with LR
    (opcode & 0xff00) === 0xbd00 || // POP with PC
    (opcode & 0xff80) === 0x4780 || // BLX
    (opcode & 0xff87) === 0x4700 || // BX: an even target is ARM state, an EXC_RETURN returns
    ((opcode & 0xff0f) === 0xbf00 && opcode > 0xbf40) || // the unallocated hints: NOP
    ((opcode === 0xf3ef || (opcode & 0xfff0) === 0xf380) && psrSysm) // MRS, MSR of the xPSR
  );
}

function addWithFlags(core, a, b) {
  // a and b are unsigned: the sum carries when it passes 2^32 - 1, and
  // overflows when it differs from the sum of the operands taken as signed.
  const result = a + b;
  core.N = !!(result & 0x80000000);
  core.Z = (result & 0xffffffff) === 0;
  core.C = result > 0xffffffff;
  core.V = (result | 0) !== (a | 0) + (b | 0);
  return result & 0xffffffff;
}

function subtractWithFlags(core, a, b) {
  const result = a - b;
  core.N = !!(result & 0x80000000);
  core.Z = (result & 0xffffffff) === 0;
  core.C = a >= b;
  // Operands of different signs, and a result whose sign is not the minuend's.
  core.V = ((a ^ b) & (a ^ result)) < 0;
  return result;
}

function setNZ(core, result) {
  core.N = !!(result & 0x80000000);
  core.Z = result === 0;
}

// Conditions 0..13 (B<cond> never reaches here with AL or the SVC/UDF space).
function conditionHolds(core, cond) {
  let result;
  switch (cond >> 1) {
    case 0:
      result = core.Z;
      break;
    case 1:
      result = core.C;
      break;
    case 2:
      result = core.N;
      break;
    case 3:
      result = core.V;
      break;
    case 4:
      result = core.C && !core.Z;
      break;
    case 5:
      result = core.N === core.V;
      break;
    default:
      result = core.N === core.V && !core.Z;
      break;
  }
  return cond & 1 ? !result : result;
}


// Registers in a list of eight low registers (and LR or PC at bit 8).
function bitCount9(opcode) {
  let n = 0;
  for (let v = opcode & 0x1ff; v; v &= v - 1) n++;
  return n;
}

function svcRefusal(core) {
  if (core.PM) return 'PRIMASK is set';
  const running = core.currentMode === MODE_HANDLER ? core.exceptionPriority(core.IPSR) : THREAD_PRIORITY;
  if (core.svCallPriority < running) return null;
  return `the core runs at priority ${running}, at or above SVCall's ${core.svCallPriority}`;
}

const NO_CODE = new Uint16Array(0);
// A stop that every instruction has passed: run() returns after one.
const ONE_STEP = { stopAt: -Infinity };
const SRAM_REGION = 0x2; // address >>> 28 of SRAM

/**
 * Give `core` its executeInstruction() and runFast(clock, breakpoint). Bus
 * accessors are looked up on the core at every use (but see `memory`), so
 * they may be replaced before or after this call.
 *
 * `codeWindow(address)`, when given, lets instruction fetches skip the bus:
 * it returns { base, end, data } for memory around `address` that answers
 * fetches with its contents (data a Uint16Array of the halfwords from base to
 * end), or null where fetches must go through core.readUint16. A window is
 * looked up again at every run, after every store outside SRAM (it may have
 * changed what the flash answers: the SSI) and after every rare instruction;
 * one window is kept from one run to the next (a flash window only while
 * `memory.xip`, the SSI, still serves execute-in-place: window.flash).
 *
 * `memory`, when given, is the bus's own accessors (read32 ... write8) and
 * SRAM (sram8, sram16, sram32 from SRAM_BASE): while the core's accessors are
 * these, loads and stores that fall in SRAM read and write it directly.
 *
 * The XIP cache (memory.xipCache, memory.xipStall; bus.js, xip-ctrl.js): in
 * a flash window the fetch window is the span of resident lines around the
 * last fetch that went to the cache (xipCache.fetch), trusted until the
 * cache's generation changes; a fetch outside it is one access of the cache,
 * charged what it waits for the flash. Loads from flash add their wait to
 * xipStall, taken after the instruction.
 */
export function installDecoder(core, { codeWindow = null, memory = null } = {}) {
  const regs = core.registers;
  const sram8 = memory?.sram8 ?? NO_CODE;
  const sram16 = memory?.sram16 ?? NO_CODE;
  const sram32 = memory?.sram32 ?? new Uint32Array(0);
  const lookUpWindow = codeWindow ?? (() => null);
  const xip = memory?.xip ?? null;
  const xipCache = memory?.xipCache ?? null;
  const xipStall = memory?.xipStall ?? null;
  // The code window of the last run, kept for the next one: ROM and SRAM
  // answer fetches for ever, the flash while the SSI serves execute-in-place.
  let keptBase = 1;
  let keptEnd = 0;
  let keptData = NO_CODE;
  let keptIsFlash = false;
  let keptFlashData = NO_CODE;
  let keptFlashBase = 1;
  let keptFlashEnd = 0;
  let spanGeneration = 0;

  // Instructions until the cycle count reaches clock.stopAt (ONE_STEP: one
  // instruction), the core sleeps, or the PC reaches `breakpoint`, an
  // execute-never address or a fault. The loop is here, around the
  // decoder, so that the run loop does not pay a call per instruction.
  function run(clock, breakpoint) {
    let opcodePC = regs[15];
    // Loads and stores in SRAM skip the bus while the core's accessors are
    // the bus's own (no watchpoint wraps them).
    const direct =
      memory !== null &&
      core.readUint32 === memory.read32 &&
      core.readUint16 === memory.read16 &&
      core.readUint8 === memory.read8 &&
      core.writeUint32 === memory.write32 &&
      core.writeUint16 === memory.write16 &&
      core.writeUint8 === memory.write8;
    // The code window of the last fetch that was not inside the one before.
    if (keptIsFlash && !xip?.xipReady) keptEnd = 0;
    if (keptFlashEnd !== 0 && xipCache.generation !== spanGeneration) keptEnd = 0;
    let windowBase = keptBase;
    let windowEnd = keptEnd;
    let windowData = keptData;
    // XIP fetch hook: while the window is in flash, flashData from flashBase
    // to flashEnd is all of that flash window, and windowData the part of it
    // from windowBase to windowEnd, the resident span of the last fetch
    // through the cache.
    let flashData = keptFlashData;
    let flashBase = keptFlashBase;
    let flashEnd = keptFlashEnd;
    if (xipStall !== null) xipStall[0] = 0;
    // Set by whatever may have changed more than registers and memory: an
    // access through the bus (a model may have pended an interrupt, scheduled
    // an alarm or asked the run to stop), a rare instruction,
    // an exception return, SVC. Only then are the interrupt state, the
    // clock's stopAt and a sleep looked at again.
    let touched = false;
    let checkInterrupts = true;
    let stopAt = clock.stopAt;
    // The cycle count before the current instruction, kept here and written
    // to core.cycles before anything outside the decoder can look at it (a
    // bus access, a rare instruction, a fault, the end of the run) and read
    // back after what may add to it (a rare instruction, an exception entry or
    // return). The bus's accessors only read it.
    let now = core.cycles;
    // The PC likewise: regs[15] is written before and read after the same
    // calls. Every address decoded is below 2^30 (the fetch faults above).
    let pc = regs[15];
    try {
      for (;;) {
        // The check for a pending exception, made here so that it never enters an
        // exception and executes the handler's first instruction in one step.
        if (checkInterrupts) {
          checkInterrupts = false;
          if (core.interruptsUpdated) {
            core.cycles = now;
            regs[15] = pc;
            const entered = core.checkForInterrupts();
            now = core.cycles;
            pc = regs[15];
            if (xipStall !== null && xipStall[0] !== 0) {
              // XIP fetch hook: the vector read's wait for the flash.
              now += xipStall[0];
              core.cycles = now;
              xipStall[0] = 0;
            }
            if (flashEnd !== 0 && xipCache.generation !== spanGeneration) windowEnd = 0; // XIP fetch hook
            if (entered) {
              core.waiting = false;
              checkInterrupts = true; // looked at again before the handler's first instruction
              stopAt = clock.stopAt;
              if (now >= stopAt || regs[15] === breakpoint) return null;
              continue;
            }
          }
        }
        {
          // Small integers all through the fetch: an address from here on is
          // below EXECUTE_NEVER (2^30), so signed arithmetic gives the same
          // result, and V8 keeps it out of floating point.
          opcodePC = pc & ~1;
          let opcode;
          if (opcodePC >= windowBase && opcodePC < windowEnd) {
            opcode = windowData[(opcodePC - windowBase) >> 1];
          } else {
            if (opcodePC < flashBase || opcodePC >= flashEnd || !xip.xipReady) {
              core.cycles = now;
              regs[15] = pc;
              if (opcodePC >>> 0 >= EXECUTE_NEVER) throw executeNever(opcodePC);
              touched = true; // a fetch outside memory reaches a device
              const w = lookUpWindow(opcodePC);
              flashEnd = 0;
              if (w) {
                windowBase = w.base | 0; // windows lie below 2^31
                windowEnd = w.end | 0;
                windowData = w.data;
                keptIsFlash = w.flash === true;
                if (keptIsFlash && xipCache !== null) {
                  // XIP fetch hook: a flash window, entered.
                  flashData = windowData;
                  flashBase = windowBase;
                  flashEnd = windowEnd;
                }
              }
            }
            if (flashEnd !== 0) {
              // XIP fetch hook: flash code outside the resident span, through the cache.
              now += xipCache.fetch(opcodePC);
              spanGeneration = xipCache.generation;
              windowBase = xipCache.spanBase < flashBase ? flashBase : xipCache.spanBase | 0;
              windowEnd = xipCache.spanEnd > flashEnd ? flashEnd : xipCache.spanEnd | 0;
              windowData = flashData.subarray((windowBase - flashBase) >> 1, (windowEnd - flashBase) >> 1);
              opcode = flashData[(opcodePC - flashBase) >> 1];
            } else opcode = core.readUint16(opcodePC);
          }
          let cycles = 1;
          decode: switch (opcode >>> 11) {
            case 0b00000: {
              // LSLS (immediate); LSL #0 is MOVS Rd, Rm and keeps C
              pc += 2;
              const imm5 = (opcode >> 6) & 0x1f;
              const input = regs[(opcode >> 3) & 7];
              const result = input << imm5;
              regs[opcode & 7] = result;
              setNZ(core, result);
              core.C = imm5 ? !!(input & (1 << (32 - imm5))) : core.C;
              break;
            }
            case 0b00001: {
              // LSRS (immediate); #0 encodes a shift by 32
              pc += 2;
              const imm5 = (opcode >> 6) & 0x1f;
              const input = regs[(opcode >> 3) & 7];
              const result = imm5 ? input >>> imm5 : 0;
              regs[opcode & 7] = result;
              setNZ(core, result);
              core.C = !!((input >>> (imm5 ? imm5 - 1 : 31)) & 1);
              break;
            }
            case 0b00010: {
              // ASRS (immediate); #0 encodes a shift by 32
              pc += 2;
              const imm5 = (opcode >> 6) & 0x1f;
              const input = regs[(opcode >> 3) & 7];
              const shift = imm5 ? imm5 : 32;
              const result = shift < 32 ? input >> shift : (input & 0x80000000) >> 31;
              regs[opcode & 7] = result;
              core.N = !!(result & 0x80000000);
              core.Z = (result & 0xffffffff) === 0;
              core.C = !!(input & (1 << (shift - 1)));
              break;
            }
            case 0b00011: {
              // ADDS/SUBS with a register or a 3-bit immediate
              pc += 2;
              const field = (opcode >> 6) & 7;
              const rn = regs[(opcode >> 3) & 7];
              const rd = opcode & 7;
              switch ((opcode >> 9) & 3) {
                case 0:
                  regs[rd] = addWithFlags(core, rn, regs[field]);
                  break;
                case 1:
                  regs[rd] = subtractWithFlags(core, rn, regs[field]);
                  break;
                case 2:
                  regs[rd] = addWithFlags(core, rn, field);
                  break;
                default:
                  regs[rd] = subtractWithFlags(core, rn, field);
                  break;
              }
              break;
            }
            case 0b00100: {
              // MOVS (immediate)
              pc += 2;
              const value = opcode & 0xff;
              regs[(opcode >> 8) & 7] = value;
              setNZ(core, value);
              break;
            }
            case 0b00101:
              // CMP (immediate)
              pc += 2;
              subtractWithFlags(core, regs[(opcode >> 8) & 7], opcode & 0xff);
              break;
            case 0b00110: {
              // ADDS (8-bit immediate)
              pc += 2;
              const rdn = (opcode >> 8) & 7;
              // addWithFlags, written out: the most frequent instructions
              const a = regs[rdn];
              const result = a + (opcode & 0xff);
              core.N = !!(result & 0x80000000);
              core.Z = (result & 0xffffffff) === 0;
              core.C = result > 0xffffffff;
              core.V = (result | 0) !== (a | 0) + (opcode & 0xff);
              regs[rdn] = result;
              break;
            }
            case 0b00111: {
              // SUBS (8-bit immediate)
              pc += 2;
              const rdn = (opcode >> 8) & 7;
              // subtractWithFlags, written out
              const a = regs[rdn];
              const b = opcode & 0xff;
              const result = a - b;
              core.N = !!(result & 0x80000000);
              core.Z = (result & 0xffffffff) === 0;
              core.C = a >= b;
              core.V = ((a ^ b) & (a ^ result)) < 0;
              regs[rdn] = result;
              break;
            }
            case 0b01000:
              if (opcode & 0x400) {
                // ADD, CMP, MOV with high registers; BX, BLX
                const rm = (opcode >> 3) & 0xf;
                const rdn = ((opcode >> 4) & 8) | (opcode & 7);
                switch ((opcode >> 8) & 3) {
                  case 0: {
                    pc += 2;
                    const left = rdn === 15 ? pc + 2 : regs[rdn];
                    const right = rm === 15 ? pc + 2 : regs[rm];
                    const result = left + right;
                    if (rdn === 15) {
                      pc = (result & ~1) >>> 0;
                      cycles++;
                    } else if (rdn === 13) {
                      regs[13] = result & ~3;
                    } else {
                      regs[rdn] = result;
                    }
                    break;
                  }
                  case 1:
                    pc += 2;
                    subtractWithFlags(core, rdn === 15 ? pc : regs[rdn], rm === 15 ? pc : regs[rm]);
                    break;
                  case 2: {
                    pc += 2;
                    let value = rm === 15 ? pc + 2 : regs[rm];
                    if (rdn === 15) {
                      cycles++;
                      value &= ~1;
                    } else if (rdn === 13) {
                      value &= ~3;
                    }
                    if (rdn === 15) pc = value >>> 0;
                    else regs[rdn] = value;
                    break;
                  }
                  default:
                    if (opcode & 7) {
                core.cycles = now;
                regs[15] = pc;
                executeRare(core, opcode);
                now = core.cycles;
                pc = regs[15];
                touched = true;
                windowEnd = 0;
                cycles = 0;
                break decode;
              }
                    pc += 2;
                    if (opcode & 0x80) {
                      const target = rm === 15 ? pc : regs[rm];
                      core.LR = pc | 1;
                      pc = (target & ~1) >>> 0;
                      cycles++;
                      if (!(target & 1)) {
                        core.cycles = now;
                        regs[15] = pc;
                        throw armState(target);
                      }
                    } else {
                      core.cycles = now;
                      regs[15] = pc;
                      core.BXWritePC(regs[rm]);
                      now = core.cycles;
                      pc = regs[15];
                      touched = true;
                      cycles++;
                    }
                    break;
                }
              } else {
                // Data processing on low registers
                pc += 2;
                const rm = (opcode >> 3) & 7;
                const rdn = opcode & 7;
                let result;
                switch ((opcode >> 6) & 0xf) {
                  case 0x0: // ANDS
                    result = regs[rdn] & regs[rm];
                    regs[rdn] = result;
                    core.N = !!(result & 0x80000000);
                    core.Z = (result & 0xffffffff) === 0;
                    break;
                  case 0x1: // EORS
                    result = regs[rm] ^ regs[rdn];
                    regs[rdn] = result;
                    setNZ(core, result);
                    break;
                  case 0x2: // LSLS (register)
                    regs[rdn] = lslRegister(core, regs[rdn], regs[rm] & 0xff);
                    break;
                  case 0x3: // LSRS (register)
                    regs[rdn] = lsrRegister(core, regs[rdn], regs[rm] & 0xff);
                    break;
                  case 0x4: // ASRS (register)
                    regs[rdn] = asrRegister(core, regs[rdn], regs[rm] & 0xff);
                    break;
                  case 0x5: // ADCS
                    regs[rdn] = addWithCarry(core, regs[rdn], regs[rm], core.C ? 1 : 0);
                    break;
                  case 0x6: // SBCS
                    regs[rdn] = addWithCarry(core, regs[rdn], ~regs[rm] >>> 0, core.C ? 1 : 0);
                    break;
                  case 0x7: // RORS
                    regs[rdn] = rorRegister(core, regs[rdn], regs[rm] & 0xff);
                    break;
                  case 0x8: // TST
                    setNZ(core, regs[rdn] & regs[rm]);
                    break;
                  case 0x9: // RSBS (NEGS)
                    regs[rdn] = subtractWithFlags(core, 0, regs[rm]);
                    break;
                  case 0xa: // CMP (low registers)
                    subtractWithFlags(core, regs[rdn], regs[rm]);
                    break;
                  case 0xb: // CMN
                    addWithFlags(core, regs[rdn], regs[rm]);
                    break;
                  case 0xc: // ORRS
                    result = regs[rdn] | regs[rm];
                    regs[rdn] = result;
                    core.N = !!(result & 0x80000000);
                    core.Z = (result & 0xffffffff) === 0;
                    break;
                  case 0xd: // MULS
                    result = Math.imul(regs[rm], regs[rdn]);
                    regs[rdn] = result;
                    core.N = !!(result & 0x80000000);
                    core.Z = (result & 0xffffffff) === 0;
                    break;
                  case 0xe: // BICS
                    result = regs[rdn] &= ~regs[rm];
                    setNZ(core, result);
                    break;
                  default: // MVNS
                    result = ~regs[rm];
                    regs[rdn] = result;
                    setNZ(core, result);
                    break;
                }
              }
              break;
            case 0b01001: {
              // LDR (literal)
              pc += 2;
              const address = ((pc + 2) & 0xfffffffc) + ((opcode & 0xff) << 2);
              cycles += LOAD_CYCLES[address >>> 28];
              if (direct && address >= windowBase && address + 4 <= windowEnd) {
                // A literal pool beside the code: read through the code window
                const at = (address - windowBase) >>> 1;
                regs[(opcode >> 8) & 7] = windowData[at] | (windowData[at + 1] << 16);
              } else {
                regs[(opcode >> 8) & 7] = (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 3) ? sram32[(address - SRAM_BASE) >> 2] : ((touched = true), (core.cycles = now), (regs[15] = pc), core.readUint32(address)));
              }
              break;
            }
            case 0b01010:
            case 0b01011: {
              // Loads and stores with a register offset
              pc += 2;
              // The sum wraps at 32 bits: a register may hold a negative offset.
              const address = (regs[(opcode >> 6) & 7] + regs[(opcode >> 3) & 7]) >>> 0;
              const rt = opcode & 7;
              switch ((opcode >> 9) & 7) {
                case 0: // STR
                  cycles += STORE_CYCLES[address >>> 28];
                  if (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 3)) sram32[(address - SRAM_BASE) >> 2] = regs[rt];
                  else {
                    touched = true;
                    core.cycles = now;
                    regs[15] = pc;
                    core.writeUint32(address, regs[rt]);
                    if (address >>> 28 !== SRAM_REGION) windowEnd = 0;
                  }
                  break;
                case 1: // STRH
                  cycles += STORE_CYCLES[address >>> 28];
                  if (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 1)) sram16[(address - SRAM_BASE) >> 1] = regs[rt];
                  else {
                    touched = true;
                    core.cycles = now;
                    regs[15] = pc;
                    core.writeUint16(address, regs[rt]);
                    if (address >>> 28 !== SRAM_REGION) windowEnd = 0;
                  }
                  break;
                case 2: // STRB
                  cycles += STORE_CYCLES[address >>> 28];
                  if (direct && address >= SRAM_BASE && address < SRAM_END) sram8[address - SRAM_BASE] = regs[rt];
                  else {
                    touched = true;
                    core.cycles = now;
                    regs[15] = pc;
                    core.writeUint8(address, regs[rt]);
                    if (address >>> 28 !== SRAM_REGION) windowEnd = 0;
                  }
                  break;
                case 3: // LDRSB
                  cycles += LOAD_CYCLES[address >>> 28];
                  regs[rt] = ((direct && address >= SRAM_BASE && address < SRAM_END ? sram8[address - SRAM_BASE] : ((touched = true), (core.cycles = now), (regs[15] = pc), core.readUint8(address))) << 24) >> 24;
                  break;
                case 4: // LDR
                  cycles += LOAD_CYCLES[address >>> 28];
                  regs[rt] = (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 3) ? sram32[(address - SRAM_BASE) >> 2] : ((touched = true), (core.cycles = now), (regs[15] = pc), core.readUint32(address)));
                  break;
                case 5: // LDRH
                  cycles += LOAD_CYCLES[address >>> 28];
                  regs[rt] = (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 1) ? sram16[(address - SRAM_BASE) >> 1] : ((touched = true), (core.cycles = now), (regs[15] = pc), core.readUint16(address)));
                  break;
                case 6: // LDRB
                  cycles += LOAD_CYCLES[address >>> 28];
                  regs[rt] = (direct && address >= SRAM_BASE && address < SRAM_END ? sram8[address - SRAM_BASE] : ((touched = true), (core.cycles = now), (regs[15] = pc), core.readUint8(address)));
                  break;
                default: // LDRSH
                  cycles += LOAD_CYCLES[address >>> 28];
                  regs[rt] = ((direct && address >= SRAM_BASE && address < SRAM_END && !(address & 1) ? sram16[(address - SRAM_BASE) >> 1] : ((touched = true), (core.cycles = now), (regs[15] = pc), core.readUint16(address))) << 16) >> 16;
                  break;
              }
              break;
            }
            case 0b01100: {
              // STR (immediate)
              pc += 2;
              const address = regs[(opcode >> 3) & 7] + (((opcode >> 6) & 0x1f) << 2);
              cycles += STORE_CYCLES[address >>> 28];
              if (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 3)) sram32[(address - SRAM_BASE) >> 2] = regs[opcode & 7];
              else {
                touched = true;
                core.cycles = now;
                regs[15] = pc;
                core.writeUint32(address, regs[opcode & 7]);
                if (address >>> 28 !== SRAM_REGION) windowEnd = 0;
              }
              break;
            }
            case 0b01101: {
              // LDR (immediate)
              pc += 2;
              const address = regs[(opcode >> 3) & 7] + (((opcode >> 6) & 0x1f) << 2);
              cycles += LOAD_CYCLES[address >>> 28];
              regs[opcode & 7] = (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 3) ? sram32[(address - SRAM_BASE) >> 2] : ((touched = true), (core.cycles = now), (regs[15] = pc), core.readUint32(address)));
              break;
            }
            case 0b01110: {
              // STRB (immediate)
              pc += 2;
              const address = regs[(opcode >> 3) & 7] + ((opcode >> 6) & 0x1f);
              cycles += STORE_CYCLES[address >>> 28];
              if (direct && address >= SRAM_BASE && address < SRAM_END) sram8[address - SRAM_BASE] = regs[opcode & 7];
              else {
                touched = true;
                core.cycles = now;
                regs[15] = pc;
                core.writeUint8(address, regs[opcode & 7]);
                if (address >>> 28 !== SRAM_REGION) windowEnd = 0;
              }
              break;
            }
            case 0b01111: {
              // LDRB (immediate)
              pc += 2;
              const address = regs[(opcode >> 3) & 7] + ((opcode >> 6) & 0x1f);
              cycles += LOAD_CYCLES[address >>> 28];
              regs[opcode & 7] = (direct && address >= SRAM_BASE && address < SRAM_END ? sram8[address - SRAM_BASE] : ((touched = true), (core.cycles = now), (regs[15] = pc), core.readUint8(address)));
              break;
            }
            case 0b10000: {
              // STRH (immediate)
              pc += 2;
              const address = regs[(opcode >> 3) & 7] + (((opcode >> 6) & 0x1f) << 1);
              cycles += STORE_CYCLES[address >>> 28];
              if (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 1)) sram16[(address - SRAM_BASE) >> 1] = regs[opcode & 7];
              else {
                touched = true;
                core.cycles = now;
                regs[15] = pc;
                core.writeUint16(address, regs[opcode & 7]);
                if (address >>> 28 !== SRAM_REGION) windowEnd = 0;
              }
              break;
            }
            case 0b10001: {
              // LDRH (immediate)
              pc += 2;
              const address = regs[(opcode >> 3) & 7] + (((opcode >> 6) & 0x1f) << 1);
              cycles += LOAD_CYCLES[address >>> 28];
              regs[opcode & 7] = (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 1) ? sram16[(address - SRAM_BASE) >> 1] : ((touched = true), (core.cycles = now), (regs[15] = pc), core.readUint16(address)));
              break;
            }
            case 0b10010: {
              // STR (SP plus immediate)
              pc += 2;
              const address = regs[13] + ((opcode & 0xff) << 2);
              cycles += STORE_CYCLES[address >>> 28];
              if (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 3)) sram32[(address - SRAM_BASE) >> 2] = regs[(opcode >> 8) & 7];
              else {
                touched = true;
                core.cycles = now;
                regs[15] = pc;
                core.writeUint32(address, regs[(opcode >> 8) & 7]);
                if (address >>> 28 !== SRAM_REGION) windowEnd = 0;
              }
              break;
            }
            case 0b10011: {
              // LDR (SP plus immediate)
              pc += 2;
              const address = regs[13] + ((opcode & 0xff) << 2);
              cycles += LOAD_CYCLES[address >>> 28];
              regs[(opcode >> 8) & 7] = (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 3) ? sram32[(address - SRAM_BASE) >> 2] : ((touched = true), (core.cycles = now), (regs[15] = pc), core.readUint32(address)));
              break;
            }
            case 0b10100:
              // ADR
              pc += 2;
              regs[(opcode >> 8) & 7] = (opcodePC & 0xfffffffc) + 4 + ((opcode & 0xff) << 2);
              break;
            case 0b10101:
              // ADD Rd, SP, #imm
              pc += 2;
              regs[(opcode >> 8) & 7] = regs[13] + ((opcode & 0xff) << 2);
              break;
            case 0b10110:
              if ((opcode & 0xff00) === 0xb000) {
                // ADD SP, #imm / SUB SP, #imm
                pc += 2;
                const offset = (opcode & 0x7f) << 2;
                regs[13] = (opcode & 0x80 ? regs[13] - offset : regs[13] + offset) & ~3;
              } else if ((opcode & 0xff00) === 0xb200) {
                // SXTH, SXTB, UXTH, UXTB
                pc += 2;
                const value = regs[(opcode >> 3) & 7];
                const rd = opcode & 7;
                switch ((opcode >> 6) & 3) {
                  case 0:
                    regs[rd] = (value << 16) >> 16;
                    break;
                  case 1:
                    regs[rd] = (value << 24) >> 24;
                    break;
                  case 2:
                    regs[rd] = value & 0xffff;
                    break;
                  default:
                    regs[rd] = value & 0xff;
                    break;
                }
              } else if ((opcode & 0xfe00) === 0xb400) {
                // PUSH: 1+N, LR counted
                pc += 2;
                const words = bitCount9(opcode);
                let address = regs[13] - 4 * words;
                for (let i = 0; i <= 7; i++) {
                  if (opcode & (1 << i)) {
                    if (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 3)) sram32[(address - SRAM_BASE) >> 2] = regs[i];
                    else {
                      touched = true;
                      core.cycles = now;
                      regs[15] = pc;
                      core.writeUint32(address, regs[i]);
                      if (address >>> 28 !== SRAM_REGION) windowEnd = 0;
                    }
                    address += 4;
                  }
                }
                if (opcode & 0x100) {
                  if (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 3)) sram32[(address - SRAM_BASE) >> 2] = regs[14];
                  else {
                    touched = true;
                    core.cycles = now;
                    regs[15] = pc;
                    core.writeUint32(address, regs[14]);
                  }
                }
                cycles += words;
                regs[13] = (regs[13] - 4 * words) & ~3;
              } else {
                core.cycles = now;
                regs[15] = pc;
                executeRare(core, opcode);
                now = core.cycles;
                pc = regs[15];
                touched = true;
                windowEnd = 0;
                cycles = 0;
                break decode;
              }
              break;
            case 0b10111:
              if ((opcode & 0xfe00) === 0xbc00) {
                // POP: 1+N, or 3+N with PC
                pc += 2;
                let address = regs[13];
                for (let i = 0; i <= 7; i++) {
                  if (opcode & (1 << i)) {
                    regs[i] = (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 3) ? sram32[(address - SRAM_BASE) >> 2] : ((touched = true), (core.cycles = now), (regs[15] = pc), core.readUint32(address)));
                    address += 4;
                    cycles++;
                  }
                }
                if (opcode & 0x100) {
                  touched = true;
                  core.cycles = now;
                  regs[15] = pc;
                  // SP moves only once the PC word is read: a POP that faults there has not happened
                  const target = direct && address >= SRAM_BASE && address < SRAM_END && !(address & 3) ? sram32[(address - SRAM_BASE) >> 2] : core.readUint32(address);
                  regs[13] = (address + 4) & ~3;
                  core.BXWritePC(target);
                  now = core.cycles;
                  pc = regs[15];
                  cycles += 3;
                } else {
                  regs[13] = address & ~3;
                }
              } else if ((opcode & 0xff00) === 0xba00 && (opcode & 0xc0) !== 0x80) {
                // REV, REV16, REVSH
                pc += 2;
                const input = regs[(opcode >> 3) & 7];
                const rd = opcode & 7;
                switch ((opcode >> 6) & 3) {
                  case 0:
                    regs[rd] = ((input & 0xff) << 24) | (((input >> 8) & 0xff) << 16) | (((input >> 16) & 0xff) << 8) | ((input >> 24) & 0xff);
                    break;
                  case 1:
                    regs[rd] = (((input >> 16) & 0xff) << 24) | (((input >> 24) & 0xff) << 16) | ((input & 0xff) << 8) | ((input >> 8) & 0xff);
                    break;
                  default:
                    regs[rd] = ((((input & 0xff) << 8) | ((input >> 8) & 0xff)) << 16) >> 16;
                    break;
                }
              } else {
                core.cycles = now;
                regs[15] = pc;
                executeRare(core, opcode);
                now = core.cycles;
                pc = regs[15];
                touched = true;
                windowEnd = 0;
                cycles = 0;
                break decode;
              }
              break;
            case 0b11000: {
              // STMIA: the base is always written back
              pc += 2;
              const rn = (opcode >> 8) & 7;
              let address = regs[rn];
              for (let i = 0; i < 8; i++) {
                if (opcode & (1 << i)) {
                  if (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 3)) sram32[(address - SRAM_BASE) >> 2] = regs[i];
                  else {
                    touched = true;
                    core.cycles = now;
                    regs[15] = pc;
                    core.writeUint32(address, regs[i]);
                    if (address >>> 28 !== SRAM_REGION) windowEnd = 0;
                  }
                  address += 4;
                  cycles++;
                }
              }
              regs[rn] = address;
              break;
            }
            case 0b11001: {
              // LDMIA: written back unless the base is in the list
              pc += 2;
              const rn = (opcode >> 8) & 7;
              let address = regs[rn];
              for (let i = 0; i < 8; i++) {
                if (opcode & (1 << i)) {
                  regs[i] = (direct && address >= SRAM_BASE && address < SRAM_END && !(address & 3) ? sram32[(address - SRAM_BASE) >> 2] : ((touched = true), (core.cycles = now), (regs[15] = pc), core.readUint32(address)));
                  address += 4;
                  cycles++;
                }
              }
              if (!(opcode & (1 << rn))) regs[rn] = address;
              break;
            }
            case 0b11010:
            case 0b11011: {
              // B<cond>; condition 1110 is UDF, 1111 SVC
              const cond = (opcode >> 8) & 0xf;
              if (cond === 0xf) {
                pc += 2;
                const refusal = svcRefusal(core);
                if (refusal) {
                  core.cycles = now;
                  regs[15] = pc;
                  throw new CpuFault('svc', `SVC #${opcode & 0xff} cannot be taken (${refusal}): it escalates to HardFault`, regs[15]);
                }
                core.pendingSVCall = true;
                core.cycles = now;
                regs[15] = pc;
                core.interruptsUpdated = true;
                touched = true;
                break;
              }
              if (cond === 0xe) {
                core.cycles = now;
                regs[15] = pc;
                executeRare(core, opcode);
                now = core.cycles;
                pc = regs[15];
                touched = true;
                windowEnd = 0;
                cycles = 0;
                break decode;
              }
              pc += 2;
              if (cond < 2 ? core.Z !== (cond === 1) : conditionHolds(core, cond)) {
                let offset = (opcode & 0xff) << 1;
                if (offset & 0x100) offset = (offset & 0x1ff) - 0x200;
                pc = (pc + offset + 2) >>> 0;
                cycles++;
              }
              break;
            }
            case 0b11100: {
              // B
              pc += 2;
              let offset = (opcode & 0x7ff) << 1;
              if (offset & 0x800) offset = (offset & 0x7ff) - 0x800;
              pc = (pc + offset + 2) >>> 0;
              cycles++;
              break;
            }
            case 0b11110: {
              // BL; the other 32-bit encodings starting here are rare ones
              core.cycles = now;
              regs[15] = pc;
              const opcode2 = core.readUint16(opcodePC + 2);
              if (xipStall !== null && xipStall[0] !== 0) {
                // XIP fetch hook: the second halfword's wait for the flash.
                now += xipStall[0];
                xipStall[0] = 0;
                if (flashEnd !== 0 && xipCache.generation !== spanGeneration) windowEnd = 0;
              }
              if (opcode2 >> 14 !== 0b11 || !((opcode2 >> 12) & 1)) {
                core.cycles = now;
                regs[15] = pc;
                executeRare(core, opcode);
                now = core.cycles;
                pc = regs[15];
                touched = true;
                windowEnd = 0;
                cycles = 0;
                break decode;
              }
              pc += 2;
              const imm11 = opcode2 & 0x7ff;
              const j2 = (opcode2 >> 11) & 1;
              const j1 = (opcode2 >> 13) & 1;
              const imm10 = opcode & 0x3ff;
              const s = (opcode >> 10) & 1;
              const i1 = 1 - (s ^ j1);
              const i2 = 1 - (s ^ j2);
              const offset = ((s ? 0xff : 0) << 24) | (i1 << 23) | (i2 << 22) | (imm10 << 12) | (imm11 << 1);
              core.LR = (pc + 2) | 1;
              pc = (pc + 2 + offset) >>> 0;
              cycles += 2;
              break;
            }
            default:
              core.cycles = now;
              regs[15] = pc;
              executeRare(core, opcode);
              now = core.cycles;
              pc = regs[15];
              touched = true;
              windowEnd = 0;
              cycles = 0;
              break;
          }
          now += cycles;
            }
        if (touched) {
          touched = false;
          if (xipStall !== null && xipStall[0] !== 0) {
            // XIP fetch hook: a load's wait for the flash.
            now += xipStall[0];
            xipStall[0] = 0;
          }
          if (flashEnd !== 0 && xipCache.generation !== spanGeneration) windowEnd = 0; // XIP fetch hook

          checkInterrupts = true;
          stopAt = clock.stopAt;
          if (core.waiting) {
            core.cycles = now;
            regs[15] = pc;
            return null;
          }
        }
        if (now >= stopAt || pc === breakpoint) {
          core.cycles = now;
          regs[15] = pc;
          return null;
        }
      }
    } catch (e) {
      core.faultPc = opcodePC >>> 0;
      throw e;
    } finally {
      keptBase = windowBase;
      keptEnd = windowEnd;
      keptData = windowData;
      keptFlashData = flashData;
      keptFlashBase = flashBase;
      keptFlashEnd = flashEnd;
    }
  }

  // One instruction (or the entry into a pending exception); returns the cycles it took.
  core.executeInstruction = function executeInstruction() {
    const before = core.cycles;
    run(ONE_STEP, -1);
    return core.cycles - before;
  };
  core.runFast = run;
}

/** The fault of an instruction fetch from the peripherals, SIO or the PPB. */
export function executeNever(pc) {
  return new CpuFault('execute-never', `instruction fetch from 0x${(pc >>> 0).toString(16).padStart(8, '0')}, an execute-never region`);
}
