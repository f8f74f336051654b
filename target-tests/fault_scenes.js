// The fault_cases image's scenes on the emulated board and the texts of the
// fault report, shared by the fault test files.
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';

export const IMAGE = 'fault_cases';
export const LIMIT = { timeoutUs: 2_000_000 };

export const STACK_CANARY_WORD = 0xe7fee7fe;
export const REPORT_STACK_RESERVE = 344;
const ENTRY_PUSH_BYTES = 40; // EXC_RETURN with a filler and r4..r11, pushed before the report starts
export const NVIC_ISER = 0xe000e100;
export const SCB_ICSR = 0xe000ed04;
export const ICSR_PENDSTSET = 1 << 26;
export const UDF_0 = 0xde00;
export const BKPT_0 = 0xbe00;
export const PANIC_HARD_FAULT = 6;

// Word offsets of the image's fault_scene table.
export const SCENE = { r0: 0, r1: 1, r2: 2, r3: 3, r12: 4, lr: 5, spAtFault: 6 };
// Values that exercise the fixed-width formatting (leading zeros, all ones).
export const SCENE_REGISTERS = {
  r0: 0x00000001, r1: 0x8000abcd, r2: 0xffffffff, r3: 0x00c0ffee, r12: 0x12345678, lr: 0x10000abd,
};
// The scene's cmp of a register with itself leaves Z and C set; thread mode
// adds only the Thumb bit, a handler its exception number.
export const scenePsr = (exception) => (0x61000000 | exception) >>> 0;

export const hex8 = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;

export const panicReport = (message) => `*** KAVU kernel panic:\n${message}\n\n*** halted.\n\n`;
export const HARD_FAULT_END = panicReport('HARD FAULT HANDLER') + 'Inside isr -13\n';

export function contextLines({ r0, r1, r2, r3, r12, lr, pc, psr }) {
  return (
    '\nContext before hardfault:\n' +
    `   r0: ${hex8(r0)}\n   r1: ${hex8(r1)}\n   r2: ${hex8(r2)}\n   r3: ${hex8(r3)}\n` +
    `  r12: ${hex8(r12)}\n   lr: ${hex8(lr)}\n   pc: ${hex8(pc)}\n  psr: ${hex8(psr)}\n\n`
  );
}

export const debuggerHint = (pc) =>
  `Attempting to reconstruct state for debugging...\nIn GDB:\n  set $pc=0x${pc.toString(16)}\n  frame 0\n  bt\n`;

export const shortReport = (excReturn) =>
  `Stack pointer corrupted, reset to top of stack\nMisc\nEXC_RET: ${hex8(excReturn)}\n`;

/** The pc line of a printed report. */
export function reportedPc(text) {
  const match = /\n {3}pc: 0x([0-9a-f]{8})\n/.exec(text);
  assert.ok(match, `no pc line in:\n${text}`);
  return parseInt(match[1], 16);
}

/** Boots the image, starts it and waits for its list of scenes. */
export function bootToScenes() {
  const board = bootBoard(IMAGE);
  board.runUntil({ text: 'Help: Press s to start test' }, LIMIT);
  board.console.send('s');
  board.runUntil({ text: 'Fault scenes: t u i g p\n' }, LIMIT);
  return board;
}

/** Fills in the scene's registers and sends its command. */
export function sendScene(board, command) {
  const scene = board.symbol('fault_scene');
  for (const [name, value] of Object.entries(SCENE_REGISTERS)) {
    board.write32(scene + 4 * SCENE[name], value);
  }
  board.console.send(command);
}

/** Console output from now on. */
export function outputFrom(board) {
  const mark = board.console.text.length;
  return () => board.console.text.slice(mark);
}

/** Runs to the fault handler's entry; the main stack pointer there. */
export function runToFaultEntry(board) {
  assert.equal(board.runUntil({ symbol: 'hard_fault_default' }, LIMIT).reason, 'symbol');
  return board.reg('msp');
}

/** Runs until the core locks up, which ends every scene without a debugger. */
export function runToLockup(board) {
  const result = board.runUntil({ idle: true }, LIMIT);
  assert.equal(result.reason, 'lockup', `expected a lockup, run ended with ${result.reason}`);
}

/**
 * Compares the output of a run that ended in a lockup. The UART runs without
 * FIFO, so when the core stops for good one byte can still be in its
 * shifter: the hardware sends it, the emulated line does not deliver it once
 * nothing executes any more. So the expected text, or all of it but its
 * last byte.
 */
export function assertLockupOutput(actual, expected) {
  if (actual === expected.slice(0, -1)) return;
  assert.equal(actual, expected);
}

/** The register block of a report, checked for its shape; `values` names
 * the registers whose values are known. */
export function registerBlock(text, values = {}) {
  const match = new RegExp(
    '\\nContext before hardfault:\\n' +
      ['   r0', '   r1', '   r2', '   r3', '  r12', '   lr', '   pc', '  psr']
        .map((label) => `${label}: 0x[0-9a-f]{8}\\n`)
        .join('') +
      '\\n',
  ).exec(text);
  assert.ok(match, `no register block in:\n${text}`);
  for (const [name, value] of Object.entries(values)) {
    assert.ok(match[0].includes(`${name.padStart(5)}: ${hex8(value)}\n`), `${name} should be ${hex8(value)}:\n${match[0]}`);
  }
  return match[0];
}

export function halfwordAt(board, address) {
  const [lo, hi] = board.readBytes(address, 2);
  return lo | (hi << 8);
}

/**
 * The "ISR stack overflowed by at least N bytes." line a report holds for a
 * main stack pointer `msp` at the fault. N is measured inside the handler,
 * below the entry's pushes and the handler's own frame (taken as under 64
 * bytes): the line must appear once the room left after the pushes is below
 * the reserve, must not while even a full frame leaves the reserve, and its
 * N must fit the room.
 */
const HANDLER_FRAME_LIMIT = 64;
export function checkOverflowLine(text, msp, sstack) {
  const match = /\nISR stack overflowed by at least (\d+) bytes\.\n/.exec(text);
  const room = msp - ENTRY_PUSH_BYTES - sstack;
  if (room < REPORT_STACK_RESERVE) assert.ok(match, `overflow line expected for msp ${hex8(msp)}:\n${text}`);
  if (room - HANDLER_FRAME_LIMIT >= REPORT_STACK_RESERVE) {
    assert.equal(match, null, `no overflow line expected for msp ${hex8(msp)}:\n${text}`);
  }
  if (!match) return '';
  const bytes = Number(match[1]);
  const shortfall = REPORT_STACK_RESERVE - room;
  assert.ok(
    bytes >= shortfall && bytes < shortfall + HANDLER_FRAME_LIMIT,
    `overflow of ${bytes} bytes for ${room} bytes of room after the entry`,
  );
  return match[0];
}
