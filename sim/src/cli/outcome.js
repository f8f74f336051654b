// How a run ended: its exit code and the status line on stderr.

import { EXIT } from './options.js';

export const PANIC_TEXT = '*** KAVU kernel panic:';
export const PASS_TEXT = 'TEST SUCCEEDED';
export const FAIL_TEXT = 'TEST FAILED';

/**
 * What the console showed: { pass, failed, panic }, each true when seen.
 * With an expected text, a failure or panic counts only when it came before
 * that text (the run ends once the text has appeared).
 */
export function verdictOf(text, expect = null) {
  const passAt = text.indexOf(expect ?? PASS_TEXT);
  const seen = (marker) => {
    const at = text.indexOf(marker);
    return at >= 0 && (expect === null || passAt < 0 || at < passAt);
  };
  return { pass: passAt >= 0, failed: seen(FAIL_TEXT), panic: seen(PANIC_TEXT) };
}

// The record a panic leaves in the watchdog's SCRATCH0..3 (cpu/rpx0xx/periph/
// wdt_record.cpp): "KAVU", the kind (2: a panic) with its code in bits 15..8,
// the message's address, and the complement of the three XORed.
const RECORD_MAGIC = 0x4b415655;
const RECORD_PANIC = 2;
const MESSAGE_MAX = 64;
const PANIC_ENDS = new Set(['halted', 'lockup']);

/**
 * The firmware's record of a panic that its console did not show (one
 * raised before the console was set up), once the run has ended where a
 * panic ends: { code, message } or null.
 */
export function panicRecordOf(board, stop) {
  if (!PANIC_ENDS.has(stop.reason)) return null;
  const scratch = board.models?.watchdog?.scratch;
  if (!scratch) return null;
  const [magic, kind, detail, check] = scratch;
  if (magic !== RECORD_MAGIC || check !== ~(magic ^ kind ^ detail) >>> 0 || (kind & 0xff) !== RECORD_PANIC) return null;
  let message = '';
  try {
    const bytes = board.readBytes(detail, MESSAGE_MAX);
    const end = bytes.indexOf(0);
    message = String.fromCharCode(...bytes.slice(0, end < 0 ? MESSAGE_MAX : end));
  } catch {
    // an address outside memory: the code alone
  }
  return { code: (kind >>> 8) & 0xff, message };
}

/**
 * The first place of each of a few texts in a console stream, fed one byte at
 * a time, so that the command line needs to keep none of the stream: the
 * verdicts, the help line, the expected text. Holds the last bytes of the
 * stream only, as many as the longest text.
 */
export class MarkerWatch {
  constructor(markers) {
    this.markers = [...new Set(markers)].map((text) => ({ text, last: text.charCodeAt(text.length - 1), at: -1 }));
    this.size = Math.max(1, ...this.markers.map((m) => m.text.length));
    this.tail = new Uint8Array(this.size);
    this.count = 0; // bytes seen
  }

  push(byte) {
    this.tail[this.count % this.size] = byte;
    this.count++;
    for (const m of this.markers) {
      if (m.at >= 0 || byte !== m.last || this.count < m.text.length) continue;
      if (this._endsWith(m.text)) m.at = this.count - m.text.length;
    }
  }

  _endsWith(text) {
    for (let i = 1; i <= text.length; i++) {
      if (this.tail[(this.count - i) % this.size] !== text.charCodeAt(text.length - i)) return false;
    }
    return true;
  }

  /** Where `text` first began in the stream, or -1. */
  firstAt(text) {
    return this.markers.find((m) => m.text === text)?.at ?? -1;
  }

  /** The verdict as verdictOf gives it for the whole stream. */
  verdict(expect = null) {
    const passAt = this.firstAt(expect ?? PASS_TEXT);
    const seen = (marker) => {
      const at = this.firstAt(marker);
      return at >= 0 && (expect === null || passAt < 0 || at < passAt);
    };
    return { pass: passAt >= 0, failed: seen(FAIL_TEXT), panic: seen(PANIC_TEXT) };
  }
}

const CODE_OF_REASON = {
  lockup: EXIT.lockup,
  limit: EXIT.limit,
  'refused-boot': EXIT.refused,
  error: EXIT.error,
  'rom-parked': EXIT.romParked,
  closed: EXIT.closed,
  hangup: EXIT.closed,
  'console-write': EXIT.consoleWrite,
  quit: EXIT.noVerdict,
  killed: EXIT.noVerdict,
};

export function exitCodeOf(verdict, stop) {
  if (verdict.panic) return EXIT.panic;
  if (verdict.failed) return EXIT.failed;
  const code = CODE_OF_REASON[stop.reason];
  if (code !== undefined) return code;
  return verdict.pass ? EXIT.ok : EXIT.noVerdict;
}

