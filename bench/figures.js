// The kernel's latencies on the emulated board, in emulated cycles: each
// figure boots its image (bench/images/), lets it run a few rounds to settle,
// then takes one sample per round between two points the core reaches. A
// point is the cycle at which the core is about to execute an instruction
// (the board's breakpoint on it), or, for an alarm, the cycle at which the
// TIMER's counter reaches the alarm value, as the timer model recorded it.

import { Board } from '../sim/src/index.js';
import { tracePath } from './trace.js';

export const CLOCK_HZ = 125_000_000;
const WARMUP_ROUNDS = 2;
const LIMIT = { timeoutUs: 200_000 };
const IPSR_MASK = 0x3f;
const MAX_SWITCH_STEPS = 1000;
const ALARM_CHANNEL = 0;
// bench_mode of the alarm image (its main.cpp).
const ALARM_MODE = { busy: 0, idleLast: 1, idleOther: 2, busyPlain: 3 };

/** A figure that could not be measured: which one, and why. */
export class FigureError extends Error {}

function fail(figure, why) {
  throw new FigureError(`${figure}: ${why}`);
}

/**
 * Boots `elf` to main (the benchmark's images have no start prompt), lets
 * `setup(board)` write the image's variables, and returns the board standing
 * at main.
 */
function bootToMain(elf, setup, figure) {
  const board = Board.fromFile(elf);
  const at = board.runUntil({ symbol: 'main' }, LIMIT);
  if (at.reason !== 'symbol') fail(figure, `the image stopped (${at.reason}) before main`);
  if (board.clock.hz !== CLOCK_HZ) {
    fail(figure, `clk_sys runs at ${board.clock.hz} Hz, not ${CLOCK_HZ}: the figures are counted at 125 MHz`);
  }
  setup(board);
  return board;
}

/** Runs to the first instruction at `address` (or a symbol); returns board.cycles there. */
function reach(board, target, figure) {
  const stop = board.runUntil(typeof target === 'string' ? { symbol: target } : { address: target }, LIMIT);
  if (stop.reason !== 'symbol' && stop.reason !== 'address') {
    fail(figure, `the image stopped (${stop.reason}${stop.message ? `: ${stop.message}` : ''}) before ${board.describeAddress(typeof target === 'string' ? board.symbol(target) : target)}`);
  }
  return board.cycles;
}

/**
 * The return address of the blocking lock a thread takes on `mutexSymbol`:
 * the waiter's first instruction after the lock returns. Runs to that call.
 */
function lockReturnAddress(board, mutexSymbol, figure) {
  const mutex = board.symbol(mutexSymbol);
  for (let calls = 0; calls < 16; calls++) {
    reach(board, 'mutex_lock_internal', figure);
    if (board.reg('r0') === mutex) return (board.reg('lr') & ~1) >>> 0;
  }
  return fail(figure, `no thread locked ${mutexSymbol}`);
}

/**
 * From PendSV's first instruction, steps until the core is back in thread
 * mode: the next thread's first instruction. Returns the cycles it took.
 */
function stepToThread(board, figure) {
  const start = board.cycles;
  for (let n = 0; n < MAX_SWITCH_STEPS; n++) {
    const stop = board.step();
    if (stop.reason !== 'step') fail(figure, `the switch stopped: ${stop.reason}`);
    if ((board.reg('xpsr') & IPSR_MASK) === 0) return board.cycles - start;
  }
  return fail(figure, `PendSV did not return to a thread within ${MAX_SWITCH_STEPS} instructions`);
}

/** Whether the core executes inside the function `name` (symbol with its size). */
function inside(board, name) {
  const s = board.symbols.get(name);
  const pc = (board.reg('pc') & ~1) >>> 0;
  return pc >= s.address && pc < s.address + (s.size || 2);
}

/**
 * From the first instruction of a thread's switch (thread_arch_switch),
 * steps until another thread runs outside it: that thread's first
 * instruction after its own switch returns. A switch the function leaves
 * to PendSV is counted through PendSV. Returns the cycles it took.
 */
function stepSwitch(board, figure) {
  const start = board.cycles;
  const active = board.symbol('sched_active_thread');
  const before = board.read32(active);
  for (let n = 0; n < MAX_SWITCH_STEPS; n++) {
    const stop = board.step();
    if (stop.reason !== 'step') fail(figure, `the switch stopped: ${stop.reason}`);
    if ((board.reg('xpsr') & IPSR_MASK) === 0 && board.read32(active) !== before && !inside(board, SWITCH)) {
      return board.cycles - start;
    }
  }
  return fail(figure, `the switch did not reach another thread within ${MAX_SWITCH_STEPS} instructions`);
}

