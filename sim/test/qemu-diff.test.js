// Differential test of our core against QEMU's Cortex-M0 (the microbit
// machine, RAM at 0x20000000): seeded random ARMv6-M sequences (qemu-gen.js)
// run from the same state on both, through QEMU's gdb stub; R0-R12, SP, LR,
// the NZCV flags and the data area must come out the same.
//
// QEMU's own deviations from ARMv6-M, left out of the comparison:
// - it keeps a Q flag (xPSR bit 27), which ARMv6-M does not have: only
//   bits 31..28 of the xPSR are compared.
//
// Cycle counts are not compared: QEMU does not model them.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Board } from '../src/board.js';
import { parseElf } from '../src/loader.js';
import { ramElf } from './core-asm.js';
import { CODE, DATA, DATA_SIZE, SP_START, generate } from './qemu-gen.js';
import { QemuTarget, qemuMissing } from './qemu-rsp.js';

const SEED = 0x6b617675;
const SEQUENCES = 1500;
const LENGTH = 24; // instruction groups per sequence
const XPSR_T = 1 << 24;
const NZCV = 0xf0000000;

const missing = qemuMissing();

// r0..r12, sp, lr, pc, xpsr as the stub's g/G packets order them.
const toHex = (values) => values.map((v) => Buffer.from(Uint32Array.of(v >>> 0).buffer).toString('hex')).join('');
const fromHex = (text) => Array.from({ length: text.length / 8 }, (_, i) => Buffer.from(text.slice(8 * i, 8 * i + 8), 'hex').readUInt32LE(0));

async function runOnQemu(qemu, code, state, end) {
  await qemu.writeMemory(CODE, code);
  await qemu.writeMemory(DATA, state.data);
  const reply = await qemu.command(`G${toHex([...state.registers, SP_START, state.lr, CODE, state.flags | XPSR_T])}`);
  if (reply !== 'OK') throw new Error(`QEMU refused the registers: ${reply}`);
  const stop = await qemu.runTo(end);
  if (!stop.startsWith('T05') && !stop.startsWith('S05')) throw new Error(`QEMU stopped with ${stop}`);
  const regs = fromHex(await qemu.command('g'));
  return { registers: regs.slice(0, 15), pc: regs[15], flags: (regs[16] & NZCV) >>> 0, data: await qemu.readMemory(DATA, DATA_SIZE) };
}

function runOnBoard(board, code, state, end) {
  board.writeBytes(CODE, code);
  board.writeBytes(DATA, state.data);
  board.startAt(CODE, SP_START);
  state.registers.forEach((v, i) => board.setReg(`r${i}`, v));
  board.setReg('lr', state.lr);
  board.setReg('xpsr', state.flags | XPSR_T);
  const result = board.runUntil({ address: end }, { timeoutUs: 10_000 });
  if (result.reason !== 'address') {
    const fault = board.lastFault ? `, after ${board.lastFault.message} at ${hex(board.lastFault.pc)}` : '';
    throw new Error(`the board stopped with ${JSON.stringify(result)}${fault}`);
  }
  const registers = [...Array.from({ length: 13 }, (_, i) => board.reg(`r${i}`)), board.reg('sp'), board.reg('lr')];
  return { registers, pc: board.reg('pc'), flags: (board.reg('xpsr') & NZCV) >>> 0, data: board.readBytes(DATA, DATA_SIZE) };
}

const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;
const NAMES = ['r0', 'r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8', 'r9', 'r10', 'r11', 'r12', 'sp', 'lr'];

function differences(ours, theirs) {
  const out = [];
  NAMES.forEach((name, i) => {
    if (ours.registers[i] !== theirs.registers[i]) out.push(`${name}: ours ${hex(ours.registers[i])}, QEMU ${hex(theirs.registers[i])}`);
  });
  if (ours.flags !== theirs.flags) out.push(`NZCV: ours ${hex(ours.flags)}, QEMU ${hex(theirs.flags)}`);
  if (ours.pc !== theirs.pc) out.push(`pc: ours ${hex(ours.pc)}, QEMU ${hex(theirs.pc)}`);
  const mine = new DataView(ours.data.buffer, ours.data.byteOffset);
  const qemus = new DataView(theirs.data.buffer, theirs.data.byteOffset);
  for (let i = 0; i < DATA_SIZE; i += 4) {
    const a = mine.getUint32(i, true);
    const b = qemus.getUint32(i, true);
    if (a !== b) out.push(`word at ${hex(DATA + i)}: ours ${hex(a)}, QEMU ${hex(b)}`);
  }
  return out;
}

function listing(source, k) {
  const lines = source.split('\n');
  return lines.slice(lines.indexOf(`seq_${k}:`) + 1, lines.indexOf(`seq_${k}_end:`)).join('\n');
}

describe('our core against QEMU', { skip: missing ?? false }, () => {
  let qemu;
  before(async () => {
    qemu = await QemuTarget.start('microbit');
  });
  after(() => qemu?.close());

  it(`${SEQUENCES} random sequences leave the same registers, flags and memory`, { timeout: 120_000 }, async (t) => {
    const { source, states } = generate(SEED, SEQUENCES, LENGTH);
    const image = parseElf(ramElf(`.global _start\n_start:\n${source}`));
    const segment = image.segments.find((s) => s.address === CODE);
    const board = new Board();
    const started = performance.now();
    let instructions = 0;
    for (let k = 0; k < SEQUENCES; k++) {
      const start = image.symbols.get(`seq_${k}`).address;
      const end = image.symbols.get(`seq_${k}_end`).address;
      const code = segment.data.subarray(start - CODE, end - CODE + 2);
      const endAt = CODE + (end - start);
      const ours = runOnBoard(board, code, states[k], endAt);
      const theirs = await runOnQemu(qemu, code, states[k], endAt);
      instructions += (end - start) / 2;
      const diff = differences(ours, theirs);
      if (diff.length) assert.fail(`sequence ${k} (seed ${hex(SEED)}) differs:\n${diff.join('\n')}\n${listing(source, k)}`);
    }
    const seconds = (performance.now() - started) / 1000;
    t.diagnostic(`${SEQUENCES} sequences, ${instructions} instructions compared in ${seconds.toFixed(2)} s (${(SEQUENCES / seconds).toFixed(0)} sequences/s)`);
  });
});
