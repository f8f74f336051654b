import { test } from 'node:test';
import assert from 'node:assert/strict';
import { crc32Mpeg2 } from '../src/crc32.js';

const ascii = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));

test('CRC-32/MPEG-2 gives the catalogued check value for "123456789"', () => {
  assert.equal(crc32Mpeg2(ascii('123456789')), 0x0376e6e7);
});

test('CRC of nothing is the initial value, since there is no final XOR', () => {
  assert.equal(crc32Mpeg2(new Uint8Array(0)), 0xffffffff);
});

test('a message followed by its CRC, most significant byte first, leaves a zero remainder', () => {
  // Holds only for a non-reflected CRC without final XOR: checks the bit order and the polynomial.
  for (const message of [ascii('123456789'), new Uint8Array(252).fill(0xff), Uint8Array.of(0x80)]) {
    const crc = crc32Mpeg2(message);
    const framed = Uint8Array.of(...message, crc >>> 24, (crc >>> 16) & 0xff, (crc >>> 8) & 0xff, crc & 0xff);
    assert.equal(crc32Mpeg2(framed), 0);
  }
});

test('start and end select the bytes covered, as for bytes 0..251 of the boot block', () => {
  const block = new Uint8Array(256);
  block.set(ascii('123456789'), 100);
  assert.equal(crc32Mpeg2(block, 100, 109), 0x0376e6e7);
  const first252 = crc32Mpeg2(block, 0, 252);
  block[252] ^= 0xff; // bytes past the end are not covered
  assert.equal(crc32Mpeg2(block, 0, 252), first252);
  block[251] ^= 0x01;
  assert.notEqual(crc32Mpeg2(block, 0, 252), first252);
});
