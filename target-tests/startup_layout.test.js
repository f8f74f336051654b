// The application image as it lies in flash: boot block, vector tables and
// memory map, and the build's products (BIN, UF2) that carry it to a board.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Board } from '../sim/src/index.js';
import { crc32Mpeg2 } from '../sim/src/crc32.js';
import { BUILD_DIR, ROOT, bootBoard } from './support.js';

const IMAGE = 'periph_timer_periodic';
const FLASH = 0x10000000;

const board = bootBoard(IMAGE);
const word = (bytes, offset) =>
  (bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) | (bytes[offset + 3] << 24)) >>> 0;
const hex = (v) => `0x${(v >>> 0).toString(16)}`;
const sym = (name) => board.symbol(name) >>> 0;
// Function symbols and vector entries may carry the Thumb bit; addresses do not.
const codeAddress = (v) => (v & ~1) >>> 0;

describe('boot block', () => {
  const block = Uint8Array.from(board.readBytes(FLASH, 256));

  test('its stored CRC-32 is the one the boot ROM computes over bytes 0x00-0xFB', () => {
    assert.equal(hex(word(block, 0xfc)), hex(crc32Mpeg2(block, 0, 0xfc)));
  });

  test('holds the nine literal words at 0xCC in order, then zeros up to the CRC', () => {
    const literals = [
      0x40020000, 0x18000000, 0x00070000, 0x005f0300, 0x00002221, 0x180000f4, 0xa0002022, 0x10000100,
      0xe000ed08,
    ];
    assert.deepEqual(
      literals.map((_, i) => hex(word(block, 0xcc + 4 * i))),
      literals.map(hex),
    );
    assert.deepEqual([...block.subarray(0xf0, 0xfc)], new Array(12).fill(0));
  });

  test('fills the section .boot_loader exactly', () => {
    assert.equal(hex(sym('__boot_loader_start__')), hex(FLASH));
    assert.equal(hex(sym('__boot_loader_end__')), hex(FLASH + 0x100));
  });
});

describe('memory map', () => {
  test('region symbols have their fixed places', () => {
    const fixed = {
      _rom_start_addr: 0x10000000,
      _rom_length: 0x200000,
      _erom: 0x10200000,
      _srom: 0x10000100,
      _sfixed: 0x10000100,
      _isr_vectors: 0x10000100,
      _rom_offset: 0x100,
      _fw_rom_length: 0x200000 - 0x100,
      _sram: 0x20000000,
      _ram_start_addr: 0x20000000,
      _ram_length: 264 * 1024,
      _eram: 0x20042000,
      _sstack: 0x20000000,
      _estack: 0x20000200,
      isr_stack: 0x20000000,
      _eheap: 0x20042000,
    };
    for (const [name, address] of Object.entries(fixed)) {
      assert.equal(hex(sym(name)), hex(address), name);
    }
  });

  test('RAM regions follow one another without gaps, every boundary word aligned', () => {
    const order = [
      ['_estack', '_srelocate'],
      ['_erelocate', '_sbss'],
      ['_sbss', '_szero'],
      ['_ebss', '_ezero'],
    ];
    for (const [a, b] of order) assert.equal(hex(sym(a)), hex(sym(b)), `${a} = ${b}`);
    const ascending = ['_srelocate', '_erelocate', '_ebss', '__noinit_start', '_sheap', '_eheap'];
    for (let i = 1; i < ascending.length; i++) {
      assert.ok(sym(ascending[i - 1]) <= sym(ascending[i]), `${ascending[i - 1]} <= ${ascending[i]}`);
    }
    for (const name of [...ascending, '_etext', '_end_fw']) {
      assert.equal(sym(name) % 4, 0, `${name} is word aligned`);
    }
  });

  test('the initial values of .relocate end the stored image', () => {
    assert.equal(hex(sym('_end_fw')), hex(sym('_etext') + sym('_erelocate') - sym('_srelocate')));
    assert.ok(sym('_end_fw') <= sym('_erom'));
  });
});

