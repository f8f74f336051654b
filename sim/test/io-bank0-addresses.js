// Bus addresses of IO_BANK0's registers and of PADS_BANK0's pad registers,
// for the tests that drive the user pins from outside the core.

export const IO = 0x40014000;
export const ctrl = (pin) => IO + 8 * pin + 4;
export const status = (pin) => IO + 8 * pin;
export const intr = (r) => IO + 0xf0 + 4 * r;
export const inte = (target, r) => IO + 0x100 + 0x30 * target + 4 * r;
export const intf = (target, r) => IO + 0x110 + 0x30 * target + 4 * r;
export const ints = (target, r) => IO + 0x120 + 0x30 * target + 4 * r;
export const pad = (pin) => 0x4001c000 + 4 + 4 * pin;
