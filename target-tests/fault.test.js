// Fault handling on the emulated board: the hard-fault report, in a thread,
// in a handler, with a debugger, and with a short or unusable interrupt
// stack. The scenes come from the fault_cases image: one console command each
// (see its main.cpp). Panics inside handlers: fault_panic.test.js.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  IMAGE, LIMIT, STACK_CANARY_WORD, REPORT_STACK_RESERVE, UDF_0, BKPT_0, PANIC_HARD_FAULT, SCENE,
  SCENE_REGISTERS, scenePsr, hex8, HARD_FAULT_END, contextLines, debuggerHint, shortReport, reportedPc,
  bootToScenes, sendScene, outputFrom, runToFaultEntry, runToLockup, assertLockupOutput, registerBlock,
  halfwordAt, checkOverflowLine,
} from './fault_scenes.js';
import { bootBoard } from './support.js';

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
