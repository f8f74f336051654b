// A short decoder in front of the package's executeInstruction for the 16-bit
// Thumb instructions that make up nearly all of what firmware executes: loads
// and stores, moves, adds and subtracts, compares, logic, shifts, branches,
// PUSH and POP. The package's own decoder is one long chain of tests, walked
// from the top for every instruction; a switch on the top five opcode bits
// reaches these in a few steps, which about halves the host time per emulated
// instruction. Everything else goes to the package.
//
// Each case does exactly what the package does for that encoding: the same
// register writes (unwrapped sums go to the bus and are wrapped only when
// stored in the register file), the same flag expressions, the same cycle
// counts, the same order of bus accesses and hook calls (BXWritePC, blTaken),
// so faults thrown from the bus or the hooks leave the core in the same state.
// test/fast-path.test.js checks this instruction by instruction against the
// package's core.

// Extra cycles of a load or store by the top four address bits: none to the
// single-cycle I/O port (0xd...), three (load) or four (store) across the APB
// bridge (0x4...), one elsewhere. A table lookup, not a call: this runs for
// every load and store.
const LOAD_CYCLES = Uint8Array.from({ length: 16 }, (_, region) => (region === 0xd ? 0 : region === 0x4 ? 3 : 1));
const STORE_CYCLES = Uint8Array.from({ length: 16 }, (_, region) => (region === 0xd ? 0 : region === 0x4 ? 4 : 1));

function addWithFlags(core, a, b) {
  const unsignedSum = (a + b) >>> 0;
  const signedSum = (a | 0) + (b | 0);
  const result = a + b;
  core.N = !!(result & 0x80000000);
  core.Z = (result & 0xffffffff) === 0;
  core.C = result !== unsignedSum;
  core.V = (result | 0) !== signedSum;
  return result & 0xffffffff;
}

