// SysTick after the ARMv6-M architecture: the counter counts RVR down to 0 and
// reloads on the next clock (a period of RVR + 1), enabling it at 0 loads RVR
// without an exception, a write to CVR clears the counter and COUNTFLAG and
// pends nothing, a read of CSR clears COUNTFLAG, a new RVR takes effect at the
// next reload; CLKSOURCE 0 counts the watchdog's tick. The model is driven on
// a bare clock here, cycle by cycle where it matters, and on the board with a
// program that sleeps between ticks.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Clock } from '../src/clock.js';
import { CALIB_VALUE, CSR_COUNTFLAG, Systick } from '../src/models/systick.js';
import { boardFor } from './exceptions-fixture.js';

const CSR = 0x0;
const RVR = 0x4;
const CVR = 0x8;
const CALIB = 0xc;
const ENABLE = 1;
const TICKINT = 2;
const PROCESSOR = 4;

// A clock at 125 MHz driven by hand, a core that records the cycle of each
// SysTick pend, and a watchdog tick of one per 125 cycles (1 µs).
function bench() {
  const core = { cycles: 0, pendingSystick: false, interruptsUpdated: false };
  const clock = new Clock(125e6);
  clock.attach(core);
  const watchdog = {
    ticksAt: (nanos) => Math.floor(nanos / 1000 + 1e-6),
    timeOfTick: (n) => n * 1000,
  };
  const board = { clock, models: { watchdog }, onClockChange() {} };
  const systick = new Systick(board, core);
  const pends = [];
  return {
    systick,
    pends,
    // Advances to `cycles`, firing what is due at each cycle on the way.
    runTo(cycles) {
      while (core.cycles < cycles) {
        core.cycles = Math.min(cycles, Math.max(core.cycles + 1, Math.min(clock.nextAlarmCycles, cycles)));
        clock.fireDue();
        if (core.pendingSystick) {
          pends.push(core.cycles);
          core.pendingSystick = false;
        }
      }
    },
    at(cycles, fn) {
      this.runTo(cycles);
      return fn(systick);
    },
  };
}

