// PL011 model: registers, transmit timing and interrupts, receive flags,
// driven directly on a small fake board.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  fakeBoard,
  consoleBoard,
  setUpUart,
  routePins,
  DR, RSR, FR, IBRD, FBRD, LCR_H, CR, IFLS, IMSC, RIS, MIS, ICR,
  ALIAS_SET, ALIAS_CLEAR, TXRIS, RXRIS, WLEN8,
} from './serial-fake-board.js';

const FR_BUSY = 0x08;
const FR_RXFE = 0x10;
const FR_TXFF = 0x20;
const FR_TXFE = 0x80;
const FEN = 0x10;

// Bit time of the PL011 from the datasheet: clk_peri / (16 x (IBRD + FBRD / 64)) baud.
const bitUs = (ibrd, fbrd, periHz = 125e6) => (16 * (ibrd + fbrd / 64) * 1e6) / periHz;

const write = (uart, offset, value, alias = 0) => uart.writeUint32Atomic(offset, value, alias);
const read = (uart, offset) => uart.readUint32(offset);

describe('UART registers', () => {
  test('reset values and identification registers', () => {
    const { uart0, uart1 } = fakeBoard().models;
    const expected = [
      [DR, 0], [RSR, 0], [FR, 0x90], [IBRD, 0], [FBRD, 0], [LCR_H, 0], [CR, 0x300], [IFLS, 0x12],
      [IMSC, 0], [RIS, 0], [MIS, 0], [0x48, 0],
      [0xfe0, 0x11], [0xfe4, 0x10], [0xfe8, 0x34], [0xfec, 0x00],
      [0xff0, 0x0d], [0xff4, 0xf0], [0xff8, 0x05], [0xffc, 0xb1],
    ];
    for (const uart of [uart0, uart1]) {
      for (const [offset, value] of expected) {
        assert.equal(read(uart, offset), value, `${uart.name} offset 0x${offset.toString(16)}`);
      }
    }
  });

  test('register widths and the atomic aliases', () => {
    const { uart0 } = fakeBoard().models;
    write(uart0, IBRD, 0xfffff);
    write(uart0, FBRD, 0xff);
    write(uart0, LCR_H, 0x1ff);
    assert.deepEqual([read(uart0, IBRD), read(uart0, FBRD), read(uart0, LCR_H)], [0xffff, 0x3f, 0xff]);
    write(uart0, CR, 0x301, ALIAS_SET);
    assert.equal(read(uart0, CR), 0x301);
    write(uart0, CR, 0x001, ALIAS_CLEAR);
    assert.equal(read(uart0, CR), 0x300);
    write(uart0, IMSC, 0x30, ALIAS_SET);
    write(uart0, IMSC, 0x20, ALIAS_CLEAR);
    assert.equal(read(uart0, IMSC), 0x10);
  });

  test('held in reset: writes are ignored and a character on the line is cut short', () => {
    const board = consoleBoard();
    const { uart0 } = board.models;
    write(uart0, DR, 0x00);
    board.clock.advanceUs(30); // start bit and three data bits out
    uart0.setHeld(true);
    write(uart0, IBRD, 5);
    assert.equal(read(uart0, IBRD), 0);
    assert.equal(read(uart0, CR), 0x300);
    assert.equal(read(uart0, FR), 0x90);
    board.clock.advanceUs(200);
    // The host saw the line go high mid-character: whatever it made of it, not a clean 0x00.
    assert.equal(board.console.bytes.length, 1);
    assert.ok(board.console.bytes[0].byte !== 0 || board.console.bytes[0].error);
    uart0.setHeld(false);
    assert.equal(read(uart0, LCR_H), 0);
  });
});

