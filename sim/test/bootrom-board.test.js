// Boot blocks on the emulated board: the ROM stand-in refuses a block with a
// bad CRC, and only a block that leaves the SSI and the flash chip in a read
// mode they both speak lets code run from the XIP window. The blocks are
// assembled here from small Thumb sources.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { crc32Mpeg2 } from '../src/crc32.js';

const boardPath = new URL('../src/board.js', import.meta.url);
const haveBoard = existsSync(boardPath);
const haveTools = (() => {
  try {
    execFileSync('arm-none-eabi-as', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();
const skip = !haveBoard ? 'needs sim/src/board.js' : !haveTools ? 'needs arm-none-eabi-as (./kavu setup)' : false;

const MARKER_ADDRESS = 0x20000000;
const MARKER = 0xc0ffee42;

/** Assembles Thumb source linked at `address`; returns its bytes and symbols. */
function assemble(source, address) {
  const dir = mkdtempSync(join(tmpdir(), 'kavu-boot-'));
  try {
    writeFileSync(join(dir, 'a.S'), `.syntax unified\n.cpu cortex-m0plus\n.thumb\n.text\n${source}\n`);
    execFileSync('arm-none-eabi-as', ['-o', join(dir, 'a.o'), join(dir, 'a.S')]);
    execFileSync('arm-none-eabi-ld', [`-Ttext=0x${address.toString(16)}`, '-e', '0', '-o', join(dir, 'a.elf'), join(dir, 'a.o')]);
    execFileSync('arm-none-eabi-objcopy', ['-O', 'binary', join(dir, 'a.elf'), join(dir, 'a.bin')]);
    const symbols = {};
    for (const line of execFileSync('arm-none-eabi-nm', [join(dir, 'a.elf')], { encoding: 'latin1' }).split('\n')) {
      const [value, , name] = line.trim().split(/\s+/);
      if (name) symbols[name] = parseInt(value, 16);
    }
    return { bytes: new Uint8Array(readFileSync(join(dir, 'a.bin'))), symbols };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The code at 0x10000100: stores a marker word (fetched from flash as a
// literal) and stops at `app_done`.
const APP = `
app:
  ldr r0, =0x${MARKER_ADDRESS.toString(16)}
  ldr r1, =0x${MARKER.toString(16)}
  str r1, [r0]
.global app_done
app_done:
  b app_done
.ltorg
`;

const JUMP_TO_APP = `
  ldr r0, =0x10000101
  bx r0
`;

const SSI = `
  ldr r3, =0x18000000
`;

// Set-up steps a boot block is made of; registers: r3 SSI base.
const step = {
  disable: 'movs r0, #0\n  str r0, [r3, #8]\n',
  enable: 'movs r0, #1\n  str r0, [r3, #8]\n',
  quadFrames: 'ldr r0, =0x005f0300\n  str r0, [r3, #0]\n  movs r0, #0\n  str r0, [r3, #4]\n',
  standardFrames: 'ldr r0, =0x001f0300\n  str r0, [r3, #0]\n',
  spiCtrlr0: (value) => `ldr r0, =0x${value.toString(16)}\n  ldr r1, =0x180000f4\n  str r0, [r1]\n`,
  // 0xEB, then address 0 with mode bits 0xA0; wait until TFE is set and BUSY clear
  enterContinuous: `movs r0, #0xeb
  str r0, [r3, #0x60]
  movs r0, #0xa0
  str r0, [r3, #0x60]
1:
  ldr r0, [r3, #0x28]
  movs r2, #5
  ands r0, r2
  cmp r0, #4
  bne 1b
`,
};

const BOOT_BLOCKS = {
  // Leaves the SSI as the ROM does: 8-bit frames, no execute-in-place.
  romSetUp: SSI + JUMP_TO_APP,
  // Standard 0x03 reads: 32-bit frames, EEPROM read, 8-bit command, 24-bit address.
  standardRead: SSI + step.disable + step.standardFrames + step.spiCtrlr0(0x03000218) + step.enable + JUMP_TO_APP,
  // Quad continuous read (the chip already has QE set).
  quadContinuous:
    SSI +
    step.disable +
    step.quadFrames +
    step.spiCtrlr0(0x00002221) +
    step.enable +
    step.enterContinuous +
    step.disable +
    step.spiCtrlr0(0xa0002022) +
    step.enable +
    JUMP_TO_APP,
  // Turns the SSI off and jumps anyway.
  ssiDisabled: SSI + step.disable + JUMP_TO_APP,
  // Sets up the SSI for continuous reads but never puts the chip in that mode.
  noContinuousEntry: SSI + step.disable + step.quadFrames + step.spiCtrlr0(0xa0002022) + step.enable + JUMP_TO_APP,
};

/** A flash image: the boot block padded to 252 bytes, its CRC, then the app at 0x10000100. */
function flashImage(bootSource, { corruptCrc = false } = {}) {
  const boot = assemble(`${bootSource}\n.ltorg\n`, 0x20041f00).bytes;
  const app = assemble(APP, 0x10000100);
  assert.ok(boot.length <= 252, `test boot block is ${boot.length} bytes, more than 252`);
  const image = new Uint8Array(0x100 + app.bytes.length);
  image.set(boot);
  const crc = crc32Mpeg2(image, 0, 252) ^ (corruptCrc ? 1 : 0);
  new DataView(image.buffer).setUint32(252, crc >>> 0, true);
  image.set(app.bytes, 0x100);
  return { image, appDone: app.symbols.app_done };
}

async function boardFor(bootSource, options = {}) {
  const { Board } = await import(boardPath);
  const { image, appDone } = flashImage(bootSource, options);
  const board = new Board({ bin: image, flashStatus2: options.flashStatus2 ?? 0x02, bootrom: null });
  return { board, appDone, image };
}

function runToApp(board, appDone, timeoutUs = 2000) {
  try {
    return board.runUntil({ address: appDone }, { timeoutUs });
  } catch (error) {
    return { reason: 'timeout', error };
  }
}

test('a boot block with a wrong CRC is refused with the computed and stored CRCs', { skip }, async () => {
  const { board, appDone, image } = await boardFor(BOOT_BLOCKS.romSetUp, { corruptCrc: true });
  const computed = crc32Mpeg2(image, 0, 252);
  const stored = new DataView(image.buffer).getUint32(252, true);
  const hex = (v) => `0x${v.toString(16).padStart(8, '0')}`;
  const message = `boot block CRC mismatch: computed ${hex(computed)}, stored ${hex(stored)}`;
  const result = board.runUntil({ address: appDone }, { timeoutUs: 2000 });
  assert.equal(result.reason, 'refused-boot');
  assert.equal(result.message, message);
  assert.notEqual(board.read32(MARKER_ADDRESS), MARKER);
});

const runs = [
  { name: 'setting up standard 0x03 reads', block: 'standardRead', runs: true, mode: 'standard' },
  { name: "keeping the ROM's 8-bit set-up", block: 'romSetUp', runs: false, why: /not a read mode the flash chip answers/ },
  { name: 'switching to quad continuous read', block: 'quadContinuous', runs: true, mode: 'quad-continuous' },
  { name: 'disabling the SSI', block: 'ssiDisabled', runs: false, why: /SSI is disabled/ },
  {
    name: 'setting up continuous reads without putting the chip in continuous read',
    block: 'noContinuousEntry',
    runs: false,
    why: /not a read mode the flash chip answers/,
  },
];
for (const c of runs) {
  test(`a boot block ${c.name} ${c.runs ? 'runs' : 'cannot run'} the code at 0x10000100`, { skip }, async () => {
    const { board, appDone } = await boardFor(BOOT_BLOCKS[c.block]);
    const result = runToApp(board, appDone);
    if (c.runs) {
      assert.equal(result.reason, 'address', `stopped: ${result.error?.message ?? result.reason}`);
      assert.equal(board.read32(MARKER_ADDRESS), MARKER);
      assert.equal(board.models.ssi.xipMode, c.mode);
    } else {
      // The first fetch from flash reads all ones, which is no instruction.
      assert.equal(result.reason, 'lockup', `stopped: ${result.error?.message ?? result.reason}`);
      assert.equal(board.lastFault?.pc, 0x10000100, 'the fault is the first fetch of the app');
      assert.notEqual(board.read32(MARKER_ADDRESS), MARKER, 'the app must not have run');
      assert.equal(board.models.ssi.xipReady, false);
      assert.match(board.models.ssi.xipDiagnosis(), c.why);
    }
  });
}

test('the quad boot block leaves one 0xEB command and then serves fetches without flash commands', { skip }, async () => {
  const { board, appDone } = await boardFor(BOOT_BLOCKS.quadContinuous);
  assert.equal(runToApp(board, appDone).reason, 'address');
  assert.deepEqual(board.flash.log, [{ cmd: 0xeb, bytes: [0, 0, 0, 0xa0], reply: [...board.flashData.subarray(0, 4)] }]);
  assert.equal(board.flash.continuous, true);
});

// The build's own boot block, when it has been built: the time to reach the
// firmware shows whether the chip needed its status registers written (tW).
const buildDir = new URL('../../build/fw/', import.meta.url);
const boot2Bin = new URL('boot2_w25q080_padded_checksummed.bin', buildDir);
const firmwareElf = new URL('periph_timer_periodic.elf', buildDir);
const haveBoot2 = existsSync(boot2Bin);

const presets = [
  { status2: 0x00, rewritten: true },
  { status2: 0x02, rewritten: false },
  { status2: 0x03, rewritten: true },
];
for (const { status2, rewritten } of presets) {
  const name = `status 2 = 0x${status2.toString(16).padStart(2, '0')}`;
  test(`the built boot block with ${name} reaches the firmware in quad continuous mode`, { skip: skip || (!haveBoot2 && 'build the firmware first (./kavu build)') }, async () => {
    const { Board } = await import(boardPath);
    const app = assemble(APP, 0x10000108);
    const image = new Uint8Array(0x108 + app.bytes.length);
    image.set(readFileSync(boot2Bin));
    const view = new DataView(image.buffer);
    view.setUint32(0x100, 0x20001000, true); // vector table: initial MSP, reset vector
    view.setUint32(0x104, 0x10000108 | 1, true);
    image.set(app.bytes, 0x108);
    const board = new Board({ bin: image, flashStatus2: status2, bootrom: null });
    const entered = board.micros; // the boot ROM's own time
    const result = runToApp(board, app.symbols.app_done, 50000);
    assert.equal(result.reason, 'address', `stopped: ${result.error?.message ?? result.reason}`);
    assert.equal(board.models.ssi.xipMode, 'quad-continuous');
    assert.equal(board.flash.status2, 0x02);
    assert.equal(board.reg('msp'), 0x20001000);
    const commands = board.flash.log.map((e) => e.cmd).filter((c, i, all) => c !== 0x05 || all[i - 1] !== 0x05);
    assert.deepEqual(commands, rewritten ? [0x35, 0x06, 0x01, 0x05, 0xeb] : [0x35, 0xeb]);
    // Polling BUSY keeps the boot block waiting for the write cycle of the chip.
    const took = result.micros - entered;
    if (rewritten) assert.ok(took >= 10000, `reached ${took} µs after the boot block was entered`);
    else assert.ok(took < 1000, `reached ${took} µs after the boot block was entered`);
  });
}

test('the firmware image boots through the ROM stand-in into its reset handler', { skip: skip || (!existsSync(firmwareElf) && 'build the firmware first (./kavu build)') }, async () => {
  const { Board } = await import(boardPath);
  const board = Board.fromFile(firmwareElf.pathname, { flashStatus2: 0x00, bootrom: null });
  const result = board.runUntil({ symbol: 'reset_handler_default' }, { timeoutUs: 100000 });
  assert.equal(result.reason, 'symbol');
  assert.equal(board.models.ssi.xipMode, 'quad-continuous');
});
