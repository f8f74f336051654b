// UART driver on the emulated board: the registers uart_init and uart_mode
// leave, the pins, and what the host at the other end of the line sees.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ENODEV, ENOTSUP, HELP_LINE, LIMIT, NVIC_ISER, PROBE, RESETS, RESET_BIT, UART0, UARTCR_ENABLE,
  accessesAt, assertAccessGroups, assertAccesses, assertionReport, bit, bootToSync, ctrlOf, functionPointer, padOf, recordAccesses,
  runForUs, signed, since,
} from './drivers_support.js';

const UART_DATA_BITS_7 = 2;
const UART_DATA_BITS_8 = 3;
const PARITY = { none: 0, even: 1, odd: 2, mark: 3, space: 4 };
const UART_STOP_BITS_1 = 0;
const UART_STOP_BITS_2 = 1;
const UART0_IRQ = 20;
const TX_PIN = 0;
const RX_PIN = 1;
const PAD_RESET = 0x56;
const CTRL_RESET = 0x1f;
const FUNCSEL_UART = 2;
const UARTRIS = 0x4003403c;
const UARTICR = 0x40034044;
const UARTCR_RXE = 0x200;

/** Records the accesses of `fn` (called into the image with `args`) to the resets, UART0, pins and NVIC. */
function accessesOf(board, fn, args) {
  const blocks = [RESETS.RESET, UART0.DR, padOf(0), ctrlOf(0), NVIC_ISER];
  const recording = recordAccesses(board, blocks, { reads: [RESETS.RESET_DONE, UART0.DR, UARTRIS] });
  try {
    board.call(fn, args, LIMIT);
  } finally {
    recording.stop();
  }
  return recording.log;
}

