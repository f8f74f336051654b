// GDB remote protocol for the emulated board, listening on 127.0.0.1 only.
//
// Packets are framed and bounded here (PACKET_SIZE, as qSupported says); every
// packet gets a well-formed reply, an error code where it is bad. The server
// offers what a probe offers and the board needs: the kernel's threads and
// the cores (gdb-threads.js: qfThreadInfo, qThreadExtraInfo, Hg/Hc, T, the
// registers of a thread that does not run read from its saved frame; a step
// moves the core of the thread it names, a continue runs both, a stop names
// the thread of the core that stopped), a target description of
// an M-profile core (so gdb unwinds through exception frames, reading msp and
// psp), the registers as the board keeps them, memory access that answers
// errors instead of faulting the core, writes that are all or nothing and
// never reach the boot ROM (read-only, as on the chip), breakpoints that do not patch flash
// (Z0/Z1), data watchpoints (Z2 write, Z3 read, Z4 access), detach (of that
// debugger alone) and kill,
// halting on BKPT (while a debugger is attached, BKPT stops the core, the
// board's debuggerAttached flag, instead of escalating to HardFault), and the
// end of the run reported as the program's exit with its exit code.

import net from 'node:net';
import { CORE_REGISTERS } from './board.js';
import { THREAD_SOURCES, listThreads } from './gdb-threads.js';
import { Watchpoints } from './watchpoints.js';

function checksum(text) {
  let sum = 0;
  for (let i = 0; i < text.length; i++) sum = (sum + text.charCodeAt(i)) & 0xff;
  return sum.toString(16).padStart(2, '0');
}

export function gdbPacket(text) {
  return `$${text}#${checksum(text)}`;
}

const toHex = (bytes) => Buffer.from(bytes).toString('hex');
const hex32 = (v) => toHex(new Uint8Array(new Uint32Array([v >>> 0]).buffer)); // target byte order
const fromHex32 = (text) => Buffer.from(text.padEnd(8, '0').slice(0, 8), 'hex').readUInt32LE(0);

// Register numbers are indices into CORE_REGISTERS: r0..r12, sp, lr, pc, xpsr,
// msp, psp, primask, control. gdb reads msp and psp from the system feature to
// find the frame an exception stacked.
const regXml = (name, type = 'int', group = 'general') =>
  `<reg name="${name}" bitsize="32" regnum="${CORE_REGISTERS.indexOf(name)}" type="${type}" group="${group}"/>`;
export const TARGET_XML = [
  '<?xml version="1.0"?>',
  '<!DOCTYPE target SYSTEM "gdb-target.dtd">',
  '<target version="1.0">',
  '<architecture>arm</architecture>',
  '<feature name="org.gnu.gdb.arm.m-profile">',
  ...CORE_REGISTERS.slice(0, 13).map((r) => regXml(r)),
  regXml('sp', 'data_ptr'),
  regXml('lr'),
  regXml('pc', 'code_ptr'),
  regXml('xpsr'),
  '</feature>',
  '<feature name="org.gnu.gdb.arm.m-system">',
  regXml('msp', 'data_ptr', 'system'),
  regXml('psp', 'data_ptr', 'system'),
  '</feature>',
  '<feature name="org.kavu.arm.m0plus-masks">',
  regXml('primask', 'int', 'system'),
  regXml('control', 'int', 'system'),
  '</feature>',
  '</target>',
].join('\n');

const WATCH_KINDS = { 2: 'write', 3: 'read', 4: 'access' };
const WATCH_STOP = { write: 'watch', read: 'rwatch', access: 'awatch' };

// The largest packet body taken or sent, as qSupported tells gdb (PacketSize
// is in hex). A longer packet is dropped unread, so that no input can make
// the server hold more than this.
export const PACKET_SIZE = 0x4000;
// The boot ROM: read-only, to gdb as on the chip.
const ROM_END = 0x10000000;

const HEX = /^[0-9a-fA-F]+$/;
/** A hex number of at most 8 digits, or null. */
const hexNumber = (text) => (text !== undefined && HEX.test(text) && text.length <= 8 ? parseInt(text, 16) >>> 0 : null);
/** Hex bytes (an even count), or null. */
const hexBytes = (text) => (text !== undefined && (text === '' || HEX.test(text)) && text.length % 2 === 0 ? Buffer.from(text, 'hex') : null);

const ERROR = {
  bad: 'E01', // malformed packet
  fault: 'E14', // EFAULT: nothing answers there, or it is read-only
  register: 'E45', // no such register
  thread: 'E02', // no such thread
};

