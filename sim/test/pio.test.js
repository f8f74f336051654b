// PIO0/PIO1 on the emulated board: the instruction set as the datasheet's PIO
// chapter encodes and times it, the FIFOs and shift registers, IRQ flags and
// interrupt lines, the clock divider to the cycle, the pins through IO_BANK0,
// and a block that schedules nothing while its machines stall.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Board } from '../src/board.js';
import { ctrl } from './io-bank0-addresses.js';
import { DREQ } from '../src/dreq.js';

const PIO0 = 0x50200000;
const PIO1 = 0x50300000;
const CTRL = 0x000;
const FSTAT = 0x004;
const FDEBUG = 0x008;
const FLEVEL = 0x00c;
const TXF = (sm) => 0x010 + 4 * sm;
const RXF = (sm) => 0x020 + 4 * sm;
const IRQ = 0x030;
const IRQ_FORCE = 0x034;
const INPUT_SYNC_BYPASS = 0x038;
const DBG_PADOUT = 0x03c;
const DBG_PADOE = 0x040;
const DBG_CFGINFO = 0x044;
const INSTR_MEM = (n) => 0x048 + 4 * n;
const SM = (sm, reg) => 0x0c8 + 0x18 * sm + reg;
const CLKDIV = 0x00;
const EXECCTRL = 0x04;
const SHIFTCTRL = 0x08;
const ADDR = 0x0c;
const INSTR = 0x10;
const PINCTRL = 0x14;
const INTR = 0x128;
const IRQ0_INTE = 0x12c;
const IRQ1_INTE = 0x138;
const IRQ0_INTS = 0x134;
const RESETS_SET = 0x4000e000;
const RESETS_CLR = 0x4000f000;
const FUNCSEL_PIO0 = 6;

// Instruction encodings from the datasheet's PIO instruction set.
const JMP = (cond, addr) => (cond << 5) | addr;
const WAIT = (pol, src, index) => 0x2000 | (pol << 7) | (src << 5) | index;
const IN = (src, n) => 0x4000 | (src << 5) | (n & 31);
const OUT = (dst, n) => 0x6000 | (dst << 5) | (n & 31);
const PUSH = (ifFull, block) => 0x8000 | (ifFull << 6) | (block << 5);
const PULL = (ifEmpty, block) => 0x8080 | (ifEmpty << 6) | (block << 5);
const MOV = (dst, op, src) => 0xa000 | (dst << 5) | (op << 3) | src;
const IRQI = (clr, wait, index) => 0xc000 | (clr << 6) | (wait << 5) | index;
const SET = (dst, data) => 0xe000 | (dst << 5) | data;
const DS = (instr, field) => instr | (field << 8); // the delay / side-set field
const X = 1;
const Y = 2;
const NULL = 3;
const PINS = 0;
const PINDIRS = 4;
const ISR = 6;
const OSR = 7;

function pioBoard() {
  const board = new Board({ startInRam: true, entry: 0x20000001, quiet: true });
  board.write16(0x20000000, 0xe7fe); // b . : the core spins while the PIO works
  board.write32(RESETS_CLR, (1 << 5) | (1 << 8) | (1 << 10) | (1 << 11)); // IO_BANK0, PADS_BANK0, PIO0, PIO1
  const w = (reg, v, base = PIO0) => board.write32(base + reg, v);
  const r = (reg, base = PIO0) => board.read32(base + reg);
  const load = (program, base = PIO0) => program.forEach((instr, i) => w(INSTR_MEM(i), instr, base));
  const exec = (sm, ...instrs) => instrs.forEach((instr) => w(SM(sm, INSTR), instr));
  const cycles = (n) => board.runFor(board.nanos + n * board.cycleNanos);
  const sm = (n) => board.models.pio0.sm(n);
  return { board, w, r, load, exec, cycles, sm };
}

// The datasheet's squarewave on GPIO4 (set pindirs, 1 / set pins, 1 [1] / set pins, 0 / jmp 1:
// four ticks per period), started with CLKDIV `clkdiv` and watched from the start.
function squareWave(clkdiv) {
  const b = pioBoard();
  b.board.write32(ctrl(4), FUNCSEL_PIO0);
  b.load([SET(PINDIRS, 1), DS(SET(PINS, 1), 1), SET(PINS, 0), JMP(0, 1)]);
  b.w(SM(0, PINCTRL), (1 << 26) | (4 << 5)); // one SET pin, GPIO4
  b.w(SM(0, CLKDIV), clkdiv);
  const watch = b.board.pinWatch(4);
  b.w(CTRL, 1 | (1 << 8));
  return { ...b, watch };
}