describe('uart_init', () => {
  test('UART0 at 115200 with a callback: divisors 67/52, 8N1, receive interrupt on', () => {
    const board = bootToSync(PROBE);
    const rc = board.call('uart_init', [0, 115200, functionPointer(board, 'uart_probe_rx_cb'), 0], LIMIT);
    assert.equal(signed(rc), 0);
    assert.equal(board.read32(UART0.IBRD), 67);
    assert.equal(board.read32(UART0.FBRD), 52);
    assert.equal(board.read32(UART0.LCR_H), 0x60, 'WLEN 8 bits, no parity, 1 stop bit, FIFOs off');
    assert.equal(board.read32(UART0.IMSC), 0x10, 'RXIM alone');
    assert.equal(board.read32(UART0.CR) & UARTCR_ENABLE, UARTCR_ENABLE);
    assert.equal(bit(board.read32(NVIC_ISER), UART0_IRQ), 1);
    assert.equal(board.read32(padOf(TX_PIN)), 0x00, 'TX pad: output, no pulls, 2 mA');
    assert.equal(board.read32(ctrlOf(TX_PIN)), FUNCSEL_UART);
    assert.equal(board.read32(padOf(RX_PIN)), 0x4a, 'RX pad: input, Schmitt trigger, pull-up');
    assert.equal(board.read32(ctrlOf(RX_PIN)), FUNCSEL_UART);

    // the receive path now ends in the probe's callback
    board.console.send('Qz');
    runForUs(board, 1000);
    assert.equal(board.read32('uart_probe_count'), 2);
    assert.deepEqual([...board.readBytes('uart_probe_bytes', 2)], [0x51, 0x7a]);
  });

  test('a device the board does not have is refused and nothing is touched', () => {
    const board = bootToSync(PROBE);
    const before = Object.values(UART0).map((a) => board.read32(a));
    assert.equal(signed(board.call('uart_init', [2, 115200, 0, 0], LIMIT)), -ENODEV);
    assert.deepEqual(Object.values(UART0).map((a) => board.read32(a)), before);
  });

  test('without a callback only the TX pin is set up and the receive interrupt stays off', () => {
    const board = bootToSync(PROBE);
    board.write32(padOf(RX_PIN), PAD_RESET);
    board.write32(ctrlOf(RX_PIN), CTRL_RESET);
    assert.equal(signed(board.call('uart_init', [0, 115200, 0, 0], LIMIT)), 0);
    assert.equal(board.read32(padOf(RX_PIN)), PAD_RESET, 'RX pad untouched');
    assert.equal(board.read32(ctrlOf(RX_PIN)), CTRL_RESET, 'RX pin function untouched');
    assert.equal(board.read32(padOf(TX_PIN)), 0x00);
    assert.equal(board.read32(ctrlOf(TX_PIN)), FUNCSEL_UART);
    assert.equal(board.read32(UART0.IMSC), 0, 'no receive interrupt');
    assert.equal(board.read32(UART0.CR) & UARTCR_ENABLE, UARTCR_ENABLE, 'transmitter usable');
  });

  test('power-cycle first, divisors before the frame write, receive set-up before the receiver', () => {
    const board = bootToSync(PROBE);
    const log = accessesOf(board, 'uart_init', [0, 115200, functionPointer(board, 'uart_probe_rx_cb'), 0]);
    const uart0 = 1 << RESET_BIT.uart0;
    assertAccessGroups(log, [
      [{ at: RESETS.RESET, op: 'set', value: uart0 }],
      [{ at: RESETS.RESET, op: 'clear', value: uart0 }],
      [{ at: RESETS.RESET_DONE, op: 'read', value: uart0 }],
      [
        { at: padOf(TX_PIN), op: 'write', value: 0x00 },
        { at: ctrlOf(TX_PIN), op: 'write', value: FUNCSEL_UART },
        { at: padOf(RX_PIN), op: 'write', value: 0x4a },
        { at: ctrlOf(RX_PIN), op: 'write', value: FUNCSEL_UART },
        { at: UART0.IBRD, op: 'write', value: 67 },
        { at: UART0.FBRD, op: 'write', value: 52 },
        { at: UART0.CR, op: 'clear', value: UARTCR_ENABLE },
      ],
      // the divisors take effect with this LCR_H write, made while disabled
      [{ at: UART0.LCR_H, op: 'write', value: 0x60 }],
      // enabled, receive interrupt on, pending ones cleared and a stale
      // byte dropped before the receiver is enabled
      [
        { at: UART0.CR, op: 'set', value: UARTCR_ENABLE },
        { at: UART0.IMSC, op: 'write', value: 0x10 },
        { at: NVIC_ISER, op: 'write', value: 1 << UART0_IRQ },
        { at: UARTRIS, op: 'read', value: 0, mask: 0 },
        { at: UARTICR, op: 'write', value: 0, mask: 0 },
        { at: UART0.DR, op: 'read', value: 0, mask: 0 },
      ],
      [{ at: UART0.CR, op: 'set', value: UARTCR_RXE }],
    ], 'uart_init (0, 115200, callback)');
    const shown = accessesAt(log, [UARTRIS])[0].value;
    assertAccesses(accessesAt(log, [UARTRIS, UARTICR]), [
      { at: UARTRIS, op: 'read', value: 0, mask: 0 },
      { at: UARTICR, op: 'write', value: shown },
    ], 'UARTICR gets exactly what UARTRIS showed');
  });

  test('a byte arriving while a re-initialisation has dropped the callback is dropped, nothing faults', () => {
    const board = bootToSync(PROBE);
    assert.equal(signed(board.call('uart_init', [0, 115200, 0, 0], LIMIT)), 0);
    // the moment before the power-cycle: the old receive interrupt still on
    board.write32(UART0.IMSC, 0x10);
    const mark = board.console.text.length;
    board.console.send('x');
    const stop = runForUs(board, 2000);
    assert.equal(stop.reason, 'idle', 'the core is back asleep, not in a fault');
    assert.equal(since(board, mark), '');
    // and the device is still usable: a new set-up with a callback receives
    const rc = board.call('uart_init', [0, 115200, functionPointer(board, 'uart_probe_rx_cb'), 0], LIMIT);
    assert.equal(signed(rc), 0);
    board.console.send('Q');
    runForUs(board, 1000);
    assert.equal(board.read32('uart_probe_count'), 1);
    assert.equal(board.readBytes('uart_probe_bytes', 1)[0], 0x51);
  });

  test('a baud rate of 0 fails the assertion', () => {
    const board = bootToSync(PROBE);
    const mark = board.console.text.length;
    assert.throws(() => board.call('uart_init', [1, 0, 0, 0], LIMIT), /stopped/);
    assert.match(assertionReport(board, since(board, mark)), /^(_set_symbolrate|uart_init)/);
  });
});

