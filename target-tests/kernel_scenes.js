// Playing the kernel_threads image's scenes on the emulated board: boot to
// its list of scenes, send one scene's command, read what it printed. Shared
// by the kernel's on-target test files.
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';

export const IMAGE = 'kernel_threads';
export const LIMIT = { timeoutUs: 2_000_000 };
export const SCENES = 'Kernel scenes: p i v g o l f w r m u h x y a e k n\n';
export const DONE = 'scene done\n';
export const HELP = 'Help: Press s to start test, r to print it is ready\n';
export const KT_IRQ = 26;

export const panicReport = (message) => `*** KAVU kernel panic:\n${message}\n\n*** halted.\n\n`;
// The stack report of an ending thread: its entry, then each other thread
// still alive, [name, size] in the order of their ids.
const stackEntry = ([name, size]) => `{ "name": "${name}", "stack_size": ${size}, "stack_used": N}`;
export const stackReport = (name, size, ...alive) => `{ "threads": [${[[name, size], ...alive].map(stackEntry).join(', ')}]}\n`;
export const MAIN = ['main', 1536];

/** Replaces the measured stack use, which depends on the code, by N. */
export function withoutStackUse(text) {
  return text.replace(/"stack_used": (\d+)\}/g, (_, used) => {
    assert.ok(Number(used) > 0, `stack_used ${used}`);
    return '"stack_used": N}';
  });
}

export function count(text, piece) {
  return text.split(piece).length - 1;
}

/** Boots the image, starts it and waits for its list of scenes. */
export function bootToScenes() {
  const board = bootBoard(IMAGE);
  board.runUntil({ text: HELP }, LIMIT);
  board.console.send('s');
  board.runUntil({ text: SCENES }, LIMIT);
  return board;
}

/** Sends the scene's command; returns a function giving the output since. */
export function startScene(board, command) {
  const mark = board.console.text.length;
  board.console.send(command);
  return () => board.console.text.slice(mark);
}

/** Plays a scene that ends normally; returns its output. */
export function play(command) {
  const board = bootToScenes();
  const output = startScene(board, command);
  board.runUntil({ text: `${DONE}${SCENES}` }, LIMIT);
  return { board, output: output().slice(0, -SCENES.length) };
}

/** Runs until the core locks up, the end of a panic without a debugger. */
export function runToLockup(board) {
  const result = board.runUntil({ idle: true }, LIMIT);
  assert.equal(result.reason, 'lockup', `expected a lockup, run ended with ${result.reason}`);
}

export function halfwordAt(board, address) {
  const [lo, hi] = board.readBytes(address, 2);
  return lo | (hi << 8);
}
