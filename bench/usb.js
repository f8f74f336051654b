#!/usr/bin/env node
// Figures of the USB console on the emulated board, through its USB host
// (the host's timings are USB 2.0's: 100 ms connect debounce, 10 ms bus
// reset, 10 ms recovery, 2 ms after SET_ADDRESS):
// - bus reset to configured: from the host's first bus reset to the status
//   stage of SET_CONFIGURATION, and how much of it the device's answers took;
// - console throughput, bytes per emulated second: a "burst" of digits over
//   the USB port alone (usb_only_console) and over UART0 (usb_console prints
//   on both, so UART0 paces it);
// - cycles from a bulk OUT packet's completion (the transaction's end on the
//   bus) to the reader thread back from its wait in stdio_read.
// It measures; it asserts nothing.   node bench/usb.js [--json]
import { join } from 'node:path';
import { Board } from '../sim/src/index.js';
import { BUILD_DIR } from '../target-tests/support.js';

const image = (name) => join(BUILD_DIR, `${name}.elf`);

function started(name) {
  const board = Board.fromFile(image(name), { strict: true });
  const e = board.usb.enumerate();
  const port = board.usb.cdc;
  board.usb.wait(port.open());
  board.usb.wait(port.send('s'));
  while (!port.text.includes('echo\n')) board.usb.runFor(1000);
  return { board, port, e };
}

function enumeration() {
  const board = Board.fromFile(image('usb_only_console'), { strict: true });
  const e = board.usb.enumerate();
  const { resetUs, recoveryUs, setAddressUs } = board.usb.options;
  const reset = board.usb.log.find((l) => l.what === 'bus reset').us;
  const total = e.configuredUs - reset;
  // two resets with their recovery and the wait after SET_ADDRESS are the host's
  return { resetToConfiguredUs: total, transfersUs: total - 2 * (resetUs + recoveryUs) - setAddressUs };
}

function throughput(name, onUart) {
  const { board, port } = started(name);
  const n = 20000;
  const mark = onUart ? board.console.bytes.length : port.bytes.length;
  board.usb.wait(port.send(`burst ${n}\n`));
  const done = () => (onUart ? board.console.text : port.text).includes('burst done');
  while (!done()) board.usb.runFor(5000);
  const bytes = (onUart ? board.console.bytes : port.bytes).slice(mark).filter((b) => b.byte >= 0x30 && b.byte <= 0x39);
  const us = bytes.at(-1).startUs - bytes[0].startUs;
  return { bytes: bytes.length, us, bytesPerSecond: (bytes.length - 1) / (us / 1e6) };
}

function outToReader() {
  const { board, port } = started('usb_only_console');
  const c = board.models.usbctrl;
  const samples = [];
  for (let i = 0; i < 9; i++) {
    board.usb.runFor(5000); // the reader is back asleep in stdio_read
    let ackCycles = null;
    const inner = c.hostOut.bind(c);
    c.hostOut = (...args) => {
      const r = inner(...args);
      if (r === 'ack' && args[1] !== 0 && ackCycles === null) ackCycles = board.clock.cyclesAt(board.clock.nanos);
      return r;
    };
    port.send('k');
    board.runUntil({ symbol: 'usb_cdc_acm_rx_resume' }, { timeoutUs: 100_000 });
    c.hostOut = inner;
    samples.push(board.cycles - ackCycles);
  }
  samples.sort((a, b) => a - b);
  return { min: samples[0], median: samples[samples.length >> 1], max: samples.at(-1) };
}

const figures = {
  enumeration: enumeration(),
  usbThroughput: throughput('usb_only_console', false),
  uartThroughput: throughput('usb_console', true),
  bulkOutToReaderCycles: outToReader(),
};
if (process.argv.includes('--json')) {
  console.log(JSON.stringify(figures, null, 2));
} else {
  const { enumeration: en, usbThroughput: u, uartThroughput: a, bulkOutToReaderCycles: o } = figures;
  console.log(`bus reset -> configured: ${(en.resetToConfiguredUs / 1000).toFixed(3)} ms emulated, ${(en.transfersUs / 1000).toFixed(3)} ms of it the requests (the rest the host's reset, recovery and SET_ADDRESS waits)`);
  console.log(`console over USB:  ${Math.round(u.bytesPerSecond)} bytes per emulated second (${u.bytes} bytes in ${(u.us / 1000).toFixed(1)} ms)`);
  console.log(`console over UART: ${Math.round(a.bytesPerSecond)} bytes per emulated second (${a.bytes} bytes in ${(a.us / 1000).toFixed(1)} ms)`);
  console.log(`bulk OUT completion -> reader thread: min ${o.min} / median ${o.median} / max ${o.max} cycles at 125 MHz`);
}