describe('UART transmitter', () => {
  test('one byte at 115200 8N1 occupies the line for ten bit times', () => {
    const board = consoleBoard();
    const { uart0 } = board.models;
    board.clock.advanceUs(5);
    write(uart0, DR, 0x55);
    write(uart0, DR, 0x41); // into the holding register while the first is shifted
    board.clock.advanceUs(400);
    const [first, second] = board.console.bytes;
    assert.deepEqual([first.byte, second.byte], [0x55, 0x41]);
    assert.equal(first.error, undefined);
    assert.equal(first.startUs, 5);
    assert.ok(Math.abs(second.startUs - first.startUs - 10 * bitUs(67, 52)) < 1e-6);
    assert.ok(Math.abs(second.startUs - first.startUs - 86.8) < 1e-6);
  });

  test('frame length follows the format in LCR_H', () => {
    // [LCR_H, bits per frame, name]
    const formats = [
      [WLEN8, 10, '8N1'],
      [0x40 | 0x06 | 0x08, 11, '7E2'],
      [0x00, 7, '5N1'],
      [0x20 | 0x02, 9, '6O1'],
      [0x60 | 0x08, 11, '8N2'],
    ];
    for (const [lcrH, bits, name] of formats) {
      const board = consoleBoard({ lcrH });
      const { uart0 } = board.models;
      write(uart0, DR, 0x12);
      write(uart0, DR, 0x34); // waits in the holding register until the first frame has gone
      while (!(read(uart0, RIS) & TXRIS)) board.clock.advanceTo(board.clock.nanos + 10);
      const expectedNs = bits * bitUs(67, 52) * 1000;
      assert.ok(Math.abs(board.clock.nanos - expectedNs) <= 10, `${name}: ${board.clock.nanos} ns, expected ${expectedNs}`);
    }
  });

  test('divisors take effect with the next LCR_H write, after the current character', () => {
    const board = consoleBoard();
    const { uart0 } = board.models;
    write(uart0, IBRD, 135); // half the rate, not yet latched
    write(uart0, FBRD, 40);
    write(uart0, DR, 0x61);
    write(uart0, LCR_H, WLEN8); // latch while the character is being shifted
    write(uart0, DR, 0x62);
    board.clock.advanceUs(600);
    const [a, b] = board.console.bytes;
    assert.equal(a.byte, 0x61);
    assert.equal(a.error, undefined);
    assert.ok(Math.abs(b.startUs - a.startUs - 86.8) < 1e-6, 'first character kept the old rate');
    // The second one went out at the new, halved rate: the 115200 host cannot read it.
    assert.ok(b.byte !== 0x62 || b.error);
    const slow = bitUs(135, 40);
    assert.ok(Math.abs(slow - 2 * bitUs(67, 52)) < 0.01);
  });

  test('TXRIS with FIFOs off: set when the holding register empties, cleared by a write or ICR', () => {
    const board = fakeBoard();
    const { uart0 } = board.models;
    routePins(board, 0, 1);
    setUpUart(uart0);
    assert.equal(read(uart0, RIS) & TXRIS, 0, 'enabling alone sets nothing');
    assert.equal(read(uart0, FR), 0x90);

    write(uart0, DR, 0x31);
    assert.equal(read(uart0, RIS) & TXRIS, TXRIS, 'byte moved straight into the idle shifter');
    assert.equal(read(uart0, FR) & (FR_BUSY | FR_TXFE), FR_BUSY | FR_TXFE);

    write(uart0, DR, 0x32);
    assert.equal(read(uart0, RIS) & TXRIS, 0, 'a write clears it');
    assert.equal(read(uart0, FR) & (FR_TXFF | FR_TXFE), FR_TXFF, 'holding register full');
    board.clock.advanceUs(86.7);
    assert.equal(read(uart0, RIS) & TXRIS, 0);
    board.clock.advanceUs(0.2);
    assert.equal(read(uart0, RIS) & TXRIS, TXRIS, 'set as the first frame ended');

    write(uart0, ICR, TXRIS);
    assert.equal(read(uart0, RIS) & TXRIS, 0, 'ICR clears it');
    board.clock.advanceUs(86.6);
    assert.equal(read(uart0, FR) & FR_BUSY, FR_BUSY, 'busy until the last stop bit has left');
    board.clock.advanceUs(0.3);
    assert.equal(read(uart0, FR), 0x90);
    assert.equal(read(uart0, RIS) & TXRIS, 0, 'nothing left the holding register again');
    assert.equal(board.console.text, '12');
  });

  test('TXRIS with FIFOs on: raised as the fill level falls to the IFLS level', () => {
    const board = consoleBoard({ lcrH: WLEN8 | FEN });
    const { uart0 } = board.models;
    write(uart0, IFLS, 0); // TX at 1/8: 4 entries or fewer
    for (let i = 0; i < 7; i++) write(uart0, DR, 0x40 + i); // one to the shifter, six queued
    assert.equal(read(uart0, RIS) & TXRIS, 0);
    board.clock.advanceUs(86.8 * 2 - 0.1); // two characters gone from the FIFO: five left
    assert.equal(read(uart0, RIS) & TXRIS, 0);
    board.clock.advanceUs(0.2); // the next one leaves: four left
    assert.equal(read(uart0, RIS) & TXRIS, TXRIS);
    write(uart0, ICR, TXRIS);
    board.clock.advanceUs(86.8); // three left: no new transition through the level
    assert.equal(read(uart0, RIS) & TXRIS, 0);
  });

  test('with FIFOs on the transmitter holds 32 characters besides the shifter', () => {
    const board = consoleBoard({ lcrH: WLEN8 | FEN });
    const { uart0 } = board.models;
    for (let i = 0; i < 40; i++) write(uart0, DR, 0x30 + i);
    assert.equal(read(uart0, FR) & FR_TXFF, FR_TXFF);
    board.clock.advanceUs(86.8 * 40);
    assert.equal(board.console.text.length, 1 + 32, 'writes to a full FIFO are lost');
    assert.equal(board.console.text.at(-1), String.fromCharCode(0x30 + 32));
  });

  test('clearing UARTEN lets the character in the shifter finish, and holds the rest', () => {
    const board = consoleBoard();
    const { uart0 } = board.models;
    write(uart0, DR, 0x4f);
    write(uart0, DR, 0x4b);
    board.clock.advanceUs(40);
    write(uart0, CR, 0x001, ALIAS_CLEAR);
    board.clock.advanceUs(300);
    assert.equal(board.console.text, 'O');
    assert.equal(board.console.bytes[0].error, undefined);
    assert.equal(read(uart0, FR) & FR_TXFE, 0, 'second character still held');
    write(uart0, CR, 0x001, ALIAS_SET);
    board.clock.advanceUs(100);
    assert.equal(board.console.text, 'OK');
  });

  test('a stopped clk_peri holds the transmitter until it runs again', () => {
    const board = consoleBoard({ periHz: 0 });
    const { uart0 } = board.models;
    write(uart0, DR, 0x5a);
    board.clock.advanceUs(500);
    assert.equal(board.console.text, '');
    assert.equal(read(uart0, RIS) & TXRIS, 0);
    board.setPeriHz(125e6);
    board.clock.advanceUs(100);
    assert.equal(board.console.text, 'Z');
    assert.equal(board.console.bytes[0].startUs, 500);
  });

  test('an invalid divisor stops the baud generator', () => {
    for (const [ibrd, fbrd] of [[0, 10], [0xffff, 1]]) {
      const board = consoleBoard({ ibrd, fbrd });
      write(board.models.uart0, DR, 0x41);
      board.clock.advanceUs(1e5);
      assert.equal(board.console.text, '', `IBRD ${ibrd} FBRD ${fbrd}`);
    }
  });

  test('BRK holds the line low after the current character; the host sees a break', () => {
    const board = consoleBoard();
    const { uart0 } = board.models;
    write(uart0, DR, 0x41);
    write(uart0, LCR_H, WLEN8 | 1);
    board.clock.advanceUs(86.8 + 3 * 86.8);
    assert.equal(uart0.txLevel, 0);
    write(uart0, LCR_H, WLEN8);
    board.clock.advanceUs(10); // a mark between the break and the next start bit
    write(uart0, DR, 0x42);
    board.clock.advanceUs(200);
    assert.deepEqual(
      board.console.bytes.map(({ byte, error }) => [byte, error]),
      [[0x41, undefined], [0, 'break'], [0x42, undefined]],
    );
  });
});

