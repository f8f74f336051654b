// The boot ROM stand-in: CRC check of the 256-byte boot block, copy to the
// top of SRAM, entry with MSP at the end of SRAM and LR = 0, and the SSI left
// serving standard 0x03 reads.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { crc32Mpeg2 } from '../src/crc32.js';
import { bootromEnter } from '../src/bootrom.js';
import { SSI_CTRLR0, SSI_DR0, SSI_SPI_CTRLR0, SSI_SSIENR } from '../src/models/ssi.js';
import { flashWithBootBlock, makeBench, patternedFlash, wireWord } from './ssi-bench.js';

const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;

describe('refused boot blocks', () => {
  const cases = [
    { name: 'blank flash', damage: (d) => d.fill(0xff) },
    { name: 'a code byte changed after the CRC was computed', damage: (d) => (d[0x10] ^= 0x01) },
    { name: 'the stored CRC changed', damage: (d) => (d[255] ^= 0x80) },
    { name: 'a boot block shorter than 256 bytes', damage: () => {}, size: 200 },
  ];
  for (const c of cases) {
    test(`${c.name}: no entry, and the message names both CRCs`, () => {
      const data = c.size ? patternedFlash(c.size) : flashWithBootBlock();
      c.damage(data);
      const bench = makeBench({ data });
      const pcBefore = bench.board.rp2040.core.PC;
      const result = bootromEnter(bench.board);
      const block = new Uint8Array(256).fill(0xff);
      block.set(data.subarray(0, 256));
      const computed = crc32Mpeg2(block, 0, 252);
      const stored = new DataView(block.buffer).getUint32(252, true);
      assert.deepEqual(result, { ok: false, message: `boot block CRC mismatch: computed ${hex(computed)}, stored ${hex(stored)}` });
      assert.match(result.message, /^boot block CRC mismatch: computed 0x[0-9a-f]{8}, stored 0x[0-9a-f]{8}$/);
      assert.equal(bench.board.rp2040.core.PC, pcBefore);
      assert.ok(bench.board.rp2040.sram.subarray(0x41f00).every((b) => b === 0), 'nothing copied');
    });
  }
});

describe('an accepted boot block', () => {
  function bootBench() {
    const data = flashWithBootBlock();
    const bench = makeBench({ data, status2: 0x02 });
    bench.enterContinuous(); // left over from a previous run of the board
    const result = bootromEnter(bench.board);
    return { bench, data, result };
  }

  test('is copied to 0x20041F00 and entered with MSP 0x20042000 and LR 0', () => {
    const { bench, data, result } = bootBench();
    assert.deepEqual(result, { ok: true });
    const { core, sram } = bench.board.rp2040;
    assert.deepEqual(sram.subarray(0x41f00, 0x42000), data.subarray(0, 256));
    assert.equal(core.PC, 0x20041f00);
    assert.equal(core.LR, 0);
    assert.equal(core.SPmain, 0x20042000);
  });

  test('leaves the SSI enabled for standard 0x03 reads with 32-bit frames and the chip out of continuous read', () => {
    const { bench } = bootBench();
    const ctrlr0 = bench.read(SSI_CTRLR0);
    const spi = bench.read(SSI_SPI_CTRLR0);
    assert.deepEqual(
      {
        ssienr: bench.read(SSI_SSIENR),
        spiFrf: (ctrlr0 >>> 21) & 3,
        dfs32: (ctrlr0 >>> 16) & 0x1f,
        tmod: (ctrlr0 >>> 8) & 3,
        xipCmd: spi >>> 24,
        waitCycles: (spi >>> 11) & 0x1f,
        instL: (spi >>> 8) & 3,
        addrL: (spi >>> 2) & 0xf,
        transType: spi & 3,
      },
      { ssienr: 1, spiFrf: 0, dfs32: 31, tmod: 3, xipCmd: 0x03, waitCycles: 0, instL: 2, addrL: 6, transType: 0 },
    );
    assert.equal(bench.flash.continuous, false);
    assert.equal(bench.ssi.xipMode, 'standard');
  });

  test('a status write still in progress at reset has completed when the boot block runs', () => {
    const data = flashWithBootBlock();
    const bench = makeBench({ data, status2: 0x00 });
    bench.plainSpi();
    bench.command(0x06);
    bench.command(0x01, 0x00, 0x02);
    assert.equal(bench.flash.busy, true);
    bootromEnter(bench.board);
    assert.equal(bench.flash.busy, false);
    assert.equal(bench.flash.status2, 0x02);
    assert.equal(bench.ssi.xipReady, true);
  });

  test('the set-up it leaves really reads the flash through the chip', () => {
    const { bench, data } = bootBench();
    bench.write(SSI_DR0, 0x03000040); // command and address in one 32-bit frame
    bench.waitIdle();
    assert.deepEqual(bench.drainRx(), [wireWord(data, 0x40)]);
    assert.deepEqual(bench.flash.log.at(-1).bytes, [0x00, 0x00, 0x40]);
  });
});