// The execution cycle of each change of `pin`, from the watch's edges.
const edgeCycles = (board, watch) => watch.edges.map((e) => Math.round(e.nanos / board.cycleNanos));

describe('PIO instruction set', () => {
  test('encodings of the datasheet examples', () => {
    // squarewave: set pindirs, 1 / set pins, 1 [1] / set pins, 0 / jmp 1
    assert.deepEqual([SET(PINDIRS, 1), DS(SET(PINS, 1), 1), SET(PINS, 0), JMP(0, 1)], [0xe081, 0xe101, 0xe000, 0x0001]);
    // pull block / out pins, 1 / push block / in pins, 1 / mov y, y (nop) / irq wait 0 rel
    assert.deepEqual([PULL(0, 1), OUT(PINS, 1), PUSH(0, 1), IN(PINS, 1), MOV(Y, 0, Y), IRQI(0, 1, 0x10)], [0x80a0, 0x6001, 0x8020, 0x4001, 0xa042, 0xc030]);
  });

  test('JMP conditions, X-- and Y-- decrementing, and five-bit targets', () => {
    const { exec, r, sm, board } = pioBoard();
    // [set-up, jump, taken, x after, y after]
    const cases = [
      [[SET(X, 0)], JMP(1, 9), true, 0, 0], // !X
      [[SET(X, 1)], JMP(1, 9), false, 1, 0],
      [[SET(X, 1)], JMP(2, 9), true, 0, 0], // X--: taken on the value before the decrement
      [[SET(X, 0)], JMP(2, 9), false, 0xffffffff, 0],
      [[SET(Y, 0)], JMP(3, 9), true, 0, 0], // !Y
      [[SET(Y, 2)], JMP(4, 9), true, 0, 1], // Y--
      [[SET(X, 3), SET(Y, 3)], JMP(5, 9), false, 3, 3], // X!=Y
      [[SET(X, 3), SET(Y, 4)], JMP(5, 9), true, 3, 4],
      [[], JMP(7, 9), false, 0, 0], // !OSRE: the OSR is empty after reset
      [[PULL(0, 0)], JMP(7, 9), true, 0, 0], // a non-blocking PULL on an empty FIFO copies X: full
    ];
    for (const [setup, jump, taken, x, y] of cases) {
      exec(0, SET(X, 0), SET(Y, 0), JMP(0, 2), ...setup, jump);
      const what = `${setup.map((i) => i.toString(16))} then ${jump.toString(16)}`;
      assert.equal(r(SM(0, ADDR)), taken ? 9 : 2, what);
      assert.deepEqual([sm(0).x, sm(0).y], [x, y], what);
    }
    // JMP PIN reads the pin EXECCTRL.JMP_PIN names, through its pad.
    board.write32(PIO0 + SM(0, EXECCTRL), (0x1f << 12) | (7 << 24));
    for (const level of [true, false]) {
      board.drivePin(7, level);
      exec(0, JMP(0, 2), JMP(6, 11));
      assert.equal(r(SM(0, ADDR)), level ? 11 : 2);
    }
    // MOV PC and OUT PC take five bits: a target beyond the memory wraps.
    exec(0, SET(X, 0x1f), MOV(Y, 1, X), MOV(5, 0, Y)); // y = ~31: pc = 0xffffffe0 & 31
    assert.equal(r(SM(0, ADDR)), 0);
    exec(0, SET(X, 0x15), MOV(OSR, 1, X), OUT(5, 32)); // pc = 0xffffffea & 31
    assert.equal(r(SM(0, ADDR)), 0x0a);
  });

  test('MOV with invert and bit-reverse, STATUS, IN and OUT shifts of every width', () => {
    const { exec, w, sm } = pioBoard();
    exec(0, SET(X, 5), MOV(Y, 1, X));
    assert.equal(sm(0).y, 0xfffffffa >>> 0);
    exec(0, MOV(Y, 2, X));
    assert.equal(sm(0).y, 0xa0000000 >>> 0);
    // STATUS: all ones while the TX FIFO holds fewer than STATUS_N words (STATUS_SEL 0).
    w(SM(0, EXECCTRL), (0x1f << 12) | 1);
    exec(0, MOV(X, 0, 5));
    assert.equal(sm(0).x, 0xffffffff);
    w(TXF(0), 7);
    exec(0, MOV(X, 0, 5));
    assert.equal(sm(0).x, 0);
    // IN and OUT shift left (SHIFTCTRL IN_SHIFTDIR, OUT_SHIFTDIR 0) or right; a count of 0 means 32.
    for (const [right, isr, x] of [
      [0, 0x00000005, 0xb], // in x, 3 of 5: 0b101 at the bottom; out x, 4 from the top of 0xb0000000
      [1, 0xa0000000, 0x0], // 0b101 at the top; the low four bits of 0xb0000000
    ]) {
      w(SM(0, SHIFTCTRL), (right << 18) | (right << 19));
      exec(0, MOV(ISR, 0, NULL), SET(X, 5), IN(X, 3));
      assert.equal(sm(0).isr, isr >>> 0, `IN ${right ? 'right' : 'left'}`);
      exec(0, SET(X, 0xd), MOV(OSR, 2, X), OUT(X, 4)); // OSR = bit-reverse(0b01101) = 0xb0000000
      assert.equal(sm(0).x, x, `OUT ${right ? 'right' : 'left'}`);
      exec(0, MOV(OSR, 1, NULL), OUT(X, 0));
      assert.equal(sm(0).x, 0xffffffff, 'OUT of 32 bits');
    }
  });
});

