// Our USB device stack on the emulated board, through the board's USB host:
// enumeration and descriptors, the console over the CDC-ACM port (the start
// protocol, echo, UART0 beside it), DTR, and a host that misbehaves: odd
// descriptor lengths, unknown requests, SET_ADDRESS and a bus reset in the
// middle of a transfer, a host that never reads, packets longer than the
// endpoint, and a seeded stream of random requests.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';
import { bootThroughRom, needsShared } from './shared_support.js';
import { imagePath } from './support.js';
import { DESCRIPTOR, REQUEST } from '../sim/src/usb-host.js';
import { run } from '../sim/test/cli-support.js';

const HOST = { debounceUs: 1000 };
const HELP = 'Help: Press s to start test, r to print it is ready\n';
const digits = (n) => Array.from({ length: n }, (_, i) => String(i % 10)).join('');

/** Booted, enumerated and opened (DTR as given); with `start`, past the start handshake. */
function usbConsole({ dtr = true, start = true, board = bootBoard('usb_console', { strict: true }) } = {}) {
  const e = board.usb.enumerate(HOST);
  const port = board.usb.cdc;
  board.usb.wait(port.open({ dtr }));
  if (start) {
    board.usb.wait(port.send('s'));
    board.usb.runFor(3000);
  }
  return { board, port, e, usb: board.usb };
}

/** Run until the port's text holds `text` (or fail after `us`). */
function until(board, port, text, us = 500_000) {
  const end = board.micros + us;
  while (!port.text.includes(text) && board.micros < end) {
    const stop = board.usb.runFor(1000);
    if (stop.reason !== 'limit' && stop.reason !== 'usb') break; // idle, a panic, a lockup: it will not come
  }
  assert.ok(port.text.includes(text), `${JSON.stringify(text)} not on the USB port: ${JSON.stringify(port.text.slice(-200))}`);
}

function echoes(board, port, word) {
  board.usb.wait(port.send(`${word}\r\n`));
  until(board, port, `echo: ${word}\n`);
}

describe('USB device: enumeration and descriptors', () => {
  test('a CDC-ACM function with an interface association, bulk endpoints 0x02/0x82 and its strings', () => {
    const { e } = usbConsole({ start: false });
    assert.deepEqual(
      { cls: e.device.bDeviceClass, sub: e.device.bDeviceSubClass, proto: e.device.bDeviceProtocol, mp: e.device.bMaxPacketSize0, usb: e.device.bcdUSB },
      { cls: 0xef, sub: 2, proto: 1, mp: 64, usb: 0x0200 },
    );
    assert.deepEqual(e.strings, { 1: 'KAVU', 2: 'KAVU console', 3: '0001' });
    assert.equal(e.config.wTotalLength, e.configBytes.length);
    const [comm, data] = e.config.interfaces;
    assert.deepEqual([comm.bInterfaceClass, comm.bInterfaceSubClass, data.bInterfaceClass], [2, 2, 0x0a]);
    assert.deepEqual(comm.endpoints.map((p) => [p.bEndpointAddress, p.bmAttributes & 3]), [[0x81, 3]]);
    assert.deepEqual(data.endpoints.map((p) => [p.bEndpointAddress, p.bmAttributes & 3, p.wMaxPacketSize]), [[0x02, 2, 64], [0x82, 2, 64]]);
    // the ACM functional descriptor offers line coding and the control line state
    assert.ok(comm.classDescriptors.some((d) => d[1] === 0x24 && d[2] === 0x02 && d[3] & 2));
  });

  test('descriptor requests of odd lengths get that many bytes, a short packet or a zero-length one ending them', () => {
    const { usb, e } = usbConsole({ start: false });
    for (const [type, full] of [[DESCRIPTOR.DEVICE, e.deviceBytes], [DESCRIPTOR.CONFIGURATION, e.configBytes]]) {
      for (const length of [0, 1, 7, 9, 17, 63, 64, 65, 75, 76, 128, 255, 4096]) {
        const r = usb.getDescriptor(type, 0, length);
        assert.equal(r.status, 'ok', `type ${type} wLength ${length}`);
        assert.deepEqual(Array.from(r.data), Array.from(full.slice(0, length)), `type ${type} wLength ${length}`);
      }
    }
    const lang = usb.getDescriptor(DESCRIPTOR.STRING, 0, 255);
    assert.deepEqual(Array.from(lang.data), [4, 3, 0x09, 0x04]);
  });
});

