// Our core (cpu/) must be indistinguishable from the rp2040js package's bare
// core wherever the package is right: for random core states and random
// encodings of every instruction family, one instruction on each must leave
// the same registers, flags, cycle count and core state, make the same bus
// accesses in the same order and throw the same way. Left out: the encodings
// where our decoder mends the package (isMended), and the instructions the
// package does not execute as the architecture says (it reports BKPT, UDF and
// undefined encodings to its host and goes on; ours takes HardFault, see
// core.test.js). The mends themselves are checked against the architecture in
// core-mends.test.js and against QEMU in qemu-diff.test.js.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { RP2040 } from 'rp2040js';
import { Board } from '../src/board.js';
import { CpuFault } from '../src/bus.js';
import { CortexM0Plus } from '../src/cpu/core.js';
import { isMended } from '../src/cpu/decoder.js';
import { Watchpoints } from '../src/watchpoints.js';
// Deterministic xorshift, so a failure names a reproducible case.
import { xorshift as random } from './qemu-gen.js';
import { ramElf } from './core-asm.js';
import { resetCoreState, saveCoreState } from '../src/cpu/state.js';

const CASES_PER_FAMILY = 4000;
const BAD_ADDRESS = 0x13579bd0; // the test bus faults any access here

// base | (random & free): the encodings of one family.
const FAMILIES = [
  { name: 'LSLS (immediate)', base: 0x0000, free: 0x07ff },
  { name: 'LSRS (immediate)', base: 0x0800, free: 0x07ff },
  { name: 'ASRS (immediate)', base: 0x1000, free: 0x07ff },
  { name: 'ADDS/SUBS register and imm3', base: 0x1800, free: 0x07ff },
  { name: 'MOVS (immediate)', base: 0x2000, free: 0x07ff },
  { name: 'CMP (immediate)', base: 0x2800, free: 0x07ff },
  { name: 'ADDS (imm8)', base: 0x3000, free: 0x07ff },
  { name: 'SUBS (imm8)', base: 0x3800, free: 0x07ff },
  { name: 'register data processing', base: 0x4000, free: 0x03ff },
  { name: 'high-register ADD/CMP/MOV, BX, BLX', base: 0x4400, free: 0x03ff },
  { name: 'LDR (literal)', base: 0x4800, free: 0x07ff },
  { name: 'loads and stores, register offset', base: 0x5000, free: 0x0fff },
  { name: 'STR/LDR/STRB/LDRB (immediate)', base: 0x6000, free: 0x1fff },
  { name: 'STRH/LDRH (immediate)', base: 0x8000, free: 0x0fff },
  { name: 'STR/LDR (SP plus immediate)', base: 0x9000, free: 0x0fff },
  { name: 'ADR, ADD Rd, SP', base: 0xa000, free: 0x0fff },
  { name: 'ADD/SUB SP, PUSH, POP and the other misc encodings', base: 0xb000, free: 0x0fff },
  { name: 'STMIA/LDMIA', base: 0xc000, free: 0x0fff },
  { name: 'B<cond>, UDF, SVC', base: 0xd000, free: 0x0fff },
  { name: 'B', base: 0xe000, free: 0x07ff },
  { name: 'BL', base: 0xf000, free: 0x07ff, second: { base: 0xd000, free: 0x2fff } },
  { name: '32-bit encodings', base: 0xe800, free: 0x17ff },
  { name: 'any halfword', base: 0x0000, free: 0xffff },
];


// Register values that reach the edges of the flag rules, the regions with
// their own access cycles, and sums past 32 bits.
const EDGE_VALUES = [
  0, 1, 2, 3, 4, 31, 32, 33, 0xff, 0x100, 0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe, 0xffffffff, 0x20001000,
  0x20041ffc, 0x40014000, 0x4001fffc, 0x4fffffff, 0x50000000, 0xd0000000, 0xd0000010, 0xdffffffc, 0xe0000000,
  0x10000100, 0xfffffff9, 0xfffffff1,
];

function registerValue(next) {
  const pick = next() % 4;
  if (pick === 0) return next();
  if (pick === 1) return next() & 0xff;
  return EDGE_VALUES[next() % EDGE_VALUES.length];
}