describe('PIO FIFOs and shift registers', () => {
  test('autopull and autopush move bytes in each pair of shift directions', () => {
    // out x, 8 / in x, 8 with thresholds 32: four bytes of one TX word become one RX word.
    for (const [outRight, inRight, expected] of [
      [1, 1, 0x44332211],
      [1, 0, 0x11223344],
      [0, 1, 0x11223344],
      [0, 0, 0x44332211],
    ]) {
      const { w, r, load, cycles, board } = pioBoard();
      load([OUT(X, 8), IN(X, 8)]);
      w(SM(0, EXECCTRL), 1 << 12); // wrap 0..1
      w(SM(0, SHIFTCTRL), (1 << 16) | (1 << 17) | (inRight << 18) | (outRight << 19));
      w(CTRL, 1);
      assert.equal(board.dreq.get(DREQ.PIO0_TX0), true, 'TX DREQ while the TX FIFO has room');
      assert.equal(board.dreq.get(DREQ.PIO0_RX0), false);
      w(TXF(0), 0x44332211);
      cycles(20);
      assert.equal(r(FLEVEL) & 0xff, 0x10, 'one word in RX, none in TX');
      assert.equal(board.dreq.get(DREQ.PIO0_RX0), true);
      assert.equal(r(RXF(0)), expected, `out ${outRight ? 'right' : 'left'}, in ${inRight ? 'right' : 'left'}`);
      assert.equal((r(FDEBUG) >>> 24) & 1, 1, 'TXSTALL: the OUT stalled on the empty FIFO');
    }
  });

  test('FIFO levels, joins, overflow and underflow flags, and the blocking push', () => {
    const { w, r, load, cycles } = pioBoard();
    assert.equal(r(DBG_CFGINFO), 0x00200404, '32 instructions, 4 machines, FIFO depth 4');
    assert.equal(r(FSTAT), 0x0f000f00, 'both FIFOs empty at reset');
    for (let i = 0; i < 5; i++) w(TXF(1), i);
    assert.equal((r(FLEVEL) >>> 8) & 0xf, 4);
    assert.equal((r(FSTAT) >>> 17) & 1, 1, 'TXFULL of SM1');
    assert.equal((r(FDEBUG) >>> 17) & 1, 1, 'TXOVER of SM1: the fifth word was dropped');
    w(FDEBUG, 1 << 17);
    assert.equal(r(FDEBUG), 0, 'FDEBUG bits clear on a write of 1');
    r(RXF(2));
    assert.equal((r(FDEBUG) >>> 10) & 1, 1, 'RXUNDER of SM2');
    // FJOIN_TX: eight TX slots, and changing a join empties the FIFOs.
    w(SM(1, SHIFTCTRL), 1 << 30);
    assert.equal((r(FLEVEL) >>> 8) & 0xf, 0, 'the join flushed the FIFO');
    for (let i = 0; i < 8; i++) w(TXF(1), i);
    assert.equal((r(FSTAT) >>> 17) & 1, 1, 'full at eight');
    assert.equal((r(FLEVEL) >>> 8) & 0xf, 8);
    // A blocking PUSH stalls on a full RX FIFO and goes on once the system reads.
    load([SET(X, 1), MOV(ISR, 0, X), PUSH(0, 1), JMP(0, 1)]);
    w(CTRL, 1);
    cycles(40);
    assert.equal(r(FLEVEL) >>> 4 & 0xf, 4);
    assert.equal(r(FDEBUG) & 1, 1, 'RXSTALL of SM0');
    assert.equal(r(SM(0, ADDR)), 2, 'stalled on the PUSH');
    r(RXF(0));
    cycles(2);
    assert.equal(r(FLEVEL) >>> 4 & 0xf, 4, 'the stalled PUSH completed into the freed slot');
  });
});

