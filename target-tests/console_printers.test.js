// Nothing lost when printers preempt one another, panics that cannot print,
// stuck or spurious interrupt lines, and the watchdog's reset path, on the
// emulated board. The scenes come from the printer_cases image (see its
// main.cpp) and from the application.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';
import { panicReport, assertLockupOutput } from './fault_scenes.js';
import { exitCodeOf, panicRecordOf, verdictOf } from '../sim/src/cli/outcome.js';
import { EXIT } from '../sim/src/cli/options.js';

const IMAGE = 'printer_cases';
const APP = 'periph_timer_periodic';
const LIMIT = { timeoutUs: 2_000_000 };
const PROMPT = 'Printer scenes: l h f w a c\n';
const LONG_PRINT_CHARS = 2000;
const longText = Array.from({ length: LONG_PRINT_CHARS }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
const NMI_END = panicReport('NMI HANDLER') + 'Inside isr -14\n';

function bootToScenes() {
  const board = bootBoard(IMAGE);
  board.runUntil({ text: 'Help: Press s to start test' }, LIMIT);
  board.console.send('s');
  board.runUntil({ text: PROMPT }, LIMIT);
  return board;
}

/** Console output from now on. */
function outputFrom(board) {
  const mark = board.console.text.length;
  return () => board.console.text.slice(mark);
}

// The printers, each a scene that prints without end (the hard fault) or a
// known text; `clean` is how far to run it without an NMI.
// `into` is how far into the printer's own text to run before the NMI.
const BYTES_BEFORE_NMI = 20;
const printers = [
  { name: 'a thread', scene: 'l', clean: { text: 'long print done\n' }, exception: 0 },
  { name: 'a timer handler', scene: 'h', clean: { text: 'handler print done\n' }, exception: 16 },
  {
    name: 'a timer handler that preempted a printing thread', scene: 'l', clean: { text: 'long print done\n' }, exception: 16,
    into: (text) => text.slice(0, text.indexOf('[0] tick') + 3),
  },
  { name: 'the hard-fault report', scene: 'f', clean: { idle: true }, exception: 3 },
];

// What a scene prints on its own, run once per scene.
const ownOutputs = new Map();
function ownOutput(scene, clean) {
  if (!ownOutputs.has(scene)) {
    const board = bootToScenes();
    const output = outputFrom(board);
    board.console.send(scene);
    board.runUntil(clean, LIMIT);
    ownOutputs.set(scene, output());
  }
  return ownOutputs.get(scene);
}

describe('an NMI during every printer loses no byte of either', () => {
  for (const { name, scene, clean, exception, into = (text) => text.slice(0, BYTES_BEFORE_NMI) } of printers) {
    test(`NMI during ${name}`, () => {
      const expected = ownOutput(scene, clean);

      const board = bootToScenes();
      const output = outputFrom(board);
      board.console.send(scene);
      // Into the printer's output, then to the moment right after it has
      // written a byte that waits in the full holding register (the FIFO is
      // off): the NMI's first byte must not land on it.
      board.runUntil({ text: into(expected) }, LIMIT);
      const uart = board.models.uart0;
      for (let steps = 0; uart.txFifo.length === 0; steps++) {
        assert.ok(steps < 100_000, 'the printer never filled the holding register');
        board.step();
      }
      assert.equal(board.reg('xpsr') & 0x1ff, exception, 'the printer runs in the context of the row');
      const shown = output().length;
      board.raiseNmi();
      const result = board.runUntil({ idle: true }, LIMIT);
      assert.equal(result.reason, 'lockup', `run ended with ${result.reason}`);

      const text = output();
      const at = text.indexOf(NMI_END.slice(0, 4));
      assert.ok(at >= 0, `no panic report in:\n${text}`);
      const before = text.slice(0, at);
      assert.equal(before, expected.slice(0, before.length), "the printer's bytes before the NMI's");
      assert.ok(before.length > shown, 'the byte waiting in the holding register went out');
      assertLockupOutput(text.slice(at), NMI_END);
      // The runner reads the report as a panic, not a lockup.
      assert.equal(exitCodeOf(verdictOf(text), result), EXIT.panic);
    });
  }

  test('a thread printing 2000 characters while the timer handler prints its tick lines', () => {
    const text = ownOutput('l', { text: 'long print done\n' });
    const ticks = text.match(/\[0\] tick\n/g) ?? [];
    assert.ok(ticks.length >= 30, `${ticks.length} tick lines`);
    assert.equal((text.match(/\[/g) ?? []).length, ticks.length, 'every [ begins a whole tick line');
    assert.equal(text.replaceAll('[0] tick\n', ''), longText + '\nlong print done\n');
  });
});

describe('a panic before the console is set up', () => {
  test('an NMI 0.2 ms into the reset handler halts the core; the runner reads the panic record', () => {
    const board = bootBoard(APP);
    board.runUntil({ symbol: 'reset_handler_default' }, LIMIT);
    board.runFor((board.micros + 200) * 1000);
    board.raiseNmi();
    const result = board.runUntil({ idle: true }, LIMIT);
    assert.equal(result.reason, 'lockup', 'the NMI panic ends in its breakpoint');
    assert.ok(board.describeAddress(result.pc).includes('panic_arch'), board.describeAddress(result.pc));
    assert.equal(board.console.text, '', 'nothing could be sent');
    const record = panicRecordOf(board, result);
    assert.deepEqual(record, { code: 5, message: 'NMI HANDLER' });
    const verdict = { ...verdictOf(board.console.text), panic: true, record };
    assert.equal(exitCodeOf(verdict, result), EXIT.panic);
  });
});

describe('spurious and stuck interrupt lines', () => {
  // The application run to its end once; each test starts from a snapshot of it.
  let finished = null;
  function finishedApp() {
    if (!finished) {
      const board = bootBoard(APP);
      board.runUntil({ text: 'Help: Press s to start test' }, LIMIT);
      board.console.send('s');
      board.runUntil({ text: 'TEST SUCCEEDED\n' }, { timeoutUs: 5_000_000 });
      board.runUntil({ idle: true }, LIMIT);
      finished = { board, snapshot: board.snapshot() };
    }
    finished.board.restore(finished.snapshot);
    return finished.board;
  }

  test("a software pend of timer line 0 after the test runs no stopped channel's callback", () => {
    const board = finishedApp();
    const output = outputFrom(board);
    board.pendIrq(0);
    const result = board.runUntil({ idle: true }, LIMIT);
    assert.equal(result.reason, 'idle');
    assert.equal(output(), '');
  });

  const lines = [
    { name: 'a TIMER line', line: 0 },
    { name: 'the UART line', line: 20 },
  ];
  for (const { name, line } of lines) {
    test(`${name} held high is reported and panics instead of livelocking`, () => {
      const board = finishedApp();
      const output = outputFrom(board);
      board.setIrq(line, true);
      const result = board.runUntil({ idle: true }, LIMIT);
      assert.equal(result.reason, 'lockup');
      // then, as for every panic in a handler, its breakpoint's fault report
      const text = output();
      const head =
        `interrupt line ${line} stuck: its handler found nothing raised 1000 times in a row\n` +
        panicReport('STUCK INTERRUPT LINE') +
        `Inside isr ${line}\n`;
      assert.equal(text.slice(0, head.length), head);
    });
  }
});

describe('the watchdog', () => {
  test('armed, it leaves a core alone that sleeps far longer than its timeout', () => {
    const board = bootToScenes();
    const output = outputFrom(board);
    board.console.send('a');
    board.runUntil({ text: `watchdog armed\n${PROMPT}` }, LIMIT);
    board.runFor(board.nanos + 200e6); // ten timeouts, asleep waiting for a command
    assert.equal(board.models.watchdog.reason, 0, 'no watchdog reset');
    assert.equal(output(), `watchdog armed\n${PROMPT}`);
    // awake and working, it still answers
    board.console.send('h');
    board.runUntil({ text: 'handler print done\n' }, LIMIT);
    assert.equal(board.models.watchdog.reason, 0);
  });

  test('resets a firmware stuck in a handler; the next boot says why', () => {
    const board = bootToScenes();
    const output = outputFrom(board);
    board.console.send('w');
    board.runUntil({ symbol: 'wdt_start' }, LIMIT);
    const armedAt = board.micros;
    board.runUntil({ symbol: 'isr_rtc0' }, LIMIT);
    const stuckAt = board.micros;
    board.runUntil({ symbol: 'reset_handler_default' }, LIMIT);
    const watchdog = board.models.watchdog;
    assert.equal(watchdog.reason, 1, 'REASON.TIMER');
    // 20 ms after the last feed: the last idle before the stuck handler
    const resetAt = watchdog.resetAtNanos / 1000;
    assert.ok(resetAt - armedAt >= 20_000 && resetAt - stuckAt <= 20_000, `reset at ${resetAt} µs, armed at ${armedAt}, stuck at ${stuckAt}`);
    board.runUntil({ text: 'Help: Press s to start test, r to print it is ready\n' }, LIMIT);
    assert.equal(
      output(),
      'watchdog armed\n' +
        '*** reset by the watchdog: the core did not go idle for 20 ms (a handler stuck, interrupts masked, or a thread busy without feeding it)\n' +
        'Help: Press s to start test, r to print it is ready\n',
    );
    // The report consumed the record; the new boot runs as usual.
    board.console.send('s');
    board.runUntil({ text: PROMPT }, LIMIT);
  });

  test('a panic halts the core, the unfed watchdog resets it, the next boot names the panic', () => {
    const board = bootToScenes();
    board.console.send('w');
    board.runUntil({ text: 'watchdog armed\n' }, LIMIT);
    board.runUntil({ symbol: 'isr_rtc0' }, LIMIT);
    board.raiseNmi(); // the NMI's panic ends in its breakpoint: a lockup, which a watchdog reset ends
    const output = outputFrom(board);
    board.runUntil({ text: 'Help: Press s to start test' }, LIMIT);
    assert.ok(
      output().includes('*** reset by the watchdog: the last boot halted in a kernel panic: NMI HANDLER\n'),
      output(),
    );
  });
});
