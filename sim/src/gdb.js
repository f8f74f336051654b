// GDB remote protocol for the emulated board, on the package's GDB server,
// listening on 127.0.0.1 only.
//
// The package's server does the protocol work (registers, queries, stepping
// through rp2040.step()). This layer adds what a probe offers and the board
// needs: memory access that answers errors instead of faulting the core,
// breakpoints that do not patch flash (Z0/Z1), detach and kill, and halting on
// BKPT: while a debugger is attached, BKPT stops the core (the board's
// debuggerAttached flag) instead of escalating to HardFault.

import net from 'node:net';
import { GDBConnection, GDBServer } from 'rp2040js';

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

class BoardGdbServer extends GDBServer {
  /**
   * @param {object} target  { executing, rp2040, execute(), stop(), detach(), kill() }
   * @param {import('./board.js').Board} board
   */
  constructor(target, board) {
    super(target);
    this.board = board;
    this.logger = quietLogger;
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
      this.target.detach();
    }
  }

  processGDBMessage(cmd) {
    const board = this.board;
    switch (cmd[0]) {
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
        const [type, addr] = cmd.slice(1).split(',');
        if (type !== '0' && type !== '1') return gdbPacket(''); // watchpoints are not supported
        const address = (parseInt(addr, 16) & ~1) >>> 0;
        if (cmd[0] === 'Z') board.breakpoints.add(address);
        else board.breakpoints.delete(address);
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

  /** Tell every connected debugger that the core has stopped. */
  reportStop() {
    for (const connection of this.connections) connection.onBreakpoint();
  }
}

/**
 * Serves the GDB remote protocol for `board` on 127.0.0.1:`port`.
 * `target` is the run loop's control: { executing, execute(), stop(), detach(), kill() }.
 * Resolves to { port, server, reportStop(), close() } once listening.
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
        reportStop: () => gdb.reportStop(),
        close: () => {
          for (const s of sockets) s.destroy();
          server.close();
        },
      });
    });
  });
}
