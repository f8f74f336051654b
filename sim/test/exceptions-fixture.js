// Shared by the exception tests (exceptions*.test.js): the NVIC and SCB
// register addresses they poke, a handler that counts its entries, and a
// board running a program from RAM.

import { Board } from '../src/board.js';
import { ramProgram } from './core-asm.js';

export const NVIC_ISER = 0xe000e100;
export const NVIC_ICER = 0xe000e180;
export const NVIC_ISPR = 0xe000e200;
export const NVIC_ICPR = 0xe000e280;
export const NVIC_IPR0 = 0xe000e400;
export const ICSR = 0xe000ed04;
export const SCR = 0xe000ed10;
export const COUNTER = 0x20030000;

// irq_handler counts its entries at COUNTER.
export const COUNTING_HANDLER = `
.thumb_func
.global irq_handler
irq_handler:
  ldr r0, =${COUNTER}
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  bx lr
  .ltorg
`;

export function boardFor(source) {
  return new Board({ elf: ramProgram(source), startInRam: true });
}

export const enableLines = (mask) => `
  ldr r0, =${NVIC_ISER}
  ldr r1, =${mask}
  str r1, [r0]`;
