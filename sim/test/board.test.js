// The board as a whole: emulated time, sleeping, idle and halted for good,
// run errors, the boot path, and the memory map as the core sees it.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, it } from 'node:test';
import { Board, ROSC_HZ } from '../src/board.js';
import { flashImage, ramProgram, UART_LIB, VECTORS, HANDLERS } from './core-asm.js';

const CLK_SYS_DIV = 0x40008040;
const STORE = 0x20030000;


function ramBoard(source) {
  return new Board({ elf: ramProgram(source), startInRam: true });
}

describe('emulated time', () => {
  it('the cycle time follows clk_sys, and time stays continuous across a change', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =${CLK_SYS_DIV}
  ldr r1, =0x200               @ clk_sys = clk_ref / 2
.global before
before:
  str r1, [r0]
.global after
after:
  movs r2, #200
1:subs r2, #1
  bne 1b
.global later
later:
  b later
  .ltorg`);
    const slow = 1e9 / ROSC_HZ;
    assert.equal(board.cycleNanos, slow);
    board.runUntil({ symbol: 'before' }, { timeoutUs: 1000 });
    const t0 = board.nanos;
    const c0 = board.cycles;
    board.runUntil({ symbol: 'after' }, { timeoutUs: 1000 });
    assert.equal(board.cycleNanos, 2 * slow);
    const t1 = board.nanos;
    const c1 = board.cycles;
    const storeNanos = t1 - t0;
    assert.ok(storeNanos >= (c1 - c0) * slow - 1e-6 && storeNanos <= (c1 - c0) * 2 * slow + 1e-6, 'no jump at the change');
    board.runUntil({ symbol: 'later' }, { timeoutUs: 1000 });
    assert.ok(Math.abs(board.nanos - t1 - (board.cycles - c1) * 2 * slow) < 1e-6);
  });

  it('a sleeping core skips to the next alarm, never past it, and executes nothing meanwhile', () => {
    const board = ramBoard(`
.thumb_func
main:
  cpsid i
  movs r4, #0
1:wfi
  adds r4, #1
  b 1b`);
    const due = 1_234_567; // ns
    let seen = null;
    board.clock.createAlarm(() => {
      seen = { nanos: board.nanos, cycles: board.cycles };
    }).schedule(due);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 10_000 }).reason, 'idle');
    assert.equal(seen.nanos, due, 'the callback reads its own due time');
    const period = board.cycleNanos;
    assert.ok(seen.cycles * period >= due && (seen.cycles - 1) * period < due, 'first cycle at or after the due time');
    assert.equal(board.reg('r4'), 0, 'the WFI never ended');
  });

  it('an alarm that raises an interrupt wakes the core at that moment', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =0xe000e100
  ldr r1, =(1 << 26)
  str r1, [r0]
1:wfi
  b 1b
  .ltorg`);
    let cyclesAtAlarm = 0;
    board.clock.createAlarm(() => {
      cyclesAtAlarm = board.cycles;
      board.setIrq(26, true);
    }).schedule(500_000);
    board.runUntil({ symbol: 'irq_handler' }, { timeoutUs: 10_000 });
    assert.equal(board.cycles, cyclesAtAlarm + 15);
  });

  it('an alarm scheduled from a callback keeps the exact period although execution overshoots', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =0x20001000
1:ldm r0!, {r1, r2, r3, r4, r5, r6, r7}   @ eight cycles each, so deadlines are overshot
  subs r0, #28
  b 1b
  .ltorg`);
    const times = [];
    const period = 1001; // ns: not a multiple of the cycle time
    const alarm = board.clock.createAlarm(() => {
      times.push(board.nanos);
      if (times.length < 20) alarm.schedule(period);
    });
    alarm.schedule(period);
    assert.throws(() => board.runUntil({ idle: true }, { timeoutUs: 100 }), /not reached within 100 µs/);
    assert.deepEqual(times, times.map((_, i) => (i + 1) * period));
  });
});

describe('the end of a run', () => {
  it('idle for good: asleep with nothing scheduled that could wake it', () => {
    const board = ramBoard(`
.thumb_func
main:
1:wfi
  b 1b`);
    let fired = false;
    board.clock.createAlarm(() => {
      fired = true;
    }).schedule(5e6);
    const result = board.runUntil({ idle: true }, { timeoutUs: 100_000 });
    assert.equal(result.reason, 'idle');
    assert.ok(fired, 'time moved on to the last event first');
    assert.ok(result.micros >= 5000 && result.micros < 5100);
  });

  it('halted for good (masked branch to itself) only once the console has shown everything', () => {
    const board = new Board({
      elf: flashImage(`
${VECTORS}
.thumb_func
.global _start
_start:
  bl uart_init
  adr r0, bye
  bl puts
  cpsid i
.global off
off:
  b off
.align 2
bye: .asciz "*** halted.\\n\\n"
.align 2
${HANDLERS}
${UART_LIB}`).elf,
    });
    const result = board.runUntil({ idle: true }, { timeoutUs: 100_000 });
    assert.equal(result.reason, 'halted');
    assert.equal(result.pc, board.symbol('off'));
    assert.equal(board.console.text, '*** halted.\n\n');
  });

  it('a lockup ends the run once the console has shown what was on its way', () => {
    const board = new Board({
      elf: flashImage(`
${VECTORS}
.thumb_func
.global _start
_start:
  bl uart_init
  adr r0, last
  bl puts
  udf #0
.align 2
last: .asciz "Inside isr -13\\n"
.align 2
${HANDLERS.replace('hard_fault: b .', 'hard_fault: bkpt #0')}
${UART_LIB}`).elf,
    });
    const result = board.runUntil({ idle: true }, { timeoutUs: 100_000 });
    assert.equal(result.reason, 'lockup');
    assert.equal(result.pc, board.symbol('hard_fault'));
    assert.equal(board.console.text, 'Inside isr -13\n');
  });

  it('a run error stops the run and every later one', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =0xe000ed0c
  ldr r1, =0x05fa0004           @ AIRCR: VECTKEY, SYSRESETREQ
  str r1, [r0]
  b main
  .ltorg`);
    const first = board.runUntil({ idle: true }, { timeoutUs: 1000 });
    assert.equal(first.reason, 'error');
    assert.match(first.message, /system reset/);
    const again = board.runUntil({ idle: true }, { timeoutUs: 1000 });
    assert.deepEqual([again.reason, again.message], [first.reason, first.message]);
  });
});

