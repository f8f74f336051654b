// Panics inside handlers on the emulated board (NMI, interrupts without a
// handler, a thread's panic going on into its breakpoint's fault report), and
// what every panic and fault path leaves of the interrupt stack. The scenes
// come from the fault_cases image (see its main.cpp).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { paintIsrStack } from './kernel_layout.js';
import {
  REPORT_STACK_RESERVE, NVIC_ISER, SCB_ICSR, ICSR_PENDSTSET, BKPT_0, hex8, panicReport, debuggerHint,
  shortReport, reportedPc, bootToScenes, sendScene, outputFrom, runToFaultEntry, runToLockup,
  assertLockupOutput, registerBlock, halfwordAt, checkOverflowLine,
} from './fault_scenes.js';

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