describe('SysTick counter (ARMv6-M)', () => {
  it('enabled at 0, loads RVR on the next clock with no exception; then fires every RVR + 1 clocks', () => {
    const b = bench();
    b.at(100, (s) => {
      s.writeUint32(RVR, 999);
      s.writeUint32(CSR, ENABLE | TICKINT | PROCESSOR);
    });
    assert.equal(b.at(100, (s) => s.readUint32(CVR)), 0, 'still 0 at the enabling clock');
    assert.equal(b.at(101, (s) => s.readUint32(CVR)), 999, 'RVR loaded on the next clock');
    assert.equal(b.at(1099, (s) => s.readUint32(CVR)), 1);
    assert.equal(b.at(1100, (s) => s.readUint32(CVR)), 0);
    assert.equal(b.at(1101, (s) => s.readUint32(CVR)), 999);
    b.runTo(4200);
    assert.deepEqual(b.pends, [1100, 2100, 3100, 4100]);
  });

  it('a CVR write while disabled clears it; enabled at 0, the first period is RVR + 1', () => {
    const b = bench();
    b.at(10, (s) => {
      s.writeUint32(RVR, 99);
      s.writeUint32(CVR, 12345); // any value clears
    });
    assert.equal(b.systick.readUint32(CVR), 0);
    b.at(20, (s) => s.writeUint32(CSR, ENABLE | TICKINT | PROCESSOR));
    b.runTo(400);
    assert.deepEqual(b.pends, [120, 220, 320]);
  });

  it('a write to CVR mid-count clears the counter and COUNTFLAG and pends nothing', () => {
    const b = bench();
    b.at(0, (s) => {
      s.writeUint32(RVR, 49);
      s.writeUint32(CSR, ENABLE | TICKINT | PROCESSOR);
    });
    b.runTo(60); // one transition at 50
    assert.deepEqual(b.pends, [50]);
    b.at(70, (s) => s.writeUint32(CVR, 0));
    assert.equal(b.systick.readUint32(CVR), 0);
    assert.equal(b.systick.readUint32(CSR) & CSR_COUNTFLAG, 0, 'COUNTFLAG cleared by the write');
    b.runTo(200);
    assert.deepEqual(b.pends, [50, 120, 170], 'the next period starts from the cleared counter: reload at 71');
  });

  it('COUNTFLAG is set by the 1 -> 0 transition and cleared by a read of CSR', () => {
    const b = bench();
    b.at(0, (s) => {
      s.writeUint32(RVR, 9);
      s.writeUint32(CSR, ENABLE | PROCESSOR); // no TICKINT: no exception, no alarm
    });
    assert.equal(b.at(9, (s) => s.readUint32(CSR) & CSR_COUNTFLAG), 0);
    assert.equal(b.at(10, (s) => s.readUint32(CSR) & CSR_COUNTFLAG), CSR_COUNTFLAG);
    assert.equal(b.at(10, (s) => s.readUint32(CSR) & CSR_COUNTFLAG), 0, 'the read cleared it');
    assert.equal(b.at(19, (s) => s.readUint32(CSR) & CSR_COUNTFLAG), 0);
    assert.equal(b.at(45, (s) => s.peekCsr() & CSR_COUNTFLAG), CSR_COUNTFLAG, 'a peek leaves it');
    assert.equal(b.at(45, (s) => s.readUint32(CSR)), ENABLE | PROCESSOR | CSR_COUNTFLAG);
    assert.deepEqual(b.pends, [], 'TICKINT clear: nothing pended');
  });

  it('a new RVR takes effect at the next reload, not in the period under way', () => {
    const b = bench();
    b.at(0, (s) => {
      s.writeUint32(RVR, 99);
      s.writeUint32(CSR, ENABLE | TICKINT | PROCESSOR);
    });
    b.at(150, (s) => s.writeUint32(RVR, 9)); // period under way: 101..200
    b.runTo(240);
    assert.deepEqual(b.pends, [100, 200, 210, 220, 230, 240]);
  });

  it('stopped and restarted at 0: the counter holds while disabled, restarts with a full period', () => {
    const b = bench();
    b.at(0, (s) => {
      s.writeUint32(RVR, 99);
      s.writeUint32(CSR, ENABLE | TICKINT | PROCESSOR);
    });
    b.at(130, (s) => s.writeUint32(CSR, TICKINT | PROCESSOR)); // reloaded at 101: stops at 70
    assert.equal(b.at(500, (s) => s.readUint32(CVR)), 70, 'held while disabled');
    b.at(500, (s) => s.writeUint32(CVR, 0));
    b.at(600, (s) => s.writeUint32(CSR, ENABLE | TICKINT | PROCESSOR));
    b.runTo(900);
    assert.deepEqual(b.pends, [100, 700, 800, 900]);
  });

  it('restarted where it stopped, it counts the rest of the period first', () => {
    const b = bench();
    b.at(0, (s) => {
      s.writeUint32(RVR, 99);
      s.writeUint32(CSR, ENABLE | TICKINT | PROCESSOR);
    });
    b.at(130, (s) => s.writeUint32(CSR, TICKINT | PROCESSOR)); // holds 70
    b.at(1000, (s) => s.writeUint32(CSR, ENABLE | TICKINT | PROCESSOR));
    b.runTo(1200);
    assert.deepEqual(b.pends, [100, 1070, 1170]);
  });

  it('RVR 0 never fires; CALIB reads its reset value; reserved bits of CSR read 0', () => {
    const b = bench();
    b.at(0, (s) => {
      s.writeUint32(RVR, 0xffffffff);
      assert.equal(s.readUint32(RVR), 0xffffff, 'RELOAD is 24 bits');
      s.writeUint32(RVR, 0);
      s.writeUint32(CSR, 0xffffffff);
      assert.equal(s.readUint32(CSR), ENABLE | TICKINT | PROCESSOR);
      assert.equal(s.readUint32(CALIB), CALIB_VALUE);
    });
    b.runTo(10_000);
    assert.deepEqual(b.pends, []);
    assert.equal(b.systick.readUint32(CVR), 0);
  });

  it('CLKSOURCE 0 counts the watchdog tick (here 1 µs, 125 cycles)', () => {
    const b = bench();
    b.at(0, (s) => {
      s.writeUint32(RVR, 9); // 10 ticks: 10 µs
      s.writeUint32(CSR, ENABLE | TICKINT);
    });
    assert.equal(b.at(1250 + 125, (s) => s.readUint32(CVR)), 9, 'reloaded one tick after 0');
    b.runTo(3 * 1250 + 10);
    assert.deepEqual(b.pends, [1250, 2500, 3750]);
  });
});