describe('vector tables', () => {
  const core = Array.from({ length: 16 }, (_, i) => board.read32(0x10000100 + 4 * i) >>> 0);
  const chip = Array.from({ length: 32 }, (_, i) => board.read32(0x10000140 + 4 * i) >>> 0);

  test('the core table sits at the start of the firmware and the chip table 64 bytes after it', () => {
    assert.equal(hex(sym('cortex_vector_base')), hex(0x10000100));
    assert.equal(hex(sym('vector_cpu')), hex(0x10000140));
  });

  test('each core slot holds its handler, reserved slots are empty', () => {
    assert.equal(hex(core[0]), hex(sym('_estack')), 'initial main stack pointer');
    const slots = {
      1: 'reset_handler_default',
      2: 'nmi_handler',
      3: 'hard_fault_default',
      11: 'isr_svc',
      14: 'isr_pendsv',
      15: 'isr_systick',
    };
    for (let slot = 1; slot < 16; slot++) {
      const name = slots[slot];
      if (name === undefined) {
        assert.equal(core[slot], 0, `slot ${slot} is reserved`);
      } else {
        assert.equal(hex(codeAddress(core[slot])), hex(codeAddress(sym(name))), `slot ${slot} ${name}`);
        assert.equal(core[slot] & 1, 1, `slot ${slot} is Thumb code`);
      }
    }
    assert.equal(codeAddress(sym('isr_systick')), codeAddress(sym('dummy_handler_default')), 'SysTick unbound');
  });

  test('each chip slot holds its own handler: drivers for timer and UART lines, the default elsewhere', () => {
    const names = [
      'isr_timer0', 'isr_timer1', 'isr_timer2', 'isr_timer3', 'isr_pwm_wrap', 'isr_usbctrl', 'isr_xip',
      'isr_pio00', 'isr_pio01', 'isr_pio10', 'isr_pio11', 'isr_dma0', 'isr_dma1', 'isr_io_bank0',
      'isr_io_qspi', 'isr_sio_proc0', 'isr_sio_proc1', 'isr_clocks', 'isr_spi0', 'isr_spi1', 'isr_uart0',
      'isr_uart1', 'isr_adc_fifo', 'isr_i2c0', 'isr_i2c1', 'isr_rtc0',
      'isr_swi0', 'isr_swi1', 'isr_swi2', 'isr_swi3', 'isr_swi4', 'isr_swi5',
    ];
    const driverLines = new Set([0, 1, 2, 3, 20, 21]);
    const fallback = codeAddress(sym('dummy_handler'));
    names.forEach((name, line) => {
      assert.equal(hex(codeAddress(chip[line])), hex(codeAddress(sym(name))), `line ${line} ${name}`);
      assert.equal(chip[line] & 1, 1, `line ${line} is Thumb code`);
      if (driverLines.has(line)) {
        assert.notEqual(codeAddress(chip[line]), fallback, `line ${line} is bound to its driver`);
      } else {
        assert.equal(hex(codeAddress(chip[line])), hex(fallback), `line ${line} falls back to dummy_handler`);
      }
    });
  });
});

describe('build products', () => {
  const bin = readFileSync(`${BUILD_DIR}/${IMAGE}.bin`);
  const uf2 = readFileSync(`${BUILD_DIR}/${IMAGE}.uf2`);

  test('the BIN is the stored image from the start of flash, with nothing of RAM in it', () => {
    assert.equal(bin.length, sym('_end_fw') - FLASH);
    assert.ok(Buffer.from(board.readBytes(FLASH, bin.length)).equals(bin), 'BIN = flash content of the ELF');
  });

  test('the UF2 carries the BIN in 256-byte pages at their flash addresses', () => {
    assert.equal(uf2.length % 512, 0);
    const blocks = uf2.length / 512;
    assert.equal(blocks, Math.ceil(bin.length / 256));
    const payload = Buffer.alloc(blocks * 256);
    for (let n = 0; n < blocks; n++) {
      const b = uf2.subarray(512 * n, 512 * (n + 1));
      const at = (o) => b.readUInt32LE(o);
      assert.deepEqual(
        [at(0), at(4), at(8), at(12), at(16), at(20), at(24), at(28), at(508)].map(hex),
        [0x0a324655, 0x9e5d5157, 0x2000, FLASH + 256 * n, 256, n, blocks, 0xe48bff56, 0x0ab16f30].map(hex),
        `block ${n}`,
      );
      b.copy(payload, 256 * n, 32, 32 + 256);
    }
    assert.ok(payload.subarray(0, bin.length).equals(bin), 'pages hold the BIN');
    assert.ok(payload.subarray(bin.length).every((x) => x === 0), 'the last page is zero-filled');
  });

  for (const kind of ['uf2', 'bin']) {
    test(`the ${kind.toUpperCase()} alone boots the board to the start prompt`, () => {
      const fromFile = Board.fromFile(`${BUILD_DIR}/${IMAGE}.${kind}`);
      const result = fromFile.runUntil({ text: 'Help: Press s to start test' }, { timeoutUs: 200_000 });
      assert.equal(result.reason, 'text');
    });
  }

  test('no path of the build machine ends up in the image', () => {
    for (const file of [`${IMAGE}.elf`, `${IMAGE}.bin`]) {
      const content = readFileSync(`${BUILD_DIR}/${file}`).toString('latin1');
      assert.equal(content.includes(ROOT), false, `${file} mentions ${ROOT}`);
    }
  });
});
