// Flag-setting arithmetic and shifts of the ARMv6-M data-processing
// instructions, after the architecture's pseudo-code (AddWithCarry, Shift_C).
// The package's core gets some of them wrong, so our decoder uses these:
//
// - ADCS/SBCS: the package adds the carry to one operand first, so a carry
//   that takes that operand across 2^31 (ADCS r0, r1 with r0 = 0x7fffffff,
//   r1 = 0, C = 1) yields the wrong V;
// - shifts by a register: an amount of 0 must leave C alone (the package sets
//   it from bit 31 for LSRS, ASRS and RORS), and LSLS by 33..255 must clear C
//   (the package's shift count wraps and takes bit 31).
//
// Operands are unsigned 32-bit values; results are returned unsigned.

/** AddWithCarry(a, b, carry): sets N, Z, C, V. SBCS is a + NOT(b) + C. */
export function addWithCarry(core, a, b, carry) {
  const sum = a + b + carry; // exact: below 2^33
  const result = sum >>> 0;
  core.N = result >= 0x80000000;
  core.Z = result === 0;
  core.C = sum > 0xffffffff;
  core.V = (result | 0) !== (a | 0) + (b | 0) + carry;
  return result;
}

function setNZ(core, result) {
  core.N = result >= 0x80000000;
  core.Z = result === 0;
}

// The shift amount is the bottom byte of the register, 0..255.

export function lslRegister(core, value, amount) {
  let result = value;
  if (amount >= 33) {
    result = 0;
    core.C = false;
  } else if (amount === 32) {
    result = 0;
    core.C = (value & 1) === 1;
  } else if (amount > 0) {
    result = (value << amount) >>> 0;
    core.C = ((value >>> (32 - amount)) & 1) === 1;
  }
  setNZ(core, result);
  return result;
}

export function lsrRegister(core, value, amount) {
  let result = value;
  if (amount >= 33) {
    result = 0;
    core.C = false;
  } else if (amount === 32) {
    result = 0;
    core.C = value >= 0x80000000;
  } else if (amount > 0) {
    result = value >>> amount;
    core.C = ((value >>> (amount - 1)) & 1) === 1;
  }
  setNZ(core, result);
  return result;
}

export function asrRegister(core, value, amount) {
  let result = value;
  if (amount >= 32) {
    result = value >= 0x80000000 ? 0xffffffff : 0;
    core.C = value >= 0x80000000;
  } else if (amount > 0) {
    result = ((value | 0) >> amount) >>> 0;
    core.C = ((value >>> (amount - 1)) & 1) === 1;
  }
  setNZ(core, result);
  return result;
}

export function rorRegister(core, value, amount) {
  let result = value;
  if (amount > 0) {
    const n = amount & 31;
    result = ((value >>> n) | (value << (32 - n))) >>> 0;
    core.C = result >= 0x80000000; // a multiple of 32 leaves the value and takes C from bit 31
  }
  setNZ(core, result);
  return result;
}
