// Reading firmware images: ELF (with its symbol table), UF2, Intel HEX and raw
// flash BIN.
//
// Every loader gives the same result: the bytes to place at their load
// addresses (flash at 0x10000000, or SRAM for an image linked to run from RAM),
// the entry point when the format has one, and the symbols (ELF only).

import fs from 'node:fs';
import path from 'node:path';
import { demangle } from './demangle.js';

export const FLASH_BASE = 0x10000000;
export const FLASH_SIZE = 2 * 1024 * 1024; // the Pico's flash chip
export const SRAM_BASE = 0x20000000;
export const SRAM_SIZE = 0x42000;

export const UF2_FAMILY_RP2040 = 0xe48bff56;
const UF2_MAGIC_START0 = 0x0a324655;
const UF2_MAGIC_START1 = 0x9e5d5157;
const UF2_MAGIC_END = 0x0ab16f30;
const UF2_FLAG_NOT_MAIN_FLASH = 0x00000001;
const UF2_FLAG_FAMILY_ID = 0x00002000;
const UF2_BLOCK = 512;
const UF2_MAX_PAYLOAD = 476;

const ELF_MAGIC = 0x464c457f; // "\x7fELF" read little-endian
const EM_ARM = 40;
const PT_LOAD = 1;
const SHT_SYMTAB = 2;
const SHT_STRTAB = 3;
const STT_OBJECT = 1;
const STT_FUNC = 2;
const STT_SECTION = 3;
const STT_FILE = 4;
const STB_GLOBAL = 1;

const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;

function asBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  throw new TypeError('image data must be a Uint8Array, Buffer or ArrayBuffer');
}

/** Where `length` bytes at `address` go: 'flash', 'sram', or an Error saying why not. */
function placeOf(address, length, what) {
  const end = address + length;
  if (address >= FLASH_BASE && end <= FLASH_BASE + FLASH_SIZE) return 'flash';
  if (address >= SRAM_BASE && end <= SRAM_BASE + SRAM_SIZE) return 'sram';
  throw new Error(
    `${what} at ${hex(address)} (${length} bytes) lies outside flash (${hex(FLASH_BASE)}..${hex(FLASH_BASE + FLASH_SIZE)}) ` +
      `and SRAM (${hex(SRAM_BASE)}..${hex(SRAM_BASE + SRAM_SIZE)}); link the image for the RP2040's memory map`,
  );
}

/**
 * Sorted symbol table with lookups by name (as linked, or as C++ source
 * spells it) and by address. Messages show C++ names demangled.
 */
export class SymbolTable {
  constructor(entries = []) {
    this.byName = new Map();
    this.byReadableName = new Map();
    for (const s of entries) {
      const known = this.byName.get(s.name);
      // A global definition wins over file-local ones of the same name.
      if (!known || (s.global && !known.global)) this.byName.set(s.name, s);
    }
    for (const s of this.byName.values()) {
      s.readable = demangle(s.name) ?? s.name;
      if (s.readable !== s.name && !this.byReadableName.has(s.readable)) this.byReadableName.set(s.readable, s);
    }
    this.sorted = [...this.byName.values()]
      .filter((s) => s.type === STT_FUNC || s.type === STT_OBJECT)
      .sort((a, b) => a.address - b.address);
  }

  get size() {
    return this.byName.size;
  }

  get(name) {
    return this.byName.get(name) ?? this.byReadableName.get(name);
  }

  /** "name" or "name+0x12" for the function or object holding `address`, or null. */
  describe(address) {
    address >>>= 0;
    let lo = 0;
    let hi = this.sorted.length - 1;
    let best = null;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (this.sorted[mid].address <= address) {
        best = this.sorted[mid];
        lo = mid + 1;
      } else hi = mid - 1;
    }
    if (!best) return null;
    const offset = address - best.address;
    if (best.size ? offset >= best.size : offset > 0x1000) return null;
    return offset ? `${best.readable}+0x${offset.toString(16)}` : best.readable;
  }
}

// --- ELF -------------------------------------------------------------------------