/** A thread's switch to another, a call in thread mode (context_switch.S),
 *  and its entry for a block, which knows interrupts are unmasked. */
const SWITCH = 'thread_arch_switch';
const BLOCK_SWITCH = 'thread_arch_switch_unmasked';

/**
 * The two-thread hand-over (bench_small): per round, main unlocks, the
 * waiter wakes (one switch), takes the mutex and blocks on it again (the
 * switch back). Gives { switch, mutexWake } sample arrays.
 */
export function measureHandover(elf, rounds, charges) {
  const figure = 'switch / mutex wake';
  const board = bootToMain(elf, (b) => b.write32('bench_rounds', rounds + WARMUP_ROUNDS + 2), figure);
  const resume = lockReturnAddress(board, 'bench_handover', figure);
  const switches = [];
  const wakes = [];
  for (let round = 0; round < rounds + WARMUP_ROUNDS; round++) {
    const unlock = reach(board, 'mutex_unlock', figure);
    reach(board, SWITCH, figure);
    const toWaiter = stepSwitch(board, figure);
    const woken = reach(board, resume, figure);
    // the waiter blocks: its switch is entered where a block enters it
    reach(board, BLOCK_SWITCH, figure);
    const toMain = stepSwitch(board, figure);
    if (round < WARMUP_ROUNDS) continue;
    switches.push(toWaiter, toMain);
    wakes.push(woken - unlock);
  }
  // One more round, stepped: the charges of the wake-up and of its switch.
  const entry = board.symbol(SWITCH);
  reach(board, 'mutex_unlock', figure);
  const toSwitch = tracePath(board, charges, (b) => b.reg('pc') === entry);
  const activeAt = board.symbol('sched_active_thread');
  const before = board.read32(activeAt);
  const switchTrace = tracePath(board, charges, (b) => b.read32(activeAt) !== before && !inside(b, SWITCH));
  const wakeTrace = tracePath(board, charges, (b) => b.reg('pc') === resume).merge(switchTrace).merge(toSwitch);
  return { switch: switches, mutexWake: wakes, traces: { switch: switchTrace, mutexWake: wakeTrace } };
}

/**
 * The switch from a handler, in the alarm image (main spins, the callback
 * wakes the waiter): from PendSV's first instruction to the waiter's first
 * instruction in thread mode, per round. Gives the sample array and the
 * trace of one more round.
 */
export function measureHandlerSwitch(elf, rounds, figure, charges) {
  const board = bootToMain(elf, (b) => b.write32('bench_mode', ALARM_MODE.busy), figure);
  const active = board.symbol('sched_active_thread');
  // the PendSV of the alarm's wake-up, which stores main; not the one a
  // thread's switch hands over, with no active thread to store
  const reachSwitch = () => {
    for (let calls = 0; calls < 8; calls++) {
      reach(board, 'isr_pendsv', figure);
      if (board.read32(active) !== 0) return;
      board.step();
    }
    fail(figure, 'no PendSV with an active thread to store');
  };
  const samples = [];
  for (let round = 0; round < rounds + WARMUP_ROUNDS; round++) {
    reachSwitch();
    const cycles = stepToThread(board, figure);
    if (round >= WARMUP_ROUNDS) samples.push(cycles);
  }
  reachSwitch();
  const trace = tracePath(board, charges, (b) => (b.reg('xpsr') & IPSR_MASK) === 0);
  return { samples, trace };
}

/**
 * Runs to the callback's first instruction for the measured channel (another
 * channel's calls, where one is armed, are passed over); returns board.cycles.
 */
function reachCallback(board, figure) {
  for (let calls = 0; calls < 4; calls++) {
    const at = reach(board, 'bench_alarm_cb', figure);
    if (board.reg('r1') === ALARM_CHANNEL) return at;
  }
  return fail(figure, `the callback ran four times without channel ${ALARM_CHANNEL}`);
}

/**
 * One path of the alarm image: per round, the cycles from the alarm's match
 * to the callback's first instruction and to the waiter's first instruction
 * after its lock returns. Gives { callback, thread } sample arrays.
 */