// A bus with made-up contents: reads return a hash of the address unless the
// instruction itself is fetched; every access, hook call and its order goes to
// the log. Addresses are logged as the core passes them (unwrapped sums too).
function attachBus(core, log) {
  const code = new Map();
  const hash = (a) => Math.imul((a >>> 0) ^ 0x9e3779b9, 0x85ebca6b) >>> 0;
  const read = (size) => (address) => {
    log.push(`r${size} ${address}`);
    const a = address >>> 0;
    if (a === BAD_ADDRESS) throw new Error('bus error');
    if (code.has(a)) return code.get(a);
    const word = hash(a & ~3);
    if (size === 4) return word;
    if (size === 2) return (word >>> ((a & 2) * 8)) & 0xffff;
    return (word >>> ((a & 3) * 8)) & 0xff;
  };
  const write = (size) => (address, value) => {
    log.push(`w${size} ${address >>> 0} ${value >>> 0}`);
    if (address >>> 0 === BAD_ADDRESS) throw new Error('bus error');
  };
  core.readUint32 = read(4);
  core.readUint16 = read(2);
  core.readUint8 = read(1);
  core.writeUint32 = write(4);
  core.writeUint16 = write(2);
  core.writeUint8 = write(1);
  return code;
}

// The package's core reports what it cannot execute to its host: those
// instructions are not compared.
function makePackageCore() {
  const rp2040 = new RP2040();
  const log = [];
  const core = rp2040.core;
  const code = attachBus(core, log);
  const target = { core, log, code, unexecuted: false };
  core.blTaken = () => {};
  rp2040.onBreak = () => {
    target.unexecuted = true;
  };
  rp2040.logger = {
    debug() {},
    info(c, m) {
      if (m === 'SEV') core.eventRegistered = true; // the package leaves SEV to its host
    },
    warn(c, m) {
      if (m.includes('not implemented')) target.unexecuted = true;
    },
    error() {},
  };
  return target;
}

function makeOurCore() {
  const core = new CortexM0Plus();
  const log = [];
  const code = attachBus(core, log);
  core.attach();
  return { core, log, code };
}

function setState(target, state) {
  const core = target.core;
  resetCoreState(core);
  core.registers.set(state.registers);
  core.N = state.N;
  core.Z = state.Z;
  core.C = state.C;
  core.V = state.V;
  core.cycles = state.cycles;
  core.currentMode = state.handler ? 1 : 0;
  core.IPSR = state.handler ? 15 : 0;
  core.PM = state.PM;
  core.bankedSP = 0x20040000;
  core.pendingSVCall = false;
  core.pendingPendSV = false;
  core.pendingSystick = false;
  core.pendingNMI = false;
  core.pendingInterrupts = state.pendingInterrupts;
  core.enabledInterrupts = state.enabledInterrupts;
  core.interruptPriorities = [0xffffffff, 0, 0, 0];
  core.VTOR = 0x10000000;
  core.interruptsUpdated = state.interruptsUpdated;
  target.log.length = 0;
  target.unexecuted = false;
  target.code.clear();
  // Vectors to handlers in Thumb state, in memory that executes
  for (let n = 0; n < 48; n++) target.code.set(0x10000000 + 4 * n, 0x10000201 + 0x40 * n);
  const pc = state.registers[15];
  target.code.set(pc, state.opcode);
  target.code.set((pc + 2) >>> 0, state.opcode2);
}

function snapshot(target, outcome) {
  const c = target.core;
  return {
    outcome,
    registers: Array.from(c.registers),
    cycles: c.cycles,
    state: { ...saveCoreState(c), registers: null, pendingSVCall: c.pendingSVCall },
    interrupts: [c.interruptsUpdated, c.pendingInterrupts],
    log: [...target.log],
  };
}

function step(target) {
  try {
    return snapshot(target, { returned: target.core.executeInstruction() });
  } catch (e) {
    return snapshot(target, e instanceof CpuFault ? { fault: e.kind } : { threw: e.message });
  }
}

// The two cores fetch a 32-bit instruction's halfwords in their own ways, the
// package sometimes twice. Fetches come only from ROM,
// flash and SRAM (the run loop faults anything at or above the peripherals
// first), where a read changes nothing; the leading fetches are compared as
// the halfwords fetched, each once.
function withoutRepeatedFetch(result, pc) {
  const fetches = [`r2 ${pc}`, `r2 ${pc + 2}`];
  let k = 0;
  while (k < result.log.length && fetches.includes(result.log[k])) k++;
  const fetched = [...new Set(result.log.slice(0, k))];
  return { ...result, log: [...fetched, ...result.log.slice(k)] };
}

