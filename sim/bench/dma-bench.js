#!/usr/bin/env node
// Emulation speed with the DMA busy, against the application alone: the same
// loop in SRAM (a store and a load to an SRAM word), with and without DMA
// channels moving data beside it. Prints emulated cycles per microsecond of
// processor time (the medians of several runs) for each case.
//
//   node bench/dma-bench.js [runs]
//
// Cases (each on its own board started in SRAM, every model attached):
//   app alone     the loop, the DMA idle
//   dma memory    one channel copying SRAM to an SRAM word unpaced, a word each
//                 cycle the bus gives it, read through a 256-byte ring, for ever
//   dma spi       SPI0 in loopback at clk_peri / 2 (a frame each 16 cycles),
//                 fed by a channel paced by DREQ_SPI0_TX and emptied by one
//                 paced by DREQ_SPI0_RX, both through 256-byte rings
//
// Exports: measureDma({ runs = 5, cpuMs = 250 }) -> { [case]: median }.

import { Board } from '../src/board.js';
import { WIRING } from '../src/wiring.js';
import { SPI_REGISTERS as R } from '../src/models/spi.js';
import {
  CTRL_AHB_ERROR, CTRL_BUSY, CTRL_CHAIN_TO_SHIFT, CTRL_DATA_SIZE_SHIFT, CTRL_EN, CTRL_INCR_READ, CTRL_INCR_WRITE,
  CTRL_READ_ERROR, CTRL_RING_SEL, CTRL_RING_SIZE_SHIFT, CTRL_TREQ_SHIFT, CTRL_WRITE_ERROR, TREQ_PERMANENT,
} from '../src/models/dma.js';
import { medians, timedRunner } from './pin-bench.js';

const SRAM_WORD = 0x20001000;
const SRC = 0x20010000;
const DST = 0x20020000;
const RESETS_RESET_CLR = WIRING.resets.base + 0x3000;
const CLK_PERI_CTRL = WIRING.clocks.base + 0x48;
const DMA = WIRING.dma.base;
const SPI0 = WIRING.spi0.base;
const ch = (n, off) => DMA + 0x40 * n + off;
const EN = CTRL_EN;
const SIZE_WORD = 2 << CTRL_DATA_SIZE_SHIFT;
const INCR_READ = CTRL_INCR_READ;
const INCR_WRITE = CTRL_INCR_WRITE;
const RING = (bits, onWrite) => (bits << CTRL_RING_SIZE_SHIFT) | (onWrite ? CTRL_RING_SEL : 0);
const CHAIN = (n) => n << CTRL_CHAIN_TO_SHIFT;
const TREQ = (n) => n << CTRL_TREQ_SHIFT;
const PERMANENT = TREQ(TREQ_PERMANENT);
const FOR_EVER = 0xffffffff;
const BUSY = CTRL_BUSY;
const ERRORS = CTRL_READ_ERROR | CTRL_WRITE_ERROR | CTRL_AHB_ERROR;

// cpsid i; ldr r0, =SRAM_WORD; ldr r1, =1; 1: str r1, [r0, #0x1c]; ldr r2, [r0, #4]; b 1b
function program() {
  const code = [0xb672, 0x4803, 0x4903, 0x61c1, 0x6842, 0xe7fc, 0x0000, 0x0000];
  const bytes = new Uint8Array(24);
  const view = new DataView(bytes.buffer);
  code.forEach((h, i) => view.setUint16(2 * i, h, true));
  view.setUint32(16, SRAM_WORD, true);
  view.setUint32(20, 1, true);
  return bytes;
}

export const CASES = ['app alone', 'dma memory', 'dma spi'];

function channel(b, n, { from, to, ctrl }) {
  b.write32(ch(n, 0x0), from);
  b.write32(ch(n, 0x4), to);
  b.write32(ch(n, 0x8), FOR_EVER);
  b.write32(ch(n, 0xc), ctrl | EN | CHAIN(n));
}

function board(kind) {
  const b = new Board({ startInRam: true, entry: 0x20000001, quiet: true });
  b.rp2040.sram.set(program(), 0);
  b.write32(RESETS_RESET_CLR, (1 << WIRING.dma.resetBit) | (1 << WIRING.spi0.resetBit));
  if (kind === 'dma memory') {
    channel(b, 0, { from: SRC, to: DST, ctrl: SIZE_WORD | INCR_READ | RING(8, false) | PERMANENT });
  } else if (kind === 'dma spi') {
    b.write32(CLK_PERI_CTRL, 1 << 11); // clk_peri from clk_sys
    b.write32(SPI0 + R.SSPCPSR, 2);
    b.write32(SPI0 + R.SSPCR0, 7); // 8-bit Motorola frames, SCR 0
    b.write32(SPI0 + R.SSPCR1, 3); // SSE | LBM
    b.write32(SPI0 + R.SSPDMACR, 3);
    channel(b, 0, { from: SPI0 + R.SSPDR, to: DST, ctrl: INCR_WRITE | RING(8, true) | TREQ(WIRING.spi0.dreq.rx) });
    channel(b, 1, { from: SRC, to: SPI0 + R.SSPDR, ctrl: INCR_READ | RING(8, false) | TREQ(WIRING.spi0.dreq.tx) });
  }
  return b;
}

/** One timed run per call: emulated cycles per µs of processor time, over at least `cpuMs`. */
export function dmaRunner(kind, { cpuMs = 250 } = {}) {
  const b = board(kind);
  const run = timedRunner(b, { cpuMs });
  return () => {
    const rate = run();
    for (const n of kind === 'dma memory' ? [0] : kind === 'dma spi' ? [0, 1] : []) {
      const ctrl = b.read32(ch(n, 0x10));
      if ((ctrl & BUSY) === 0 || ctrl & ERRORS) throw new Error(`DMA channel ${n} stopped (CTRL 0x${ctrl.toString(16)})`);
    }
    return rate;
  };
}

export function measureDma({ runs = 5, cpuMs = 250 } = {}) {
  const values = medians(CASES.map((kind) => dmaRunner(kind, { cpuMs })), runs);
  return Object.fromEntries(CASES.map((kind, k) => [kind, values[k]]));
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const runs = Number(process.argv[2] ?? 5);
  const figures = measureDma({ runs });
  for (const [kind, value] of Object.entries(figures)) {
    const ratio = kind === 'app alone' ? '' : `  (${(figures['app alone'] / value).toFixed(2)} times slower)`;
    console.log(`${kind.padEnd(11)} ${value.toFixed(2)} emulated cycles per µs of processor time (median of ${runs})${ratio}`);
  }
}
