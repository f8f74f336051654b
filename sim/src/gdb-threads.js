// The threads gdb sees: a list of thread sources, each of which lists the
// threads it knows on the board as it is now. The kernel's source reads the
// thread table of an ELF image through its symbols; without it (no symbols,
// no thread yet, none left) core 0 itself is the one thread. Then the cores
// beyond core 0 that are out of reset follow as one thread each (coreThreads),
// with ids past every id the source can give, so that they stay the same
// from one stop to the next.
//
// A thread: { id, name, extra, live, core, registers() }. `live` means its
// registers are those of core `core` (the running thread, or a core);
// otherwise registers() reads them from where the context switch saved them,
// as values in the order of CORE_REGISTERS.

import { CORE_REGISTERS } from './board-api.js';

// The control block (thread_t): sp at 0, status (one byte) at 4, priority at 5,
// the id (16 bits) at 6; the image tells where the name is (_tcb_name_offset).
const TCB_SP = 0;
const TCB_STATUS = 4;
const TCB_PRIORITY = 5;
const TCB_PID = 6;

// thread_status_t, in its order
const STATUS_NAMES = [
  'stopped', 'zombie', 'sleeping', 'blocked on a mutex', 'blocked receiving', 'blocked sending',
  'blocked on a reply', 'blocked on flags (any)', 'blocked on flags (all)', 'blocked on a mailbox',
  'blocked on a condition', 'running', 'pending',
];

// The words a thread that does not run keeps at its sp, in one of two forms.
// Stored by PendSV (preempted, or new): R8-R11, R4-R7, EXC_RETURN, then the
// core's exception frame R0-R3, R12, LR, PC, xPSR. Stored by the thread
// itself in its switch (a call): R8-R11, R4-R7 and the call's return address,
// no more; the registers a call may change are not kept. The word after R7
// tells them apart: an EXC_RETURN has its top bit set, a code address not.
const SAVED_SLOT = {
  r8: 0, r9: 1, r10: 2, r11: 3, r4: 4, r5: 5, r6: 6, r7: 7,
  r0: 9, r1: 10, r2: 11, r3: 12, r12: 13, lr: 14, pc: 15, xpsr: 16,
};
const SAVED_WORDS = 17;
const EXC_RETURN_SLOT = 8;
const RETURN_SLOT = EXC_RETURN_SLOT; // the word after R7 in both forms
const CALLED_SLOT = Object.fromEntries(Object.entries(SAVED_SLOT).filter(([, slot]) => slot < RETURN_SLOT));
const CALLED_WORDS = RETURN_SLOT + 1;
const THUMB_STATE = 1 << 24;
const storedByCall = (resumeWord) => (resumeWord & 0x80000000) === 0;
const XPSR_STACK_ALIGNED = 1 << 9; // the frame was stacked with a filler word
const EXC_RETURN_PROCESS_STACK = 1 << 2;
const CONTROL_SPSEL = 1 << 1;

const MAX_NAME = 32;

function readName(board, address) {
  if (!address) return '';
  let name = '';
  try {
    for (let i = 0; i < MAX_NAME; i++) {
      const c = board.read8(address + i);
      if (c === 0) break;
      name += c >= 0x20 && c < 0x7f ? String.fromCharCode(c) : '?';
    }
  } catch {
    return '?';
  }
  return name;
}

const symbolOr = (board, name) => board.symbols?.get(name)?.address ?? null;

/** The saved registers of a thread whose control block is at `tcb`, as CORE_REGISTERS values. */
export function savedRegisters(board, tcb) {
  const sp = board.read32(tcb + TCB_SP) >>> 0;
  const resume = board.read32(sp + 4 * RETURN_SLOT) >>> 0;
  if (storedByCall(resume)) {
    const words = [];
    for (let i = 0; i < CALLED_WORDS; i++) words.push(board.read32(sp + 4 * i) >>> 0);
    const resumedSp = (sp + 4 * CALLED_WORDS) >>> 0;
    // it goes on at the return address, as the call returns; what a call
    // may change reads 0
    const special = {
      pc: (resume & ~1) >>> 0, lr: resume, xpsr: THUMB_STATE, sp: resumedSp, msp: board.reg('msp'),
      psp: resumedSp, primask: 0, control: CONTROL_SPSEL,
    };
    return CORE_REGISTERS.map((r) => (r in CALLED_SLOT ? words[CALLED_SLOT[r]] : special[r] ?? 0));
  }
  const words = [];
  for (let i = 0; i < SAVED_WORDS; i++) words.push(board.read32(sp + 4 * i) >>> 0);
  const xpsr = words[SAVED_SLOT.xpsr];
  const resumedSp = (sp + 4 * SAVED_WORDS + (xpsr & XPSR_STACK_ALIGNED ? 4 : 0)) >>> 0;
  const special = {
    sp: resumedSp,
    msp: board.reg('msp'),
    psp: resumedSp,
    primask: 0,
    control: words[EXC_RETURN_SLOT] & EXC_RETURN_PROCESS_STACK ? CONTROL_SPSEL : 0,
  };
  return CORE_REGISTERS.map((r) => (r in SAVED_SLOT ? words[SAVED_SLOT[r]] : special[r]));
}

