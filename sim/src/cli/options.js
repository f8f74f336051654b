// The runner's command line: the usage text, the exit codes, and parsing the
// arguments into one options object. A bad argument throws a UsageError that
// says what is wrong; the runner prints it and exits with EXIT.usage.

import { I2C_DEVICE_KINDS } from '../models/i2c-devices.js';
import { SPI_DEVICE_KINDS } from '../models/spi-devices.js';

export const EXIT = Object.freeze({
  ok: 0,
  failed: 1,
  panic: 2,
  lockup: 3,
  limit: 4,
  refused: 5,
  error: 6,
  noVerdict: 7,
  romParked: 8,
  closed: 9,
  consoleWrite: 13,
  usage: 64,
});

export const USAGE = `usage: kavu-sim IMAGE [options]

Runs a firmware image (.elf, .uf2, Intel .hex or raw .bin) on the emulated Pico.
The serial console on UART0 (115200 8N1) is this terminal, or stdin/stdout when
they are pipes; stdout carries the console and nothing else, the status line
goes to stderr. On a terminal Ctrl-] quits and Ctrl-C goes to the board.

  --time-limit-ms N   stop after N ms of emulated time; booting takes 6.5 ms
                      of it before the image's first instruction
  --expect TEXT       the verdict to wait for instead of "TEST SUCCEEDED"; the
                      run ends as soon as the console has shown TEXT
  --send TEXT@MS      type TEXT on the console at MS ms of emulated time
                      (escapes: \\r \\n \\t \\\\ \\xNN); repeatable; turns auto-start off
  --pin GPIO=LEVEL@MS drive pin GPIO (0..29) from MS ms of emulated time on:
                      LEVEL 0 or 1 drives it, z releases it; repeatable
  --i2c0 DEVICE[@ADDR], --i2c1 DEVICE[@ADDR]
                      put a device on that I2C bus: eeprom (4 KiB, two-byte
                      word address, default 0x50), sensor (register device,
                      default 0x48) or stuck-sda (holds SDA low); repeatable
  --spi0 DEVICE, --spi1 DEVICE
                      what answers on that port's MISO: loopback (MOSI wired
                      back), high or low
  --adc GPIO=VOLTS@MS put VOLTS (0..3.3) on ADC input GPIO (26..29) from MS ms
                      of emulated time on; repeatable
  --temp CELSIUS      the chip's temperature, as the ADC's sensor reads it (27)
  --timestamps        start each console line on stdout with the emulated time
                      of its first byte in ms: "[1001.306] Hello, world!"
  --led               tell on stderr each time the board's LED (GPIO 25) goes
                      on or off: "kavu-sim: LED on at 1001.306 ms", to the
                      2 ms step of the emulator's looks at the board
  --vcd FILE          write every change of the pins GPIO0..29, with its
                      emulated time, to FILE as a value change dump (VCD) for
                      GTKWave or PulseView
  --bootrom FILE      boot through this 16 KiB boot ROM image instead of the
                      built-in stand-in (default: $KAVU_BOOTROM when set)
  --console WHERE     uart (default): the console is UART0's serial line;
                      usb: the CDC-ACM port of the image's USB device, with
                      the board's USB host enumerating it and setting DTR
  --strict            an access to a register the emulator does not implement
                      ends the run (exit 6) instead of a note on stderr
  --no-xip-timing     do not charge an XIP cache miss the flash's line read:
                      code in flash always runs at the speed of warm code
  --gdb PORT          serve gdb on 127.0.0.1:PORT (0: any free port); the core
                      waits halted until gdb attaches (target remote :PORT)
                      and continues; the run's end reaches gdb as the exit code
  --no-auto-start     with stdin a pipe, do not answer the image's help line
                      ("Help: Press s to start test, ...") with "s"
  -h, --help          print this text

Exit codes:
  0  the expected verdict appeared (TEST SUCCEEDED, or the --expect TEXT)
  1  TEST FAILED appeared
  2  kernel panic
  3  lockup
  4  emulated-time limit reached
  5  boot refused (boot block CRC mismatch)
  6  emulation error (e.g. a clock on an unlocked PLL; with --strict, an
     unimplemented register)
  7  ended without the expected verdict: the image went idle or halted for
     good first, or the run was quit (Ctrl-], or kill in gdb)
  8  the boot ROM parked in ROM (USB boot, wait for a debugger, a debugger
     restart flag); the status line says where and why
  9  the console's other end closed (stdout, or stdin on a terminal)
  13 writing the console to stdout failed (a full disk, an I/O error)
  64 usage error (bad option, unreadable or unplaceable image, ROM file not
     16 KiB, bad port)`;

export class UsageError extends Error {
  /** @param {boolean} showUsage  print the usage text after the message */
  constructor(message, showUsage = true) {
    super(message);
    this.showUsage = showUsage;
  }
}

const GPIO_COUNT = 30;
const PIN_LEVELS = { 0: false, 1: true, z: null, Z: null };

