// IO_QSPI and PADS_QSPI: the six QSPI pins, what SIO's GPIO_HI registers see
// of them (the BOOTSEL button on SS), their interrupts, and the chip select
// override with which software frames a flash command across FIFO drains.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Board } from '../src/board.js';
import { ramProgram, flashImage, VECTORS, HANDLERS } from './core-asm.js';

const IO_QSPI = 0x40018000;
const ctrl = (pin) => IO_QSPI + 8 * pin + 4;
const status = (pin) => IO_QSPI + 8 * pin;
const INTR = IO_QSPI + 0x30;
const PROC0_INTE = IO_QSPI + 0x34;
const PROC0_INTS = IO_QSPI + 0x3c;
const PROC1_INTE = IO_QSPI + 0x40;
const PADS_QSPI = 0x40020000;
const GPIO_HI_IN = 0xd0000008;
const GPIO_HI_OUT = 0xd0000030;
const GPIO_HI_OE = 0xd0000040;
const SCLK = 0;
const SS = 1;
const SD2 = 4;
const OUT_LOW = 2 << 8;
const OUT_HIGH = 3 << 8;
const OE_OFF = 2 << 12;
const OE_ON = 3 << 12;

const SSI = 0x18000000;
const SSI_DR0 = SSI + 0x60;
const SSI_SR = SSI + 0x28;
const SSI_RXFLR = SSI + 0x24;

const idleElf = ramProgram('.thumb_func\nmain: b main');
const idleBoard = (options = {}) => new Board({ elf: idleElf, startInRam: true, ...options });

describe('QSPI pins', () => {
  test('reset values and what GPIO_HI_IN reads of the pads', () => {
    const board = idleBoard();
    for (let pin = 0; pin < 6; pin++) assert.equal(board.read32(ctrl(pin)), 0x1f, `CTRL ${pin}`);
    // SS pulled up (BOOTSEL released), SCLK pulled down, SD0..SD3 without pull read 0
    assert.equal(board.read32(GPIO_HI_IN), 0x02);
    assert.equal(board.read32(status(SS)), (1 << 17) | (1 << 19) | (1 << 24) | (1 << 26), 'SS: input high, not driven');
  });

  // [bootsel held, SS CTRL, GPIO_HI_IN bit 1]
  const bootsel = [
    [false, 0x1f, 1],
    [true, 0x1f, 0], // the button pulls SS low while nothing drives it
    [true, 0x1f | OE_OFF, 0], // how firmware reads the button at run time
    [true, 0x1f | OE_ON | OUT_HIGH, 1], // a driven pin wins over the button's resistor
    [false, 0x1f | (1 << 16), 0], // INOVER inverts what SIO sees
  ];
  for (const [held, ssCtrl, bit] of bootsel) {
    test(`BOOTSEL ${held ? 'held' : 'released'}, SS CTRL 0x${ssCtrl.toString(16)}: GPIO_HI_IN bit 1 reads ${bit}`, () => {
      const board = idleBoard({ bootsel: held });
      board.write32(ctrl(SS), ssCtrl);
      assert.equal((board.read32(GPIO_HI_IN) >>> 1) & 1, bit);
    });
  }

  test('under SIO (FUNCSEL 5) GPIO_HI_OUT/OE drive the pins; a pad with OD set does not', () => {
    const board = idleBoard();
    board.write32(ctrl(SD2), 5);
    board.write32(GPIO_HI_OUT, 1 << SD2);
    assert.equal((board.read32(GPIO_HI_IN) >>> SD2) & 1, 0, 'output not enabled: floating, reads 0');
    board.write32(GPIO_HI_OE, 1 << SD2);
    assert.equal((board.read32(GPIO_HI_IN) >>> SD2) & 1, 1);
    board.write32(PADS_QSPI + 0x10, 0xc0); // SD2 pad: IE and OD
    assert.equal((board.read32(GPIO_HI_IN) >>> SD2) & 1, 0);
    board.write32(PADS_QSPI + 0x10, 0xc8); // and a pull-up
    assert.equal((board.read32(GPIO_HI_IN) >>> SD2) & 1, 1);
  });

  test('QSPI pin interrupts: edges latch and clear by writing 1, IO_IRQ_QSPI follows PROC0_INTS', () => {
    const board = idleBoard();
    const line = () => (board.ppb.level >>> 14) & 1;
    assert.equal(board.read32(INTR), 0x00111121, 'levels: SS high, the others low');
    board.write32(PROC1_INTE, 0x40);
    board.write32(PROC0_INTE, 0x40); // SS EDGE_LOW
    assert.equal(line(), 0);
    board.write32(ctrl(SS), 0x1f | OE_ON | OUT_LOW);
    assert.equal(board.read32(INTR), 0x00111151, 'SS low now, and its falling edge latched');
    assert.equal(board.read32(PROC0_INTS), 0x40);
    assert.equal(line(), 1);
    board.write32(ctrl(SS), 0x1f);
    assert.equal(board.read32(INTR), 0x001111e1, 'both edges latched, level high again');
    board.write32(INTR, 0x40);
    assert.equal(board.read32(INTR), 0x001111a1);
    assert.equal(line(), 0);
    assert.equal(board.read32(status(SCLK)) & (1 << 26), 0);
  });
});

