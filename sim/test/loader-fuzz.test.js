// A seeded mutation fuzzer of the image loader: small valid ELF, UF2, Intel
// HEX and BIN images, damaged in many ways, must each either load (and place
// every byte in flash or SRAM) or be refused with one line that says what is
// wrong in the image's own terms, never with an error of the language's own.
// The runner maps every refusal to exit 64 (checked on a few, with the files
// no image is: a character device, a FIFO, a directory, an oversized file).

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, it } from 'node:test';
import { Board } from '../src/board.js';
import {
  detectKind, parseImage, readImageFile, IMAGE_FILE_MAX, FLASH_BASE, FLASH_SIZE, SRAM_BASE, SRAM_SIZE,
} from '../src/loader.js';
import { flashImage } from './core-asm.js';
import { PROGRAM, hexOf, uf2Of } from './image-fixtures.js';
import { randomSource } from '../../target-tests/console_fuzz_model.js';
import { CLI } from './cli-support.js';

const SEED = 0x5eed2327;
const CASES_PER_KIND = 1500;
const DIR = fs.mkdtempSync(path.join(os.tmpdir(), 'kavu-loader-fuzz-'));

/** The console fuzzer's seeded generator, with a pick of one of a list. */
function generator(seed) {
  const { next, below } = randomSource(seed);
  return { next, int: below, pick: (list) => list[below(list.length)] };
}

const { elf: ELF, bin: BIN } = flashImage(PROGRAM);

const SEEDS = { elf: ELF, uf2: uf2Of(BIN), hex: Uint8Array.from(hexOf(BIN)), bin: BIN };
const INTERESTING = [0, 1, 2, 7, 16, 32, 40, 52, 0x7f, 0xff, 0x100, 0xffff, 0x7fffffff, 0x80000000, 0xfffffff0, 0xffffffff];

/** One damaged copy of `seed`. */
function mutate(seed, rng, kind) {
  let bytes = Uint8Array.from(seed);
  const rounds = 1 + rng.int(4);
  for (let r = 0; r < rounds; r++) {
    const view = new DataView(bytes.buffer);
    switch (rng.int(kind === 'hex' ? 8 : 6)) {
      case 0: // a few flipped bits
        for (let i = 1 + rng.int(8); i > 0 && bytes.length; i--) bytes[rng.int(bytes.length)] ^= 1 << rng.int(8);
        break;
      case 1: // a word of a header set to an edge value
        if (bytes.length >= 4) {
          const at = rng.int(Math.min(bytes.length, kind === 'elf' ? 64 : bytes.length) - 3) & ~3;
          view.setUint32(at, rng.pick([...INTERESTING, bytes.length, bytes.length + 1]), true);
        }
        break;
      case 2: // a half-word (counts, entry sizes, indices)
        if (bytes.length >= 2) view.setUint16(rng.int(bytes.length - 1) & ~1, rng.pick(INTERESTING) & 0xffff, true);
        break;
      case 3: // a word anywhere: offsets and sizes of tables further in
        if (bytes.length >= 4) view.setUint32(rng.int(bytes.length - 3) & ~3, rng.pick(INTERESTING), true);
        break;
      case 4: // truncated
        bytes = bytes.slice(0, rng.int(bytes.length + 1));
        break;
      case 5: { // grown by random bytes
        const more = new Uint8Array(1 + rng.int(600)).map(() => rng.int(256));
        const out = new Uint8Array(bytes.length + more.length);
        out.set(bytes);
        out.set(more, bytes.length);
        bytes = out;
        break;
      }
      case 6: { // Intel HEX: a character replaced by another hex digit, a non-digit, a colon or a line end
        if (bytes.length) bytes[rng.int(bytes.length)] = rng.pick([...'0123456789ABCDEFGxz:\n\r '].map((c) => c.charCodeAt(0)));
        break;
      }
      case 7: { // Intel HEX: a line dropped or doubled
        const lines = new TextDecoder('latin1').decode(bytes).split('\n');
        const at = rng.int(lines.length);
        if (rng.int(2)) lines.splice(at, 1);
        else lines.splice(at, 0, lines[at]);
        bytes = new TextEncoder().encode(lines.join('\n'));
        break;
      }
    }
  }
  return bytes;
}

