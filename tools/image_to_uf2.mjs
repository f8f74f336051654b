// An image in any form the emulator runs (.elf, .uf2, Intel .hex, raw .bin)
// as the UF2 file a Pico in BOOTSEL mode takes: its flash contents from the
// start of flash, in 256-byte pages with the RP2040's family ID, the same
// blocks the build's bin2uf2 writes. ./kavu flash uses it, so that flash takes
// what run takes.
//
//   node tools/image_to_uf2.mjs IMAGE OUT.uf2
//
// Exit 0 when written; 64 (one line on stderr) when IMAGE cannot be read or
// holds nothing for flash.
import { writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { FLASH_BASE, FLASH_SIZE, UF2_FAMILY_RP2040, readImageFile, whyNotBootable } from '../sim/src/loader.js';

const BLOCK = 512;
const PAYLOAD = 256;
const MAGIC_START0 = 0x0a324655;
const MAGIC_START1 = 0x9e5d5157;
const MAGIC_END = 0x0ab16f30;
const FLAG_FAMILY_ID = 0x00002000;
const EXIT_USAGE = 64;

/** The flash contents of a loaded image, from the start of flash to its last byte. */
export function flashContents(image) {
  const segments = image.segments.filter((s) => s.place === 'flash');
  const end = Math.max(...segments.map((s) => s.address + s.data.length));
  const flash = new Uint8Array(end - FLASH_BASE);
  for (const s of segments) flash.set(s.data, s.address - FLASH_BASE);
  return flash;
}

/** UF2 blocks for `flash`, placed at the start of flash. */
export function uf2Of(flash) {
  const blocks = Math.ceil(flash.length / PAYLOAD);
  const out = Buffer.alloc(blocks * BLOCK);
  for (let n = 0; n < blocks; n++) {
    const b = n * BLOCK;
    out.writeUInt32LE(MAGIC_START0, b);
    out.writeUInt32LE(MAGIC_START1, b + 4);
    out.writeUInt32LE(FLAG_FAMILY_ID, b + 8);
    out.writeUInt32LE(FLASH_BASE + n * PAYLOAD, b + 12);
    out.writeUInt32LE(PAYLOAD, b + 16);
    out.writeUInt32LE(n, b + 20);
    out.writeUInt32LE(blocks, b + 24);
    out.writeUInt32LE(UF2_FAMILY_RP2040, b + 28);
    out.set(flash.subarray(n * PAYLOAD, (n + 1) * PAYLOAD), b + 32);
    out.writeUInt32LE(MAGIC_END, b + 508);
  }
  return out;
}

function main([file, out]) {
  if (!file || !out) {
    process.stderr.write('usage: node tools/image_to_uf2.mjs IMAGE OUT.uf2\n');
    return EXIT_USAGE;
  }
  let image;
  try {
    image = readImageFile(file);
  } catch (e) {
    process.stderr.write(`kavu: ${file}: ${e.message}\n`);
    return EXIT_USAGE;
  }
  const why = whyNotBootable(image);
  if (why) {
    process.stderr.write(`kavu: ${file}: ${why}\n`);
    return EXIT_USAGE;
  }
  const flash = flashContents(image);
  if (flash.length > FLASH_SIZE) {
    process.stderr.write(`kavu: ${file}: ${flash.length} bytes of flash, more than the Pico's ${FLASH_SIZE}\n`);
    return EXIT_USAGE;
  }
  writeFileSync(out, uf2Of(flash));
  return 0;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) process.exitCode = main(process.argv.slice(2));