function randomState(next, family) {
  const registers = Array.from({ length: 16 }, () => registerValue(next));
  registers[13] = next() % 3 === 0 ? registerValue(next) & ~3 : 0x20040000 - 4 * (next() % 64);
  registers[15] = [0x10000100, 0x20000400, 0x200400fc][next() % 3] + 2 * (next() % 256);
  const second = family.second ?? { base: 0, free: 0xffff };
  return {
    registers,
    N: !!(next() & 1),
    Z: !!(next() & 1),
    C: !!(next() & 1),
    V: !!(next() & 1),
    cycles: next() % 1000,
    handler: next() % 4 === 0,
    PM: !!(next() & 1),
    interruptsUpdated: next() % 16 === 0,
    pendingInterrupts: next() % 2 ? 1 << next() % 32 : 0,
    enabledInterrupts: next(),
    opcode: family.base | (next() & family.free),
    opcode2: second.base | (next() & second.free),
  };
}

const hex = (v) => `0x${(v >>> 0).toString(16)}`;

// A load or store with a register offset whose two registers sum past 2^32:
// our core wraps the address at 32 bits, the package's sum faults.
function wrapsRegisterOffset({ opcode, registers }) {
  return (opcode & 0xf000) === 0x5000 && registers[(opcode >> 6) & 7] + registers[(opcode >> 3) & 7] > 0xffffffff;
}

// The instructions that take HardFault on our core and that the package hands to its host.
const FAULT_KINDS = new Set(['bkpt', 'udf', 'undefined']);

describe('our core against the package core', () => {
  const plain = makePackageCore();
  const ours = makeOurCore();

  for (const [index, family] of FAMILIES.entries()) {
    it(`matches the package core: ${family.name}`, () => {
      const next = random(0x5eed0000 + index);
      let compared = 0;
      let faulted = 0;
      for (let n = 0; n < CASES_PER_FAMILY; n++) {
        const state = randomState(next, family);
        if (isMended(state.opcode, state.opcode2) || wrapsRegisterOffset(state)) continue;
        // The bare package core enters an exception and runs its handler's first instruction
        // in one step; the entry is compared in core-chaining.test.js and exceptions*.test.js.
        state.interruptsUpdated = false;
        setState(plain, state);
        setState(ours, state);
        const pc = state.registers[15];
        const expected = withoutRepeatedFetch(step(plain), pc);
        const actual = withoutRepeatedFetch(step(ours), pc);
        const what = `opcode ${hex(state.opcode)} ${hex(state.opcode2)}, case ${n}, state ${JSON.stringify(state)}`;
        if (plain.unexecuted) {
          assert.ok(FAULT_KINDS.has(actual.outcome.fault), `${what}: HardFault on our core, not ${JSON.stringify(actual.outcome)}`);
          faulted++;
          continue;
        }
        assert.deepEqual(actual, expected, what);
        compared++;
      }
      assert.ok(compared + faulted > CASES_PER_FAMILY / 10, `only ${compared + faulted} cases compared`);
    });
  }

  // A fault part-way leaves what the package leaves: PC moved on, no cycles
  // counted, earlier register and SP writes done.
  const FAULTS = [
    { name: 'STR to a faulting address', opcode: 0x6001, set: { 0: BAD_ADDRESS } }, // str r1, [r0]
    { name: 'LDR from a faulting address', opcode: 0x6801, set: { 0: BAD_ADDRESS } }, // ldr r1, [r0]
    { name: 'POP whose first word faults', opcode: 0xbc06, set: { 13: BAD_ADDRESS } }, // pop {r1, r2}
    { name: 'PUSH with a faulting LR slot', opcode: 0xb501, set: { 13: BAD_ADDRESS + 8 } }, // push {r0, lr}
  ];
  for (const fault of FAULTS) {
    it(`stops like the package core on a bus fault: ${fault.name}`, () => {
      const fast = ours;
      const state = randomState(random(7), { base: fault.opcode, free: 0 });
      for (const [r, v] of Object.entries(fault.set)) state.registers[r] = v;
      state.interruptsUpdated = false;
      setState(plain, state);
      setState(fast, state);
      const pc = state.registers[15];
      const result = withoutRepeatedFetch(step(fast), pc);
      assert.deepEqual(result, withoutRepeatedFetch(step(plain), pc));
      assert.deepEqual(result.outcome, { threw: 'bus error' });
      assert.equal(result.cycles, state.cycles);
    });
  }

  it('enters a pending interrupt before the instruction, and ends the step there', () => {
    // An enabled, pending interrupt is taken before the instruction runs.
    const state = randomState(random(9), { base: 0x2005, free: 0 }); // movs r0, #5
    Object.assign(state, { handler: false, PM: false, interruptsUpdated: true, pendingInterrupts: 1, enabledInterrupts: 1 });
    const fast = ours;
    setState(fast, state);
    const result = step(fast);
    assert.equal(result.state.IPSR, 16, 'IRQ 0 entered');
    assert.equal(result.registers[0], state.registers[0], 'the MOVS waits for the handler to return');
    assert.equal(result.registers[15], 0x10000200 + 0x40 * 16, 'at the handler');
    assert.deepEqual(result.outcome, { returned: 15 }, 'the entry alone');
    assert.equal(result.interrupts[0], true, 'looked at again before the handler runs');
    assert.equal(result.log.filter((l) => l.startsWith('w4')).length, 8, 'eight words stacked');
  });
});