describe('USB device: the console over CDC-ACM', () => {
  test('the help line kept until DTR, READY on r, START on s, then echo on USB and on UART0', () => {
    const { board, port } = usbConsole({ dtr: false, start: false });
    board.usb.runFor(5000);
    assert.equal(port.text, '', 'nothing without DTR');
    board.usb.wait(port.setDtr(true));
    until(board, port, HELP);
    board.usb.wait(port.send('r'));
    until(board, port, 'READY\n');
    board.usb.wait(port.send('s'));
    until(board, port, 'usb_console: echo\n');
    echoes(board, port, 'hello');
    // one packet longer than the endpoint's buffer reaches the reader whole over several packets
    echoes(board, port, 'x'.repeat(100));
    board.usb.runFor(20_000);
    assert.match(board.console.text, /echo: hello\n/, 'UART0 shows the same');
    board.usb.wait(port.send('q\n'));
    until(board, port, 'TEST SUCCEEDED\n');
  });

  test('without DTR output waits in a bounded buffer, the rest is dropped without blocking the printer', () => {
    const { board, port } = usbConsole({ dtr: false, start: true });
    board.usb.wait(port.send('burst 1500\n'));
    board.runUntil({ text: 'burst done\n' }, { timeoutUs: 400_000 }); // on UART0: the printer went on
    assert.equal(port.text, '');
    board.usb.wait(port.setDtr(true));
    board.usb.runFor(20_000);
    const all = HELP + 'START\n' + board.console.text.slice(board.console.text.indexOf('main():'));
    assert.equal(port.text.length, 1024, 'the buffer\'s worth');
    assert.equal(port.text, all.slice(0, 1024));
    echoes(board, port, 'after');
  });

  test('a host that never reads blocks the printer at most 100 ms, and gets what was kept once it reads', () => {
    const { board, port } = usbConsole();
    until(board, port, 'usb_console: echo\n');
    const mark = port.text.length;
    port.setReading(false);
    const t0 = board.micros;
    board.usb.wait(port.send('burst 1800\n'));
    board.runUntil({ text: 'burst done\n' }, { timeoutUs: 1_000_000 });
    const took = board.micros - t0;
    assert.ok(took < 100_000 + 1800 * 87 + 50_000, `the burst took ${took} µs`);
    port.setReading(true);
    board.usb.runFor(20_000);
    const got = port.text.slice(mark);
    assert.ok(got.length >= 1024, `${got.length} bytes`);
    assert.equal(got, digits(1800).slice(0, got.length), 'a prefix, nothing lost in the middle');
    echoes(board, port, 'again');
  });

  test('suspend holds the output back, resume lets it through', () => {
    const { board, port, usb } = usbConsole();
    usb.suspend();
    usb.runFor(5000);
    const mark = port.text.length;
    usb.resume();
    usb.runFor(25_000);
    echoes(board, port, 'awake');
    assert.ok(port.text.length > mark);
  });

  test('what the port is asked to send must be bytes, as on the serial line', () => {
    const port = bootBoard('usb_only_console').usb.cdc;
    for (const [data, message] of [['snow \u2603', /CDC port: character U\+2603 at index 5 is not a byte; send latin1 text or a Uint8Array/], [[65, 256], /CDC port: element 1 \(256\) is not a byte 0\.\.255/], [[-1], /element 0 \(-1\)/]]) {
      assert.throws(() => port.send(data), message);
    }
    assert.equal(port.pendingInput, false, 'nothing queued');
  });

  test('a long stream leaves the port holding only its window: the last bytes, absolute positions, a buffer of at most twice the window', () => {
    const { board, port } = usbConsole({ board: bootBoard('usb_only_console', { strict: true }) });
    until(board, port, 'usb_console: echo\n');
    port.keep({ text: 100, bytes: 10 });
    const mark = port.received;
    let seen = 0;
    port.onByte(() => seen++);
    board.usb.wait(port.send('burst 6000\n'));
    until(board, port, 'burst done\n');
    const stream = digits(6000) + '\nburst done\n';
    assert.equal(seen, stream.length, 'listeners see every byte');
    assert.equal(port.received - mark, stream.length);
    const { text, bytes, buffer } = port.held;
    assert.ok(text >= 100 && text <= 200 && buffer <= 200, `held ${JSON.stringify(port.held)}`);
    assert.ok(bytes >= 10 && bytes <= 20, `held ${bytes} entries`);
    assert.equal(port.textStart + port.text.length, port.received);
    assert.equal(port.text, stream.slice(stream.length - port.text.length));
    assert.equal(port.bytesStart + port.bytes.length, port.received);
    assert.deepEqual(port.bytes.slice(-3).map((e) => e.byte), [...Buffer.from('ne\n')]);
    // as board.console, its text found by absolute position once the window has moved on
    board.console = port;
    board.usb.wait(port.send('q\n'));
    assert.equal(board.runUntil({ text: 'TEST SUCCEEDED\n' }, { timeoutUs: 200_000 }).reason, 'text');
  });
});

