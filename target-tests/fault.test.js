// Fault handling on the emulated board: the hard-fault report, NMI, interrupts
// without a handler, and panics raised inside handlers. The scenes come from
// the fault_cases image: one console command each (see its main.cpp).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bootBoard } from './support.js';
import { paintIsrStack } from './kernel_layout.js';

const IMAGE = 'fault_cases';
const LIMIT = { timeoutUs: 2_000_000 };

const STACK_CANARY_WORD = 0xe7fee7fe;
const REPORT_STACK_RESERVE = 344;
const ENTRY_PUSH_BYTES = 40; // EXC_RETURN with a filler and r4..r11, pushed before the report starts
const NVIC_ISER = 0xe000e100;
const SCB_ICSR = 0xe000ed04;
const ICSR_PENDSTSET = 1 << 26;
const UDF_0 = 0xde00;
const BKPT_0 = 0xbe00;
const PANIC_HARD_FAULT = 6;

// Word offsets of the image's fault_scene table.
const SCENE = { r0: 0, r1: 1, r2: 2, r3: 3, r12: 4, lr: 5, spAtFault: 6 };
// Values that exercise the fixed-width formatting (leading zeros, all ones).
const SCENE_REGISTERS = {
  r0: 0x00000001, r1: 0x8000abcd, r2: 0xffffffff, r3: 0x00c0ffee, r12: 0x12345678, lr: 0x10000abd,
};
// The scene's cmp of a register with itself leaves Z and C set; thread mode
// adds only the Thumb bit, a handler its exception number.
const scenePsr = (exception) => (0x61000000 | exception) >>> 0;

const hex8 = (v) => `0x${(v >>> 0).toString(16).padStart(8, '0')}`;

const panicReport = (message) => `*** KAVU kernel panic:\n${message}\n\n*** halted.\n\n`;
const HARD_FAULT_END = panicReport('HARD FAULT HANDLER') + 'Inside isr -13\n';

function contextLines({ r0, r1, r2, r3, r12, lr, pc, psr }) {
  return (
    '\nContext before hardfault:\n' +
    `   r0: ${hex8(r0)}\n   r1: ${hex8(r1)}\n   r2: ${hex8(r2)}\n   r3: ${hex8(r3)}\n` +
    `  r12: ${hex8(r12)}\n   lr: ${hex8(lr)}\n   pc: ${hex8(pc)}\n  psr: ${hex8(psr)}\n\n`
  );
}

const debuggerHint = (pc) =>
  `Attempting to reconstruct state for debugging...\nIn GDB:\n  set $pc=0x${pc.toString(16)}\n  frame 0\n  bt\n`;

const shortReport = (excReturn) =>
  `Stack pointer corrupted, reset to top of stack\nMisc\nEXC_RET: ${hex8(excReturn)}\n`;

/** The pc line of a printed report. */
function reportedPc(text) {
  const match = /\n {3}pc: 0x([0-9a-f]{8})\n/.exec(text);
  assert.ok(match, `no pc line in:\n${text}`);
  return parseInt(match[1], 16);
}

/** Boots the image, starts it and waits for its list of scenes. */
function bootToScenes() {
  const board = bootBoard(IMAGE);
  board.runUntil({ text: 'Help: Press s to start test' }, LIMIT);
  board.console.send('s');
  board.runUntil({ text: 'Fault scenes: t u i g p\n' }, LIMIT);
  return board;
}

/** Fills in the scene's registers and sends its command. */
function sendScene(board, command) {
  const scene = board.symbol('fault_scene');
  for (const [name, value] of Object.entries(SCENE_REGISTERS)) {
    board.write32(scene + 4 * SCENE[name], value);
  }
  board.console.send(command);
}

/** Console output from now on. */
function outputFrom(board) {
  const mark = board.console.text.length;
  return () => board.console.text.slice(mark);
}

/** Runs to the fault handler's entry; the main stack pointer there. */
function runToFaultEntry(board) {
  assert.equal(board.runUntil({ symbol: 'hard_fault_default' }, LIMIT).reason, 'symbol');
  return board.reg('msp');
}

/** Runs until the core locks up, which ends every scene without a debugger. */
function runToLockup(board) {
  const result = board.runUntil({ idle: true }, LIMIT);
  assert.equal(result.reason, 'lockup', `expected a lockup, run ended with ${result.reason}`);
}

