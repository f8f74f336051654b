// DMA: the register map and its aliases, transfers over the bus at one per
// clk_sys cycle, sizes, byte swap, rings, chains and null triggers, pacing by
// DREQ and by the fractional timers, bus errors, interrupts, and the sniffer's
// checksums against their published check values.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Board } from '../src/board.js';
import { DREQ } from '../src/dreq.js';
import { ramProgram } from './core-asm.js';

const DMA = 0x50000000;
const ch = (n, off) => DMA + 0x40 * n + off;
const READ_ADDR = 0x00;
const WRITE_ADDR = 0x04;
const TRANS_COUNT = 0x08;
const CTRL_TRIG = 0x0c;
const AL1_CTRL = 0x10;
const AL1_TRANS_COUNT_TRIG = 0x1c;
const AL2_WRITE_ADDR_TRIG = 0x2c;
const AL3_READ_ADDR_TRIG = 0x3c;
const AL3_TRANS_COUNT = 0x38;
const AL3_WRITE_ADDR = 0x34;
const INTR = DMA + 0x400;
const INTE0 = DMA + 0x404;
const INTS0 = DMA + 0x40c;
const INTE1 = DMA + 0x414;
const INTS1 = DMA + 0x41c;
const TIMER0 = DMA + 0x420;
const MULTI_CHAN_TRIGGER = DMA + 0x430;
const SNIFF_CTRL = DMA + 0x434;
const SNIFF_DATA = DMA + 0x438;
const CHAN_ABORT = DMA + 0x444;
const N_CHANNELS = DMA + 0x448;
const DBG_TCR = (n) => DMA + 0x804 + 0x40 * n;
const NVIC_ISPR = 0xe000e200;

const EN = 1;
const HIGH_PRIORITY = 1 << 1;
const SIZE = { 1: 0 << 2, 2: 1 << 2, 4: 2 << 2 };
const INCR_READ = 1 << 4;
const INCR_WRITE = 1 << 5;
const RING = (bits, onWrite) => (bits << 6) | (onWrite ? 1 << 10 : 0);
const CHAIN = (n) => n << 11;
const TREQ = (n) => n << 15;
const PERMANENT = TREQ(0x3f);
const IRQ_QUIET = 1 << 21;
const BSWAP = 1 << 22;
const SNIFF_EN = 1 << 23;
const BUSY = 1 << 24;
const WRITE_ERROR = 1 << 29;
const READ_ERROR = 1 << 30;
const AHB_ERROR = 1 << 31;

const SRC = 0x20010000;
const DST = 0x20020000;

const idleElf = ramProgram('.thumb_func\nmain: b main');

function dmaBoard() {
  const board = new Board({ elf: idleElf, startInRam: true, quiet: true });
  board.write32(0x4000f000, 1 << 2); // RESETS.RESET clear alias: DMA out of reset
  return board;
}

const runCycles = (board, n) => board.runFor(board.nanos + n * board.cycleNanos);

function fill(board, address, bytes) {
  bytes.forEach((b, i) => board.write8(address + i, b));
}

function bytesAt(board, address, n) {
  return Array.from({ length: n }, (_, i) => board.read8(address + i));
}

/** Programs channel `n` and triggers it through CTRL_TRIG. */
function start(board, n, { from = SRC, to = DST, count, ctrl }) {
  board.write32(ch(n, READ_ADDR), from);
  board.write32(ch(n, WRITE_ADDR), to);
  board.write32(ch(n, TRANS_COUNT), count);
  board.write32(ch(n, CTRL_TRIG), ctrl | CHAIN(n));
}

