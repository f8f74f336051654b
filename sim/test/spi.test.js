// SPI0/SPI1 (PL022): reset values and widths as the datasheet lists them,
// frame timing from clk_peri / (CPSDVSR x (1 + SCR)), the FIFOs and their
// interrupts, loopback, the device hook, the frame formats on the pins, and
// the DMA requests.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { RegisterWindow, spinBoard } from './serial-bus-bench.js';
import { SPI_REGISTERS as R, SPI_INT } from '../src/models/spi.js';
import { DREQ } from '../src/dreq.js';

const BASES = [0x4003c000, 0x40040000];
const CLK_PERI_CTRL = 0x40008048;
const IO_BANK0 = 0x40014000;
const SSE = 1 << 1;
const LBM = 1 << 0;
const BSY = 1 << 4;

// clk_peri from clk_sys.
function makeBoard() {
  const board = spinBoard(['spi0', 'spi1']);
  board.write32(CLK_PERI_CTRL, 1 << 11);
  return board;
}

class Port extends RegisterWindow {
  constructor(board, index = 0) {
    super(board, `spi${index}`, BASES[index]);
  }

  /** Master, `bits`-bit frames, CPSDVSR and SCR as given, enabled with `cr1`. */
  setUp({ bits = 8, cpsdvsr = 2, scr = 0, frf = 0, spo = 0, sph = 0, cr1 = SSE } = {}) {
    this.write(R.SSPCR1, 0);
    this.write(R.SSPCPSR, cpsdvsr);
    this.write(R.SSPCR0, (scr << 8) | (sph << 7) | (spo << 6) | (frf << 4) | (bits - 1));
    this.write(R.SSPCR1, cr1);
  }

  /** Runs until the port is idle; returns the emulated ns it took. */
  drain(limitUs = 10_000) {
    const from = this.board.nanos;
    while (this.read(R.SSPSR) & BSY) {
      assert.ok(this.board.nanos - from < limitUs * 1000, 'still busy');
      this.board.runFor(this.board.nanos + 200);
    }
    return this.board.nanos - from;
  }
}

describe('registers', () => {
  test('reset values, read-only status, the identification registers', () => {
    const board = makeBoard();
    const expected = [
      [R.SSPCR0, 0], [R.SSPCR1, 0], [R.SSPSR, 0x3], [R.SSPCPSR, 0], [R.SSPIMSC, 0], [R.SSPRIS, 0x8],
      [R.SSPMIS, 0], [R.SSPDMACR, 0],
      [0xfe0, 0x22], [0xfe4, 0x10], [0xfe8, 0x34], [0xfec, 0x00],
      [0xff0, 0x0d], [0xff4, 0xf0], [0xff8, 0x05], [0xffc, 0xb1],
    ];
    for (const index of [0, 1]) {
      const port = new Port(board, index);
      for (const [offset, value] of expected) assert.equal(port.read(offset), value, `SPI${index} 0x${offset.toString(16)}`);
    }
    const port = new Port(board);
    port.write(R.SSPCR0, 0xffffffff);
    port.write(R.SSPCR1, 0xffffffff);
    port.write(R.SSPCPSR, 0xff); // CPSDVSR is even: bit 0 reads 0
    port.write(R.SSPSR, 0);
    assert.deepEqual([port.read(R.SSPCR0), port.read(R.SSPCR1), port.read(R.SSPCPSR)], [0xffff, 0xf, 0xfe]);
    assert.equal(board.unimplementedAccesses.length, 0);
  });
});

