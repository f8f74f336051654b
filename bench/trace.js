// Which of the board's cycle charges a path takes, and how often: the path is
// stepped one instruction at a time and each step is put down to the charges
// of the board's table (sim/src/cycle-charges.js) that it incurs. The sum of
// those charges is checked against the cycles the step took, so a charge the
// table does not list, or a step taken for the wrong kind, shows as cycles
// the table does not account for.
//
// A step of the board is one instruction, or one exception entry on its own
// (the board enters a handler in a step that executes nothing else); an
// exception return that chains straight into a pending exception is one step.

const IPSR_MASK = 0x3f;
const VTOR = 0xe000ed08;
const EXC_RETURN_TOP = 0xf;
const REGS = ['r0', 'r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7'];

const bits = (v) => {
  let n = 0;
  for (let x = v; x; x &= x - 1) n++;
  return n;
};

function region(address) {
  const top = address >>> 28;
  if (top === 0x4) return 'apb';
  if (top === 0xd) return 'io';
  return 'memory';
}

// Effective address and direction of a single load or store, or null.
function singleAccess(op, reg, pc) {
  if (op >>> 11 === 0b01001) return { load: true, address: ((pc + 4) & ~3) + (op & 0xff) * 4 };
  if (op >>> 12 === 0b0101) {
    const kind = (op >> 9) & 7; // STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
    return { load: kind >= 3, address: (reg((op >> 3) & 7) + reg((op >> 6) & 7)) >>> 0 };
  }
  const imm5 = (op >> 6) & 0x1f;
  const base = () => reg((op >> 3) & 7);
  const load = !!(op & 0x800);
  if (op >>> 13 === 0b011) return { load, address: (base() + imm5 * (op & 0x1000 ? 1 : 4)) >>> 0 };
  if (op >>> 12 === 0b1000) return { load, address: (base() + imm5 * 2) >>> 0 };
  if (op >>> 12 === 0b1001) return { load, address: 0x20000000 }; // SP-relative: SRAM
  return null;
}

// The table's name for the instruction `op` (`op2`: its second halfword), and
// the register count N where the charge depends on it.
function instructionCharge(op, op2, reg, pc) {
  if (op >>> 9 === 0b1011010) return { name: 'push', n: bits(op & 0x1ff) };
  if (op >>> 9 === 0b1011110) return { name: op & 0x100 ? 'popPc' : 'pop', n: bits(op & 0x1ff) };
  if (op >>> 12 === 0b1100) return { name: 'loadStoreMultiple', n: bits(op & 0xff) };
  const access = singleAccess(op, reg, pc);
  if (access) {
    const where = region(access.address);
    if (where === 'apb') return { name: access.load ? 'apbLoad' : 'apbStore' };
    return { name: where === 'io' ? 'ioPortAccess' : 'memoryAccess' };
  }
  if (op >>> 8 === 0xdf) return { name: 'supervisorCall' };
  if (op >>> 12 === 0b1101) return { name: 'branchConditional' };
  if (op >>> 11 === 0b11100 || op >>> 7 === 0b010001110 || op >>> 7 === 0b010001111) return { name: 'branch' };
  if ((op >>> 8 === 0x44 || op >>> 8 === 0x46) && ((op & 0x80) >> 4 | (op & 7)) === 15) return { name: 'branch' };
  if (op >>> 11 === 0b11110) {
    if ((op2 & 0xd000) === 0xd000) return { name: 'branchLink' };
    if (op === 0xf3bf) return { name: 'barrier' };
    return { name: 'statusRegister' }; // MRS, MSR
  }
  if (op === 0xbf20 || op === 0xbf30) return { name: 'sleep' };
  if (op >>> 8 === 0xbf || (op & 0xffe8) === 0xb660) return { name: 'hint' };
  return { name: 'dataProcessing' };
}

