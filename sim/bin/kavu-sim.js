#!/usr/bin/env node
// Runs a firmware image on the emulated Pico with this terminal, or a pipe, as
// the serial console on UART0.

import { Board } from '../src/board.js';
import { startGdbServer } from '../src/gdb.js';

const USAGE = `usage: kavu-sim IMAGE [--time-limit-ms N] [--gdb PORT] [--no-auto-start]

Runs a firmware image (.elf, .uf2 or raw .bin) on the emulated Pico. The serial
console on UART0 (115200 8N1) is this terminal, or stdin/stdout when they are
pipes. On a terminal, press Ctrl-] to quit.

  --time-limit-ms N  stop after N ms of emulated time
  --gdb PORT         serve gdb on 127.0.0.1:PORT (0: any free port); the core
                     waits halted until gdb attaches (target remote :PORT)
                     and continues
  --no-auto-start    with stdin a pipe, do not answer the image's help line
                     ("Help: Press s to start test, ...") with "s"

Exit codes: 0 TEST SUCCEEDED or idle for good, 1 TEST FAILED seen, 2 kernel
panic seen, 3 lockup, 4 emulated-time limit, 5 boot refused, 6 emulation error,
64 usage.`;

const EXIT = { ok: 0, failed: 1, panic: 2, lockup: 3, limit: 4, refused: 5, error: 6, usage: 64 };
const HELP_LINE = 'Help: Press s to start test, r to print it is ready';
const PANIC_TEXT = '*** KAVU kernel panic:';
const VERDICT = /TEST (SUCCEEDED|FAILED)\n/;
const QUIT_KEY = 0x1d; // Ctrl-]
const SLICE_NS = 2e6; // emulated time between looks at the host side

function usageError(message) {
  process.stderr.write(`kavu-sim: ${message}\n\n${USAGE}\n`);
  process.exit(EXIT.usage);
}

