// UART0 and its serial line on the emulated board, driven by small Thumb
// programs on the core: the program brings the clocks up to 125 MHz from the
// crystal and the system PLL, releases the blocks it needs from reset, routes
// the pins and sets the UART up, then sends or receives bytes by polling, as
// the firmware's driver does.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Board } from '../src/index.js';
import { UART_LIB, ramElf, ramProgram } from './core-asm.js';

const PROGRAM = String.raw`
    .global _start, sent, done, rx
    .thumb_func
_start:
    @ crystal on, clk_ref from it
    ldr r0, =0x40024000
    movs r1, #47
    str r1, [r0, #0x0c]         @ XOSC STARTUP
    ldr r1, =0x00fabaa0
    str r1, [r0, #0x00]         @ XOSC CTRL: enable, 1-15 MHz
1:  ldr r1, [r0, #0x04]
    lsrs r1, r1, #31            @ STABLE
    beq 1b
    ldr r0, =0x40008000
    movs r1, #2
    str r1, [r0, #0x30]         @ CLK_REF_CTRL: xosc
1:  ldr r1, [r0, #0x38]
    cmp r1, #4
    bne 1b
    @ system PLL: 12 MHz x 125 / 6 / 2 = 125 MHz
    ldr r1, =(1 << 12)
    bl unreset
    ldr r0, =0x40028000
    movs r1, #1
    str r1, [r0, #0x0]          @ CS: REFDIV 1
    movs r1, #125
    str r1, [r0, #0x8]          @ FBDIV_INT
    ldr r2, =0x4002b004         @ PWR, clear alias
    movs r1, #0x21
    str r1, [r2]                @ power up: PD, VCOPD
1:  ldr r1, [r0, #0x0]
    lsrs r1, r1, #31            @ LOCK
    beq 1b
    ldr r1, =((6 << 16) | (2 << 12))
    str r1, [r0, #0xc]          @ PRIM
    movs r1, #0x08
    str r1, [r2]                @ POSTDIVPD
    ldr r0, =0x40008000
    movs r1, #1
    str r1, [r0, #0x3c]         @ CLK_SYS_CTRL: aux, pll_sys
1:  ldr r1, [r0, #0x44]
    cmp r1, #2
    bne 1b
    ldr r1, =0x800
    str r1, [r0, #0x48]         @ CLK_PERI_CTRL: enable, clk_sys
    ldr r1, =((1 << 5) | (1 << 8) | (1 << 22))
    bl unreset                  @ io_bank0, pads_bank0, uart0
.if ROUTE
    ldr r0, =0x4001c000
    movs r1, #0
    str r1, [r0, #0x04]         @ pad GPIO0: output enabled
    movs r1, #0x4a
    str r1, [r0, #0x08]         @ pad GPIO1: input, pull-up, Schmitt
    ldr r0, =0x40014000
    movs r1, #2
    str r1, [r0, #0x04]         @ GPIO0_CTRL: UART
    str r1, [r0, #0x0c]         @ GPIO1_CTRL: UART
.endif
    ldr r0, =0x40034000
    ldr r1, =IBRD
    str r1, [r0, #0x24]
    ldr r1, =FBRD
    str r1, [r0, #0x28]
    ldr r1, =LCRH
    str r1, [r0, #0x2c]         @ latches the divisors
    ldr r1, =0x301
    str r1, [r0, #0x30]         @ UARTEN, TXE, RXE
.if RX
    ldr r3, =0x20020000         @ every DR value read goes here
rx: movs r4, #0x10              @ RXRIS
1:  ldr r2, [r0, #0x3c]
    tst r2, r4
    beq 1b
    ldr r2, [r0, #0x00]
    str r2, [r3]
    adds r3, #4
    b rx
.else
    ldr r3, =message
tx: ldrb r1, [r3]
    cmp r1, #0
    beq done
    str r1, [r0, #0x00]         @ DR
    movs r4, #0x20              @ TXRIS: the byte has left the holding register
1:  ldr r2, [r0, #0x3c]
    tst r2, r4
    beq 1b
    .thumb_func
sent:
    adds r3, #1
    b tx
.endif
    .thumb_func
done:
    b done

    @ r1: RESETS bits to release; waits for RESET_DONE
    .thumb_func
unreset:
    ldr r2, =0x4000f000
    str r1, [r2]
    ldr r2, =0x4000c008
1:  ldr r3, [r2]
    ands r3, r1
    cmp r3, r1
    bne 1b
    bx lr

    .ltorg
message:
    .asciz "Hi!"
`;

/** The program for SRAM with the given settings, as an ELF. */
function build({ ibrd = 67, fbrd = 52, lcrH = 0x60, route = true, rx = false } = {}) {
  const settings = { IBRD: ibrd, FBRD: fbrd, LCRH: lcrH, ROUTE: route ? 1 : 0, RX: rx ? 1 : 0 };
  return ramElf(Object.entries(settings).map(([k, v]) => `    .equ ${k}, ${v}\n`).join('') + PROGRAM);
}

