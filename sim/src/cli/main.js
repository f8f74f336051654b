// The command-line runner: one image on the emulated Pico with this terminal,
// or a pipe, as the serial console on UART0 (or the image's USB serial port); stdout is the console and
// nothing else, one status line on stderr says how the run ended.

import fs from 'node:fs';
import { Board } from '../board.js';
import { readImageFile, whyNotBootable } from '../loader.js';
import { startGdbServer } from '../gdb.js';
import { ConsoleOut } from './console-out.js';
import { VcdWriter } from '../vcd.js';
import { EXIT, USAGE, UsageError, parseArgs } from './options.js';
import { FAIL_TEXT, MarkerWatch, PANIC_TEXT, PASS_TEXT, exitCodeOf, panicRecordOf, statusLine } from './outcome.js';
import { makeI2cDevice } from '../models/i2c-devices.js';
import { makeSpiDevice } from '../models/spi-devices.js';

const HELP_LINE = 'Help: Press s to start test, r to print it is ready';
const QUIT_KEY = 0x1d; // Ctrl-]
const SLICE_NS = 2e6; // emulated time between looks at the host side
const CONSOLE_WINDOW = 4096; // console text kept for finding the expected text

const say = (line) => process.stderr.write(`kavu-sim: ${line}\n`);

function makeBoard(opts) {
  const options = { bootrom: opts.bootrom };
  if (opts.strict) options.strict = true;
  if (!opts.xipTiming) options.xipMissCharges = false;
  let image;
  try {
    image = readImageFile(opts.image);
    const why = whyNotBootable(image);
    if (why) throw new Error(`${opts.image}: ${why}`);
  } catch (e) {
    throw new UsageError(e.message, false); // unreadable or unplaceable image
  }
  let board;
  try {
    board = new Board({ ...options, image });
  } catch (e) {
    if (!e.message.startsWith('bootrom:')) throw e;
    const from = opts.bootromFromEnv ? 'the KAVU_BOOTROM environment variable' : '--bootrom';
    throw new UsageError(`${e.message} (named by ${from})`, false);
  }
  attachDevices(board, opts);
  return board;
}

// What --i2cN and --spiN put outside the chip.
function attachDevices(board, opts) {
  for (const { bus, kind, address } of opts.i2cDevices) {
    try {
      board.models[`i2c${bus}`].attach(makeI2cDevice(kind, address));
    } catch (e) {
      throw new UsageError(`--i2c${bus} ${kind}: ${e.message}`, false);
    }
  }
  for (const { port, kind } of opts.spiDevices) board.models[`spi${port}`].attach(makeSpiDevice(kind));
}

// Host-side input and pin changes at given emulated times: board alarms, so
// that a sleeping image is woken on time and not taken for idle before.
function scheduleHostEvents(board, opts) {
  for (const { bytes, nanos } of opts.sends) {
    board.clock.createAlarm(() => board.console?.send(bytes)).scheduleAt(nanos);
  }
  for (const { gpio, level, nanos } of opts.pins) {
    board.clock.createAlarm(() => board.drivePin(gpio, level)).scheduleAt(nanos);
  }
  // The ADC's inputs are a timetable it reads at each conversion: no events needed.
  for (const { gpio, volts, nanos } of opts.adc ?? []) board.models.adc.setInput(gpio - 26, volts, nanos);
  if (opts.temp !== null && opts.temp !== undefined) board.models.adc.setTemperature(opts.temp);
}

// One slice of the run up to `until`; with an expected text, the run stops
// right after the console has shown it.
function runSlice(board, until, expect) {
  if (expect === null) return board.runFor(until);
  try {
    return board.runUntil({ text: expect }, { timeoutUs: Math.max(until - board.nanos, 1) / 1000 });
  } catch (e) {
    // Time reached `until`: the slice is over. Time moves in whole cycles of
    // clk_sys, so the run may stop up to two cycles short of it.
    if (board.nanos + 2 * board.cycleNanos + 1 >= until) return { reason: 'limit', pc: board.reg('pc') };
    throw e;
  }
}