export function parseElf(data) {
  const bytes = asBytes(data);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const fail = (why) => {
    throw new Error(`not a usable ELF image: ${why}`);
  };
  if (bytes.length < 52 || view.getUint32(0, true) !== ELF_MAGIC) fail('no ELF header');
  if (bytes[4] !== 1) fail('it is a 64-bit ELF; build the firmware for the 32-bit Cortex-M0+ (arm-none-eabi)');
  if (bytes[5] !== 1) fail('it is big-endian; the RP2040 is little-endian');
  const machine = view.getUint16(18, true);
  if (machine !== EM_ARM) fail(`machine ${machine} is not ARM (40); build it with arm-none-eabi-gcc`);
  const entry = view.getUint32(24, true);
  const phoff = view.getUint32(28, true);
  const shoff = view.getUint32(32, true);
  const phentsize = view.getUint16(42, true);
  const phnum = view.getUint16(44, true);
  const shentsize = view.getUint16(46, true);
  const shnum = view.getUint16(48, true);
  const within = (off, len, what) => {
    if (off + len > bytes.length) {
      fail(`${what} (file offset ${off}, ${len} bytes) runs past the end of the ${bytes.length}-byte file (truncated?)`);
    }
  };

  const segments = [];
  if (phnum) {
    if (phentsize < 32) fail(`its program headers are ${phentsize} bytes each (e_phentsize); ELF32 program headers take 32`);
    within(phoff, phnum * phentsize, `the program header table of ${phnum} entries`);
  }
  for (let i = 0; i < phnum; i++) {
    const ph = phoff + i * phentsize;
    if (view.getUint32(ph, true) !== PT_LOAD) continue;
    const offset = view.getUint32(ph + 4, true);
    const paddr = view.getUint32(ph + 12, true); // load address: initial data sits in flash
    const filesz = view.getUint32(ph + 16, true);
    if (filesz === 0) continue;
    within(offset, filesz, `segment ${i}`);
    const place = placeOf(paddr, filesz, `ELF segment ${i}`);
    segments.push({ address: paddr, place, data: bytes.subarray(offset, offset + filesz) });
  }

  const symbols = [];
  if (shoff && shnum) {
    if (shentsize < 40) fail(`its section headers are ${shentsize} bytes each (e_shentsize); ELF32 section headers take 40`);
    within(shoff, shnum * shentsize, `the section header table of ${shnum} entries`);
    const section = (i) => {
      const sh = shoff + i * shentsize;
      return {
        type: view.getUint32(sh + 4, true),
        offset: view.getUint32(sh + 16, true),
        size: view.getUint32(sh + 20, true),
        link: view.getUint32(sh + 24, true),
        entsize: view.getUint32(sh + 36, true),
      };
    };
    for (let i = 0; i < shnum; i++) {
      const symtab = section(i);
      if (symtab.type !== SHT_SYMTAB) continue;
      const what = `the symbol table (section ${i})`;
      if (symtab.link >= shnum) {
        fail(`${what}'s sh_link names section ${symtab.link}, past the ${shnum} section headers`);
      }
      const strtab = section(symtab.link);
      if (strtab.type !== SHT_STRTAB) {
        fail(`${what}'s sh_link names section ${symtab.link}, which is of type ${strtab.type}, not a string table (${SHT_STRTAB})`);
      }
      if (symtab.entsize !== 0 && symtab.entsize < 16) {
        fail(`${what} has entries of ${symtab.entsize} bytes (sh_entsize); ELF32 symbols take 16`);
      }
      within(symtab.offset, symtab.size, what);
      within(strtab.offset, strtab.size, `its string table (section ${symtab.link})`);
      const nameAt = (off, index) => {
        if (off >= strtab.size && off !== 0) {
          fail(`symbol ${index} of ${what} has its name at offset ${off}, past the ${strtab.size}-byte string table`);
        }
        let end = strtab.offset + off;
        while (end < strtab.offset + strtab.size && bytes[end] !== 0) end++;
        return Buffer.from(bytes.subarray(strtab.offset + off, end)).toString('latin1');
      };
      const step = symtab.entsize || 16;
      for (let off = symtab.offset + step, index = 1; off + 16 <= symtab.offset + symtab.size; off += step, index++) {
        const info = bytes[off + 12];
        const type = info & 0xf;
        if (type === STT_SECTION || type === STT_FILE) continue;
        if (view.getUint16(off + 14, true) === 0) continue; // undefined
        const name = nameAt(view.getUint32(off, true), index);
        if (!name || name.startsWith('$')) continue; // mapping symbols ($t, $d)
        const value = view.getUint32(off + 4, true);
        symbols.push({
          name,
          // Function symbols carry the Thumb bit; the code starts at the even address.
          address: type === STT_FUNC ? (value & ~1) >>> 0 : value,
          size: view.getUint32(off + 8, true),
          type,
          global: info >> 4 === STB_GLOBAL,
        });
      }
    }
  }
  if (!segments.length) fail('it has no loadable segment with contents');
  return { kind: 'elf', segments, entry, symbols: new SymbolTable(symbols) };
}