describe('frames', () => {
  const cases = [
    { name: '8-bit Motorola, CPSDVSR 2, SCR 0', bits: 8, cpsdvsr: 2, scr: 0, clocks: 8 },
    { name: '16-bit Motorola, CPSDVSR 4, SCR 3', bits: 16, cpsdvsr: 4, scr: 3, clocks: 16 },
    { name: '4-bit TI synchronous serial', bits: 4, cpsdvsr: 2, scr: 1, frf: 1, clocks: 4 },
    { name: 'Microwire: 8-bit command, a turnaround clock, 8 bits in', bits: 8, cpsdvsr: 2, scr: 1, frf: 2, clocks: 17 },
  ];
  for (const c of cases) {
    test(`${c.name}: frames of clocks x CPSDVSR x (1 + SCR) clk_peri cycles, back to back`, () => {
      const board = makeBoard();
      const port = new Port(board);
      port.setUp({ ...c, cr1: SSE | LBM });
      const periNs = 1e9 / board.clocks.periHz;
      for (const w of [0x5, 0xa, 0x3]) port.write(R.SSPDR, w);
      const took = port.drain();
      const expected = 3 * c.clocks * c.cpsdvsr * (1 + c.scr) * periNs;
      assert.ok(took >= expected && took < expected + 400, `took ${took} ns, expected ${expected}`);
      assert.deepEqual([0, 1, 2].map(() => port.read(R.SSPDR)), [0x5, 0xa, 0x3], 'loopback: what went out came in');
    });
  }

  test('the FIFOs hold 8; TXRIS at half empty or less, RXRIS at half full or more, ROR on a ninth frame, RT after 32 idle bits', () => {
    const board = makeBoard();
    const port = new Port(board);
    port.setUp({ bits: 8, cpsdvsr: 2, scr: 9, cr1: 0 }); // 20 clk_peri cycles a bit, disabled: the FIFO fills
    for (let i = 0; i < 10; i++) port.write(R.SSPDR, i);
    assert.equal(port.read(R.SSPSR) & 0x3, 0, 'TX FIFO full: TNF and TFE clear');
    assert.equal(port.read(R.SSPRIS) & SPI_INT.TX, 0, '8 entries: above half');
    port.write(R.SSPCR1, SSE | LBM);
    port.write(R.SSPIMSC, 0xf);
    port.drain();
    assert.equal(port.read(R.SSPSR) & 0xf, 0xf, 'TX empty (TFE, TNF), RX full (RNE, RFF)');
    assert.equal(port.read(R.SSPRIS) & (SPI_INT.TX | SPI_INT.RX), SPI_INT.TX | SPI_INT.RX);
    // Two more frames into the full receive FIFO: both lost, ROR set.
    for (let i = 0; i < 2; i++) port.write(R.SSPDR, 0x80 + i);
    port.drain();
    assert.ok(port.read(R.SSPRIS) & SPI_INT.ROR);
    const bitNs = (2 * 10 * 1e9) / board.clocks.periHz;
    board.runFor(board.nanos + 33 * bitNs);
    assert.ok(port.read(R.SSPRIS) & SPI_INT.RT);
    assert.equal(port.read(R.SSPMIS), port.read(R.SSPRIS));
    assert.equal((board.read32(0xe000e200) >>> 18) & 1, 1, 'SPI0_IRQ is NVIC 18');
    port.write(R.SSPICR, SPI_INT.ROR | SPI_INT.RT);
    assert.equal(port.read(R.SSPRIS) & (SPI_INT.ROR | SPI_INT.RT), 0);
    assert.deepEqual(Array.from({ length: 8 }, () => port.read(R.SSPDR)), [0, 1, 2, 3, 4, 5, 6, 7]);
  });

  test('the device hook: each frame\'s word out and the answer in, and the chip select around a burst', () => {
    const board = makeBoard();
    const port = new Port(board);
    const seen = [];
    const selects = [];
    port.model.attach({ transfer: (word, bits) => (seen.push([word, bits]), word ^ 0xff), select: (on) => selects.push(on) });
    port.setUp({ bits: 8 });
    port.write(R.SSPDR, 0x12);
    port.write(R.SSPDR, 0x34);
    port.drain();
    assert.deepEqual(seen, [[0x12, 8], [0x34, 8]]);
    assert.deepEqual([port.read(R.SSPDR), port.read(R.SSPDR)], [0xed, 0xcb]);
    assert.deepEqual(selects, [true, false]);
  });

  test('no device: MISO reads the RX pin, 0s under the pad pull-down; SCK toggles and CSn frames the burst on the pins', () => {
    const board = makeBoard();
    for (const pin of [16, 17, 18, 19]) board.write32(IO_BANK0 + 8 * pin + 4, 1);
    const port = new Port(board);
    port.setUp({ bits: 8, cpsdvsr: 2, scr: 3 });
    const io = board.models.ioBank0;
    assert.equal(io.pinLevel(17), 1, 'CSn high while idle');
    port.write(R.SSPDR, 0xa5);
    assert.equal(io.pinLevel(17), 0, 'CSn low during the frame');
    const sck = [];
    for (let t = board.nanos, next; (next = port.model.pinNextChange(18, t)) < Infinity; t = next) sck.push(next);
    assert.equal(sck.length, 16, 'eight clocks');
    port.drain();
    assert.equal(io.pinLevel(17), 1);
    assert.equal(port.read(R.SSPDR), 0x00);
    board.write32(0x4001c004 + 4 * 16, 0x48); // GPIO16 pad: pull-up, input enabled
    port.write(R.SSPDR, 0);
    port.drain();
    assert.equal(port.read(R.SSPDR), 0xff);
  });

  test('slave mode: SPI1 as the slave of SPI0, each frame exchanging words; SOD leaves the slave silent', () => {
    const board = makeBoard();
    const master = new Port(board, 0);
    const slave = new Port(board, 1);
    master.model.attach({ transfer: (word) => slave.model.slaveTransfer(word) ?? 0 });
    slave.setUp({ bits: 8, cr1: SSE | (1 << 2) }); // MS
    slave.write(R.SSPDR, 0x3c);
    master.setUp({ bits: 8 });
    master.write(R.SSPDR, 0x81);
    master.write(R.SSPDR, 0x42);
    master.drain();
    assert.deepEqual([master.read(R.SSPDR), master.read(R.SSPDR)], [0x3c, 0x00], 'the slave\'s word, then 0 from its empty FIFO');
    assert.deepEqual([slave.read(R.SSPDR), slave.read(R.SSPDR)], [0x81, 0x42]);
    slave.write(R.SSPCR1, SSE | (1 << 2) | (1 << 3)); // and SOD
    slave.write(R.SSPDR, 0x77);
    master.write(R.SSPDR, 0x01);
    master.drain();
    assert.equal(master.read(R.SSPDR), 0x00);
    assert.equal(slave.read(R.SSPDR), 0x01, 'still receives');
  });

  test('DREQ_SPI0_TX while the TX FIFO has room, DREQ_SPI0_RX while the RX FIFO has data', () => {
    const board = makeBoard();
    const port = new Port(board);
    port.setUp({ cr1: 0 });
    port.write(R.SSPDMACR, 3);
    assert.equal(board.dreq.get(DREQ.SPI0_TX), true);
    for (let i = 0; i < 8; i++) port.write(R.SSPDR, i);
    assert.equal(board.dreq.get(DREQ.SPI0_TX), false);
    assert.equal(board.dreq.get(DREQ.SPI0_RX), false);
    port.write(R.SSPCR1, SSE | LBM);
    port.drain();
    assert.equal(board.dreq.get(DREQ.SPI0_RX), true);
    port.write(R.SSPDMACR, 0);
    assert.equal(board.dreq.get(DREQ.SPI0_RX), false);
  });
});
