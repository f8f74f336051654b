// The two cores, from the datasheet's facts: CPUID 0 and 1; two inter-core
// FIFOs of 8 words with VLD, RDY, WOF and ROE and each core's FIFO interrupt
// on its own NVIC (SIO_IRQ_PROC0 on line 15, SIO_IRQ_PROC1 on 16); a divider
// and two interpolators per core; 32 spinlocks shared and claimed one core at
// a time; core 1 held in reset by the PSM and launched through the FIFO
// handshake of the boot ROM (here its stand-in); SEV waking the other core's
// WFE; and one run the same as the next, cycle for cycle.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Board } from '../src/board.js';
import { ramProgram } from './core-asm.js';
import { Watchpoints } from '../src/watchpoints.js';
import { asCore, launchByHand } from './cores-support.js';

const SIO = 0xd0000000;
const CPUID = SIO + 0x000;
const FIFO_ST = SIO + 0x050;
const FIFO_WR = SIO + 0x054;
const FIFO_RD = SIO + 0x058;
const SPINLOCK_ST = SIO + 0x05c;
const DIV_UDIVIDEND = SIO + 0x060;
const DIV_UDIVISOR = SIO + 0x064;
const DIV_QUOTIENT = SIO + 0x070;
const INTERP0_ACCUM0 = SIO + 0x080;
const SPINLOCK = (n) => SIO + 0x100 + 4 * n;
const PSM_FRCE_OFF = 0x40010004;
const PSM_DONE = 0x4001000c;
const PROC1 = 1 << 16;
const VLD = 1;
const RDY = 2;
const WOF = 4;
const ROE = 8;
const RESULT = 0x20030000; // what core 1 reports: CPUID, a count, a flag
const CORE1_STACK = 0x20038000;

const bareBoard = () => new Board({ startInRam: true, entry: 0x20000000, strict: true });

describe('SIO per core', () => {
  it('CPUID reads 0 on core 0 and 1 on core 1', () => {
    const board = bareBoard();
    assert.equal(asCore(board, 0, () => board.read32(CPUID)), 0);
    assert.equal(asCore(board, 1, () => board.read32(CPUID)), 1);
  });

  it('the FIFOs: 8 words each way in order; a write to a full one sets WOF and loses only itself; an empty read sets ROE', () => {
    const board = bareBoard();
    const launched = launchByHand(board); // core 1 out of the handshake, reading nothing
    assert.ok(launched);
    const st = (id) => asCore(board, id, () => board.read32(FIFO_ST));
    assert.equal(st(0), RDY, 'core 0: room, nothing valid');
    for (let i = 0; i < 9; i++) asCore(board, 0, () => board.write32(FIFO_WR, 100 + i));
    assert.equal(st(0), WOF, 'core 0: full (no RDY), WOF from the ninth write');
    assert.equal(st(1), VLD | RDY, 'core 1: words valid, its own TX empty');
    const words = [];
    for (let i = 0; i < 8; i++) words.push(asCore(board, 1, () => board.read32(FIFO_RD)));
    assert.deepEqual(words, [100, 101, 102, 103, 104, 105, 106, 107], 'nothing queued was lost, the ninth is');
    assert.equal(asCore(board, 1, () => board.read32(FIFO_RD)), 0, 'empty: reads 0');
    assert.equal(st(1), RDY | ROE);
    asCore(board, 1, () => board.write32(FIFO_ST, ROE));
    asCore(board, 0, () => board.write32(FIFO_ST, WOF));
    assert.deepEqual([st(0), st(1)], [RDY, RDY], 'WOF and ROE cleared by writing 1');
  });

  it("each core's FIFO interrupt reaches only its own NVIC: VLD, WOF or ROE", () => {
    const board = bareBoard();
    launchByHand(board);
    const lines = () => board.cores.map((c) => (c.ppb.level >>> 15) & 3);
    assert.deepEqual(lines(), [0, 0]);
    asCore(board, 0, () => board.write32(FIFO_WR, 1));
    assert.deepEqual(lines(), [0, 2], 'core 1: SIO_IRQ_PROC1 (line 16) high on VLD');
    asCore(board, 1, () => board.read32(FIFO_RD));
    assert.deepEqual(lines(), [0, 0]);
    asCore(board, 0, () => board.read32(FIFO_RD));
    assert.deepEqual(lines(), [1, 0], 'core 0: SIO_IRQ_PROC0 (line 15) high on ROE');
    asCore(board, 0, () => board.write32(FIFO_ST, ROE));
    assert.deepEqual(lines(), [0, 0]);
  });

  it('a divider and two interpolators per core', () => {
    const board = bareBoard();
    asCore(board, 0, () => {
      board.write32(DIV_UDIVIDEND, 100);
      board.write32(DIV_UDIVISOR, 7);
      board.write32(INTERP0_ACCUM0, 0x1234);
    });
    asCore(board, 1, () => {
      board.write32(DIV_UDIVIDEND, 1000);
      board.write32(DIV_UDIVISOR, 10);
      board.write32(INTERP0_ACCUM0, 0x5678);
    });
    assert.equal(asCore(board, 0, () => board.read32(DIV_QUOTIENT)), 14);
    assert.equal(asCore(board, 1, () => board.read32(DIV_QUOTIENT)), 100);
    assert.equal(asCore(board, 0, () => board.read32(INTERP0_ACCUM0)), 0x1234);
    assert.equal(asCore(board, 1, () => board.read32(INTERP0_ACCUM0)), 0x5678);
  });

  it('the spinlocks are shared: a lock core 0 holds reads 0 on core 1 until either frees it', () => {
    const board = bareBoard();
    assert.equal(asCore(board, 0, () => board.read32(SPINLOCK(5))), 1 << 5);
    assert.equal(asCore(board, 1, () => board.read32(SPINLOCK(5))), 0);
    assert.equal(asCore(board, 1, () => board.read32(SPINLOCK_ST)), 1 << 5);
    asCore(board, 1, () => board.write32(SPINLOCK(5), 0));
    assert.equal(asCore(board, 1, () => board.read32(SPINLOCK(5))), 1 << 5);
  });
});

