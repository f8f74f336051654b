// The wiring table (src/wiring.js) against the chip maker's register
// description of the RP2040 (../shared/rp2040-svd/RP2040.svd): every block's
// base address, its NVIC lines and its RESETS bit, and that the table leaves
// no block of the chip out. Without ../shared the comparison is skipped.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { WIRING } from '../src/wiring.js';
import { DREQ, DREQ_COUNT } from '../src/dreq.js';
import { Board } from '../src/board.js';
import { Timer } from '../src/models/timer.js';
import { Sio } from '../src/models/sio.js';
import { IoBank0 } from '../src/models/io-bank0.js';
import { Pio } from '../src/models/pio.js';

const SVD = fileURLToPath(new URL('../../../shared/rp2040-svd/RP2040.svd', import.meta.url));
const HAVE_SVD = fs.existsSync(SVD);
const NO_SVD = !HAVE_SVD && 'the register description is not there (../shared/rp2040-svd)';

// Each entry's peripheral in the register description and its field in RESETS.RESET.
const CASES = [
  ['sysinfo', 'SYSINFO', 'SYSINFO'], ['syscfg', 'SYSCFG', 'SYSCFG'], ['clocks', 'CLOCKS', null],
  ['resets', 'RESETS', null], ['psm', 'PSM', null], ['ioBank0', 'IO_BANK0', 'IO_BANK0'],
  ['ioQspi', 'IO_QSPI', 'IO_QSPI'], ['padsBank0', 'PADS_BANK0', 'PADS_BANK0'],
  ['padsQspi', 'PADS_QSPI', 'PADS_QSPI'], ['xosc', 'XOSC', null], ['pllSys', 'PLL_SYS', 'PLL_SYS'],
  ['pllUsb', 'PLL_USB', 'PLL_USB'], ['busctrl', 'BUSCTRL', 'BUSCTRL'], ['uart0', 'UART0', 'UART0'],
  ['uart1', 'UART1', 'UART1'], ['spi0', 'SPI0', 'SPI0'], ['spi1', 'SPI1', 'SPI1'], ['i2c0', 'I2C0', 'I2C0'],
  ['i2c1', 'I2C1', 'I2C1'], ['adc', 'ADC', 'ADC'], ['pwm', 'PWM', 'PWM'], ['timer', 'TIMER', 'TIMER'],
  ['watchdog', 'WATCHDOG', null], ['rtc', 'RTC', 'RTC'], ['rosc', 'ROSC', null],
  ['vreg', 'VREG_AND_CHIP_RESET', null], ['tbman', 'TBMAN', 'TBMAN'], ['dma', 'DMA', 'DMA'],
  ['usbctrl', 'USB', 'USBCTRL'], ['pio0', 'PIO0', 'PIO0'], ['pio1', 'PIO1', 'PIO1'],
  ['xipCtrl', 'XIP_CTRL', null], ['ssi', 'SSI', null], ['sio', 'SIO', null], ['ppb', 'PPB', null],
  // not in the register description: the XIP stream FIFO (address map only) and the debug port's reset
  ['xipAux', null, null], ['jtag', null, 'JTAG'],
];

/** { name: { base, irqs: [{ name, value }] } } and RESETS.RESET's fields { NAME: bit }. */
function readSvd() {
  const text = fs.readFileSync(SVD, 'utf8');
  const peripherals = {};
  for (const m of text.matchAll(/<peripheral(?: derivedFrom="\w+")?>\s*<name>(\w+)<\/name>([\s\S]*?)<\/peripheral>/g)) {
    const base = Number(/<baseAddress>(\w+)<\/baseAddress>/.exec(m[2])[1]);
    const irqs = [...m[2].matchAll(/<interrupt>\s*<name>(\w+)<\/name>\s*<value>(\d+)<\/value>/g)].map((i) => ({
      name: i[1],
      value: Number(i[2]),
    }));
    peripherals[m[1]] = { base, irqs };
  }
  const resets = /<name>RESETS<\/name>[\s\S]*?<register>\s*<name>RESET<\/name>([\s\S]*?)<\/register>/.exec(text)[1];
  const resetBits = {};
  for (const f of resets.matchAll(/<name>(\w+)<\/name>\s*<bitRange>\[(\d+):(\d+)\]<\/bitRange>/g)) {
    assert.equal(f[2], f[3], `RESETS.RESET.${f[1]} is one bit`);
    resetBits[f[1]] = Number(f[2]);
  }
  return { peripherals, resetBits };
}

