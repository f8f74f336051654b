// From power-on to the kernel on the emulated board: the boot ROM (or its
// stand-in) runs the boot block, which talks to the flash chip and starts the reset
// handler; the reset handler prepares RAM; cortexm_init sets up the core.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';
import { ROM_PATH, needsShared } from './shared_support.js';

const IMAGE = 'periph_timer_periodic';
const LIMIT = { timeoutUs: 200_000 };
// A status register write keeps the chip busy for about 10 ms.
const BOOT_LIMIT = { timeoutUs: 100_000 };

const STACK_CANARY_WORD = 0xe7fee7fe;
const GARBAGE = 0xa5a5a5a5;

const BOOT_BLOCK_COPY = 0x20041f00; // where the boot ROM runs the block from
const SSI = 0x18000000;
const SSI_CTRLR0 = SSI + 0x00;
const SSI_SSIENR = SSI + 0x08;
const SSI_SPI_CTRLR0 = SSI + 0xf4;

const SCB_VTOR = 0xe000ed08;
const SCB_SCR = 0xe000ed10;
const SCB_CCR = 0xe000ed14;
const SCB_SHPR2 = 0xe000ed1c;
const SCB_SHPR3 = 0xe000ed20;
const NVIC_ISER = 0xe000e100;
const NVIC_IPR0 = 0xe000e400;
const SCR_SLEEPDEEP = 1 << 2;
const SCR_SEVONPEND = 1 << 4;
const CCR_STKALIGN = 1 << 9;

const CMD = { writeStatus: 0x01, readStatus1: 0x05, writeEnable: 0x06, readStatus2: 0x35, quadRead: 0xeb };

const hex = (v) => `0x${(v >>> 0).toString(16)}`;
const u32 = (board, at) => board.read32(at) >>> 0;
const fill = (board, from, to, value) => {
  for (let at = from; at < to; at += 4) board.write32(at, value);
};
const words = (board, from, to) => {
  const out = [];
  for (let at = from; at < to; at += 4) out.push(u32(board, at));
  return out;
};