// --- UF2 -------------------------------------------------------------------------

export function parseUf2(data) {
  const bytes = asBytes(data);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length === 0 || bytes.length % UF2_BLOCK !== 0) {
    throw new Error(`not a UF2 image: its size (${bytes.length} bytes) is not a multiple of ${UF2_BLOCK}`);
  }
  const segments = [];
  const families = new Set();
  const count = bytes.length / UF2_BLOCK;
  for (let i = 0; i < count; i++) {
    const b = i * UF2_BLOCK;
    if (
      view.getUint32(b, true) !== UF2_MAGIC_START0 ||
      view.getUint32(b + 4, true) !== UF2_MAGIC_START1 ||
      view.getUint32(b + 508, true) !== UF2_MAGIC_END
    ) {
      throw new Error(`UF2 block ${i} (file offset ${b}) has wrong magic numbers; the file is damaged or not UF2`);
    }
    const flags = view.getUint32(b + 8, true);
    const address = view.getUint32(b + 12, true);
    const size = view.getUint32(b + 16, true);
    const family = flags & UF2_FLAG_FAMILY_ID ? view.getUint32(b + 28, true) : null;
    if (flags & UF2_FLAG_NOT_MAIN_FLASH) continue;
    if (family !== UF2_FAMILY_RP2040) {
      families.add(family);
      continue; // the boot ROM only takes blocks of its own family
    }
    if (size > UF2_MAX_PAYLOAD) {
      throw new Error(`UF2 block ${i} claims ${size} payload bytes; a block holds at most ${UF2_MAX_PAYLOAD}`);
    }
    const place = placeOf(address, size, `UF2 block ${i}`);
    if (place !== 'flash') {
      throw new Error(`UF2 block ${i} targets ${hex(address)} in SRAM; only flash images are supported`);
    }
    segments.push({ address, place, data: bytes.subarray(b + 32, b + 32 + size) });
  }
  if (!segments.length) {
    const seen = [...families].map((f) => (f === null ? 'no family ID' : hex(f))).join(', ');
    throw new Error(
      `UF2 image has no block for the RP2040 (family ID ${hex(UF2_FAMILY_RP2040)})` +
        (seen ? `; its blocks carry ${seen}` : '') +
        '; convert the ELF with the RP2040 family ID',
    );
  }
  return { kind: 'uf2', segments, entry: null, symbols: new SymbolTable() };
}

// --- raw flash image ---------------------------------------------------------------

export function parseBin(data) {
  const bytes = asBytes(data);
  if (bytes.length === 0) throw new Error('the image file is empty; build it (./kavu build) and pass its .elf, .uf2, .hex or .bin');
  if (bytes.length > FLASH_SIZE) {
    throw new Error(`the flash image has ${bytes.length} bytes; the Pico's flash holds ${FLASH_SIZE}`);
  }
  return { kind: 'bin', segments: [{ address: FLASH_BASE, place: 'flash', data: bytes }], entry: null, symbols: new SymbolTable() };
}

// --- Intel HEX -------------------------------------------------------------------

const HEX_DATA = 0x00;
const HEX_EOF = 0x01;
const HEX_SEGMENT_BASE = 0x02;
const HEX_START_SEGMENT = 0x03;
const HEX_LINEAR_BASE = 0x04;
const HEX_START_LINEAR = 0x05;