describe('wiring table', () => {
  test('every block: base address and NVIC lines as the register description says, RESETS bit as RESETS.RESET', { skip: NO_SVD }, () => {
    const { peripherals, resetBits } = readSvd();
    for (const [key, svdName, resetField] of CASES) {
      const w = WIRING[key];
      assert.ok(w, `${key} has an entry`);
      if (svdName) {
        const p = peripherals[svdName];
        assert.ok(p, `${svdName} is a peripheral of the chip`);
        assert.equal(w.base, p.base, `${key}: base address`);
        assert.deepEqual(w.irqs, p.irqs.map((i) => i.value), `${key}: NVIC lines (${p.irqs.map((i) => i.name).join(', ')})`);
      }
      assert.equal(w.resetBit, resetField === null ? null : resetBits[resetField], `${key}: RESETS bit of ${resetField}`);
    }
    assert.equal(WIRING.usbctrl.dpram, peripherals.USB_DPRAM.base, 'the USB controller\'s RAM');
  });

  test('the table leaves out no block, no interrupt and no RESETS bit of the chip', { skip: NO_SVD }, () => {
    const { peripherals, resetBits } = readSvd();
    const named = new Set(CASES.map((c) => c[1]));
    // USB_DPRAM is the controller's RAM (usbctrl.dpram); SPARE_IRQ only names the NVIC's unused lines.
    const left = Object.keys(peripherals).filter((p) => !named.has(p) && p !== 'USB_DPRAM' && p !== 'SPARE_IRQ');
    assert.deepEqual(left, []);
    assert.deepEqual(Object.keys(WIRING).sort(), CASES.map((c) => c[0]).sort());
    const claimed = CASES.map((c) => c[2]).filter(Boolean).sort();
    assert.deepEqual(claimed, Object.keys(resetBits).sort());
    // lines 0..25 belong to blocks, each to one
    const lines = Object.values(WIRING).flatMap((w) => w.irqs).sort((a, b) => a - b);
    assert.deepEqual(lines, [...Array(26).keys()]);
  });

  test('DREQ numbers are the DMA\'s, each claimed by one block', () => {
    const numbers = [];
    const runs = { pio0: 4, pio1: 4, pwm: 8 }; // one request per state machine or slice
    for (const [key, w] of Object.entries(WIRING)) {
      for (const n of Object.values(w.dreq ?? {})) {
        const count = runs[key] ?? 1;
        for (let i = 0; i < count; i++) numbers.push(n + i);
      }
    }
    numbers.sort((a, b) => a - b);
    assert.deepEqual(numbers, [...Array(DREQ_COUNT).keys()]);
    assert.equal(WIRING.spi1.dreq.rx, DREQ.SPI1_RX);
    assert.equal(WIRING.uart1.dreq.tx, DREQ.UART1_TX);
  });

  test('each model on the board sits at its entry\'s address with its entry\'s RESETS bit', () => {
    const board = new Board({ quiet: true });
    for (const [key, model] of Object.entries(board.models)) {
      const w = WIRING[key];
      assert.ok(w, `${key} has an entry`);
      assert.equal(model.base, w.base, `${key}: base`);
      assert.equal(model.resetBit, w.resetBit, `${key}: RESETS bit`);
      assert.equal(model.name, w.name, `${key}: name`);
    }
  });

  // Each model built again from its entry with the lines moved to the NVIC's
  // spare ones (26..31), and made to raise each of its interrupts: the lines
  // that go high on the core's NVIC must be the entry's. `raise(model, n)`
  // raises interrupt n of the block; `core` is the NVIC it reaches.
  const SPARE = [26, 27, 28, 29];
  const RAISED = [
    ['timer', Timer, (m, n) => m.writeUint32(0x3c, 1 << n)], // INTF
    ['ioBank0', IoBank0, (m) => m.writeUint32(0x110, 1)], // PROC0_INTF0
    ['pio0', Pio, (m, n) => m.writeUint32(0x130 + 12 * n, 1)], // IRQn_INTF
    ['sio', Sio, (m, n, board) => {
      board.running = board.cores[n];
      m.readUint32(0x058); // FIFO_RD of the empty FIFO: ROE
    }, (n) => n],
  ];
  for (const [key, Model, raise, core = () => 0] of RAISED) {
    test(`${key} raises its entry's NVIC lines`, () => {
      const board = new Board({ quiet: true });
      const irqs = SPARE.slice(0, WIRING[key].irqs.length);
      const model = new Model(board, { ...WIRING[key], irqs });
      irqs.forEach((line, n) => {
        const nvic = board.cores[core(n)].ppb;
        assert.equal((nvic.level >>> line) & 1, 0, `${key}: line ${line} low before`);
        raise(model, n, board);
        assert.equal((nvic.level >>> line) & 1, 1, `${key}: interrupt ${n} on line ${line}`);
        assert.equal(nvic.level & ~SPARE.reduce((m, l) => m | (1 << l), 0), 0, `${key}: no other line`);
      });
    });
  }

  test('none of the package\'s own peripherals answers on the bus', () => {
    const board = new Board({ quiet: true });
    const reached = [];
    for (const [key, peripheral] of Object.entries(board.rp2040.peripherals)) {
      const base = Number(key) * 0x1000;
      const read = peripheral.readUint32.bind(peripheral);
      peripheral.readUint32 = (offset) => {
        reached.push(base);
        return read(offset);
      };
      board.read32(base);
    }
    assert.deepEqual(reached, []);
  });
});
