// I2C0/I2C1: the register map as the datasheet lists it (offsets, reset
// values, read-only and write-while-disabled registers), bus timing from the
// SCL counts on clk_sys, the devices on the bus (EEPROM, a register device, a
// line held low), target mode, the pins, the interrupt line and the DMA requests.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { RegisterWindow, spinBoard } from './serial-bus-bench.js';
import { I2C_REGISTERS as R, INTR, ABRT } from '../src/models/i2c.js';
import { Eeprom, StuckSda, sensorDevice } from '../src/models/i2c-devices.js';
import { DREQ } from '../src/dreq.js';

const BASES = [0x40044000, 0x40048000];
const IO_BANK0 = 0x40014000;
const PADS_BANK0 = 0x4001c000;
const PAD_PUE = 1 << 3;
const PAD_IE = 1 << 6;
const CON_MASTER = 0x01 | 0x40 | 0x20; // MASTER_MODE, IC_SLAVE_DISABLE, IC_RESTART_EN
const SPEED_SS = 1 << 1;
const STOP = 1 << 9;
const READ = 1 << 8;
const RESTART = 1 << 10;

const makeBoard = () => spinBoard(['i2c0', 'i2c1']);

class Bus extends RegisterWindow {
  constructor(board, index = 0) {
    super(board, `i2c${index}`, BASES[index]);
  }

  /** Standard mode with the given counts, controller or target, enabled. */
  setUp({ hcnt = 40, lcnt = 47, spklen = 7, target = null } = {}) {
    this.write(R.IC_ENABLE, 0);
    if (target === null) {
      this.write(R.IC_CON, CON_MASTER | SPEED_SS);
    } else {
      this.write(R.IC_CON, SPEED_SS); // target only: MASTER_MODE and IC_SLAVE_DISABLE clear
      this.write(R.IC_SAR, target);
    }
    this.write(R.IC_SS_SCL_HCNT, hcnt);
    this.write(R.IC_SS_SCL_LCNT, lcnt);
    this.write(R.IC_FS_SPKLEN, spklen);
    this.write(R.IC_ENABLE, 1);
  }

  target(address) {
    this.write(R.IC_ENABLE, 0);
    this.write(R.IC_TAR, address);
    this.write(R.IC_ENABLE, 1);
  }

  /** Runs until the raw interrupt bits `bits` are set; returns the emulated ns it took. */
  until(bits, limitUs = 50_000) {
    const from = this.board.nanos;
    const limit = from + limitUs * 1000;
    while ((this.read(R.IC_RAW_INTR_STAT) & bits) === 0) {
      assert.ok(this.board.nanos < limit, `raw interrupt bits 0x${bits.toString(16)} not set within ${limitUs} µs`);
      this.board.runFor(this.board.nanos + 2000);
    }
    return this.board.nanos - from;
  }

  clearAll() {
    this.read(R.IC_CLR_INTR);
  }
}

/** GPIO function 3 on `pins`, with the pads' pull-ups. */
function routePins(board, pins) {
  for (const pin of pins) {
    board.write32(IO_BANK0 + 8 * pin + 4, 3);
    board.write32(PADS_BANK0 + 4 + 4 * pin, PAD_IE | PAD_PUE | 0x30);
  }
}