describe('DMA registers', () => {
  test('reset values, twelve channels, the aliases reach the same four registers', () => {
    const board = dmaBoard();
    assert.equal(board.read32(N_CHANNELS), 12);
    for (const off of [READ_ADDR, WRITE_ADDR, TRANS_COUNT, CTRL_TRIG]) assert.equal(board.read32(ch(11, off)), 0);
    assert.equal(board.read32(TIMER0), 0);
    board.write32(ch(3, 0x14), 0x11111110); // AL1_READ_ADDR
    board.write32(ch(3, 0x18), 0x22222220); // AL1_WRITE_ADDR
    board.write32(ch(3, 0x24), 7); // AL2_TRANS_COUNT
    board.write32(ch(3, 0x20), INCR_READ | CHAIN(3)); // AL2_CTRL: no trigger
    assert.deepEqual(
      [READ_ADDR, WRITE_ADDR, DBG_TCR(3) - ch(3, 0), 0x30].map((off) => board.read32(ch(3, off))),
      [0x11111110, 0x22222220, 7, INCR_READ | CHAIN(3)],
    );
    assert.equal(board.read32(ch(3, TRANS_COUNT)), 0, 'the live counter loads only on a trigger');
    assert.equal(board.read32(ch(3, AL3_WRITE_ADDR)), 0x22222220);
    assert.equal(board.read32(ch(3, AL3_TRANS_COUNT)), 0);
  });

  // [trigger register, the value written there]
  const triggers = [
    ['CTRL_TRIG', CTRL_TRIG, EN | SIZE[1] | INCR_READ | INCR_WRITE | PERMANENT],
    ['AL1_TRANS_COUNT_TRIG', AL1_TRANS_COUNT_TRIG, 2],
    ['AL2_WRITE_ADDR_TRIG', AL2_WRITE_ADDR_TRIG, DST],
    ['AL3_READ_ADDR_TRIG', AL3_READ_ADDR_TRIG, SRC],
  ];
  for (const [name, off, value] of triggers) {
    test(`a write to ${name} starts the channel; a write of 0 there starts nothing`, () => {
      const board = dmaBoard();
      fill(board, SRC, [7, 8]);
      board.write32(ch(5, READ_ADDR), SRC);
      board.write32(ch(5, WRITE_ADDR), DST);
      board.write32(ch(5, TRANS_COUNT), 2);
      if (off !== CTRL_TRIG) board.write32(ch(5, AL1_CTRL), EN | SIZE[1] | INCR_READ | INCR_WRITE | PERMANENT | CHAIN(5));
      board.write32(ch(5, off), 0);
      runCycles(board, 4);
      assert.deepEqual(bytesAt(board, DST, 2), [0, 0]);
      board.write32(ch(5, off), off === CTRL_TRIG ? value | CHAIN(5) : value);
      runCycles(board, 4);
      assert.deepEqual(bytesAt(board, DST, 2), [7, 8]);
    });
  }

  test('a transfer to a register nothing implements is named as the DMA channel\'s', () => {
    const board = dmaBoard();
    start(board, 3, { from: SRC, to: 0x50400004, count: 1, ctrl: EN | SIZE[4] | PERMANENT }); // XIP_AUX has one register
    runCycles(board, 4);
    assert.ok(board.unimplementedAccesses.some((a) => a.address === 0x50400004 && a.kind === 'write'));
    assert.equal(board.read32(ch(3, CTRL_TRIG)) & (BUSY | WRITE_ERROR), 0, 'the write is dropped, not a bus error');
    const strict = new Board({ elf: idleElf, startInRam: true, strict: true });
    strict.write32(0x4000f000, 1 << 2);
    start(strict, 3, { from: SRC, to: 0x50400004, count: 1, ctrl: EN | SIZE[4] | PERMANENT });
    const stop = strict.runFor(strict.nanos + 4 * strict.cycleNanos);
    assert.equal(stop.reason, 'error');
    assert.match(stop.message, /^write to 0x50400004, a register of XIP_AUX that the emulator does not implement, by DMA channel 3;/);
  });

  test('a register the block does not have is reported, not stored', () => {
    const board = dmaBoard();
    board.write32(DMA + 0x300, 5); // channel 12 does not exist
    assert.equal(board.read32(DMA + 0x300), 0);
    assert.ok(board.unimplementedAccesses.some((a) => a.address === DMA + 0x300 && a.kind === 'write'));
  });
});