// Core 0's side of the launch handshake, written as firmware writes it: for
// each word of 0, 0, 1, vector table, stack, entry it drains the RX FIFO
// before a 0, sends the word with SEV, waits (WFE) for the echo, and starts
// over on a wrong one.
const LAUNCH = `
.thumb_func
main:
  ldr r4, =${SIO}
  adr r5, sequence
  movs r6, #0
send:
  lsls r0, r6, #2
  ldr r1, [r5, r0]
  cmp r1, #0
  bne wait_room
drain:
  ldr r2, [r4, #0x50]
  lsls r2, r2, #31              @ VLD into N
  bpl drained
  ldr r2, [r4, #0x58]
  b drain
drained:
  sev
wait_room:
  ldr r2, [r4, #0x50]
  lsls r2, r2, #30              @ RDY into N
  bpl wait_room
.global push_word
push_word:
  str r1, [r4, #0x54]
  sev
wait_echo:
  ldr r2, [r4, #0x50]
  lsls r2, r2, #31
  bmi echo
  wfe
  b wait_echo
echo:
  ldr r2, [r4, #0x58]
  cmp r2, r1
  bne restart
  adds r6, #1
  cmp r6, #6
  bne send
  b launched
restart:
  movs r6, #0
  b send
.global launched
launched:
`;

const SEQUENCE = `
  .balign 4
sequence:
  .word 0, 0, 1, vectors, ${CORE1_STACK}, core1_entry
`;

function program(core0After, core1) {
  return ramProgram(`${LAUNCH}${core0After}\n  .ltorg\n${SEQUENCE}\n${core1}\n  .ltorg`);
}