describe('flash chip select', () => {
  function ssiBoard() {
    const board = idleBoard();
    for (let pin = 0; pin < 6; pin++) board.write32(ctrl(pin), 0); // every pin on the flash interface
    board.write32(SSI + 0x08, 0);
    board.write32(SSI + 0x00, 0x00070000); // 8-bit frames, transmit and receive
    board.write32(SSI + 0x14, 6);
    board.write32(SSI + 0x10, 1);
    board.write32(SSI + 0x08, 1);
    return board;
  }

  // Sends bytes as one FIFO fill, waits until the SSI is idle; returns the replies.
  function exchange(board, bytes) {
    for (const b of bytes) board.write32(SSI_DR0, b);
    board.runFor(board.nanos + 20_000);
    assert.equal(board.read32(SSI_SR) & 1, 0, 'the SSI finished');
    const replies = [];
    while (board.read32(SSI_RXFLR)) replies.push(board.read32(SSI_DR0));
    return replies;
  }

  // Write enable, then status 1 read as two FIFO fills: [SS CTRL, status byte read]
  const cases = [
    [0, 0xff], // the SSI releases select when its FIFO drains: the 2nd fill is a new command
    [OUT_LOW, 0x02], // held low: one command, WEL shows
    [OUT_HIGH, 0xff], // held high: the chip never listens
  ];
  for (const [ssCtrl, reply] of cases) {
    test(`SS CTRL 0x${ssCtrl.toString(16)}: a status read split over two FIFO fills gives 0x${reply.toString(16)}`, () => {
      const board = ssiBoard();
      board.write32(ctrl(SS), ssCtrl);
      exchange(board, [0x06]);
      if (ssCtrl === OUT_LOW) {
        board.write32(ctrl(SS), OUT_HIGH);
        board.write32(ctrl(SS), OUT_LOW);
      }
      exchange(board, [0x05]);
      assert.deepEqual(exchange(board, [0x00]), [reply]);
      board.write32(ctrl(SS), 0);
      const commands = board.flash.log.map((e) => e.cmd);
      if (ssCtrl === OUT_HIGH) assert.deepEqual(commands, []);
      else assert.deepEqual(commands, ssCtrl ? [0x06, 0x05] : [0x06, 0x05, 0x00]);
    });
  }
});

describe('execute in place and the QSPI pins', () => {
  const { elf } = flashImage(`${VECTORS}\n.thumb_func\n.global _start\n_start: b _start\n${HANDLERS}`);

  // [pin, CTRL written, fetches served]
  const cases = [
    [SS, 0, true],
    [SS, OUT_HIGH, false], // the chip never sees a select
    [SS, OUT_LOW, false], // one endless select: each fetch would run on from the last
    [SS, OE_OFF, false],
    [SCLK, 5, false], // the clock pin given to SIO
    [SD2, 0x1f, false],
  ];
  for (const [pin, value, served] of cases) {
    test(`pin ${pin} CTRL 0x${value.toString(16)}: fetches from flash ${served ? 'are served' : 'read all ones'}`, () => {
      const board = new Board({ elf });
      board.runUntil({ symbol: '_start' }, { timeoutUs: 1000 }); // the boot block has set up execute in place
      const fetch = () => board.bus.cpu.read32(0x10000100);
      assert.equal(fetch(), 0x20042000, 'the vector table after the boot block');
      board.write32(ctrl(pin), value);
      assert.equal(fetch(), served ? 0x20042000 : 0xffffffff);
      if (!served) assert.match(board.models.ssi.xipDiagnosis(), /QSPI pins do not connect/);
      board.write32(ctrl(pin), 0);
      assert.equal(fetch(), 0x20042000, 'back on the flash interface');
    });
  }
});