function subtractWithFlags(core, a, b) {
  const result = a - b;
  core.N = !!(result & 0x80000000);
  core.Z = (result & 0xffffffff) === 0;
  core.C = a >= b;
  core.V =
    (!!(result & 0x80000000) && !(a & 0x80000000) && !!(b & 0x80000000)) ||
    (!(result & 0x80000000) && !!(a & 0x80000000) && !(b & 0x80000000));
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

/**
 * Put the fast decoder in front of `core.executeInstruction`. Hooks and bus
 * accessors are looked up on the core at every use, so they may be replaced
 * before or after this call.
 */
export function installFastPath(core) {
  const slow = core.executeInstruction;
  const regs = core.registers;

  core.executeInstruction = function executeInstruction() {
    // A change of interrupt state may enter an exception first: the package
    // does that, then the instruction.
    if (core.interruptsUpdated) return slow.call(core);
    const opcodePC = regs[15] & ~1;
    const opcode = core.readUint16(opcodePC);
    let cycles = 1;
    switch (opcode >>> 11) {
      case 0b00000: {
        // LSLS (immediate); LSL #0 is MOVS Rd, Rm and keeps C
        regs[15] += 2;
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
        regs[15] += 2;
        const imm5 = (opcode >> 6) & 0x1f;
        const input = regs[(opcode >> 3) & 7];
        const result = imm5 ? input >>> imm5 : 0;
        regs[opcode & 7] = result;
        setNZ(core, result);
        core.C = !!((input >>> (imm5 ? imm5 - 1 : 31)) & 1);
        break;
      }
      case 0b00011: {
        // ADDS/SUBS with a register or a 3-bit immediate
        regs[15] += 2;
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
        regs[15] += 2;
        const value = opcode & 0xff;
        regs[(opcode >> 8) & 7] = value;
        setNZ(core, value);
        break;
      }
      case 0b00101:
        // CMP (immediate)
        regs[15] += 2;
        subtractWithFlags(core, regs[(opcode >> 8) & 7], opcode & 0xff);
        break;
      case 0b00110: {
        // ADDS (8-bit immediate)
        regs[15] += 2;
        const rdn = (opcode >> 8) & 7;
        regs[rdn] = addWithFlags(core, regs[rdn], opcode & 0xff);
        break;
      }
      case 0b00111: {
        // SUBS (8-bit immediate)
        regs[15] += 2;
        const rdn = (opcode >> 8) & 7;
        regs[rdn] = subtractWithFlags(core, regs[rdn], opcode & 0xff);
        break;
      }
      case 0b01000:
        if (opcode & 0x400) {
          // ADD, CMP, MOV with high registers; BX, BLX
          const rm = (opcode >> 3) & 0xf;
          const rdn = ((opcode >> 4) & 8) | (opcode & 7);
          switch ((opcode >> 8) & 3) {
            case 0: {
              regs[15] += 2;
              const left = rdn === 15 ? regs[15] + 2 : regs[rdn];
              const right = rm === 15 ? regs[15] + 2 : regs[rm];
              const result = left + right;
              if (rdn === 15) {
                regs[15] = result & ~1;
                cycles++;
              } else if (rdn === 13) {
                regs[13] = result & ~3;
              } else {
                regs[rdn] = result;
              }
              break;
            }
            case 1:
              regs[15] += 2;
              subtractWithFlags(core, regs[rdn], regs[rm]);
              break;
            case 2: {
              regs[15] += 2;
              let value = rm === 15 ? regs[15] + 2 : regs[rm];
              if (rdn === 15) {
                cycles++;
                value &= ~1;
              } else if (rdn === 13) {
                value &= ~3;
              }
              regs[rdn] = value;
              break;
            }
            default:
              if (opcode & 7) return slow.call(core);
              regs[15] += 2;
              if (opcode & 0x80) {
                core.LR = regs[15] | 1;
                regs[15] = regs[rm] & ~1;
                cycles++;
                core.blTaken(core, true);
              } else {
                core.BXWritePC(regs[rm]);
                cycles++;
              }
              break;
          }
          break;
        } else {
          // Register data processing: only the frequent ones here.
          const rm = (opcode >> 3) & 7;
          const rdn = opcode & 7;
          let result;
          switch ((opcode >> 6) & 0xf) {
            case 0x0: // ANDS
              regs[15] += 2;
              result = regs[rdn] & regs[rm];
              regs[rdn] = result;
              core.N = !!(result & 0x80000000);
              core.Z = (result & 0xffffffff) === 0;
              break;
            case 0x1: // EORS
              regs[15] += 2;
              result = regs[rm] ^ regs[rdn];
              regs[rdn] = result;
              setNZ(core, result);
              break;
            case 0x8: // TST
              regs[15] += 2;
              setNZ(core, regs[rdn] & regs[rm]);
              break;
            case 0xa: // CMP (low registers)
              regs[15] += 2;
              subtractWithFlags(core, regs[rdn], regs[rm]);
              break;
            case 0xc: // ORRS
              regs[15] += 2;
              result = regs[rdn] | regs[rm];
              regs[rdn] = result;
              core.N = !!(result & 0x80000000);
              core.Z = (result & 0xffffffff) === 0;
              break;
            case 0xe: // BICS
              regs[15] += 2;
              result = regs[rdn] &= ~regs[rm];
              setNZ(core, result);
              break;
            default:
              return slow.call(core);
          }
        }
        break;
      case 0b01001: {
        // LDR (literal)
        regs[15] += 2;
        const address = ((regs[15] + 2) & 0xfffffffc) + ((opcode & 0xff) << 2);
        cycles += LOAD_CYCLES[address >>> 28];
        regs[(opcode >> 8) & 7] = core.readUint32(address);
        break;
      }
      case 0b01010:
      case 0b01011: {
        // Loads and stores with a register offset
        regs[15] += 2;
        const address = regs[(opcode >> 6) & 7] + regs[(opcode >> 3) & 7];
        const rt = opcode & 7;
        switch ((opcode >> 9) & 7) {
          case 0: // STR
            cycles += STORE_CYCLES[address >>> 28];
            core.writeUint32(address, regs[rt]);
            break;
          case 1: // STRH
            cycles += STORE_CYCLES[address >>> 28];
            core.writeUint16(address, regs[rt]);
            break;
          case 2: // STRB
            cycles += STORE_CYCLES[address >>> 28];
            core.writeUint8(address, regs[rt]);
            break;
          case 3: // LDRSB
            cycles += LOAD_CYCLES[address >>> 28];
            regs[rt] = (core.readUint8(address) << 24) >> 24;
            break;
          case 4: // LDR
            cycles += LOAD_CYCLES[address >>> 28];
            regs[rt] = core.readUint32(address);
            break;
          case 5: // LDRH
            cycles += LOAD_CYCLES[address >>> 28];
            regs[rt] = core.readUint16(address);
            break;
          case 6: // LDRB
            cycles += LOAD_CYCLES[address >>> 28];
            regs[rt] = core.readUint8(address);
            break;
          default: // LDRSH
            cycles += LOAD_CYCLES[address >>> 28];
            regs[rt] = (core.readUint16(address) << 16) >> 16;
            break;
        }
        break;
      }
      case 0b01100: {
        // STR (immediate)
        regs[15] += 2;
        const address = regs[(opcode >> 3) & 7] + (((opcode >> 6) & 0x1f) << 2);
        cycles += STORE_CYCLES[address >>> 28];
        core.writeUint32(address, regs[opcode & 7]);
        break;
      }
      case 0b01101: {
        // LDR (immediate)
        regs[15] += 2;
        const address = regs[(opcode >> 3) & 7] + (((opcode >> 6) & 0x1f) << 2);
        cycles += LOAD_CYCLES[address >>> 28];
        regs[opcode & 7] = core.readUint32(address);
        break;
      }
      case 0b01110: {
        // STRB (immediate)
        regs[15] += 2;
        const address = regs[(opcode >> 3) & 7] + ((opcode >> 6) & 0x1f);
        cycles += STORE_CYCLES[address >>> 28];
        core.writeUint8(address, regs[opcode & 7]);
        break;
      }
      case 0b01111: {
        // LDRB (immediate)
        regs[15] += 2;
        const address = regs[(opcode >> 3) & 7] + ((opcode >> 6) & 0x1f);
        cycles += LOAD_CYCLES[address >>> 28];
        regs[opcode & 7] = core.readUint8(address);
        break;
      }
      case 0b10000: {
        // STRH (immediate)
        regs[15] += 2;
        const address = regs[(opcode >> 3) & 7] + (((opcode >> 6) & 0x1f) << 1);
        cycles += STORE_CYCLES[address >>> 28];
        core.writeUint16(address, regs[opcode & 7]);
        break;
      }
      case 0b10001: {
        // LDRH (immediate)
        regs[15] += 2;
        const address = regs[(opcode >> 3) & 7] + (((opcode >> 6) & 0x1f) << 1);
        cycles += LOAD_CYCLES[address >>> 28];
        regs[opcode & 7] = core.readUint16(address);
        break;
      }
      case 0b10010: {
        // STR (SP plus immediate)
        regs[15] += 2;
        const address = regs[13] + ((opcode & 0xff) << 2);
        cycles += STORE_CYCLES[address >>> 28];
        core.writeUint32(address, regs[(opcode >> 8) & 7]);
        break;
      }
      case 0b10011: {
        // LDR (SP plus immediate)
        regs[15] += 2;
        const address = regs[13] + ((opcode & 0xff) << 2);
        cycles += LOAD_CYCLES[address >>> 28];
        regs[(opcode >> 8) & 7] = core.readUint32(address);
        break;
      }
      case 0b10100:
        // ADR
        regs[15] += 2;
        regs[(opcode >> 8) & 7] = (opcodePC & 0xfffffffc) + 4 + ((opcode & 0xff) << 2);
        break;
      case 0b10101:
        // ADD Rd, SP, #imm
        regs[15] += 2;
        regs[(opcode >> 8) & 7] = regs[13] + ((opcode & 0xff) << 2);
        break;
      case 0b10110:
        if ((opcode & 0xff00) === 0xb000) {
          // ADD SP, #imm / SUB SP, #imm
          regs[15] += 2;
          const offset = (opcode & 0x7f) << 2;
          regs[13] = (opcode & 0x80 ? regs[13] - offset : regs[13] + offset) & ~3;
        } else if ((opcode & 0xfe00) === 0xb400) {
          // PUSH; the package charges no cycle for LR
          regs[15] += 2;
          const words = bitCount9(opcode);
          let address = regs[13] - 4 * words;
          for (let i = 0; i <= 7; i++) {
            if (opcode & (1 << i)) {
              core.writeUint32(address, regs[i]);
              cycles++;
              address += 4;
            }
          }
          if (opcode & 0x100) core.writeUint32(address, regs[14]);
          regs[13] = (regs[13] - 4 * words) & ~3;
        } else {
          return slow.call(core);
        }
        break;
      case 0b10111:
        if ((opcode & 0xfe00) === 0xbc00) {
          // POP
          regs[15] += 2;
          let address = regs[13];
          for (let i = 0; i <= 7; i++) {
            if (opcode & (1 << i)) {
              regs[i] = core.readUint32(address);
              address += 4;
              cycles++;
            }
          }
          if (opcode & 0x100) {
            regs[13] = (address + 4) & ~3;
            core.BXWritePC(core.readUint32(address));
            cycles += 2;
          } else {
            regs[13] = address & ~3;
          }
        } else {
          return slow.call(core);
        }
        break;
      case 0b11010:
      case 0b11011: {
        // B<cond>; condition 111x is UDF and SVC
        const cond = (opcode >> 8) & 0xf;
        if (cond >= 0xe) return slow.call(core);
        regs[15] += 2;
        if (conditionHolds(core, cond)) {
          let offset = (opcode & 0xff) << 1;
          if (offset & 0x100) offset = (offset & 0x1ff) - 0x200;
          regs[15] += offset + 2;
          cycles++;
        }
        break;
      }
      case 0b11100: {
        // B
        regs[15] += 2;
        let offset = (opcode & 0x7ff) << 1;
        if (offset & 0x800) offset = (offset & 0x7ff) - 0x800;
        regs[15] += offset + 2;
        cycles++;
        break;
      }
      case 0b11110: {
        // BL; the other 32-bit encodings starting here go to the package
        const opcode2 = core.readUint16(opcodePC + 2);
        if (opcode2 >> 14 !== 0b11 || !((opcode2 >> 12) & 1)) return slow.call(core);
        regs[15] += 2;
        const imm11 = opcode2 & 0x7ff;
        const j2 = (opcode2 >> 11) & 1;
        const j1 = (opcode2 >> 13) & 1;
        const imm10 = opcode & 0x3ff;
        const s = (opcode >> 10) & 1;
        const i1 = 1 - (s ^ j1);
        const i2 = 1 - (s ^ j2);
        const offset = ((s ? 0xff : 0) << 24) | (i1 << 23) | (i2 << 22) | (imm10 << 12) | (imm11 << 1);
        core.LR = (regs[15] + 2) | 1;
        regs[15] += 2 + offset;
        cycles += 2;
        core.blTaken(core, false);
        break;
      }
      default:
        return slow.call(core);
    }
    core.cycles += cycles;
    return cycles;
  };
}

// Registers in a PUSH list, LR (bit 8) included.
function bitCount9(opcode) {
  let n = 0;
  for (let i = 0; i <= 8; i++) if (opcode & (1 << i)) n++;
  return n;
}