export function measureAlarm(elf, mode, rounds, figure, charges) {
  const board = bootToMain(elf, (b) => b.write32('bench_mode', ALARM_MODE[mode]), figure);
  const fired = board.models.timer?.alarmFiredAt?.[ALARM_CHANNEL];
  if (!fired) fail(figure, 'the board has no TIMER model recording its alarm matches (models.timer.alarmFiredAt)');
  const resume = lockReturnAddress(board, 'bench_tick', figure);
  const callback = [];
  const thread = [];
  for (let round = 0; round < rounds + WARMUP_ROUNDS; round++) {
    const matchesBefore = fired.length;
    const entered = reachCallback(board, figure);
    if (fired.length !== matchesBefore + 1) {
      fail(figure, `${fired.length - matchesBefore} alarm matches before the callback ran, expected one`);
    }
    // The match happened at the counter's tick; the cycle is that tick's time
    // on the core's clock, which stays at 125 MHz throughout.
    const match = board.clock.cyclesAt(fired[fired.length - 1] * 1000);
    const woken = reach(board, resume, figure);
    if (fired.length !== matchesBefore + 1) fail(figure, 'the next alarm matched before the waiter ran');
    if (round < WARMUP_ROUNDS) continue;
    callback.push(entered - match);
    thread.push(woken - match);
  }
  // One more round, stepped from the match: the charges of both paths, and
  // the part of the instruction that was running when the alarm matched.
  const matches = fired.length;
  while (fired.length === matches) board.step();
  const inProgress = board.cycles - board.clock.cyclesAt(fired[fired.length - 1] * 1000);
  const cb = board.symbol('bench_alarm_cb');
  const callbackTrace = tracePath(board, charges, (b) => b.reg('pc') === cb);
  const threadTrace = tracePath(board, charges, (b) => b.reg('pc') === resume).merge(callbackTrace);
  callbackTrace.inProgress = inProgress;
  threadTrace.inProgress = inProgress;
  return { callback, thread, traces: { callback: callbackTrace, thread: threadTrace } };
}

const XIP_CTRL_FLUSH = 0x14000004;

/**
 * The alarm path cold: after the warm-up rounds the XIP cache is flushed, so
 * that the next match runs the vector read, the handler, the kernel's timer
 * code and the callback from flash, each line read once through the SSI at
 * the boot block's set-up. Gives { callback, thread } in cycles from the
 * match, one round each.
 */
export function measureAlarmCold(elf, figure) {
  const board = bootToMain(elf, (b) => b.write32('bench_mode', ALARM_MODE.busy), figure);
  const fired = board.models.timer?.alarmFiredAt?.[ALARM_CHANNEL];
  if (!fired) fail(figure, 'the board has no TIMER model recording its alarm matches (models.timer.alarmFiredAt)');
  const resume = lockReturnAddress(board, 'bench_tick', figure);
  for (let round = 0; round < WARMUP_ROUNDS; round++) {
    reachCallback(board, figure);
    reach(board, resume, figure);
  }
  board.models.xipCtrl.chargeMisses = true;
  board.write32(XIP_CTRL_FLUSH, 1);
  const matchesBefore = fired.length;
  const entered = reachCallback(board, figure);
  if (fired.length !== matchesBefore + 1) fail(figure, `${fired.length - matchesBefore} alarm matches before the callback ran, expected one`);
  const match = board.clock.cyclesAt(fired[fired.length - 1] * 1000);
  const woken = reach(board, resume, figure);
  return { callback: entered - match, thread: woken - match };
}

/** { min, median, max } of a sample array (the median of an even count is the mean of the middle two). */
export function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const n = sorted.length;
  const median = n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  return { min: sorted[0], median, max: sorted[n - 1] };
}

// ---- the kernel's services (bench/images/bench_services) ----------------

// bench_mode of the services image (its main.cpp).
const SERVICE_MODE = { sema: 0, msg: 1, rpc: 2, flags: 3, pmutex: 4, mboxIsr: 5, sleep: 6, time: 7, masked: 8 };
const KERNEL_CHANNEL = 3;
const WFI = 0xbf30;

/**
 * Runs to a call of `fn` whose first argument is `r0` (a symbol's address or
 * a number) and for which `also(board)` holds; returns the call's return
 * address, the caller's first instruction after the call.
 */
function callReturn(board, fn, r0, figure, also = () => true) {
  const want = typeof r0 === 'string' ? board.symbol(r0) : r0;
  for (let calls = 0; calls < 32; calls++) {
    reach(board, fn, figure);
    if (board.reg('r0') === want && also(board)) return (board.reg('lr') & ~1) >>> 0;
  }
  return fail(figure, `no call of ${fn} with r0 = ${r0}`);
}

const calledFromMain = (board) => board.describeAddress(board.reg('lr')).includes('(main+');

/**
 * A thread-to-thread wake-up of the services image: per round, from the
 * first instruction of the waking call (`start`, called by main) to the
 * waiter's first instruction after its blocking call (`wait` with first
 * argument `r0`). With `roundTrip` the end is main's own return from
 * `start` instead. Gives { samples, trace }.
 */