describe('SysTick on the board', () => {
  // Sets RVR, clears CVR, enables with TICKINT on the processor clock, then
  // sleeps; the handler counts.
  const program = (rvr) => `
.thumb_func
main:
  ldr r0, =0xe000e010
  ldr r1, =${rvr}
  str r1, [r0, #4]
  str r1, [r0, #8]
  movs r1, #7
  str r1, [r0]
.global enabled
enabled:
  wfi
  b enabled
.thumb_func
.global systick_handler
systick_handler:
  bx lr
  .ltorg`;

  it('takes the exception RVR + 1 cycles after the enabling store, then every RVR + 1 cycles', () => {
    const rvr = 1_249_999; // 100 Hz at 125 MHz
    const board = boardFor(program(rvr));
    board.runUntil({ symbol: 'enabled' }, { timeoutUs: 1000 });
    const store = board.cycles - 2; // the STR to the PPB took two cycles
    const entries = [];
    for (let i = 0; i < 3; i++) {
      board.runUntil({ symbol: 'systick_handler' }, { timeoutUs: 1_000_000 });
      entries.push(board.ext.entryCycles);
    }
    const entry = 15; // exception entry, cycle-charges.js
    // The clock runs at the ring oscillator's rate here; the period is in cycles all the same.
    assert.deepEqual(entries, [0, 1, 2].map((k) => store + (k + 1) * (rvr + 1) + entry));
  });

  it('a tickless scene: reprogrammed mid-period, stopped and restarted at 0; each exception on its cycle', () => {
    // A 1000-cycle tick; after its first exception the kernel goes tickless:
    // mid-period it stops SysTick, clears it, sets a 5000-cycle sleep and
    // enables it again at 0; after that exception a new RVR is written while
    // counting (taking effect at the next reload).
    const board = boardFor(`
.thumb_func
main:
  ldr r0, =0xe000e010
  ldr r1, =999
  str r1, [r0, #4]
  str r1, [r0, #8]
  movs r1, #7
  str r1, [r0]
.global tick_on
tick_on:
  wfi
  ldr r2, =100
1:subs r2, #1
  bne 1b
  movs r1, #4
.global stop_it
stop_it:
  str r1, [r0]                  @ stopped mid-period (ENABLE and TICKINT clear)
  str r1, [r0, #8]              @ cleared
  ldr r1, =4999
  str r1, [r0, #4]
  movs r1, #7
.global restart
restart:
  str r1, [r0]                  @ enabled at 0: RVR is loaded on the next clock
  wfi
  ldr r1, =1999
.global new_rvr
new_rvr:
  str r1, [r0, #4]              @ in the middle of a 5000-cycle period
.global idle
idle:
  wfi
  b idle
.thumb_func
.global systick_handler
systick_handler:
  bx lr
  .ltorg`);
    const entry = 15;
    const storeAt = (symbol) => {
      board.runUntil({ symbol }, { timeoutUs: 100_000 });
      return board.cycles;
    };
    const taken = () => {
      board.runUntil({ symbol: 'systick_handler' }, { timeoutUs: 100_000 });
      return board.ext.entryCycles;
    };
    const enabled = storeAt('tick_on') - 2; // the enabling STR, two cycles
    assert.equal(taken(), enabled + 1000 + entry, 'first tick: RVR + 1 after enabling');
    storeAt('stop_it');
    const restartAt = storeAt('restart');
    assert.equal(taken(), restartAt + 5000 + entry, 'no exception from the stop; 5000 cycles after the restart at 0');
    const rvrAt = storeAt('new_rvr');
    const second = taken();
    assert.equal(second, restartAt + 2 * 5000 + entry, 'the period under way keeps the old RVR');
    assert.ok(rvrAt < second);
    assert.equal(taken(), second + 2000, 'then the new one: 2000 cycles');
  });
});