describe('DMA transfers', () => {
  test('memory to memory, one transfer per clk_sys cycle, then BUSY falls and the interrupt rises', () => {
    const board = dmaBoard();
    const words = 64;
    for (let i = 0; i < words; i++) board.write32(SRC + 4 * i, 0x01010101 * i);
    board.write32(INTE0, 1 << 2);
    start(board, 2, { count: words, ctrl: EN | SIZE[4] | INCR_READ | INCR_WRITE | PERMANENT });
    runCycles(board, words / 2);
    const left = board.read32(ch(2, TRANS_COUNT));
    assert.ok(left > 0 && left <= words / 2 + 2, `${left} transfers left half-way`);
    assert.ok(board.read32(ch(2, CTRL_TRIG)) & BUSY);
    runCycles(board, words / 2 + 4);
    assert.equal(board.read32(ch(2, TRANS_COUNT)), 0);
    assert.equal(board.read32(ch(2, CTRL_TRIG)) & BUSY, 0);
    for (let i = 0; i < words; i++) assert.equal(board.read32(DST + 4 * i), (0x01010101 * i) >>> 0);
    assert.equal(board.read32(ch(2, READ_ADDR)), SRC + 4 * words);
    assert.equal(board.read32(INTR), 1 << 2);
    assert.equal(board.read32(INTS0), 1 << 2);
    assert.equal(board.read32(INTS1), 0, 'INTE1 routes nothing');
    assert.ok(board.read32(NVIC_ISPR) & (1 << 11), 'DMA_IRQ_0 pending');
    board.write32(INTS0, 1 << 2); // write 1 to clear
    assert.equal(board.read32(INTR), 0);
  });

  // [what, size, ctrl extras, source bytes, count, expected destination bytes]
  const cases = [
    ['bytes', 1, INCR_READ | INCR_WRITE, [1, 2, 3, 4], 4, [1, 2, 3, 4]],
    ['halfwords swapped', 2, INCR_READ | INCR_WRITE | BSWAP, [1, 2, 3, 4], 2, [2, 1, 4, 3]],
    ['words swapped', 4, INCR_READ | INCR_WRITE | BSWAP, [1, 2, 3, 4], 1, [4, 3, 2, 1]],
    ['bytes swapped stay as they are', 1, INCR_READ | INCR_WRITE | BSWAP, [1, 2], 2, [1, 2]],
    ['fixed read address', 1, INCR_WRITE, [9, 8], 3, [9, 9, 9]],
    ['a 4-byte ring on the read side', 1, INCR_READ | INCR_WRITE | RING(2, false), [1, 2, 3, 4], 6, [1, 2, 3, 4, 1, 2]],
    ['a 2-byte ring on the write side', 1, INCR_READ | INCR_WRITE | RING(1, true), [5, 6, 7], 3, [7, 6, 0]],
  ];
  for (const [what, size, extra, src, count, want] of cases) {
    test(`${what}`, () => {
      const board = dmaBoard();
      fill(board, SRC, src);
      start(board, 0, { count, ctrl: EN | SIZE[size] | extra | PERMANENT });
      runCycles(board, count + 4);
      assert.deepEqual(bytesAt(board, DST, want.length), want);
    });
  }

  test('a chain of control blocks: a control channel reprograms a data channel until a null trigger', () => {
    const board = dmaBoard();
    // Control blocks: { TRANS_COUNT, READ_ADDR } written to the data channel's AL3 pair.
    const blocks = [
      [3, SRC],
      [2, SRC + 8],
      [0, 0],
    ];
    fill(board, SRC, [0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0x64, 0x65]);
    const table = 0x20030000;
    blocks.forEach(([n, addr], i) => {
      board.write32(table + 8 * i, n);
      board.write32(table + 8 * i + 4, addr);
    });
    const data = 5;
    const control = 6;
    board.write32(ch(data, WRITE_ADDR), DST);
    board.write32(ch(data, AL1_CTRL), EN | SIZE[1] | INCR_READ | INCR_WRITE | PERMANENT | IRQ_QUIET | CHAIN(control));
    board.write32(ch(control, READ_ADDR), table);
    board.write32(ch(control, WRITE_ADDR), ch(data, AL3_TRANS_COUNT));
    board.write32(ch(control, TRANS_COUNT), 2);
    board.write32(ch(control, CTRL_TRIG), EN | SIZE[4] | INCR_READ | INCR_WRITE | RING(3, true) | PERMANENT | CHAIN(control) | IRQ_QUIET);
    runCycles(board, 40);
    assert.deepEqual(bytesAt(board, DST, 5), [0x61, 0x62, 0x63, 0x64, 0x65]);
    assert.equal(board.read32(INTR), 1 << data, 'only the null trigger raised an interrupt');
    assert.equal(board.read32(ch(data, CTRL_TRIG)) & BUSY, 0);
  });

  test('chaining and MULTI_CHAN_TRIGGER start channels; CHAN_ABORT stops one without an interrupt', () => {
    const board = dmaBoard();
    fill(board, SRC, [1, 2, 3, 4]);
    board.write32(ch(1, READ_ADDR), SRC);
    board.write32(ch(1, WRITE_ADDR), DST);
    board.write32(ch(1, TRANS_COUNT), 4);
    board.write32(ch(1, AL1_CTRL), EN | SIZE[1] | INCR_READ | INCR_WRITE | PERMANENT | CHAIN(4));
    board.write32(ch(4, READ_ADDR), SRC);
    board.write32(ch(4, WRITE_ADDR), DST + 16);
    board.write32(ch(4, TRANS_COUNT), 2);
    board.write32(ch(4, AL1_CTRL), EN | SIZE[1] | INCR_READ | INCR_WRITE | PERMANENT | CHAIN(4));
    board.write32(MULTI_CHAN_TRIGGER, 1 << 1);
    runCycles(board, 12);
    assert.deepEqual(bytesAt(board, DST, 4), [1, 2, 3, 4]);
    assert.deepEqual(bytesAt(board, DST + 16, 2), [1, 2], 'channel 4 ran from the chain');
    assert.equal(board.read32(INTR), (1 << 1) | (1 << 4));
    board.write32(INTR, 0xffff);
    // Paced by a DREQ nobody raises, channel 7 stays busy until aborted.
    start(board, 7, { count: 3, ctrl: EN | SIZE[1] | TREQ(DREQ.SPI0_TX) });
    runCycles(board, 10);
    assert.ok(board.read32(ch(7, CTRL_TRIG)) & BUSY);
    board.write32(CHAN_ABORT, 1 << 7);
    assert.equal(board.read32(ch(7, CTRL_TRIG)) & BUSY, 0);
    assert.equal(board.read32(INTR), 0);
  });

  test('two channels with nothing to move, chained to each other, take a slot each time round', () => {
    const board = dmaBoard();
    board.write32(ch(0, AL1_CTRL), EN | PERMANENT | CHAIN(1));
    board.write32(ch(1, AL1_CTRL), EN | TREQ(DREQ.SPI0_TX) | CHAIN(0)); // never paced: a count of 0 needs no request
    board.write32(INTE0, 0b11);
    board.write32(MULTI_CHAN_TRIGGER, 1);
    const before = board.core.cycles;
    runCycles(board, 100);
    assert.equal(board.read32(INTR), 0b11, 'each completed');
    assert.ok(board.core.cycles - before >= 100, 'time goes on');
    board.write32(CHAN_ABORT, 0b11);
  });

  test('a high-priority channel goes before the others', () => {
    const board = dmaBoard();
    start(board, 0, { count: 20, ctrl: EN | SIZE[4] | PERMANENT, to: DST });
    start(board, 1, { count: 20, ctrl: EN | SIZE[4] | PERMANENT | HIGH_PRIORITY, to: DST + 4 });
    runCycles(board, 22);
    assert.equal(board.read32(ch(1, TRANS_COUNT)), 0);
    assert.ok(board.read32(ch(0, TRANS_COUNT)) > 10, 'the low-priority channel got one slot per round');
  });

  test('channels of one priority take their slots in turn, by channel number; one that finishes drops out', () => {
    const board = dmaBoard();
    const counts = { 9: 4, 0: 3, 5: 2 };
    for (const [n, count] of Object.entries(counts)) {
      board.write32(ch(n, READ_ADDR), SRC);
      board.write32(ch(n, WRITE_ADDR), DST + 4 * n);
      board.write32(ch(n, TRANS_COUNT), count);
      board.write32(ch(n, AL1_CTRL), EN | SIZE[4] | PERMANENT | CHAIN(n));
    }
    board.write32(MULTI_CHAN_TRIGGER, (1 << 9) | (1 << 0) | (1 << 5));
    // The counts left after each slot of 0, 5, 9, 0, 5, 9, 0, 9, 9; a look between
    // instructions may fall after more than one slot, never on another state.
    const states = [[3, 2, 4]];
    for (const n of [0, 5, 9, 0, 5, 9, 0, 9, 9]) {
      const next = [...states.at(-1)];
      next[[0, 5, 9].indexOf(n)]--;
      states.push(next);
    }
    const seen = new Set();
    for (let step = 0; step < 24; step++) {
      const now = [0, 5, 9].map((n) => board.read32(ch(n, TRANS_COUNT)));
      const at = states.findIndex((st) => st.every((v, k) => v === now[k]));
      assert.ok(at >= 0, `counts left ${now} fit no turn of the round`);
      seen.add(at);
      board.runFor(board.nanos + board.cycleNanos / 2);
    }
    assert.ok(seen.has(states.length - 1), 'all done');
    assert.ok(seen.size >= 5, `seen ${seen.size} of the round's states`);
  });
});