/** Console text with \r \n \t \\ and \xNN escapes turned into bytes. */
export function unescapeText(text, flag = '--send') {
  const bytes = [];
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c !== '\\') {
      const code = text.charCodeAt(i);
      if (code > 0xff) throw new UsageError(`${flag}: '${c}' is not a byte; write it as \\xNN escapes`);
      bytes.push(code);
      continue;
    }
    const e = text[++i];
    if (e === 'r') bytes.push(0x0d);
    else if (e === 'n') bytes.push(0x0a);
    else if (e === 't') bytes.push(0x09);
    else if (e === '\\') bytes.push(0x5c);
    else if (e === 'x' && /^[0-9a-fA-F]{2}$/.test(text.slice(i + 1, i + 3))) {
      bytes.push(parseInt(text.slice(i + 1, i + 3), 16));
      i += 2;
    } else {
      throw new UsageError(`${flag}: unknown escape \\${e ?? ''} in ${JSON.stringify(text)}; use \\r \\n \\t \\\\ or \\xNN`);
    }
  }
  return Uint8Array.from(bytes);
}

/** "WHAT@MS" → { what, nanos }: the time after the last '@'. */
function splitAt(flag, value, form) {
  const at = value?.lastIndexOf('@') ?? -1;
  if (at < 0) throw new UsageError(`${flag} needs ${form}, got ${value === undefined ? 'nothing' : JSON.stringify(value)}`);
  const ms = value.slice(at + 1);
  const n = Number(ms);
  if (ms === '' || !Number.isFinite(n) || n < 0) {
    throw new UsageError(`${flag} ${value}: the time after '@' must be a number of ms >= 0`);
  }
  return { what: value.slice(0, at), nanos: Math.round(n * 1e6) };
}

function parsePin(value) {
  const { what, nanos } = splitAt('--pin', value, 'GPIO=LEVEL@MS, e.g. 15=0@100');
  const m = /^(\d+)=(.*)$/.exec(what);
  if (!m || Number(m[1]) >= GPIO_COUNT) {
    throw new UsageError(`--pin ${value}: the pin must be a GPIO number 0..${GPIO_COUNT - 1}, as in 15=0@100`);
  }
  if (!(m[2] in PIN_LEVELS)) throw new UsageError(`--pin ${value}: the level must be 0, 1 or z (released)`);
  return { gpio: Number(m[1]), level: PIN_LEVELS[m[2]], nanos };
}


function parseI2cDevice(flag, value) {
  const m = /^([a-z-]+)(?:@(0x[0-9a-fA-F]+|\d+))?$/.exec(value);
  if (!m || !I2C_DEVICE_KINDS.includes(m[1])) {
    throw new UsageError(`${flag} ${value}: name a device, ${I2C_DEVICE_KINDS.join(', ')}, with an address if you like, e.g. eeprom@0x50`);
  }
  const address = m[2] === undefined ? undefined : Number(m[2]);
  if (address !== undefined && (address < 0x08 || address > 0x77)) {
    throw new UsageError(`${flag} ${value}: a device's 7-bit address is 0x08..0x77 (the others are reserved)`);
  }
  if (m[1] === 'stuck-sda' && address !== undefined) throw new UsageError(`${flag} ${value}: stuck-sda has no address`);
  return { bus: Number(flag.slice(-1)), kind: m[1], address };
}

function parseSpiDevice(flag, value) {
  if (!SPI_DEVICE_KINDS.includes(value)) throw new UsageError(`${flag} ${value}: name what answers on MISO, one of ${SPI_DEVICE_KINDS.join(', ')}`);
  return { port: Number(flag.slice(-1)), kind: value };
}

function parseAdc(value) {
  const { what, nanos } = splitAt('--adc', value, 'GPIO=VOLTS@MS, e.g. 26=3.3@0');
  const m = /^(\d+)=(.+)$/.exec(what);
  const gpio = m ? Number(m[1]) : NaN;
  if (!(gpio >= 26 && gpio <= 29)) throw new UsageError(`--adc ${value}: the pin must be an ADC input, GPIO 26..29, as in 26=3.3@0`);
  const volts = Number(m[2]);
  if (!Number.isFinite(volts) || volts < 0) throw new UsageError(`--adc ${value}: the voltage must be a number of volts >= 0, as in 26=1.65@0`);
  return { gpio, volts, nanos };
}

function parseSend(value) {
  const { what, nanos } = splitAt('--send', value, 'TEXT@MS, e.g. s@20');
  const bytes = unescapeText(what);
  if (!bytes.length) throw new UsageError(`--send ${value}: there is no text before '@'`);
  return { bytes, nanos };
}

function wholeNumber(flag, value, min, max = Number.MAX_SAFE_INTEGER, what = 'a whole number') {
  const n = Number(value);
  if (value === undefined || value === '' || !Number.isInteger(n)) throw new UsageError(`${flag} needs ${what} >= ${min}`);
  if (n < min || n > max) throw new UsageError(`${flag} ${value} is out of range for ${what}: use ${min}..${max}`);
  return n;
}

