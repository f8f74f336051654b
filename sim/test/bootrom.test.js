// The boot ROM stand-in: CRC check of the 256-byte boot block, copy to the
// top of SRAM, and the entry state the real ROM leaves: its stack pointer,
// LR = 0, its boot time, and the SSI in 8-bit standard SPI frames.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { crc32Mpeg2 } from '../src/crc32.js';
import { ROM_BOOT_CYCLES, bootromEnter } from '../src/bootrom.js';
import { SSI_BAUDR, SSI_CTRLR0, SSI_SER, SSI_SPI_CTRLR0, SSI_SSIENR } from '../src/models/ssi.js';
import { flashWithBootBlock, makeBench, patternedFlash } from './ssi-bench.js';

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

  test('is copied to 0x20041F00 and entered as the ROM enters it: MSP 0x20041EE8, LR 0, after its boot time', () => {
    const { bench, data, result } = bootBench();
    assert.deepEqual(result, { ok: true });
    const { core, sram } = bench.board.rp2040;
    assert.deepEqual(sram.subarray(0x41f00, 0x42000), data.subarray(0, 256));
    assert.deepEqual(
      { pc: core.PC, lr: core.LR, msp: core.SPmain },
      { pc: 0x20041f00, lr: 0, msp: 0x20041ee8 },
    );
    assert.ok(core.cycles >= ROM_BOOT_CYCLES, 'the ROM took its time');
  });

  test('leaves the SSI as the ROM does: 8-bit standard SPI frames at clk_sys / 6, no execute-in-place, the chip out of continuous read', () => {
    const { bench } = bootBench();
    assert.deepEqual(
      {
        ssienr: bench.read(SSI_SSIENR),
        ctrlr0: hex(bench.read(SSI_CTRLR0)),
        spiCtrlr0: hex(bench.read(SSI_SPI_CTRLR0)),
        baudr: bench.read(SSI_BAUDR),
        ser: bench.read(SSI_SER),
      },
      { ssienr: 1, ctrlr0: '0x00070000', spiCtrlr0: '0x03000000', baudr: 6, ser: 1 },
    );
    assert.equal(bench.flash.continuous, false);
    assert.equal(bench.ssi.xipReady, false);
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
  });

  test('the set-up it leaves sends commands to the chip byte by byte: a 0x03 read returns the flash', () => {
    const { bench, data } = bootBench();
    const reply = bench.command(0x03, 0x00, 0x00, 0x40, 0, 0, 0, 0);
    assert.deepEqual(reply.slice(4), [...data.subarray(0x40, 0x44)]);
    assert.deepEqual(bench.flash.log.at(-1).cmd, 0x03);
  });
});
