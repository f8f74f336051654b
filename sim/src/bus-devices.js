// The device table behind the system bus (bus.js): which device answers each
// 16 KiB slot of the APB and AHB blocks and each 4 KiB window outside them.
// It is built once, when the board is wired; loads and stores index it
// directly.
//
// A register of a block that exists on the chip but that no model of ours
// implements is unimplemented: the board names the access once
// (board.unimplemented) and a read gives 0. Silent storage or all ones would
// let code that depends on the register go wrong far from the cause.

// bus.js imports mapDevices from here; IO_BASE is only read when the table is built.
import { IO_BASE, ROM_SIZE } from './bus.js';
import { WIRING } from './wiring.js';

const USB_DPRAM_BASE = WIRING.usbctrl.dpram;
const USBCTRL_BASE = WIRING.usbctrl.base;
// Blocks of the chip that nothing emulates. The package's own peripherals are
// not on the bus at all: a model of ours serves every block they cover.
const ABSENT_BLOCKS = [WIRING.busctrl];

/** A device answering 32-bit reads and writes at full addresses. */
function modelDevice(model, aliases = true) {
  return {
    name: model.name,
    // `access` names a load by the core; the debugger's reads come without it.
    read32: (address, access) => model.readUint32(address & 0xfff, access) >>> 0,
    write32: aliases
      ? (address, value) => model.writeUint32Atomic(address & 0xfff, value >>> 0, (address >>> 12) & 3)
      : (address, value) => model.writeUint32Atomic(address & 0xfff, value >>> 0, 0),
  };
}

/** A block that exists on the chip but that nothing emulates: every register is unimplemented. */
function absentDevice(board, name) {
  return {
    name,
    read32: (address) => {
      board.unimplemented(address, name, 'read');
      return 0;
    },
    write32: (address) => board.unimplemented(address, name, 'write'),
  };
}

/**
 * Fills the bus's device tables: `io`, the 16 KiB slots of 0x40000000..
 * 0x5FFFFFFF, and `small`, the 4 KiB windows elsewhere keyed by address >>> 12.
 */
export function mapDevices(board, placements, io, small) {
  const slot = (base) => (base - IO_BASE) >>> 14;
  for (const { base, name } of ABSENT_BLOCKS) io[slot(base)] = absentDevice(board, name);
  io[slot(USB_DPRAM_BASE)] = board.models.usbctrl.dpramDevice();
  for (const { base, model, aliases } of placements) {
    const device = modelDevice(model, aliases);
    if (base >= IO_BASE && base < IO_BASE + 0x20000000) io[slot(base)] = device;
    else for (let page = 0; page < (aliases ? 4 : 1); page++) small.set((base >>> 12) + page, device);
  }
  // The boot ROM turns to the USB controller once it gives up on flash: an
  // access from inside the ROM is shown to the board, which tells the ROM's
  // own use from a ROM function called by the program.
  for (const base of [USB_DPRAM_BASE, USBCTRL_BASE]) {
    const device = io[slot(base)];
    const inRom = () => board.running.core.PC < ROM_SIZE; // the core making the access
    const wrapped = {
      name: device.name,
      read32: (a, access) => {
        if (inRom()) board.romTookUsbBoot();
        return device.read32(a, access);
      },
      write32: (a, v) => {
        if (inRom()) board.romTookUsbBoot();
        device.write32(a, v);
      },
    };
    if (device.writeSized) {
      wrapped.writeSized = (a, v, size) => {
        if (inRom()) board.romTookUsbBoot();
        device.writeSized(a, v, size);
      };
    }
    io[slot(base)] = wrapped;
  }
  // XIP_CTRL and its three atomic aliases, and the cache as SRAM, unless a model serves them.
  const xipCtrl = WIRING.xipCtrl;
  for (let a = xipCtrl.base; a < xipCtrl.base + 0x4000; a += 0x1000) {
    if (!small.has(a >>> 12)) small.set(a >>> 12, absentDevice(board, xipCtrl.name));
  }
  const cacheRam = board.models.xipCtrl?.cacheRamDevice?.();
  for (let a = 0x15000000; a < 0x15004000; a += 0x1000) {
    if (!small.has(a >>> 12)) small.set(a >>> 12, cacheRam ?? absentDevice(board, 'XIP_SRAM'));
  }
}