describe('boot block', () => {
  // Status register 2 as the chip comes, and what the boot block must send.
  const cases = [
    { status2: 0x00, rewrite: true, why: 'fresh chip, quad mode off' },
    { status2: 0x02, rewrite: false, why: 'quad enable alone: left alone' },
    { status2: 0x03, rewrite: true, why: 'quad enable with another bit: rewritten' },
  ];
  // Through the stand-in, and through the chip's own boot ROM where it is at hand.
  const boots = [
    { name: 'the boot ROM stand-in', bootrom: null, skip: false },
    { name: 'the boot ROM', bootrom: ROM_PATH, skip: needsShared() },
  ];
  for (const { status2, rewrite, why } of cases) for (const boot of boots) {
    test(`status 2 = 0x${status2.toString(16).padStart(2, '0')} (${why}), entered from ${boot.name}`, { skip: boot.skip }, () => {
      const board = bootBoard(IMAGE, { flashStatus2: status2, bootrom: boot.bootrom });
      if (board.reg('pc') !== BOOT_BLOCK_COPY) board.runUntil({ address: BOOT_BLOCK_COPY }, BOOT_LIMIT);
      const romCommands = board.flash.log.length; // what the ROM itself sent
      board.runUntil({ symbol: 'reset_handler_default' }, BOOT_LIMIT);
      const log = board.flash.log.slice(romCommands).filter((entry) => entry.cmd !== 'continuous');
      const commands = log.map((entry) => entry.cmd);

      assert.equal(commands[0], CMD.readStatus2);
      assert.equal(log[0].reply.at(-1), status2, 'status 2 read back');
      if (rewrite) {
        assert.deepEqual(commands.slice(1, 3), [CMD.writeEnable, CMD.writeStatus]);
        assert.deepEqual(log[2].bytes, [0x00, 0x02], 'status 1 = 0x00, status 2 = 0x02');
        const polls = log.slice(3, -1);
        assert.ok(polls.length > 0, 'waits for the write to end');
        assert.ok(polls.every((entry) => entry.cmd === CMD.readStatus1), `only busy polls: ${commands}`);
        assert.equal(polls.at(-1).reply.at(-1) & 1, 0, 'until the chip is no longer busy');
      } else {
        assert.equal(commands.includes(CMD.writeEnable), false, 'no write enable');
        assert.equal(commands.includes(CMD.writeStatus), false, 'no status write');
        assert.equal(commands.length, 2, `${commands}`);
      }
      const read = log.at(-1);
      assert.equal(read.cmd, CMD.quadRead, 'ends with one quad read');
      assert.deepEqual(read.bytes.slice(0, 4), [0x00, 0x00, 0x00, 0xa0], 'address 0, continuous-read mode bits');

      assert.equal(hex(board.flash.status2), hex(rewrite ? 0x02 : status2), 'status 2 afterwards');
      assert.equal(board.flash.status1 & 0x03, 0, 'neither busy nor write-enabled');

      // Quad execute-in-place mode: the reset handler was fetched through it.
      assert.equal(board.flash.continuous, true, 'chip in continuous read mode');
      assert.equal(board.models.ssi.xipReady, true, 'SSI serves the XIP window');
      assert.equal(hex(u32(board, SSI_CTRLR0)), hex(0x005f0300));
      assert.equal(hex(u32(board, SSI_SPI_CTRLR0)), hex(0xa0002022));
      assert.equal(u32(board, SSI_SSIENR), 1);
      assert.equal(hex(u32(board, SCB_VTOR)), hex(0x10000100));
      assert.equal(hex(board.reg('msp')), hex(board.symbol('_estack')), 'main stack from slot 0');
    });
  }

  test('called with a return address, it returns there with the stack pointer unchanged', () => {
    const board = bootBoard(IMAGE);
    board.runUntil({ symbol: 'post_startup' }, BOOT_LIMIT);
    // A caller takes the chip out of continuous read before running the block
    // again, as the boot ROM does.
    board.flash.exitContinuousRead();
    const sp = (board.reg('sp') - 64) & ~7;
    const returnTo = board.symbol('board_init') | 1;
    board.setReg('sp', sp);
    board.setReg('lr', returnTo);
    board.setReg('pc', BOOT_BLOCK_COPY);
    const logged = board.flash.log.length;

    const result = board.runUntil({ symbol: 'board_init' }, BOOT_LIMIT);
    assert.equal(result.reason, 'symbol');
    assert.equal(hex(board.reg('sp')), hex(sp));
    assert.equal(hex(board.reg('pc') & ~1), hex(returnTo & ~1));
    assert.equal(board.flash.log[logged].cmd, CMD.readStatus2, 'the block ran again');
    assert.equal(hex(u32(board, SSI_SPI_CTRLR0)), hex(0xa0002022), 'back in execute-in-place mode');
    assert.equal(board.flash.continuous, true, 'chip back in continuous read mode');
    // Code still runs from flash afterwards.
    board.setReg('pc', board.symbol('post_startup') | 1);
    board.setReg('lr', board.symbol('board_init') | 1);
    assert.equal(board.runUntil({ symbol: 'board_init' }, LIMIT).reason, 'symbol');
  });
});

describe('reset handler', () => {
  // RAM is filled with garbage before the first instruction, so that only the
  // reset handler can have put the expected values there.
  const board = bootBoard(IMAGE);
  const sym = (name) => board.symbol(name) >>> 0;
  fill(board, sym('_sstack'), sym('_ezero'), GARBAGE);
  const image = board.readBytes(sym('_etext'), sym('_erelocate') - sym('_srelocate'));
  board.runUntil({ symbol: 'post_startup' }, BOOT_LIMIT);

  test('at post_startup every word of .bss reads 0', () => {
    const bss = words(board, sym('_szero'), sym('_ezero'));
    const set = bss.findIndex((w) => w !== 0);
    assert.equal(set, -1, `word at ${hex(sym('_szero') + 4 * set)} is ${hex(bss[set])}`);
    assert.ok(sym('main_stack') >= sym('_szero') && sym('main_stack') < sym('_ezero'), "main thread's stack in .bss");
  });

  test('at post_startup .relocate holds the initial values stored in flash', () => {
    assert.ok(image.length > 0, 'the application has initialised data');
    assert.deepEqual(board.readBytes(sym('_srelocate'), image.length), image);
  });

  test('the interrupt stack below the reset handler frame holds the canary', () => {
    const sp = board.reg('sp') >>> 0;
    assert.ok(sp > sym('_sstack') && sp <= sym('_estack'), `sp ${hex(sp)} on the interrupt stack`);
    const stack = words(board, sym('_sstack'), sp);
    const other = stack.findIndex((w) => w !== STACK_CANARY_WORD);
    assert.equal(other, -1, `word at ${hex(sym('_sstack') + 4 * other)} is ${hex(stack[other])}`);
  });
});

