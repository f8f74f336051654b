// What an image holds is what it reaches: the system is linked as an archive,
// so a driver the image never calls stays out and its interrupt lines keep
// the default handler. bench_small (two threads, a mutex, print_str) calls no
// timer function; the application arms the timer.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';

const SMALL = 'bench_small';
const APP = 'periph_timer_periodic';
const TIMER_LINES = [0, 1, 2, 3];
const TIMER_DRIVER = ['timer_init', 'timer_set_periodic', 'timer_start', 'timer_stop'];
const NVIC_ISER = 0xe000e100;
const LIMIT = { timeoutUs: 2_000_000 };
const hex = (v) => `0x${(v >>> 0).toString(16)}`;
const has = (board, name) => board.symbols.get(name) !== undefined;

describe('an image links only the modules it reaches', () => {
  test('without a call of the timer driver, none of it is in the image and its lines fall back to dummy_handler', () => {
    const small = bootBoard(SMALL);
    assert.deepEqual(TIMER_DRIVER.filter((name) => has(small, name)), [], 'timer driver functions in bench_small');
    const fallback = small.symbol('dummy_handler');
    for (const line of TIMER_LINES) {
      assert.equal(hex(small.symbol(`isr_timer${line}`)), hex(fallback), `isr_timer${line} of bench_small`);
    }
    // The application calls the driver: the same slots hold its handlers.
    const app = bootBoard(APP);
    assert.deepEqual(TIMER_DRIVER.filter((name) => !has(app, name)), [], 'timer driver functions missing in the application');
    for (const line of TIMER_LINES) {
      assert.notEqual(app.symbol(`isr_timer${line}`), app.symbol('dummy_handler'), `isr_timer${line} of the application`);
    }
  });

  test('the start synchronisation is in the images that wait for the start command, not in the benchmark\'s', () => {
    const app = bootBoard(APP);
    assert.equal(has(app, 'test_utils_interactive_sync'), true, 'the application waits for s');
    assert.match(app.runUntil({ text: 'Help: Press s to start test' }, LIMIT).reason, /text/);
    const small = bootBoard(SMALL);
    assert.equal(has(small, 'test_utils_interactive_sync'), false, 'bench_small holds the start synchronisation');
    assert.equal(small.runUntil({ symbol: 'main' }, LIMIT).reason, 'symbol');
    assert.equal(small.console.text.includes('Help'), false, 'bench_small asked for the start command');
  });

  test('an alarm interrupt in an image without the timer driver ends in the default handler\'s panic', () => {
    const board = bootBoard(SMALL);
    assert.equal(board.runUntil({ symbol: 'main' }, LIMIT).reason, 'symbol');
    board.write32(NVIC_ISER, 1 << TIMER_LINES[0]);
    const mark = board.console.text.length;
    board.pendIrq(TIMER_LINES[0]);
    board.runUntil({ text: '*** halted.' }, LIMIT);
    assert.match(board.console.text.slice(mark), /\*\*\* KAVU kernel panic:\nDUMMY HANDLER\n\n\*\*\* halted\./);
  });
});