/** qXfer:features:read:target.xml:OFFSET,LENGTH → the requested part, 'l' when it is the last. */
function xferPart(text, offset, length) {
  const part = text.slice(offset, offset + length);
  return `${offset + length >= text.length ? 'l' : 'm'}${part}`;
}

/**
 * The step a packet asks for: s, S (Hc's thread: undefined), or the first
 * step action of a vCont (its thread id, -1 for any, undefined without one);
 * null when it asks for no step, -2 for a thread id that is not a number.
 */
function stepAction(cmd) {
  if (cmd[0] === 's' || cmd[0] === 'S') return undefined;
  if (!cmd.startsWith('vCont;')) return null;
  const action = cmd.slice('vCont;'.length).split(';').find((a) => a[0] === 's' || a[0] === 'S');
  if (action === undefined) return null;
  const tid = action.split(':')[1];
  if (tid === undefined) return undefined;
  return tid === '-1' ? -1 : hexNumber(tid) ?? -2;
}

const hexText = (text) => Buffer.from(text, 'latin1').toString('hex');

/**
 * One debugger's end: packet framing ($body#ck), acknowledgements, the
 * interrupt byte, and a bound on what it keeps of a packet.
 */
class GdbConnection {
  constructor(server, write) {
    this.server = server;
    this.write = write;
    this.buf = '';
    server.addConnection(this);
  }

  feed(data) {
    for (let i = 0; i < data.length; i++) {
      const c = data[i];
      if (this.buf === '') {
        // between packets: acknowledgements, the interrupt, noise
        if (c === '\x03') this.server.interrupt(this);
        else if (c === '$') this.buf = c;
        continue;
      }
      this.buf += c;
      const hash = this.buf.length - 3;
      if (hash > 0 && this.buf[hash] === '#') {
        this._packet(this.buf.slice(1, hash), this.buf.slice(hash + 1));
        this.buf = '';
      } else if (this.buf.length > PACKET_SIZE + 4) {
        this.buf = ''; // too long for any packet this server takes: dropped
        this.write('-');
      }
    }
  }

  _packet(body, sum) {
    if (checksum(body) !== sum.toLowerCase()) {
      this.write('-');
      return;
    }
    this.write('+');
    const reply = this.server.packet(body, this);
    if (reply !== undefined) this.write(gdbPacket(reply));
  }

  send(text) {
    this.write(gdbPacket(text));
  }
}

class BoardGdbServer {
  /**
   * @param {object} target  { executing, execute(), stop(), detach(), kill() }
   * @param {import('./board.js').Board} board
   */
  constructor(target, board, threadSources = THREAD_SOURCES) {
    this.target = target;
    this.board = board;
    this.connections = new Set();
    this.watchpoints = new Watchpoints(board);
    this.threadSources = threadSources;
    this.selected = { g: 0, c: 0 }; // thread ids of Hg and Hc; 0: any (the running one)
    this.stoppedCore = 0; // the core of the last stop: its running thread is the current one
  }

  addConnection(connection) {
    this.connections.add(connection);
    this.board.debuggerAttached = true;
    this.target.stop(); // attaching halts the core, as a probe does
  }

  removeConnection(connection) {
    if (!this.connections.delete(connection)) return;
    if (this.connections.size === 0) {
      this.board.debuggerAttached = false;
      this.board.breakpoints.clear();
      this.watchpoints.clear();
      this.target.detach();
    }
  }

  interrupt(connection) {
    this.target.stop();
    connection.send(this.stopReply(null, 'T02'));
  }

  threads() {
    return listThreads(this.board, this.threadSources);
  }

  /** The thread `id` names (0 or -1: the running one of the core that stopped last), or null. */
  thread(id) {
    const threads = this.threads();
    if (id === 0 || id === -1) {
      return threads.find((t) => t.live && (t.core ?? 0) === this.stoppedCore) ?? threads.find((t) => t.live) ?? threads[0];
    }
    return threads.find((t) => t.id === id) ?? null;
  }

  /** The core whose registers thread `thread` has; 0 for one the kernel has switched out (core 0 runs it). */
  coreOf(thread) {
    return thread?.live ? thread.core ?? 0 : 0;
  }

  /** The registers of the thread Hg selected, as CORE_REGISTERS values. */
  registers() {
    const thread = this.thread(this.selected.g);
    const saved = thread?.registers();
    const core = this.coreOf(thread);
    return saved ?? CORE_REGISTERS.map((r) => this.board.reg(r, core));
  }

  /** Writes register `name` of the selected thread; false when it cannot be written there. */
  setRegister(name, value) {
    const thread = this.thread(this.selected.g);
    if (!thread || thread.live) {
      this.board.setReg(name, value, this.coreOf(thread));
      return true;
    }
    const at = thread.registerAddress(name);
    if (at === null) return false;
    this.board.write32(at, value);
    return true;
  }

