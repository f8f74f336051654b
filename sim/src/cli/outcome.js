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
  const seen = verdict.panic
    ? 'kernel panic seen; '
    : verdict.failed
      ? `${FAIL_TEXT} seen; `
      : verdict.pass
        ? `${wanted} seen; `
        : '';
  const without = verdict.pass || verdict.failed || verdict.panic ? '' : ` without ${wanted}`;
  return seen + describeEnd(stop, at, without) + bootLongerNote(board, stop, limitMs) + (verdict.pass ? '' : standInRomNote(board));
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
      return `core locked up after ${at}: ${stop.message}. Run with --gdb PORT to look at the core when it stops`;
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
