// Helpers of the driver and system-service tests: registers by their
// datasheet addresses, and boards brought to a quiet point where the tests
// can call into the image.
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';

export const LIMIT = { timeoutUs: 2_000_000 };

/** XIP cache misses so far (CTR_ACC - CTR_HIT), and the µs each costs at 125 MHz behind the boot block (56 cycles). */
export const xipMisses = (board) => board.read32(0x14000010) - board.read32(0x1400000c);
export const XIP_MISS_US = 56 / 125;

export const HELP_LINE = 'Help: Press s to start test, r to print it is ready\n';
export const APP = 'periph_timer_periodic';
export const PROBE = 'drivers_probe';

export const RESETS = { RESET: 0x4000c000, RESET_DONE: 0x4000c008 };
export const RESET_BIT = {
  adc: 0, io_qspi: 6, pads_qspi: 9, pll_sys: 12, rtc: 15, spi0: 16, spi1: 17, timer: 21, uart0: 22, uart1: 23,
};
export const CLOCKS = {
  CLK_REF_CTRL: 0x40008030, CLK_REF_DIV: 0x40008034, CLK_REF_SELECTED: 0x40008038,
  CLK_SYS_CTRL: 0x4000803c, CLK_SYS_DIV: 0x40008040, CLK_SYS_SELECTED: 0x40008044,
  CLK_PERI_CTRL: 0x40008048,
};
export const XOSC = { CTRL: 0x40024000, STATUS: 0x40024004, STARTUP: 0x4002400c };
export const PLL_SYS = { CS: 0x40028000, PWR: 0x40028004, FBDIV_INT: 0x40028008, PRIM: 0x4002800c };
export const WATCHDOG_TICK = 0x4005802c;
export const TIMER = {
  TIMEHW: 0x40054000, TIMELW: 0x40054004, ALARM0: 0x40054010, ARMED: 0x40054020,
  TIMERAWL: 0x40054028, PAUSE: 0x40054030, INTR: 0x40054034, INTE: 0x40054038, INTF: 0x4005403c,
};
export const UART0 = {
  DR: 0x40034000, IBRD: 0x40034024, FBRD: 0x40034028, LCR_H: 0x4003402c, CR: 0x40034030,
  IMSC: 0x40034038,
};
export const UARTCR_ENABLE = 0x301; // UARTEN | TXE | RXE
export const NVIC_ISER = 0xe000e100;
export const padOf = (pin) => 0x4001c004 + 4 * pin;
export const ctrlOf = (pin) => 0x40014004 + 8 * pin;
export const SIO = { GPIO_OUT: 0xd0000010, GPIO_OUT_SET: 0xd0000014, GPIO_OE: 0xd0000020, GPIO_OE_SET: 0xd0000024 };

export const ENODEV = 19;
export const EINVAL = 22;
export const ENOTSUP = 134;
export const ENOMEM = 12;

/** A function pointer into the image: the symbol's address with the Thumb bit. */
export const functionPointer = (board, name) => (board.symbol(name) | 1) >>> 0;

/** A call's int result (the emulator returns r0 unsigned). */
export const signed = (value) => value | 0;

export const bit = (value, n) => (value >>> n) & 1;

/** runUntil that insists on reaching its target. */
export function reach(board, target, limit = LIMIT) {
  const stop = board.runUntil(target, limit);
  const wanted = target.text !== undefined ? 'text' : target.symbol !== undefined ? 'symbol' : 'idle';
  assert.equal(stop.reason, wanted, `run for ${JSON.stringify(target)} ended with ${stop.reason} at ${board.symbols.describe(stop.pc)}`);
  return stop;
}

/**
 * Boots `image` and runs it until it waits for the start command: the help
 * line is out and the main thread sleeps in getchar. `prepare` sees the
 * board before its first instruction.
 */
export function bootToSync(image = APP, { prepare = () => {}, ...options } = {}) {
  const board = bootBoard(image, options);
  prepare(board);
  reach(board, { text: HELP_LINE });
  reach(board, { idle: true });
  return board;
}

/**
 * Boots the probe image and runs its console scenes to the end, so that the
 * core idles with the console and the heap in use; tests then call into it.
 */
export function bootProbeIdle(options = {}) {
  const board = bootToSync(PROBE, options);
  board.console.send('s');
  reach(board, { text: 'burst?\n' });
  board.console.send('x'.repeat(64));
  reach(board, { text: 'three?\n' });
  board.console.send('abc');
  reach(board, { text: 'block?\n' });
  board.console.send('z');
  reach(board, { text: 'char?\n' });
  board.console.send('g');
  reach(board, { text: 'done\n' });
  reach(board, { idle: true });
  return board;
}

/** Runs for `us` microseconds of emulated time, or until the core idles for good. */
export function runForUs(board, us) {
  return board.runFor(board.nanos + us * 1000);
}

/** The console output from `mark` on. */
export const since = (board, mark) => board.console.text.slice(mark);

