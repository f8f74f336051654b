// Image loading: ELF with its symbols, UF2 (RP2040 family), Intel HEX, raw BIN, and the
// errors a user gets for files that are not usable.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, it } from 'node:test';
import { Board } from '../src/board.js';
import { parseElf, parseHex, parseUf2, readImageFile, whyNotBootable } from '../src/loader.js';
import { flashImage, ramElf } from './core-asm.js';
import { PROGRAM, hexOf, hexRecord, uf2Of } from './image-fixtures.js';

function tempFile(name, bytes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavu-loader-'));
  const file = path.join(dir, name);
  fs.writeFileSync(file, bytes);
  return file;
}

describe('ELF', () => {
  const { elf } = flashImage(PROGRAM);

  it('keeps the symbol table: functions at their even code address, objects as they are', () => {
    const image = parseElf(elf);
    assert.equal(image.symbols.get('vectors').address, 0x10000100);
    const start = image.symbols.get('_start');
    assert.equal(start.address % 2, 0);
    const board = new Board({ elf });
    assert.equal(board.symbol('_start'), start.address);
    assert.equal(board.read32(board.symbol('vectors') + 4), start.address | 1, 'the vector holds the Thumb address');
    assert.equal(board.symbols.describe(start.address + 2), '_start+0x2');
    assert.throws(() => board.symbol('no_such_symbol'), /'no_such_symbol' is not in the image/);
  });

  it('places initialised data at its load address in flash', () => {
    const image = parseElf(elf);
    const counter = image.symbols.get('counter');
    assert.ok(counter.address >= 0x20000000, 'runs from SRAM');
    const board = new Board({ elf });
    const inFlash = image.segments.find((s) => s.place === 'flash' && s.address !== 0x10000000);
    assert.ok(inFlash, 'a second flash segment holds .data');
    assert.equal(board.read32(inFlash.address), 0x12345678);
  });

  it('an image linked for SRAM starts there in the test mode', () => {
    const ram = ramElf('.thumb_func\n.global _start\n_start:\n  movs r0, #9\n.global end\nend: b end');
    const board = new Board({ elf: ram, startInRam: true });
    assert.equal(board.reg('pc'), parseElf(ram).entry & ~1);
    board.runUntil({ symbol: 'end' }, { timeoutUs: 100 });
    assert.equal(board.reg('r0'), 9);
  });

  const broken = [
    ['a 64-bit ELF', (b) => (b[4] = 2), /64-bit/],
    ['a big-endian ELF', (b) => (b[5] = 2), /big-endian/],
    ['another machine', (b) => (b[18] = 62), /not ARM/],
    ['a truncated file', null, /truncated/],
  ];
  for (const [name, damage, message] of broken) {
    it(`refuses ${name}`, () => {
      let bytes = elf.slice();
      if (damage) damage(bytes);
      else bytes = bytes.subarray(0, 200);
      assert.throws(() => parseElf(bytes), message);
    });
  }
});

describe('UF2', () => {
  const { bin } = flashImage(PROGRAM);

  it('puts every block at its target address, in any order', () => {
    const count = Math.ceil(bin.length / 256);
    const order = [...Array(count).keys()].reverse();
    const board = new Board({ uf2: uf2Of(bin, { order }) });
    assert.deepEqual(board.readBytes(0x10000000, bin.length), bin);
    assert.equal(board.runUntil({ address: board.read32(0x10000104) }, { timeoutUs: 10_000 }).reason, 'address');
  });

  it('skips blocks of other families and blocks not for the main flash', () => {
    const [first] = [uf2Of(bin.subarray(0, 256))];
    const other = uf2Of(bin.subarray(0, 256), { family: 0x12345678 });
    const notMain = uf2Of(bin.subarray(0, 256), { flags: 0x2001 });
    const image = parseUf2(Uint8Array.from([...first, ...other, ...notMain]));
    assert.equal(image.segments.length, 1);
  });

  const broken = [
    ['no RP2040 block', () => uf2Of(bin, { family: 0xada52840 }), /no block for the RP2040.*0xada52840/],
    ['no family ID at all', () => uf2Of(bin, { flags: 0 }), /no family ID/],
    ['a damaged block', () => { const u = uf2Of(bin); u[512 + 508] ^= 1; return u; }, /block 1 .*magic/],
    ['a size that is not whole blocks', () => uf2Of(bin).subarray(0, 700), /multiple of 512/],
    ['a block outside flash', () => { const u = uf2Of(bin); new DataView(u.buffer).setUint32(12, 0x30000000, true); return u; }, /outside flash/],
  ];
  for (const [name, make, message] of broken) {
    it(`refuses ${name}`, () => {
      assert.throws(() => parseUf2(make()), message);
    });
  }
});

describe('BIN', () => {
  it('is the flash contents from 0x10000000', () => {
    const { bin } = flashImage(PROGRAM);
    const board = new Board({ bin });
    assert.deepEqual(board.readBytes(0x10000000, bin.length), bin);
    assert.equal(board.read8(0x10000000 + bin.length), 0xff, 'erased after the image');
  });

  it('refuses more than the 2 MiB flash holds', () => {
    assert.throws(() => new Board({ bin: new Uint8Array(2 * 1024 * 1024 + 1) }), /holds 2097152/);
  });
});

