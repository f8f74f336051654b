// XIP_CTRL (with XOR/SET/CLR aliases at +0x1000/+0x2000/+0x3000; its address: wiring.js):
// the control of the execute-in-place cache in front of the flash.
//
// The cache's tags are modelled, its data is not (the flash contents cannot
// change behind it while XIP runs): 16 KiB in 1024 sets of two ways of 8-byte
// lines, least recently used way replaced. A load from the cached window
// (0x10000000) or the no-allocate one (0x11000000) looks the line up while EN
// is set, counting a hit in CTR_HIT; a miss in the cached window or the
// no-cache window (0x12000000) allocates the line. Every XIP access counts in
// CTR_ACC (saturating at 2^32 - 1), cacheable or not. A store to the cached
// window deallocates its line on a tag match. Loads and DMA reads reach the
// cache through the bus, instruction fetches through the core's fetch path
// (cpu/decoder.js: one access per 32-bit word of code the core fetches).
// `access` returns what the access costs the core beyond a hit while
// `chargeMisses` is set (the board's option xipMissCharges; on unless it is
// false, as on the chip, where cold code waits for the flash):
// nothing on a hit, the SSI's time to read a line from the flash (ssi-xip.js,
// xipLineCycles) on a miss, in the uncached windows and while EN is 0.
// - CTRL (reset 0x3): EN[0] cache on, ERR_BADWRITE[1], POWER_DOWN[3]; writing
//   POWER_DOWN clears EN. While ERR_BADWRITE is set a store to the no-allocate,
//   no-cache or uncached window (0x11000000..0x13FFFFFF) is a bus error; the
//   bus asks `badWriteFaults`.
// - FLUSH: writing 1 invalidates the cache. With no cache contents a flush is
//   over at once, so STAT.FLUSH_READY reads 1 (also just after reset: the
//   flush that runs when the block leaves reset is over by the time software
//   looks, inferred).
// - CTR_HIT / CTR_ACC: any write clears them.
// - STREAM_ADDR / STREAM_CTR / STREAM_FIFO: a non-zero STREAM_CTR starts
//   streaming words from STREAM_ADDR into a 2-entry FIFO; each STREAM_FIFO read
//   pops one word and the stream refills the FIFO at once (the flash transfer
//   time is not emulated). STAT.FIFO_EMPTY / FIFO_FULL follow the FIFO; writing
//   0 to STREAM_CTR stops the stream and empties it. DREQ_XIP_STREAM is high
//   while the FIFO holds a word. XIP_AUX (0x50400000, class XipAux) is the
//   FIFO's second door, for the DMA: a read of its first word pops it too.
// - The cache's 16 KiB as plain RAM at 0x15000000..0x15003FFF: it answers the
//   core only while EN and POWER_DOWN are both 0, otherwise a load or store
//   there is a bus error; flushes and resets leave its contents alone (a
//   debugger's access always reaches it).
// No RESETS bit: only a chip reset resets the block.

import { Model } from './model.js';
import { CpuFault } from '../bus.js';

const CTRL = 0x00;
const FLUSH = 0x04;
const STAT = 0x08;
const CTR_HIT = 0x0c;
const CTR_ACC = 0x10;
const STREAM_ADDR = 0x14;
const STREAM_CTR = 0x18;
const STREAM_FIFO = 0x1c;

export const XIP_CTRL_EN = 1 << 0;
export const XIP_CTRL_ERR_BADWRITE = 1 << 1;
export const XIP_CTRL_POWER_DOWN = 1 << 3;
const CTRL_RESET = XIP_CTRL_EN | XIP_CTRL_ERR_BADWRITE;
const CTRL_WRITABLE = XIP_CTRL_EN | XIP_CTRL_ERR_BADWRITE | XIP_CTRL_POWER_DOWN;

const STAT_FLUSH_READY = 1 << 0;
const STAT_FIFO_EMPTY = 1 << 1;
const STAT_FIFO_FULL = 1 << 2;

const STREAM_FIFO_DEPTH = 2;
const STREAM_CTR_MASK = 0x3fffff;
const STREAM_ADDR_MASK = 0xfffffffc;
const XIP_BASE = 0x10000000;
const CACHE_RAM_SIZE = 0x4000;
const CACHE_SETS = 1024; // 16 KiB of 8-byte lines, two ways
const COUNTER_MAX = 0xffffffff;