/**
 * Compares the output of a run that ended in a lockup. The UART runs without
 * FIFO, so when the core stops for good one byte can still be in its
 * shifter: the hardware sends it, the emulated line does not deliver it once
 * nothing executes any more. So the expected text, or all of it but its
 * last byte.
 */
function assertLockupOutput(actual, expected) {
  if (actual === expected.slice(0, -1)) return;
  assert.equal(actual, expected);
}

/** The register block of a report, checked for its shape; `values` names
 * the registers whose values are known. */
function registerBlock(text, values = {}) {
  const match = new RegExp(
    '\\nContext before hardfault:\\n' +
      ['   r0', '   r1', '   r2', '   r3', '  r12', '   lr', '   pc', '  psr']
        .map((label) => `${label}: 0x[0-9a-f]{8}\\n`)
        .join('') +
      '\\n',
  ).exec(text);
  assert.ok(match, `no register block in:\n${text}`);
  for (const [name, value] of Object.entries(values)) {
    assert.ok(match[0].includes(`${name.padStart(5)}: ${hex8(value)}\n`), `${name} should be ${hex8(value)}:\n${match[0]}`);
  }
  return match[0];
}

function halfwordAt(board, address) {
  const [lo, hi] = board.readBytes(address, 2);
  return lo | (hi << 8);
}

/**
 * The "ISR stack overflowed by at least N bytes." line a report holds for a
 * main stack pointer `msp` at the fault. N is measured inside the handler,
 * below the entry's pushes and the handler's own frame (taken as under 64
 * bytes): the line must appear once the room left after the pushes is below
 * the reserve, must not while even a full frame leaves the reserve, and its
 * N must fit the room.
 */
const HANDLER_FRAME_LIMIT = 64;
function checkOverflowLine(text, msp, sstack) {
  const match = /\nISR stack overflowed by at least (\d+) bytes\.\n/.exec(text);
  const room = msp - ENTRY_PUSH_BYTES - sstack;
  if (room < REPORT_STACK_RESERVE) assert.ok(match, `overflow line expected for msp ${hex8(msp)}:\n${text}`);
  if (room - HANDLER_FRAME_LIMIT >= REPORT_STACK_RESERVE) {
    assert.equal(match, null, `no overflow line expected for msp ${hex8(msp)}:\n${text}`);
  }
  if (!match) return '';
  const bytes = Number(match[1]);
  const shortfall = REPORT_STACK_RESERVE - room;
  assert.ok(
    bytes >= shortfall && bytes < shortfall + HANDLER_FRAME_LIMIT,
    `overflow of ${bytes} bytes for ${room} bytes of room after the entry`,
  );
  return match[0];
}