/** Records of an Intel HEX file: data (with 02/04 extended addresses), end of file, start address. */
export function parseHex(data) {
  const bytes = asBytes(data);
  const text = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('latin1');
  const lines = text.split('\n');
  const segments = [];
  let base = 0;
  let entry = null;
  let open = null; // the segment the next contiguous data record extends
  let ended = false;
  for (let n = 0; n < lines.length && !ended; n++) {
    const line = lines[n].trim();
    if (!line) continue;
    const fail = (why) => {
      throw new Error(`not a usable Intel HEX image: line ${n + 1}: ${why}`);
    };
    if (line[0] !== ':') fail('a record starts with ":"');
    if (line.length < 11 || line.length % 2 === 0 || !/^:[0-9A-Fa-f]+$/.test(line)) {
      fail('a record is ":" and an even number (at least 10) of hexadecimal digits');
    }
    const rec = Buffer.from(line.slice(1), 'hex');
    const count = rec[0];
    if (rec.length !== count + 5) fail(`the record says ${count} data bytes but holds ${rec.length - 5}`);
    let sum = 0;
    for (const b of rec) sum += b;
    if (sum & 0xff) {
      const want = (rec[rec.length - 1] - sum) & 0xff;
      fail(`checksum 0x${rec[rec.length - 1].toString(16).padStart(2, '0')} is wrong (0x${want.toString(16).padStart(2, '0')} expected); the file is damaged`);
    }
    const offset = (rec[1] << 8) | rec[2];
    const type = rec[3];
    const payload = rec.subarray(4, 4 + count);
    const word = (len) => {
      if (count !== len) fail(`a type 0${type} record holds ${len} data bytes, not ${count}`);
      return payload.reduce((v, b) => v * 256 + b, 0);
    };
    switch (type) {
      case HEX_DATA: {
        const address = base + offset;
        if (open && open.end === address) open.parts.push(payload);
        else segments.push((open = { address, end: address, parts: [payload] }));
        open.end += count;
        break;
      }
      case HEX_EOF:
        ended = true;
        break;
      case HEX_SEGMENT_BASE:
        base = word(2) * 16;
        break;
      case HEX_LINEAR_BASE:
        base = word(2) * 0x10000;
        break;
      case HEX_START_SEGMENT: {
        const csip = word(4);
        entry = Math.floor(csip / 0x10000) * 16 + (csip % 0x10000);
        break;
      }
      case HEX_START_LINEAR:
        entry = word(4);
        break;
      default:
        fail(`record type 0x${type.toString(16).padStart(2, '0')} is not one of 00..05`);
    }
  }
  if (!ended) throw new Error('not a usable Intel HEX image: it has no end-of-file record (:00000001FF); the file is truncated');
  if (!segments.length) throw new Error('not a usable Intel HEX image: it has no data records');
  return {
    kind: 'hex',
    segments: segments.map(({ address, end, parts }, i) => ({
      address,
      place: placeOf(address, end - address, `Intel HEX data at record group ${i}`),
      data: Buffer.concat(parts),
    })),
    entry,
    symbols: new SymbolTable(),
  };
}

const ACCEPTED_KINDS = 'ELF (.elf), UF2 (.uf2), Intel HEX (.hex) or a raw flash image (.bin)';

/** Which format `bytes` are in, from their contents; raw flash images go by their .bin name. */
export function detectKind(bytes, fileName = '') {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length >= 4 && view.getUint32(0, true) === ELF_MAGIC) return 'elf';
  if (bytes.length >= 8 && view.getUint32(0, true) === UF2_MAGIC_START0 && view.getUint32(4, true) === UF2_MAGIC_START1) {
    return 'uf2';
  }
  if (/^\s*:[0-9A-Fa-f]{10}/.test(Buffer.from(bytes.subarray(0, 64)).toString('latin1'))) return 'hex';
  const ext = path.extname(fileName).toLowerCase();
  if (ext === '.elf' || ext === '.uf2' || ext === '.hex') {
    throw new Error(`${fileName} is named ${ext} but does not start like one; rebuild it`);
  }
  if (ext === '.bin') return 'bin';
  throw new Error(`${fileName || 'the image'} is none of the image kinds the board loads: ${ACCEPTED_KINDS}; a raw flash image must be named .bin`);
}

