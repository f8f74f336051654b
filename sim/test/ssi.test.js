// The SSI's registers, FIFOs, transfer timing and execute-in-place gating.
// Facts from the RP2040 datasheet: set-up registers take writes only while
// SSIENR is 0; 16-entry FIFOs; SR BUSY 0, TFNF 1, TFE 2, RFNE 3, RFF 4;
// serial clock = clk_sys / SCKDV; SPI_CTRLR0 resets to 0x03000000.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SSI_BAUDR,
  SSI_CTRLR0,
  SSI_CTRLR1,
  SSI_DR0,
  SSI_ICR,
  SSI_IDR,
  SSI_RISR,
  SSI_RXFLR,
  SSI_RX_SAMPLE_DLY,
  SSI_SER,
  SSI_SPI_CTRLR0,
  SSI_SR,
  SSI_SSIENR,
  SSI_TXFLR,
} from '../src/models/ssi.js';
import {
  CTRLR0_QUAD_32BIT_EEPROM,
  CTRLR0_STD_32BIT_EEPROM,
  CTRLR0_STD_8BIT_TXRX,
  CYCLE_NANOS,
  SPI_CTRLR0_EB_WITH_CMD,
  SPI_CTRLR0_QUAD_CONTINUOUS,
  SPI_CTRLR0_ROM_STD_XIP,
  makeBench,
} from './ssi-bench.js';

const BUSY = 1 << 0;
const TFNF = 1 << 1;
const TFE = 1 << 2;
const RFNE = 1 << 3;
const RFF = 1 << 4;

describe('registers', () => {
  test('reset state: disabled, FIFOs empty, SPI_CTRLR0 0x03000000, identification word', () => {
    const bench = makeBench();
    assert.equal(bench.read(SSI_SSIENR), 0);
    assert.equal(bench.read(SSI_SR), TFNF | TFE);
    assert.equal(bench.read(SSI_SPI_CTRLR0), 0x03000000);
    assert.equal(bench.read(SSI_IDR), 0x51535049);
    assert.equal(bench.ssi.xipReady, false);
  });

  const setupRegisters = [
    ['CTRLR0', SSI_CTRLR0, 0x005f0300],
    ['CTRLR1', SSI_CTRLR1, 0x0000000f],
    ['BAUDR', SSI_BAUDR, 0x00000004],
    ['RX_SAMPLE_DLY', SSI_RX_SAMPLE_DLY, 0x00000001],
    ['SPI_CTRLR0', SSI_SPI_CTRLR0, 0xa0002022],
  ];
  for (const [name, offset, value] of setupRegisters) {
    test(`${name} takes a write while the SSI is disabled and ignores one while it is enabled`, () => {
      const bench = makeBench();
      const before = bench.read(offset);
      bench.write(SSI_SSIENR, 1);
      bench.write(offset, value);
      assert.equal(bench.read(offset), before);
      assert.match(bench.ssi.xipDiagnosis(), new RegExp(`write of 0x${value.toString(16).padStart(8, '0')} to ${name} was lost`));
      bench.write(SSI_SSIENR, 0);
      bench.write(offset, value);
      assert.equal(bench.read(offset), value);
    });
  }
});

