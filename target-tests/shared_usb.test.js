// The USB programs built by others, through the chip's boot ROM with every
// register access checked (strict), against the board's USB host: what a
// Pico on a USB port shows.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootThroughRom, needsShared, sharedImage } from './shared_support.js';

const FAST = { debounceUs: 1000 }; // the host's connect debounce, shortened

describe('hello_usb', { skip: needsShared('hello_usb') }, () => {
  test('enumerates as the runtime\'s CDC-ACM device; "Hello, world!" once a second only while DTR is set', () => {
    const board = bootThroughRom(sharedImage('hello_usb'), { strict: true });
    const e = board.usb.enumerate(FAST);
    assert.equal(e.device.idVendor, 0x2e8a);
    assert.equal(e.device.idProduct, 0x000a);
    assert.equal(e.strings[e.device.iProduct], 'Pico');
    const classes = e.config.interfaces.map((i) => i.bInterfaceClass);
    assert.deepEqual(classes.slice(0, 2), [0x02, 0x0a]); // communication and data interfaces, then the reset interface
    const port = board.usb.cdc;
    // Opened without DTR: the text is dropped.
    board.usb.wait(port.open({ dtr: false }));
    board.usb.runFor(1_200_000);
    assert.equal(port.text, '');
    board.usb.wait(port.setDtr(true));
    board.usb.runFor(2_100_000);
    assert.match(port.text, /^(Hello, world!\r\n){2,3}$/);
    const starts = port.bytes.filter((b, i) => i % 15 === 0).map((b) => b.startUs);
    const period = starts[1] - starts[0];
    assert.ok(period > 999_000 && period < 1_002_000, `period ${period} µs`);
    assert.equal(board.unimplementedAccesses.length, 0);
  });
});

describe('dev_lowlevel', { skip: needsShared('dev_lowlevel') }, () => {
  test('reports the enumeration steps on UART0, then echoes EP1 OUT on EP2 IN', () => {
    const board = bootThroughRom(sharedImage('dev_lowlevel'), { strict: true });
    const e = board.usb.enumerate(FAST);
    assert.equal(e.config.interfaces[0].bInterfaceClass, 0xff);
    board.usb.runFor(20_000); // its UART lines are slower than the bus
    const uart = board.console.text;
    let at = 0;
    for (const step of ['USB Device Low-Level hardware example', 'BUS RESET', 'GET DEVICE DESCRIPTOR', 'Set address ', 'GET CONFIG DESCRIPTOR', 'GET STRING DESCRIPTOR', 'Device Enumerated']) {
      const i = uart.indexOf(step, at);
      assert.ok(i >= 0, `${JSON.stringify(step)} after offset ${at} in ${JSON.stringify(uart)}`);
      at = i;
    }
    assert.match(uart, new RegExp(`Set address ${board.usb.address}\\r\\n`));
    for (const text of ['hello', 'x'.repeat(64), '']) {
      const mark = board.console.text.length;
      assert.equal(board.usb.bulkOut(1, text).status, 'ok');
      const back = board.usb.bulkIn(2, 64);
      assert.equal(back.status, 'ok');
      assert.equal(Buffer.from(back.data).toString('latin1'), text);
      board.usb.runFor(30_000);
      const lines = board.console.text.slice(mark);
      assert.match(lines, new RegExp(`RX ${text.length} bytes from host`));
      assert.match(lines, new RegExp(`Sent ${text.length} bytes to host`));
    }
  });
});