describe('core 1 launched through the boot ROM stand-in', () => {
  const core1 = `
.thumb_func
.global core1_entry
core1_entry:
  ldr r0, =${SIO}
  ldr r1, [r0]                  @ CPUID
  ldr r2, =${RESULT}
  str r1, [r2]
  mrs r3, msp
  str r3, [r2, #4]
  ldr r3, =0xe000ed08
  ldr r3, [r3]                  @ core 1's own VTOR
  str r3, [r2, #8]
core1_sleep:
  wfe
.global core1_woke
core1_woke:
  ldr r3, [r2, #12]
  adds r3, #1
  str r3, [r2, #12]
  b core1_sleep
`;

  it('runs the entry with CPUID 1, its stack and its vector table, from the cycle the entry word is written', () => {
    const board = new Board({ elf: program('  wfi\n  b launched', core1), startInRam: true });
    assert.ok(board.cores[1].standIn, 'core 1 waits in the handshake');
    assert.equal(board.runUntil({ symbol: 'push_word' }).reason, 'symbol');
    let entryWritten = -1;
    const push = board.models.sio.fifoPush.bind(board.models.sio);
    board.models.sio.fifoPush = (from, value) => {
      if (value === (board.symbol('core1_entry') | 1)) entryWritten = board.running.core.cycles;
      push(from, value);
    };
    const first = board.runUntil({ symbol: 'core1_entry' });
    assert.deepEqual([first.reason, first.core], ['symbol', 1]);
    assert.equal(board.cores[1].core.cycles, entryWritten, 'core 1 starts at the cycle of the store');
    board.runUntil({ symbol: 'core1_woke' });
    assert.equal(board.read32(RESULT), 1, 'CPUID');
    assert.equal(board.read32(RESULT + 4), CORE1_STACK, 'MSP');
    assert.equal(board.read32(RESULT + 8), board.symbol('vectors'), 'VTOR');
    assert.equal(board.reg('pc'), board.symbol('launched') + 2, 'core 0 went on: asleep after the handshake');
  });

  it("SEV on core 0 wakes core 1's WFE at that cycle; without one core 1 sleeps on", () => {
    const board = new Board({
      elf: program(
        `
  ldr r0, =2000
1:subs r0, #1
  bne 1b
.global core0_sev
core0_sev:
  sev
core0_done:
  wfi
  b core0_done`,
        core1,
      ),
      startInRam: true,
    });
    assert.equal(board.runUntil({ symbol: 'core0_sev' }).reason, 'symbol');
    assert.ok(board.cores[1].core.waiting, 'core 1 asleep in its WFE');
    const before = board.read32(RESULT + 12);
    const sevAt = board.cycles;
    const woke = board.runUntil({ symbol: 'core1_woke' });
    assert.equal(woke.core, 1);
    assert.equal(board.cores[1].core.cycles, sevAt + 1, 'awake from the end of the SEV (1 cycle) on');
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 5000 }).reason, 'idle', 'then both sleep for good');
    assert.equal(board.read32(RESULT + 12), before + 1);
  });

  it('the stand-in echoes every word; a word out of sequence starts the handshake over', () => {
    const board = bareBoard();
    board.write32(0x20020000, 0xe7fe); // b .
    const send = (word) => {
      asCore(board, 0, () => board.write32(FIFO_WR, word));
      return asCore(board, 0, () => board.read32(FIFO_RD));
    };
    assert.deepEqual([0, 0, 5, 0x20020000].map(send), [0, 0, 5, 0x20020000], 'echoed, out of sequence');
    assert.ok(board.cores[1].standIn, 'no launch from a broken sequence');
    for (const word of [0, 0, 0, 1, 0x20020000, CORE1_STACK, 0x20020001]) assert.equal(send(word), word);
    assert.equal(board.cores[1].standIn, null, 'launched');
    assert.deepEqual([board.reg('pc', 1), board.reg('msp', 1)], [0x20020000, CORE1_STACK]);
  });

  it("a FIFO word from core 0 enters core 1's SIO_IRQ_PROC1 handler 16 cycles after the store: the store's one and the entry's 15", () => {
    const board = new Board({
      elf: program(
        `
  ldr r0, =3000
1:subs r0, #1
  bne 1b
  ldr r4, =${SIO}
  ldr r1, =0x1234
.global core0_write
core0_write:
  str r1, [r4, #0x54]
core0_idle:
  wfi
  b core0_idle`,
        `.thumb_func
.global core1_entry
core1_entry:
  ldr r0, =0xe000e100
  ldr r1, =${1 << 16}
  str r1, [r0]                  @ NVIC ISER: SIO_IRQ_PROC1 on core 1
core1_sleep:
  wfi
  b core1_sleep
.thumb_func
.global irq_handler
irq_handler:
  ldr r0, =${SIO}
  ldr r1, [r0, #0x58]
  ldr r2, =${RESULT + 0x20}
  str r1, [r2]
  bx lr`,
      ),
      startInRam: true,
    });
    board.runUntil({ symbol: 'core0_write' });
    const storeAt = board.cycles;
    assert.ok(board.cores[1].core.waiting, 'core 1 asleep in WFI');
    const entered = board.runUntil({ symbol: 'irq_handler' });
    assert.equal(entered.core, 1);
    assert.equal(board.cores[1].core.cycles, storeAt + 1 + 15);
    assert.equal(board.cores[1].core.IPSR, 32, 'exception 16 + 16');
    board.runFor(board.nanos + 100_000);
    assert.equal(board.read32(RESULT + 0x20), 0x1234);
    assert.deepEqual(board.cores.map((c) => (c.ppb.level >>> 15) & 3), [0, 0], 'VLD gone with the read');
  });

  it('PSM FRCE_OFF.PROC1 holds core 1 in reset; let go, it waits for the handshake again and can be launched anew', () => {
    const board = bareBoard();
    assert.ok(launchByHand(board));
    board.write32(PSM_FRCE_OFF, PROC1);
    assert.equal(board.read32(PSM_DONE) & PROC1, 0, 'DONE.PROC1 reads 0 while held');
    assert.ok(board.cores[1].held);
    asCore(board, 0, () => board.write32(FIFO_WR, 0));
    assert.equal(asCore(board, 0, () => board.read32(FIFO_ST)) & VLD, 0, 'no echo while held');
    board.write32(PSM_FRCE_OFF, 0);
    assert.equal(board.read32(PSM_DONE) & PROC1, PROC1);
    assert.ok(board.cores[1].standIn, 'back in the wait for a launch, its FIFO drained');
    assert.equal(asCore(board, 0, () => board.read32(FIFO_ST)) & VLD, VLD, 'a word for core 0 once let go');
    assert.equal(asCore(board, 0, () => board.read32(FIFO_RD)), 0, "the 0 the chip's ROM pushes once it has drained");
    assert.ok(launchByHand(board), 'launched again');
  });
});