describe('FIFOs', () => {
  test('the transmit FIFO holds 16 frames; a 17th is lost and flagged', () => {
    const bench = makeBench();
    bench.configure({ ctrlr0: CTRLR0_STD_8BIT_TXRX, ser: 0 }); // no chip selected: nothing is sent
    for (let i = 0; i < 16; i++) bench.write(SSI_DR0, i);
    assert.equal(bench.read(SSI_TXFLR), 16);
    assert.equal(bench.read(SSI_SR) & (TFNF | TFE | BUSY), 0);
    bench.write(SSI_DR0, 16);
    assert.equal(bench.read(SSI_TXFLR), 16);
    assert.equal(bench.read(SSI_RISR) & 0x2, 0x2, 'TXOIR');
    assert.equal(bench.read(SSI_ICR), 1);
    assert.equal(bench.read(SSI_RISR), 0);
  });

  test('the receive FIFO fills to 16 frames in transmit-and-receive mode; later frames are lost', () => {
    const bench = makeBench({ status2: 0x02 });
    bench.plainSpi();
    bench.write(SSI_DR0, 0x35);
    for (let i = 0; i < 15; i++) bench.write(SSI_DR0, 0);
    bench.waitIdle();
    assert.equal(bench.read(SSI_SR) & (RFNE | RFF), RFNE | RFF);
    bench.write(SSI_DR0, 0x05);
    bench.waitIdle();
    assert.equal(bench.read(SSI_RISR) & 0x8, 0x8, 'RXOIR');
    const rx = bench.drainRx();
    assert.equal(rx.length, 16);
    assert.deepEqual(rx.slice(1), new Array(15).fill(0x02), 'frames of the first command only');
  });

  test('reading an empty receive FIFO gives 0 and flags the underflow', () => {
    const bench = makeBench();
    bench.plainSpi();
    assert.equal(bench.read(SSI_DR0), 0);
    assert.equal(bench.read(SSI_RISR) & 0x4, 0x4, 'RXUIR');
  });

  test('disabling halts the transfer, releases chip select and clears both FIFOs', () => {
    const bench = makeBench();
    bench.plainSpi();
    for (const b of [0x35, 0, 0, 0]) bench.write(SSI_DR0, b);
    bench.advance(2 * 8 * 2 * CYCLE_NANOS + 1);
    assert.equal(bench.read(SSI_RXFLR), 2);
    bench.write(SSI_SSIENR, 0);
    assert.equal(bench.read(SSI_TXFLR), 0);
    assert.equal(bench.read(SSI_RXFLR), 0);
    assert.equal(bench.read(SSI_SR) & BUSY, 0);
    bench.write(SSI_SSIENR, 1);
    bench.command(0x05, 0);
    assert.deepEqual(bench.flash.log.map((e) => e.cmd), [0x35, 0x05], 'the halted command did not go on');
    assert.equal(bench.clock.nextAlarm, null, 'no transfer left scheduled');
  });

  test('data written while disabled is dropped', () => {
    const bench = makeBench();
    bench.write(SSI_DR0, 0x35);
    assert.equal(bench.read(SSI_TXFLR), 0);
  });
});

describe('transfers in emulated time', () => {
  const timing = [
    { baudr: 2, ctrlr0: CTRLR0_STD_8BIT_TXRX, clocks: 8 },
    { baudr: 4, ctrlr0: CTRLR0_STD_8BIT_TXRX, clocks: 8 },
    { baudr: 6, ctrlr0: 0x001f0000, clocks: 32 }, // 32-bit frames, TMOD 0
    { baudr: 3, ctrlr0: CTRLR0_STD_8BIT_TXRX, clocks: 8, sckdv: 2 }, // bit 0 of SCKDV is ignored
  ];
  for (const { baudr, ctrlr0, clocks, sckdv = baudr } of timing) {
    test(`a ${clocks}-bit frame at BAUDR ${baudr} keeps the SSI busy for ${clocks} x ${sckdv} clk_sys cycles`, () => {
      const bench = makeBench();
      bench.configure({ ctrlr0, baudr });
      const frameNanos = clocks * sckdv * CYCLE_NANOS;
      bench.write(SSI_DR0, 0x05);
      assert.equal(bench.read(SSI_SR) & (BUSY | TFE), BUSY | TFE, 'the frame left the FIFO for the shifter at once');
      bench.advance(frameNanos - 1);
      assert.equal(bench.read(SSI_SR) & BUSY, BUSY);
      assert.equal(bench.read(SSI_RXFLR), 0);
      bench.advance(1);
      assert.equal(bench.read(SSI_SR) & (BUSY | RFNE), RFNE);
    });
  }

  test('the serial clock follows clk_sys: a slower clk_sys makes the same frame longer', () => {
    const bench = makeBench();
    bench.board.cycleNanos = 1e9 / 6.5e6; // the ring oscillator the boot code runs on
    bench.plainSpi();
    bench.write(SSI_DR0, 0x05);
    bench.waitIdle();
    assert.equal(bench.clock.nanos, 8 * 2 * bench.board.cycleNanos);
  });

  test('back-to-back writes form one chip-select period; a gap after the FIFO drains starts another', () => {
    const bench = makeBench();
    bench.plainSpi();
    const frameNanos = 8 * 2 * CYCLE_NANOS;
    bench.write(SSI_DR0, 0x01);
    bench.advance(frameNanos / 2);
    bench.write(SSI_DR0, 0x00); // queued while the first frame is on the wire
    bench.advance(frameNanos);
    bench.write(SSI_DR0, 0x02); // still before the second frame ends
    bench.waitIdle();
    bench.write(SSI_DR0, 0x06); // FIFO drained: a new command
    bench.waitIdle();
    assert.deepEqual(bench.flash.log.map(({ cmd, bytes }) => ({ cmd, bytes })), [
      { cmd: 0x01, bytes: [0x00, 0x02] },
      { cmd: 0x06, bytes: [] },
    ]);
    assert.equal(bench.clock.nanos, 4 * frameNanos, 'no gap between the frames of one command');
  });

  test('an EEPROM read stays busy through its NDF + 1 received frames', () => {
    const bench = makeBench();
    bench.configure({ ctrlr0: CTRLR0_STD_32BIT_EEPROM, ctrlr1: 3 });
    bench.write(SSI_DR0, 0x03000000);
    const frameNanos = 32 * 2 * CYCLE_NANOS;
    bench.advance(2 * frameNanos);
    assert.equal(bench.read(SSI_SR) & (BUSY | TFE), BUSY | TFE, 'transmit FIFO empty, receive phase running');
    assert.equal(bench.read(SSI_RXFLR), 1);
    bench.advance(3 * frameNanos);
    assert.equal(bench.read(SSI_SR) & BUSY, 0);
    assert.equal(bench.read(SSI_RXFLR), 4);
  });

  test('an enhanced read waits until its instruction and address are both in the FIFO', () => {
    const bench = makeBench({ status2: 0x02 });
    bench.configure({ ctrlr0: CTRLR0_QUAD_32BIT_EEPROM, spiCtrlr0: SPI_CTRLR0_EB_WITH_CMD });
    bench.write(SSI_DR0, 0xeb);
    bench.advance(10000);
    assert.equal(bench.read(SSI_SR) & (BUSY | TFE), 0, 'nothing sent yet');
    assert.equal(bench.flash.log.length, 0);
    bench.write(SSI_DR0, 0x000000a0);
    // 8 command clocks on one line, 8 address and mode clocks on four, 4 wait, 8 data clocks
    const start = bench.clock.nanos;
    bench.waitIdle();
    assert.equal(bench.clock.nanos - start, (8 + 8 + 4 + 8) * 2 * CYCLE_NANOS);
    assert.equal(bench.flash.continuous, true);
  });
});

