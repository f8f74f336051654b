// The release form of the firmware (./kavu build --release, build/fw-release):
// the small image within 5 KiB, and a hard fault reported in one line that
// names the faulting pc, then the panic. Skipped when the release form has
// not been built (./kavu test builds it).
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Board } from '../sim/src/board.js';
import { ROOT } from './support.js';

const RELEASE_DIR = join(ROOT, 'build', 'fw-release');
const skip = !existsSync(join(RELEASE_DIR, 'size.log')) && 'the release form is not built (./kavu build --release)';
const SMALL_BUDGET = 5120;
const LIMIT = { timeoutUs: 2_000_000 };

describe('the release form', { skip }, () => {
  it(`the small image takes at most ${SMALL_BUDGET} B of flash`, () => {
    const line = readFileSync(join(RELEASE_DIR, 'size.log'), 'latin1').split('\n').find((l) => l.startsWith('bench_small: flash '));
    const flash = Number(/flash (\d+) B/.exec(line ?? '')?.[1]);
    assert.ok(flash > 0 && flash <= SMALL_BUDGET, line);
  });

  it('a hard fault: one line with the faulting pc, then the panic', () => {
    const board = Board.fromFile(join(RELEASE_DIR, 'fault_cases.elf'));
    board.runUntil({ text: 'Help: Press s to start test' }, LIMIT);
    board.console.send('s');
    board.runUntil({ text: 'Fault scenes: t u i g p\n' }, LIMIT);
    const from = board.console.text.length;
    board.console.send('g');
    board.runUntil({ text: '*** halted.\n\n' }, LIMIT);
    const report = board.console.text.slice(from);
    const m = /^(?:.*\n)*?Hard fault at pc 0x([0-9a-f]+)\n\*\*\* KAVU kernel panic:\nHARD FAULT HANDLER\n\n\*\*\* halted\.\n\n$/.exec(report);
    assert.ok(m, report);
    assert.match(board.describeAddress(parseInt(m[1], 16)), /^0x[0-9a-f]{8} \(fault_scene_unaligned_read/, 'the pc of the faulting load');
    assert.doesNotMatch(report, /Context before hardfault|In GDB/);
  });
});
