// CRC-32 as the boot ROM checks the flash boot block: polynomial 0x04C11DB7,
// initial value 0xFFFFFFFF, bits fed most significant first, no reflection of
// input or output and no final XOR (the variant known as CRC-32/MPEG-2).

const TABLE = (() => {
  const table = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    let c = i << 24;
    for (let bit = 0; bit < 8; bit++) c = c & 0x80000000 ? (c << 1) ^ 0x04c11db7 : c << 1;
    table[i] = c >>> 0;
  }
  return table;
})();

/**
 * @param {Uint8Array|number[]} bytes
 * @param {number} [start] first byte included
 * @param {number} [end]   first byte not included
 * @returns {number} the CRC as an unsigned 32-bit number
 */
export function crc32Mpeg2(bytes, start = 0, end = bytes.length) {
  let crc = 0xffffffff;
  for (let i = start; i < end; i++) crc = (crc << 8) ^ TABLE[((crc >>> 24) ^ bytes[i]) & 0xff];
  return crc >>> 0;
}