describe('cortexm_init', () => {
  test('sets the vector table, the priorities and two control bits, keeping the other fields', () => {
    const board = bootBoard(IMAGE);
    board.runUntil({ symbol: 'post_startup' }, BOOT_LIMIT);
    // Fields cortexm_init must leave alone, set to values it would not write.
    board.write32(SCB_VTOR, 0);
    board.write32(SCB_SHPR3, 0x80000000); // SysTick 0x80, PendSV 0
    board.write32(SCB_SHPR2, 0);
    for (let i = 0; i < 8; i++) board.write32(NVIC_IPR0 + 4 * i, 0xc080c080);
    board.write32(SCB_SCR, SCR_SLEEPDEEP);
    const ccrBefore = u32(board, SCB_CCR);

    board.call('cortexm_init', []);

    assert.equal(hex(u32(board, SCB_VTOR)), hex(0x10000100));
    assert.equal(hex(u32(board, SCB_SHPR3)), hex(0x80c00000), 'PendSV 0xC0, SysTick kept');
    assert.equal(hex(u32(board, SCB_SHPR2)), hex(0x40000000), 'SVCall 0x40');
    const priorities = words(board, NVIC_IPR0, NVIC_IPR0 + 32);
    assert.deepEqual(priorities.map(hex), new Array(8).fill(hex(0x40404040)), 'every line 0x40');
    assert.equal(hex(u32(board, SCB_SCR)), hex(SCR_SLEEPDEEP | SCR_SEVONPEND));
    assert.equal(hex(u32(board, SCB_CCR)), hex(ccrBefore | CCR_STKALIGN));
  });

  test('is in force once the start-up has reached the board hook', () => {
    const board = bootBoard(IMAGE);
    board.runUntil({ symbol: 'board_init' }, LIMIT);
    assert.equal(hex(u32(board, SCB_VTOR)), hex(0x10000100));
    assert.equal(hex(u32(board, SCB_SHPR3) & 0x00ff0000), hex(0x00c00000));
    assert.equal(hex(u32(board, SCB_SHPR2)), hex(0x40000000));
    assert.deepEqual(words(board, NVIC_IPR0, NVIC_IPR0 + 32).map(hex), new Array(8).fill(hex(0x40404040)));
    assert.equal(u32(board, SCB_SCR) & SCR_SEVONPEND, SCR_SEVONPEND);
    assert.equal(u32(board, SCB_CCR) & CCR_STKALIGN, CCR_STKALIGN);
  });
});

describe('interrupt lines without a driver', () => {
  // Software-only lines and a peripheral line nothing drives.
  for (const line of [4, 13, 25, 26, 31]) {
    test(`line ${line} pended while the test waits for its start reaches dummy_handler`, () => {
      const board = bootBoard(IMAGE);
      board.runUntil({ text: 'Help: Press s to start test' }, LIMIT);
      board.write32(NVIC_ISER, 1 << line);
      board.pendIrq(line);
      const result = board.runUntil({ symbol: 'dummy_handler' }, LIMIT);
      assert.equal(result.reason, 'symbol');
      assert.equal(board.reg('xpsr') & 0x1ff, 16 + line, 'in the handler of that line');
    });
  }
});
