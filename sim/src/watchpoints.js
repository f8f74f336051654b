// Data watchpoints, as a debugger sets them: a range of addresses and the
// accesses that hit it (write, read or either). While at least one is set,
// the cores' load and store accessors are wrapped (both cores': a hit on core
// 1 says so); with none, the cores run on their plain accessors and watching
// costs nothing.
//
// A hit lets the instruction finish (the load or store is done) and stops
// the run before the next one, with the stop reason 'watchpoint' and
// { kind, address } of the access.

const KINDS = new Set(['write', 'read', 'access']);
const ACCESSORS = [
  ['readUint32', 4, 'read'],
  ['readUint16', 2, 'read'],
  ['readUint8', 1, 'read'],
  ['writeUint32', 4, 'write'],
  ['writeUint16', 2, 'write'],
  ['writeUint8', 1, 'write'],
];

export class Watchpoints {
  /** @param {import('./board.js').Board} board */
  constructor(board) {
    this.board = board;
    this.list = []; // { address, length, kind }
    this._plain = null; // the core's own accessors while ours are installed
    this.lastHit = null;
  }

  get size() {
    return this.list.length;
  }

  add(address, length, kind) {
    if (!KINDS.has(kind)) throw new Error(`watchpoint kind '${kind}' is unknown; use write, read or access`);
    if (!(length > 0)) throw new Error(`a watchpoint needs a length of at least one byte, not ${length}`);
    if (!this.list.some((w) => w.address === address && w.length === length && w.kind === kind)) {
      this.list.push({ address: address >>> 0, length, kind });
    }
    this._install();
  }

  remove(address, length, kind) {
    this.list = this.list.filter((w) => !(w.address === address >>> 0 && w.length === length && w.kind === kind));
    if (!this.list.length) this._uninstall();
  }

  clear() {
    this.list = [];
    this._uninstall();
  }

  _install() {
    if (this._plain) return;
    const cores = this.board.cores?.map((c) => c.core) ?? [this.board.core];
    this._plain = cores.map((core, id) => this._wrap(core, id));
  }

  // Wraps the accessors of `core` (CPUID `id`); returns its plain ones.
  _wrap(core, id) {
    const regs = core.registers;
    const plainOnes = {};
    for (const [name, size, access] of ACCESSORS) {
      const plain = core[name];
      plainOnes[name] = plain;
      if (access === 'read') {
        core[name] = (address) => {
          const value = plain(address);
          // The instruction fetch reads halfwords at the pc: not a data access.
          const pc = regs[15] & ~1;
          if (!(size === 2 && (address === pc || address === pc + 2))) this._check(address, size, 'read', id);
          return value;
        };
      } else {
        core[name] = (address, value) => {
          plain(address, value);
          this._check(address, size, 'write', id);
        };
      }
    }
    return plainOnes;
  }

  _uninstall() {
    if (!this._plain) return;
    const cores = this.board.cores?.map((c) => c.core) ?? [this.board.core];
    cores.forEach((core, id) => Object.assign(core, this._plain[id]));
    this._plain = null;
  }

  _check(address, size, access, id = 0) {
    address >>>= 0;
    for (const w of this.list) {
      if (w.kind !== 'access' && w.kind !== access) continue;
      if (address + size <= w.address || address >= w.address + w.length) continue;
      const hit = { kind: w.kind, address: Math.max(address, w.address) >>> 0 };
      if (id !== 0) hit.core = id;
      this.lastHit = hit;
      this.board._requestStop(id === 0 ? { reason: 'watchpoint', watch: hit } : { reason: 'watchpoint', watch: hit, core: id });
      return;
    }
  }
}