describe('USB device: a host that misbehaves', () => {
  test('unknown or impossible requests are stalled; the next request is answered', () => {
    const { usb, e, board, port } = usbConsole();
    const cases = [
      ['vendor request', { bmRequestType: 0xc0, bRequest: 0x42, wLength: 4 }],
      ['descriptor type 0x0f', { bmRequestType: 0x80, bRequest: REQUEST.GET_DESCRIPTOR, wValue: 0x0f00, wLength: 5 }],
      ['string 9', { bmRequestType: 0x80, bRequest: REQUEST.GET_DESCRIPTOR, wValue: 0x0309, wLength: 255 }],
      ['configuration 2', { bmRequestType: 0x80, bRequest: REQUEST.GET_DESCRIPTOR, wValue: 0x0201, wLength: 9 }],
      ['SET_CONFIGURATION 5', { bmRequestType: 0x00, bRequest: REQUEST.SET_CONFIGURATION, wValue: 5 }],
      ['SET_INTERFACE alt 1', { bmRequestType: 0x01, bRequest: REQUEST.SET_INTERFACE, wValue: 1, wIndex: 1 }],
      ['GET_STATUS of endpoint 0x07', { bmRequestType: 0x82, bRequest: REQUEST.GET_STATUS, wIndex: 7, wLength: 2 }],
      ['SET_LINE_CODING of 70 bytes', { bmRequestType: 0x21, bRequest: REQUEST.SET_LINE_CODING, wLength: 70 }, new Uint8Array(70)],
      ['class request to the data interface', { bmRequestType: 0xa1, bRequest: REQUEST.GET_LINE_CODING, wIndex: 1, wLength: 7 }],
      ['SET_ADDRESS 200', { bmRequestType: 0x00, bRequest: REQUEST.SET_ADDRESS, wValue: 200 }],
    ];
    for (const [name, setup, data] of cases) {
      assert.equal(usb.control(setup, data ?? null).status, 'stall', name);
      assert.deepEqual(Array.from(usb.getDescriptor(DESCRIPTOR.DEVICE, 0, 18).data), Array.from(e.deviceBytes), `after ${name}`);
    }
    const coding = usb.control({ bmRequestType: 0xa1, bRequest: REQUEST.GET_LINE_CODING, wLength: 7 });
    assert.deepEqual(Array.from(coding.data), [0x00, 0xc2, 0x01, 0x00, 0, 0, 8]);
    echoes(board, port, 'still');
  });

  test('SET_ADDRESS and a bus reset in the middle of a stream: the device follows, then works again', () => {
    const { board, port, usb } = usbConsole();
    board.usb.wait(port.send('burst 900\n'));
    usb.runFor(3000);
    assert.equal(usb.control({ bmRequestType: 0x00, bRequest: REQUEST.SET_ADDRESS, wValue: 77 }).status, 'ok');
    usb.runFor(2000);
    usb.address = 77;
    port.setReading(false); // the reader's polls at the old address went unanswered: read afresh
    port.setReading(true);
    until(board, port, 'burst done\n');
    assert.equal(usb.getDescriptor(DESCRIPTOR.DEVICE, 0, 18).status, 'ok', 'at the new address');
    board.usb.wait(port.send('burst 900\n'));
    usb.runFor(3000);
    usb.enumeration = null;
    usb.startEnumeration();
    usb.enumerate();
    board.usb.wait(port.open());
    echoes(board, port, 'reset');
  });

  test('a SETUP (SET_ADDRESS) in the middle of a descriptor\'s data stage supersedes it', () => {
    const { usb, e, board, port } = usbConsole();
    const t = usb.submitControl({ bmRequestType: 0x80, bRequest: REQUEST.GET_DESCRIPTOR, wValue: 0x0200, wLength: 75 });
    while (t.packets < 2) usb.runFor(10); // the SETUP and the first 64 bytes
    usb.cancel(t);
    assert.equal(usb.control({ bmRequestType: 0x00, bRequest: REQUEST.SET_ADDRESS, wValue: 9 }).status, 'ok');
    usb.runFor(2000);
    usb.address = 9;
    assert.deepEqual(Array.from(usb.getDescriptor(DESCRIPTOR.CONFIGURATION, 0, 255).data), Array.from(e.configBytes));
    port.setReading(false);
    port.setReading(true);
    echoes(board, port, 'moved');
  });

  test('packets longer than the endpoint get no handshake and change nothing', () => {
    const { board, port, usb } = usbConsole();
    const { outEp } = port.interfaces;
    const r = usb.bulkOut(outEp, 'y'.repeat(80), { maxPacket: 80, timeoutUs: 2_000_000 });
    assert.equal(r.status, 'timeout');
    const setup = usb.control({ bmRequestType: 0x21, bRequest: REQUEST.SET_LINE_CODING, wLength: 7 }, Uint8Array.of(0, 0x4b, 0, 0, 0, 0, 8));
    assert.equal(setup.status, 'ok');
    echoes(board, port, 'fine');
  });

  test('a seeded stream of random requests neither crashes nor wedges the device', () => {
    const { board, port, usb, e } = usbConsole();
    let seed = 22;
    const rand = (n) => {
      seed = (seed * 1103515245 + 12345) >>> 0;
      return (seed >>> 8) % n;
    };
    const types = [0x00, 0x01, 0x02, 0x21, 0x80, 0x81, 0x82, 0xa1, 0xc0, 0x40, 0x23, 0xff];
    const requests = [0, 1, 3, 6, 8, 10, 11, 0x20, 0x21, 0x22, 0x23, 0x42, 0xff];
    const outcomes = {};
    for (let i = 0; i < 150; i++) {
      const bmRequestType = types[rand(types.length)];
      let bRequest = requests[rand(requests.length)];
      if (bmRequestType === 0 && (bRequest === REQUEST.SET_CONFIGURATION || bRequest === 5)) bRequest = 0; // keep the address and configuration
      const wLength = [0, 1, 2, 7, 8, 18, 64, 65, 255, 300][rand(10)];
      const setup = { bmRequestType, bRequest, wValue: rand(0x10000), wIndex: rand(4), wLength };
      const data = bmRequestType & 0x80 || wLength === 0 ? null : Uint8Array.from({ length: wLength }, () => rand(256));
      const r = usb.control(setup, data, { timeoutUs: 2_000_000 });
      outcomes[r.status] = (outcomes[r.status] ?? 0) + 1;
      if (r.status !== 'ok' && r.status !== 'stall') assert.fail(`request ${JSON.stringify(setup)} ended with ${r.status}`);
    }
    assert.ok(outcomes.stall > 0 && outcomes.ok > 0, JSON.stringify(outcomes));
    assert.deepEqual(Array.from(usb.getDescriptor(DESCRIPTOR.DEVICE, 0, 18).data), Array.from(e.deviceBytes));
    board.usb.wait(port.open());
    echoes(board, port, 'survived');
  });
});

