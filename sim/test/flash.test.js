// The flash chip's command protocol, driven through the SSI's registers as the
// boot code drives it. Facts from the chip's datasheet: status 1 bit 0 BUSY,
// bit 1 WEL; status 2 bit 1 QE; 0x01 needs WEL, writes status 1 after 8 data
// bits and status 1 and 2 after 16, keeps BUSY for tW (10 ms typical) and then
// clears WEL; 0xEB needs QE and mode bits M5-4 = 10 keep continuous read.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FlashChip, FLASH_STATUS_WRITE_NANOS } from '../src/models/flash-chip.js';
import { SSI_CTRLR1, SSI_DR0 } from '../src/models/ssi.js';
import {
  CTRLR0_QUAD_32BIT_EEPROM,
  CTRLR0_STD_32BIT_EEPROM,
  SPI_CTRLR0_EB_WITH_CMD,
  SPI_CTRLR0_QUAD_CONTINUOUS,
  makeBench,
  patternedFlash,
  wireWord,
} from './ssi-bench.js';

const BUSY = 0x01;
const WEL = 0x02;

describe('status registers', () => {
  for (const status2 of [0x00, 0x02, 0x03]) {
    test(`0x35 reads a preset status 2 of 0x${status2.toString(16).padStart(2, '0')}`, () => {
      const bench = makeBench({ status2 });
      bench.plainSpi();
      assert.equal(bench.readStatus(0x35), status2);
      assert.deepEqual(bench.flash.log, [{ cmd: 0x35, bytes: [], reply: [status2] }]);
    });
  }

  test('0x05 reads the protection bits of status 1; BUSY and WEL start cleared whatever the preset says', () => {
    const bench = makeBench({ status1: 0x1f });
    bench.plainSpi();
    assert.equal(bench.readStatus(0x05), 0x1c);
  });

  test('a status read repeats the register for as long as the clock runs', () => {
    const bench = makeBench({ status2: 0x02 });
    bench.plainSpi();
    assert.deepEqual(bench.command(0x35, 0, 0, 0).slice(1), [0x02, 0x02, 0x02]);
  });

  test('0x06 sets WEL and 0x04 clears it', () => {
    const bench = makeBench();
    bench.plainSpi();
    bench.command(0x06);
    assert.equal(bench.readStatus(0x05), WEL);
    bench.command(0x04);
    assert.equal(bench.readStatus(0x05), 0);
  });

  test('presets outside a byte are refused with the reason', () => {
    assert.throws(() => new FlashChip({ data: patternedFlash(), status2: 0x100 }), /status2 preset must be a byte/);
    assert.throws(() => new FlashChip({ data: [] }), /non-empty Uint8Array/);
  });
});

describe('write status (0x01)', () => {
  const cases = [
    { name: 'without a write enable it is ignored', enable: false, data: [0x00, 0x02], busy: false, s1: 0x00, s2: 0x03 },
    { name: 'after 16 data bits it writes status 1 and 2', enable: true, data: [0x00, 0x02], busy: true, s1: 0x00, s2: 0x02 },
    { name: 'after 8 data bits it writes status 1 only', enable: true, data: [0x08], busy: true, s1: 0x08, s2: 0x03 },
    { name: 'after 24 data bits it is dropped and WEL stays', enable: true, data: [0x00, 0x02, 0x00], busy: false, s1: WEL, s2: 0x03 },
    { name: 'with no data bits it is dropped', enable: true, data: [], busy: false, s1: WEL, s2: 0x03 },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const bench = makeBench({ status1: 0x00, status2: 0x03 });
      bench.plainSpi();
      if (c.enable) bench.command(0x06);
      bench.command(0x01, ...c.data);
      const during = bench.readStatus(0x05);
      assert.equal((during & BUSY) !== 0, c.busy, `BUSY right after the write (status 1 0x${during.toString(16)})`);
      bench.advance(FLASH_STATUS_WRITE_NANOS);
      assert.equal(bench.readStatus(0x05), c.s1);
      assert.equal(bench.readStatus(0x35), c.s2);
    });
  }

  test('the chip stays busy for tW in emulated time, answering status reads only', () => {
    const bench = makeBench({ status2: 0x00 });
    bench.plainSpi();
    bench.command(0x06);
    bench.command(0x01, 0x00, 0x02);
    const start = bench.clock.nanos;
    assert.equal(bench.readStatus(0x05), BUSY | WEL);
    assert.equal(bench.readStatus(0x35), 0x00, 'the new value is in place only at the end of the cycle');
    // A read during the write cycle is ignored: nothing drives the data line.
    assert.deepEqual(bench.command(0x03, 0, 0, 0, 0).slice(4), [0xff]);
    bench.advance(start + FLASH_STATUS_WRITE_NANOS - 1000 - bench.clock.nanos); // a status read takes 256 ns
    assert.equal(bench.readStatus(0x05) & BUSY, BUSY);
    bench.advance(start + FLASH_STATUS_WRITE_NANOS - bench.clock.nanos);
    assert.equal(bench.readStatus(0x05), 0x00, 'BUSY and WEL clear at the end');
    assert.equal(bench.readStatus(0x35), 0x02);
  });

  test('chip select rising before the data is complete drops the write', () => {
    const bench = makeBench({ status1: 0x04, status2: 0x00 });
    bench.plainSpi();
    bench.command(0x06);
    bench.write(SSI_DR0, 0x01);
    bench.write(SSI_DR0, 0x00);
    bench.write(SSI_DR0, 0x02);
    bench.advance(8 * 2 * 8 + 64); // into the first data frame
    bench.plainSpi(); // disabling the SSI halts the transfer and releases chip select
    assert.equal(bench.readStatus(0x05), 0x04 | WEL);
    assert.equal(bench.readStatus(0x35), 0x00);
  });
});

