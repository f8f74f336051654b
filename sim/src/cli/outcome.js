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

/** The status line without its "kavu-sim: " prefix. */
export function statusLine(board, stop, verdict, expect = null) {
  const at = `${(board.micros / 1000).toFixed(3)} ms emulated, pc ${board.describeAddress(stop.pc ?? board.reg('pc'))}`;
  const wanted = expect === null ? PASS_TEXT : JSON.stringify(expect);
  const seen = verdict.panic
    ? 'kernel panic seen; '
    : verdict.failed
      ? `${FAIL_TEXT} seen; `
      : verdict.pass
        ? `${wanted} seen; `
        : '';
  const without = verdict.pass || verdict.failed || verdict.panic ? '' : ` without ${wanted}`;
  return seen + describeEnd(stop, at, without);
}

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
    case 'hangup':
      return `the terminal closed its input; stopped after ${at}`;
    default:
      return `stopped (${stop.reason}) after ${at}`;
  }
}
