// USBCTRL in device mode: registers, the DPRAM as a memory, connection,
// SETUP, buffer control with single and double buffers, handshakes, errors,
// bus reset, suspend and resume, and the interrupt line; then the host
// model's enumeration of a scripted device.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Board } from '../src/board.js';
import { ramProgram } from './core-asm.js';
import { WIRING } from '../src/wiring.js';
import {
  BUF_AVAILABLE, BUF_FULL, BUF_LAST, BUF_PID, BUF_STALL, INT_BUFF_STATUS, INT_BUS_RESET, INT_DEV_SUSPEND,
  INT_SETUP_REQ, INT_TRANS_COMPLETE, SIE_BUS_RESET, SIE_CONNECTED, SIE_RX_OVERFLOW,
  SIE_SETUP_REC, SIE_SUSPENDED, SIE_TRANS_COMPLETE, SIE_VBUS_DETECTED,
} from '../src/models/usb.js';

const REGS = 0x50110000;
const DPRAM = 0x50100000;
const CLR = 0x3000;
const SET = 0x2000;
const MAIN_CTRL = REGS + 0x40;
const SIE_CTRL = REGS + 0x4c;
const SIE_STATUS = REGS + 0x50;
const BUFF_STATUS = REGS + 0x58;
const SHOULD_HANDLE = REGS + 0x5c;
const EP_ABORT = REGS + 0x60;
const EP_ABORT_DONE = REGS + 0x64;
const EP_STALL_ARM = REGS + 0x68;
const MUXING = REGS + 0x74;
const PWR = REGS + 0x78;
const INTR = REGS + 0x8c;
const INTE = REGS + 0x90;
const INTF = REGS + 0x94;
const INTS = REGS + 0x98;
const EP0_IN_BUF = DPRAM + 0x80;
const EP0_OUT_BUF = DPRAM + 0x84;
const EP1_OUT_CTRL = DPRAM + 0x0c;
const EP1_OUT_BUF = DPRAM + 0x8c;

const idleElf = ramProgram('.thumb_func\nmain: b main');

/** A board with USBCTRL out of reset; `clock48` pretends clk_usb is set up. */
function usbBoard({ clock48 = true } = {}) {
  const board = new Board({ elf: idleElf, startInRam: true, quiet: true });
  board.write32(0x4000f000, 1 << 24); // RESETS clear alias: USBCTRL out of reset
  if (clock48) board.clocks.sourceHz = (name) => (name === 'clk_usb' ? 48e6 : 0);
  return board;
}

/** Enable the controller as a device on the PHY with its pull-up; VBUS forced. */
function connect(board) {
  board.write32(MUXING, 0b1001); // TO_PHY | SOFTCON
  board.write32(PWR, 0b1100); // VBUS_DETECT with its override
  board.write32(MAIN_CTRL, 1);
  board.write32(SIE_CTRL, 1 << 16);
}

const ctrl = (board) => board.models.usbctrl;
const USBCTRL_IRQ = WIRING.usbctrl.irqs[0];
const irqLevel = (board) => (board.ppb.readUint32(0x200) >>> USBCTRL_IRQ) & 1; // NVIC ISPR: the line, level-held