describe('registers', () => {
  test('reset values as the datasheet lists them, for both controllers', () => {
    const board = makeBoard();
    const expected = [
      [R.IC_CON, 0x65], [R.IC_TAR, 0x55], [R.IC_SAR, 0x55], [R.IC_DATA_CMD, 0], [R.IC_SS_SCL_HCNT, 0x28],
      [R.IC_SS_SCL_LCNT, 0x2f], [R.IC_FS_SCL_HCNT, 0x06], [R.IC_FS_SCL_LCNT, 0x0d], [R.IC_INTR_STAT, 0],
      [R.IC_INTR_MASK, 0x8ff], [R.IC_RAW_INTR_STAT, 0], [R.IC_RX_TL, 0], [R.IC_TX_TL, 0], [R.IC_ENABLE, 0],
      [R.IC_STATUS, 0x6], [R.IC_TXFLR, 0], [R.IC_RXFLR, 0], [R.IC_SDA_HOLD, 1], [R.IC_TX_ABRT_SOURCE, 0],
      [R.IC_SLV_DATA_NACK_ONLY, 0], [R.IC_DMA_CR, 0], [R.IC_DMA_TDLR, 0], [R.IC_DMA_RDLR, 0],
      [R.IC_SDA_SETUP, 0x64], [R.IC_ACK_GENERAL_CALL, 1], [R.IC_ENABLE_STATUS, 0], [R.IC_FS_SPKLEN, 7],
      [R.IC_COMP_PARAM_1, 0], [R.IC_COMP_VERSION, 0x3230312a], [R.IC_COMP_TYPE, 0x44570140],
    ];
    for (const index of [0, 1]) {
      const bus = new Bus(board, index);
      for (const [offset, value] of expected) {
        assert.equal(bus.read(offset), value, `I2C${index} offset 0x${offset.toString(16)}`);
      }
    }
    assert.equal(board.unimplementedAccesses.length, 0);
  });

  test('set-up registers take writes only while disabled; the hardware keeps the counts at their minimums', () => {
    const bus = new Bus(makeBoard());
    bus.write(R.IC_SS_SCL_HCNT, 2);
    bus.write(R.IC_SS_SCL_LCNT, 3);
    bus.write(R.IC_FS_SPKLEN, 0);
    bus.write(R.IC_CON, 0x61); // SPEED 0: set to the highest this cell has, fast
    assert.deepEqual([bus.read(R.IC_SS_SCL_HCNT), bus.read(R.IC_SS_SCL_LCNT), bus.read(R.IC_FS_SPKLEN)], [6, 8, 1]);
    assert.equal(bus.read(R.IC_CON), 0x65);
    bus.write(R.IC_CON, 0x7fd); // bit 10 is read-only
    assert.equal(bus.read(R.IC_CON), 0x3fd);
    bus.write(R.IC_ENABLE, 1);
    assert.equal(bus.read(R.IC_ENABLE_STATUS), 1);
    for (const offset of [R.IC_CON, R.IC_TAR, R.IC_SAR, R.IC_SS_SCL_HCNT, R.IC_FS_SPKLEN, R.IC_SDA_HOLD]) {
      const before = bus.read(offset);
      bus.write(offset, 0x33);
      assert.equal(bus.read(offset), before, `offset 0x${offset.toString(16)} while enabled`);
    }
    bus.write(R.IC_RX_TL, 200); // at most the FIFO depth less one
    assert.equal(bus.read(R.IC_RX_TL), 15);
    bus.write(R.IC_ENABLE, 0);
    assert.equal(bus.read(R.IC_ENABLE_STATUS), 0);
  });
});