describe('DMA pacing', () => {
  test('a DREQ-paced channel moves only while its request line is high', () => {
    const board = dmaBoard();
    fill(board, SRC, [1, 2, 3, 4, 5, 6]);
    start(board, 3, { count: 6, ctrl: EN | SIZE[1] | INCR_READ | INCR_WRITE | TREQ(DREQ.SPI1_RX) });
    runCycles(board, 20);
    assert.equal(board.read32(ch(3, TRANS_COUNT)), 6);
    board.dreq.set(DREQ.SPI1_RX, true);
    runCycles(board, 3);
    board.dreq.set(DREQ.SPI1_RX, false);
    const left = board.read32(ch(3, TRANS_COUNT));
    // three cycles, and the one or two the core's last instruction ran past them
    assert.ok(left >= 1 && left <= 3, `${left} left after three cycles of request`);
    runCycles(board, 20);
    assert.equal(board.read32(ch(3, TRANS_COUNT)), left, 'nothing moves while the line is low');
    board.dreq.set(DREQ.SPI1_RX, true);
    runCycles(board, 10);
    assert.deepEqual(bytesAt(board, DST, 6), [1, 2, 3, 4, 5, 6]);
  });

  test('pacing timer X/Y = 1/4: one transfer every four cycles', () => {
    const board = dmaBoard();
    board.write32(TIMER0, (1 << 16) | 4);
    start(board, 0, { count: 10, ctrl: EN | SIZE[4] | TREQ(0x3b) });
    runCycles(board, 20);
    const left = board.read32(ch(0, TRANS_COUNT));
    assert.ok(left >= 4 && left <= 6, `${left} of 10 left after 20 cycles`);
    runCycles(board, 24);
    assert.equal(board.read32(ch(0, TRANS_COUNT)), 0);
  });

  test("UART0's TX DREQ paces bytes into its data register at the line's rate", () => {
    const board = dmaBoard();
    board.write32(0x4000f000, (1 << 22) | (1 << 5)); // UART0, IO_BANK0 out of reset
    const text = 'DMA to the UART, paced by its TX request line. '.repeat(2);
    fill(board, SRC, [...text].map((c) => c.charCodeAt(0)));
    // 115200 8N1 at clk_peri, FIFOs on, DMACR.TXDMAE
    board.write32(0x40008048, 1 << 11); // CLK_PERI_CTRL.ENABLE, from clk_sys
    const div = (64 * board.clocks.periHz) / (16 * 115200);
    board.write32(0x40034024, Math.floor(div / 64));
    board.write32(0x40034028, Math.round(div % 64));
    board.write32(0x4003402c, 0x70);
    board.write32(0x40034030, 0x301);
    board.write32(0x40034048, 2);
    board.write32(0x40014004, 2); // GPIO0: UART0 TX
    start(board, 0, { count: text.length, to: 0x40034000, ctrl: EN | SIZE[1] | INCR_READ | TREQ(DREQ.UART0_TX) });
    board.runFor(board.nanos + 2_000_000);
    assert.ok(board.read32(ch(0, CTRL_TRIG)) & BUSY, 'still sending after 2 ms: the FIFO paces it');
    board.runFor(board.nanos + 20_000_000);
    assert.equal(board.console.text, text);
  });
});