describe('hard fault report', () => {
  test('a fault in a thread prints its registers, the thread and the debugger hint', () => {
    const board = bootToScenes();
    const output = outputFrom(board);
    sendScene(board, 't');
    runToLockup(board);

    const pc = reportedPc(output());
    const fn = board.symbol('fault_scene_undefined_instruction') & ~1;
    assert.ok(pc > fn && pc < fn + 0x40, `pc ${hex8(pc)} is not inside the scene function`);
    assert.equal(halfwordAt(board, pc), UDF_0, 'pc does not point at the faulting instruction');
    assertLockupOutput(
      output(),
      contextLines({ ...SCENE_REGISTERS, pc, psr: scenePsr(0) }) +
        'Misc\nEXC_RET: 0xfffffffd\nActive thread: 1 "main"\n' +
        debuggerHint(pc) +
        HARD_FAULT_END,
    );
  });

  test('a fault inside an interrupt handler names the interrupt line', () => {
    const board = bootToScenes();
    const line = 25; // the image binds this line's handler to the scene
    const output = outputFrom(board);
    sendScene(board, 'i');
    const msp = runToFaultEntry(board);
    runToLockup(board);

    const text = output();
    const pc = reportedPc(text);
    assert.equal(halfwordAt(board, pc), UDF_0);
    assertLockupOutput(
      text,
      contextLines({ ...SCENE_REGISTERS, pc, psr: scenePsr(16 + line) }) +
        'Misc\nEXC_RET: 0xfffffff1\n' +
        `Hard fault occurred in ISR number ${line}\n` +
        debuggerHint(pc) +
        checkOverflowLine(text, msp, board.symbol('_sstack')) +
        HARD_FAULT_END,
    );
  });

  test('a fault before the first thread runs names no thread', () => {
    const board = bootBoard(IMAGE);
    // The start-up code runs in thread mode on the main stack; send it
    // through the scene's undefined instruction on its way into the kernel.
    board.runUntil({ symbol: 'kernel_init' }, LIMIT);
    let udf = board.symbol('fault_scene_undefined_instruction') & ~1;
    while (halfwordAt(board, udf) !== UDF_0) udf += 2;
    const output = outputFrom(board);
    board.setReg('pc', udf);
    runToLockup(board);

    const text = output();
    const psr = parseInt(/\n {2}psr: 0x([0-9a-f]{8})\n/.exec(text)?.[1], 16);
    assert.equal(psr & 0x1ff, 0, 'thread mode: no exception in the stacked psr');
    assertLockupOutput(
      text,
      registerBlock(text, { pc: udf }) +
        'Misc\nEXC_RET: 0xfffffff9\nActive thread: 0 "(no thread)"\n' +
        debuggerHint(udf) +
        HARD_FAULT_END,
    );
  });

  // The panic is entered with the faulting context restored: everything but
  // r0, r1 (the panic's arguments) and lr (the call) as at the fault, and the
  // stack pointer as before the exception, which the scene records.
  for (const { command, offset } of [
    { command: 't', offset: 0 },
    { command: 'u', offset: 4 },
  ]) {
    test(`the panic starts on the faulting context (stack ${offset} bytes off 8-byte alignment)`, () => {
      const board = bootToScenes();
      sendScene(board, command);
      runToFaultEntry(board);
      const frame = board.reg('psp');
      const aligned = Boolean(board.read32(frame + 28) & (1 << 9));
      assert.equal(aligned, offset !== 0, 'alignment word flag of the stacked psr');
      const atFault = {};
      for (let n = 2; n <= 12; n++) atFault[`r${n}`] = board.reg(`r${n}`);

      assert.equal(board.runUntil({ symbol: 'core_panic' }, LIMIT).reason, 'symbol');
      const spAtFault = board.read32(board.symbol('fault_scene') + 4 * SCENE.spAtFault);
      assert.equal(spAtFault % 8, offset);
      assert.equal(board.reg('sp'), spAtFault, 'stack pointer handed to the panic');
      assert.equal(board.reg('sp'), frame + 32 + offset, 'orig_sp counts the alignment word');
      for (const [name, value] of Object.entries(atFault)) {
        assert.equal(board.reg(name), value, `${name} handed to the panic`);
      }
      for (const name of ['r2', 'r3', 'r12']) assert.equal(board.reg(name), SCENE_REGISTERS[name], name);
      assert.equal(board.reg('r0'), PANIC_HARD_FAULT);
      assert.equal(Buffer.from(board.readBytes(board.reg('r1'), 19)).toString('latin1'), 'HARD FAULT HANDLER\0');
      runToLockup(board);
    });
  }
});

describe('hard fault with a debugger attached', () => {
  // The panic's breakpoint stops inside the faulting context, so that the
  // report's hint (set $pc=...) is all a debugger needs.
  for (const command of ['t', 'i']) {
    test(`the breakpoint stops with the registers of the fault (scene ${command})`, () => {
      const board = bootToScenes();
      board.debuggerAttached = true;
      const output = outputFrom(board);
      sendScene(board, command);
      runToFaultEntry(board);
      const frame = board.reg(command === 't' ? 'psp' : 'msp');
      const atFault = { sp: frame + 32 + (board.read32(frame + 28) & (1 << 9) ? 4 : 0) };
      for (let n = 4; n <= 11; n++) atFault[`r${n}`] = board.reg(`r${n}`);

      const halt = board.runUntil({ idle: true }, LIMIT);
      assert.equal(halt.reason, 'halt');
      assert.equal(halfwordAt(board, halt.pc), BKPT_0, `no breakpoint at ${hex8(halt.pc)}`);
      const spAtFault = board.read32(board.symbol('fault_scene') + 4 * SCENE.spAtFault);
      assert.equal(atFault.sp, spAtFault, 'the frame sits right below the scene\'s stack pointer');
      for (const [name, value] of Object.entries({ ...SCENE_REGISTERS, ...atFault })) {
        assert.equal(board.reg(name) >>> 0, value >>> 0, `${name} at the breakpoint`);
      }

      // Resumed behind the breakpoint, the panic powers off with interrupts masked.
      board.setReg('pc', halt.pc + 2);
      const end = board.runUntil({ idle: true }, LIMIT);
      assert.equal(end.reason, 'halted');
      const pmOff = board.symbol('pm_off') & ~1;
      assert.ok(end.pc >= pmOff && end.pc < pmOff + 0x20, `stopped at ${hex8(end.pc)}, not in pm_off`);
      assert.equal(board.reg('primask') & 1, 1, 'interrupts masked');
      assert.ok(output().endsWith(HARD_FAULT_END), output());
      assert.equal(output().split('*** KAVU kernel panic:').length, 2, 'one panic report');
    });
  }
});

