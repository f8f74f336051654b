// The boot path: the boot block run by the stand-in ROM, a refused or broken
// boot block, flash before the SSI serves reads, and the boot ROM option.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, it } from 'node:test';
import { Board } from '../src/board.js';
import { flashImage, ramProgram, VECTORS, HANDLERS } from './core-asm.js';

const STORE = 0x20030000;

function ramBoard(source) {
  return new Board({ elf: ramProgram(source), startInRam: true });
}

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