describe('PIO IRQ flags and interrupt lines', () => {
  test('set, clear and wait, with relative indexes, reach INTR and the NVIC', () => {
    const { w, r, load, cycles, board } = pioBoard();
    const line = (n) => (board.ppb.level >>> n) & 1;
    // SM1 and SM2 run "irq wait 0 rel": they set flags 1 and 2 and wait for them to clear.
    load([IRQI(0, 1, 0x10), JMP(0, 0)]);
    w(IRQ0_INTE, 1 << 9); // SM1's flag on PIO0_IRQ_0
    w(IRQ1_INTE, 1 << 10); // SM2's flag on PIO0_IRQ_1
    w(CTRL, 0b0110);
    cycles(10);
    assert.equal(r(IRQ), 0b0110);
    assert.equal((r(INTR) >>> 8) & 0xf, 0b0110);
    assert.equal(r(IRQ0_INTS), 1 << 9);
    assert.deepEqual([line(7), line(8), line(9), line(10)], [1, 1, 0, 0], 'PIO0_IRQ_0 is NVIC 7, PIO0_IRQ_1 is NVIC 8');
    assert.equal(r(SM(1, ADDR)), 0, 'waiting');
    w(IRQ, 1 << 1); // write 1 to clear SM1's flag
    cycles(1);
    assert.equal(line(7), 0);
    cycles(4);
    assert.equal(r(IRQ) & 2, 2, 'SM1 went round and set its flag again');
    // WAIT 1 IRQ clears the flag it waited for; IRQ_FORCE sets flags from the system.
    w(CTRL, 0);
    w(IRQ, 0xff);
    load([WAIT(1, 2, 5), SET(X, 1)]);
    w(SM(0, EXECCTRL), 1 << 12);
    w(CTRL, 1);
    cycles(10);
    assert.equal(r(SM(0, ADDR)), 0, 'waiting for flag 5');
    w(IRQ_FORCE, 1 << 5);
    cycles(3);
    assert.equal(board.models.pio0.sm(0).x, 1);
    assert.equal(r(IRQ) & (1 << 5), 0, 'the WAIT cleared the flag');
    // PIO1's lines are NVIC 9 and 10.
    board.write32(PIO1 + IRQ0_INTE, 1 << 4); // SM0 TX not full
    assert.equal(line(9), 1);
  });
});