describe('reads', () => {
  test('0x03 returns the data from the address on, one byte per 8 clocks', () => {
    const bench = makeBench();
    bench.plainSpi();
    const data = bench.board.flashData;
    assert.deepEqual(bench.command(0x03, 0x00, 0x01, 0x23, 0, 0, 0).slice(4), [...data.subarray(0x123, 0x126)]);
    assert.deepEqual(bench.flash.log.at(-1), { cmd: 0x03, bytes: [0x00, 0x01, 0x23], reply: [...data.subarray(0x123, 0x126)] });
  });

  test('reads wrap at the end of the memory', () => {
    const data = patternedFlash(256);
    const bench = makeBench({ data });
    bench.plainSpi();
    assert.deepEqual(bench.command(0x03, 0, 0, 0xff, 0, 0).slice(4), [data[255], data[0]]);
  });

  test('a 32-bit EEPROM read in standard SPI, as the boot ROM reads flash', () => {
    const bench = makeBench();
    bench.configure({ ctrlr0: CTRLR0_STD_32BIT_EEPROM, ctrlr1: 1 });
    bench.write(SSI_DR0, 0x03000100);
    bench.waitIdle();
    const data = bench.board.flashData;
    assert.deepEqual(bench.drainRx(), [wireWord(data, 0x100), wireWord(data, 0x104)]);
  });

  test('0xEB with mode bits 0xA0 enters continuous read; later reads start with the address', () => {
    const bench = makeBench({ status2: 0x02 });
    const data = bench.board.flashData;
    assert.deepEqual(bench.enterContinuous(), [wireWord(data, 0)]);
    assert.equal(bench.flash.continuous, true);
    assert.deepEqual(bench.flash.log.at(-1), { cmd: 0xeb, bytes: [0, 0, 0, 0xa0], reply: [...data.subarray(0, 4)] });

    bench.configure({ ctrlr0: CTRLR0_QUAD_32BIT_EEPROM, spiCtrlr0: SPI_CTRLR0_QUAD_CONTINUOUS });
    bench.write(SSI_DR0, 0x000204a0); // address 0x0204, mode bits 0xA0
    bench.waitIdle();
    assert.deepEqual(bench.drainRx(), [wireWord(data, 0x204)]);
    assert.deepEqual(bench.flash.log.at(-1), { cmd: 'continuous', bytes: [0x00, 0x02, 0x04, 0xa0], reply: [...data.subarray(0x204, 0x208)] });
    assert.equal(bench.flash.continuous, true);

    bench.write(SSI_DR0, 0x00000800); // mode bits 0x00: this read is the last without a command
    bench.waitIdle();
    assert.deepEqual(bench.drainRx(), [wireWord(data, 0x8)]);
    assert.equal(bench.flash.continuous, false);
  });

  test('0xEB is refused while QE is 0: nothing drives the lines and the chip stays in command mode', () => {
    const bench = makeBench({ status2: 0x00 });
    assert.deepEqual(bench.enterContinuous(), [0xffffffff]);
    assert.equal(bench.flash.continuous, false);
    assert.deepEqual(bench.flash.log.at(-1), { cmd: 0xeb, bytes: [], reply: [] });
  });

  const waitCases = [
    { waits: 4, right: true },
    { waits: 2, right: false },
    { waits: 6, right: false },
  ];
  for (const { waits, right } of waitCases) {
    test(`0xEB with ${waits} wait cycles after the mode byte ${right ? 'reads the data' : 'misreads the data'}`, () => {
      const bench = makeBench({ status2: 0x02 });
      const spiCtrlr0 = (SPI_CTRLR0_EB_WITH_CMD & ~(0x1f << 11)) | (waits << 11);
      bench.configure({ ctrlr0: CTRLR0_QUAD_32BIT_EEPROM, spiCtrlr0 });
      bench.write(SSI_DR0, 0xeb);
      bench.write(SSI_DR0, 0x00010000);
      bench.waitIdle();
      const [word] = bench.drainRx();
      assert.equal(word === wireWord(bench.board.flashData, 0x100), right);
    });
  }

  test('NDF + 1 data frames follow one address in quad reads', () => {
    const bench = makeBench({ status2: 0x02 });
    bench.configure({ ctrlr0: CTRLR0_QUAD_32BIT_EEPROM, spiCtrlr0: SPI_CTRLR0_EB_WITH_CMD, ctrlr1: 2 });
    bench.write(SSI_DR0, 0xeb);
    bench.write(SSI_DR0, 0x00004000);
    bench.waitIdle();
    const data = bench.board.flashData;
    assert.deepEqual(bench.drainRx(), [wireWord(data, 0x40), wireWord(data, 0x44), wireWord(data, 0x48)]);
    assert.equal(bench.read(SSI_CTRLR1), 2);
  });
});
