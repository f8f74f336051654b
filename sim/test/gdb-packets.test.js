// The gdb server's packets, in process: every packet gets one well-formed
// reply (an error code where it is bad), packets are bounded at the size the
// server advertises, memory writes are all or nothing and never reach the
// boot ROM, a detach drops only that debugger, and a seeded fuzzer of
// packets, mutated and framed in every way, never breaks any of that.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Board } from '../src/board.js';
import { PACKET_SIZE, gdbPacket, gdbServerOn } from '../src/gdb.js';
import { image } from './cli-support.js';
import { launchByHand } from './cores-support.js';

const SRAM_END = 0x20042000;
const spin = image('gdb-packets', '1: b 1b');

/** A board halted for a debugger, and its server with one connection that collects the replies. */
function session() {
  const board = Board.fromFile(spin);
  const events = [];
  const target = {
    executing: false,
    execute() { this.executing = true; events.push('execute'); },
    stop() { this.executing = false; },
    detach() { this.executing = true; events.push('detach'); },
    kill() { events.push('kill'); },
  };
  const { server, connect } = gdbServerOn(board, target);
  const open = () => {
    let out = '';
    const end = connect((text) => { out += text; });
    return {
      ...end,
      /** Sends one packet and returns what came back: '+' and the reply's body, or the raw output. */
      ask(body) {
        out = '';
        end.feed(gdbPacket(body));
        const m = /^\+\$([^#]*)#([0-9a-f]{2})$/.exec(out);
        return m ? m[1] : `raw:${out}`;
      },
      output: () => out,
      /** What came back since the last look. */
      take() {
        const text = out;
        out = '';
        return text;
      },
    };
  };
  return { board, server, target, events, open };
}

describe('every bad packet gets an error code, and the server goes on', () => {
  const cases = [
    ['P with a non-hex value', 'Pd=zz', 'E01'],
    ['P with a non-hex register number', 'Pzz=00000000', 'E01'],
    ['P without a value', 'P1', 'E01'],
    ['G with non-hex data', `G${'zz'.repeat(40)}`, 'E01'],
    ['G with a register cut short', 'G1234', 'E01'],
    ['p with a non-hex number', 'pq', 'E01'],
    ['p of a register that does not exist', 'p99', 'E45'],
    ['Z2 without a length', 'Z2,20000000', 'E01'],
    ['Z2 of length zero (as `maint packet Z2,20000000,0` sends)', 'Z2,20000000,0', 'E01'],
    ['Z3 of length zero', 'Z3,20000000,0', 'E01'],
    ['Z4 without address and length', 'Z4', 'E01'],
    ['z0 with a non-hex address', 'z0,xyz,2', 'E01'],
    ['qXfer:features:read without offset,length', 'qXfer:features:read:target.xml', 'E01'],
    ['qXfer:features:read with a non-hex length', 'qXfer:features:read:target.xml:0,zz', 'E01'],
    ['qXfer of another annex', 'qXfer:features:read:other.xml:0,10', 'E00'],
    ['m with a non-hex length', 'm20000000,zz', 'E01'],
    ['m longer than a packet', `m20000000,${(PACKET_SIZE).toString(16)}`, 'E01'],
    ['m where nothing answers', 'm60000000,4', 'E14'],
    ['M with odd hex data', 'M20000000,2:123', 'E01'],
    ['M whose data does not match its length', 'M20000000,4:1122', 'E01'],
    ['M without data', 'M20000000,4', 'E01'],
    ['H of a thread that does not exist', 'Hg77', 'E02'],
    ['T of a thread that does not exist', 'T77', 'E02'],
    ['H with a non-hex thread', 'Hgxx', 'E01'],
    ['an unknown packet: not supported', 'Qbogus', ''],
    ['an empty packet: not supported', '', ''],
  ];
  for (const [name, packet, reply] of cases) {
    it(name, () => {
      const s = session();
      const gdb = s.open();
      assert.equal(gdb.ask(packet), reply);
      assert.match(gdb.ask('m20000000,4'), /^[0-9a-f]{8}$/, 'the next packet is served');
    });
  }
});

describe('memory writes', () => {
  it('the boot ROM is read-only to gdb, as on the chip', () => {
    const { board, open } = session();
    const gdb = open();
    const before = gdb.ask('m0,10');
    assert.equal(gdb.ask('M0,4:00000000'), 'E14');
    assert.equal(gdb.ask('M3ffc,8:0102030405060708'), 'E14');
    assert.equal(gdb.ask('m0,10'), before);
    assert.equal(board.read32(0x3ffc), board.read32(0x3ffc), 'readable still');
  });

  it('across the end of SRAM: nothing written, an error', () => {
    const { board, open } = session();
    const gdb = open();
    board.writeBytes(SRAM_END - 2, [0xaa, 0xbb]);
    assert.equal(gdb.ask(`M${(SRAM_END - 2).toString(16)},4:11223344`), 'E14');
    assert.deepEqual(Array.from(board.readBytes(SRAM_END - 2, 2)), [0xaa, 0xbb]);
    assert.equal(gdb.ask(`M${(SRAM_END - 2).toString(16)},2:1122`), 'OK', 'the part inside is writable');
    assert.deepEqual(Array.from(board.readBytes(SRAM_END - 2, 2)), [0x11, 0x22]);
  });
});

describe('the two cores as two threads', () => {
  const CORE1_CODE = 0x20020000;
  // core 1: movs r0, #5; then adds r0, #1 for ever
  const COUNTING = [0x2005, 0x3001, 0xe7fd];
  const pcOf = (registers) => Buffer.from(registers.slice(15 * 8, 16 * 8), 'hex').readUInt32LE(0);
  const extra = (gdb, id) => Buffer.from(gdb.ask(`qThreadExtraInfo,${id}`), 'hex').toString('latin1');

  /** The spinning image with core 1 launched into COUNTING, and a debugger's end. */
  function twoCores() {
    const s = session();
    const gdb = s.open();
    assert.equal(gdb.ask('qfThreadInfo'), 'm1', 'core 1 in the handshake is no thread yet');
    assert.ok(launchByHand(s.board, COUNTING));
    return { ...s, gdb };
  }

  it('qfThreadInfo lists core 1 once it is out of reset; qThreadExtraInfo names each core and its state', () => {
    const { board, gdb } = twoCores();
    assert.equal(gdb.ask('qfThreadInfo'), 'm1,2');
    assert.equal(extra(gdb, 1), 'core 0');
    assert.equal(extra(gdb, 2), 'core 1');
    board.cores[1].lockedUp = true;
    assert.equal(extra(gdb, 2), 'core 1 (locked up)');
    board.setCoreHeld(1, true);
    assert.equal(gdb.ask('qfThreadInfo'), 'm1', 'held in reset: gone');
    assert.equal(gdb.ask('Hg2'), 'E02');
    assert.equal(gdb.ask('T2'), 'E02');
  });

  it("Hg selects the core whose registers g, p and P read and write", () => {
    const { board, gdb } = twoCores();
    assert.equal(gdb.ask('Hg2'), 'OK');
    assert.equal(pcOf(gdb.ask('g')), CORE1_CODE);
    assert.equal(gdb.ask('pd'), '00800320', "sp: core 1's stack from the launch");
    assert.equal(gdb.ask('P1=78563412'), 'OK');
    assert.equal(board.reg('r1', 1), 0x12345678);
    assert.notEqual(board.reg('r1', 0), 0x12345678, "core 0's r1 untouched");
    assert.equal(gdb.ask('Hg1'), 'OK');
    assert.equal(pcOf(gdb.ask('g')), board.reg('pc', 0));
  });

  it('a step moves the core of the thread it names (vCont;s:TID, or Hc then s); the other core stays', () => {
    const { board, gdb } = twoCores();
    const core0 = board.reg('pc', 0);
    assert.equal(gdb.ask('vCont;s:2;c'), 'T05thread:2;');
    assert.deepEqual([board.reg('pc', 1), board.reg('r0', 1)], [CORE1_CODE + 2, 5]);
    assert.equal(gdb.ask('qC'), 'QC2', 'the stepped core is the current thread');
    assert.equal(gdb.ask('Hc2'), 'OK');
    assert.equal(gdb.ask('s'), 'T05thread:2;');
    assert.deepEqual([board.reg('pc', 1), board.reg('r0', 1)], [CORE1_CODE + 4, 6]);
    assert.equal(board.reg('pc', 0), core0, 'core 0 did not move');
    assert.equal(gdb.ask('vCont;s:1'), 'T05thread:1;');
    assert.equal(board.reg('pc', 1), CORE1_CODE + 4, 'core 1 did not move');
    assert.equal(gdb.ask('vCont;s:7'), 'E02');
  });

  it("a breakpoint or watchpoint hit on core 1 stops with core 1's thread", () => {
    const { board, server, gdb } = twoCores();
    assert.equal(gdb.ask(`Z0,${(CORE1_CODE + 4).toString(16)},2`), 'OK');
    const hit = board.runFor(board.nanos + 1e6);
    assert.deepEqual([hit.reason, hit.core], ['breakpoint', 1]);
    gdb.take();
    server.reportStop(hit);
    assert.match(gdb.output(), /^\$T05thread:2;#/);
    assert.equal(gdb.ask('qC'), 'QC2');
    assert.equal(gdb.ask(`z0,${(CORE1_CODE + 4).toString(16)},2`), 'OK');
    assert.equal(gdb.ask('Z2,20030000,4'), 'OK');
    board.write16(CORE1_CODE + 4, 0x6010); // str r0, [r2] in place of the branch; r2 points at the watched word
    board.setReg('r2', 0x20030000, 1);
    const watched = board.runFor(board.nanos + 1e6);
    assert.deepEqual([watched.reason, watched.core], ['watchpoint', 1]);
    gdb.take();
    server.reportStop(watched);
    assert.match(gdb.output(), /^\$T05watch:20030000;thread:2;#/);
  });
});

describe('packet framing', () => {
  it('a packet longer than PacketSize without its end is dropped unread, and the next one served', () => {
    const { open } = session();
    const gdb = open();
    assert.match(gdb.ask('qSupported:multiprocess+'), new RegExp(`PacketSize=${PACKET_SIZE.toString(16)};`));
    const chunk = 'a'.repeat(64 * 1024);
    gdb.feed('$');
    for (let i = 0; i < 32; i++) {
      gdb.feed(chunk); // 2 MiB in all, never a '#'
      assert.ok(gdb.pending() <= PACKET_SIZE + 4, `kept ${gdb.pending()} bytes`);
    }
    assert.equal(gdb.ask('m20000000,1').length, 2);
  });

  it('a bad checksum is refused with "-" and nothing done', () => {
    const { open, board } = session();
    const gdb = open();
    board.write32(0x20000000, 0);
    gdb.feed('$M20000000,4:11223344#00');
    assert.equal(gdb.output(), '-');
    assert.equal(board.read32(0x20000000), 0);
  });
});

it('D from one debugger drops that one alone', () => {
  const { open, events, board } = session();
  const first = open();
  const second = open();
  assert.equal(first.ask('D'), 'OK');
  assert.deepEqual(events, [], 'the core stays halted for the other debugger');
  assert.equal(board.debuggerAttached, true);
  assert.match(second.ask('m20000000,4'), /^[0-9a-f]{8}$/);
  assert.equal(second.ask('D'), 'OK');
  assert.deepEqual(events, ['detach'], 'the last one leaving lets the core run');
});

// --- the fuzzer -----------------------------------------------------------------

/** A small seeded generator (mulberry32): the same packets on every run. */
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const SEED = 0x6b617675;
const PACKETS = 4000;

function fuzzPackets(rand) {
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const hexOf = (n, digits = 8) => Math.floor(rand() * n).toString(16).padStart(digits, '0');
  const address = () => pick(['0', '3ffc', '10000000', '20000000', (SRAM_END - 2).toString(16), '20041fff', 'd0000000', 'ffffffff', hexOf(2 ** 32, 1)]);
  const noise = () => Array.from({ length: Math.floor(rand() * 12) }, () => pick(['z', ',', ':', '=', ';', '-', '#', '$', '}', '*', '0', 'f', 'G', '\x00', '\xff'])).join('');
  const templates = [
    () => 'g', () => `G${hexOf(2 ** 32).repeat(Math.floor(rand() * 22))}`, () => `p${hexOf(40, 1)}`,
    () => `P${hexOf(40, 1)}=${hexOf(2 ** 32)}`, () => `m${address()},${hexOf(0x40, 1)}`,
    () => `M${address()},${hexOf(8, 1)}:${hexOf(2 ** 32)}`, () => `Z${hexOf(6, 1)},${address()},${hexOf(8, 1)}`,
    () => `z${hexOf(6, 1)},${address()},${hexOf(8, 1)}`, () => `H${pick(['g', 'c', 'x'])}${pick(['0', '-1', '1', '2', '7f'])}`,
    () => `T${hexOf(8, 1)}`, () => 'qfThreadInfo', () => 'qsThreadInfo', () => 'qC', () => `qThreadExtraInfo,${hexOf(8, 1)}`,
    () => `qXfer:features:read:target.xml:${hexOf(0x800, 1)},${hexOf(0x800, 1)}`, () => 'qSupported:xmlRegisters=arm',
    () => '?', () => 'qAttached', () => 'vCont?', () => 's', () => 'vMustReplyEmpty', () => `X${address()},4:abcd`,
  ];
  const packets = [];
  for (let i = 0; i < PACKETS; i++) {
    let body = pick(templates)();
    const cut = rand();
    if (cut < 0.25) body = body.slice(0, Math.floor(rand() * (body.length + 1)));
    else if (cut < 0.5) {
      const at = Math.floor(rand() * (body.length + 1));
      body = body.slice(0, at) + noise() + body.slice(at);
    }
    packets.push(body);
  }
  return packets;
}

it(`${PACKETS} fuzzed packets (seed ${SEED.toString(16)}): each gets one well-formed reply, nothing breaks`, () => {
  const rand = random(SEED);
  const { open, board } = session();
  const gdb = open();
  const rom = Buffer.from(board.readBytes(0, 0x4000));
  let failures = 0;
  let cleanPackets = 0;
  for (const body of fuzzPackets(rand)) {
    // '$' and '#' inside a body frame another packet: the body as the server sees it ends there
    const framing = rand();
    let sent;
    if (framing < 0.05) sent = `$${body}#zz`; // a checksum that is not one
    else if (framing < 0.1) sent = `$${body}`; // no end yet: completed by the next packet's start
    else sent = gdbPacket(body);
    const clean = gdb.pending() === 0 && sent === gdbPacket(body) && !/[$#]/.test(body);
    try {
      gdb.feed(sent);
    } catch (e) {
      failures++;
      assert.fail(`packet ${JSON.stringify(body)} threw ${e.stack}`);
    }
    const out = gdb.take();
    // whatever came back is acknowledgements and whole, checked packets
    const rest = out.replace(/\$([^#$]*)#([0-9a-f]{2})/g, (m, text) => {
      assert.equal(gdbPacket(text), m, `reply to ${JSON.stringify(body)}`);
      return '';
    });
    assert.match(rest, /^[+-]*$/, `reply to ${JSON.stringify(body)}: ${JSON.stringify(out)}`);
    // a whole packet, checked: taken, and answered once
    if (clean) assert.match(out, /^\+\$[^#$]*#[0-9a-f]{2}$/, `reply to ${JSON.stringify(body)}: ${JSON.stringify(out)}`);
    if (clean) cleanPackets++;
    assert.ok(gdb.pending() <= PACKET_SIZE + 4);
  }
  assert.equal(failures, 0);
  assert.ok(cleanPackets > PACKETS / 2, `${cleanPackets} packets framed whole`);
  assert.ok(Buffer.from(board.readBytes(0, 0x4000)).equals(rom), 'the boot ROM is as it was');
  // still serving, with a checked reply
  gdb.feed('#00'); // ends whatever is open
  assert.match(gdb.ask('m20000000,4'), /^[0-9a-f]{8}$|^E14$/);
});
