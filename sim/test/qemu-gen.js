// Seeded random ARMv6-M instruction sequences for the differential test
// against QEMU (qemu-diff.test.js). Every 16-bit data-processing, shift,
// add/subtract with carry, multiply, compare, extend and reverse
// instruction, loads and stores of every width and addressing form,
// LDM/STM, PUSH/POP, and branches (conditional, unconditional, BL, BX, BLX,
// POP {pc}), with edge values in the registers and edge shift amounts.
//
// The sequences never fault and always end: every load and store goes to
// the data area (through r6, SP or r7 = SP, at aligned offsets), branches go
// forward, and SP is tracked so that it stays inside the data area.
// Register roles: r0..r5 free, r6 the data base (never written), r7 the
// LDM/STM base, r8..r12 free high registers.

export const CODE = 0x20000000;
export const DATA = 0x20001000;
export const DATA_SIZE = 0x400;
export const BASE = DATA + 0x80; // r6
export const SP_START = DATA + 0x280;
const SP_MIN = DATA + 0x100;
const SP_MAX = DATA + 0x300;

export const EDGE_VALUES = [0, 1, 0x7fffffff, 0x80000000, 0xffffffff];
const SHIFT_AMOUNTS = [0, 1, 31, 32, 33, 255];
const CONDITIONS = ['eq', 'ne', 'cs', 'cc', 'mi', 'pl', 'vs', 'vc', 'hi', 'ls', 'ge', 'lt', 'gt', 'le'];
const DATA_OPS = ['ands', 'eors', 'lsls', 'lsrs', 'asrs', 'adcs', 'sbcs', 'rors', 'tst', 'cmp', 'cmn', 'orrs', 'bics', 'mvns'];
const SHIFTS_BY_REGISTER = new Set(['lsls', 'lsrs', 'asrs', 'rors']);
const EXTENDS = ['sxtb', 'sxth', 'uxtb', 'uxth', 'rev', 'rev16', 'revsh'];
// [mnemonic, access width] of the register-offset forms
const REGISTER_OFFSET = [
  ['str', 4], ['strh', 2], ['strb', 1], ['ldrsb', 1], ['ldr', 4], ['ldrh', 2], ['ldrb', 1], ['ldrsh', 2],
];

export function xorshift(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s;
  };
}

class Generator {
  constructor(next, name) {
    this.next = next;
    this.name = name;
    this.labels = 0;
    this.sp = SP_START;
    this.lines = [];
  }

  pick(list) {
    return list[this.next() % list.length];
  }

  below(n) {
    return this.next() % n;
  }

  low() {
    return `r${this.below(6)}`;
  }

  high() {
    return `r${8 + this.below(5)}`;
  }

  label() {
    return `${this.name}_${this.labels++}`;
  }

  emit(...lines) {
    this.lines.push(...lines);
  }

  registerList(max) {
    const list = [];
    for (let r = 0; r <= max; r++) if (this.below(3) === 0) list.push(`r${r}`);
    return list.length ? list : [`r${this.below(max + 1)}`];
  }

