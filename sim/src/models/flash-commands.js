// The flash chip's command codes, identification values, status register
// masks and the times of its write cycles (W25Q16JV; the program and erase
// times are the typical ones, see flash-chip.js).

export const FLASH_CMD_WRITE_STATUS = 0x01;
export const FLASH_CMD_READ_DATA = 0x03;
export const FLASH_CMD_WRITE_DISABLE = 0x04;
export const FLASH_CMD_READ_STATUS1 = 0x05;
export const FLASH_CMD_WRITE_ENABLE = 0x06;
export const FLASH_CMD_READ_STATUS2 = 0x35;
export const FLASH_CMD_QUAD_IO_READ = 0xeb;
export const FLASH_CMD_FAST_READ = 0x0b;
export const FLASH_CMD_PAGE_PROGRAM = 0x02;
export const FLASH_CMD_SECTOR_ERASE = 0x20;
export const FLASH_CMD_BLOCK_ERASE_32K = 0x52;
export const FLASH_CMD_BLOCK_ERASE_64K = 0xd8;
export const FLASH_CMD_CHIP_ERASE = 0xc7;
export const FLASH_CMD_JEDEC_ID = 0x9f;
export const FLASH_CMD_POWER_DOWN = 0xb9;
export const FLASH_CMD_RELEASE_POWER_DOWN = 0xab;
export const CMD_CHIP_ERASE_ALT = 0x60;
export const CMD_READ_STATUS3 = 0x15;
export const CMD_WRITE_STATUS2 = 0x31;
export const CMD_WRITE_STATUS3 = 0x11;
export const CMD_MANUFACTURER_ID = 0x90;
export const CMD_UNIQUE_ID = 0x4b;
export const CMD_RESET_ENABLE = 0x66;
export const CMD_RESET = 0x99;

export const JEDEC_ID = [0xef, 0x40, 0x15];
export const MANUFACTURER_DEVICE = [0xef, 0x14];
export const DEVICE_ID = 0x14;
export const DEFAULT_UNIQUE_ID = [0xd1, 0x6a, 0x30, 0x24, 0x8b, 0x17, 0x5c, 0x42];
export const STATUS3_RESET = 0x60;
export const STATUS3_WRITABLE = 0x64; // WPS, DRV1, DRV0
export const PAGE_SIZE = 256;

// Erase commands: bytes erased and the typical busy time.
export const ERASES = new Map([
  [FLASH_CMD_SECTOR_ERASE, { size: 4096, nanos: 45e6 }],
  [FLASH_CMD_BLOCK_ERASE_32K, { size: 32768, nanos: 120e6 }],
  [FLASH_CMD_BLOCK_ERASE_64K, { size: 65536, nanos: 150e6 }],
  [FLASH_CMD_CHIP_ERASE, { size: Infinity, nanos: 5e9 }],
  [CMD_CHIP_ERASE_ALT, { size: Infinity, nanos: 5e9 }],
]);
export const FLASH_PAGE_PROGRAM_NANOS = 0.4e6;

export const FLASH_STATUS1_BUSY = 0x01;
export const FLASH_STATUS1_WEL = 0x02;
export const FLASH_STATUS2_QE = 0x02;

// Status register write cycle time tW: 10 ms typical, 15 ms at most.
export const FLASH_STATUS_WRITE_NANOS = 10e6;

// Status 1: BUSY and WEL are read-only. Status 2: bit 2 is reserved and SUS
// (bit 7) read-only.
export const STATUS1_WRITABLE = 0xfc;
export const STATUS2_WRITABLE = 0x7b;