// The programs end spinning (or keep polling); give the line time to finish.
const settle = (board) => board.runFor(board.nanos + 300_000);

const boardFor = (settings) => new Board({ elf: build(settings), startInRam: true });

describe('UART0 on the emulated board', () => {
  test('one byte at 115200 8N1 leaves in 86.8 µs; TXRIS tells the core when the holding register is free', () => {
    const board = boardFor();
    const sentAt = [];
    for (let i = 0; i < 3; i++) sentAt.push(board.runUntil({ symbol: 'sent' }, { timeoutUs: 5000 }).micros);
    board.runUntil({ symbol: 'done' });
    settle(board);
    assert.equal(board.console.text, 'Hi!');
    const starts = board.console.bytes.map((b) => b.startUs);
    assert.ok(board.console.bytes.every((b) => !b.error));
    // The first byte went straight to the shifter; each next one waited for the one before.
    assert.ok(sentAt[0] - starts[0] < 0.2, `first TXRIS ${sentAt[0] - starts[0]} µs after the write`);
    for (let i = 1; i < 3; i++) {
      assert.ok(Math.abs(starts[i] - starts[i - 1] - 86.8) < 0.05, `frame ${i} started ${starts[i] - starts[i - 1]} µs later`);
      assert.ok(Math.abs(sentAt[i] - starts[i]) < 0.2, `TXRIS ${i} as frame ${i - 1} ended`);
    }
  });

  test('a wrong divisor garbles what the host reads', () => {
    const board = boardFor({ ibrd: 60 }); // about 130 kBd against the host's 115200
    board.runUntil({ symbol: 'done' }, { timeoutUs: 5000 });
    settle(board);
    const { text, bytes } = board.console;
    assert.ok(text !== 'Hi!' || bytes.some((b) => b.error), `host read ${JSON.stringify(bytes)}`);
  });

  test('with the pins not routed to the UART nothing reaches the host', () => {
    const board = boardFor({ route: false });
    const done = board.runUntil({ symbol: 'done' }, { timeoutUs: 5000 }).micros;
    settle(board);
    assert.equal(board.console.text, '');
    // The UART still sent the bytes at line rate, to an unconnected pin.
    const routed = boardFor();
    assert.ok(Math.abs(routed.runUntil({ symbol: 'done' }, { timeoutUs: 5000 }).micros - done) < 1);
  });

  test('received bytes reach DR with their error flags: a parity error shows as PE', () => {
    const board = boardFor({ rx: true, lcrH: 0x66 }); // 8E1
    board.console.setFormat({ parity: 'even' });
    board.runUntil({ symbol: 'rx' }, { timeoutUs: 5000 });
    board.console.sendWithError(0x5a, 'parity');
    board.console.send('k');
    settle(board);
    assert.equal(board.console.pendingInput, false);
    const got = [0, 4, 8].map((i) => board.read32(0x20020000 + i));
    assert.deepEqual(got, [0x5a | 0x200, 0x6b, 0]);
  });
});

// Short input read by the interrupt handler: FIFOs on, RX at its reset level
// (1/2, 16 characters), the handler echoing each character plus one until the
// receive FIFO is empty. Fewer characters than the level arrive only through
// the receive timeout.
function echoBoard(imsc) {
  return new Board({
    elf: ramProgram(`
.thumb_func
.global main
main:
  bl uart_init
  ldr r0, =0x40034000
  movs r1, #0x70
  str r1, [r0, #0x2c]          @ LCR_H: 8 bits, FIFOs on
  movs r1, #${imsc}
  str r1, [r0, #0x38]          @ IMSC
  cpsie i
1:wfi
  b 1b
.thumb_func
.global irq_handler
irq_handler:
  ldr r1, =0x40034000
1:ldr r2, [r1, #0x18]          @ FR: RXFE?
  movs r3, #0x10
  tst r2, r3
  bne 2f
  ldr r0, [r1]
  adds r0, #1
  uxtb r0, r0
  str r0, [r1]
  b 1b
2:bx lr
  .ltorg
${UART_LIB}`),
    startInRam: true,
  });
}

describe('UART0 receive timeout, by an interrupt handler on the core', () => {
  const BIT_US = 1e6 / 115200;
  for (const [name, imsc, echo] of [['RX and RT enabled: the three characters come back', 0x50, 'bcd'], ['RX alone: three characters stay below the level, unread', 0x10, '']]) {
    test(name, () => {
      const board = echoBoard(imsc);
      board.runFor(board.nanos + 1e6);
      const from = board.micros;
      board.console.send('abc');
      board.runFor(board.nanos + 3e6);
      assert.equal(board.console.text, echo);
      if (echo) {
        // The third character is stored in the middle of its stop bit; 32 bit periods later the handler runs.
        const due = 2 * 10 * BIT_US + 9.5 * BIT_US + 32 * BIT_US;
        const at = board.console.bytes[0].startUs - from;
        assert.ok(at >= due && at < due + 20, `the echo began ${at.toFixed(1)} µs after the input, due at ${due.toFixed(1)}`);
      }
    });
  }
});