  // One instruction that touches neither SP nor control flow.
  alu() {
    const rd = this.low();
    const rm = this.low();
    switch (this.below(9)) {
      case 0: {
        const op = this.pick(['lsls', 'lsrs', 'asrs']);
        const amount = this.below(2) ? this.pick([0, 1, 31, 32]) : this.below(33);
        const imm = op === 'lsls' ? amount & 31 : Math.max(1, amount);
        this.emit(`${op} ${rd}, ${rm}, #${imm}`);
        break;
      }
      case 1:
        this.emit(`${this.pick(['adds', 'subs'])} ${rd}, ${rm}, ${this.below(2) ? this.low() : `#${this.below(8)}`}`);
        break;
      case 2:
        this.emit(`${this.pick(['movs', 'cmp', 'adds', 'subs'])} ${rd}, #${this.below(2) ? this.pick([0, 1, 255]) : this.below(256)}`);
        break;
      case 3:
      case 4: {
        const op = this.pick(DATA_OPS);
        if (SHIFTS_BY_REGISTER.has(op) && this.below(2)) this.emit(`movs ${rm}, #${this.pick(SHIFT_AMOUNTS)}`);
        this.emit(`${op} ${rd}, ${rm}`);
        break;
      }
      case 5:
        this.emit(this.below(2) ? `muls ${rd}, ${rm}, ${rd}` : `rsbs ${rd}, ${rm}, #0`);
        break;
      case 6:
        this.emit(`${this.pick(EXTENDS)} ${rd}, ${rm}`);
        break;
      case 7: {
        const hi = this.high();
        this.emit(this.pick([`mov ${hi}, ${rm}`, `mov ${rd}, ${hi}`, `add ${rd}, ${hi}`, `add ${hi}, ${rm}`, `cmp ${rd}, ${hi}`, `cmp ${hi}, ${rm}`]));
        break;
      }
      default:
        // ADR and ADD Rd, SP: PC- and SP-relative sums
        this.emit(this.below(2) ? `.inst.n 0x${(0xa000 | (this.below(6) << 8) | this.below(256)).toString(16)}` : `add ${rd}, sp, #${4 * this.below(256)}`);
        break;
    }
  }

  loadStore() {
    const rt = `r${this.below(5)}`;
    switch (this.below(5)) {
      case 0: {
        const [op, scale] = this.pick([['str', 4], ['ldr', 4], ['strb', 1], ['ldrb', 1], ['strh', 2], ['ldrh', 2]]);
        this.emit(`${op} ${rt}, [r6, #${scale * this.below(32)}]`);
        break;
      }
      case 1:
      case 2: {
        const [op, width] = this.pick(REGISTER_OFFSET);
        this.emit(`movs r5, #${width * this.below(Math.floor(256 / width))}`, `${op} ${rt}, [r6, r5]`);
        break;
      }
      case 3:
        this.emit(`${this.pick(['str', 'ldr'])} ${rt}, [sp, #${4 * this.below(48)}]`);
        break;
      default:
        this.emit(`ldr ${rt}, [pc, #${4 * this.below(256)}]`);
        break;
    }
  }

  multiple() {
    this.emit('mov r7, sp');
    if (this.below(2)) this.emit(`stmia r7!, {${this.registerList(7).join(', ')}}`);
    else {
      const list = this.registerList(5);
      if (this.below(3) === 0) list.push('r7');
      this.emit(`ldmia r7${list.includes('r7') ? '' : '!'}, {${list.join(', ')}}`);
    }
  }

  stack() {
    const room = (this.sp - SP_MIN) / 4;
    const pushing = this.sp >= SP_MAX - 32 || (room >= 9 && this.below(2));
    if (pushing) {
      const list = this.registerList(7);
      if (this.below(2)) list.push('lr');
      this.emit(`push {${list.join(', ')}}`);
      this.sp -= 4 * list.length;
    } else if (this.below(3) === 0) {
      const imm = 4 * (1 + this.below(16));
      if (this.sp - imm >= SP_MIN && this.below(2)) {
        this.emit(`sub sp, #${imm}`);
        this.sp -= imm;
      } else if (this.sp + imm <= SP_MAX) {
        this.emit(`add sp, #${imm}`);
        this.sp += imm;
      }
    } else {
      const list = this.registerList(5);
      if (this.sp + 4 * list.length > SP_MAX) return;
      this.emit(`pop {${list.join(', ')}}`);
      this.sp += 4 * list.length;
    }
  }

  branch() {
    const skip = this.label();
    switch (this.below(5)) {
      case 0:
      case 1:
        this.emit(`b${this.pick(CONDITIONS)} ${skip}`);
        this.alu();
        this.emit(`${skip}:`);
        break;
      case 2:
        this.emit(`b ${skip}`);
        this.alu();
        this.emit(`${skip}:`);
        break;
      case 3: {
        // BL to a subroutine that returns with POP {pc} or BX LR
        const sub = this.label();
        this.emit(`bl ${sub}`, `b ${skip}`, `${sub}:`);
        if (this.below(2)) {
          this.emit('push {r4, lr}');
          this.alu();
          this.emit('pop {r4, pc}');
        } else {
          this.alu();
          this.emit('bx lr');
        }
        this.emit(`${skip}:`);
        break;
      }
      default: {
        // BLX to the branch after the BL: LR points behind the BLX
        const sub = this.label();
        this.emit(`bl ${sub}`, `b ${skip}`, `${sub}:`);
        this.alu();
        this.emit('mov r4, lr', 'blx r4', `${skip}:`);
        break;
      }
    }
  }

  sequence(length) {
    for (let i = 0; i < length; i++) {
      const kind = this.below(10);
      if (kind < 4) this.alu();
      else if (kind < 6) this.loadStore();
      else if (kind < 7) this.multiple();
      else if (kind < 8) this.stack();
      else this.branch();
    }
  }
}

export function registerValue(next) {
  const pick = next() % 3;
  if (pick === 0) return next() >>> 0;
  if (pick === 1) return next() & 0xff;
  return EDGE_VALUES[next() % EDGE_VALUES.length];
}

/**
 * `count` sequences from `seed`: { source } (assembler text, sequence k
 * between the labels seq_k and seq_k_end) and per sequence the starting
 * state { registers: r0..r12 and lr, flags (NZCV in bits 31..28), data }.
 */
export function generate(seed, count, length) {
  const next = xorshift(seed);
  const parts = [];
  const states = [];
  for (let k = 0; k < count; k++) {
    const g = new Generator(next, `seq_${k}`);
    g.sequence(length);
    parts.push(`.balign 4\n.global seq_${k}\nseq_${k}:\n  ${g.lines.join('\n  ')}\n.global seq_${k}_end\nseq_${k}_end:\n  b .`);
    const registers = Array.from({ length: 13 }, () => registerValue(next));
    registers[6] = BASE;
    const data = new Uint8Array(DATA_SIZE);
    for (let i = 0; i < DATA_SIZE; i += 4) new DataView(data.buffer).setUint32(i, registerValue(next), true);
    states.push({ registers, lr: registerValue(next), flags: (next() & 0xf) << 28, data });
  }
  return { source: parts.join('\n'), states };
}