function parseArgs(argv) {
  const opts = { image: null, limitMs: Infinity, gdbPort: null, autoStart: true };
  const number = (flag, value, min) => {
    const n = Number(value);
    if (value === undefined || !Number.isInteger(n) || n < min) usageError(`${flag} needs a whole number >= ${min}`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--time-limit-ms') opts.limitMs = number(arg, argv[++i], 1);
    else if (arg === '--gdb') opts.gdbPort = number(arg, argv[++i], 0);
    else if (arg === '--no-auto-start') opts.autoStart = false;
    else if (arg === '-h' || arg === '--help') {
      process.stdout.write(`${USAGE}\n`);
      process.exit(EXIT.ok);
    } else if (arg.startsWith('-')) usageError(`unknown option ${arg}`);
    else if (opts.image) usageError(`one image only (got ${opts.image} and ${arg})`);
    else opts.image = arg;
  }
  if (!opts.image) usageError('no image given');
  return opts;
}

const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;

function describeEnd(board, stop) {
  const at = `${(board.micros / 1000).toFixed(3)} ms emulated, pc ${board.describeAddress(stop.pc ?? board.reg('pc'))}`;
  switch (stop.reason) {
    case 'idle':
      return `idle for good after ${at}`;
    case 'halted':
      return `halted for good (spinning with interrupts masked) after ${at}`;
    case 'lockup':
      return `core locked up after ${at}: ${stop.message}. Run with --gdb PORT to look at the core when it stops`;
    case 'limit':
      return `emulated-time limit reached after ${at}; raise --time-limit-ms if the image needs longer`;
    case 'refused-boot':
      return (
        `boot refused: ${stop.message}. The first 256 bytes of flash must be the boot block with its ` +
        'CRC-32 in the last four: rebuild the image (./kavu build) and pass its .elf, .uf2 or .bin'
      );
    case 'error':
      return `emulation stopped after ${at}: ${stop.message}`;
    case 'quit':
      return `quit (Ctrl-]) after ${at}`;
    case 'killed':
      return `killed by the debugger after ${at}`;
    default:
      return `stopped (${stop.reason}) after ${at}`;
  }
}

function exitCodeOf(board, stop) {
  const text = board.console ? board.console.text : '';
  if (text.includes(PANIC_TEXT)) return EXIT.panic;
  if (text.includes('TEST FAILED')) return EXIT.failed;
  switch (stop.reason) {
    case 'lockup':
      return EXIT.lockup;
    case 'limit':
      return EXIT.limit;
    case 'refused-boot':
      return EXIT.refused;
    case 'error':
      return EXIT.error;
    default:
      return EXIT.ok;
  }
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  let board;
  try {
    board = Board.fromFile(opts.image);
  } catch (e) {
    usageError(e.message);
  }
  const stdin = process.stdin;
  const tty = !!stdin.isTTY;
  const con = board.console;
  const limitNanos = opts.limitMs * 1e6;

  // --- device to host ---
  let out = [];
  con?.onByte((entry) => out.push(entry.byte));
  const flush = () => {
    if (!out.length) return;
    process.stdout.write(Buffer.from(out));
    out = [];
  };

  // --- host to device ---
  // Piped input waits until the device has said something: bytes sent before
  // its UART is set up would be lost, while a person types only after a prompt.
  let pending = [];
  let inputOpen = true;
  let wake = null;
  const poke = () => {
    const w = wake;
    wake = null;
    w?.();
  };
  let stop = null;
  const deliver = () => {
    if (!pending.length || !(tty || con.text.length > 0)) return false;
    con.send(Uint8Array.from(pending));
    pending = [];
    return true;
  };
  if (con) {
    if (tty) stdin.setRawMode(true);
    stdin.on('data', (chunk) => {
      for (const byte of chunk) {
        if (tty && byte === QUIT_KEY) {
          stop = { reason: 'quit' };
          break;
        }
        pending.push(byte);
      }
      poke();
    });
    stdin.on('end', () => {
      inputOpen = false;
      poke();
    });
  } else {
    inputOpen = false;
  }

  // --- debugger ---
  let gdb = null;
  const target = {
    executing: opts.gdbPort === null,
    execute() {
      this.executing = true;
      poke();
    },
    stop() {
      this.executing = false;
    },
    detach() {
      this.executing = true;
      poke();
    },
    kill() {
      stop = { reason: 'killed' };
      poke();
    },
  };
  if (opts.gdbPort !== null) {
    try {
      gdb = await startGdbServer(board, target, opts.gdbPort);
    } catch (e) {
      usageError(`cannot serve gdb on 127.0.0.1:${opts.gdbPort}: ${e.code === 'EADDRINUSE' ? 'the port is in use; choose another' : e.message}`);
    }
    process.stderr.write(`kavu-sim: waiting for gdb on 127.0.0.1:${gdb.port} (target remote :${gdb.port})\n`);
  }

  let autoStarted = !opts.autoStart || tty;
  let helpSearchFrom = 0;
  const maybeAutoStart = () => {
    if (autoStarted || !con) return false;
    const at = con.text.indexOf(HELP_LINE, helpSearchFrom);
    if (at < 0) {
      helpSearchFrom = Math.max(0, con.text.length - HELP_LINE.length);
      return false;
    }
    autoStarted = true;
    con.send('s');
    return true;
  };

  const idle = () => new Promise((resolve) => {
    wake = resolve;
  });
  const breathe = () => new Promise((resolve) => setImmediate(resolve));

  let last = null;
  while (!stop) {
    if (!target.executing) {
      await idle();
      continue;
    }
    deliver();
    board.hostInputOpen = inputOpen;
    const result = board.runFor(Math.min(board.nanos + SLICE_NS, limitNanos));
    flush();
    const started = maybeAutoStart();
    const sent = deliver() || started;
    if (sent && !board.terminalStop) continue; // the device has input to work on
    switch (result.reason) {
      case 'limit':
        if (board.nanos < limitNanos) {
          await breathe();
          continue;
        }
        break;
      case 'input':
        // Asleep until the host sends more. Once the test has given its
        // verdict nothing reads the console any more: the run is over.
        if (con && VERDICT.test(con.text)) {
          result.reason = 'idle';
          break;
        }
        await idle(); // nothing to do until the host sends more
        continue;
      case 'halt':
      case 'breakpoint':
        if (gdb && board.debuggerAttached) {
          target.executing = false;
          gdb.reportStop();
          continue;
        }
        break;
      default:
        break;
    }
    last = result;
    if (gdb && board.debuggerAttached) {
      // Keep the session: the debugger sees the stop and may look around.
      target.executing = false;
      gdb.reportStop();
      continue;
    }
    stop = result;
  }
  if (stop.reason === 'quit' || stop.reason === 'killed') {
    stop = { ...(last ?? {}), reason: stop.reason, pc: board.reg('pc') };
  }
  flush();
  if (tty && con) stdin.setRawMode(false);
  stdin.pause();
  stdin.destroy();
  gdb?.close();
  const code = exitCodeOf(board, stop);
  const text = con ? con.text : '';
  const verdict =
    code === EXIT.panic
      ? 'kernel panic seen; '
      : code === EXIT.failed
        ? 'TEST FAILED seen; '
        : text.includes('TEST SUCCEEDED')
          ? 'TEST SUCCEEDED seen; '
          : '';
  process.stderr.write(`${tty ? '\r\n' : ''}kavu-sim: ${verdict}${describeEnd(board, stop)}\n`);
  process.exitCode = code;
}

main().catch((e) => {
  process.stderr.write(`kavu-sim: internal error: ${e.stack ?? e}\n`);
  process.exitCode = EXIT.error;
});