describe('DMA request sources', () => {
  test('the XIP stream feeds a channel through XIP_AUX, paced by DREQ_XIP_STREAM', () => {
    const board = dmaBoard();
    const words = [0x11223344, 0x55667788, 0x99aabbcc, 0xddeeff00, 0x01020304];
    words.forEach((w, i) => board.write32(0x10000400 + 4 * i, w)); // patches the flash contents
    assert.equal(board.dreq.get(DREQ.XIP_STREAM), false);
    start(board, 0, { from: 0x50400000, count: words.length, ctrl: EN | SIZE[4] | INCR_WRITE | TREQ(DREQ.XIP_STREAM) });
    board.write32(0x14000014, 0x10000400); // STREAM_ADDR
    board.write32(0x14000018, words.length); // STREAM_CTR
    runCycles(board, 20);
    assert.deepEqual(words.map((_, i) => board.read32(DST + 4 * i)), words);
    assert.equal(board.read32(ch(0, CTRL_TRIG)) & BUSY, 0);
    assert.equal(board.dreq.get(DREQ.XIP_STREAM), false, 'the FIFO is empty again');
  });

  test('PWM slice 3 wrapping every 10 cycles paces a channel: one transfer per wrap', () => {
    const board = dmaBoard();
    board.write32(0x4000f000, 1 << 14); // PWM out of reset
    const PWM3 = 0x40050000 + 3 * 0x14;
    board.write32(PWM3 + 0x10, 9); // TOP 9: a wrap every 10 cycles
    start(board, 2, { count: 5, ctrl: EN | SIZE[4] | INCR_WRITE | TREQ(DREQ.PWM_WRAP3) });
    board.write32(PWM3, 1); // EN
    runCycles(board, 25);
    const left = board.read32(ch(2, TRANS_COUNT));
    assert.ok(left === 3 || left === 2, `${left} of 5 left after 25 cycles`);
    runCycles(board, 30);
    assert.equal(board.read32(ch(2, TRANS_COUNT)), 0);
  });

  test("the SSI's DMACR and watermarks drive DREQ_XIP_SSITX and DREQ_XIP_SSIRX", () => {
    const board = dmaBoard();
    const DMACR = 0x1800004c;
    assert.deepEqual([DMACR, DMACR + 4, DMACR + 8].map((a) => board.read32(a)), [0, 0, 0]);
    board.write32(DMACR, 2); // TDMAE: the empty transmit FIFO is at or below DMATDLR 0
    assert.deepEqual([board.dreq.get(DREQ.XIP_SSITX), board.dreq.get(DREQ.XIP_SSIRX)], [true, false]);
    board.write32(DMACR, 1); // RDMAE: nothing received
    assert.deepEqual([board.dreq.get(DREQ.XIP_SSITX), board.dreq.get(DREQ.XIP_SSIRX)], [false, false]);
  });

  test("UART1's RX DREQ rises with a received character and falls when the DMA reads it", () => {
    const board = dmaBoard();
    board.write32(0x4000f000, 1 << 23); // UART1 out of reset
    const uart = board.models.uart1;
    board.write32(0x40038048, 1); // RXDMAE
    assert.equal(board.dreq.get(DREQ.UART1_RX), false);
    uart.rxFifo.push(0x41);
    uart._updateIrq();
    assert.equal(board.dreq.get(DREQ.UART1_RX), true);
    start(board, 0, { from: 0x40038000, count: 1, ctrl: EN | SIZE[1] | TREQ(DREQ.UART1_RX) });
    runCycles(board, 4);
    assert.equal(board.read8(DST), 0x41);
    assert.equal(board.dreq.get(DREQ.UART1_RX), false);
  });
});