describe('the bus', () => {
  test('a probe of an empty address: START, nine clocks at the SCL counts, NACK, STOP; 7B_ADDR_NOACK', () => {
    const board = makeBoard();
    routePins(board, [4, 5]);
    const bus = new Bus(board);
    bus.setUp({ hcnt: 40, lcnt: 47, spklen: 7 });
    bus.target(0x3c);
    assert.equal(board.models.ioBank0.pinLevel(4), 1, 'SDA released to its pull-up');
    bus.write(R.IC_DATA_CMD, READ | STOP);
    const cycles = board.cycleNanos;
    // Edges of SCL, from the pin's timetable.
    const scl = [];
    for (let t = board.nanos, next; (next = bus.model.pinNextChange(5, t)) < Infinity; t = next) scl.push(next);
    const took = bus.until(INTR.STOP_DET);
    assert.equal(bus.read(R.IC_TX_ABRT_SOURCE) & 0x1ffff, ABRT.ADDR7_NOACK);
    assert.ok(bus.read(R.IC_RAW_INTR_STAT) & INTR.TX_ABRT);
    const high = (40 + 7 + 7) * cycles;
    const low = (47 + 1) * cycles;
    // SCL falls HCNT after START, nine clocks, then the STOP: SCL up after a low, SDA HCNT later.
    const expected = 40 * cycles + 9 * (low + high) + low + 40 * cycles;
    assert.ok(Math.abs(took - expected) < 2100, `probe took ${took} ns, expected ${expected}`);
    assert.equal(scl.length, 1 + 2 * 9, 'a fall after START, then nine clocks (the STOP comes after the NACK)');
    assert.ok(Math.abs(scl[2] - scl[0] - (low + high)) < 1, 'one SCL period is LCNT + 1 + HCNT + SPKLEN + 7 cycles');
    assert.equal(board.models.ioBank0.pinLevel(5), 1);
    assert.equal(bus.read(R.IC_STATUS) & 0x21, 0, 'idle again');
    // The FIFOs stay flushed until IC_CLR_TX_ABRT is read.
    bus.write(R.IC_DATA_CMD, READ | STOP);
    assert.equal(bus.read(R.IC_TXFLR), 0);
    assert.equal(bus.read(R.IC_CLR_TX_ABRT), 1);
    assert.equal(bus.read(R.IC_TX_ABRT_SOURCE), 0);
  });

  test('IC_ENABLE.ABORT: the transfer ends after the byte on the bus with a STOP, the rest flushed, ABRT_USER_ABRT', () => {
    const board = makeBoard();
    routePins(board, [4, 5]);
    const { bus } = bus0WithDevice(board, new Eeprom());
    for (const v of [0x00, 0x10, 1, 2, 3, 4 | STOP]) bus.write(R.IC_DATA_CMD, v);
    board.runFor(board.nanos + 200_000); // the address and the first byte or two
    bus.write(R.IC_ENABLE, 0b11);
    assert.equal(bus.read(R.IC_ENABLE) & 0b10, 0b10, 'ABORT reads 1 while in progress');
    bus.write(R.IC_ENABLE, 0b01);
    assert.equal(bus.read(R.IC_ENABLE) & 0b10, 0b10, 'software cannot clear it');
    bus.until(INTR.STOP_DET);
    const source = bus.read(R.IC_TX_ABRT_SOURCE);
    assert.equal(source & 0x1ffff, ABRT.USER_ABRT);
    assert.ok(source >>> 23 > 0, `TX_FLUSH_CNT ${source >>> 23}`);
    assert.equal(bus.read(R.IC_ENABLE), 1, 'ABORT cleared by the hardware once done');
    assert.equal(bus.read(R.IC_TXFLR), 0);
  });

  test('the pins\' edge detectors see every SCL fall, also those from a released line', () => {
    const board = makeBoard();
    routePins(board, [4, 5]);
    const bus = new Bus(board);
    bus.setUp();
    bus.target(0x3c);
    const EDGE_LOW = 0x4 << (4 * 5); // GPIO5 in INTR0 and PROC0_INTE0
    board.write32(IO_BANK0 + 0x100, EDGE_LOW);
    bus.write(R.IC_DATA_CMD, READ | STOP);
    let falls = 0;
    for (let us = 0; us < 400; us++) {
      board.runFor(board.nanos + 1000);
      if (board.read32(IO_BANK0 + 0xf0) & EDGE_LOW) {
        falls++;
        board.write32(IO_BANK0 + 0xf0, EDGE_LOW);
      }
    }
    assert.equal(falls, 10, 'one after START, one after each of the nine clocks');
  });

  test('a 10-bit address and the general call go unanswered: their own abort sources', () => {
    for (const [con, tar, source] of [[0x10, 0x150, ABRT.ADDR10_1_NOACK], [0, 0x800, ABRT.GCALL_NOACK]]) {
      const board = makeBoard();
      routePins(board, [4, 5]);
      const bus = new Bus(board);
      bus.model.attach(new Eeprom({ address: 0x50 }));
      bus.setUp();
      bus.write(R.IC_ENABLE, 0);
      bus.write(R.IC_CON, CON_MASTER | SPEED_SS | con);
      bus.write(R.IC_TAR, tar);
      bus.write(R.IC_ENABLE, 1);
      bus.write(R.IC_DATA_CMD, 0x00 | STOP);
      bus.until(INTR.STOP_DET);
      assert.equal(bus.read(R.IC_TX_ABRT_SOURCE) & 0x1ffff, source, `IC_CON 0x${con.toString(16)}, IC_TAR 0x${tar.toString(16)}`);
    }
  });

  test('without pins selecting the function no device is reached', () => {
    const board = makeBoard();
    const bus = new Bus(board);
    bus.model.attach(new Eeprom());
    bus.setUp();
    bus.target(0x50);
    bus.write(R.IC_DATA_CMD, READ | STOP);
    bus.until(INTR.STOP_DET);
    assert.equal(bus.read(R.IC_TX_ABRT_SOURCE) & 1, ABRT.ADDR7_NOACK);
  });

  test('EEPROM: page write that wraps in its page, acknowledge polling through the write cycle, random and sequential read', () => {
    const board = makeBoard();
    routePins(board, [4, 5]);
    const eeprom = bus0WithDevice(board, new Eeprom());
    const { bus } = eeprom;
    // Four bytes from 0x011e: two at the end of the 32-byte page, two wrap to its start.
    for (const [i, v] of [0x01, 0x1e, 0xa1, 0xa2, 0xa3, 0xa4].entries()) bus.write(R.IC_DATA_CMD, v | (i === 5 ? STOP : 0));
    bus.until(INTR.STOP_DET);
    assert.equal(bus.read(R.IC_TX_ABRT_SOURCE), 0);
    const stopAt = board.nanos;
    assert.deepEqual([...eeprom.device.data.slice(0x11e, 0x120), ...eeprom.device.data.slice(0x100, 0x102)], [0xa1, 0xa2, 0xa3, 0xa4]);
    // Polling: the address is not acknowledged until the 5 ms write cycle is over.
    let polls = 0;
    for (;;) {
      bus.clearAll();
      bus.write(R.IC_DATA_CMD, 0x00 | STOP);
      bus.until(INTR.STOP_DET);
      if (!(bus.read(R.IC_TX_ABRT_SOURCE) & ABRT.ADDR7_NOACK)) break;
      polls++;
    }
    assert.ok(polls > 10, `${polls} polls`);
    assert.ok(board.nanos - stopAt >= 5e6, 'acknowledged only after the write cycle');
    // Random read of three bytes from 0x011f: the set address, RESTART, reads; sequential reads cross the page.
    bus.clearAll();
    bus.write(R.IC_DATA_CMD, 0x01);
    bus.write(R.IC_DATA_CMD, 0x1f);
    bus.write(R.IC_DATA_CMD, READ | RESTART);
    bus.write(R.IC_DATA_CMD, READ);
    bus.write(R.IC_DATA_CMD, READ | STOP);
    bus.until(INTR.STOP_DET);
    assert.equal(bus.read(R.IC_RXFLR), 3);
    const first = bus.read(R.IC_DATA_CMD);
    assert.equal(first, 0xa2 | (1 << 11), 'FIRST_DATA_BYTE marks the first byte of the read');
    assert.deepEqual([bus.read(R.IC_DATA_CMD), bus.read(R.IC_DATA_CMD)], [0xff, 0xff]);
    assert.equal(bus.read(R.IC_DATA_CMD), 0);
    assert.ok(bus.read(R.IC_RAW_INTR_STAT) & INTR.RX_UNDER);
  });

  test('a sensor-like register device: pointer write, reads that move on, read-only registers', () => {
    const board = makeBoard();
    routePins(board, [20, 21]);
    const { bus, device } = bus0WithDevice(board, sensorDevice(0x48));
    device.setReading(0x1234);
    bus.write(R.IC_DATA_CMD, 0x00);
    bus.write(R.IC_DATA_CMD, READ | RESTART);
    bus.write(R.IC_DATA_CMD, READ);
    bus.write(R.IC_DATA_CMD, READ | STOP);
    bus.until(INTR.STOP_DET);
    assert.deepEqual([0, 1, 2].map(() => bus.read(R.IC_DATA_CMD) & 0xff), [0xa7, 0x12, 0x34]);
    bus.write(R.IC_DATA_CMD, 0x00);
    bus.write(R.IC_DATA_CMD, 0x55);
    bus.write(R.IC_DATA_CMD, 0x66 | STOP); // register 0 is read-only, 1 too
    bus.until(INTR.STOP_DET);
    assert.equal(device.registers[0], 0xa7);
    assert.equal(device.registers[1], 0x12);
  });

  for (const how of ['a device', 'a pin driven from outside']) {
    test(`SDA held low by ${how}: arbitration is lost at the first 1 sent, TX_ABRT, no STOP, and the controller is idle`, () => {
      const board = makeBoard();
      routePins(board, [4, 5]);
      const { bus } = bus0WithDevice(board, how === 'a device' ? new StuckSda() : sensorDevice(0x08), 0x08);
      if (how !== 'a device') board.drivePin(4, false);
      assert.equal(board.models.ioBank0.pinLevel(4), 0, 'SDA low');
      bus.write(R.IC_DATA_CMD, READ | STOP);
      bus.until(INTR.TX_ABRT);
      board.runFor(board.nanos + 200_000);
      assert.equal(bus.read(R.IC_TX_ABRT_SOURCE) & 0x1ffff, ABRT.ARB_LOST);
      assert.equal(bus.read(R.IC_RAW_INTR_STAT) & INTR.STOP_DET, 0);
      assert.equal(bus.read(R.IC_STATUS) & 0x21, 0);
      assert.equal(board.models.ioBank0.pinLevel(5), 1, 'SCL released');
    });
  }
});