describe('uart_mode', () => {
  const accepted = [
    { bits: UART_DATA_BITS_7, parity: 'even', stop: UART_STOP_BITS_2, lcrH: 0x4e, name: '7E2' },
    { bits: UART_DATA_BITS_8, parity: 'odd', stop: UART_STOP_BITS_1, lcrH: 0x62, name: '8O1' },
    { bits: UART_DATA_BITS_8, parity: 'none', stop: UART_STOP_BITS_2, lcrH: 0x68, name: '8N2' },
  ];
  for (const { bits, parity, stop, lcrH, name } of accepted) {
    test(`${name} gives UARTLCR_H ${lcrH.toString(16)} and leaves the UART enabled`, () => {
      const board = bootToSync(PROBE);
      assert.equal(signed(board.call('uart_mode', [0, bits, PARITY[parity], stop], LIMIT)), 0);
      assert.equal(board.read32(UART0.LCR_H), lcrH);
      assert.equal(board.read32(UART0.CR) & UARTCR_ENABLE, UARTCR_ENABLE);
    });
  }

  test('the UART is disabled while the frame changes and enabled again last', () => {
    const board = bootToSync(PROBE);
    const log = accessesOf(board, 'uart_mode', [0, UART_DATA_BITS_7, PARITY.even, UART_STOP_BITS_2]);
    // however the frame is written, it is written in between
    assertAccesses([log[0], log.at(-1)], [
      { at: UART0.CR, op: 'clear', value: UARTCR_ENABLE },
      { at: UART0.CR, op: 'set', value: UARTCR_ENABLE },
    ], 'uart_mode (0, 7 bits, even, 2 stop bits), first and last access');
    const between = log.slice(1, -1);
    assert.ok(between.length > 0 && between.every((entry) => entry.at === UART0.LCR_H),
      `only UARTLCR_H in between: ${JSON.stringify(between)}`);
    assert.equal(board.read32(UART0.LCR_H), 0x4e);
  });

  for (const parity of ['mark', 'space']) {
    test(`${parity} parity is refused with the UART left disabled`, () => {
      const board = bootToSync(PROBE);
      const rc = board.call('uart_mode', [0, UART_DATA_BITS_7, PARITY[parity], UART_STOP_BITS_2], LIMIT);
      assert.equal(signed(rc), -ENOTSUP);
      assert.equal(board.read32(UART0.CR) & UARTCR_ENABLE, 0);
      assert.equal(board.read32(UART0.LCR_H), 0x48, 'data and stop bits already written');
    });
  }
});

describe('the serial line', () => {
  test('the host at 115200 8N1 reads exactly the bytes written, back to back', () => {
    const board = bootToSync();
    const { bytes } = board.console;
    assert.equal(board.console.text, HELP_LINE);
    assert.deepEqual(
      bytes.map((b) => b.byte),
      [...HELP_LINE].map((c) => c.charCodeAt(0)),
      'newline as the single byte 0x0a',
    );
    assert.ok(bytes.every((b) => !b.error), 'no byte with a receive error');
    // polled output: each byte starts as the previous one leaves the holding
    // register, one frame of 10 bits at the real rate of 125 MHz / (16 * 67.8125)
    const frameUs = (10 * 16 * (67 + 52 / 64)) / 125;
    for (let i = 1; i < bytes.length; i++) {
      const gap = bytes[i].startUs - bytes[i - 1].startUs;
      assert.ok(Math.abs(gap - frameUs) < 0.5, `byte ${i} started ${gap} µs after the one before`);
    }
  });

  // Received with an error, 'x' would draw the help line: nothing must come.
  const errors = [
    { error: 'parity', format: { parity: 'even' } },
    { error: 'framing', format: {} },
    { error: 'break', format: {} },
  ];
  for (const { error, format } of errors) {
    test(`a byte with a ${error} error never reaches the console; the next good one does`, () => {
      const board = bootToSync();
      if (format.parity) {
        assert.equal(signed(board.call('uart_mode', [0, UART_DATA_BITS_8, PARITY[format.parity], UART_STOP_BITS_1], LIMIT)), 0);
      }
      board.console.setFormat(format);
      const mark = board.console.text.length;
      board.console.sendWithError(0x78, error);
      runForUs(board, 2000);
      assert.equal(since(board, mark), '');
      board.console.send('r');
      board.runUntil({ text: 'READY\n' }, LIMIT);
      runForUs(board, 2000);
      assert.equal(since(board, mark), 'READY\n');
    });
  }
});
