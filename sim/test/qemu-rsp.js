// A small client of the gdb remote serial protocol, enough to drive QEMU's
// gdb stub: registers, memory, breakpoints, continue. QEMU is started here
// with its stub listening on a loopback port and the core stopped
// (-S -gdb tcp:127.0.0.1:PORT); no other host is ever contacted.

import { spawn, spawnSync } from 'node:child_process';
import net from 'node:net';

export const QEMU = 'qemu-system-arm';
const RUN_TIMEOUT_MS = 5000;

/** Why QEMU cannot be used here, or null when it can. */
export function qemuMissing() {
  const probe = spawnSync(QEMU, ['-M', 'help'], { encoding: 'utf8' });
  if (probe.error) return `${QEMU} is not installed (apt-get install qemu-system-arm)`;
  if (!/^microbit\s/m.test(probe.stdout)) return `${QEMU} has no microbit machine`;
  return null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const checksum = (text) => {
  let sum = 0;
  for (let i = 0; i < text.length; i++) sum = (sum + text.charCodeAt(i)) & 0xff;
  return sum.toString(16).padStart(2, '0');
};

const hex32le = (value) => {
  const v = value >>> 0;
  return [0, 8, 16, 24].map((s) => ((v >>> s) & 0xff).toString(16).padStart(2, '0')).join('');
};

const fromHex32le = (text) => {
  let v = 0;
  for (let i = 3; i >= 0; i--) v = v * 256 + parseInt(text.slice(2 * i, 2 * i + 2), 16);
  return v >>> 0;
};

export class QemuTarget {
  static async start(machine = 'microbit') {
    const port = await freePort();
    const args = ['-M', machine, '-S', '-gdb', `tcp:127.0.0.1:${port}`, '-nographic', '-monitor', 'none', '-serial', 'none'];
    const child = spawn(QEMU, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => {
      stderr += d;
    });
    const target = new QemuTarget(child);
    for (let attempt = 0; ; attempt++) {
      try {
        await target._connect(port);
        break;
      } catch (e) {
        if (attempt > 100 || child.exitCode !== null) {
          child.kill();
          throw new Error(`${QEMU} did not open its gdb stub on port ${port}: ${e.message} ${stderr}`);
        }
        await new Promise((r) => setTimeout(r, 50));
      }
    }
    await target.command('QStartNoAckMode');
    target.ack = false;
    // The stub takes register writes only from a client that has read its target description.
    const description = await target.command('qXfer:features:read:target.xml:0,ffb');
    if (!description.startsWith('m') && !description.startsWith('l')) {
      target.close();
      throw new Error(`${QEMU} gave no target description: ${description}`);
    }
    return target;
  }

  constructor(child) {
    this.child = child;
    this.socket = null;
    this.ack = true;
    this.buffer = '';
    this.waiter = null;
  }

  _connect(port) {
    return new Promise((resolve, reject) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('error', reject);
      socket.once('connect', () => {
        socket.setNoDelay(true);
        socket.setEncoding('latin1');
        socket.on('data', (d) => this._receive(d));
        this.socket = socket;
        resolve();
      });
    });
  }

  _receive(data) {
    this.buffer += data;
    for (;;) {
      this.buffer = this.buffer.replace(/^\+/, '');
      const start = this.buffer.indexOf('$');
      const end = start >= 0 ? this.buffer.indexOf('#', start) : -1;
      if (end < 0 || this.buffer.length < end + 3) return;
      const body = this.buffer.slice(start + 1, end);
      this.buffer = this.buffer.slice(end + 3);
      if (this.ack) this.socket.write('+');
      const waiter = this.waiter;
      this.waiter = null;
      waiter?.(body);
    }
  }

  /** Sends one packet and resolves with the reply's body. */
  command(text) {
    return new Promise((resolve) => {
      this.waiter = resolve;
      this.socket.write(`$${text}#${checksum(text)}`);
    });
  }

  async readRegister(n) {
    return fromHex32le(await this.command(`p${n.toString(16)}`));
  }

  async writeRegister(n, value) {
    const reply = await this.command(`P${n.toString(16)}=${hex32le(value)}`);
    if (reply !== 'OK') throw new Error(`QEMU refused to write register ${n}: ${reply}`);
  }

  async writeMemory(address, bytes) {
    const CHUNK = 1024;
    for (let at = 0; at < bytes.length; at += CHUNK) {
      const part = bytes.subarray(at, at + CHUNK);
      const reply = await this.command(`M${(address + at).toString(16)},${part.length.toString(16)}:${Buffer.from(part).toString('hex')}`);
      if (reply !== 'OK') throw new Error(`QEMU refused to write memory at ${(address + at).toString(16)}: ${reply}`);
    }
  }

  async readMemory(address, length) {
    const CHUNK = 1024;
    const out = new Uint8Array(length);
    for (let at = 0; at < length; at += CHUNK) {
      const n = Math.min(CHUNK, length - at);
      const reply = await this.command(`m${(address + at).toString(16)},${n.toString(16)}`);
      if (reply.length !== 2 * n) throw new Error(`QEMU could not read memory at ${(address + at).toString(16)}: ${reply}`);
      out.set(Buffer.from(reply, 'hex'), at);
    }
    return out;
  }

  /** Runs until the core reaches `address` (a breakpoint of the stub's own); the stop reply. */
  async runTo(address) {
    const set = await this.command(`Z0,${address.toString(16)},2`);
    if (set !== 'OK') throw new Error(`QEMU refused a breakpoint at ${address.toString(16)}: ${set}`);
    let timer;
    const stop = await Promise.race([
      this.command('c'),
      new Promise((resolve, reject) => {
        timer = setTimeout(() => reject(new Error(`QEMU did not reach ${address.toString(16)} within ${RUN_TIMEOUT_MS} ms`)), RUN_TIMEOUT_MS);
      }),
    ]).finally(() => clearTimeout(timer));
    await this.command(`z0,${address.toString(16)},2`);
    return stop;
  }

  close() {
    this.socket?.destroy();
    this.child.kill();
  }
}