export class XipCtrl extends Model {
  /** @param {{ name, base }} wiring  wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.dreqStream = wiring.dreq.stream;
    this.cacheRam = new Uint8Array(CACHE_RAM_SIZE);
    this.tags = new Int32Array(2 * CACHE_SETS); // line address >>> 3 per way, -1 invalid
    this.lru = new Uint8Array(CACHE_SETS); // the way to replace next
    // Counts every change of the tags or of EN, for the core's fetch path: it
    // trusts a span of resident code (fetch()) until this changes.
    this.generation = 0;
    this.chargeMisses = board.options?.xipMissCharges !== false;
    this.spanBase = 0;
    this.spanEnd = 0;
    this.reset();
  }

  reset() {
    this.ctrl = CTRL_RESET;
    this.hits = 0;
    this.accesses = 0;
    this.streamAddr = 0;
    this.streamCtr = 0;
    this.fifo = [];
    this.flushes = 0;
    this.flush();
    this._fill();
  }

  /** Invalidates every line (the data RAM keeps its contents). */
  flush() {
    this.tags.fill(-1);
    this.lru.fill(0);
    this.generation++;
  }

  /**
   * A load or fetch from the XIP windows at `address` (0x10000000..0x13FFFFFF):
   * counts it, looks the line up and allocates it as its window says, and
   * returns the clk_sys cycles it waits for the flash (0 on a hit).
   */
  access(address) {
    if (this.accesses < COUNTER_MAX) this.accesses++;
    const miss = this.chargeMisses ? (this.board.models.ssi?.xipLineCycles ?? 0) : 0;
    if (!(this.ctrl & XIP_CTRL_EN)) return miss;
    const alias = (address >>> 24) & 3;
    const line = (address & 0xffffff) >>> 3;
    const set = line & (CACHE_SETS - 1);
    const tags = this.tags;
    if (!(alias & 2)) {
      if (tags[2 * set] === line) {
        this.lru[set] = 1;
        if (this.hits < COUNTER_MAX) this.hits++;
        return 0;
      }
      if (tags[2 * set + 1] === line) {
        this.lru[set] = 0;
        if (this.hits < COUNTER_MAX) this.hits++;
        return 0;
      }
    }
    if (alias & 1) return miss; // no allocation
    const way = this.lru[set];
    tags[2 * set + way] = line;
    this.generation++;
    this.lru[set] = way ^ 1;
    return miss;
  }

  /**
   * An instruction fetch at `address`: access() it, and set spanBase/spanEnd
   * to the addresses around it that are resident lines, one after another
   * (at most 16 on either side), in which every fetch is a hit until
   * `generation` changes; just the fetched word where fetches are not looked
   * up (the uncached windows, EN 0) or the line is not resident (a miss in
   * the no-allocate window).
   */
  fetch(address) {
    const charge = this.access(address);
    const word = address & ~3;
    this.spanBase = word;
    this.spanEnd = word + 4;
    if (!(this.ctrl & XIP_CTRL_EN) || (address >>> 24) & 2) return charge;
    const line = (address & 0xffffff) >>> 3;
    if (!this._resident(line)) return charge;
    let first = line;
    while (first > line - 16 && first > 0 && this._resident(first - 1)) first--;
    let last = line;
    while (last < line + 16 && last < 0x1fffff && this._resident(last + 1)) last++;
    const window = (address & 0xff000000) >>> 0;
    this.spanBase = window + first * 8;
    this.spanEnd = window + last * 8 + 8;
    return charge;
  }

  _resident(line) {
    const set = line & (CACHE_SETS - 1);
    return this.tags[2 * set] === line || this.tags[2 * set + 1] === line;
  }

  /** A store to the XIP windows: in the cached window it deallocates a matching line. */
  stored(address) {
    if ((address >>> 24) & 3) return;
    const line = (address & 0xffffff) >>> 3;
    const set = line & (CACHE_SETS - 1);
    for (let way = 0; way < 2; way++) {
      if (this.tags[2 * set + way] === line) {
        this.tags[2 * set + way] = -1;
        this.generation++;
      }
    }
  }

  /** True while the cache RAM answers the core: the cache off and powered. */
  get cacheRamUsable() {
    return (this.ctrl & (XIP_CTRL_EN | XIP_CTRL_POWER_DOWN)) === 0;
  }