describe('UART receiver', () => {
  test('a received byte fills the holding register, sets RXRIS and raises the NVIC line', () => {
    const board = consoleBoard();
    const { uart0 } = board.models;
    write(uart0, IMSC, RXRIS);
    board.console.send('x');
    assert.equal(board.console.pendingInput, true);
    board.clock.advanceUs(80);
    assert.equal(read(uart0, FR) & FR_RXFE, FR_RXFE, 'not before the stop bit');
    board.clock.advanceUs(5);
    assert.equal(read(uart0, RIS) & RXRIS, RXRIS);
    assert.equal(read(uart0, MIS), RXRIS);
    assert.equal(board.irqs.get(20), true);
    assert.equal(read(uart0, DR), 0x78);
    assert.equal(read(uart0, RIS) & RXRIS, 0, 'reading DR clears it');
    assert.equal(board.irqs.get(20), false);
    board.clock.advanceUs(5);
    assert.equal(board.console.pendingInput, false);
  });

  test('an alias write to DR does not take the received character', () => {
    const board = consoleBoard();
    const { uart0 } = board.models;
    board.console.send('y');
    board.clock.advanceUs(90);
    write(uart0, DR, 0x21, ALIAS_SET);
    assert.equal(read(uart0, DR), 0x79);
  });

  test('the NVIC line follows RIS & IMSC', () => {
    const board = consoleBoard();
    const { uart0 } = board.models;
    write(uart0, DR, 0x41); // TXRIS set
    assert.equal(board.irqs.get(20), undefined);
    write(uart0, IMSC, TXRIS);
    assert.equal(board.irqs.get(20), true);
    write(uart0, ICR, TXRIS, ALIAS_SET);
    assert.equal(board.irqs.get(20), false);
    assert.equal(board.irqs.get(21), undefined, 'UART1 line untouched');
  });

  test('overrun: the byte is lost and OE goes with the next one stored', () => {
    const board = consoleBoard();
    const { uart0 } = board.models;
    board.console.send('abc');
    board.clock.advanceUs(86.806 + 85); // a stored, b arrived into a full register
    assert.equal(read(uart0, RIS) & 0x400, 0x400, 'OERIS');
    assert.equal(read(uart0, RSR) & 0x8, 0x8);
    assert.equal(read(uart0, DR), 0x61);
    board.clock.advanceUs(86.806);
    assert.equal(read(uart0, DR), 0x63 | 0x800);
    board.console.send('d');
    board.clock.advanceUs(2 * 86.806);
    assert.equal(read(uart0, DR), 0x64, 'a clean character after the overrun');
    assert.equal(read(uart0, RSR), 0x8, 'RSR keeps OE until ECR is written');
    write(uart0, RSR, 0); // ECR
    assert.equal(read(uart0, RSR), 0);
  });

  test('receive errors show in DR, RSR and RIS', () => {
    // [host action, DR, RSR, RIS error bit]
    const cases = [
      ['parity', 0x5a | 0x200, 0x2, 0x100],
      ['framing', 0x5a | 0x100, 0x1, 0x080],
      ['break', 0x000 | 0x400, 0x4, 0x200],
    ];
    for (const [error, dr, rsr, ris] of cases) {
      const board = consoleBoard({ lcrH: WLEN8 | 0x06 }); // 8E1
      const { uart0 } = board.models;
      board.console.setFormat({ parity: 'even' });
      board.console.sendWithError(0x5a, error);
      board.console.send('k');
      board.clock.advanceUs(100);
      assert.equal(read(uart0, DR), dr, error);
      assert.equal(read(uart0, RSR), rsr, error);
      assert.equal(read(uart0, RIS) & 0x380, ris, error);
      board.clock.advanceUs(400);
      assert.equal(read(uart0, DR), 0x6b, `${error}: the next byte arrives intact`);
    }
  });

  test('the UART samples with its own format: mismatches give the flags a PL011 sets', () => {
    // [device LCR_H, host format, expected DR of 0xA5 sent by the host]
    const cases = [
      [WLEN8 | 0x06, { parity: 'even' }, 0xa5],
      [WLEN8 | 0x02, { parity: 'even' }, 0xa5 | 0x200], // device odd, host even
      [WLEN8 | 0x86, { parity: 'even' }, 0xa5], // stick parity 0; 0xA5 has even ones
      [WLEN8 | 0x82, { parity: 'even' }, 0xa5 | 0x200], // stick parity 1
      // 0xA5 has four ones (even parity bit 0); a host without parity sends its stop bit (1) there.
      [WLEN8 | 0x06, { parity: 'none' }, 0xa5 | 0x200],
      [0x40, { parity: 'none' }, 0x25], // 7 data bits: the host's 8th data bit (1) passes as stop bit
      [0x40, { parity: 'none', dataBits: 7 }, 0x25],
    ];
    for (const [lcrH, format, dr] of cases) {
      const board = consoleBoard({ lcrH });
      board.console.setFormat(format);
      board.console.send([0xa5]);
      board.clock.advanceUs(200);
      assert.equal(read(board.models.uart0, DR), dr, `LCR_H 0x${lcrH.toString(16)} ${JSON.stringify(format)}`);
    }
  });

  test('RXRIS with FIFOs on: raised when the fill level reaches the IFLS level', () => {
    const board = consoleBoard({ lcrH: WLEN8 | FEN });
    const { uart0 } = board.models;
    write(uart0, IFLS, 0); // RX at 1/8: 4 entries
    board.console.send('abcde');
    board.clock.advanceUs(2 * 86.806 + 85); // three received
    assert.equal(read(uart0, RIS) & RXRIS, 0);
    board.clock.advanceUs(86.806);
    assert.equal(read(uart0, RIS) & RXRIS, RXRIS);
    assert.equal(read(uart0, DR), 0x61);
    assert.equal(read(uart0, RIS) & RXRIS, 0, 'below the level again');
    board.clock.advanceUs(86.806);
    assert.equal(read(uart0, RIS) & RXRIS, RXRIS);
    assert.equal(String.fromCharCode(...[0, 1, 2, 3].map(() => read(uart0, DR) & 0xff)), 'bcde');
    assert.equal(read(uart0, FR) & FR_RXFE, FR_RXFE);
  });

  test('RXIFLSEL: RXRIS at 1/8, 1/4, 1/2, 3/4 and 7/8 of the 32-entry FIFO (the reserved codes act as 7/8)', () => {
    const CHAR_US = 10 * bitUs(67, 52);
    for (const [code, level] of [[0, 4], [1, 8], [2, 16], [3, 24], [4, 28], [5, 28]]) {
      const board = consoleBoard({ lcrH: WLEN8 | FEN });
      const { uart0 } = board.models;
      write(uart0, IFLS, (code << 3) | 2);
      assert.equal(read(uart0, IFLS), (code << 3) | 2);
      board.console.send('x'.repeat(level));
      board.clock.advanceUs((level - 2) * CHAR_US + 85);
      assert.equal(read(uart0, RIS) & RXRIS, 0, `code ${code}: ${level - 1} entries`);
      board.clock.advanceUs(CHAR_US);
      assert.equal(read(uart0, RIS) & RXRIS, RXRIS, `code ${code}: ${level} entries`);
    }
  });

  test('TXIFLSEL: TXRIS as the transmit FIFO drains to 1/8, 1/4, 1/2, 3/4 and 7/8 of its 32 entries', () => {
    const CHAR_US = 10 * bitUs(67, 52);
    for (const [code, level] of [[0, 4], [1, 8], [2, 16], [3, 24], [4, 28]]) {
      const board = consoleBoard({ lcrH: WLEN8 | FEN });
      const { uart0 } = board.models;
      write(uart0, IFLS, code | (2 << 3));
      for (let i = 0; i < 32; i++) write(uart0, DR, 0x41 + (i % 26));
      // One character went straight into the shifter; each frame's end takes the next.
      const frames = 31 - level;
      board.clock.advanceUs(frames * CHAR_US - 1);
      assert.equal(read(uart0, RIS) & TXRIS, 0, `code ${code}: ${level + 1} entries left`);
      board.clock.advanceUs(2);
      assert.equal(read(uart0, RIS) & TXRIS, TXRIS, `code ${code}: ${level} entries left`);
    }
  });

  describe('receive timeout: RTRIS after 32 bit periods of silence with data in the FIFO', () => {
    const RT = 1 << 6;
    const BIT_US = bitUs(67, 52); // 8.68 µs at 115200
    // The first character is stored at the middle of its stop bit, 9.5 bit periods after its start.
    const STORED_US = 9.5 * BIT_US;
    const cases = [
      { name: 'one character, fewer than the RX level: raised 32 bit periods after it', then: null },
      { name: 'cleared by ICR', then: 'icr' },
      { name: 'cleared by reading the FIFO empty', then: 'read' },
    ];
    for (const { name, then } of cases) {
      test(name, () => {
        const board = consoleBoard({ lcrH: WLEN8 | FEN });
        const { uart0 } = board.models;
        write(uart0, IMSC, RT | RXRIS);
        board.console.send('k');
        board.clock.advanceUs(STORED_US + 32 * BIT_US - 1);
        assert.equal(read(uart0, RIS) & (RT | RXRIS), 0, 'nothing before the 32nd bit period');
        assert.ok(!board.irqs.get(20));
        board.clock.advanceUs(2);
        assert.equal(read(uart0, RIS) & RT, RT);
        assert.equal(read(uart0, MIS), RT);
        assert.equal(board.irqs.get(20), true, 'UART0_IRQ');
        if (then === 'icr') write(uart0, ICR, RT);
        if (then === 'read') assert.equal(read(uart0, DR), 0x6b);
        if (then) {
          assert.equal(read(uart0, RIS) & RT, 0);
          assert.equal(board.irqs.get(20), false);
        }
      });
    }

    test('each new character restarts the count; a partial read leaves it set; an empty FIFO never raises it', () => {
      const board = consoleBoard({ lcrH: WLEN8 | FEN });
      const { uart0 } = board.models;
      board.console.send('ab');
      board.clock.advanceUs(STORED_US + 31 * BIT_US);
      assert.equal(read(uart0, RIS) & RT, 0, 'the second character came 10 bit periods after the first');
      board.clock.advanceUs(12 * BIT_US); // 32 bit periods after the second
      assert.equal(read(uart0, RIS) & RT, RT);
      assert.equal(read(uart0, DR), 0x61);
      assert.equal(read(uart0, RIS) & RT, RT, 'one character still waits');
      assert.equal(read(uart0, DR), 0x62);
      assert.equal(read(uart0, RIS) & RT, 0);
      board.console.send('c');
      board.clock.advanceUs(STORED_US);
      assert.equal(read(uart0, DR), 0x63, 'read at once');
      board.clock.advanceUs(100 * BIT_US);
      assert.equal(read(uart0, RIS) & RT, 0, 'nothing left to time out');
    });
  });

  test('a disabled receiver or one held in reset takes nothing', () => {
    for (const stop of ['rxe', 'held']) {
      const board = consoleBoard();
      const { uart0 } = board.models;
      if (stop === 'rxe') write(uart0, CR, 0x200, ALIAS_CLEAR);
      else uart0.setHeld(true);
      board.console.send('q');
      board.clock.advanceUs(200);
      if (stop === 'held') {
        uart0.setHeld(false);
        setUpUart(uart0);
      } else write(uart0, CR, 0x200, ALIAS_SET);
      assert.equal(read(uart0, FR) & FR_RXFE, FR_RXFE, stop);
      board.console.send('r');
      board.clock.advanceUs(200);
      assert.equal(read(uart0, DR), 0x72, `${stop}: later bytes arrive`);
    }
  });
});
