// Helpers of the on-target tests that use what lives beside the repository in
// ../shared: the chip's boot ROM image and firmware built by others. Neither
// belongs in the repository; a test that needs one skips, saying why, when it
// is not there.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { Board } from '../sim/src/index.js';
import { ROOT } from './support.js';

export const SHARED_DIR = process.env.KAVU_SHARED_DIR ?? join(ROOT, '..', 'shared');
export const ROM_PATH = join(SHARED_DIR, 'rom', 'rp2040-bootrom-B1.bin');
export const FIRMWARE_DIR = join(SHARED_DIR, 'firmware');

/** Path of an image of ../shared/firmware. */
export const sharedImage = (name) => join(FIRMWARE_DIR, `${name}.elf`);

/** A skip reason when the boot ROM (and, if named, a shared image) is missing; false otherwise. */
export function needsShared(...images) {
  if (!existsSync(ROM_PATH)) return `needs the boot ROM image ${ROM_PATH}, which is not part of the repository`;
  const missing = images.map(sharedImage).find((path) => !existsSync(path));
  return missing ? `needs ${missing}, firmware built by others that is not part of the repository` : false;
}

/** A board powered on with the real boot ROM, running the image at `path`. */
export function bootThroughRom(path, options = {}) {
  return Board.fromFile(path, { ...options, bootrom: ROM_PATH });
}

/** The console's lines so far: { text, startUs } with the emulated start time of each line's first byte. */
export function consoleLines(board) {
  const lines = [];
  let current = null;
  for (const { byte, startUs } of board.console.bytes) {
    if (!current) current = { text: '', startUs };
    current.text += String.fromCharCode(byte);
    if (byte === 0x0a) {
      lines.push(current);
      current = null;
    }
  }
  return lines;
}