  /** The bus device of the cache RAM window (word reads; stores of any width, as memory takes them). */
  cacheRamDevice() {
    const ram = this.cacheRam;
    const view = new DataView(ram.buffer);
    const check = (address, access) => {
      if (access && !this.cacheRamUsable) {
        const why = this.ctrl & XIP_CTRL_POWER_DOWN ? 'is powered down' : 'is in use as the cache (XIP_CTRL.EN 1)';
        throw new CpuFault('unmapped', `${access} at 0x${(address >>> 0).toString(16)}: the XIP cache RAM ${why}`, null, address >>> 0);
      }
    };
    return {
      name: 'XIP_SRAM',
      read32: (address, access) => {
        check(address, access);
        return view.getUint32(address & (CACHE_RAM_SIZE - 4), true);
      },
      write32: (address, value) => view.setUint32(address & (CACHE_RAM_SIZE - 4), value >>> 0, true),
      writeSized: (address, value, size, access) => {
        check(address, access);
        const at = address & (CACHE_RAM_SIZE - 1);
        if (size === 4) view.setUint32(at, value >>> 0, true);
        else if (size === 2) view.setUint16(at, value & 0xffff, true);
        else ram[at] = value & 0xff;
      },
    };
  }

  /** True while a store to the 0x11..0x13 windows is a bus error. */
  get badWriteFaults() {
    return (this.ctrl & XIP_CTRL_ERR_BADWRITE) !== 0;
  }

  _fill() {
    while (this.streamCtr > 0 && this.fifo.length < STREAM_FIFO_DEPTH) {
      const flash = this.board.flashData;
      const at = (XIP_BASE + this.streamAddr) & (flash.length - 1) & ~3;
      this.fifo.push((flash[at] | (flash[at + 1] << 8) | (flash[at + 2] << 16) | (flash[at + 3] << 24)) >>> 0);
      this.streamAddr = (this.streamAddr + 4) >>> 0;
      this.streamCtr--;
    }
    this.board.dreq?.set(this.dreqStream, this.fifo.length > 0);
  }

  /** A read of STREAM_FIFO: the oldest word, and the stream refills. */
  popStream() {
    const word = this.fifo.length ? this.fifo.shift() : 0;
    this._fill();
    return word;
  }

  readUint32(offset) {
    switch (offset) {
      case CTRL:
        return this.ctrl;
      case FLUSH:
        return 0; // the flush is already over
      case STAT:
        return (
          STAT_FLUSH_READY |
          (this.fifo.length === 0 ? STAT_FIFO_EMPTY : 0) |
          (this.fifo.length === STREAM_FIFO_DEPTH ? STAT_FIFO_FULL : 0)
        );
      case CTR_HIT:
        return this.hits;
      case CTR_ACC:
        return this.accesses;
      case STREAM_ADDR:
        return this.streamAddr;
      case STREAM_CTR:
        return this.streamCtr;
      case STREAM_FIFO:
        return this.atomicType === 0 ? this.popStream() : (this.fifo[0] ?? 0);
      default:
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    switch (offset) {
      case CTRL:
        this.ctrl = value & CTRL_WRITABLE;
        if (this.ctrl & XIP_CTRL_POWER_DOWN) this.ctrl &= ~XIP_CTRL_EN;
        this.generation++;
        return;
      case FLUSH:
        if (value & 1) {
          this.flushes++;
          this.flush();
        }
        return;
      case STAT:
        return; // read-only
      case CTR_HIT:
        this.hits = 0;
        return;
      case CTR_ACC:
        this.accesses = 0;
        return;
      case STREAM_ADDR:
        this.streamAddr = (value & STREAM_ADDR_MASK) >>> 0;
        return;
      case STREAM_CTR:
        this.streamCtr = value & STREAM_CTR_MASK;
        this.fifo = [];
        this._fill();
        return;
      case STREAM_FIFO:
        return; // read-only
      default:
        this.unimplemented(offset, 'write');
    }
  }
}

/** XIP_AUX (0x50400000): the XIP stream FIFO on the DMA's side of the bus. */
export class XipAux extends Model {
  /** @param {{ name, base }} wiring  wiring.js */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
  }

  readUint32(offset) {
    if (offset === 0) return this.board.models.xipCtrl.popStream();
    return this.unimplemented(offset, 'read');
  }

  writeUint32(offset) {
    this.unimplemented(offset, 'write');
  }
}