describe('PIO timing and pins', () => {
  test('a square wave is cycle-exact against the 16.8 clock divider', () => {
    // The datasheet's squarewave: set pins 1 [1], set pins 0, jmp: four ticks per period.
    for (const [int, frac, periodCycles] of [
      [1, 0, 4],
      [2, 128, 10],
      [1, 64, 5],
      [3, 0, 12],
    ]) {
      const { board } = squareWave((int << 16) | (frac << 8));
      const m = board.measurePin(4, { cycles: 8, timeoutMs: 1 });
      assert.equal(Math.round((m.periodNs / board.cycleNanos) * 1000) / 1000, periodCycles, `divider ${int}+${frac}/256`);
      assert.ok(Math.abs(m.duty - 0.5) < 0.11, `duty ${m.duty}`);
    }
  });

  test('a change of clk_sys keeps the edges made before it at the old rate', () => {
    const { board, watch } = squareWave(10 << 16); // a half period of 20 cycles
    const fast = board.cycleNanos;
    board.runFor(board.nanos + 100 * fast); // within one batch of 16 ticks: nothing applied yet
    board.write32(0x40008040, 2 << 8); // CLK_SYS_DIV: clk_sys at half the rate from now on
    assert.ok(Math.abs(board.cycleNanos - 2 * fast) < 1e-9);
    board.runFor(board.nanos + 400 * board.cycleNanos);
    const gaps = watch.edges.slice(1).map((e, i) => e.nanos - watch.edges[i].nanos);
    const before = gaps.filter((g) => Math.abs(g - 20 * fast) < 1e-6).length;
    const after = gaps.filter((g) => Math.abs(g - 40 * fast) < 1e-6).length;
    assert.ok(before >= 3 && after >= 8 && before + after >= gaps.length - 1, `gaps ${gaps.map((g) => (g / fast).toFixed(2))}`);
  });

  test('a snapshot taken mid-batch replays the same edges, at the same times', () => {
    const { board } = squareWave((3 << 16) | (77 << 8));
    board.runFor(board.nanos + 37 * board.cycleNanos);
    const snap = board.snapshot();
    const record = () => {
      const watch = board.pinWatch(4);
      board.runFor(board.nanos + 500 * board.cycleNanos);
      watch.stop();
      return watch.edges.map((e) => `${e.level}@${e.nanos}`);
    };
    const first = record();
    board.restore(snap);
    assert.deepEqual(record(), first);
    assert.ok(first.length > 20);
  });

  test('the datasheet\'s WS2812 program: side-set, autopull of 24 bits and a divider of 15.625 give its pulses', () => {
    const { board, w, load, exec } = pioBoard();
    const pin = 8;
    board.write32(ctrl(pin), FUNCSEL_PIO0);
    const program = [DS(OUT(X, 1), 2), DS(JMP(1, 3), 0x10 | 1), DS(JMP(0, 0), 0x10 | 4), DS(MOV(Y, 0, Y), 4)];
    assert.deepEqual(program, [0x6221, 0x1123, 0x1400, 0xa442], 'as the datasheet assembles it');
    load(program);
    w(SM(0, PINCTRL), (1 << 26) | (pin << 5));
    exec(0, SET(PINDIRS, 1));
    w(SM(0, PINCTRL), (1 << 29) | (pin << 10)); // side-set: one pin, no enable bit
    w(SM(0, EXECCTRL), 3 << 12); // wrap 0..3
    w(SM(0, SHIFTCTRL), (1 << 30) | (24 << 25) | (1 << 17)); // FJOIN_TX, PULL_THRESH 24, autopull, shift left
    w(SM(0, CLKDIV), (15 << 16) | (160 << 8)); // 125 MHz / (800 kHz x 10 ticks)
    const watch = board.pinWatch(pin);
    w(TXF(0), 0xf0a50000); // GRB, left-aligned: 1111 0000 1010 0101 0000 0000
    w(CTRL, 1 | (1 << 8));
    board.runFor(board.nanos + 4000 * board.cycleNanos);
    const cycles = edgeCycles(board, watch);
    const highs = [];
    for (let i = 0; i + 1 < cycles.length; i += 2) highs.push(cycles[i + 1] - cycles[i]);
    const bits = '111100001010010100000000';
    assert.equal(highs.length, 24, `${highs}`);
    // A 1 is high for T1 + T2 = 7 ticks, a 0 for T1 = 2 ticks; a tick is 15 or 16 cycles.
    highs.forEach((h, i) => {
      const ticks = bits[i] === '1' ? 7 : 2;
      assert.ok(Math.abs(h - ticks * 15.625) <= 1, `bit ${i}: high for ${h} cycles`);
    });
    // Ten ticks per bit: the rises of 24 bits are 10 x 15.625 cycles apart, 3593.75 from the first to the last.
    const rises = cycles.filter((_, i) => i % 2 === 0);
    assert.ok(Math.abs(rises.at(-1) - rises[0] - 23 * 156.25) <= 1, `${rises.at(-1) - rises[0]} cycles`);
    assert.equal(board.models.ioBank0.pinLevel(pin), 0, 'after the last bit the stalled OUT holds the line low');
    const sm = board.models.pio0.sm(0);
    assert.equal(sm.pc, 0);
  });

  test('side-set, optional and to pindirs, with delays, on the cycles they take effect', () => {
    const { board, w, load } = pioBoard();
    for (const pin of [10, 11]) board.write32(ctrl(pin), FUNCSEL_PIO0);
    // Two side-set bits with the enable bit (SIDESET_COUNT 3): "side 1 [1]", no side-set "[2]", "side 0".
    // Delay field: bit 4 enable, bits 3:2 side-set (count 3 leaves 2 bits of delay).
    load([SET(PINDIRS, 3), DS(MOV(Y, 0, Y), 0x10 | (1 << 2) | 1), DS(MOV(Y, 0, Y), 2), DS(MOV(Y, 0, Y), 0x10 | (2 << 2)), JMP(0, 4)]);
    w(SM(0, PINCTRL), (3 << 29) | (2 << 26) | (10 << 10) | (10 << 5));
    w(SM(0, EXECCTRL), (1 << 30) | (0x1f << 12));
    const watch10 = board.pinWatch(10);
    const watch11 = board.pinWatch(11);
    const start = Math.round(board.nanos / board.cycleNanos);
    w(CTRL, 1 | (1 << 8));
    board.runFor(board.nanos + 20 * board.cycleNanos);
    // Ticks: 1 set pindirs, 2 side 1 (+1 delay), 4 plain (+2), 7 side 2: GPIO10 falls, GPIO11 rises.
    assert.deepEqual(edgeCycles(board, watch10).map((c) => c - start), [2, 7]);
    assert.deepEqual(edgeCycles(board, watch11).map((c) => c - start), [7]);
    assert.equal(board.read32(PIO0 + DBG_PADOE) & (3 << 10), 3 << 10);
    assert.equal(board.read32(PIO0 + DBG_PADOUT) & (3 << 10), 2 << 10);
    // A side-set wins over the instruction's own write of the same pin.
    w(CTRL, 0);
    w(SM(1, PINCTRL), (1 << 29) | (1 << 26) | (12 << 10) | (12 << 5)); // one side-set pin, one SET pin: GPIO12
    for (const [instr, level] of [[DS(SET(PINS, 0), 0x10), 1], [DS(SET(PINS, 1), 0), 0]]) {
      w(SM(1, INSTR), instr);
      assert.equal((board.read32(PIO0 + DBG_PADOUT) >>> 12) & 1, level, `set pins, ${level ^ 1} side ${level}`);
    }
    // INLINE_OUT_EN: bit OUT_EN_SEL of an OUT's data enables its write to the pins.
    w(SM(1, EXECCTRL), (0x1f << 12) | (1 << 18) | (4 << 19));
    w(SM(1, PINCTRL), (1 << 20) | 12); // one OUT pin: GPIO12
    for (const [value, level] of [[0x11, 1], [0x01, 1], [0x10, 0]]) {
      w(TXF(1), value);
      w(SM(1, INSTR), PULL(0, 1));
      w(SM(1, INSTR), OUT(PINS, 8));
      assert.equal((board.read32(PIO0 + DBG_PADOUT) >>> 12) & 1, level, `out ${value.toString(16)} with the enable in bit 4`);
    }
    // SIDE_PINDIR: the same bits drive the directions instead.
    w(CTRL, 0);
    load([DS(MOV(Y, 0, Y), 0x10), JMP(0, 0)]); // side 0: both pins to input
    w(SM(0, EXECCTRL), (1 << 30) | (1 << 29) | (0x1f << 12));
    w(SM(0, INSTR), JMP(0, 0));
    w(CTRL, 1);
    board.runFor(board.nanos + 4 * board.cycleNanos);
    assert.equal(board.read32(PIO0 + DBG_PADOE) & (3 << 10), 0);
    assert.equal(board.models.ioBank0.pinLevel(10), 0, 'released: the pad pull-down');
  });

  test('WAIT on a pin sees it two cycles later through the synchroniser, one without it', () => {
    const delays = [];
    for (const bypass of [0, 1 << 3]) {
      const { board, w, load } = pioBoard();
      board.write32(ctrl(4), FUNCSEL_PIO0);
      load([SET(PINDIRS, 1), WAIT(1, 0, 3), SET(PINS, 1), JMP(0, 3)]);
      w(SM(0, PINCTRL), (1 << 26) | (4 << 5));
      w(INPUT_SYNC_BYPASS, bypass);
      w(CTRL, 1);
      board.runFor(board.nanos + 10 * board.cycleNanos);
      board.models.pio0.catchUp();
      assert.equal(board.models.pio0.alarm.scheduled, false, 'a machine stalled on WAIT schedules nothing');
      const watch = board.pinWatch(4);
      const from = Math.round(board.nanos / board.cycleNanos);
      board.drivePin(3, true);
      board.runFor(board.nanos + 10 * board.cycleNanos);
      delays.push(edgeCycles(board, watch)[0] - from);
    }
    assert.equal(delays[0] - delays[1], 2, `delays ${delays}`);
  });

  test('a machine waiting on a pin that follows a timetable (the console\'s RX line) sees each edge when it comes', () => {
    const { board, w, load, exec } = pioBoard();
    board.write32(ctrl(5), FUNCSEL_PIO0);
    // Mirror GPIO1 onto GPIO5: wait 0 gpio 1 / set pins 0 / wait 1 gpio 1 / set pins 1.
    load([WAIT(0, 0, 1), SET(PINS, 0), WAIT(1, 0, 1), SET(PINS, 1)]);
    w(SM(0, PINCTRL), (1 << 26) | (5 << 5));
    w(SM(0, EXECCTRL), 3 << 12);
    exec(0, SET(PINDIRS, 1), SET(PINS, 1));
    w(CTRL, 1);
    const rx = board.pinWatch(1);
    const mirror = board.pinWatch(5);
    board.runFor(board.nanos + 1000 * board.cycleNanos);
    board.models.pio0.catchUp();
    assert.equal(board.models.pio0.alarm.scheduled, false, 'nothing to do while the line is idle');
    board.console.send('U\x0f');
    board.runFor(board.nanos + 200_000);
    const lag = edgeCycles(board, mirror).map((c, i) => c - edgeCycles(board, rx)[i]);
    assert.equal(lag.length, edgeCycles(board, rx).length, `${edgeCycles(board, rx).length} edges on RX`);
    assert.ok(lag.length >= 10);
    // The edge falls between cycles; then two cycles through the synchroniser, the WAIT's tick, the SET's.
    for (const d of lag) assert.ok(d >= 3 && d <= 6, `mirrored ${lag} cycles after the edge`);
    // A program that reads no pin is not woken by the line's edges.
    w(CTRL, 0);
    load([PULL(0, 1), OUT(PINS, 1), JMP(0, 0), JMP(0, 0)]);
    exec(0, JMP(0, 0));
    w(CTRL, 1);
    board.console.send('U');
    board.runFor(board.nanos + 30_000); // in the middle of the frame
    board.models.pio0.catchUp();
    assert.equal(board.models.pio0.alarm.scheduled, false);
  });

  test('the highest-numbered machine wins a pin both write in one cycle; RESETS clears the block', () => {
    const { board, w, load, r } = pioBoard();
    for (const [sm0, sm1] of [[1, 0], [0, 1]]) {
      w(CTRL, 0);
      load([SET(PINS, sm0), SET(PINS, sm1)]); // SM0 loops on word 0, SM1 on word 1
      for (const sm of [0, 1]) {
        w(SM(sm, PINCTRL), (1 << 26) | (6 << 5));
        w(SM(sm, EXECCTRL), (sm << 12) | (sm << 7));
        w(SM(sm, INSTR), JMP(0, sm));
      }
      w(CTRL, 0b11 | (0b11 << 8));
      board.runFor(board.nanos + 9 * board.cycleNanos);
      assert.equal((r(DBG_PADOUT) >>> 6) & 1, sm1, `SM0 writes ${sm0}, SM1 ${sm1}`);
    }
    board.write32(RESETS_SET, 1 << 10);
    board.write32(RESETS_CLR, 1 << 10);
    assert.deepEqual(
      [r(CTRL), r(DBG_PADOUT), r(SM(0, PINCTRL)), r(SM(0, EXECCTRL)), r(SM(0, CLKDIV)), r(SM(0, SHIFTCTRL))],
      [0, 0, 0x14000000, 0x1f000, 0x10000, 0xc0000],
    );
  });
});

