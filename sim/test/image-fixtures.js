// Small valid images for the loader's tests: a program with a symbol and
// initialised data, and its flash content as UF2 blocks and Intel HEX.

import { UF2_FAMILY_RP2040 } from '../src/loader.js';
import { VECTORS } from './core-asm.js';

export const PROGRAM = `
${VECTORS}
.thumb_func
.global _start
_start:
  ldr r0, =counter
  b .
.thumb_func
.global nmi_handler
nmi_handler: b .
.thumb_func
.global hard_fault
hard_fault: b .
.thumb_func
.global default_handler
default_handler: b .
.data
.global counter
.type counter, %object
.size counter, 4
counter: .word 0x12345678
`;

/** UF2 blocks of 256 payload bytes each for `bin` at 0x10000000, in `order`. */
export function uf2Of(bin, { family = UF2_FAMILY_RP2040, order = null, flags = 0x2000 } = {}) {
  const count = Math.ceil(bin.length / 256);
  const indices = order ?? [...Array(count).keys()];
  const out = new Uint8Array(indices.length * 512);
  const view = new DataView(out.buffer);
  indices.forEach((n, i) => {
    const b = i * 512;
    view.setUint32(b, 0x0a324655, true);
    view.setUint32(b + 4, 0x9e5d5157, true);
    view.setUint32(b + 8, flags, true);
    view.setUint32(b + 12, 0x10000000 + n * 256, true);
    view.setUint32(b + 16, 256, true);
    view.setUint32(b + 20, n, true);
    view.setUint32(b + 24, count, true);
    view.setUint32(b + 28, family, true);
    out.set(bin.subarray(n * 256, n * 256 + 256), b + 32);
    view.setUint32(b + 508, 0x0ab16f30, true);
  });
  return out;
}

/** One Intel HEX record line: count, offset, type, data, checksum. */
export function hexRecord(type, offset, data = []) {
  const rec = [data.length, (offset >> 8) & 0xff, offset & 0xff, type, ...data];
  rec.push(-rec.reduce((a, b) => a + b, 0) & 0xff);
  return `:${Buffer.from(rec).toString('hex').toUpperCase()}`;
}

/** `bin` at `address` as Intel HEX: 16-byte data records under 04 base records, a start address, EOF. */
export function hexOf(bin, { address = 0x10000000, entry = null } = {}) {
  const lines = [];
  let base = -1;
  for (let off = 0; off < bin.length; off += 16) {
    const at = address + off;
    if (at >>> 16 !== base) {
      base = at >>> 16;
      lines.push(hexRecord(0x04, 0, [base >> 8, base & 0xff]));
    }
    lines.push(hexRecord(0x00, at & 0xffff, [...bin.subarray(off, off + 16)]));
  }
  if (entry !== null) lines.push(hexRecord(0x05, 0, [entry >>> 24, (entry >> 16) & 0xff, (entry >> 8) & 0xff, entry & 0xff]));
  lines.push(hexRecord(0x01, 0));
  return Buffer.from(`${lines.join('\r\n')}\r\n`);
}
