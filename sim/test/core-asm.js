// Builds small Thumb test programs with the cross toolchain.
//
// ramElf(source): ELF linked at 0x20000000 (SRAM), entry _start, for
//   new Board({ elf, startInRam: true }).
// flashImage(source): a flash image with a minimal boot block in front (it
//   points VTOR at 0x10000100 and jumps through the vector table there, as the
//   real one does after setting up the flash), with a correct CRC; the source
//   must provide the vector table at 0x100 (see VECTORS). Returns { bin, elf }.
//
// Outputs are cached by content in the system temp directory, so repeated test
// runs do not call the assembler again.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { crc32Mpeg2 } from '../src/crc32.js';
import { parseElf } from '../src/loader.js';

const CACHE = path.join(os.tmpdir(), 'kavu-sim-asm');
const RECIPE = 2; // bump when the way programs are built changes

function build(source, textAddress) {
  const key = crypto.createHash('sha1').update(`${RECIPE}\n${textAddress}\n${source}`).digest('hex').slice(0, 16);
  const dir = path.join(CACHE, key);
  const elfPath = path.join(dir, 'out.elf');
  if (!fs.existsSync(elfPath)) {
    fs.mkdirSync(dir, { recursive: true });
    const asmPath = path.join(dir, 'in.s');
    const objPath = path.join(dir, 'in.o');
    fs.writeFileSync(asmPath, `.syntax unified\n.cpu cortex-m0plus\n.thumb\n${source}\n`);
    const run = (tool, args) => execFileSync(tool, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    // Flash images keep initialised data in flash after the code and run it
    // from the start of SRAM; SRAM programs keep it right after their code.
    const text = `0x${textAddress.toString(16)}`;
    const data = textAddress < 0x20000000 ? '.data 0x20000000 : AT(LOADADDR(.text) + SIZEOF(.text))' : '.data :';
    const ldPath = path.join(dir, 'link.ld');
    fs.writeFileSync(ldPath, `ENTRY(_start)\nSECTIONS {\n  .text ${text} : { *(.text*) *(.rodata*) }\n  ${data} { *(.data*) }\n}\n`);
    run('arm-none-eabi-as', ['-o', objPath, asmPath]);
    run('arm-none-eabi-ld', ['-T', ldPath, '--no-warn-rwx-segments', '-o', `${elfPath}.tmp`, objPath]);
    fs.renameSync(`${elfPath}.tmp`, elfPath);
  }
  return new Uint8Array(fs.readFileSync(elfPath));
}

export function ramElf(source) {
  return build(`.text\n${source}`, 0x20000000);
}

// The boot block the boot ROM runs from SRAM: it serves the XIP window with
// standard 0x03 reads (32-bit frames, 8-bit command, 24-bit address; the ROM
// leaves the SSI in 8-bit frames), then VTOR = 0x10000100, MSP and PC from that table.
const BOOT_BLOCK = `
.text
.org 0
  ldr r3, =0x18000000
  movs r0, #0
  str r0, [r3, #8]              @ SSIENR 0
  ldr r0, =0x001f0300
  str r0, [r3, #0]              @ CTRLR0: 32-bit frames, EEPROM read
  ldr r0, =0x03000218
  ldr r1, =0x180000f4
  str r0, [r1]                  @ SPI_CTRLR0: command 0x03, 8-bit instruction, 24-bit address
  movs r0, #1
  str r0, [r3, #8]              @ SSIENR 1
.global boot_block_xip_ready
boot_block_xip_ready:
  ldr r0, =0x10000100
  ldr r1, =0xe000ed08
  str r0, [r1]
  ldr r1, [r0]
  msr msp, r1
  ldr r1, [r0, #4]
  bx r1
  .ltorg
.org 0xfc
  .word 0
.org 0x100
`;

/** Handlers that spin, for the vector table below: a test stops on their labels. */
export const HANDLERS = `
.thumb_func
nmi_handler: b .
.thumb_func
.global hard_fault
hard_fault: b .
.thumb_func
default_handler: b .`;

/** Core vector table: initial SP, reset, NMI, HardFault, then `default_handler` up to 48 entries. */
export const VECTORS = `
vectors:
  .word 0x20042000
  .word _start
  .word nmi_handler
  .word hard_fault
  .rept 44
  .word default_handler
  .endr
`;

export function flashImage(source) {
  const elf = build(`${BOOT_BLOCK}${source}`, 0x10000000);
  const segment = parseElf(elf).segments.find((s) => s.address === 0x10000000);
  const crc = crc32Mpeg2(segment.data, 0, 252);
  new DataView(segment.data.buffer, segment.data.byteOffset).setUint32(252, crc, true);
  const bin = segment.data.slice();
  return { bin, elf };
}

/**
 * Subroutines for console tests: uart_init (UART0 at 115200 8N1 on GPIO0/1,
 * clocked from the 6.5 MHz power-up clk_sys), putc (r0), puts (r0 = string),
 * getc (waits with WFI and PRIMASK set for a received byte, returns it in r0
 * and clears the UART interrupt's latched pending state, which would otherwise
 * end every later WFI at once).
 */
export const UART_LIB = `
.thumb_func
uart_init:
  cpsid i                      @ the UART interrupt only wakes WFI; no handler runs
  ldr r0, =0x4000f000          @ RESETS.RESET, clear alias
  ldr r1, =(1 << 5) | (1 << 8) | (1 << 22)   @ io_bank0, pads_bank0, uart0
  str r1, [r0]
  ldr r0, =0x4000c008          @ RESETS.RESET_DONE
1:ldr r2, [r0]
  ands r2, r1
  cmp r2, r1
  bne 1b
  ldr r0, =0x40008048          @ CLK_PERI_CTRL: enabled, from clk_sys
  ldr r1, =0x800
  str r1, [r0]
  ldr r0, =0x40034000          @ UART0
  movs r1, #3
  str r1, [r0, #0x24]          @ IBRD: 6.5 MHz / (16 x 115200) = 3.53
  movs r1, #34
  str r1, [r0, #0x28]          @ FBRD
  movs r1, #0x60
  str r1, [r0, #0x2c]          @ LCR_H: 8 bits, FIFOs off (one-character holding registers)
  movs r1, #0x10
  str r1, [r0, #0x38]          @ IMSC: receive interrupt
  ldr r1, =0x301
  str r1, [r0, #0x30]          @ CR: UARTEN, TXE, RXE
  ldr r0, =0x40014000          @ IO_BANK0: GPIO0 and GPIO1 to UART0
  movs r1, #2
  str r1, [r0, #4]
  str r1, [r0, #12]
  ldr r0, =0xe000e100          @ NVIC ISER: UART0_IRQ (line 20), a wake-up source
  ldr r1, =(1 << 20)
  str r1, [r0]
  bx lr
.thumb_func
putc:
  ldr r1, =0x40034000
1:ldr r2, [r1, #0x18]          @ FR: wait while TXFF
  movs r3, #0x20
  tst r2, r3
  bne 1b
  str r0, [r1]
  bx lr
.thumb_func
puts:
  push {r4, lr}
  mov r4, r0
1:ldrb r0, [r4]
  cmp r0, #0
  beq 2f
  bl putc
  adds r4, #1
  b 1b
2:pop {r4, pc}
.thumb_func
getc:
  cpsid i
  ldr r1, =0x40034000
1:ldr r2, [r1, #0x18]          @ FR: RXFE?
  movs r3, #0x10
  tst r2, r3
  beq 2f
  wfi
  b 1b
2:ldr r0, [r1]
  uxtb r0, r0
  ldr r2, =0xe000e280          @ NVIC ICPR: the latched wake-up is used up
  ldr r3, =(1 << 20)
  str r3, [r2]
  bx lr
  .ltorg
`;

const DEFAULT_HANDLERS = ['nmi_handler', 'hard_fault', 'svc_handler', 'pendsv_handler', 'systick_handler', 'irq_handler', 'default_handler'];

/**
 * A program for SRAM with its own vector table (VTOR is pointed at it first):
 * `main` is where the test's code starts. Handlers the source does not define
 * (nmi_handler, hard_fault, svc_handler, pendsv_handler, systick_handler,
 * irq_handler for all 32 lines, default_handler) branch to themselves.
 */
export function ramProgram(source) {
  const defaults = DEFAULT_HANDLERS.map((name) => `.ifndef ${name}\n.thumb_func\n.global ${name}\n${name}: b .\n.endif`).join('\n');
  return ramElf(`
.thumb_func
.global _start
_start:
  ldr r0, =vectors
  ldr r1, =0xe000ed08
  str r0, [r1]
  b main
  .ltorg
${source}
${defaults}
.balign 256
.global vectors
vectors:
  .word 0x20040000
  .word _start
  .word nmi_handler
  .word hard_fault
  .rept 7
  .word default_handler
  .endr
  .word svc_handler
  .word default_handler
  .word default_handler
  .word pendsv_handler
  .word systick_handler
  .rept 32
  .word irq_handler
  .endr
`);
}