describe('PIO with programs of any content', () => {
  test('random instruction memory and settings on all eight machines never break the emulator', () => {
    // A seeded linear congruential generator: the same programs on every run.
    let seed = 0x2545f491;
    const random = () => {
      seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
      return seed;
    };
    const { board } = pioBoard();
    for (const pin of [0, 5, 9, 29]) board.write32(ctrl(pin), FUNCSEL_PIO0 + (pin & 1));
    for (let round = 0; round < 12; round++) {
      for (const base of [PIO0, PIO1]) {
        board.write32(base + CTRL, 0);
        for (let i = 0; i < 32; i++) board.write32(base + INSTR_MEM(i), random() & 0xffff);
        for (let sm = 0; sm < 4; sm++) {
          board.write32(base + SM(sm, CLKDIV), (1 + (random() & 3)) << 16 | (random() & 0xff00));
          board.write32(base + SM(sm, EXECCTRL), random());
          board.write32(base + SM(sm, SHIFTCTRL), random());
          board.write32(base + SM(sm, PINCTRL), random());
          board.write32(base + TXF(sm), random());
        }
        board.write32(base + IRQ0_INTE, random());
        board.write32(base + CTRL, 0xf | (0xf << 8));
      }
      board.runFor(board.nanos + 2000 * board.cycleNanos);
      for (const base of [PIO0, PIO1]) {
        for (let sm = 0; sm < 4; sm++) {
          assert.ok(board.read32(base + SM(sm, ADDR)) < 32);
          board.read32(base + RXF(sm));
        }
        board.write32(base + IRQ, 0xff);
      }
    }
    assert.deepEqual(board.unimplementedAccesses, []);
  });
});