/** Where register `name` of a saved thread is kept, or null when it is not in its saved words. */
export function savedRegisterAddress(board, tcb, name) {
  const sp = board.read32(tcb + TCB_SP) >>> 0;
  const slots = storedByCall(board.read32(sp + 4 * RETURN_SLOT)) ? CALLED_SLOT : SAVED_SLOT;
  if (!(name in slots)) return null;
  return (sp + 4 * slots[name]) >>> 0;
}

/** The kernel's threads, from its thread table (sched_threads, max_threads, _tcb_name_offset). */
export function kernelThreads(board) {
  const table = symbolOr(board, 'sched_threads');
  const count = symbolOr(board, 'max_threads');
  const nameOffsetAt = symbolOr(board, '_tcb_name_offset');
  const activeAt = symbolOr(board, 'sched_active_thread');
  if (table === null || count === null || nameOffsetAt === null || activeAt === null) return [];
  const entries = board.read8(count) + 1; // entry 0 is never used
  const nameOffset = board.read8(nameOffsetAt);
  const active = board.read32(activeAt) >>> 0;
  const threads = [];
  threads.reserved = entries; // pids lie below, the stand-in for no thread at most here
  for (let pid = 1; pid < entries; pid++) {
    const tcb = board.read32(table + 4 * pid) >>> 0;
    if (!tcb) continue;
    const status = board.read8(tcb + TCB_STATUS);
    const priority = board.read8(tcb + TCB_PRIORITY);
    const name = readName(board, board.read32(tcb + nameOffset) >>> 0);
    const live = tcb === active;
    threads.push({
      id: board.read16(tcb + TCB_PID) || pid,
      name,
      extra: `${name}, ${STATUS_NAMES[status] ?? `status ${status}`}, priority ${priority}`,
      live,
      core: 0,
      registers: () => (live ? null : savedRegisters(board, tcb)),
      registerAddress: (reg) => (live ? null : savedRegisterAddress(board, tcb, reg)),
    });
  }
  // with no thread on the core (in an interrupt before the first switch,
  // after the last thread ended), the core is a thread of its own
  if (threads.length && !threads.some((t) => t.live)) {
    const id = Math.max(...threads.map((t) => t.id)) + 1;
    threads.push(coreThread(id, 'no thread'));
  }
  return threads;
}

/** Core `core` as one thread: its own registers. */
export function coreThread(id = 1, extra = 'core', core = 0) {
  return { id, name: 'core', extra, live: true, core, registers: () => null, registerAddress: () => null };
}

/** What core record `c` is doing, for gdb: 'core 1', 'core 1 (locked up)', ... */
export function coreState(c) {
  const state = c.lockedUp ? 'locked up' : c.halted ? 'halted for good' : c.core.waiting ? 'asleep' : '';
  return state ? `core ${c.id} (${state})` : `core ${c.id}`;
}

/** Is core record `c` a thread gdb sees: out of reset, past the stand-in's handshake. */
const coreShown = (c) => !c.held && !c.standIn;

/**
 * The cores beyond core 0 that are out of reset, one thread each; core k has
 * id `reserved` + k, past the ids the first source gives.
 */
export function coreThreads(board, reserved) {
  return (board.cores ?? []).slice(1).filter(coreShown).map((c) => coreThread(reserved + c.id, coreState(c), c.id));
}

/** The sources gdb lists threads from, in order; the first that knows some threads is used. */
export const THREAD_SOURCES = [kernelThreads];

/** The threads of `board` from `sources`, then the other cores; never empty. */
export function listThreads(board, sources = THREAD_SOURCES) {
  for (const source of sources) {
    let threads = [];
    try {
      threads = source(board);
    } catch {
      threads = []; // a table the image has overwritten: fall back
    }
    if (threads.length) {
      const reserved = threads.reserved ?? Math.max(...threads.map((t) => t.id));
      return [...threads, ...coreThreads(board, reserved)];
    }
  }
  if ((board.cores?.length ?? 1) === 1) return [coreThread()];
  return [coreThread(1, coreState(board.cores[0])), ...coreThreads(board, 1)];
}
