// Every cycle charge the board applies to the core, in one table. Each entry
// says where its figure comes from: 'TRM' (the Cortex-M0+ Technical Reference
// Manual's instruction timings and interrupt latency, at zero wait states) or
// 'estimate' (our own figure where no published one exists). The core (cpu/)
// applies every one of them ('by' says so, for the benchmark's report).
//
// N is the number of registers in the list, LR or PC included.

export const CYCLE_CHARGES = Object.freeze({
  // Exceptions (cpu/core.js)
  exceptionEntry: { cycles: 15, source: 'TRM', by: 'ours', what: 'exception entry: interrupt to first handler instruction' },
  exceptionReturn: {
    cycles: 12,
    source: 'estimate',
    by: 'ours',
    what: 'exception return: eight words unstacked and the pipeline refilled, about as much work as entry',
  },
  tailChain: {
    cycles: 7,
    source: 'estimate',
    by: 'ours',
    what: 'exception return straight into a pending exception: the entry without its eight stacking writes, no unstacking',
  },
  lateArrival: {
    cycles: 3,
    source: 'estimate',
    by: 'ours',
    what: 'a higher-priority exception arriving during the entry takes its stacking over: one more vector read and pipeline refill',
  },

  // Data processing, moves, compares, extends, reverses, MULS (single-cycle multiplier)
  dataProcessing: { cycles: 1, source: 'TRM', by: 'ours', what: 'ALU, shift, MOV, CMP, ADR, extend, reverse, MULS' },

  // Loads and stores
  memoryAccess: { cycles: 2, source: 'TRM', by: 'ours', what: 'LDR/STR of any width to memory (ROM, flash, SRAM)' },
  ioPortAccess: { cycles: 1, source: 'TRM', by: 'ours', what: 'LDR/STR to the single-cycle I/O port (SIO, 0xd0000000)' },
  apbLoad: { cycles: 4, source: 'estimate', by: 'ours', what: 'LDR across the APB bridge (0x4xxxxxxx): three wait states' },
  apbStore: { cycles: 5, source: 'estimate', by: 'ours', what: 'STR across the APB bridge (0x4xxxxxxx): four wait states' },
  loadStoreMultiple: { cycles: '1+N', source: 'TRM', by: 'ours', what: 'LDMIA, STMIA' },
  push: { cycles: '1+N', source: 'TRM', by: 'ours', what: 'PUSH, with or without LR' },
  pop: { cycles: '1+N', source: 'TRM', by: 'ours', what: 'POP without PC' },
  popPc: { cycles: '3+N', source: 'TRM', by: 'ours', what: 'POP with PC' },

  // Branches
  branchConditional: { cycles: '2 taken, 1 not', source: 'TRM', by: 'ours', what: 'B<cond>' },
  branch: { cycles: 2, source: 'TRM', by: 'ours', what: 'B, BX, BLX, MOV/ADD to PC' },
  branchLink: { cycles: 3, source: 'TRM', by: 'ours', what: 'BL' },

  // System instructions
  statusRegister: { cycles: 3, source: 'TRM', by: 'ours', what: 'MRS, MSR' },
  barrier: { cycles: 3, source: 'TRM', by: 'ours', what: 'DMB, DSB, ISB' },
  sleep: { cycles: 2, source: 'TRM', by: 'ours', what: 'WFI, WFE (the cycles before the core sleeps)' },
  hint: { cycles: 1, source: 'TRM', by: 'ours', what: 'NOP, SEV, YIELD, CPSIE, CPSID' },
  supervisorCall: { cycles: 1, source: 'estimate', by: 'ours', what: 'SVC itself, before the entry into SVCall' },
});

/** A charge's cycle count where it is a plain number. */
export const charge = (name) => CYCLE_CHARGES[name].cycles;

/** One line per charge, for the benchmark's report. */
export function describeCharges() {
  return Object.entries(CYCLE_CHARGES).map(
    ([name, c]) => `${name}: ${c.cycles} (${c.source === 'TRM' ? 'Cortex-M0+ TRM' : 'our estimate'}) - ${c.what}`,
  );
}
