// The core's own state fields (cpu/core.js), listed once: power-on reset, saving
// and restoring around a debugger's call or an exception return that faults,
// and the tests that set up or compare cores all go through this list. A
// field added here is reset, saved and compared everywhere.
//
// The interrupt controller's fields (pending, enabled, priorities, VTOR,
// SHPR2/3) belong to the system control space model (models/ppb.js), which
// resets them itself; the cycle counter belongs to the clock.

/** [field, value at power-on] for the registers and the execution state. */
export const CORE_FIELDS = Object.freeze([
  ['N', false],
  ['Z', false],
  ['C', false],
  ['V', false],
  ['PM', false],
  ['SPSEL', 0],
  ['bankedSP', 0],
  ['currentMode', 0],
  ['IPSR', 0],
  ['nPRIV', false],
  ['waiting', false],
  ['eventRegistered', false],
]);

/** Registers r0..r15 at 0 and every field at its power-on value. */
export function resetCoreState(core) {
  core.registers.fill(0);
  for (const [field, value] of CORE_FIELDS) core[field] = value;
}

/** A copy of the registers and every field. */
export function saveCoreState(core) {
  const state = { registers: Uint32Array.from(core.registers) };
  for (const [field] of CORE_FIELDS) state[field] = core[field];
  return state;
}

/** Puts a saved state back; the interrupt state is looked at again before the next instruction. */
export function restoreCoreState(core, state) {
  core.registers.set(state.registers);
  for (const [field] of CORE_FIELDS) core[field] = state[field];
  core.interruptsUpdated = true;
}