export function measureServiceWake(elf, { mode, start, wait, r0, roundTrip = false }, rounds, figure, charges) {
  const board = bootToMain(elf, (b) => b.write32('bench_mode', SERVICE_MODE[mode]), figure);
  const resume = roundTrip
    ? callReturn(board, start, r0, figure, calledFromMain)
    : callReturn(board, wait, r0, figure, (b) => !calledFromMain(b));
  const startAt = () => {
    for (let calls = 0; calls < 8; calls++) {
      const at = reach(board, start, figure);
      if (calledFromMain(board)) return at;
    }
    return fail(figure, `main did not call ${start}`);
  };
  const samples = [];
  for (let round = 0; round < rounds + WARMUP_ROUNDS; round++) {
    const begun = roundTrip && round === 0 ? board.cycles : startAt();
    const woken = reach(board, resume, figure);
    if (round >= WARMUP_ROUNDS) samples.push(woken - begun);
  }
  startAt();
  const trace = tracePath(board, charges, (b) => b.reg('pc') === resume);
  return { samples, trace };
}

/**
 * An alarm of the kernel's channel wakes the waiter (its blocking call
 * `wait` with first argument `r0`) while main spins: per round, from the
 * match to the waiter's first instruction after the call.
 */
export function measureServiceAlarm(elf, { mode, wait, r0 }, rounds, figure, charges) {
  const board = bootToMain(elf, (b) => b.write32('bench_mode', SERVICE_MODE[mode]), figure);
  const fired = board.models.timer?.alarmFiredAt?.[KERNEL_CHANNEL];
  if (!fired) fail(figure, 'the board has no TIMER model recording its alarm matches (models.timer.alarmFiredAt)');
  const resume = callReturn(board, wait, r0, figure);
  const samples = [];
  for (let round = 0; round < rounds + WARMUP_ROUNDS; round++) {
    const before = fired.length;
    const woken = reach(board, resume, figure);
    if (fired.length !== before + 1) fail(figure, `${fired.length - before} alarm matches before the waiter ran, expected one`);
    if (round >= WARMUP_ROUNDS) samples.push(woken - board.clock.cyclesAt(fired[fired.length - 1] * 1000));
  }
  const matches = fired.length;
  while (fired.length === matches) board.step();
  const inProgress = board.cycles - board.clock.cyclesAt(fired[fired.length - 1] * 1000);
  const trace = tracePath(board, charges, (b) => b.reg('pc') === resume);
  trace.inProgress = inProgress;
  return { samples, trace };
}

/**
 * The TIME mode: lateness of the first and the last of 10,000 periods of
 * sleep-until (their difference is the drift), and the kernel's alarms
 * while the only thread sleeps one second. Gives { drift, alarms } in µs
 * and interrupts.
 */
export function measureTime(elf, figure) {
  const board = bootToMain(elf, (b) => b.write32('bench_mode', SERVICE_MODE.time), figure);
  const stop = board.runUntil({ symbol: 'bench_time_finished' }, { timeoutUs: 3_000_000 });
  if (stop.reason !== 'symbol') fail(figure, `the image stopped (${stop.reason}) before bench_time_finished`);
  const first = board.read32('bench_first_late');
  const last = board.read32('bench_last_late');
  return { drift: last - first, firstLate: first, lastLate: last, alarms: board.read32('bench_alarms') };
}

/**
 * The MASKED mode, stepped for `rounds` rounds of main: the longest stretch
 * with PRIMASK set outside the idle wait (a WFI inside the stretch marks
 * it idle), with the function it began in. Eight waiters are queued in
 * each round.
 */
export function measureMasked(elf, rounds, figure) {
  const board = bootToMain(elf, (b) => b.write32('bench_mode', SERVICE_MODE.masked), figure);
  const roundsDone = board.symbol('bench_masked_rounds');
  const target = board.read32(roundsDone) + 2 + rounds;
  let longest = 0;
  let where = '';
  let start = -1;
  let startPc = 0;
  let idle = false;
  for (let steps = 0; board.read32(roundsDone) < target; steps++) {
    if (steps > 5_000_000) fail(figure, 'the rounds did not finish within 5,000,000 steps');
    const masked = board.reg('primask') & 1;
    if (masked && start < 0) {
      start = board.cycles;
      startPc = board.reg('pc');
      idle = false;
    } else if (!masked && start >= 0) {
      const length = board.cycles - start;
      if (!idle && board.read32(roundsDone) >= target - rounds && length > longest) {
        longest = length;
        where = board.describeAddress(startPc);
      }
      start = -1;
    }
    if (start >= 0 && board.read16(board.reg('pc') & ~1) === WFI) idle = true;
    const stop = board.step();
    if (stop.reason !== 'step') fail(figure, `stopped: ${stop.reason}`);
  }
  return { longest, where };
}