describe('resets and SysTick of core 1', () => {
  it('a watchdog reset with PSM.WDSEL.PROC1 sends core 1 back to the wait for a launch and leaves core 0', () => {
    const board = bareBoard();
    assert.ok(launchByHand(board));
    const pc0 = board.reg('pc');
    board.write32(0x40010008, PROC1); // PSM WDSEL: core 1 only
    board.write32(0x40058000, 0x80000000); // WATCHDOG CTRL.TRIGGER
    board.runFor(board.nanos + 1000);
    assert.ok(board.cores[1].standIn, 'core 1 restarted into the handshake');
    assert.equal(board.models.sio.fifoReadable(1), false);
    assert.ok(board.reg('pc') > pc0, 'core 0 was not reset: it ran on from where it was');
    assert.ok(launchByHand(board), 'and can be launched again');
  });

  it("each core has its own SysTick: core 1's does not move core 0's", () => {
    const board = bareBoard();
    const SYST_RVR = 0xe000e014;
    const SYST_CSR = 0xe000e010;
    asCore(board, 1, () => {
      board.write32(SYST_RVR, 999);
      board.write32(SYST_CSR, 7);
    });
    assert.equal(asCore(board, 0, () => board.read32(SYST_RVR)), 0);
    assert.equal(asCore(board, 0, () => board.read32(SYST_CSR)), 0);
    assert.equal(asCore(board, 1, () => board.read32(SYST_RVR)), 999);
    assert.equal(board.cores[1].ppb.systick.enabled, true);
    assert.equal(board.cores[0].ppb.systick.enabled, false);
  });
});

describe('two cores on one bus', () => {
  // Both cores take spinlock 3 1000 times each; inside, a shared word counts
  // the holders, and any count but 1 is recorded.
  const contend = (who) => `
.thumb_func
.global ${who}_contend
${who}_contend:
  ldr r4, =${SIO + 0x100}
  ldr r5, =${RESULT + 0x40}
  ldr r6, =1000
${who}_again:
  ldr r0, [r4, #0x0c]           @ SPINLOCK3: claim
  cmp r0, #0
  beq ${who}_again
  ldr r1, [r5]
  adds r1, #1
  str r1, [r5]
  cmp r1, #1
  beq ${who}_alone
  str r1, [r5, #4]              @ two holders at once
${who}_alone:
  ldr r1, [r5, #8]
  adds r1, #1                   @ the work done under the lock
  str r1, [r5, #8]
  ldr r1, [r5]
  subs r1, #1
  str r1, [r5]
  str r0, [r4, #0x0c]           @ free it
  subs r6, #1
  bne ${who}_again
`;
  const image = program(
    `${contend('c0')}
.global c0_done
c0_done:
  b c0_done`,
    `.thumb_func
.global core1_entry
core1_entry:
${contend('c1')}
.global c1_done
c1_done:
  b c1_done`,
  );

  function run(chunkUs) {
    const board = new Board({ elf: image, startInRam: true });
    for (let t = chunkUs; t <= 20_000; t += chunkUs) board.runFor(t * 1000);
    return {
      cycles: board.cores.map((c) => c.core.cycles),
      pcs: board.cores.map((c) => c.core.PC),
      holdersSeenAtOnce: board.read32(RESULT + 0x44),
      work: board.read32(RESULT + 0x48),
      trace: board.read32(RESULT + 0x40),
      symbols: [board.symbol('c0_done'), board.symbol('c1_done')],
    };
  }

  it('a spinlock is held by one core at a time, and the work of both gets done', () => {
    const r = run(20_000);
    assert.deepEqual(r.pcs, r.symbols, 'both loops finished');
    assert.equal(r.holdersSeenAtOnce, 0);
    assert.equal(r.work, 2000);
  });

  it('a snapshot taken while both cores contend holds both: restored, the run goes the same way', () => {
    const board = new Board({ elf: image, startInRam: true });
    board.runFor(3_000_000); // both cores in their loops
    assert.ok(!board.cores[1].standIn);
    const snap = board.snapshot();
    const state = () => ({
      cycles: board.cores.map((c) => c.core.cycles),
      regs: board.cores.map((c) => Array.from(c.core.registers)),
      work: board.read32(RESULT + 0x48),
    });
    board.runFor(6_000_000);
    const first = state();
    board.restore(snap);
    board.runFor(6_000_000);
    assert.deepEqual(state(), first);
  });

  it('the same run is the same cycle for cycle, however it is cut into calls', () => {
    const whole = run(20_000);
    assert.deepEqual(run(20_000), whole);
    assert.deepEqual(run(8), whole);
  });
});