describe('USB device: the 1200-baud reboot', { skip: needsShared() }, () => {
  test('open at 1200 baud, close: the firmware reboots through the ROM\'s reset_usb_boot into its USB boot path', () => {
    const board = bootThroughRom(imagePath('usb_console'), { strict: true });
    const { port, usb } = usbConsole({ board, start: false });
    usb.wait(port.setBaud(1200));
    usb.wait(port.close());
    const stop = usb.runFor(200_000);
    assert.equal(stop.reason, 'rom-parked', JSON.stringify(stop));
    assert.match(stop.message, /the boot ROM took the USB boot path at 0x[0-9a-f]+: .*the program called the ROM's reset_usb_boot \(e\.g\. after a host opened its serial port at 1200 baud/);
  });
});

describe('USB device: the command line\'s --console usb', () => {
  test('the start protocol answered over the USB port, echo, the verdict ends the run; a UART-only image is explained', async () => {
    const r = await run([imagePath('usb_only_console'), '--console', 'usb'], 'hello\nq\n');
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout, /^Help: Press s to start test, r to print it is ready\nSTART\n[^]*echo: hello\nTEST SUCCEEDED\n/);
    const uart = await run([imagePath('fault_cases'), '--console', 'usb', '--time-limit-ms', '200']);
    assert.equal(uart.code, 7, uart.stderr); // idle, waiting for input that never comes
    assert.match(uart.stderr, /never showed a USB device on the bus .* run it without --console usb/);
  });
});