// The firmware images, run by the core's own loop and one instruction at a
// time (what a debugger's breakpoint makes the run loop do), must go through
// the same states: same console bytes, cycle count, registers and SRAM at
// each checkpoint, before and after the test is started from the console.
const FIRMWARE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/fw');
const IMAGES = ['kernel_threads.elf', 'periph_timer_periodic.elf', 'drivers_probe.elf', 'fault_cases.elf'];
const CHECKPOINT_NS = 25e6;
const CHECKPOINTS = 8;
const NEVER_REACHED = 0xfffffffe; // a breakpoint there sends the run loop through single steps

function boardTrace(file, stepped) {
  const board = Board.fromFile(file);
  if (stepped) board.breakpoints.add(NEVER_REACHED);
  const trace = [];
  for (let n = 1; n <= CHECKPOINTS; n++) {
    if (n === 2) board.console.send('s');
    const result = board.runFor(n * CHECKPOINT_NS);
    const c = board.core;
    trace.push({
      result,
      cycles: c.cycles,
      registers: Array.from(c.registers),
      psr: [c.APSR, c.IPSR, c.currentMode, c.PM],
      console: board.console?.text ?? null,
      sram: crypto.createHash('sha1').update(board.rp2040.sram).digest('hex'),
    });
  }
  return trace;
}

describe('the core on the firmware images', () => {
  for (const name of IMAGES) {
    const file = path.join(FIRMWARE, name);
    it(`runs ${name} in single steps exactly as in its own loop`, { skip: !fs.existsSync(file) && `${file} is not built` }, () => {
      const expected = boardTrace(file, true);
      const actual = boardTrace(file, false);
      assert.ok(expected.at(-1).cycles > 0);
      assert.deepEqual(actual, expected);
    });
  }
});

// Loads and stores in SRAM skip the bus only while nothing wraps the core's
// accessors: a data watchpoint must still see every one of them.
describe('fast instruction path under data watchpoints', () => {
  const WATCHED = 0x20010000;
  // [instruction, the access it makes at WATCHED]; r1 = WATCHED, SP = WATCHED for POP, WATCHED + 8 for PUSH.
  const cases = [
    ['str r0, [r1]', 'write'],
    ['strh r0, [r1, #2]', 'write'],
    ['strb r0, [r1, #3]', 'write'],
    ['str r0, [r1, r2]', 'write'],
    ['stmia r1!, {r0, r2}', 'write'],
    ['push {r0, r2}', 'write'],
    ['ldr r0, [r1]', 'read'],
    ['ldrh r0, [r1]', 'read'],
    ['ldrsb r0, [r1, r2]', 'read'],
    ['ldmia r1!, {r0, r2}', 'read'],
    ['pop {r0}', 'read'],
  ];
  for (const [insn, kind] of cases) {
    it(`${insn}: a ${kind} watchpoint stops the run after it`, () => {
      const sp = insn.startsWith('pop') ? WATCHED : WATCHED + 8;
      const elf = ramElf(`
.thumb_func
.global _start
_start:
  ldr r1, =${WATCHED}
  movs r2, #0
  ldr r3, =${sp}
  mov sp, r3
  nop
.global here
here:
  ${insn}
.global after
after:
  b after
  .ltorg`);
      const board = new Board({ elf, startInRam: true });
      board.runUntil({ symbol: 'here' }, { timeoutUs: 1000 });
      const watchpoints = new Watchpoints(board);
      watchpoints.add(WATCHED, 4, kind);
      const result = board.runUntil({ symbol: 'after' }, { timeoutUs: 1000 });
      watchpoints.clear();
      assert.equal(result.reason, 'watchpoint');
      assert.equal(watchpoints.lastHit.kind, kind);
    });
  }
});
