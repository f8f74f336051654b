// Shared helpers of the on-target tests: find a built image and boot it on the
// emulated board.
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Board } from '../sim/src/index.js';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const BUILD_DIR = process.env.KAVU_BUILD_DIR ?? join(ROOT, 'build', 'fw');

/** Path of a built firmware image (ELF); fails with a hint when it is missing. */
export function imagePath(name) {
  const path = join(BUILD_DIR, `${name}.elf`);
  if (!existsSync(path)) {
    throw new Error(`firmware image ${path} not found: build it first with ./kavu build`);
  }
  return path;
}

/** A fresh emulated board running the named image from reset. */
export function bootBoard(name, options = {}) {
  return Board.fromFile(imagePath(name), options);
}
