// The clock tree and the timer as a program on the emulated core sees them:
// small Thumb programs, assembled here and started from SRAM, bring up the
// crystal and PLL_SYS and arm a timer alarm; the tests check SELECTED, the core's
// cycle time and the alarm's emulated time.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Board } from '../src/board.js';

function haveAssembler() {
  try {
    execFileSync('arm-none-eabi-as', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}
const SKIP = haveAssembler() ? false : 'arm-none-eabi-as is not installed; install the Arm GNU toolchain to run these';

/** Assemble a Thumb program linked at the start of SRAM; returns the ELF bytes. */
function assemble(source) {
  const dir = mkdtempSync(join(tmpdir(), 'kavu-clocks-'));
  try {
    writeFileSync(join(dir, 'p.S'), source);
    execFileSync('arm-none-eabi-as', ['-mcpu=cortex-m0plus', '-mthumb', '-o', join(dir, 'p.o'), join(dir, 'p.S')]);
    execFileSync('arm-none-eabi-ld', ['-Ttext=0x20000000', '-e', '_start', '-o', join(dir, 'p.elf'), join(dir, 'p.o')]);
    return readFileSync(join(dir, 'p.elf'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const boardFor = (source) => new Board({ elf: assemble(source), startInRam: true, sp: 0x20042000 });

const PROLOGUE = `
        .syntax unified
        .cpu cortex-m0plus
        .thumb
        .text
        .macro label name
        .global \\name
        .thumb_func
\\name:
        .endm
`;

// Release PLL_SYS and TIMER, start the crystal, lock PLL_SYS at 1500 MHz / 6 / 2,
// then clk_ref from the crystal and clk_sys from the PLL, each time polling
// SELECTED until it shows the new source.
const BRING_UP = `
        ldr   r0, =0x4000F000          @ RESET, clear alias
        ldr   r1, =((1 << 12) | (1 << 21))
        str   r1, [r0]
        ldr   r0, =0x4000C008          @ RESET_DONE
1:      ldr   r2, [r0]
        ands  r2, r1
        cmp   r2, r1
        bne   1b
        ldr   r0, =0x40024000          @ XOSC
        movs  r1, #47
        str   r1, [r0, #0x0c]          @ STARTUP.DELAY
        ldr   r1, [r0]
        ldr   r2, =0x00FFF000
        bics  r1, r2
        ldr   r2, =0x00FAB000
        orrs  r1, r2
        str   r1, [r0]                 @ CTRL.ENABLE = 0xFAB, FREQ_RANGE kept
        label xosc_enabled
2:      ldr   r1, [r0, #4]
        cmp   r1, #0
        bge   2b                       @ until STATUS.STABLE (bit 31)
        label xosc_stable
        ldr   r0, =0x40028000          @ PLL_SYS
        movs  r1, #1
        str   r1, [r0, #0]             @ CS.REFDIV
        movs  r1, #125
        str   r1, [r0, #8]             @ FBDIV_INT
        ldr   r3, =0x3004
        movs  r1, #0x25
        str   r1, [r0, r3]             @ PWR clear alias: PD, DSMPD, VCOPD
        label pll_powered
3:      ldr   r1, [r0, #0]
        cmp   r1, #0
        bge   3b                       @ until CS.LOCK
        label pll_locked
        ldr   r1, =0x62000
        str   r1, [r0, #0x0c]          @ PRIM: POSTDIV1 6, POSTDIV2 2
        movs  r1, #0x8
        str   r1, [r0, r3]             @ PWR clear alias: POSTDIVPD
        ldr   r0, =0x40008000          @ CLOCKS
        movs  r1, #2
        str   r1, [r0, #0x30]          @ CLK_REF_CTRL.SRC = xosc
4:      ldr   r1, [r0, #0x38]
        cmp   r1, #4
        bne   4b
        ldr   r1, [r0, #0x3c]
        movs  r2, #1
        orrs  r1, r2
        str   r1, [r0, #0x3c]          @ CLK_SYS_CTRL.SRC = aux (AUXSRC 0: pll_sys)
6:      ldr   r1, [r0, #0x44]
        cmp   r1, #2
        bne   6b
`;

describe('clock bring-up on the emulated core', { skip: SKIP }, () => {
  test('SELECTED follows each switch, time follows the clocks, and the cycle becomes 8 ns', () => {
    const board = boardFor(`${PROLOGUE}
        label _start
${BRING_UP}
        label on_pll
        ldr   r6, =1000
8:      subs  r6, #1
        bne   8b
        label done
        b     done
        .ltorg
`);
    assert.equal(board.cycleNanos, 1e9 / 6.5e6, 'the core starts on the ring oscillator');
    const at = {};
    for (const name of ['xosc_enabled', 'xosc_stable', 'pll_powered', 'pll_locked', 'on_pll', 'done']) {
      const stop = board.runUntil({ symbol: name }, { timeoutUs: 10_000 });
      assert.equal(stop.reason, 'symbol', `${name}: ${stop.message ?? stop.reason}`);
      at[name] = { micros: board.micros, cycles: board.cycles };
    }
    // STARTUP.DELAY 47 = 47 × 256 crystal periods; the poll loop adds less than
    // one iteration (a few ring-oscillator cycles).
    const xoscUs = at.xosc_stable.micros - at.xosc_enabled.micros;
    assert.ok(xoscUs >= (47 * 256) / 12 && xoscUs < (47 * 256) / 12 + 2, `crystal stable after ${xoscUs} µs`);
    const lockUs = at.pll_locked.micros - at.pll_powered.micros;
    assert.ok(lockUs >= 20 && lockUs < 21, `PLL locked after ${lockUs} µs`);
    assert.equal(board.read32(0x40008038), 0x4);
    assert.equal(board.read32(0x40008044), 0x2);
    assert.equal(board.cycleNanos, 8);
    const loop = { cycles: at.done.cycles - at.on_pll.cycles, micros: at.done.micros - at.on_pll.micros };
    assert.ok(loop.cycles > 2000, `the delay loop took ${loop.cycles} cycles`);
    assert.ok(Math.abs(loop.micros * 1000 - loop.cycles * 8) < 1e-6, 'emulated time advances 8 ns per cycle');
  });

  test('clk_ref switched to a crystal still starting: SELECTED reads 0 until the crystal is stable', () => {
    const board = boardFor(`${PROLOGUE}
        label _start
        ldr   r0, =0x40008000          @ CLOCKS
        movs  r1, #((2 << 5) | 1)
        str   r1, [r0, #0x3c]          @ clk_sys from the ring oscillator through its aux mux
        ldr   r3, =0x40024000          @ XOSC
        movs  r1, #47
        str   r1, [r3, #0x0c]          @ STARTUP.DELAY
        ldr   r1, =0x00FABAA0
        str   r1, [r3]                 @ CTRL: enable, no wait for STABLE
        label switch_ref
        movs  r1, #2
        str   r1, [r0, #0x30]          @ CLK_REF_CTRL.SRC = xosc
        movs  r4, #0
1:      ldr   r1, [r0, #0x38]
        cmp   r1, #4
        beq   2f
        cmp   r1, #0
        bne   3f                       @ neither 0 nor the crystal: wrong
        adds  r4, #1
        b     1b
2:
        label ref_on_xosc
        b     ref_on_xosc
3:
        label wrong
        b     wrong
        .ltorg
`);
    assert.equal(board.runUntil({ symbol: 'switch_ref' }, { timeoutUs: 100 }).reason, 'symbol');
    const enabledUs = board.micros;
    const stop = board.runUntil({ symbol: 'ref_on_xosc' }, { timeoutUs: 5000 });
    assert.equal(stop.reason, 'symbol', stop.message);
    assert.ok(board.reg('r4') > 100, `SELECTED read 0 ${board.reg('r4')} times`);
    const waitedUs = board.micros - enabledUs;
    const stableUs = (47 * 256) / 12;
    assert.ok(waitedUs >= stableUs && waitedUs < stableUs + 3, `clk_ref moved ${waitedUs} µs after enabling`);
    assert.equal(board.models.clocks.refHz, 12e6);
    assert.equal(board.cycleNanos, 1e9 / 6.5e6, 'clk_sys stays on the ring oscillator');
  });

  test('switching clk_sys to PLL_SYS before it has locked stops the run with an error', () => {
    const board = boardFor(`${PROLOGUE}
        label _start
        ldr   r0, =0x4000F000
        ldr   r1, =(1 << 12)
        str   r1, [r0]                 @ release PLL_SYS, leave it powered down
        ldr   r0, =0x40008000
        movs  r1, #1
        str   r1, [r0, #0x3c]          @ CLK_SYS_CTRL.SRC = aux: pll_sys
        label done
        b     done
        .ltorg
`);
    const stop = board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
    assert.equal(stop.reason, 'error');
    assert.match(stop.message, /clk_sys was switched to PLL_SYS, which gives no clock: PLL_SYS is powered down/);
  });
});

describe('timer alarm on the emulated core', { skip: SKIP }, () => {
  test('an alarm armed while paused fires 25 µs after resuming, waking the core from WFI', () => {
    const board = boardFor(`${PROLOGUE}
        .balign 256
vectors:
        .word 0x20042000
        .rept 15
        .word fault + 1
        .endr
        .word timer_irq0 + 1           @ IRQ 0: TIMER_IRQ_0
        .rept 31
        .word fault + 1
        .endr

        label _start
        ldr   r0, =0xE000ED08          @ VTOR
        ldr   r1, =vectors
        str   r1, [r0]
${BRING_UP}
        ldr   r0, =0x4005802C          @ WATCHDOG TICK: CYCLES 12 of 12 MHz
        ldr   r1, [r0]
        ldr   r2, =0x1FF
        bics  r1, r2
        adds  r1, #12
        str   r1, [r0]
        ldr   r0, =0x40054000          @ TIMER
        ldr   r3, =0x40056030          @ PAUSE, set alias
        movs  r1, #1
        str   r1, [r3]
        movs  r1, #0
        str   r1, [r0, #0x04]          @ TIMELW
        str   r1, [r0, #0x00]          @ TIMEHW: counter = 0
        movs  r1, #25
        str   r1, [r0, #0x10]          @ ALARM0 = 25
        ldr   r3, =0x40056038          @ INTE, set alias
        movs  r1, #1
        str   r1, [r3]
        ldr   r3, =0xE000E100          @ NVIC ISER
        str   r1, [r3]
        cpsie i
        ldr   r3, =0x40057030          @ PAUSE, clear alias
        str   r1, [r3]
        label resumed
        movs  r7, #0                   @ passes through the wait loop
9:      adds  r7, #1
        ldr   r2, =fired
        ldr   r2, [r2]
        cmp   r2, #0
        bne   10f
        wfi
        b     9b
10:
        label done
        b     done

        label timer_irq0
        ldr   r0, =0x40054000
        ldr   r1, [r0, #0x28]          @ TIMERAWL at entry
        ldr   r2, =seen
        str   r1, [r2]
        ldr   r2, =0x40057034          @ INTR, clear alias: acknowledge
        movs  r1, #1
        str   r1, [r2]
        ldr   r2, =fired
        str   r1, [r2]
        bx    lr

        label fault
        b     fault
        .ltorg
        .balign 4
        .global fired, seen
fired:  .word 0
seen:   .word 0
`);
    let stop = board.runUntil({ symbol: 'resumed' }, { timeoutUs: 10_000 });
    assert.equal(stop.reason, 'symbol', stop.message);
    const resumedUs = board.micros;
    stop = board.runUntil({ symbol: 'done' }, { timeoutUs: 1000 });
    assert.equal(stop.reason, 'symbol', stop.message);
    const [firedUs, ...again] = board.models.timer.alarmFiredAt[0];
    assert.deepEqual(again, [], 'the alarm fires once');
    // The counter resumes mid-tick, so the 25th tick comes within (24, 25] µs.
    const delay = firedUs - resumedUs;
    assert.ok(delay > 24 && delay <= 25, `alarm fired ${delay} µs after resuming`);
    assert.equal(board.read32('seen'), 25, 'the handler reads the alarm value from TIMERAWL');
    assert.equal(board.read32(0x40054034), 0, 'INTR acknowledged');
    assert.equal(board.read32(0x40054020), 0, 'the alarm disarmed itself');
    assert.equal(board.reg('r7'), 2, 'one WFI covers the whole wait; the interrupt ends it');
  });
});