describe('DMA bus errors', () => {
  const cases = [
    ['read', 0x60000000, DST, READ_ERROR, READ_ADDR],
    ['write', SRC, 0x60000000, WRITE_ERROR, WRITE_ADDR],
    ['unaligned read', SRC + 2, DST, READ_ERROR, READ_ADDR],
  ];
  for (const [what, from, to, flag, reg] of cases) {
    test(`a ${what} that faults stops the channel with its error flag and interrupt`, () => {
      const board = dmaBoard();
      board.write32(INTE1, 1 << 9);
      start(board, 9, { from, to, count: 4, ctrl: EN | SIZE[4] | INCR_READ | INCR_WRITE | PERMANENT | IRQ_QUIET });
      runCycles(board, 10);
      const ctrl = board.read32(ch(9, CTRL_TRIG));
      assert.equal((ctrl & (flag | AHB_ERROR | BUSY)) >>> 0, (flag | AHB_ERROR) >>> 0);
      assert.equal(board.read32(ch(9, reg)), reg === READ_ADDR ? from : to, 'left at the faulting address');
      assert.equal(board.read32(INTS1), 1 << 9, 'an error interrupts, IRQ_QUIET or not');
      assert.ok(board.read32(NVIC_ISPR) & (1 << 12), 'DMA_IRQ_1 pending');
      assert.equal(board.core.PC >= 0x20000000, true, 'the core runs on');
      board.write32(ch(9, AL1_CTRL), ctrl | flag); // write 1 to clear
      assert.equal((board.read32(ch(9, CTRL_TRIG)) & (flag | AHB_ERROR)) >>> 0, 0);
    });
  }
});

