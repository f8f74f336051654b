// The DMA's sniffer: a checksum over the data one channel reads, kept in
// SNIFF_DATA. CALC selects the calculation (datasheet, SNIFF_CTRL):
//   0x0 CRC-32 (IEEE 802.3 polynomial 0x04C11DB7, most significant bit first)
//   0x1 the same over bit-reversed data
//   0x2 CRC-16-CCITT (polynomial 0x1021, in bits 15:0)
//   0x3 the same over bit-reversed data
//   0xe XOR reduction: bit 0 toggles for every transfer with an odd number of ones
//   0xf a 32-bit sum of the transfers
// The other CALC values are reserved; they leave the accumulator alone.
//
// Data enter the CRCs a byte at a time, lowest address first (the bytes of a
// halfword or word in little-endian order), each byte most significant bit
// first, or least significant first in the bit-reversed modes (inferred: with
// CRC-32 bit-reversed, a seed of 0xFFFFFFFF and OUT_REV and OUT_INV set, the
// result is the usual zlib/Ethernet CRC-32 of the bytes). OUT_REV and OUT_INV
// change only what a read of SNIFF_DATA returns, not the accumulator.

export const SNIFF_CRC32 = 0x0;
export const SNIFF_CRC32R = 0x1;
export const SNIFF_CRC16 = 0x2;
export const SNIFF_CRC16R = 0x3;
export const SNIFF_EVEN = 0xe;
export const SNIFF_SUM = 0xf;

const CRC32_POLY = 0x04c11db7;
const CRC16_POLY = 0x1021;

const REV8 = new Uint8Array(256);
for (let i = 0; i < 256; i++) {
  let r = 0;
  for (let b = 0; b < 8; b++) if (i & (1 << b)) r |= 0x80 >> b;
  REV8[i] = r;
}

// Byte-at-a-time tables of the MSB-first CRCs.
const CRC32_TABLE = new Uint32Array(256);
const CRC16_TABLE = new Uint16Array(256);
for (let i = 0; i < 256; i++) {
  let c = (i << 24) >>> 0;
  for (let b = 0; b < 8; b++) c = (c & 0x80000000 ? ((c << 1) ^ CRC32_POLY) : c << 1) >>> 0;
  CRC32_TABLE[i] = c;
  let d = i << 8;
  for (let b = 0; b < 8; b++) d = (d & 0x8000 ? (d << 1) ^ CRC16_POLY : d << 1) & 0xffff;
  CRC16_TABLE[i] = d;
}

/** The 32 bits of `value` in reverse order. */
export function reverse32(value) {
  return (
    ((REV8[value & 0xff] << 24) | (REV8[(value >>> 8) & 0xff] << 16) | (REV8[(value >>> 16) & 0xff] << 8) | REV8[value >>> 24]) >>> 0
  );
}

/** The bytes of a 1-, 2- or 4-byte value in reverse order. */
export function byteSwap(value, size) {
  if (size === 4) return (((value & 0xff) << 24) | ((value & 0xff00) << 8) | ((value >>> 8) & 0xff00) | (value >>> 24)) >>> 0;
  if (size === 2) return ((value & 0xff) << 8) | ((value >>> 8) & 0xff);
  return value;
}

/** The accumulator after one transfer of `size` bytes carrying `value`, in mode `calc`. */
export function sniffStep(acc, calc, value, size) {
  switch (calc) {
    case SNIFF_CRC32:
    case SNIFF_CRC32R: {
      let c = acc >>> 0;
      for (let i = 0; i < size; i++) {
        let byte = (value >>> (8 * i)) & 0xff;
        if (calc === SNIFF_CRC32R) byte = REV8[byte];
        c = ((c << 8) ^ CRC32_TABLE[(c >>> 24) ^ byte]) >>> 0;
      }
      return c;
    }
    case SNIFF_CRC16:
    case SNIFF_CRC16R: {
      let c = acc & 0xffff;
      for (let i = 0; i < size; i++) {
        let byte = (value >>> (8 * i)) & 0xff;
        if (calc === SNIFF_CRC16R) byte = REV8[byte];
        c = ((c << 8) ^ CRC16_TABLE[(c >>> 8) ^ byte]) & 0xffff;
      }
      return ((acc & 0xffff0000) | c) >>> 0;
    }
    case SNIFF_EVEN: {
      let v = value >>> 0;
      v ^= v >>> 16;
      v ^= v >>> 8;
      v ^= v >>> 4;
      v ^= v >>> 2;
      v ^= v >>> 1;
      return (acc ^ (v & 1)) >>> 0;
    }
    case SNIFF_SUM:
      return (acc + value) >>> 0;
    default:
      return acc >>> 0;
  }
}