const KIND_NAMES = { elf: 'ELF', uf2: 'UF2', hex: 'Intel HEX', bin: 'raw flash' };

export function parseImage(kind, bytes) {
  try {
    return parseImageOfKind(kind, bytes);
  } catch (e) {
    // The parsers say what is wrong in the format's own terms; a fault of
    // the language's own (an access past a buffer) must not reach the user
    // as it is.
    if (e instanceof RangeError || e instanceof TypeError) {
      throw new Error(`not a usable ${KIND_NAMES[kind] ?? kind} image: a field of it points outside the file; the file is damaged`);
    }
    throw e;
  }
}

function parseImageOfKind(kind, bytes) {
  switch (kind) {
    case 'elf':
      return parseElf(bytes);
    case 'uf2':
      return parseUf2(bytes);
    case 'hex':
      return parseHex(bytes);
    case 'bin':
      return parseBin(bytes);
    default:
      throw new Error(`unknown image kind '${kind}'; use elf, uf2, hex or bin`);
  }
}

/** Null when the image puts something into flash, else why it cannot boot from there. */
export function whyNotBootable(image) {
  if (image.segments.some((s) => s.place === 'flash')) return null;
  const first = image.segments[0];
  return (
    `the image holds nothing for flash: it is linked to run from SRAM (${hex(first.address)}), and the chip ` +
    `boots from flash; link it for flash at ${hex(FLASH_BASE)}`
  );
}

/** The largest image file read: an ELF with its debug information, or a HEX or UF2 of the whole flash, fits many times. */
export const IMAGE_FILE_MAX = 64 * 1024 * 1024;

function kindOfFile(stat) {
  if (stat.isDirectory()) return 'a directory';
  if (stat.isFIFO()) return 'a FIFO (named pipe)';
  if (stat.isCharacterDevice()) return 'a character device';
  if (stat.isBlockDevice()) return 'a block device';
  if (stat.isSocket()) return 'a socket';
  return 'not a regular file';
}

/**
 * The bytes of a file that must be a regular file of at most `limit` bytes,
 * checked before anything is read. Opened without blocking, so a FIFO
 * without a writer is refused, not waited on; read up to the size the file
 * had when opened, so a file that grows meanwhile cannot make it read on.
 * A refusal is an Error saying why, for the caller to prefix with the file's
 * role; `tooBig(size)` words the size refusal.
 */
export function readBoundedFile(file, limit, tooBig) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  } catch (e) {
    const why =
      e.code === 'ENOENT'
        ? 'no such file'
        : e.code === 'EACCES' || e.code === 'EPERM'
          ? 'permission denied; make it readable'
          : `${e.code ?? 'error'} from the system; check the path`;
    throw Object.assign(new Error(why), { code: e.code });
  }
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw new Error(`it is ${kindOfFile(stat)}, not a regular file`);
    if (stat.size > limit) throw new Error(tooBig(stat.size));
    const bytes = new Uint8Array(stat.size);
    let got = 0;
    while (got < bytes.length) {
      let n;
      try {
        n = fs.readSync(fd, bytes, got, bytes.length - got, got);
      } catch (e) {
        throw new Error(`${e.code ?? 'error'} while reading it; check the file`);
      }
      if (n === 0) break; // shrank meanwhile: what is there
      got += n;
    }
    return bytes.subarray(0, got);
  } finally {
    fs.closeSync(fd);
  }
}

/** The bytes of an image file: a regular file of at most IMAGE_FILE_MAX bytes. */
export function readImageBytes(file) {
  try {
    return readBoundedFile(
      file,
      IMAGE_FILE_MAX,
      (size) =>
        `it has ${size} bytes, more than the ${IMAGE_FILE_MAX} (64 MiB) an image file may have; ` +
        "the Pico's flash holds 2 MiB: pass the image the build made",
    );
  } catch (e) {
    const hint = e.message === 'no such file' ? '; build it first (./kavu build) or check the path' : e.message.includes('not a regular file') ? `; pass the image file itself (${ACCEPTED_KINDS})` : '';
    throw new Error(`cannot read image ${file}: ${e.message}${hint}`);
  }
}

export function readImageFile(file) {
  const bytes = readImageBytes(file);
  return parseImage(detectKind(bytes, file), bytes);
}
