// The system bus as the core sees it: which device answers which address.
//
// The core calls these functions for every access, instruction fetches
// included (a fetch is a halfword read), so SRAM and the XIP window are
// decoded first and inline. Everything else goes through a table of devices.
//
// A load or store the chip would answer with a bus error (no device at the
// address, an unaligned word or halfword access) throws a CpuFault. The run
// loop catches it outside its inner loop, where it costs nothing until a fault
// happens, and turns it into a HardFault with the faulting instruction's PC.
// The instruction has then written no register: the core stores a loaded value
// only after the read returned. (A multi-register load that faults after its
// first word keeps the registers it loaded before the fault, which the
// architecture leaves UNKNOWN; an LDM base register among them is not restored.
// POP's stack pointer is: see cpu/decoder.js.)
//
// Peripheral register windows are 4 KiB; bits 13:12 of the address select the
// plain register (0) or its XOR (1), set (2) and clear (3) alias. Reads at an
// alias address read the register. Narrow stores to IO registers are widened
// by the bus fabric: the byte or halfword is replicated over the whole word.
//
// The map. Where the datasheet leaves the behaviour open, the choice below is
// the most plausible one, not a confirmed one (marked "unconfirmed"):
// - ROM 0x00000000..0x00003FFF answers reads; stores are ignored (unconfirmed).
// - XIP 0x10000000..0x13FFFFFF: four aliases of the flash. The 2 MiB chip
//   ignores address bits above its size, so its contents repeat every 2 MiB
//   (unconfirmed). XIP_CTRL at 0x14000000 is a model of ours (with its
//   aliases); stores to the windows after the cached one are bus errors while
//   its ERR_BADWRITE is set. The cache-as-SRAM window at 0x15000000 is
//   XIP_CTRL's too (a memory: its stores are not widened).
// - SRAM 0x20000000..0x20041FFF (striped), and 0x21000000..0x2103FFFF, the
//   four 64 KiB banks one after another.
// - 0x40000000..0x5FFFFFFF: the 16 KiB slots of the APB and AHB blocks; a
//   slot no block occupies is a bus error (unconfirmed).
// - SIO: its 4 KiB at 0xD0000000; beyond them a bus error (unconfirmed).
// - Private peripheral bus: only the system control space 0xE000E000..
//   0xE000EFFF; the debug components elsewhere in it are not emulated, so
//   accesses there are bus errors.
// - Every other address is a bus error.
//
// The devices themselves, and the table that finds them, are bus-devices.js.

import { mapDevices } from './bus-devices.js';

export const SRAM_BASE = 0x20000000;
export const SRAM_SIZE = 0x42000; // 264 KiB: four striped 64 KiB banks, SRAM4, SRAM5
export const SRAM_END = SRAM_BASE + SRAM_SIZE;
export const XIP_BASE = 0x10000000;
export const XIP_WINDOW = 0x04000000; // four 16 MiB aliases (cached, no-alloc, no-cache, both)
export const ROM_SIZE = 0x4000;
export const EXECUTE_NEVER = 0x40000000; // peripherals, SIO and the PPB

// IO_BASE stays a constant of this module: the access paths below decode with it.
export const IO_BASE = 0x40000000;

const SRAM_NONSTRIPED_BASE = 0x21000000; // banks 0..3 seen one after another
const SRAM_BANK_SIZE = 0x10000;
const IO_SLOTS = 0x20000000 / 0x4000; // 0x40000000..0x5FFFFFFF in 16 KiB slots
const XIP_NOALLOC_OFFSET = 0x01000000; // the windows after the cached one

export class CpuFault {
  /**
   * @param {string} kind     'unmapped', 'unaligned', 'execute-never', 'undefined', 'udf', 'bkpt',
   *                          'invalid-state', 'exc-return'
   * @param {string} message  what happened, for reports
   * @param {number|null} pc  the instruction to blame when it is not the one being executed
   * @param {number|null} address  the data address of a failed load or store
   */
  constructor(kind, message, pc = null, address = null) {
    this.kind = kind;
    this.message = message;
    this.pc = pc;
    this.address = address;
    this.unstacking = false; // raised while an exception return read its frame
  }
}

const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;

function unmapped(access, address) {
  return new CpuFault('unmapped', `${access} at ${hex(address)}, where no device answers`, null, address >>> 0);
}

function unaligned(access, address) {
  return new CpuFault('unaligned', `unaligned ${access} at ${hex(address)}`, null, address >>> 0);
}

