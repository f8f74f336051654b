// Sleep and wake-up of the Cortex-M0+ (ARMv6-M): WFI with PRIMASK and
// priorities, WFE with the event register and SEVONPEND.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { NVIC_IPR0, SCR, COUNTER, COUNTING_HANDLER, boardFor, enableLines } from './exceptions-fixture.js';

describe('WFI and PRIMASK', () => {
  const program = `
.thumb_func
main:
  ${enableLines(1 << 26)}
  cpsid i
.global sleep_here
sleep_here:
  wfi
.global woke
woke:
  cpsie i
.global unmasked
unmasked:
  nop
.global done
done:
  wfi
  b done
  .ltorg
${COUNTING_HANDLER}`;

  it('an interrupt pending while masked ends WFI without being taken; clearing PRIMASK takes it', () => {
    const board = boardFor(program);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'idle');
    assert.equal(board.reg('pc'), board.symbol('woke'), 'asleep in the WFI');
    board.pendIrq(26);
    const reached = board.runUntil({ symbol: 'unmasked' }, { timeoutUs: 1000 });
    assert.equal(reached.reason, 'symbol');
    assert.equal(board.read32(COUNTER), 0, 'no handler ran while PRIMASK was set');
    assert.equal(board.runUntil({ symbol: 'irq_handler' }, { timeoutUs: 1000 }).reason, 'symbol');
    assert.equal(board.read32(board.reg('msp') + 24), board.symbol('unmasked'), 'taken right after CPSIE');
  });

  it('a pending interrupt that is not enabled does not end WFI', () => {
    const board = boardFor(program);
    board.runUntil({ idle: true }, { timeoutUs: 1000 });
    board.pendIrq(27);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'idle');
    assert.equal(board.reg('pc'), board.symbol('woke'));
  });

  it('a pending interrupt of a priority the running handler masks does not end WFI', () => {
    // SVCall at priority 0 sleeps; line 26 at priority 2 cannot preempt it.
    const board = boardFor(`
.thumb_func
main:
  ${enableLines(1 << 26)}
  ldr r0, =${NVIC_IPR0 + 24}
  ldr r1, =0x00800000
  str r1, [r0]
  svc #0
  b .
.thumb_func
.global svc_handler
svc_handler:
  wfi
.global svc_woke
svc_woke:
  b svc_woke
  .ltorg
${COUNTING_HANDLER}`);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'idle');
    board.pendIrq(26);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'idle');
    board.raiseNmi();
    assert.equal(board.runUntil({ symbol: 'nmi_handler' }, { timeoutUs: 1000 }).reason, 'symbol', 'NMI still wakes it');
  });
});

describe('WFE and the event register', () => {
  const program = `
.thumb_func
main:
  ldr r0, =${SCR}
  movs r1, #0x10          @ SEVONPEND
  str r1, [r0]
  cpsid i
  sev
  wfe                     @ consumes the event SEV set
.global second_wfe
second_wfe:
  wfe
.global after_wfe
after_wfe:
  b after_wfe
  .ltorg`;

  it('SEV makes the next WFE fall through; the one after sleeps', () => {
    const board = boardFor(program);
    assert.equal(board.runUntil({ idle: true }, { timeoutUs: 1000 }).reason, 'idle');
    assert.equal(board.reg('pc'), board.symbol('after_wfe'));
  });

  it('with SEVONPEND an interrupt becoming pending wakes WFE, enabled or not, masked or not', () => {
    const board = boardFor(program);
    board.runUntil({ idle: true }, { timeoutUs: 1000 });
    board.pendIrq(27); // never enabled
    assert.equal(board.runUntil({ symbol: 'after_wfe' }, { timeoutUs: 1000 }).reason, 'symbol');
  });
});
