// The kernel's services on the emulated board, played by the kernel_services
// image: one console command per scene (see its main.cpp). The image boots
// once to its list of scenes; every scene starts from a snapshot of that.
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';

const IMAGE = 'kernel_services';
const LIMIT = { timeoutUs: 6_000_000 };
const HELP = 'Help: Press s to start test, r to print it is ready\n';
const SCENES = 'Service scenes: s S b m c p u q f o x t w r R y g a l M i h k z\n';
const DONE = 'scene done\n';
const CANNOT_BLOCK = 'BLOCKING CALL WITH INTERRUPTS MASKED OR IN A HANDLER';
const E = { EPERM: -1, ESRCH: -3, EAGAIN: -11, EINVAL: -22, EDEADLK: -45, ETIMEDOUT: -116, ENOTSUP: -134, EOVERFLOW: -139 };

let board;
let atScenes;

before(() => {
  board = bootBoard(IMAGE);
  board.runUntil({ text: HELP }, LIMIT);
  board.console.send('s');
  board.runUntil({ text: SCENES }, LIMIT);
  atScenes = board.snapshot();
});

/** Plays a scene from the snapshot; returns its output without the end-of-thread stack reports. */
function play(command, setup = () => {}) {
  board.restore(atScenes);
  setup(board);
  const mark = board.console.text.length;
  board.console.send(command);
  const end = board.runUntil({ text: `${DONE}${SCENES}` }, LIMIT);
  assert.equal(end.reason, 'text', `scene ${command} did not end: ${end.reason}\n${board.console.text.slice(mark)}`);
  return board.console.text.slice(mark, -(DONE.length + SCENES.length)).replace(/\{ "threads": [^\n]*\n/g, '');
}

const lines = (...l) => `${l.join('\n')}\n`;

describe('wake order: priority first, first come first served among equals', () => {
  // Waiters a (priority 5), then b and c (3 each) block; main (7) releases three times.
  const PRIORITY_ORDER = lines('main: releases', 'b: woken 0', 'c: woken 0', 'a: woken 0', 'main: released');
  const cases = [
    { command: 's', what: 'semaphore posts' },
    { command: 'b', what: 'mailbox puts to waiting readers' },
    { command: 'm', what: 'ownerless mutex with a timed lock, handed on by each unlock' },
    { command: 'p', what: 'owned mutex, handed on by each unlock' },
    { command: 'c', what: 'condition variable: signal, then broadcast' },
    { command: 'S', what: 'senders blocked on a thread without a queue, taken by its receives' },
  ];
  for (const { command, what } of cases) {
    test(what, () => assert.equal(play(command), PRIORITY_ORDER));
  }
  test('thread flags wake each waiter when its own flag is set (c, b, a)', () => {
    assert.equal(play('u'), lines('main: releases', 'c: woken 0', 'b: woken 0', 'a: woken 0', 'main: released'));
  });
});

describe('time', () => {
  test('sleep, sleep 0, sleep until a past time, and 100 periods of sleep-until without drift', () => {
    assert.equal(play('q'), lines('sleep 1500: ok', 'sleep 0: at once', 'sleep until the past: at once',
      'periodic: periods 100', 'periodic: lateness bounded', 'periodic: no drift'));
  });

  test('while every thread sleeps for a second the kernel takes exactly one alarm', () => {
    assert.equal(play('t'), lines('alarms while asleep 1 s: 1'));
  });

  test('the counter\'s low word wraps under the 64-bit clock: sleeps and timers across it', () => {
    assert.equal(play('w'), lines('high word after the wrap: 1', 'sleep across the wrap: ok', 'timer across the wrap: on time'));
  });

  test('a timer removed from its own callback, from another timer\'s callback and from a handler', () => {
    assert.equal(play('x'), lines('self-removing timer ran 3', 'timer removed by another\'s callback ran 3',
      'none set', 'timer removed from a handler ran 2'));
  });

  test('round-robin is off by default; with a time slice equal threads take turns', () => {
    assert.equal(play('r'), lines('x turn', 'x turn', 'x turn', 'y turn', 'y turn', 'y turn'));
    assert.equal(play('R'), lines('x turn', 'y turn', 'x turn', 'y turn', 'x turn', 'y turn'));
  });

  test('a yield hands over to the equal threads that are runnable, and returns at once without one', () => {
    assert.equal(play('y'), lines('x before yield', 'y before yield', 'x before yield', 'y before yield',
      'main: alone, yields', 'main: back at once'));
  });
});

describe('timeouts', () => {
  test('every blocking call ends with -ETIMEDOUT, a mutex lock too; a post racing the timeout in the same microsecond loses nothing', () => {
    assert.equal(play('o'), lines(`sema timeout: ${E.ETIMEDOUT}`, 'after 2000 us', `mutex no wait: ${E.EAGAIN}`,
      `mutex timeout: ${E.ETIMEDOUT}`, 'mutex still locked, no waiter', `receive timeout: ${E.ETIMEDOUT}`,
      `flags timeout: ${E.ETIMEDOUT}`, `mbox empty: ${E.ETIMEDOUT}`, 'race: one winner, nothing lost', 'race: at the due time'));
  });
});

describe('messages, mailboxes and flags', () => {
  test('a full mailbox refuses without waiting, times out, refuses a handler, and lets a blocked writer in', () => {
    assert.equal(play('a'), lines('put: 0', 'put: 0', `put on full, no wait: ${E.EAGAIN}`, `put on full, 400 us: ${E.ETIMEDOUT}`,
      `put on full from a handler: ${E.EAGAIN}`, 'putter: blocks on the full mailbox', 'putter: put 0',
      'got 1', 'got 2', 'got 3', 'left: 0'));
  });

  test('a send to a thread that is not receiving blocks; send-and-reply; the queue; a handler\'s send never blocks', () => {
    assert.equal(play('l'), lines(`send from a handler to a busy thread: ${E.EAGAIN}`, 'receiver: got 41',
      'main: send returned 0', 'main: blocked until received', 'receiver: request 7', 'receiver: reply 0',
      `receiver: reply again ${E.EINVAL}`, 'main: send_receive 0', 'main: reply 8', `main: send to no thread ${E.ESRCH}`,
      `main: queue of 3 ${E.EINVAL}`, 'main: queue of 4 0', 'main: to itself 0', 'main: to itself 0', 'main: to itself 0',
      'main: to itself 0', `main: to itself ${E.EAGAIN}`, 'main: queued 4',
      'main: took 0', 'main: took 1', 'main: took 2', 'main: took 3'));
  });

  test('flags: wait for all, for any (set from a handler); bits not waited for stay', () => {
    assert.equal(play('f'), lines('main: sets 1', 'main: sets 2', 'waiter: all of 3 took 3', 'main: sets 4 from a handler',
      'waiter: any of 12 took 4', 'waiter: left 16', `main: set on no thread ${E.ESRCH}`, `main: wait for nothing ${E.EINVAL}`));
  });
});

describe('GPIO', () => {
  test('levels written and read back, and pin interrupts on both edges until disabled', () => {
    const output = play('g', (b) => {
      // The input's edges, 10 ms apart from 20 ms after the scene starts, and one more once disabled.
      const start = b.clock.micros;
      const edges = [false, true, false, true, false];
      let next = 0;
      const original = b.runUntil.bind(b);
      b.runUntil = (target, limit) => {
        while (next < edges.length) {
          b.runFor((start + 20_000 + 10_000 * next) * 1000);
          b.drivePin(15, edges[next]);
          next++;
        }
        return original(target, limit);
      };
    });
    assert.equal(output, lines('init out: 0', 'set: 1', 'toggle: 0', 'toggle: 1', 'clear: 0', 'write 7: 1', 'write 0: 0',
      `interrupt on an output: ${E.ENOTSUP}`, `interrupt without callback: ${E.EINVAL}`, 'interrupt on both edges: 0',
      'input, pulled up: 1', 'edge seen, level 0', 'edge seen, level 1', 'edge seen, level 0', 'edge seen, level 1',
      `edges while disabled: ${E.ETIMEDOUT}`));
  });
});

describe('owned mutex', () => {
  test('inheritance through a chain, the priority restored as each of two held mutexes is unlocked, the recursive form', () => {
    assert.equal(play('M'), lines('mid: waits for m1', 'high: waits for m2', 'main: low at 3', 'main: mid at 3',
      'low: priority 3', 'low: mid at 3', 'mid: has m1 at 3', 'high: has m2', 'mid: back to 8', 'low: back to 10',
      'main: holding two, at 4', 'main: m3 unlocked, at 5', 'main: both unlocked, at 7', 'main: base restored',
      'recursive: lock 0', 'recursive: again 0', 'recursive: unlock 0', 'recursive: still held 1', 'recursive: unlock 0',
      `recursive: unlock once more ${E.EPERM}`, `plain: lock twice ${E.EDEADLK}`));
  });
});

describe('bad input', () => {
  test('objects not initialised, a foreign unlock, bad pids, timeouts of 0 and the largest value: clear codes', () => {
    assert.equal(play('i'), lines(`sema not initialised, wait: ${E.EINVAL}`, `sema not initialised, post: ${E.EINVAL}`,
      `mbox not initialised: ${E.EINVAL}`, `cond not initialised: ${E.EINVAL}`, `pmutex not initialised: ${E.EINVAL}`,
      `pmutex unlock not held: ${E.EPERM}`, `message to no thread: ${E.ESRCH}`, `message to a pid out of range: ${E.ESRCH}`,
      `reply to one not waiting: ${E.ESRCH}`, `sema full, post: ${E.EOVERFLOW}`, 'timeout 0, available: 0',
      `timeout 0, none: ${E.EAGAIN}`, 'largest timeout, available: 0', `sema init max 0: ${E.EINVAL}`,
      `mbox init size 3: ${E.EINVAL}`, `timer without callback: ${E.EINVAL}`));
  });

  for (const { command, where } of [{ command: 'h', where: 'in a handler' }, { command: 'k', where: 'with interrupts masked' }]) {
    test(`a blocking call ${where} panics with a clear message`, () => {
      board.restore(atScenes);
      const mark = board.console.text.length;
      board.console.send(command);
      const end = board.runUntil({ idle: true }, LIMIT);
      assert.equal(end.reason, 'lockup');
      const text = board.console.text.slice(mark);
      assert.ok(text.startsWith(`*** KAVU kernel panic:\n${CANNOT_BLOCK}\n\n*** halted.\n`), text);
      assert.ok(!text.includes('went on'), 'the caller did not go on');
    });
  }
});

describe('seeded soak', () => {
  test('100,000 random calls from threads and a handler: every thread in exactly one place, no wake-up lost', () => {
    assert.equal(play('z'), lines('soak: operations 100000', 'soak: every check held'));
  });

  test('the soak\'s checks see a lost wake-up', () => {
    const output = play('z', (b) => b.write32('soak_lose_wake_at', 500));
    assert.match(output, /^soak: (waiting thread not in exactly one wait list|blocked thread without its timeout)/);
    assert.doesNotMatch(output, /every check held/);
  });
});