describe('a debugger on either core', () => {
  it("each core's registers; one core held while the other runs, and stepped alone", () => {
    const board = new Board({
      elf: program(
        `
.global core0_loop
core0_loop:
  adds r7, #1
  b core0_loop`,
        `.thumb_func
.global core1_entry
core1_entry:
  movs r0, #0
.global core1_loop
core1_loop:
  adds r0, #1
  b core1_loop`,
      ),
      startInRam: true,
    });
    board.runUntil({ symbol: 'core1_loop' });
    board.haltCore(1);
    const pc1 = board.reg('pc', 1);
    const r0 = board.reg('r0', 1);
    const cycles0 = board.cycles;
    board.runFor(board.nanos + 100_000);
    assert.ok(board.cycles > cycles0, 'core 0 ran');
    assert.deepEqual([board.reg('pc', 1), board.reg('r0', 1)], [pc1, r0], 'core 1 held');
    assert.equal(board.cores[1].core.cycles, board.cycles, 'its cycle count follows');
    const step = board.stepCore(1);
    assert.deepEqual([step.reason, step.core], ['step', 1]);
    assert.notEqual(board.reg('pc', 1), pc1, 'one instruction on core 1');
    board.cores[1].setReg('r0', 1000);
    assert.equal(board.cores[1].reg('r0'), 1000);
    board.cores[1].halt(false);
    board.runFor(board.nanos + 100_000);
    assert.ok(board.reg('r0', 1) > 1000, 'core 1 runs on from the register set');
    assert.throws(() => board.reg('pc', 2), /there is no core 2/);
  });

  it("a data watchpoint sees core 1's store and names the core", () => {
    const board = new Board({
      elf: program(
        `
  wfi
  b launched`,
        `.thumb_func
.global core1_entry
core1_entry:
  ldr r2, =${RESULT}
  movs r1, #7
  str r1, [r2]
.global core1_stored
core1_stored:
  b core1_stored`,
      ),
      startInRam: true,
    });
    const watchpoints = new Watchpoints(board);
    watchpoints.add(RESULT, 4, 'write');
    const stop = board.runUntil({ idle: true }, { timeoutUs: 10_000 });
    watchpoints.clear();
    assert.deepEqual([stop.reason, stop.core, stop.pc], ['watchpoint', 1, board.symbol('core1_stored')]);
    assert.deepEqual(watchpoints.lastHit, { kind: 'write', address: RESULT, core: 1 });
  });
});

describe('lockup of core 1', () => {
  it('core 1 locks up alone, core 0 goes on; the run reports it, naming core 1', () => {
    const board = new Board({
      elf: program(
        `
.global core0_after
core0_after:
  ldr r0, =${RESULT + 0x80}
  movs r1, #1
  str r1, [r0]
  wfi
  b core0_after`,
        `.thumb_func
.global core1_entry
core1_entry:
  ldr r0, =vectors1
  ldr r1, =0xe000ed08           @ a vector table of its own
  str r0, [r1]
  udf #1
.thumb_func
core1_fault:
  udf #2                        @ a fault in HardFault: lockup
  .balign 256
vectors1:
  .word ${CORE1_STACK}, core1_entry, core1_fault, core1_fault`,
      ),
      startInRam: true,
    });
    const stop = board.runUntil({ idle: true }, { timeoutUs: 10_000 });
    assert.equal(stop.reason, 'lockup');
    assert.equal(stop.core, 1);
    assert.match(stop.message, /UDF #2 in the HardFault handler/);
    assert.equal(board.read32(RESULT + 0x80), 1, 'core 0 ran on after the launch');
  });
});
