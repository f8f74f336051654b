// gdb-multiarch sees the two cores as two threads: hello_multicore (firmware
// built by others, no kernel thread table) through the chip's boot ROM, with
// a breakpoint in core 1's entry function, and the kernel's threads beside
// core 1 in the multicore_probe image. Skipped when gdb-multiarch or
// ../shared is missing.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { gdbPacket, gdbServerOn } from '../sim/src/gdb.js';
import { gdbSession, hasGdb } from '../sim/test/cli-support.js';
import { bootBoard } from './support.js';
import { ROM_PATH, bootThroughRom, needsShared, sharedImage } from './shared_support.js';

const timeout = 40_000;

/** The text gdb printed between <NAME> and the next marker. */
const section = (out, name) => out.split(`<${name}>\n`)[1]?.split('\n<')[0] ?? '';
const register = (text, name) => Number.parseInt(new RegExp(`^${name}\\s+0x([0-9a-f]+)`, 'm').exec(text)?.[1] ?? 'NaN', 16);

describe('hello_multicore in gdb: two cores, two threads', () => {
  const skip = (!hasGdb && 'gdb-multiarch is not installed') || needsShared('hello_multicore');

  /** Both cores in process at core 1's first instruction of core1_entry. */
  function atCore1Entry() {
    const board = bootThroughRom(sharedImage('hello_multicore'));
    const stop = board.runUntil({ symbol: 'core1_entry' }, { timeoutUs: 1_000_000 });
    assert.deepEqual([stop.reason, stop.core], ['symbol', 1]);
    return { pc0: board.reg('pc', 0), sp1: board.reg('sp', 1), entry: board.symbol('core1_entry') };
  }

  it('a breakpoint in core1_entry stops with thread 2 current; bt and registers are core 1\'s; stepi moves core 1 only', { skip, timeout }, async () => {
    const expected = atCore1Entry();
    const commands = [
      'echo <start>\\n', 'info threads',
      'break core1_entry', 'continue',
      'echo <hit>\\n', 'info threads', 'bt', 'info registers pc sp',
      'thread 1', 'echo <core 0>\\n', 'info registers pc',
      'thread 2', 'stepi', 'echo <stepped>\\n', 'info registers pc',
      'thread 1', 'echo <core 0 after>\\n', 'info registers pc',
      'echo <end>\\n', 'kill',
    ];
    const r = await gdbSession(sharedImage('hello_multicore'), commands, { simArgs: ['--bootrom', ROM_PATH], timeoutMs: timeout - 5000 });
    const start = section(r.gdb, 'start');
    assert.match(start, /^\* 1 +Thread 1 \(core 0\) /m, r.gdb);
    assert.match(start, /^ {2}2 +Thread 2 \(core 1\) /m, r.gdb);
    assert.match(r.gdb, /Thread 2 hit Breakpoint 1, core1_entry \(\)/, r.gdb);
    const hit = section(r.gdb, 'hit');
    assert.match(hit, /^\* 2 +Thread 2 \(core 1\) +core1_entry \(\)/m, r.gdb);
    assert.match(hit, /^ {2}1 +Thread 1 \(core 0[^)]*\)\) /m, r.gdb);
    assert.match(hit, /^#0 +core1_entry \(\)[^]*^#1 +0x[0-9a-f]+ in core1_wrapper /m, r.gdb);
    assert.equal(register(hit, 'pc'), expected.entry, r.gdb);
    assert.equal(register(hit, 'sp'), expected.sp1, "core 1's stack pointer");
    assert.equal(register(section(r.gdb, 'core 0'), 'pc'), expected.pc0, "core 0's pc at that moment");
    assert.equal(register(section(r.gdb, 'stepped'), 'pc'), expected.entry + 2, 'core 1 one instruction on');
    assert.equal(register(section(r.gdb, 'core 0 after'), 'pc'), expected.pc0, 'core 0 stayed');
    assert.equal(r.code, 7, r.stderr);
  });
});

describe("the kernel's threads and core 1", () => {
  it('core 1 follows the kernel threads with an id past every pid the table can hold', () => {
    const board = bootBoard('multicore_probe');
    const target = { executing: false, execute() {}, stop() {}, detach() {}, kill() {} };
    const { connect } = gdbServerOn(board, target);
    let out = '';
    const end = connect((text) => {
      out += text;
    });
    const ask = (body) => {
      out = '';
      end.feed(gdbPacket(body));
      return /^\+\$([^#]*)#/.exec(out)?.[1];
    };
    const LIMIT = { timeoutUs: 2_000_000 };
    board.runUntil({ text: 'Help: Press s to start test' }, LIMIT);
    board.console.send('s');
    board.runUntil({ text: 'Multicore scenes: l m w r f p s\n' }, LIMIT);
    const kernelIds = ask('qfThreadInfo').slice(1).split(',');
    const maxThreads = board.read8(board.symbol('max_threads'));
    assert.ok(board.cores[1].standIn, 'core 1 not launched yet: no thread of its own');
    board.console.send('l');
    board.runUntil({ text: 'scene done\n' }, LIMIT);
    const ids = ask('qfThreadInfo').slice(1).split(',');
    const core1 = (maxThreads + 2).toString(16);
    assert.ok(ids.includes(core1), `core 1 as thread ${core1} in ${ids}`);
    assert.ok(kernelIds.every((id) => ids.includes(id)), `the kernel's threads ${kernelIds} still listed`);
    assert.equal(Buffer.from(ask(`qThreadExtraInfo,${core1}`), 'hex').toString(), 'core 1 (asleep)');
    assert.equal(ask(`Hg${core1}`), 'OK');
    assert.equal(ask('p0f'), Buffer.from(new Uint32Array([board.reg('pc', 1)]).buffer).toString('hex'), "core 1's pc");
  });
});