export class Bus {
  /**
   * @param {object} board  rp2040 (the package's chip and core), flashData (a power-of-two
   *                        size), models
   * @param {{ base: number, model: object, aliases: boolean }[]} placements  our models and
   *        the core's own system control space
   */
  constructor(board, placements) {
    this.board = board;
    const { rp2040 } = board;
    this.sram = rp2040.sram;
    this.sram16 = new Uint16Array(this.sram.buffer, this.sram.byteOffset, this.sram.length >> 1);
    this.sram32 = new Uint32Array(this.sram.buffer, this.sram.byteOffset, this.sram.length >> 2);
    this.rom32 = rp2040.bootrom;
    const flash = board.flashData;
    this.flash = flash;
    this.flash16 = new Uint16Array(flash.buffer, flash.byteOffset, flash.length >> 1);
    this.flash32 = new Uint32Array(flash.buffer, flash.byteOffset, flash.length >> 2);
    // The flash chip sees a 24-bit address and ignores the bits above its size.
    this.flashMask = flash.length - 1;
    this.xip = board.models.ssi;
    this.io = new Array(IO_SLOTS).fill(null);
    this.small = new Map(); // 4 KiB windows outside the IO range, keyed by address >>> 12
    mapDevices(board, placements, this.io, this.small);
    this.cpu = this._cpuAccessors();
  }

  /** The device at `address` outside SRAM, flash and ROM, or null. */
  device(address) {
    if (address >= IO_BASE && address < IO_BASE + 0x20000000) return this.io[(address - IO_BASE) >>> 14];
    return this.small.get(address >>> 12) ?? null;
  }

  // Non-striped SRAM alias: bank b's words one after another. The striped map
  // puts word w of bank b at word 4w + b.
  static nonStripedOffset(address) {
    const offset = address - SRAM_NONSTRIPED_BASE;
    const bank = offset >>> 16;
    const word = (offset & (SRAM_BANK_SIZE - 1)) >>> 2;
    return ((word << 2) | bank) * 4 + (offset & 3);
  }

  // --- slow paths -------------------------------------------------------------

  _slowRead32(address, access) {
    if (address < ROM_SIZE) {
      if (!this.board.bootrom) this.board.noteStandInRomUse('read', address);
      return this.rom32[address >>> 2] >>> 0;
    }
    if (address >= SRAM_NONSTRIPED_BASE && address < SRAM_NONSTRIPED_BASE + 4 * SRAM_BANK_SIZE) {
      return this.sram32[Bus.nonStripedOffset(address) >>> 2];
    }
    const dev = this.device(address);
    if (!dev) throw unmapped(access, address);
    return dev.read32(address & ~3, access);
  }

  _slowWrite(address, value, size, access) {
    if (address < ROM_SIZE) return; // the ROM ignores stores
    if (address >= SRAM_NONSTRIPED_BASE && address < SRAM_NONSTRIPED_BASE + 4 * SRAM_BANK_SIZE) {
      const offset = Bus.nonStripedOffset(address);
      if (size === 4) this.sram32[offset >>> 2] = value;
      else if (size === 2) this.sram16[offset >>> 1] = value;
      else this.sram[offset] = value;
      return;
    }
    if (address >= XIP_BASE && address < XIP_BASE + XIP_WINDOW) {
      // Stores never reach the flash array; outside the cached window they are bus errors while XIP_CTRL says so.
      if (address >= XIP_BASE + XIP_NOALLOC_OFFSET && this.board.models.xipCtrl?.badWriteFaults) throw unmapped(access, address);
      this.board.models.xipCtrl?.stored?.(address);
      return;
    }
    const dev = this.device(address);
    if (!dev) throw unmapped(access, address);
    if (dev.writeSized) return dev.writeSized(address, value, size, access); // a memory: no widening
    value >>>= 0;
    if (size === 1) value = (value & 0xff) * 0x01010101;
    else if (size === 2) value = (value & 0xffff) * 0x00010001;
    dev.write32(address & ~3, value >>> 0);
  }

  // --- the core's accessors ---------------------------------------------------

