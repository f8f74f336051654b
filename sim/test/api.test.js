// The test API: runUntil and its targets, registers, memory, debugger-style
// calls into a running image, interrupts, the console.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Board, CORE_REGISTERS } from '../src/index.js';
import { flashImage, HANDLERS, UART_LIB, VECTORS } from './core-asm.js';

// Prints "ready\n", then counts in `counter` forever (with r4..r7 in use),
// echoing any received byte and printing "tick\n" every 256 counts.
const { elf } = flashImage(`
${VECTORS}
.thumb_func
.global _start
_start:
  bl uart_init
  adr r0, ready
  bl puts
  ldr r4, =counter
  movs r5, #0
  ldr r6, =0x40034018          @ UART0 FR
  movs r7, #0x10               @ RXFE
.global loop
loop:
  adds r5, #1
  str r5, [r4]
  ldr r0, [r6]
  tst r0, r7
  bne 1f
  ldr r0, =0x40034000
  ldr r0, [r0]
  uxtb r0, r0
  bl putc
1:lsls r0, r5, #24
  bne loop
  adr r0, tick
  bl puts
  b loop
  .ltorg
.align 2
ready: .asciz "ready\\n"
.align 2
tick: .asciz "tick\\n"
.align 2
.thumb_func
.global add3
add3:
  adds r0, r1
  adds r0, r2
  bx lr
.thumb_func
.global add3_twice
add3_twice:
  push {r4, lr}
  bl add3
  lsls r0, #1
  pop {r4, pc}
.thumb_func
.global forever
forever:
  b forever
.thumb_func
.global crash
crash:
  udf #0
${HANDLERS}
${UART_LIB}
.data
.global counter
counter: .word 0
`);

// Through the stand-in whatever KAVU_BOOTROM says: the time-out test counts from its entry.
// The fixture runs on the ring oscillator with the ROM's standard-SPI reads,
// where each cold line of flash costs some 90 µs; these tests are about the
// board's interface, not about timing, so the XIP miss charge is off.
const fresh = () => new Board({ elf, bootrom: null, xipMissCharges: false });

