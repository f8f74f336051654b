// Core 1 in tests: register accesses made as either core, and core 1
// launched by hand through the boot ROM stand-in's handshake.

const SIO = 0xd0000000;
const FIFO_ST = SIO + 0x050;
const FIFO_WR = SIO + 0x054;
const FIFO_RD = SIO + 0x058;
const VLD = 1;
const CORE1_STACK = 0x20038000;

// A register access as core `id` makes it (SIO and the system control space are per core).
export function asCore(board, id, fn) {
  const was = board.running;
  board.running = board.cores[id];
  try {
    return fn();
  } finally {
    board.running = was;
  }
}

// Launches core 1 at 0x20020000 running `code` (Thumb halfwords; by default
// `b .`) by writing the handshake into the FIFO as core 0.
export function launchByHand(board, code = [0xe7fe]) {
  code.forEach((halfword, i) => board.write16(0x20020000 + 2 * i, halfword));
  // the 0 core 1's ROM pushed once it had drained its own FIFO
  while (asCore(board, 0, () => board.read32(FIFO_ST)) & VLD) asCore(board, 0, () => board.read32(FIFO_RD));
  for (const word of [0, 0, 1, 0x20020000, CORE1_STACK, 0x20020001]) {
    asCore(board, 0, () => board.write32(FIFO_WR, word));
    if (asCore(board, 0, () => board.read32(FIFO_RD)) !== word) return false;
  }
  return !board.cores[1].standIn;
}