  _cpuAccessors() {
    const bus = this;
    const sram = this.sram;
    const sram16 = this.sram16;
    const sram32 = this.sram32;
    const { flash, flash16, flash32, flashMask, xip } = this;
    // The XIP cache sees the loads (and DMA reads) from the XIP windows, and
    // the fetches through xipCache.fetch (cpu/decoder.js). What a load waits for
    // the flash is added up in xipStall[0], for the core that made it to take
    // (the decoder does after its next bus access).
    const cache = this.board.models.xipCtrl ?? { access: () => 0 };
    const xipStall = new Float64Array(1);
    const xipCache = this.board.models.xipCtrl ?? null;

    function read32(address) {
      if (address & 3) throw unaligned('word load', address);
      const s = address - SRAM_BASE;
      if (s >= 0 && s < SRAM_SIZE) return sram32[s >> 2];
      if (address >= XIP_BASE && address < XIP_BASE + XIP_WINDOW) {
        if (!xip.xipReady) return 0xffffffff;
        xipStall[0] += cache.access(address);
        return flash32[(address & flashMask) >> 2];
      }
      return bus._slowRead32(address >>> 0, 'word load');
    }

    function read16(address) {
      if (address & 1) throw unaligned('halfword load', address);
      const s = address - SRAM_BASE;
      if (s >= 0 && s < SRAM_SIZE) return sram16[s >> 1];
      if (address >= XIP_BASE && address < XIP_BASE + XIP_WINDOW) {
        if (!xip.xipReady) return 0xffff;
        xipStall[0] += cache.access(address);
        return flash16[(address & flashMask) >> 1];
      }
      return (bus._slowRead32((address & ~3) >>> 0, 'halfword load') >>> ((address & 2) << 3)) & 0xffff;
    }

    function read8(address) {
      const s = address - SRAM_BASE;
      if (s >= 0 && s < SRAM_SIZE) return sram[s];
      if (address >= XIP_BASE && address < XIP_BASE + XIP_WINDOW) {
        if (!xip.xipReady) return 0xff;
        xipStall[0] += cache.access(address);
        return flash[address & flashMask];
      }
      return (bus._slowRead32((address & ~3) >>> 0, 'byte load') >>> ((address & 3) << 3)) & 0xff;
    }

    function write32(address, value) {
      if (address & 3) throw unaligned('word store', address);
      const s = address - SRAM_BASE;
      if (s >= 0 && s < SRAM_SIZE) {
        sram32[s >> 2] = value;
        return;
      }
      bus._slowWrite(address >>> 0, value, 4, 'word store');
    }

    function write16(address, value) {
      if (address & 1) throw unaligned('halfword store', address);
      const s = address - SRAM_BASE;
      if (s >= 0 && s < SRAM_SIZE) {
        sram16[s >> 1] = value;
        return;
      }
      bus._slowWrite(address >>> 0, value, 2, 'halfword store');
    }

    function write8(address, value) {
      const s = address - SRAM_BASE;
      if (s >= 0 && s < SRAM_SIZE) {
        sram[s] = value;
        return;
      }
      bus._slowWrite(address >>> 0, value, 1, 'byte store');
    }

    return { read32, read16, read8, write32, write16, write8, xipCache, xipStall };
  }

  // --- debugger accesses ------------------------------------------------------
  //
  // What a debug probe does: any alignment for memory, registers by word, and
  // errors that say what is wrong instead of faulting the core. Stores into the
  // XIP window patch the flash contents (as loading an image does).

  isMemory(address) {
    return (
      address < ROM_SIZE ||
      (address >= SRAM_BASE && address < SRAM_END) ||
      (address >= SRAM_NONSTRIPED_BASE && address < SRAM_NONSTRIPED_BASE + 4 * SRAM_BANK_SIZE) ||
      (address >= XIP_BASE && address < XIP_BASE + XIP_WINDOW)
    );
  }

  debugRead8(address) {
    address >>>= 0;
    if (address >= SRAM_BASE && address < SRAM_END) return this.sram[address - SRAM_BASE];
    if (address >= XIP_BASE && address < XIP_BASE + XIP_WINDOW) return this.flash[address & this.flashMask];
    if (address < ROM_SIZE) return (this.rom32[address >>> 2] >>> ((address & 3) << 3)) & 0xff;
    if (address >= SRAM_NONSTRIPED_BASE && address < SRAM_NONSTRIPED_BASE + 4 * SRAM_BANK_SIZE) {
      return this.sram[Bus.nonStripedOffset(address)];
    }
    return (this.debugRead32(address & ~3) >>> ((address & 3) << 3)) & 0xff;
  }

  debugRead32(address) {
    address >>>= 0;
    if (this.isMemory(address)) {
      let value = 0;
      for (let i = 3; i >= 0; i--) value = value * 256 + this.debugRead8(address + i);
      return value >>> 0;
    }
    if (address & 3) throw new Error(`${hex(address)} is a register address and must be word aligned`);
    const dev = this.device(address);
    if (!dev) throw new Error(`no device answers at ${hex(address)}; check the address against the memory map`);
    return dev.read32(address);
  }

  debugWrite8(address, value) {
    address >>>= 0;
    value &= 0xff;
    if (address >= SRAM_BASE && address < SRAM_END) this.sram[address - SRAM_BASE] = value;
    else if (address >= XIP_BASE && address < XIP_BASE + XIP_WINDOW) this.flash[address & this.flashMask] = value;
    else if (address >= SRAM_NONSTRIPED_BASE && address < SRAM_NONSTRIPED_BASE + 4 * SRAM_BANK_SIZE) {
      this.sram[Bus.nonStripedOffset(address)] = value;
    } else if (address < ROM_SIZE) {
      const shift = (address & 3) << 3;
      const i = address >>> 2;
      this.rom32[i] = ((this.rom32[i] & ~(0xff << shift)) | (value << shift)) >>> 0;
    } else throw new Error(`${hex(address)} is not memory; write registers with write32 at a word-aligned address`);
  }

  debugWrite32(address, value) {
    address >>>= 0;
    if (this.isMemory(address)) {
      for (let i = 0; i < 4; i++) this.debugWrite8(address + i, (value >>> (8 * i)) & 0xff);
      return;
    }
    if (address & 3) throw new Error(`${hex(address)} is a register address and must be word aligned`);
    const dev = this.device(address);
    if (!dev) throw new Error(`no device answers at ${hex(address)}; check the address against the memory map`);
    dev.write32(address, value >>> 0);
  }
}