describe('USBCTRL registers', () => {
  test('power-on values, the DPRAM a memory of 4 KiB whose byte and halfword stores are not widened', () => {
    const board = usbBoard();
    for (const [a, v] of [[MAIN_CTRL, 0], [SIE_CTRL, 0], [SIE_STATUS, 0], [BUFF_STATUS, 0], [INTE, 0], [MUXING, 0], [PWR, 0]]) {
      assert.equal(board.read32(a), v, `0x${a.toString(16)}`);
    }
    const cpu = board.bus.cpu;
    cpu.write32(DPRAM + 0x180, 0x11223344);
    cpu.write8(DPRAM + 0x181, 0xaa);
    cpu.write16(DPRAM + 0x182, 0xbbcc);
    assert.equal(cpu.read32(DPRAM + 0x180) >>> 0, 0xbbccaa44);
    cpu.write32(DPRAM + 0xffc, 0x5a5a5a5a);
    assert.equal(cpu.read32(DPRAM + 0xffc) >>> 0, 0x5a5a5a5a);
    board.read32(DPRAM + 0x1000); // past the 4 KiB
    assert.ok(board.unimplementedAccesses.some((u) => u.address === DPRAM + 0x1000));
  });

  test('write-1-to-clear status through the plain and the clear alias; SIE_CTRL strobes read back 0', () => {
    const board = usbBoard();
    connect(board);
    const c = ctrl(board);
    c.sieStatus |= SIE_SETUP_REC | SIE_BUS_RESET;
    c.buffStatus = 0b1011;
    board.write32(SIE_STATUS, SIE_SETUP_REC);
    assert.equal(board.read32(SIE_STATUS) & (SIE_SETUP_REC | SIE_BUS_RESET), SIE_BUS_RESET);
    board.write32(SIE_STATUS + CLR, SIE_BUS_RESET);
    assert.equal(board.read32(SIE_STATUS) & SIE_BUS_RESET, 0);
    board.write32(BUFF_STATUS + CLR, 0b0010);
    board.write32(BUFF_STATUS, 0b0001);
    assert.equal(board.read32(BUFF_STATUS), 0b1000);
    board.write32(SIE_CTRL + SET, (1 << 12) | (1 << 29));
    assert.equal(board.read32(SIE_CTRL), (1 << 16) | (1 << 29));
    board.write32(REGS + 0x6c, 0); // NAK_POLL: host mode, not modelled
    assert.ok(board.unimplementedAccesses.some((u) => u.address === REGS + 0x6c));
  });

  test('INTS is (INTR | INTF) & INTE and drives NVIC line 5', () => {
    const board = usbBoard();
    connect(board);
    ctrl(board).buffStatus = 1;
    assert.equal(board.read32(INTR) & INT_BUFF_STATUS, INT_BUFF_STATUS);
    assert.equal(board.read32(INTS), 0);
    assert.equal(irqLevel(board), 0);
    board.write32(INTE, INT_BUFF_STATUS | INT_SETUP_REQ);
    assert.equal(board.read32(INTS), INT_BUFF_STATUS);
    assert.equal(irqLevel(board), 1);
    board.write32(BUFF_STATUS, 1);
    board.write32(INTF, INT_SETUP_REQ);
    assert.equal(board.read32(INTS), INT_SETUP_REQ);
    board.write32(INTF, 0);
    board.write32(INTE, 0);
    assert.equal(board.read32(INTS), 0);
  });

  test('the device shows on the bus only enabled, as a device, on the PHY, pulled up and with VBUS', () => {
    const cases = [
      ['all set', {}, true],
      ['controller off', { main: 0 }, false],
      ['host mode', { main: 3 }, false],
      ['not on the PHY', { mux: 0 }, false],
      ['no pull-up', { sie: 0 }, false],
      ['transceiver powered down', { sie: (1 << 16) | (1 << 18) }, false],
      ['VBUS override says none', { pwr: 0b1000 }, false],
      ['VBUS from the cable', { pwr: 0 }, true],
    ];
    for (const [name, regs, connected] of cases) {
      const board = usbBoard();
      board.usb.plug({ autoEnumerate: false });
      board.write32(MUXING, regs.mux ?? 1);
      board.write32(PWR, regs.pwr ?? 0b1100);
      board.write32(MAIN_CTRL, regs.main ?? 1);
      board.write32(SIE_CTRL, regs.sie ?? 1 << 16);
      assert.equal(ctrl(board).deviceConnected, connected, name);
      assert.equal((board.read32(SIE_STATUS) & SIE_CONNECTED) !== 0, connected, name);
    }
    const board = usbBoard();
    connect(board);
    assert.equal(board.read32(SIE_STATUS) & (SIE_CONNECTED | SIE_VBUS_DETECTED), SIE_VBUS_DETECTED, 'no cable');
  });
});