describe('hard fault with a short or unusable interrupt stack', () => {
  // The main stack pointer is set at the entry of the fault handler; the
  // thread's frame is on its own stack and stays readable.
  const cases = [
    { name: 'at the reserve for the report', msp: (b) => b.sstack + REPORT_STACK_RESERVE, corrupted: true },
    { name: 'deep inside the reserve', msp: (b) => b.sstack + 0x40, corrupted: true },
    { name: 'one word above the end of RAM', msp: (b) => b.eram + 8, corrupted: true },
    { name: 'far outside RAM', msp: () => 0xfffffff0, corrupted: true },
    { name: 'at the end of RAM', msp: (b) => b.eram, corrupted: false },
    { name: 'one doubleword above the reserve', msp: (b) => b.sstack + REPORT_STACK_RESERVE + 8, corrupted: false },
  ];

  for (const { name, msp, corrupted } of cases) {
    test(`main stack pointer ${name}`, () => {
      const board = bootToScenes();
      const bounds = { sstack: board.symbol('_sstack'), eram: board.symbol('_eram') };
      const output = outputFrom(board);
      sendScene(board, 't');
      runToFaultEntry(board);
      const value = msp(bounds) >>> 0;
      board.setReg('msp', value);
      runToLockup(board);

      const text = output();
      if (corrupted) {
        assertLockupOutput(text, shortReport(0xfffffffd) + HARD_FAULT_END);
        return;
      }
      const pc = reportedPc(text);
      assertLockupOutput(
        text,
        contextLines({ ...SCENE_REGISTERS, pc, psr: scenePsr(0) }) +
          'Misc\nEXC_RET: 0xfffffffd\nActive thread: 1 "main"\n' +
          debuggerHint(pc) +
          checkOverflowLine(text, value, bounds.sstack) +
          HARD_FAULT_END,
      );
      // Even at the edge of the reserve the report stays above the bottom.
      assert.equal(board.read32(bounds.sstack), STACK_CANARY_WORD, 'lowest word of the interrupt stack');
    });
  }

  test('an overwritten lowest word of the interrupt stack is reported first', () => {
    const board = bootToScenes();
    board.write32('_sstack', 0);
    const output = outputFrom(board);
    sendScene(board, 't');
    runToLockup(board);

    const text = output();
    const pc = reportedPc(text);
    assertLockupOutput(
      text,
      '\nISR stack overflowed\n' +
        contextLines({ ...SCENE_REGISTERS, pc, psr: scenePsr(0) }) +
        'Misc\nEXC_RET: 0xfffffffd\nActive thread: 1 "main"\n' +
        debuggerHint(pc) +
        HARD_FAULT_END,
    );
  });

  test('an overwritten lowest word and a corrupted stack pointer give the short report', () => {
    const board = bootToScenes();
    board.write32('_sstack', 0);
    const output = outputFrom(board);
    sendScene(board, 't');
    runToFaultEntry(board);
    board.setReg('msp', board.symbol('_sstack') + 0x100);
    runToLockup(board);
    assertLockupOutput(output(), '\nISR stack overflowed\n' + shortReport(0xfffffffd) + HARD_FAULT_END);
  });
});