  /** Every packet gets a reply: its answer, '' for what is not supported, an error code for a bad one. */
  packet(cmd, connection) {
    try {
      return this._packet(cmd, connection);
    } catch {
      return ERROR.bad; // a case not foreseen above: an error, not a dead server
    }
  }

  _packet(cmd, connection) {
    const board = this.board;
    if (cmd.startsWith('qSupported')) return `PacketSize=${PACKET_SIZE.toString(16)};qXfer:features:read+;vContSupported+`;
    if (cmd.startsWith('qXfer:features:read:')) {
      const [annex, range] = cmd.slice('qXfer:features:read:'.length).split(':');
      if (annex !== 'target.xml') return 'E00';
      const [offset, length] = (range ?? '').split(',').map(hexNumber);
      if (offset === null || length === null || offset === undefined || length === undefined) return ERROR.bad;
      return xferPart(TARGET_XML, offset, Math.min(length, PACKET_SIZE - 1));
    }
    if (cmd === 'qfThreadInfo') return `m${this.threads().map((t) => t.id.toString(16)).join(',')}`;
    if (cmd === 'qsThreadInfo') return 'l';
    if (cmd === 'qC') return `QC${this.thread(0).id.toString(16)}`;
    if (cmd.startsWith('qThreadExtraInfo,')) {
      const thread = this.thread(hexNumber(cmd.slice('qThreadExtraInfo,'.length)) ?? -2);
      return thread ? hexText(thread.extra) : ERROR.thread;
    }
    if (cmd === 'qAttached') return '1';
    if (cmd === 'vCont?') return 'vCont;c;C;s;S';
    const step = stepAction(cmd);
    if (step !== null) {
      // One instruction of the core of the thread named (vCont;s:TID) or
      // selected by Hc; the other core waits, as gdb's other threads do.
      const thread = step === undefined ? this.thread(this.selected.c) ?? this.thread(0) : this.thread(step);
      if (!thread) return ERROR.thread;
      const core = this.coreOf(thread);
      this.selected.g = 0;
      this.stoppedCore = core;
      return this.stopReply(core === 0 ? board.step() : board.stepCore(core));
    }
    if (cmd.startsWith('vCont;c') || cmd[0] === 'c' || cmd[0] === 'C') {
      this.selected.g = 0;
      if (!this.target.executing) this.target.execute();
      return undefined; // the stop reply follows when the core halts
    }
    if (cmd === 'vKill;1' || cmd.startsWith('vKill')) {
      this.target.kill();
      return 'OK';
    }
    switch (cmd[0]) {
      case '?':
        return this.stopReply(null);
      case 'H': {
        const which = cmd[1];
        const id = cmd.slice(2) === '-1' ? -1 : hexNumber(cmd.slice(2));
        if ((which !== 'g' && which !== 'c') || id === null) return ERROR.bad;
        if (!this.thread(id)) return ERROR.thread;
        this.selected[which] = id;
        return 'OK';
      }
      case 'T': {
        const id = hexNumber(cmd.slice(1));
        if (id === null) return ERROR.bad;
        return this.thread(id) ? 'OK' : ERROR.thread;
      }
      case 'g':
        return this.registers().map(hex32).join('');
      case 'G': {
        const data = cmd.slice(1);
        if (!HEX.test(data) || data.length % 8 !== 0 || data.length > CORE_REGISTERS.length * 8) return ERROR.bad;
        CORE_REGISTERS.forEach((r, i) => {
          if (data.length >= (i + 1) * 8) this.setRegister(r, fromHex32(data.slice(i * 8, i * 8 + 8)));
        });
        return 'OK';
      }
      case 'p': {
        const n = hexNumber(cmd.slice(1));
        if (n === null) return ERROR.bad;
        const name = CORE_REGISTERS[n];
        return name ? hex32(this.registers()[n]) : ERROR.register;
      }
      case 'P': {
        const [n, value] = cmd.slice(1).split('=');
        const index = hexNumber(n);
        if (index === null || value === undefined || !HEX.test(value) || value.length > 8) return ERROR.bad;
        const name = CORE_REGISTERS[index];
        if (!name) return ERROR.register;
        return this.setRegister(name, fromHex32(value)) ? 'OK' : ERROR.fault;
      }
      case 'm': {
        const [addr, len] = cmd.slice(1).split(',').map(hexNumber);
        if (addr === null || len === null || addr === undefined || len === undefined) return ERROR.bad;
        if (len * 2 > PACKET_SIZE) return ERROR.bad;
        try {
          return toHex(board.readBytes(addr, len));
        } catch {
          return ERROR.fault;
        }
      }
      case 'M': {
        const [where, data] = cmd.slice(1).split(':');
        const [addr, len] = (where ?? '').split(',').map(hexNumber);
        const bytes = hexBytes(data);
        if (addr === null || len === null || addr === undefined || len === undefined || bytes === null || bytes.length !== len) {
          return ERROR.bad;
        }
        return this.writeMemory(addr, bytes) ? 'OK' : ERROR.fault;
      }
      case 'Z':
      case 'z': {
        const [type, addr, kind] = cmd.slice(1).split(',');
        const address = hexNumber(addr);
        const length = hexNumber(kind);
        const insert = cmd[0] === 'Z';
        if (address === null || length === null || type === undefined) return ERROR.bad;
        if (type === '0' || type === '1') {
          if (insert) board.breakpoints.add((address & ~1) >>> 0);
          else board.breakpoints.delete((address & ~1) >>> 0);
          return 'OK';
        }
        const watch = WATCH_KINDS[type];
        if (!watch) return ''; // not supported
        if (length === 0) return ERROR.bad;
        if (insert) this.watchpoints.add(address, length, watch);
        else this.watchpoints.remove(address, length, watch);
        return 'OK';
      }
      case 'D':
        // this debugger leaves; the others stay
        connection.send('OK');
        this.removeConnection(connection);
        return undefined;
      case 'k':
        this.target.kill();
        return undefined;
      default:
        return ''; // not supported
    }
  }