describe('Intel HEX', () => {
  const { bin } = flashImage(PROGRAM);

  it('places the data records at their extended addresses and takes the start address', () => {
    const image = parseHex(hexOf(bin, { entry: 0x100000f1 }));
    assert.equal(image.kind, 'hex');
    assert.equal(image.entry, 0x100000f1);
    assert.deepEqual(
      image.segments.map((s) => [s.address, s.place, s.data.length]),
      [[0x10000000, 'flash', bin.length]],
      'contiguous records make one segment',
    );
    const board = new Board({ image });
    assert.deepEqual(board.readBytes(0x10000000, bin.length), bin);
  });

  it('keeps a gap between records as two segments, reads 03 start addresses and stops at the end record', () => {
    const text = [
      hexRecord(0x04, 0, [0x20, 0x00]),
      hexRecord(0x00, 0x0000, [1, 2, 3, 4]),
      hexRecord(0x00, 0x0100, [5, 6]),
      hexRecord(0x03, 0, [0x20, 0x00, 0x01, 0x23]), // CS:IP 2000:0123 is 0x20123
      hexRecord(0x01, 0),
      ':garbage after the end is not read',
    ].join('\n');
    const image = parseHex(Buffer.from(text));
    assert.equal(image.entry, 0x20123);
    assert.deepEqual(
      image.segments.map((s) => [s.address, s.place, [...s.data]]),
      [
        [0x20000000, 'sram', [1, 2, 3, 4]],
        [0x20000100, 'sram', [5, 6]],
      ],
    );
  });

  const built = fileURLToPath(new URL('../../build/fw/periph_timer_periodic', import.meta.url));
  it('reads the build\'s .hex to the same flash bytes as its .bin', { skip: !fs.existsSync(`${built}.hex`) && 'build/fw/ has no .hex; run ./kavu build' }, () => {
    const image = readImageFile(`${built}.hex`);
    const flat = Buffer.concat(image.segments.map((s) => s.data));
    assert.equal(image.segments[0].address, 0x10000000);
    assert.deepEqual(flat, fs.readFileSync(`${built}.bin`));
  });

  const lines = hexOf(bin).toString().trim().split('\r\n');
  const broken = [
    ['a wrong checksum', () => [lines[0], lines[1].slice(0, -2) + '00', ...lines.slice(2)], /line 2: checksum 0x00 is wrong \(0x[0-9a-f]{2} expected\); the file is damaged/],
    ['a missing end-of-file record', () => lines.slice(0, -1), /no end-of-file record \(:00000001FF\); the file is truncated/],
    ['a record that is not hexadecimal', () => [lines[0], ':10zz', ...lines.slice(1)], /line 2: a record is ":" and an even number/],
    ['a count that does not match the record', () => [lines[0], lines[1].replace(/^:10/, ':11'), ...lines.slice(2)], /line 2: the record says 17 data bytes but holds 16/],
    ['an unknown record type', () => [hexRecord(0x07, 0, [1]), ...lines], /line 1: record type 0x07 is not one of 00..05/],
    ['a line that is not a record', () => [lines[0], 'hello', ...lines.slice(1)], /line 2: a record starts with ":"/],
    ['data outside flash and SRAM', () => [hexRecord(0x00, 0x0010, [1, 2]), hexRecord(0x01, 0)], /at 0x00000010 \(2 bytes\) lies outside flash/],
    ['a 02 segment base under 1 MiB, outside flash', () => [hexRecord(0x02, 0, [0x20, 0x00]), hexRecord(0x00, 0x0004, [1]), hexRecord(0x01, 0)], /at 0x00020004 \(1 bytes\) lies outside flash/],
    ['a base record of the wrong length', () => [hexRecord(0x04, 0, [0x10]), ...lines.slice(1)], /line 1: a type 04 record holds 2 data bytes, not 1/],
    ['no data at all', () => [hexRecord(0x01, 0)], /it has no data records/],
  ];
  for (const [name, make, message] of broken) {
    it(`refuses ${name}`, () => {
      assert.throws(() => parseHex(Buffer.from(make().join('\n'))), message);
    });
  }
});

describe('files', () => {
  const { elf, bin } = flashImage(PROGRAM);

  it('recognises the format by content, whatever the name', () => {
    const board = Board.fromFile(tempFile('firmware.bin', elf));
    assert.equal(board.image.kind, 'elf');
    assert.equal(readImageFile(tempFile('firmware.uf2', uf2Of(bin))).kind, 'uf2');
    assert.equal(readImageFile(tempFile('firmware.bin', bin)).kind, 'bin');
    assert.equal(readImageFile(tempFile('firmware.txt', hexOf(bin))).kind, 'hex');
  });

  it('refuses a file of no known kind that is not named .bin, naming the kinds it takes', () => {
    for (const name of ['firmware.img', 'firmware', 'firmware.BIN.old']) {
      assert.throws(() => readImageFile(tempFile(name, bin)), /is none of the image kinds the board loads: ELF \(\.elf\), UF2 \(\.uf2\), Intel HEX \(\.hex\) or a raw flash image \(\.bin\)/);
    }
  });

  it('says what to do about a missing file, a misnamed one or an empty one', () => {
    assert.throws(() => Board.fromFile('/nonexistent/x.elf'), /no such file; build it first/);
    for (const ext of ['.elf', '.uf2', '.hex']) {
      assert.throws(() => readImageFile(tempFile(`x${ext}`, bin)), new RegExp(`named \\${ext} but does not start like one`));
    }
    assert.throws(() => readImageFile(tempFile('x.bin', new Uint8Array(0))), /the image file is empty; build it/);
  });

  it('tells an image linked for SRAM, which cannot boot from flash, from a flash image', () => {
    assert.equal(whyNotBootable(parseElf(elf)), null);
    assert.match(whyNotBootable(parseElf(ramElf(PROGRAM))), /linked to run from SRAM \(0x20000000\), and the chip boots from flash; link it for flash at 0x10000000/);
  });
});
