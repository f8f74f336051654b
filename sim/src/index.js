// The emulator's API for tests and tools.
export { Board, CORE_REGISTERS, ROSC_HZ } from './board.js';
export { SymbolTable, parseElf, parseUf2, parseHex, parseBin, readImageFile, UF2_FAMILY_RP2040, FLASH_BASE, FLASH_SIZE } from './loader.js';
export { startGdbServer } from './gdb.js';