  /** Writes `bytes` at `address`, all or nothing: false when any byte is not writable memory (the ROM is not). */
  writeMemory(address, bytes) {
    const end = address + bytes.length;
    if (end > 0x100000000 || (bytes.length && address < ROM_END)) return false;
    const board = this.board;
    try {
      board.readBytes(address, bytes.length); // every byte answers
    } catch {
      return false;
    }
    board.writeBytes(address, bytes);
    return true;
  }

  /** The stop reply for a board stop: the running thread of its core, and a watchpoint's kind and data address. */
  stopReply(result, signal = 'T05') {
    if (result) this.stoppedCore = result.core ?? 0;
    const thread = `thread:${this.thread(0).id.toString(16)};`;
    if (result?.reason !== 'watchpoint' || !this.watchpoints.lastHit) return `${signal}${thread}`;
    const { kind, address } = this.watchpoints.lastHit;
    return `${signal}${WATCH_STOP[kind]}:${address.toString(16)};${thread}`;
  }

  /** Tell every connected debugger that the core has stopped. */
  reportStop(result) {
    this.selected.g = 0;
    this.send(this.stopReply(result));
  }

  /** Tell every connected debugger that the program has exited with `code`. */
  reportExit(code) {
    this.send(`W${(code & 0xff).toString(16).padStart(2, '0')}`);
  }

  send(text) {
    for (const connection of [...this.connections]) {
      try {
        connection.send(text);
      } catch {
        this.removeConnection(connection);
      }
    }
  }
}

/**
 * The server for `board` without a socket (the packet tests'): connect(write)
 * is one debugger's end, whose feed(text) takes what that debugger sends;
 * what the server answers it goes to write(text).
 */
export function gdbServerOn(board, target) {
  const gdb = new BoardGdbServer(target, board);
  return {
    server: gdb,
    connect(write) {
      const connection = new GdbConnection(gdb, write);
      return { feed: (text) => connection.feed(text), pending: () => connection.buf.length, connection };
    },
  };
}

/**
 * Serves the GDB remote protocol for `board` on 127.0.0.1:`port`.
 * `target` is the run loop's control: { executing, execute(), stop(), detach(), kill() }.
 * Resolves to { port, server, reportStop(result), close(exitCode) } once listening;
 * close(exitCode) tells the debugger the program exited with that code (no
 * code: it was killed) and ends every connection.
 */
export function startGdbServer(board, target, port) {
  const gdb = new BoardGdbServer(target, board);
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.setNoDelay(true);
    const connection = new GdbConnection(gdb, (data) => socket.write(data, 'latin1'));
    socket.on('data', (data) => connection.feed(data.toString('latin1')));
    socket.on('error', () => gdb.removeConnection(connection));
    socket.on('close', () => {
      sockets.delete(socket);
      gdb.removeConnection(connection);
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      resolve({
        port: server.address().port,
        server,
        reportStop: (result) => gdb.reportStop(result),
        close: (exitCode = null) => {
          if (exitCode !== null) gdb.reportExit(exitCode);
          server.close();
          for (const s of sockets) s.end();
          // A debugger that keeps its end open does not keep the runner alive.
          setTimeout(() => {
            for (const s of sockets) s.destroy();
          }, 1000).unref();
        },
      });
    });
  });
}