// The pin dump of --vcd; a file that cannot be written is a usage error.
function openVcd(board, path) {
  if (path === null) return null;
  try {
    return new VcdWriter(board, path);
  } catch (e) {
    throw new UsageError(`--vcd ${path}: cannot write the file (${e.code ?? e.message}); give a path in a writable folder`, false);
  }
}

async function run(opts) {
  const board = makeBoard(opts);
  const vcd = openVcd(board, opts.vcd);
  const stdin = process.stdin;
  const tty = !!stdin.isTTY;
  // With the USB console the CDC port stands where UART0's serial line stands.
  if (opts.console === 'usb') board.console = board.usb.attachConsole();
  const con = board.console;
  const limitNanos = opts.limitMs * 1e6;
  let stop = null;
  let wake = null;
  const poke = () => {
    const w = wake;
    wake = null;
    w?.();
  };
  const end = (reason, message) => {
    stop ??= message === undefined ? { reason } : { reason, message };
    poke();
  };

  // --- device to host ---
  const out = new ConsoleOut(process.stdout, {
    timestamps: opts.timestamps,
    onClosed: () => end('closed'),
    onWriteError: (e) => end('console-write', e.code ? `${e.code}, ${e.message.replace(/^\w+: /, '').replace(/, write$/, '')}` : e.message),
  });
  // Every console byte goes to stdout and past the watch of the verdicts; the
  // console itself keeps only the window the expected text needs.
  const expect = opts.expect;
  const watch = new MarkerWatch([HELP_LINE, PANIC_TEXT, FAIL_TEXT, expect ?? PASS_TEXT]);
  con?.keep?.({ text: Math.max(CONSOLE_WINDOW, 2 * (expect?.length ?? 0)), bytes: 0 });
  con?.onByte((entry) => {
    out.push(entry);
    watch.push(entry.byte);
  });

  // --- host to device ---
  // Piped input waits until the device has said something: bytes sent before
  // its UART is set up would be lost, while a person types only after a prompt.
  let pending = [];
  let inputOpen = !!con;
  const deliver = () => {
    if (!pending.length || !(tty || watch.count > 0)) return false;
    con.send(Uint8Array.from(pending));
    pending = [];
    return true;
  };
  if (con) {
    if (tty) {
      stdin.setRawMode(true);
      say('the console is this terminal: Ctrl-] quits (the run then ends with exit 7), Ctrl-C goes to the board');
    }
    stdin.on('data', (chunk) => {
      for (const byte of chunk) {
        if (tty && byte === QUIT_KEY) {
          end('quit');
          break;
        }
        pending.push(byte);
      }
      poke();
    });
    const closedInput = () => {
      inputOpen = false;
      if (tty) end('hangup'); // the terminal went away: nobody reads the console
      poke();
    };
    stdin.on('end', closedInput);
    stdin.on('error', closedInput);
    if (tty) process.on('SIGHUP', () => end('hangup'));
  }
  scheduleHostEvents(board, opts);
  const led = opts.led ? ledWatch(board) : () => {};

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
    kill: () => end('killed'),
  };
  if (opts.gdbPort !== null) {
    try {
      gdb = await startGdbServer(board, target, opts.gdbPort);
    } catch (e) {
      const why = e.code === 'EADDRINUSE' ? 'the port is in use; choose another' : e.message;
      throw new UsageError(`cannot serve gdb on 127.0.0.1:${opts.gdbPort}: ${why}`, false);
    }
    say(`waiting for gdb on 127.0.0.1:${gdb.port} (target remote :${gdb.port})`);
  }

  let autoStarted = !opts.autoStart || tty;
  const maybeAutoStart = () => {
    if (autoStarted || !con) return false;
    if (watch.firstAt(HELP_LINE) < 0) return false;
    autoStarted = true;
    con.send('s');
    return true;
  };

  const idle = () => new Promise((resolve) => {
    wake = resolve;
  });
  const breathe = () => new Promise((resolve) => setImmediate(resolve));

  while (!stop) {
    if (!target.executing) {
      await idle();
      continue;
    }
    deliver();
    board.hostInputOpen = inputOpen;
    const result = runSlice(board, Math.min(board.nanos + SLICE_NS, limitNanos), expect);
    out.flush();
    led();
    vcd?.flush();
    if (stop) break;
    const started = maybeAutoStart();
    const sent = deliver() || started;
    if (sent && !board.terminalStop) continue; // the device has input to work on
    if (result.reason === 'limit' && board.nanos + 1 < limitNanos) {
      await breathe();
      continue;
    }
    if (result.reason === 'input') {
      // Asleep until the host sends more. Once the test has given its
      // verdict nothing reads the console any more: the run is over.
      const seen = watch.verdict(expect);
      if (!seen.pass && !seen.failed) {
        await idle();
        continue;
      }
      result.reason = 'idle';
    }
    if (gdb && board.debuggerAttached && ['halt', 'breakpoint', 'watchpoint'].includes(result.reason)) {
      target.executing = false; // the debugger looks around and decides
      gdb.reportStop(result);
      continue;
    }
    stop = result;
  }
  if (!('pc' in stop)) stop.pc = board.reg('pc');
  out.flush();
  vcd?.close();
  const terminalGone = stop.reason === 'hangup' || stop.reason === 'closed';
  if (tty && con) {
    try {
      stdin.setRawMode(false);
    } catch {
      // the terminal has gone away
    }
  }
  stdin.pause();
  stdin.destroy();
  const verdict = watch.verdict(expect);
  if (!verdict.panic && !verdict.pass && !verdict.failed) {
    const record = panicRecordOf(board, stop);
    if (record) Object.assign(verdict, { panic: true, record });
  }
  const code = exitCodeOf(verdict, stop);
  if (opts.console === 'usb' && !con.isOpen) say(usbConsoleNote(board));
  gdb?.close(stop.reason === 'killed' ? null : code);
  process.stderr.write(`${tty ? '\r\n' : ''}kavu-sim: ${statusLine(board, stop, verdict, expect, opts.limitMs)}\n`);
  if (terminalGone) closeTerminal();
  return code;
}