describe('boot', () => {
  const program = `
${VECTORS}
.thumb_func
.global _start
_start:
  ldr r0, =0x10000100
  ldr r1, [r0]                  @ flash reads the image
  ldr r2, =0x20000000
  str r1, [r2]
  str r1, [r0]                  @ stores into the XIP window change nothing
  ldr r1, [r0]
  str r1, [r2, #4]
.global booted
booted:
  b booted
  .ltorg
${HANDLERS}`;

  it('the boot ROM runs the boot block, which enters the image through its vector table', () => {
    const board = new Board({ elf: flashImage(program).elf, bootrom: null });
    assert.equal(board.reg('pc'), 0x20041f00, 'the ROM left the core at the boot block copy');
    // As the real ROM leaves the chip: QSPI pins, their pads and TIMER out of reset, about 6.5 ms on.
    assert.equal(board.read32(0x4000c000), 0x01dffdbf);
    assert.ok(Math.abs(board.micros - 6500) < 100, `${board.micros} µs`);
    const result = board.runUntil({ symbol: 'booted' }, { timeoutUs: 1000 });
    assert.equal(result.reason, 'symbol');
    assert.equal(board.read32(0xe000ed08), 0x10000100);
    assert.equal(board.read32(0x20000000), 0x20042000);
    assert.equal(board.read32(0x20000004), 0x20042000);
  });

  it('a boot block with a bad CRC is refused', () => {
    const { bin } = flashImage(program);
    bin[0x10] ^= 1;
    const board = new Board({ bin, bootrom: null });
    const result = board.runUntil({ idle: true }, { timeoutUs: 1000 });
    assert.equal(result.reason, 'refused-boot');
    assert.match(result.message, /CRC/);
    assert.equal(board.cycles, 0);
  });

  it('a boot block that leaves the flash unreadable ends in a lockup that says why', () => {
    const board = new Board({ elf: flashImage(program).elf, bootrom: null });
    // Into the boot block's copy, past its SSI set-up.
    board.runUntil({ address: board.symbol('boot_block_xip_ready') - 0x10000000 + 0x20041f00 }, { timeoutUs: 1000 });
    board.write32(0x18000008, 0); // SSIENR: the block "forgets" to re-enable the SSI
    const result = board.runUntil({ idle: true }, { timeoutUs: 1000 });
    assert.equal(result.reason, 'lockup');
    assert.match(result.message, /flash is not readable at 0x10000000: the SSI is disabled \(SSIENR 0\)/);
  });

  it('while the SSI serves no reads, flash reads 0xFFFFFFFF and code there faults', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =0x10000100
  ldr r1, [r0]
  ldr r0, =${STORE}
  str r1, [r0]
  ldr r2, =0x10000101
  bx r2
  .ltorg`);
    board.writeBytes(0x10000100, [0x00, 0xbf, 0xfe, 0xe7]); // nop; b .
    // Without the boot ROM nothing has set up the SSI.
    board.runUntil({ symbol: 'hard_fault' }, { timeoutUs: 1000 });
    assert.equal(board.read32(STORE), 0xffffffff);
    assert.equal(board.lastFault.kind, 'undefined');
    assert.equal(board.lastFault.pc, 0x10000100);
  });
});

describe('the core sees the memory map', () => {
  it('atomic aliases: XOR, set and clear at +0x1000/+0x2000/+0x3000; alias reads read the register', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =0x4000e004           @ RESETS.WDSEL, set alias
  movs r1, #3
  str r1, [r0]
  ldr r0, =0x4000f004           @ clear alias
  movs r1, #1
  str r1, [r0]
  ldr r0, =0x4000d004           @ XOR alias
  movs r1, #6
  str r1, [r0]
  ldr r0, =0x4000e004
  ldr r1, [r0]
  ldr r0, =${STORE}
  str r1, [r0]
.global done
done:
  b done
  .ltorg`);
    board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
    assert.equal(board.read32(0x4000c004), 0x4); // (3 & ~1) ^ 6
    assert.equal(board.read32(STORE), 0x4);
  });

  it('alias reads read the register, for our blocks and for the package\'s', () => {
    const board = new Board();
    // SYSINFO.CHIP_ID (the package's block), CLK_REF_DIV and PADS_BANK0 GPIO0 (ours).
    for (const address of [0x40000000, 0x40008034, 0x4001c004]) {
      const plain = board.read32(address);
      assert.notEqual(plain, 0, `0x${address.toString(16)} has a non-zero reset value`);
      for (const alias of [0x1000, 0x2000, 0x3000]) {
        assert.equal(board.read32(address + alias), plain, `0x${(address + alias).toString(16)}`);
      }
    }
  });

  it('a byte store to an IO register is replicated over the word', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =0x4000c005           @ RESETS.WDSEL, byte 1
  movs r1, #0x5a
  strb r1, [r0]
.global done
done:
  b done
  .ltorg`);
    board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
    assert.equal(board.read32(0x4000c004), (0x5a5a5a5a & 0x01ffffff) >>> 0); // WDSEL holds 25 bits
  });

  it('the non-striped SRAM alias reaches the same words as the striped map', () => {
    const board = ramBoard(`
.thumb_func
main:
  ldr r0, =0x21010000           @ bank 1, word 0
  ldr r1, =0xaaaa0001
  str r1, [r0]
  ldr r0, =0x21000004           @ bank 0, word 1
  ldr r1, =0xbbbb0004
  str r1, [r0]
.global done
done:
  b done
  .ltorg`);
    board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
    assert.equal(board.read32(0x20000004), 0xaaaa0001);
    assert.equal(board.read32(0x20000010), 0xbbbb0004);
  });

  it('the ROM answers reads and ignores stores', () => {
    const board = ramBoard(`
.thumb_func
main:
  movs r0, #0x40
  ldr r1, [r0]
  str r0, [r0]
  ldr r2, [r0]
.global done
done:
  b done`);
    board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
    assert.equal(board.lastFault, null);
    assert.equal(board.reg('r2'), board.reg('r1'));
  });
});

describe('registers that nothing implements', () => {
  const cases = [
    { why: 'a block that nothing emulates', block: 'XIP_AUX', address: 0x50400000 },
    { why: "an offset that the package's block leaves out", block: 'ADC', address: 0x4004c0fc },
  ];
  const program = (address) => `
.thumb_func
main:
  ldr r0, =${address}
.global load
load:
  ldr r1, [r0]
.global store
store:
  str r0, [r0]
  ldr r2, [r0]                  @ a second read is not named again
.global done
done:
  b done
  .ltorg`;

  for (const c of cases) {
    it(`${c.why} (${c.block}): reads 0, drops writes, and each access is named once with its pc`, () => {
      const board = new Board({ elf: ramProgram(program(c.address)), startInRam: true, quiet: true });
      board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
      assert.equal(board.lastFault, null);
      assert.deepEqual([board.reg('r1'), board.reg('r2')], [0, 0]);
      assert.deepEqual(board.unimplementedAccesses, [
        { address: c.address, block: c.block, kind: 'read', pc: board.symbol('load') },
        { address: c.address, block: c.block, kind: 'write', pc: board.symbol('store') },
      ]);
    });

    it(`${c.why} (${c.block}): with strict on, the first access is an error of the run`, () => {
      const board = new Board({ elf: ramProgram(program(c.address)), startInRam: true, strict: true });
      const result = board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
      assert.equal(result.reason, 'error');
      const hex = `0x${c.address.toString(16).padStart(8, '0')}`;
      assert.match(result.message, new RegExp(`^read of ${hex}, a register of ${c.block} that the emulator does not implement, by the instruction at 0x${board.symbol('load').toString(16).padStart(8, '0')}`));
      assert.equal(board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 }).reason, 'error', 'the board stays stopped');
    });
  }

  it('an address where no block sits is a bus fault, not an unimplemented register', () => {
    const board = new Board({ elf: ramProgram(program(0x40070000)), startInRam: true, strict: true });
    board.runUntil({ symbol: 'hard_fault' }, { timeoutUs: 1000 });
    assert.equal(board.lastFault.pc, board.symbol('load'));
    assert.deepEqual(board.unimplementedAccesses, []);
  });
});

describe('the boot ROM option', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavu-rom-'));
  const shortFile = path.join(dir, 'short.bin');
  fs.writeFileSync(shortFile, new Uint8Array(4096));
  const refusals = [
    { name: 'an image of the wrong size', bootrom: new Uint8Array(100), message: /^bootrom: the boot ROM image given is 100 bytes, but the boot ROM is 16384 \(16 KiB\)/ },
    { name: 'a file of the wrong size', bootrom: shortFile, message: new RegExp(`^bootrom: ${shortFile} is 4096 bytes`) },
    { name: 'a file that is not there', bootrom: path.join(dir, 'none.bin'), message: /^bootrom: cannot read .*none\.bin \(ENOENT\)/ },
    { name: 'neither bytes nor a path', bootrom: 42, message: /^bootrom: give the ROM image as a Uint8Array of 16 KiB or as the path of its file/ },
  ];
  for (const c of refusals) {
    it(`refuses ${c.name}, saying what a ROM image must be`, () => {
      assert.throws(() => new Board({ bootrom: c.bootrom }), (e) => c.message.test(e.message));
    });
  }

  it('comes from KAVU_BOOTROM when the option is not given; null asks for the stand-in', () => {
    const saved = process.env.KAVU_BOOTROM;
    process.env.KAVU_BOOTROM = shortFile;
    try {
      assert.throws(() => new Board(), (e) => e.message.startsWith(`bootrom: ${shortFile} is 4096 bytes`));
      assert.equal(new Board({ bootrom: null }).bootrom, null);
    } finally {
      if (saved === undefined) delete process.env.KAVU_BOOTROM;
      else process.env.KAVU_BOOTROM = saved;
    }
  });

  // A made-up ROM: SP 0x20001000, reset at 0x100 running `code` (halfwords, then literal words).
  function madeUpRom(code, literals = []) {
    const rom = new Uint8Array(0x4000);
    const view = new DataView(rom.buffer);
    view.setUint32(0, 0x20001000, true);
    view.setUint32(4, 0x101, true);
    code.forEach((h, i) => view.setUint16(0x100 + 2 * i, h, true));
    literals.forEach((w, i) => view.setUint32(0x108 + 4 * i, w, true));
    return rom;
  }

  it('a ROM image is what the core reads at 0x00000000, and where it starts', () => {
    const rom = madeUpRom([0xbf30, 0xe7fd]); // 1: wfi; b 1b
    const board = new Board({ bootrom: rom });
    assert.deepEqual([board.read32(0), board.read32(4), board.reg('msp'), board.reg('pc')], [0x20001000, 0x101, 0x20001000, 0x100]);
    const result = board.runUntil({ idle: true }, { timeoutUs: 1000 });
    assert.deepEqual([result.reason, result.pc], ['rom-parked', 0x100]);
    assert.match(result.message, /^the boot ROM parked the core in wfi at 0x00000100: with nothing left that could wake it/);
  });

  // A ROM that turns to the USB controller at once: ldr r0, =USBCTRL; str r0, [r0]; b .
  const usbRom = madeUpRom([0x4801, 0x6000, 0xe7fe], [0x50110000]);
  const usbCases = [
    { flash: 'blank', options: {}, why: /the boot block at the start of flash fails its CRC check/ },
    {
      flash: 'a good boot block',
      options: { elf: flashImage(`${VECTORS}\n.thumb_func\n.global _start\n_start: b .\n${HANDLERS}`).elf },
      why: /BOOTSEL read as pressed/,
    },
  ];
  for (const c of usbCases) {
    it(`code in the ROM reaching the USB controller, with ${c.flash} flash, is the ROM's USB boot path`, () => {
      const board = new Board({ bootrom: usbRom, ...c.options });
      const result = board.runUntil({ idle: true }, { timeoutUs: 1000 });
      assert.deepEqual([result.reason, result.pc], ['rom-parked', 0x102]);
      assert.match(result.message, /^the boot ROM took the USB boot path at 0x00000102: /);
      assert.match(result.message, c.why);
    });
  }
});
