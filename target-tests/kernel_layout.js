// Memory layout of the kernel's threads as the on-target tests read it: the
// control block and the initial register frame of a new thread.
import assert from 'node:assert/strict';

// thread_t as the context switch and outside tools see it (field order of
// the control block, ARM EABI alignment).
export const TCB = {
  sp: 0, status: 4, priority: 5, pid: 6, rq_entry: 8, wait_data: 12, msg_waiters: 16,
  msg_queue: 20, msg_array: 32, stack_start: 36, name: 40, stack_size: 44,
  wait_list: 48, wait_result: 52, wait_arg: 56, wait_timer: 60, flags: 88, base_priority: 90, wait_kind: 91, held: 92, size: 96,
};
export const STATUS_RUNNING = 11;
export const STATUS_PENDING = 12;
const STACK_MARKER = 0x77777777;
const ALIGNMENT_FILLER = 0x88888888;
const EXC_RETURN_THREAD_PSP = 0xfffffffd;
const INITIAL_XPSR = 0x01000000;

export const hex = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;

export function readByte(board, address) {
  return board.readBytes(address, 1)[0];
}

export function readHalf(board, address) {
  const [lo, hi] = board.readBytes(address, 2);
  return lo | (hi << 8);
}

export function readString(board, address) {
  let text = '';
  for (let c = readByte(board, address); c !== 0; c = readByte(board, ++address)) {
    text += String.fromCharCode(c);
  }
  return text;
}

/** The control block of thread `pid`, from the thread table. */
export function tcbOf(board, pid) {
  return board.read32(board.symbol('sched_threads') + 4 * pid) >>> 0;
}

/**
 * The words thread_stack_init puts below a room ending at `top`, from the top
 * down, as [label, value]: marker, the filler when the marker is not on an
 * 8-byte boundary, the exception frame, then the software-saved words.
 */
function expectedFrame(top, { entry, arg, taskExit }) {
  const words = [['marker', STACK_MARKER]];
  if ((top - 4) % 8 !== 0) words.push(['filler', ALIGNMENT_FILLER]);
  words.push(
    ['xPSR', INITIAL_XPSR], ['PC', entry], ['LR', taskExit], ['R12', 0],
    ['R3', 3], ['R2', 2], ['R1', 1], ['R0', arg],
    ['EXC_RETURN', EXC_RETURN_THREAD_PSP], ['R7', 7], ['R6', 6], ['R5', 5], ['R4', 4],
    ['R11', 11], ['R10', 10], ['R9', 9], ['R8', 8],
  );
  return words;
}

export function assertFrame(board, top, expectation) {
  const words = expectedFrame(top, expectation);
  words.forEach(([label, value], i) => {
    const address = top - 4 * (i + 1);
    assert.equal(hex(board.read32(address)), hex(value), `${label} at ${hex(address)}`);
  });
  return top - 4 * words.length;
}


// The interrupt stack's paint: the reset code's canary, so that a fault
// report finds the lowest word intact.
const ISR_STACK_PAINT = 0xe7fee7fe;

/**
 * Paints the unused part of the interrupt stack, from its bottom up to the
 * main stack pointer; returns a function giving the bytes still unused, from
 * the bottom to the lowest word written since.
 */
export function paintIsrStack(board) {
  const bottom = board.symbol('_sstack');
  const msp = board.reg('msp') >>> 0;
  for (let address = bottom; address < msp; address += 4) board.write32(address, ISR_STACK_PAINT);
  return () => {
    let address = bottom;
    while (address < msp && board.read32(address) >>> 0 === ISR_STACK_PAINT) address += 4;
    return address - bottom;
  };
}
