// A minimal board for driving the UART, pin and serial-line models directly:
// an emulated clock with alarms, clk_peri, an IRQ-line recorder and the models.
// (This file holds no tests.)

import { Uart } from '../src/models/uart.js';
import { IoBank0 } from '../src/models/io-bank0.js';
import { PadsBank0, PadsQspi } from '../src/models/pads.js';
import { Sio } from '../src/models/sio.js';
import { SerialLine } from '../src/models/serial-line.js';
import { WIRING } from '../src/wiring.js';

class FakeClock {
  constructor() {
    this.nanos = 0;
    this.alarms = new Set();
  }

  get micros() {
    return this.nanos / 1000;
  }

  createAlarm(callback) {
    const clock = this;
    return {
      at: 0,
      callback,
      schedule(deltaNanos) {
        this.at = clock.nanos + deltaNanos;
        clock.alarms.add(this);
      },
      cancel() {
        clock.alarms.delete(this);
      },
    };
  }

  /** Run every alarm due up to `nanos`, in time order, then stop there. */
  advanceTo(nanos) {
    for (;;) {
      let next = null;
      for (const alarm of this.alarms) if (alarm.at <= nanos && (!next || alarm.at < next.at)) next = alarm;
      if (!next) break;
      this.alarms.delete(next);
      this.nanos = next.at;
      next.callback();
    }
    this.nanos = nanos;
  }

  advanceUs(us) {
    this.advanceTo(this.nanos + us * 1000);
  }
}

/** Board with both UARTs, the pin blocks and console lines on GPIO0/1 and GPIO8/9. */
export function fakeBoard({ periHz = 125e6 } = {}) {
  const listeners = [];
  const board = {
    clock: new FakeClock(),
    clocks: { periHz },
    irqs: new Map(), // line -> current level
    irqLog: [], // { line, level, us }
    setIrq(line, level) {
      board.irqs.set(line, level);
      board.irqLog.push({ line, level, us: board.clock.micros });
    },
    onClockChange(fn) {
      listeners.push(fn);
    },
    setPeriHz(hz) {
      board.clocks.periHz = hz;
      for (const fn of listeners) fn();
    },
    models: {},
  };
  const m = board.models;
  m.sio = new Sio(board, WIRING.sio);
  m.ioBank0 = new IoBank0(board, WIRING.ioBank0);
  m.padsBank0 = new PadsBank0(board, WIRING.padsBank0);
  m.padsQspi = new PadsQspi(board, WIRING.padsQspi);
  m.uart0 = new Uart(board, WIRING.uart0);
  m.uart1 = new Uart(board, WIRING.uart1);
  board.console = new SerialLine(board, m.uart0, { txPin: 0, rxPin: 1 });
  board.serial1 = new SerialLine(board, m.uart1, { txPin: 8, rxPin: 9 });
  return board;
}

// Register offsets and bits used by the tests, as the firmware writes them.
export const DR = 0x00;
export const RSR = 0x04;
export const FR = 0x18;
export const IBRD = 0x24;
export const FBRD = 0x28;
export const LCR_H = 0x2c;
export const CR = 0x30;
export const IFLS = 0x34;
export const IMSC = 0x38;
export const RIS = 0x3c;
export const MIS = 0x40;
export const ICR = 0x44;
export const ALIAS_SET = 2;
export const ALIAS_CLEAR = 3;

export const TXRIS = 0x20;
export const RXRIS = 0x10;
export const WLEN8 = 0x60;

/** Route a UART's pins as the driver does: TX pad 0, RX pad 0x4A, FUNCSEL 2 on both. */
export function routePins(board, txPin, rxPin) {
  const { ioBank0, padsBank0 } = board.models;
  padsBank0.writeUint32Atomic(4 + 4 * txPin, 0, 0);
  ioBank0.writeUint32Atomic(8 * txPin + 4, 2, 0);
  padsBank0.writeUint32Atomic(4 + 4 * rxPin, 0x4a, 0);
  ioBank0.writeUint32Atomic(8 * rxPin + 4, 2, 0);
}

/** Set a UART up like the driver: divisors, then LCR_H (which latches them), then CR. */
export function setUpUart(uart, { ibrd = 67, fbrd = 52, lcrH = WLEN8, cr = 0x301 } = {}) {
  uart.writeUint32Atomic(IBRD, ibrd, 0);
  uart.writeUint32Atomic(FBRD, fbrd, 0);
  uart.writeUint32Atomic(LCR_H, lcrH, 0);
  uart.writeUint32Atomic(CR, cr, 0);
}

/** Console board with UART0 routed and set up at 115200 8N1 (IBRD 67, FBRD 52). */
export function consoleBoard(options) {
  const board = fakeBoard(options);
  routePins(board, 0, 1);
  setUpUart(board.models.uart0, options);
  return board;
}