/** I2C0 on the pins routed before, in standard mode, with `device` attached and targeted. */
function bus0WithDevice(board, device, address = device.address) {
  const bus = new Bus(board);
  bus.model.attach(device);
  bus.setUp();
  bus.target(address);
  return { bus, device };
}

describe('target mode, the interrupt line and DMA requests', () => {
  test('I2C0 writes to and reads from I2C1 as a target; RD_REQ holds the read until software answers', () => {
    const board = makeBoard();
    routePins(board, [4, 5, 6, 7]);
    const ctl = new Bus(board, 0);
    const tgt = new Bus(board, 1);
    ctl.model.attach(tgt.model.target);
    tgt.setUp({ target: 0x42 });
    ctl.setUp();
    ctl.target(0x42);
    ctl.write(R.IC_DATA_CMD, 0x11);
    ctl.write(R.IC_DATA_CMD, 0x22 | STOP);
    tgt.until(INTR.STOP_DET);
    assert.deepEqual([tgt.read(R.IC_DATA_CMD), tgt.read(R.IC_DATA_CMD)], [0x11 | (1 << 11), 0x22]);
    tgt.clearAll();
    ctl.clearAll();
    ctl.write(R.IC_DATA_CMD, READ | STOP);
    tgt.until(INTR.RD_REQ);
    board.runFor(board.nanos + 100_000);
    assert.equal(ctl.read(R.IC_RXFLR), 0, 'the controller waits, SCL stretched');
    tgt.write(R.IC_DATA_CMD, 0x5a);
    assert.equal(tgt.read(R.IC_CLR_RD_REQ), 1, 'RD_REQ stays until software clears it');
    assert.equal(tgt.read(R.IC_RAW_INTR_STAT) & INTR.RD_REQ, 0);
    ctl.until(INTR.STOP_DET);
    assert.equal(ctl.read(R.IC_DATA_CMD) & 0xff, 0x5a);
    assert.ok(tgt.read(R.IC_RAW_INTR_STAT) & INTR.RX_DONE, 'the controller NACKed the last byte');
  });

  test('I2C0_IRQ (NVIC 23) follows IC_INTR_STAT; DREQ_I2C0_TX/RX follow the FIFO levels against TDLR/RDLR', () => {
    const board = makeBoard();
    routePins(board, [4, 5]);
    const { bus } = bus0WithDevice(board, sensorDevice(0x48));
    // The line is a level: a pending bit cleared in the NVIC comes back while it is high.
    const nvicPending = () => {
      board.write32(0xe000e280, 1 << 23); // ICPR
      return (board.read32(0xe000e200) >>> 23) & 1;
    };
    assert.equal(nvicPending(), 1, 'TX_EMPTY, unmasked at reset');
    bus.write(R.IC_INTR_MASK, INTR.STOP_DET);
    assert.equal(nvicPending(), 0);
    bus.write(R.IC_DMA_CR, 3);
    bus.write(R.IC_DMA_TDLR, 1);
    bus.write(R.IC_DMA_RDLR, 1);
    assert.equal(board.dreq.get(DREQ.I2C0_TX), true, 'TXFLR 0 <= 1');
    bus.write(R.IC_DATA_CMD, 0x01);
    bus.write(R.IC_DATA_CMD, READ | RESTART);
    bus.write(R.IC_DATA_CMD, READ);
    bus.write(R.IC_DATA_CMD, READ | STOP);
    assert.equal(board.dreq.get(DREQ.I2C0_TX), false, 'TXFLR above 1');
    bus.until(INTR.STOP_DET);
    assert.equal(board.dreq.get(DREQ.I2C0_RX), true, 'RXFLR 3 > 1');
    assert.equal(nvicPending(), 1, 'STOP_DET unmasked raises the line');
    bus.read(R.IC_CLR_STOP_DET);
    assert.equal(bus.read(R.IC_INTR_STAT), 0);
    bus.read(R.IC_DATA_CMD);
    bus.read(R.IC_DATA_CMD);
    assert.equal(board.dreq.get(DREQ.I2C0_RX), false, 'RXFLR 1');
  });
});