describe('DMA sniffer', () => {
  const check = [...'123456789'].map((c) => c.charCodeAt(0));
  // [name, CALC, OUT_REV, OUT_INV, seed, transform of the read value, expected]
  const cases = [
    ['CRC-32 bit-reversed, reversed and inverted out: zlib CRC-32', 1, true, true, 0xffffffff, (v) => v, 0xcbf43926],
    ['CRC-32 inverted out: CRC-32/BZIP2', 0, false, true, 0xffffffff, (v) => v, 0xfc891918],
    ['CRC-32 plain: CRC-32/MPEG-2', 0, false, false, 0xffffffff, (v) => v, 0x0376e6e7],
    ['CRC-16-CCITT seed 0: XMODEM', 2, false, false, 0, (v) => v, 0x31c3],
    ['CRC-16-CCITT seed 0xFFFF: CCITT-FALSE', 2, false, false, 0xffff, (v) => v, 0x29b1],
    ['CRC-16-CCITT bit-reversed, reversed out: KERMIT', 3, true, false, 0, (v) => v >>> 16, 0x2189],
    ['sum', 0xf, false, false, 10, (v) => v, 10 + check.reduce((a, b) => a + b, 0)],
    ['XOR reduction: odd population', 0xe, false, false, 0, (v) => v & 1, check.map((b) => b.toString(2).split('1').length - 1).reduce((a, b) => a + b) & 1],
  ];
  for (const [name, calc, rev, inv, seed, transform, want] of cases) {
    test(name, () => {
      const board = dmaBoard();
      fill(board, SRC, check);
      board.write32(SNIFF_DATA, seed);
      board.write32(SNIFF_CTRL, 1 | (4 << 1) | (calc << 5) | (rev ? 1 << 10 : 0) | (inv ? 1 << 11 : 0));
      start(board, 4, { count: check.length, to: DST, ctrl: EN | SIZE[1] | INCR_READ | PERMANENT | SNIFF_EN });
      runCycles(board, 20);
      assert.equal(transform(board.read32(SNIFF_DATA)) >>> 0, want >>> 0);
    });
  }

  test('word transfers feed their bytes in memory order; SNIFF_CTRL.BSWAP undoes the channel BSWAP', () => {
    const crcOf = (ctrl, sniffSwap) => {
      const board = dmaBoard();
      fill(board, SRC, [...'12345678'].map((c) => c.charCodeAt(0)));
      board.write32(SNIFF_DATA, 0xffffffff);
      board.write32(SNIFF_CTRL, 1 | (0 << 1) | (1 << 5) | (3 << 10) | (sniffSwap ? 1 << 9 : 0));
      start(board, 0, { count: 2, ctrl: EN | SIZE[4] | INCR_READ | PERMANENT | SNIFF_EN | ctrl });
      runCycles(board, 10);
      return board.read32(SNIFF_DATA);
    };
    assert.equal(crcOf(0, false), 0x9ae0daaf, 'zlib CRC-32 of "12345678"');
    assert.equal(crcOf(BSWAP, true), 0x9ae0daaf);
    assert.notEqual(crcOf(BSWAP, false), 0x9ae0daaf);
  });
});

describe('DMA and RESETS', () => {
  test('held in reset, the block ignores writes; leaving reset restores reset values', () => {
    const board = dmaBoard();
    board.write32(ch(0, READ_ADDR), 0x1234);
    board.write32(0x4000e000, 1 << 2); // set alias: into reset
    board.write32(ch(0, READ_ADDR), 0x5678);
    board.write32(0x4000f000, 1 << 2);
    assert.equal(board.read32(ch(0, READ_ADDR)), 0);
  });
});