// Errors of the language's own that a refusal must never show.
// The loader's last resort for a fault of the language's own is counted as a
// failure too: every case must be caught by a check of the format.
const RAW_ERROR =
  /DataView|undefined|NaN|Cannot read|is not a function|typed array|out of range|RangeError|TypeError|\[object|Buffer|points outside the file/;

/** Loads `bytes` as the file `name`: 'loaded', or the refusal's message. */
function tryLoad(bytes, name) {
  let image;
  try {
    image = parseImage(detectKind(bytes, name), bytes);
  } catch (e) {
    assert.ok(e instanceof Error, `threw ${e}`);
    return e.message;
  }
  for (const { address, place, data } of image.segments) {
    const [base, size] = place === 'flash' ? [FLASH_BASE, FLASH_SIZE] : [SRAM_BASE, SRAM_SIZE];
    assert.ok(address >= base && address + data.length <= base + size, `segment at ${address.toString(16)} misplaced`);
  }
  return 'loaded';
}

describe('the loader under a seeded mutation fuzzer', () => {
  for (const kind of Object.keys(SEEDS)) {
    it(`${CASES_PER_KIND} damaged ${kind.toUpperCase()} images load or are refused in one line of the image's own terms`, () => {
      const rng = generator(SEED ^ kind.charCodeAt(0));
      const tally = { loaded: 0, refused: 0 };
      for (let n = 0; n < CASES_PER_KIND; n++) {
        const bytes = mutate(SEEDS[kind], rng, kind);
        // now and then under another kind's name, or none
        const name = rng.int(8) === 0 ? rng.pick(['image.elf', 'image.uf2', 'image.hex', 'image.bin', 'image']) : `image.${kind}`;
        const outcome = tryLoad(bytes, name);
        if (outcome === 'loaded') {
          tally.loaded++;
          // every 50th loaded case also goes onto a board
          if (tally.loaded % 50 === 1) new Board({ image: readBack(bytes, name), quiet: true });
          continue;
        }
        tally.refused++;
        if (process.env.KAVU_FUZZ_VERBOSE) (globalThis.shapes ??= new Set()).add(outcome.replace(/\d+|0x[0-9a-f]+/g, 'N'));
        const where = `case ${n} (seed ${SEED}, ${bytes.length} bytes as ${name}): ${JSON.stringify(outcome)}`;
        assert.ok(!outcome.includes('\n'), `more than one line: ${where}`);
        assert.ok(outcome.length < 400, `too long: ${where}`);
        assert.doesNotMatch(outcome, RAW_ERROR, `a raw error: ${where}`);
      }
      if (process.env.KAVU_FUZZ_VERBOSE) console.log(kind, tally, [...(globalThis.shapes ?? [])].join('\n'));
      // any bytes are a raw flash image; the other kinds have structure to break
      if (kind !== 'bin') assert.ok(tally.refused > CASES_PER_KIND / 4, `only ${tally.refused} of ${CASES_PER_KIND} were refused: the mutations are too mild`);
    });
  }

  it('names the section a symbol table links to past the section headers', () => {
    const bytes = Uint8Array.from(ELF);
    const view = new DataView(bytes.buffer);
    const shoff = view.getUint32(32, true);
    const shnum = view.getUint16(48, true);
    const symtab = [...Array(shnum).keys()].find((i) => view.getUint32(shoff + 40 * i + 4, true) === 2);
    view.setUint32(shoff + 40 * symtab + 24, shnum + 2, true);
    assert.equal(
      tryLoad(bytes, 'image.elf'),
      `not a usable ELF image: the symbol table (section ${symtab})'s sh_link names section ${shnum + 2}, past the ${shnum} section headers`,
    );
  });
});

function readBack(bytes, name) {
  const file = path.join(DIR, name);
  fs.writeFileSync(file, bytes);
  return readImageFile(file);
}

describe('files that are not images', () => {
  const fifo = path.join(DIR, 'fifo.elf');
  spawnSync('mkfifo', [fifo]);
  const big = path.join(DIR, 'big.bin');
  fs.closeSync(fs.openSync(big, 'w'));
  fs.truncateSync(big, IMAGE_FILE_MAX + 1); // sparse: nothing is written
  const damaged = path.join(DIR, 'damaged.elf');
  fs.writeFileSync(damaged, ELF.subarray(0, 200));
  const good = path.join(DIR, 'good.elf');
  fs.writeFileSync(good, ELF);

  const cases = [
    { name: 'a character device that never ends', file: '/dev/zero', says: /is a character device, not a regular file/ },
    { name: 'a FIFO with no writer', file: fifo, says: /is a FIFO \(named pipe\), not a regular file/ },
    { name: 'a directory', file: DIR, says: /is a directory, not a regular file/ },
    { name: 'a file over the size bound', file: big, says: new RegExp(`has ${IMAGE_FILE_MAX + 1} bytes, more than the ${IMAGE_FILE_MAX}`) },
    { name: 'a truncated ELF', file: damaged, says: /not a usable ELF image: .* runs past the end of the 200-byte file/ },
    { name: 'a boot ROM that never ends', file: good, rom: '/dev/zero', says: /bootrom: cannot read \/dev\/zero \(it is a character device/ },
  ];
  for (const { name, file, rom, says } of cases) {
    it(`${name}: refused before anything is read, exit 64 with one line`, () => {
      if (file === fifo && !fs.existsSync(fifo)) return; // no mkfifo here
      const args = rom ? [CLI, file, '--bootrom', rom] : [CLI, file];
      const result = spawnSync(process.execPath, args, { timeout: 10_000, encoding: 'latin1', input: '' });
      assert.equal(result.status, 64, result.stderr);
      assert.equal(result.stdout, '');
      const lines = result.stderr.trimEnd().split('\n');
      assert.equal(lines.length, 1, result.stderr);
      assert.match(lines[0], says);
    });
  }
});