describe('execute-in-place gating', () => {
  // Each case sets the chip's state through its protocol first, then the SSI.
  const cases = [
    { name: 'the boot ROM leaves 0x03 standard reads', ctrlr0: CTRLR0_STD_32BIT_EEPROM, spiCtrlr0: SPI_CTRLR0_ROM_STD_XIP, mode: 'standard' },
    { name: 'standard reads while the SSI is disabled', ctrlr0: CTRLR0_STD_32BIT_EEPROM, spiCtrlr0: SPI_CTRLR0_ROM_STD_XIP, enable: 0, mode: null, why: /SSI is disabled/ },
    { name: 'standard reads with no chip select', ctrlr0: CTRLR0_STD_32BIT_EEPROM, spiCtrlr0: SPI_CTRLR0_ROM_STD_XIP, ser: 0, mode: null, why: /SER 0/ },
    { name: 'standard reads with the serial clock stopped', ctrlr0: CTRLR0_STD_32BIT_EEPROM, spiCtrlr0: SPI_CTRLR0_ROM_STD_XIP, baudr: 0, mode: null, why: /BAUDR 0/ },
    { name: 'standard reads with command 0x0B', ctrlr0: CTRLR0_STD_32BIT_EEPROM, spiCtrlr0: 0x0b000218, mode: null },
    { name: 'standard reads with a 32-bit address', ctrlr0: CTRLR0_STD_32BIT_EEPROM, spiCtrlr0: 0x03000220, mode: null },
    { name: '8-bit transmit-and-receive frames', ctrlr0: CTRLR0_STD_8BIT_TXRX, spiCtrlr0: SPI_CTRLR0_ROM_STD_XIP, mode: null },
    { name: 'standard reads while the chip is in continuous read', continuous: true, ctrlr0: CTRLR0_STD_32BIT_EEPROM, spiCtrlr0: SPI_CTRLR0_ROM_STD_XIP, mode: null, why: /continuous quad read mode/ },
    { name: 'quad continuous reads as the boot block leaves them', continuous: true, ctrlr0: CTRLR0_QUAD_32BIT_EEPROM, spiCtrlr0: SPI_CTRLR0_QUAD_CONTINUOUS, mode: 'quad-continuous' },
    { name: 'quad continuous set-up with the chip never put into continuous read', ctrlr0: CTRLR0_QUAD_32BIT_EEPROM, spiCtrlr0: SPI_CTRLR0_QUAD_CONTINUOUS, mode: null, why: /not a read mode/ },
    { name: 'quad continuous with no wait cycles', continuous: true, ctrlr0: CTRLR0_QUAD_32BIT_EEPROM, spiCtrlr0: 0xa0000022, mode: null },
    { name: 'quad continuous with mode bits 0xFF', continuous: true, ctrlr0: CTRLR0_QUAD_32BIT_EEPROM, spiCtrlr0: 0xff002022, mode: null },
    { name: 'quad continuous with the address on one line', continuous: true, ctrlr0: CTRLR0_QUAD_32BIT_EEPROM, spiCtrlr0: 0xa0002020, mode: null },
    { name: 'quad continuous with 8-bit frames', continuous: true, ctrlr0: 0x00470300, spiCtrlr0: SPI_CTRLR0_QUAD_CONTINUOUS, mode: null },
    { name: 'dual frames', continuous: true, ctrlr0: 0x003f0300, spiCtrlr0: SPI_CTRLR0_QUAD_CONTINUOUS, mode: null },
    { name: '0xEB with its command every time', ctrlr0: CTRLR0_QUAD_32BIT_EEPROM, spiCtrlr0: 0xeb002221, mode: 'quad' },
    { name: '0xEB with its command while QE is 0', status2: 0x00, ctrlr0: CTRLR0_QUAD_32BIT_EEPROM, spiCtrlr0: 0xeb002221, mode: null, why: /QE 0/ },
  ];
  for (const c of cases) {
    test(`${c.mode ? 'serves' : 'refuses'} fetches: ${c.name}`, () => {
      const bench = makeBench({ status2: c.status2 ?? 0x02 });
      if (c.continuous) bench.enterContinuous();
      bench.configure({ ctrlr0: c.ctrlr0, spiCtrlr0: c.spiCtrlr0, baudr: c.baudr ?? 4, ser: c.ser ?? 1 });
      if (c.enable === 0) bench.write(SSI_SSIENR, 0);
      assert.equal(bench.ssi.xipMode, c.mode);
      assert.equal(bench.ssi.xipReady, c.mode !== null);
      const diagnosis = bench.ssi.xipDiagnosis();
      if (c.mode) assert.equal(diagnosis, null);
      else {
        assert.match(diagnosis, /^flash is not readable at 0x10000000: .*\. The boot block must leave the SSI enabled/);
        if (c.why) assert.match(diagnosis, c.why);
      }
    });
  }

  test('follows the chip: a read whose mode bits end continuous read closes the window', () => {
    const bench = makeBench({ status2: 0x02 });
    bench.enterContinuous();
    bench.configure({ ctrlr0: CTRLR0_QUAD_32BIT_EEPROM, spiCtrlr0: SPI_CTRLR0_QUAD_CONTINUOUS });
    assert.equal(bench.ssi.xipReady, true);
    bench.write(SSI_DR0, 0x00000000); // address 0, mode bits 0x00
    bench.waitIdle();
    assert.equal(bench.ssi.xipReady, false);
  });

  test('follows the chip: standard reads close during a status write and reopen when it ends', () => {
    const bench = makeBench({ status2: 0x00 });
    bench.plainSpi();
    bench.command(0x06);
    bench.command(0x01, 0x00, 0x02);
    bench.configure({ ctrlr0: CTRLR0_STD_32BIT_EEPROM, spiCtrlr0: SPI_CTRLR0_ROM_STD_XIP });
    assert.equal(bench.ssi.xipReady, false);
    assert.match(bench.ssi.xipDiagnosis(), /busy/);
    bench.advance(10e6);
    assert.equal(bench.ssi.xipReady, true);
  });

  test('the boot block sequence for a fresh chip ends with the window open in quad continuous mode', () => {
    const bench = makeBench({ status2: 0x00 });
    bench.plainSpi();
    if (bench.readStatus(0x35) !== 0x02) {
      bench.command(0x06);
      bench.command(0x01, 0x00, 0x02);
      while (bench.readStatus(0x05) & 1) bench.advance(100000);
    }
    bench.enterContinuous();
    assert.equal(bench.ssi.xipReady, false, 'not while the SSI still has the command set-up');
    bench.write(SSI_SSIENR, 0);
    bench.write(SSI_SPI_CTRLR0, SPI_CTRLR0_QUAD_CONTINUOUS);
    bench.write(SSI_SSIENR, 1);
    assert.equal(bench.ssi.xipMode, 'quad-continuous');
    assert.deepEqual(bench.flash.log.map((e) => e.cmd).filter((c) => c !== 0x05), [0x35, 0x06, 0x01, 0xeb]);
  });
});

test('SSI register writes stay cheap: nothing is scheduled unless data is sent', () => {
  const bench = makeBench();
  bench.configure({ ctrlr0: CTRLR0_STD_32BIT_EEPROM, spiCtrlr0: SPI_CTRLR0_ROM_STD_XIP });
  bench.write(SSI_SER, 1);
  assert.equal(bench.clock.nextAlarm, null);
});
