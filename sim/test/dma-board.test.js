// The DMA on the board with the request lines of the blocks it serves: SPI0
// in loopback fed and emptied by two channels, one paced by DREQ_SPI0_TX, the
// other by DREQ_SPI0_RX; and I2C0 reading an EEPROM, its commands fed by a
// channel paced by DREQ_I2C0_TX and the bytes taken by one paced by
// DREQ_I2C0_RX. What went out must come back in order, with nothing lost to
// an overrun, in the time the frames take at the bus's bit rate.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spinBoard } from './serial-bus-bench.js';
import { SPI_REGISTERS as R, SPI_INT } from '../src/models/spi.js';
import { I2C_REGISTERS as I, INTR } from '../src/models/i2c.js';
import { Eeprom } from '../src/models/i2c-devices.js';
import { WIRING } from '../src/wiring.js';

const DMA = WIRING.dma.base;
const SPI0 = WIRING.spi0.base;
const ch = (n, off) => DMA + 0x40 * n + off;
const READ_ADDR = 0x00;
const WRITE_ADDR = 0x04;
const TRANS_COUNT = 0x08;
const CTRL = 0x10; // AL1_CTRL: no trigger
const MULTI_CHAN_TRIGGER = DMA + 0x430;
const EN = 1;
const INCR_READ = 1 << 4;
const INCR_WRITE = 1 << 5;
const CHAIN = (n) => n << 11;
const TREQ = (n) => n << 15;
const BUSY = 1 << 24;
const ERRORS = 0x7 << 29;
const CLK_PERI_CTRL = 0x40008048;
const SSE = 1 << 1;
const LBM = 1 << 0;
const TXDMAE = 1 << 1;
const RXDMAE = 1 << 0;

const SRC = 0x20010000;
const DST = 0x20020000;

function channel(board, n, { from, to, count, ctrl }) {
  board.write32(ch(n, READ_ADDR), from);
  board.write32(ch(n, WRITE_ADDR), to);
  board.write32(ch(n, TRANS_COUNT), count);
  board.write32(ch(n, CTRL), ctrl | EN | CHAIN(n)); // byte transfers unless ctrl says otherwise
}

/** Runs until channel `n` is done; returns the emulated ns from `from`. */
function untilDone(board, n, from, limitNs) {
  while (board.read32(ch(n, CTRL)) & BUSY) {
    assert.ok(board.nanos - from < limitNs, `channel ${n} is still busy after ${board.nanos - from} ns`);
    board.runFor(board.nanos + 100);
  }
  return board.nanos - from;
}