describe('PIO with the DMA', () => {
  test('two channels paced by PIO0\'s TX and RX requests move every word through a machine, none lost', () => {
    const { board, w, r, load } = pioBoard();
    board.write32(RESETS_CLR, 1 << 2); // DMA
    const DMA = 0x50000000;
    const SRC = 0x20010000;
    const DST = 0x20011000;
    const words = Array.from({ length: 16 }, (_, i) => (0x9e3779b9 * (i + 1)) >>> 0);
    words.forEach((v, i) => board.write32(SRC + 4 * i, v));
    // out x, 32 [3] / in x, 32: each TX word comes out of the RX FIFO, by autopull and autopush.
    load([DS(OUT(X, 32), 3), IN(X, 32)]);
    w(SM(0, EXECCTRL), 1 << 12);
    w(SM(0, SHIFTCTRL), (1 << 16) | (1 << 17));
    w(CTRL, 1);
    const WORD = 2 << 2;
    const channel = (n, read, write, ctrl) => {
      board.write32(DMA + 0x40 * n, read);
      board.write32(DMA + 0x40 * n + 4, write);
      board.write32(DMA + 0x40 * n + 8, words.length);
      board.write32(DMA + 0x40 * n + 0xc, 1 | WORD | (n << 11) | ctrl); // CHAIN_TO itself: no chain
    };
    channel(1, PIO0 + RXF(0), DST, (1 << 5) | (DREQ.PIO0_RX0 << 15)); // INCR_WRITE
    channel(0, SRC, PIO0 + TXF(0), (1 << 4) | (DREQ.PIO0_TX0 << 15)); // INCR_READ
    board.runFor(board.nanos + 400 * board.cycleNanos);
    assert.deepEqual(Array.from({ length: 16 }, (_, i) => board.read32(DST + 4 * i)), words);
    assert.equal(r(FDEBUG) & 0x00ff0f00, 0, 'no TXOVER, no RXUNDER: the DMA waited for the requests');
    assert.equal((board.read32(DMA + 0x0c) >>> 24) & 1, 0, 'channel 0 done');
    assert.equal((board.read32(DMA + 0x4c) >>> 24) & 1, 0, 'channel 1 done');
  });
});