// Cycles of one charge as the table writes it: a number, "B+N", or "T taken, F not".
function cost(table, name, { n = 0, taken = false } = {}) {
  const cycles = table.get(name)?.cycles;
  if (typeof cycles === 'number') return cycles;
  const plusN = /^(\d+)\+N$/.exec(cycles ?? '');
  if (plusN) return Number(plusN[1]) + n;
  const branch = /^(\d+) taken, (\d+) not$/.exec(cycles ?? '');
  if (branch) return Number(taken ? branch[1] : branch[2]);
  return null;
}

/** Counts of charges along a path, with the cycles they account for. */
export class Tally {
  constructor(charges) {
    this.table = new Map(charges.map((c) => [c.name, c]));
    this.counts = new Map(); // name -> { count, cycles }
    this.cycles = 0; // what the steps took
    this.explained = 0; // what the table's charges account for
    this.inProgress = 0; // cycles before the path's first step (an alarm's match came mid-instruction)
  }

  _count(name, count, cycles) {
    const entry = this.counts.get(name) ?? { count: 0, cycles: 0 };
    entry.count += count;
    entry.cycles += cycles;
    this.counts.set(name, entry);
  }

  add(name, how) {
    const cycles = cost(this.table, name, how);
    this._count(name, 1, cycles ?? 0);
    if (cycles !== null) this.explained += cycles;
  }

  merge(other) {
    for (const [name, { count, cycles }] of other.counts) this._count(name, count, cycles);
    this.cycles += other.cycles;
    this.explained += other.explained;
    return this;
  }

  /** [{ name, count, cycles }] in the table's order. */
  list() {
    return [...this.table.keys()].filter((name) => this.counts.has(name)).map((name) => ({ name, ...this.counts.get(name) }));
  }
}

const ipsrOf = (board) => board.reg('xpsr') & IPSR_MASK;
const vectorOf = (board, n) => (board.read32((board.read32(VTOR) + 4 * n) >>> 0) & ~1) >>> 0;

// The value an exception-returning instruction would branch to, or null.
function branchTarget(board, op) {
  if (op >>> 7 === 0b010001110) {
    const rm = (op >> 3) & 0xf;
    return board.reg(rm === 13 ? 'sp' : rm === 14 ? 'lr' : rm === 15 ? 'pc' : `r${rm}`);
  }
  if (op >>> 8 === 0xbd) return board.read32((board.reg('sp') + 4 * bits(op & 0xff)) >>> 0);
  return null;
}

/**
 * Steps the board until `done(board)` holds before the next instruction and
 * tallies the charges of every step. Throws after `maxSteps`.
 */
export function tracePath(board, charges, done, maxSteps = 20000) {
  const tally = new Tally(charges);
  let lastWasEntry = false;
  for (let steps = 0; !done(board); steps++) {
    if (steps >= maxSteps) throw new Error(`the traced path did not end within ${maxSteps} steps`);
    const pc = board.reg('pc');
    const ipsr = ipsrOf(board);
    const start = board.cycles;
    const op = board.read16(pc);
    const op2 = board.read16(pc + 2);
    const regs = REGS.map((r) => board.reg(r));
    const reg = (i) => regs[i];
    const target = ipsr ? branchTarget(board, op) : null;
    const instruction = instructionCharge(op, op2, reg, pc);
    const stop = board.step();
    if (stop.reason !== 'step') throw new Error(`the traced path stopped: ${stop.reason}`);
    tally.cycles += board.cycles - start;
    const after = ipsrOf(board);
    const afterPc = board.reg('pc');
    const returned = target !== null && target >>> 28 === EXC_RETURN_TOP;
    if (!returned && after !== ipsr && afterPc === vectorOf(board, after)) {
      // An exception entered, nothing executed; right after another entry it
      // is a late arrival that takes that entry over.
      tally.add(lastWasEntry ? 'lateArrival' : 'exceptionEntry');
      lastWasEntry = true;
      continue;
    }
    lastWasEntry = false;
    if (afterPc === pc && after === ipsr) continue; // woken from sleep: nothing executed
    tally.add(instruction.name, { n: instruction.n, taken: afterPc !== pc + 2 });
    if (returned) {
      const chained = after !== 0 && afterPc === vectorOf(board, after);
      tally.add(chained ? 'tailChain' : 'exceptionReturn');
    }
  }
  return tally;
}