/** Emulated start time of the byte at index `i` of the console text. */
export const byteTime = (board, i) => board.console.bytes[i].startUs;

/** Fresh RAM far above the heap and below the reserved debug region, for call arguments. */
export const SCRATCH = 0x20030000;

export function writeBytes(board, address, bytes) {
  board.writeBytes(address, Uint8Array.from(bytes));
}

export const latin1 = (text) => [...text].map((c) => c.charCodeAt(0));

/** The console report of a failed assertion, with the function that failed it. */
export function assertionReport(board, text) {
  const match = /([0-9a-f]+)\n\*\*\* KAVU kernel panic:\nFAILED ASSERTION\.\n\n\*\*\* halted\.\n/.exec(text);
  assert.ok(match, `no assertion report in ${JSON.stringify(text)}`);
  return board.symbols.describe(parseInt(match[1], 16));
}

const ALIAS_OPS = ['write', 'xor', 'set', 'clear'];

/**
 * Records the core's accesses to the register blocks at `bases`, in order:
 * every write as { at, op, value } with `at` the register's own address and
 * `op` the alias used ('write', 'xor', 'set', 'clear'; SIO has no aliases),
 * and reads of the registers listed in `reads` as { at, op: 'read', value }.
 * Back-to-back reads of one register (a poll) are one entry holding the last
 * value read: the one that ended the wait. Returns the log and a `stop()`.
 */
export function recordAccesses(board, bases, { reads = [] } = {}) {
  const log = [];
  const restore = [];
  for (const base of bases) {
    const device = board.bus.device(base);
    const { read32, write32 } = device;
    const aliased = base < 0xd0000000;
    device.write32 = (address, value) => {
      const op = aliased ? ALIAS_OPS[(address >>> 12) & 3] : 'write';
      log.push({ at: aliased ? (address & ~0x3000) >>> 0 : address >>> 0, op, value: value >>> 0 });
      write32(address, value);
    };
    device.read32 = (address) => {
      const value = read32(address) >>> 0;
      if (reads.includes(address >>> 0)) {
        const last = log.at(-1);
        if (last?.op === 'read' && last.at === address >>> 0) last.value = value;
        else log.push({ at: address >>> 0, op: 'read', value });
      }
      return value;
    };
    restore.push(() => Object.assign(device, { read32, write32 }));
  }
  return { log, stop: () => restore.forEach((undo) => undo()) };
}

const hex = (v) => `0x${(v >>> 0).toString(16)}`;
const describeAccess = ({ at, op, value }) => `${op} ${hex(at)} ${hex(value)}`;

// An expected entry is { at, op, value, mask }: a write must carry `value`
// in the bits of `mask` (default: all), a read must have read every bit of
// `value` (`mask` defaults to `value`; 0 accepts any value, as for the read
// of a read-modify-write).
const maskOf = ({ op, value, mask }) => mask ?? (op === 'read' ? value : 0xffffffff);
const describeExpected = (e) => `${e.op} ${hex(e.at)} ${hex(e.value)} (mask ${hex(maskOf(e))})`;

function matches(got, expected) {
  const m = maskOf(expected);
  return got.at === expected.at >>> 0 && got.op === expected.op &&
    ((got.value & m) >>> 0) === ((expected.value & m) >>> 0);
}

const shownLog = (log, what) => `${what}:\n  got      ${log.map(describeAccess).join('\n           ')}`;

/** Checks a recorded log against `expected`, entry for entry, in order. */
export function assertAccesses(log, expected, what) {
  assert.equal(log.length, expected.length, `${expected.length} accesses expected; ${shownLog(log, what)}`);
  expected.forEach((e, i) => {
    assert.ok(matches(log[i], e), `access ${i + 1}: expected ${describeExpected(e)}; ${shownLog(log, what)}`);
  });
}

/**
 * Checks a recorded log against `groups`, lists of expected entries: the log
 * is the groups one after the other, the accesses within a group in any
 * order. A group of one is a step whose place is fixed; a larger group holds
 * accesses whose order among themselves is not part of the contract.
 */
export function assertAccessGroups(log, groups, what) {
  const total = groups.reduce((n, group) => n + group.length, 0);
  assert.equal(log.length, total, `${total} accesses expected; ${shownLog(log, what)}`);
  let start = 0;
  groups.forEach((group, g) => {
    const left = log.slice(start, start + group.length);
    for (const e of group) {
      const i = left.findIndex((got) => matches(got, e));
      assert.ok(i >= 0, `group ${g + 1} (accesses ${start + 1}..${start + group.length}) lacks ` +
        `${describeExpected(e)}; ${shownLog(log, what)}`);
      left.splice(i, 1);
    }
    start += group.length;
  });
}

/** The entries of a recorded log at the registers `addresses`, in order. */
export const accessesAt = (log, addresses) => log.filter((entry) => addresses.includes(entry.at));