// The board's LED, looked at after each slice: one line on stderr per change.
const LED_GPIO = 25;
function ledWatch(board) {
  let was = 0; // off at reset: nothing drives the pin
  return () => {
    const now = board.models.ioBank0.pinLevel(LED_GPIO) === 1 ? 1 : 0;
    if (now === was) return;
    was = now;
    say(`LED ${now ? 'on' : 'off'} at ${(board.micros / 1000).toFixed(3)} ms`);
  };
}

// Why the USB console never opened, and what to do.
function usbConsoleNote(board) {
  const { usb } = board;
  if (usb.log.every((l) => l.what !== 'device connected')) {
    return 'the image never showed a USB device on the bus (its pull-up stayed off); its console may be on UART0: run it without --console usb';
  }
  if (usb.enumerationError) return `the image's USB device did not enumerate: ${usb.enumerationError}`;
  if (usb.enumeration) return "the image's USB device has no CDC-ACM serial port (no communication and data interface pair), so nothing can be its console";
  return "the image's USB device was not configured before the run ended; raise --time-limit-ms if it needs longer";
}

// The console's terminal may be gone: close the standard streams on
// terminals, or Node's own terminal reset at exit fails on a dead one and
// aborts the process. (A live one has had its mode restored above.)
function closeTerminal() {
  [process.stdin, process.stdout, process.stderr].forEach((stream, fd) => {
    if (!stream.isTTY) return;
    try {
      fs.closeSync(fd);
    } catch {
      // already closed
    }
  });
}

export async function main(argv = process.argv.slice(2)) {
  process.stderr.on('error', () => {}); // a closed stderr leaves nobody to tell
  try {
    const opts = parseArgs(argv, process.env);
    if (opts.help) {
      process.stdout.write(`${USAGE}\n`);
      return EXIT.ok;
    }
    return await run(opts);
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    say(e.showUsage ? `${e.message}\n\n${USAGE}` : e.message);
    return EXIT.usage;
  }
}