describe('runUntil', () => {
  it('{ symbol } stops before the instruction; asked again it runs to the next time there', () => {
    const board = fresh();
    const first = board.runUntil({ symbol: 'loop' }, { timeoutUs: 10_000 });
    assert.deepEqual([first.reason, first.pc], ['symbol', board.symbol('loop')]);
    const count = board.read32('counter');
    board.runUntil({ symbol: 'loop' }, { timeoutUs: 10_000 });
    assert.equal(board.read32('counter'), count + 1);
    assert.ok(board.micros > first.micros);
  });

  it('{ address } is the same by number', () => {
    const board = fresh();
    const result = board.runUntil({ address: board.symbol('loop') | 1 }, { timeoutUs: 10_000 });
    assert.deepEqual([result.reason, result.pc], ['address', board.symbol('loop')]);
  });

  it('{ text } waits for an occurrence that ends after the run began', () => {
    const board = fresh();
    const first = board.runUntil({ text: 'tick\n' }, { timeoutUs: 100_000 });
    assert.equal(first.reason, 'text');
    assert.ok(board.console.text.endsWith('tick\n'), 'stops as the text completes');
    const second = board.runUntil({ text: 'tick\n' }, { timeoutUs: 100_000 });
    assert.ok(second.micros > first.micros);
    assert.equal(board.console.text.split('tick\n').length - 1, 2);
  });

  it('times out with where the core is, the emulated time and the console output', () => {
    const board = fresh();
    const end = (board.micros + 2000).toFixed(1); // the board starts once the boot ROM is done
    assert.throws(
      () => board.runUntil({ symbol: 'add3' }, { timeoutUs: 2000 }),
      (e) => {
        assert.match(e.message, /symbol add3: not reached within 2000 µs/);
        assert.match(e.message, /pc 0x[0-9a-f]{8} \((loop|putc|puts|_start)\+?[0-9a-fx]*\)/);
        assert.ok(e.message.includes(`after ${end} µs`), e.message);
        assert.match(e.message, /the console last showed: "ready\\n/);
        return true;
      },
    );
  });

  it('refuses a target it does not know, a symbol not in the image, a bad timeout', () => {
    const board = fresh();
    assert.throws(() => board.runUntil({}), /needs a target/);
    assert.throws(() => board.runUntil({ symbol: 'nope' }), /'nope' is not in the image/);
    assert.throws(() => board.runUntil({ idle: true }, { timeoutUs: -1 }), /timeoutUs must be a positive/);
  });
});

describe('registers', () => {
  it('every core register can be written and read back', () => {
    const board = fresh();
    board.runUntil({ symbol: 'loop' }, { timeoutUs: 10_000 });
    const values = {
      r0: 0x01020304, r1: 0xfffffffe, r2: 2, r3: 3, r4: 4, r5: 5, r6: 6, r7: 7, r8: 8, r9: 9, r10: 10, r11: 11, r12: 12,
      lr: 0x10000201, pc: 0x10000200, xpsr: 0xf1000000, msp: 0x20041000, psp: 0x20030000, primask: 1, control: 0, sp: 0x20040ff8,
    };
    for (const name of CORE_REGISTERS) {
      board.setReg(name, values[name]);
      assert.equal(board.reg(name), values[name], name);
    }
    assert.equal(board.reg('sp'), values.msp, 'sp is the main stack pointer in thread mode with CONTROL.SPSEL 0');
  });

  it('CONTROL.SPSEL switches sp to the process stack; pc drops the Thumb bit', () => {
    const board = fresh();
    board.setReg('psp', 0x20030000);
    board.setReg('control', 2);
    assert.equal(board.reg('sp'), 0x20030000);
    board.setReg('pc', 0x10000301);
    assert.equal(board.reg('pc'), 0x10000300);
    assert.throws(() => board.reg('r13'), /unknown core register 'r13'; use one of r0/);
  });
});

describe('memory and peripheral registers', () => {
  it('reads and writes memory in every width, little-endian, by address or symbol', () => {
    const board = fresh();
    board.write32(0x20001000, 0x11223344);
    assert.equal(board.read8(0x20001000), 0x44);
    assert.equal(board.read16(0x20001002), 0x1122);
    board.write16(0x20001001, 0xaabb);
    assert.equal(board.read32(0x20001000), 0x11aabb44);
    board.write8('counter', 0x7f);
    assert.equal(board.read32('counter'), 0x7f);
    board.writeBytes(0x20002000, [1, 2, 3, 4, 5]);
    assert.deepEqual([...board.readBytes(0x20002000, 5)], [1, 2, 3, 4, 5]);
  });

  it('reads peripheral registers by address and says what is wrong with a bad one', () => {
    const board = fresh();
    assert.equal(board.read32(0xe000ed00), 0x410cc601);
    assert.equal(board.read32(0x40034018) & 0x90, 0x90, 'UART0 FR after reset: TXFE, RXFE');
    assert.throws(() => board.read32(0x30000000), /no device answers at 0x30000000/);
    assert.throws(() => board.read32(0x40034002), /must be word aligned/);
  });
});

describe('call', () => {
  it('runs a function inside the running image and restores the core', () => {
    const board = fresh();
    board.runUntil({ symbol: 'loop' }, { timeoutUs: 10_000 });
    const before = CORE_REGISTERS.map((r) => board.reg(r));
    assert.equal(board.call('add3', [1, 2, 3]), 6);
    assert.equal(board.call('add3_twice', [10, 20, 0x7fffffff]), (2 * (30 + 0x7fffffff)) >>> 0);
    assert.deepEqual(CORE_REGISTERS.map((r) => board.reg(r)), before);
    const count = board.read32('counter');
    board.runUntil({ symbol: 'loop' }, { timeoutUs: 10_000 });
    assert.equal(board.read32('counter'), count + 1, 'the image goes on where it was');
  });

  it('reports a function that does not return, and leaves the core as it was', () => {
    const board = fresh();
    board.runUntil({ symbol: 'loop' }, { timeoutUs: 10_000 });
    const pc = board.reg('pc');
    assert.throws(() => board.call('forever', [], { timeoutUs: 100 }), /call forever did not return within 100 µs; the core is at pc 0x[0-9a-f]+ \(forever\)/);
    assert.equal(board.reg('pc'), pc);
    assert.throws(() => board.call('crash'), /call crash stopped: halted/);
    assert.equal(board.reg('pc'), pc);
    assert.throws(() => board.call('add3', [1, 2, 3, 4, 5]), /at most four arguments/);
  });
});

describe('interrupts and console', () => {
  it('rejects interrupt lines the NVIC does not have', () => {
    const board = fresh();
    assert.throws(() => board.pendIrq(32), /lines 0\.\.31/);
    assert.throws(() => board.setIrq(-1, true), /lines 0\.\.31/);
  });

  it('bytes sent to the console reach the image at line rate', () => {
    const board = fresh();
    board.runUntil({ text: 'ready\n' }, { timeoutUs: 10_000 });
    const start = board.micros;
    const shown = board.console.text.length;
    board.console.send('xy');
    board.runUntil({ text: 'xy' }, { timeoutUs: 10_000 });
    assert.equal(board.console.text.slice(shown).replace(/tick\n/g, ''), 'xy');
    // The 'y' frame follows the whole 'x' frame; each receiver takes a
    // character at the middle of its stop bit, 9.5 bits into the frame: the
    // echo of 'y' is seen 10 + 9.5 + 9.5 bit times after sending began.
    const bitUs = 1e6 / 115200;
    assert.ok(board.micros - start >= 29 * bitUs, `${board.micros - start} µs`);
  });
});