describe('DMA with the blocks\' request lines', () => {
  // [frame bits, CPSDVSR, SCR, bytes]
  const cases = [
    [8, 2, 4, 32],
    [8, 2, 0, 40], // the fastest rate: a frame every 16 clk_sys cycles, the channels keep up
  ];
  for (const [bits, cpsdvsr, scr, count] of cases) {
    test(`SPI0 loopback through two paced channels, ${count} frames of ${bits} bits at clk_peri / ${cpsdvsr * (1 + scr)}`, () => {
      const board = spinBoard(['spi0', 'dma']);
      board.write32(CLK_PERI_CTRL, 1 << 11); // clk_peri from clk_sys
      const data = Array.from({ length: count }, (_, i) => (i * 37 + 11) & 0xff);
      data.forEach((b, i) => board.write8(SRC + i, b));
      board.write32(SPI0 + R.SSPCPSR, cpsdvsr);
      board.write32(SPI0 + R.SSPCR0, (scr << 8) | (bits - 1));
      board.write32(SPI0 + R.SSPCR1, SSE | LBM);
      board.write32(SPI0 + R.SSPDMACR, TXDMAE | RXDMAE);
      channel(board, 0, { from: SPI0 + R.SSPDR, to: DST, count, ctrl: INCR_WRITE | TREQ(WIRING.spi0.dreq.rx) });
      channel(board, 1, { from: SRC, to: SPI0 + R.SSPDR, count, ctrl: INCR_READ | TREQ(WIRING.spi0.dreq.tx) });
      const from = board.nanos;
      board.write32(MULTI_CHAN_TRIGGER, 0b11);
      const frameNs = bits * cpsdvsr * (1 + scr) * (1e9 / board.clocks.periHz);
      const took = untilDone(board, 0, from, 2 * count * frameNs);
      assert.deepEqual(Array.from({ length: count }, (_, i) => board.read8(DST + i)), data, 'every byte back, in order');
      for (const n of [0, 1]) assert.equal(board.read32(ch(n, CTRL)) & (BUSY | ERRORS), 0, `channel ${n} done, no bus error`);
      assert.equal(board.read32(SPI0 + R.SSPRIS) & SPI_INT.ROR, 0, 'no receive overrun');
      assert.equal(board.read32(SPI0 + R.SSPSR) & 0x5, 0x1, 'TX FIFO empty, RX FIFO empty');
      // The frames go back to back; the last byte reaches SRAM a few cycles after its frame.
      const expected = count * frameNs;
      assert.ok(took >= expected && took < expected + frameNs, `took ${took} ns, frames ${expected} ns`);
    });
  }

  test('I2C0 reads an EEPROM: commands from a channel paced by DREQ_I2C0_TX, bytes to one paced by DREQ_I2C0_RX', () => {
    const board = spinBoard(['i2c0', 'dma']);
    const I2C0 = WIRING.i2c0.base;
    for (const pin of [4, 5]) { // I2C0 SDA and SCL, pulled up
      board.write32(WIRING.ioBank0.base + 8 * pin + 4, 3);
      board.write32(WIRING.padsBank0.base + 4 + 4 * pin, (1 << 6) | (1 << 3) | 0x30);
    }
    const eeprom = new Eeprom();
    const count = 12;
    const stored = Array.from({ length: count }, (_, i) => (0xa5 ^ (i * 29)) & 0xff);
    eeprom.data.set(stored, 0x123);
    board.models.i2c0.attach(eeprom);
    const hcnt = 40;
    const lcnt = 47;
    const spklen = 7;
    board.write32(I2C0 + I.IC_CON, 0x01 | 0x40 | 0x20 | (1 << 1)); // controller, restarts, standard mode
    board.write32(I2C0 + I.IC_TAR, eeprom.address);
    board.write32(I2C0 + I.IC_SS_SCL_HCNT, hcnt);
    board.write32(I2C0 + I.IC_SS_SCL_LCNT, lcnt);
    board.write32(I2C0 + I.IC_FS_SPKLEN, spklen);
    board.write32(I2C0 + I.IC_DMA_TDLR, 4);
    board.write32(I2C0 + I.IC_DMA_RDLR, 0);
    board.write32(I2C0 + I.IC_DMA_CR, 3);
    board.write32(I2C0 + I.IC_ENABLE, 1);
    // IC_DATA_CMD words: the word address, then reads (RESTART on the first, STOP on the last)
    const READ = 1 << 8;
    const commands = [0x01, 0x23, READ | (1 << 10), ...Array(count - 2).fill(READ), READ | (1 << 9)];
    commands.forEach((c, i) => board.write32(SRC + 4 * i, c));
    channel(board, 0, { from: I2C0 + I.IC_DATA_CMD, to: DST, count, ctrl: INCR_WRITE | TREQ(WIRING.i2c0.dreq.rx) });
    channel(board, 1, { from: SRC, to: I2C0 + I.IC_DATA_CMD, count: commands.length, ctrl: (2 << 2) | INCR_READ | TREQ(WIRING.i2c0.dreq.tx) });
    const from = board.nanos;
    board.write32(MULTI_CHAN_TRIGGER, 0b11);
    // Each byte on the bus, the two addresses among them, is nine SCL periods of
    // HCNT + SPKLEN + 7 high and LCNT + 1 low clk_sys cycles.
    const sclNs = (hcnt + spklen + 7 + lcnt + 1) * board.cycleNanos;
    const bytesOnBus = 2 + 2 + count;
    const took = untilDone(board, 0, from, 3 * bytesOnBus * 9 * sclNs);
    assert.deepEqual(Array.from({ length: count }, (_, i) => board.read8(DST + i)), stored, 'the EEPROM\'s bytes, in order');
    for (const n of [0, 1]) assert.equal(board.read32(ch(n, CTRL)) & (BUSY | ERRORS), 0, `channel ${n} done, no bus error`);
    const raw = board.read32(I2C0 + I.IC_RAW_INTR_STAT);
    assert.equal(raw & (INTR.TX_ABRT | INTR.RX_OVER), 0, 'no abort, no overrun');
    const expected = bytesOnBus * 9 * sclNs;
    assert.ok(took >= expected && took < expected + 3 * sclNs, `took ${took} ns, bytes ${expected} ns`);
  });
});