/**
 * Options from the command line (without node and the script). `env` gives
 * the default boot ROM. Returns { help: true } for -h/--help.
 */
export function parseArgs(argv, env = {}) {
  const opts = {
    image: null,
    limitMs: Infinity,
    gdbPort: null,
    autoStart: true,
    expect: null,
    sends: [],
    pins: [],
    adc: [],
    temp: null,
    timestamps: false,
    led: false,
    bootrom: env.KAVU_BOOTROM || null, // null: the built-in stand-in
    bootromFromEnv: !!env.KAVU_BOOTROM,
    strict: false,
    xipTiming: true,
    vcd: null,
    i2cDevices: [],
    spiDevices: [],
    console: 'uart',
  };
  // what each option takes, with an example, for when its value is missing
  const wants = {
    '--expect': "the text to wait for, e.g. --expect 'TEST SUCCEEDED'",
    '--send': "TEXT@MS, the text to type and when, e.g. --send 's\\r@100'",
    '--pin': 'GPIO=LEVEL@MS, e.g. --pin 2=1@50 (LEVEL 0, 1 or z)',
    '--vcd': 'the path of the file to write the pin changes to, e.g. --vcd pins.vcd',
    '--i2c0': 'a device, e.g. --i2c0 eeprom@0x50',
    '--i2c1': 'a device, e.g. --i2c1 sensor@0x48',
    '--spi0': 'what answers on MISO, e.g. --spi0 loopback',
    '--spi1': 'what answers on MISO, e.g. --spi1 high',
    '--adc': 'GPIO=VOLTS@MS, e.g. --adc 26=3.3@0',
    '--temp': 'a temperature in degrees Celsius, e.g. --temp 40',
    '--console': 'uart or usb, e.g. --console usb',
    '--bootrom': 'the path of the 16 KiB boot ROM image, e.g. --bootrom rom/rp2040-bootrom.bin',
  };
  const valueOf = (flag, i) => {
    if (i >= argv.length) throw new UsageError(`${flag} needs ${wants[flag]}`);
    return argv[i];
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    switch (arg) {
      case '--time-limit-ms':
        opts.limitMs = wholeNumber(arg, argv[++i], 1);
        break;
      case '--gdb':
        opts.gdbPort = wholeNumber(arg, argv[++i], 0, 65535, 'a TCP port number');
        break;
      case '--no-auto-start':
        opts.autoStart = false;
        break;
      case '--expect':
        opts.expect = valueOf(arg, ++i);
        if (!opts.expect) throw new UsageError('--expect needs a text that is not empty');
        break;
      case '--send':
        opts.sends.push(parseSend(valueOf(arg, ++i)));
        break;
      case '--pin':
        opts.pins.push(parsePin(valueOf(arg, ++i)));
        break;
      case '--i2c0':
      case '--i2c1':
        opts.i2cDevices.push(parseI2cDevice(arg, valueOf(arg, ++i)));
        break;
      case '--spi0':
      case '--spi1':
        if (opts.spiDevices.some((d) => d.port === Number(arg.slice(-1)))) throw new UsageError(`${arg} given twice: a port has one device`);
        opts.spiDevices.push(parseSpiDevice(arg, valueOf(arg, ++i)));
        break;
      case '--adc':
        opts.adc.push(parseAdc(valueOf(arg, ++i)));
        break;
      case '--temp': {
        const text = valueOf(arg, ++i);
        opts.temp = Number(text);
        if (text === '' || !Number.isFinite(opts.temp)) throw new UsageError(`--temp ${text}: give the temperature as a number of degrees Celsius, e.g. --temp 40`);
        break;
      }
      case '--timestamps':
        opts.timestamps = true;
        break;
      case '--led':
        opts.led = true;
        break;
      case '--bootrom':
        opts.bootrom = valueOf(arg, ++i);
        opts.bootromFromEnv = false;
        break;
      case '--strict':
        opts.strict = true;
        break;
      case '--no-xip-timing':
        opts.xipTiming = false;
        break;
      case '--vcd':
        opts.vcd = valueOf(arg, ++i);
        break;
      case '--console':
        opts.console = valueOf(arg, ++i);
        if (!['uart', 'usb'].includes(opts.console)) throw new UsageError(`--console ${opts.console}: say uart (UART0's serial line) or usb (the image's USB serial port)`);
        break;
      case '-h':
      case '--help':
        return { help: true };
      default:
        if (arg.startsWith('-') && arg !== '-') throw new UsageError(`unknown option ${arg}`);
        if (opts.image) throw new UsageError(`one image only (got ${opts.image} and ${arg})`);
        opts.image = arg;
    }
  }
  if (!opts.image) throw new UsageError('no image given');
  if (opts.sends.length) opts.autoStart = false; // the host's input is what --send says
  return opts;
}
