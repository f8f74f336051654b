// The DMA on the board with the request lines of the blocks it serves: SPI0
// in loopback fed and emptied by two channels, one paced by DREQ_SPI0_TX, the
// other by DREQ_SPI0_RX. What went out must come back in order, with nothing
// lost to an overrun, in the time the frames take at the SPI bit rate.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spinBoard } from './serial-bus-bench.js';
import { SPI_REGISTERS as R, SPI_INT } from '../src/models/spi.js';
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
  board.write32(ch(n, CTRL), ctrl | EN | CHAIN(n)); // byte transfers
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
      const limit = from + 2 * count * frameNs;
      while (board.read32(ch(0, CTRL)) & BUSY) {
        assert.ok(board.nanos < limit, `the receiving channel is still busy after ${board.nanos - from} ns`);
        board.runFor(board.nanos + 100);
      }
      const took = board.nanos - from;
      assert.deepEqual(Array.from({ length: count }, (_, i) => board.read8(DST + i)), data, 'every byte back, in order');
      for (const n of [0, 1]) assert.equal(board.read32(ch(n, CTRL)) & (BUSY | ERRORS), 0, `channel ${n} done, no bus error`);
      assert.equal(board.read32(SPI0 + R.SSPRIS) & SPI_INT.ROR, 0, 'no receive overrun');
      assert.equal(board.read32(SPI0 + R.SSPSR) & 0x5, 0x1, 'TX FIFO empty, RX FIFO empty');
      // The frames go back to back; the last byte reaches SRAM a few cycles after its frame.
      const expected = count * frameNs;
      assert.ok(took >= expected && took < expected + frameNs, `took ${took} ns, frames ${expected} ns`);
    });
  }
});