/** A connected board with the host plugged in and past its bus reset, at address 0. */
function onBus() {
  const board = usbBoard();
  connect(board);
  board.usb.plug({ autoEnumerate: false, debounceUs: 10, resetUs: 100, recoveryUs: 10 });
  board.usb.runFor(500);
  assert.equal(board.usb.state, 'active');
  return board;
}

describe('USBCTRL transactions', () => {
  test('a SETUP lands at DPRAM 0, sets SETUP_REC, disarms EP0 stalls; a stall needs its arm bit', () => {
    const board = onBus();
    const c = ctrl(board);
    board.write32(EP_STALL_ARM, 3);
    assert.equal(c.hostSetup(0, Uint8Array.of(0x80, 6, 0, 1, 0, 0, 18, 0)), 'ack');
    assert.equal(board.read32(DPRAM), 0x01000680);
    assert.equal(board.read32(DPRAM + 4), 0x00120000);
    assert.equal(board.read32(SIE_STATUS) & SIE_SETUP_REC, SIE_SETUP_REC);
    assert.equal(board.read32(EP_STALL_ARM), 0);
    board.write32(EP0_IN_BUF, BUF_STALL);
    assert.equal(c.hostIn(0, 0).handshake, 'nak', 'STALL without EP_STALL_ARM');
    board.write32(EP_STALL_ARM, 1);
    assert.equal(c.hostIn(0, 0).handshake, 'stall');
    assert.equal(c.hostSetup(5, new Uint8Array(8)), 'timeout', 'another address');
  });

  test('EP0 IN: NAK until AVAILABLE, then LENGTH bytes with the buffer\'s PID; FULL and AVAILABLE cleared, BUFF_STATUS bit 0, LAST gives TRANS_COMPLETE', () => {
    const board = onBus();
    const c = ctrl(board);
    board.write32(SIE_CTRL + SET, 1 << 29); // EP0_INT_1BUF
    for (let i = 0; i < 4; i++) board.write32(DPRAM + 0x100 + 4 * i, 0x03020100 + 0x04040404 * i);
    board.write32(EP0_IN_BUF, BUF_FULL | BUF_PID | BUF_LAST | 10);
    assert.equal(c.hostIn(0, 0).handshake, 'nak');
    board.write32(EP0_IN_BUF, BUF_FULL | BUF_PID | BUF_LAST | BUF_AVAILABLE | 10);
    const r = c.hostIn(0, 0);
    assert.equal(r.handshake, 'data');
    assert.equal(r.pid, 1);
    assert.deepEqual(Array.from(r.bytes), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    assert.equal(board.read32(EP0_IN_BUF), BUF_PID | BUF_LAST | 10);
    assert.equal(board.read32(BUFF_STATUS), 1);
    assert.equal(board.read32(SIE_STATUS) & SIE_TRANS_COMPLETE, SIE_TRANS_COMPLETE);
    assert.equal(board.read32(INTR) & (INT_BUFF_STATUS | INT_TRANS_COMPLETE), INT_BUFF_STATUS | INT_TRANS_COMPLETE);
  });

  test('EP1 OUT double buffered: buffers alternate, LENGTH becomes the packet\'s, BUFF_CPU_SHOULD_HANDLE names the buffer', () => {
    const board = onBus();
    const c = ctrl(board);
    board.write32(EP1_OUT_CTRL, (1 << 31) | (1 << 30) | (1 << 29) | (2 << 26) | 0x180);
    board.write32(EP1_OUT_BUF, ((BUF_AVAILABLE | BUF_PID | 64) << 16) | BUF_AVAILABLE | 64);
    assert.equal(c.hostOut(0, 1, 0, Uint8Array.of(1, 2, 3)), 'ack');
    assert.equal(board.read32(EP1_OUT_BUF) & 0xffff, BUF_FULL | 3);
    assert.equal(board.read32(BUFF_STATUS), 1 << 3);
    assert.equal(board.read32(SHOULD_HANDLE), 0);
    board.write32(BUFF_STATUS, 1 << 3);
    assert.equal(c.hostOut(0, 1, 1, Uint8Array.of(9, 8)), 'ack');
    assert.equal(board.read32(EP1_OUT_BUF) >>> 16, BUF_FULL | BUF_PID | 2);
    assert.equal(board.read32(SHOULD_HANDLE), 1 << 3);
    assert.equal(board.read32(DPRAM + 0x1c0) & 0xffff, 0x0809);
    assert.equal(board.read32(DPRAM + 0x180) & 0xffffff, 0x030201);
    assert.equal(c.hostOut(0, 1, 0, Uint8Array.of(7)), 'nak', 'both buffers full');
  });

  test('errors: an OUT longer than LENGTH, a repeated DATA PID, an aborted or disabled endpoint', () => {
    const board = onBus();
    const c = ctrl(board);
    board.write32(EP1_OUT_CTRL, (1 << 31) | (1 << 29) | (2 << 26) | 0x180);
    board.write32(EP1_OUT_BUF, BUF_AVAILABLE | 8);
    assert.equal(c.hostOut(0, 1, 0, new Uint8Array(9)), 'timeout');
    assert.equal(board.read32(SIE_STATUS) & SIE_RX_OVERFLOW, SIE_RX_OVERFLOW);
    assert.equal(board.read32(EP1_OUT_BUF), BUF_AVAILABLE | 8, 'buffer untouched');
    assert.equal(c.hostOut(0, 1, 1, new Uint8Array(4)), 'ack');
    assert.equal(board.read32(SIE_STATUS) >>> 31, 1, 'DATA_SEQ_ERROR');
    assert.equal(board.read32(EP1_OUT_BUF), BUF_AVAILABLE | 8, 'a repeat is dropped');
    assert.equal(board.read32(BUFF_STATUS), 0);
    board.write32(EP_ABORT, 1 << 3);
    assert.equal(board.read32(EP_ABORT_DONE), 1 << 3);
    assert.equal(c.hostOut(0, 1, 0, new Uint8Array(4)), 'nak');
    board.write32(EP_ABORT, 0);
    board.write32(EP1_OUT_CTRL, 0);
    assert.equal(c.hostOut(0, 1, 0, new Uint8Array(4)), 'timeout');
  });

  test('bus reset: BUS_RESET set, selectors back to buffer 0; an idle bus suspends after 3 ms, resume wakes it', () => {
    const board = onBus();
    const c = ctrl(board);
    board.write32(INTE, INT_BUS_RESET | INT_DEV_SUSPEND);
    board.write32(SIE_STATUS, SIE_BUS_RESET);
    c.selectors[3] = 1;
    board.usb.busReset();
    board.usb.runFor(200);
    assert.equal(board.read32(SIE_STATUS) & SIE_BUS_RESET, SIE_BUS_RESET);
    assert.equal(c.selectors[3], 0);
    assert.equal(board.read32(INTS), INT_BUS_RESET);
    board.usb.suspend();
    board.usb.runFor(2900);
    assert.equal(board.read32(SIE_STATUS) & SIE_SUSPENDED, 0);
    board.usb.runFor(200);
    assert.equal(board.read32(SIE_STATUS) & SIE_SUSPENDED, SIE_SUSPENDED);
    assert.equal(board.read32(INTS) & INT_DEV_SUSPEND, INT_DEV_SUSPEND);
    board.write32(SIE_STATUS, SIE_SUSPENDED);
    board.usb.resume();
    board.usb.runFor(21_000);
    assert.equal(board.read32(SIE_STATUS) & (SIE_SUSPENDED | (1 << 11)), 1 << 11);
    assert.equal(c.hostIn(0, 0).handshake, 'nak', 'the bus works again');
  });

  test('a packet while clk_usb is not 48 MHz is an error of the run', () => {
    const board = usbBoard({ clock48: false });
    connect(board);
    board.usb.plug({ autoEnumerate: false, debounceUs: 10, resetUs: 100, recoveryUs: 10 });
    board.usb.runFor(500);
    assert.equal(ctrl(board).hostSetup(0, new Uint8Array(8)), 'timeout');
    assert.match(board.terminalStop?.message ?? '', /clk_usb runs at 0\.000 MHz; the controller needs 48 MHz/);
  });
});
