// GDB remote protocol for the emulated board, on the package's GDB server,
// listening on 127.0.0.1 only.
//
// The package's server does the protocol plumbing (packets, queries). This
// layer adds what a probe offers and the board needs: a target description of
// an M-profile core (so gdb unwinds through exception frames, reading msp and
// psp), the registers as the board keeps them, memory access that answers
// errors instead of faulting the core, breakpoints that do not patch flash
// (Z0/Z1), data watchpoints (Z2 write, Z3 read, Z4 access), detach and kill,
// halting on BKPT (while a debugger is attached, BKPT stops the core, the
// board's debuggerAttached flag, instead of escalating to HardFault), and the
// end of the run reported as the program's exit with its exit code.

import net from 'node:net';
import { GDBConnection, GDBServer } from 'rp2040js';
import { CORE_REGISTERS } from './board.js';
import { Watchpoints } from './watchpoints.js';

const quietLogger = { debug() {}, info() {}, warn() {}, error() {} };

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

/** qXfer:features:read:target.xml:OFFSET,LENGTH → the requested part, 'l' when it is the last. */
function xferPart(text, offset, length) {
  const part = text.slice(offset, offset + length);
  return `${offset + length >= text.length ? 'l' : 'm'}${part}`;
}

class BoardGdbServer extends GDBServer {
  /**
   * @param {object} target  { executing, rp2040, execute(), stop(), detach(), kill() }
   * @param {import('./board.js').Board} board
   */
  constructor(target, board) {
    super(target);
    this.board = board;
    this.logger = quietLogger;
    this.watchpoints = new Watchpoints(board);
  }

  // The package's version re-routes rp2040.onBreak; the board handles BKPT itself.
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

  processGDBMessage(cmd) {
    const board = this.board;
    if (cmd.startsWith('qSupported')) return gdbPacket('PacketSize=4000;qXfer:features:read+;vContSupported+');
    if (cmd.startsWith('qXfer:features:read:')) {
      const [annex, range] = cmd.slice('qXfer:features:read:'.length).split(':');
      if (annex !== 'target.xml') return gdbPacket('E00');
      const [offset, length] = range.split(',').map((v) => parseInt(v, 16));
      return gdbPacket(xferPart(TARGET_XML, offset, length));
    }
    if (cmd.startsWith('vCont;s') || cmd === 's') {
      const result = board.step();
      return gdbPacket(this.stopReply(result));
    }
    switch (cmd[0]) {
      case 'g':
        return gdbPacket(CORE_REGISTERS.map((r) => hex32(board.reg(r))).join(''));
      case 'G': {
        const data = cmd.slice(1);
        CORE_REGISTERS.forEach((r, i) => {
          if (data.length >= (i + 1) * 8) board.setReg(r, fromHex32(data.slice(i * 8, i * 8 + 8)));
        });
        return gdbPacket('OK');
      }
      case 'p': {
        const name = CORE_REGISTERS[parseInt(cmd.slice(1), 16)];
        return gdbPacket(name ? hex32(board.reg(name)) : 'E45');
      }
      case 'P': {
        const [n, value] = cmd.slice(1).split('=');
        const name = CORE_REGISTERS[parseInt(n, 16)];
        if (!name || !value) return gdbPacket('E45');
        board.setReg(name, fromHex32(value));
        return gdbPacket('OK');
      }
      case 'm': {
        const [addr, len] = cmd.slice(1).split(',').map((v) => parseInt(v, 16));
        try {
          return gdbPacket(toHex(board.readBytes(addr, len)));
        } catch {
          return gdbPacket('E14'); // EFAULT: nothing answers there
        }
      }
      case 'M': {
        const [where, data] = cmd.slice(1).split(':');
        const [addr, len] = where.split(',').map((v) => parseInt(v, 16));
        try {
          board.writeBytes(addr, Buffer.from(data.slice(0, len * 2), 'hex'));
          return gdbPacket('OK');
        } catch {
          return gdbPacket('E14');
        }
      }
      case 'Z':
      case 'z': {
        const [type, addr, kind] = cmd.slice(1).split(',');
        const address = parseInt(addr, 16) >>> 0;
        const insert = cmd[0] === 'Z';
        if (type === '0' || type === '1') {
          if (insert) board.breakpoints.add((address & ~1) >>> 0);
          else board.breakpoints.delete((address & ~1) >>> 0);
          return gdbPacket('OK');
        }
        const watch = WATCH_KINDS[type];
        if (!watch) return gdbPacket(''); // not supported
        const length = parseInt(kind, 16);
        if (insert) this.watchpoints.add(address, length, watch);
        else this.watchpoints.remove(address, length, watch);
        return gdbPacket('OK');
      }
      case 'c':
        if (!this.target.executing) this.target.execute();
        return undefined; // the stop reply follows when the core halts
      case 'D':
        for (const c of [...this.connections]) this.removeConnection(c);
        return gdbPacket('OK');
      case 'k':
        this.target.kill();
        return undefined;
      default:
        return super.processGDBMessage(cmd);
    }
  }

  /** The stop reply for a board stop: a watchpoint names its kind and data address. */
  stopReply(result) {
    if (result?.reason !== 'watchpoint' || !this.watchpoints.lastHit) return 'S05';
    const { kind, address } = this.watchpoints.lastHit;
    return `T05${WATCH_STOP[kind]}:${address.toString(16)};`;
  }

  /** Tell every connected debugger that the core has stopped. */
  reportStop(result) {
    this.send(this.stopReply(result));
  }

  /** Tell every connected debugger that the program has exited with `code`. */
  reportExit(code) {
    this.send(`W${(code & 0xff).toString(16).padStart(2, '0')}`);
  }

  send(text) {
    for (const connection of this.connections) {
      try {
        connection.onResponse(gdbPacket(text));
      } catch {
        this.removeConnection(connection);
      }
    }
  }
}

/**
 * Serves the GDB remote protocol for `board` on 127.0.0.1:`port`.
 * `target` is the run loop's control: { executing, execute(), stop(), detach(), kill() }.
 * Resolves to { port, server, reportStop(result), close(exitCode) } once listening;
 * close(exitCode) tells the debugger the program exited with that code (no
 * code: it was killed) and ends every connection.
 */
export function startGdbServer(board, target, port) {
  const control = {
    rp2040: board.rp2040,
    get executing() {
      return target.executing;
    },
    execute: () => target.execute(),
    stop: () => target.stop(),
    detach: () => target.detach(),
    kill: () => target.kill(),
  };
  const gdb = new BoardGdbServer(control, board);
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.setNoDelay(true);
    const connection = new GDBConnection(gdb, (data) => socket.write(data));
    socket.on('data', (data) => connection.feedData(data.toString('latin1')));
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