/** The status line without its "kavu-sim: " prefix; `limitMs` is --time-limit-ms. */
export function statusLine(board, stop, verdict, expect = null, limitMs = Infinity) {
  // A lockup is told at the time it happened; the blocks may have run on after it.
  const micros = stop.reason === 'lockup' && stop.micros !== undefined ? stop.micros : board.micros;
  const at = `${(micros / 1000).toFixed(3)} ms emulated, pc ${board.describeAddress(stop.pc ?? board.reg('pc'))}`;
  const wanted = expect === null ? PASS_TEXT : JSON.stringify(expect);
  const seen = verdict.record
    ? `kernel panic recorded (code ${verdict.record.code}, ${JSON.stringify(verdict.record.message)}) but not shown: ` +
      'the console was not set up yet; '
    : verdict.panic
    ? 'kernel panic seen; '
    : verdict.failed
      ? `${FAIL_TEXT} seen; `
      : verdict.pass
        ? `${wanted} seen; `
        : '';
  const without = verdict.pass || verdict.failed || verdict.panic ? '' : ` without ${wanted}`;
  return (
    seen +
    describeEnd(stop, at, without) +
    otherCoresNote(board, stop) +
    bootLongerNote(board, stop, limitMs) +
    (verdict.pass ? '' : standInRomNote(board))
  );
}

// A lockup the stop does not already name, and a HardFault core 1 took (core
// 0's faults are the firmware's to report).
function otherCoresNote(board, stop) {
  const notes = [];
  for (const c of board.cores ?? []) {
    const own = stop.reason === 'lockup' && (stop.core ?? 0) === c.id;
    if (c.lastLockup && !own) {
      notes.push(`core ${c.id} locked up at pc ${board.describeAddress(c.lastLockup.pc)}: ${c.lastLockup.message}`);
    } else if (c.id !== 0 && c.lastFault && !c.lockedUp) {
      notes.push(`core ${c.id} took HardFault at pc ${board.describeAddress(c.lastFault.pc)}: ${c.lastFault.message}`);
    }
  }
  return notes.length ? `; ${notes.join('; ')}` : '';
}

// Time moves in steps: the stand-in's boot is one step as long as the chip's
// ROM takes to boot, so a limit inside it stops at its end, before the image ran.
function bootLongerNote(board, stop, limitMs) {
  // (a stop at the limit itself may read a hair past it: nanoseconds in floating point)
  if (stop.reason !== 'limit' || board.bootrom || board.micros / 1000 <= limitMs + 1e-3) return '';
  return (
    `. The built-in stand-in's boot alone takes ${(board.micros / 1000).toFixed(3)} ms of emulated time (as long ` +
    `as the chip's boot ROM takes), more than --time-limit-ms ${limitMs}: the image had not run yet`
  );
}

// An image that looks up the boot ROM's functions finds nothing in the stand-in.
function standInRomNote(board) {
  const use = board.standInRomUse;
  if (!use) return '';
  const how =
    use.kind === 'read'
      ? `read the boot ROM at ${hex(use.address)}, pc ${board.describeAddress(use.from)}`
      : `jumped into the boot ROM at ${hex(use.address)}, lr ${board.describeAddress(use.from)}`;
  return (
    `. The image used the boot ROM's functions (it ${how}), which the ` +
    'built-in stand-in does not have: run with --bootrom FILE (or set KAVU_BOOTROM) to give it the 16 KiB ROM image'
  );
}

const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;

function describeEnd(stop, at, without) {
  switch (stop.reason) {
    case 'text':
      return `the run ended there, after ${at}`;
    case 'idle':
      return `idle for good${without} after ${at}`;
    case 'halted':
      return `halted for good (spinning with interrupts masked)${without} after ${at}`;
    case 'lockup':
      return `${stop.core ? `core ${stop.core}` : 'core'} locked up after ${at}: ${stop.message}. Run with --gdb PORT to look at the core when it stops`;
    case 'limit':
      return `emulated-time limit reached after ${at}; raise --time-limit-ms if the image needs longer`;
    case 'refused-boot':
      return (
        `boot refused: ${stop.message}. The first 256 bytes of flash must be the boot block with its ` +
        'CRC-32 in the last four: rebuild the image (./kavu build) and pass its .elf, .uf2, .hex or .bin'
      );
    case 'rom-parked':
      return `${stop.message}; stopped after ${at}`;
    case 'error':
      return `emulation stopped after ${at}: ${stop.message}`;
    case 'quit':
      return `quit (Ctrl-])${without} after ${at}`;
    case 'killed':
      return `killed by the debugger${without} after ${at}`;
    case 'closed':
      return `stdout was closed, so the console had nowhere to go; stopped after ${at}`;
    case 'console-write':
      return `writing the console to stdout failed (${stop.message}): free some space or send stdout elsewhere; stopped after ${at}`;
    case 'hangup':
      return `the terminal closed its input; stopped after ${at}`;
    default:
      return `stopped (${stop.reason}) after ${at}`;
  }
}