describe('panics inside handlers', () => {
  test('a panic in a thread continues into the fault report of its breakpoint, then locks up', () => {
    const board = bootToScenes();
    const output = outputFrom(board);
    sendScene(board, 'p');
    runToLockup(board);

    const [addressLine, ...lines] = output().split('\n');
    assert.match(addressLine, /^[0-9a-f]+$/, 'address of the failed assertion');
    const text = lines.join('\n');
    const pc = reportedPc(text);
    const panicArch = board.symbol('panic_arch') & ~1;
    assert.ok(pc > panicArch && pc < panicArch + 0x40, `pc ${hex8(pc)} is not in panic_arch`);
    assert.equal(halfwordAt(board, pc), BKPT_0, 'pc does not point at the breakpoint');

    // One panic report; the second panic adds only its exception line.
    assertLockupOutput(
      text,
      panicReport('FAILED ASSERTION.') +
        registerBlock(text, { pc }) +
        'Misc\nEXC_RET: 0xfffffffd\nActive thread: 1 "main"\n' +
        debuggerHint(pc) +
        'Inside isr -13\n',
    );
  });

  test('an NMI panics and locks up in its own breakpoint', () => {
    const board = bootToScenes();
    const output = outputFrom(board);
    board.raiseNmi();
    runToLockup(board);
    assertLockupOutput(output(), panicReport('NMI HANDLER') + 'Inside isr -14\n');
  });

  // An unexpected interrupt panics; its breakpoint then escalates to a hard
  // fault inside that handler, which ends in the second panic's line.
  const unexpected = [
    { name: 'software line 26', line: 26 },
    { name: 'software line 31', line: 31 },
    { name: 'PWM wrap, a line without a driver', line: 4 },
    { name: 'SysTick', exception: 15 },
  ];
  for (const { name, line, exception = 16 + line } of unexpected) {
    test(`an unexpected interrupt (${name}) ends in the default handler`, () => {
      const board = bootToScenes();
      const output = outputFrom(board);
      if (line === undefined) {
        board.write32(SCB_ICSR, ICSR_PENDSTSET);
      } else {
        board.write32(NVIC_ISER, 1 << line);
        board.pendIrq(line);
      }
      const msp = runToFaultEntry(board);
      runToLockup(board);

      const text = output();
      const number = exception - 16;
      const head = panicReport('DUMMY HANDLER') + `Inside isr ${number}\n`;
      const sstack = board.symbol('_sstack');
      if (msp <= sstack + REPORT_STACK_RESERVE) {
        // The panic's own printing has used up the interrupt stack's reserve.
        assertLockupOutput(text, head + shortReport(0xfffffff1) + 'Inside isr -13\n');
        return;
      }
      const pc = reportedPc(text);
      assert.equal(halfwordAt(board, pc), BKPT_0, 'the fault is the breakpoint in panic_arch');
      assertLockupOutput(
        text,
        head +
          registerBlock(text, { pc }) +
          `Misc\nEXC_RET: 0xfffffff1\nHard fault occurred in ISR number ${number}\n` +
          debuggerHint(pc) +
          checkOverflowLine(text, msp, sstack) +
          'Inside isr -13\n',
      );
    });
  }
});

describe('interrupt stack left on panic and fault paths', () => {
  // Every path runs to the lockup that ends it without a debugger, nested
  // exceptions included; what the deepest point leaves of the 512-byte
  // interrupt stack is read from the paint.
  const MIN_LEFT = 128;
  const FRAME_WORDS = 8;
  const cases = [
    { name: 'failed assertion in a thread, then its breakpoint\'s fault report', start: (b) => sendScene(b, 'p') },
    { name: 'fault in a thread, the report entered one doubleword above its reserve',
      start: (b) => {
        sendScene(b, 't');
        runToFaultEntry(b);
        b.setReg('msp', b.symbol('_sstack') + REPORT_STACK_RESERVE + 8);
      },
      paintAfterStart: true },
    { name: 'fault inside an interrupt handler', start: (b) => sendScene(b, 'i') },
    { name: 'fault inside an interrupt handler, the report entered one doubleword above its reserve',
      start: (b) => {
        sendScene(b, 'i');
        // The frame is on the main stack: move it down with the pointer.
        const from = runToFaultEntry(b) >>> 0;
        const to = b.symbol('_sstack') + REPORT_STACK_RESERVE + 8;
        b.writeBytes(to, b.readBytes(from, 4 * FRAME_WORDS));
        b.setReg('msp', to);
      },
      paintAfterStart: true },
    { name: 'unexpected interrupt', start: (b) => { b.write32(NVIC_ISER, 1 << 26); b.pendIrq(26); } },
    { name: 'NMI', start: (b) => b.raiseNmi() },
  ];
  for (const { name, start, paintAfterStart } of cases) {
    test(`${name}: at least ${MIN_LEFT} bytes left`, () => {
      const board = bootToScenes();
      let unused = paintAfterStart ? null : paintIsrStack(board);
      start(board);
      if (paintAfterStart) unused = paintIsrStack(board);
      runToLockup(board);
      const left = unused();
      assert.ok(left >= MIN_LEFT, `${left} bytes of the interrupt stack left`);
    });
  }
});
