// One SIO interpolator (INTERP0 at SIO 0x080, INTERP1 at 0x0C0): two lanes,
// each taking an accumulator through a shift, a mask and an add.
//
// Lane n: its input is ACCUMn, or the other lane's accumulator with
// CROSS_INPUT. The input is shifted right by SHIFT (logical), then bits
// MASK_LSB..MASK_MSB are kept (none when MASK_LSB > MASK_MSB); with SIGNED the
// kept field is sign-extended from MASK_MSB. That shift-and-mask value plus
// BASEn is the lane's result; with ADD_RAW the input itself is added instead.
// The FULL result is BASE2 plus both lanes' shift-and-mask values (ADD_RAW
// does not apply to it). FORCE_MSB is ORed into bits 29:28 of a lane's result
// as the processor reads it; the accumulators never see it.
//
// Registers (offsets within the interpolator): ACCUM0/1 0x00/0x04, BASE0/1/2
// 0x08-0x10, POP_LANE0/LANE1/FULL 0x14-0x1C, PEEK_LANE0/LANE1/FULL 0x20-0x28,
// CTRL_LANE0/1 0x2C/0x30, ACCUM0_ADD/ACCUM1_ADD 0x34/0x38, BASE_1AND0 0x3C;
// everything resets to 0. PEEK reads a result; POP reads it and then writes
// both lanes' results back: ACCUM0 takes lane 0's (lane 1's with lane 0's
// CROSS_RESULT), ACCUM1 lane 1's (lane 0's with lane 1's CROSS_RESULT).
// A debugger's read of a POP register pops too, as it would on a chip.
// ACCUMn_ADD adds the written value to ACCUMn; a read gives lane n's
// shift-and-mask value without BASEn. BASE_1AND0 writes its low half to
// BASE0 and its high half to BASE1, each sign-extended from bit 15 when that
// lane is SIGNED; it reads 0.
//
// BLEND (INTERP0 CTRL_LANE0 bit 21, INTERP0 only): alpha is the low 8 bits
// of lane 1's shift-and-mask value, a fraction 0..255/256. Lane 1's result is
// BASE0 + alpha * (BASE1 - BASE0) / 256, rounded down, the bases signed with
// lane 1's SIGNED; lane 0's result is alpha alone; FULL is BASE2 plus lane 0's
// shift-and-mask value only.
// CLAMP (INTERP1 CTRL_LANE0 bit 22, INTERP1 only): lane 0's result is its
// shift-and-mask value limited to BASE0..BASE1, compared signed with lane 0's
// SIGNED.
//
// CTRL_LANE0's read-only flags: OVERF0 (bit 23) / OVERF1 (24) are set while
// lane 0 / lane 1 loses set bits above MASK_MSB of its shifted input; OVERF
// (25) is their OR.
//
// Inferred, where the datasheet's words leave room:
// - SHIFT is taken as a logical shift, as the register description reads
//   (bits shifted out at the bottom do not come back at the top);
// - the raw value ADD_RAW adds is the lane's input after CROSS_INPUT;
// - OVERFn looks at the lane's own input (after CROSS_INPUT) shifted by its
//   SHIFT, and is computed from the registers as they are at the read;
// - the blend rounds down (an arithmetic shift of the product); lane 0's
//   result in blend mode still takes FORCE_MSB, and CLAMP ignores ADD_RAW;
// - results are combinational: PEEK and POP after a change of CTRL, BASE or
//   ACCUM show the new set-up at once (no pipeline delay).

const ACCUM0 = 0x00;
const ACCUM1 = 0x04;
const BASE0 = 0x08;
const BASE1 = 0x0c;
const BASE2 = 0x10;
const POP_LANE0 = 0x14;
const POP_LANE1 = 0x18;
const POP_FULL = 0x1c;
const PEEK_LANE0 = 0x20;
const PEEK_LANE1 = 0x24;
const PEEK_FULL = 0x28;
const CTRL_LANE0 = 0x2c;
const CTRL_LANE1 = 0x30;
const ACCUM0_ADD = 0x34;
const ACCUM1_ADD = 0x38;
const BASE_1AND0 = 0x3c;

export const CTRL_SIGNED = 1 << 15;
export const CTRL_CROSS_INPUT = 1 << 16;
export const CTRL_CROSS_RESULT = 1 << 17;
export const CTRL_ADD_RAW = 1 << 18;
export const CTRL_BLEND = 1 << 21;
export const CTRL_CLAMP = 1 << 22;
export const CTRL_OVERF0 = 1 << 23;
export const CTRL_OVERF1 = 1 << 24;
export const CTRL_OVERF = 1 << 25;
const CTRL_LANE_WRITABLE = 0x1fffff; // SHIFT..FORCE_MSB, bits 20:0

/** Shift right, keep MASK_LSB..MASK_MSB, sign-extend with SIGNED. */
function shiftMask(input, ctrl) {
  const shift = ctrl & 0x1f;
  const lsb = (ctrl >>> 5) & 0x1f;
  const msb = (ctrl >>> 10) & 0x1f;
  if (lsb > msb) return 0;
  const fieldMask = ((0xffffffff >>> (31 - msb)) & (0xffffffff << lsb)) >>> 0;
  let value = (input >>> shift) & fieldMask;
  if (ctrl & CTRL_SIGNED && (value >>> msb) & 1) value |= ~(0xffffffff >>> (31 - msb));
  return value >>> 0;
}

/** True if the shifted input has set bits above MASK_MSB. */
function overflows(input, ctrl) {
  const msb = (ctrl >>> 10) & 0x1f;
  return msb < 31 && (input >>> (ctrl & 0x1f)) >>> (msb + 1) !== 0;
}

function forceMsb(value, ctrl) {
  return (value | (((ctrl >>> 19) & 3) << 28)) >>> 0;
}

const signExtend16 = (half) => ((half << 16) >> 16) >>> 0;

export class Interpolator {
  /** @param {number} index 0 (with blend mode) or 1 (with clamp mode) */
  constructor(index) {
    this.index = index;
    this.ctrl0Writable = CTRL_LANE_WRITABLE | (index === 0 ? CTRL_BLEND : CTRL_CLAMP);
    this.reset();
  }

  reset() {
    this.accum0 = 0;
    this.accum1 = 0;
    this.base0 = 0;
    this.base1 = 0;
    this.base2 = 0;
    this.ctrl0 = 0;
    this.ctrl1 = 0;
  }

  _input0() {
    return this.ctrl0 & CTRL_CROSS_INPUT ? this.accum1 : this.accum0;
  }

  _input1() {
    return this.ctrl1 & CTRL_CROSS_INPUT ? this.accum0 : this.accum1;
  }

  /** [lane 0, lane 1, full] results before FORCE_MSB, as the accumulators take them. */
  results() {
    const in0 = this._input0();
    const in1 = this._input1();
    const sm0 = shiftMask(in0, this.ctrl0);
    const sm1 = shiftMask(in1, this.ctrl1);
    if (this.ctrl0 & CTRL_BLEND) {
      const alpha = sm1 & 0xff;
      const signed = (this.ctrl1 & CTRL_SIGNED) !== 0;
      const b0 = signed ? this.base0 | 0 : this.base0;
      const b1 = signed ? this.base1 | 0 : this.base1;
      const blended = b0 + Math.floor((alpha * (b1 - b0)) / 256);
      return [alpha, blended >>> 0, (this.base2 + sm0) >>> 0];
    }
    let lane0;
    if (this.ctrl0 & CTRL_CLAMP) {
      const signed = (this.ctrl0 & CTRL_SIGNED) !== 0;
      const v = signed ? sm0 | 0 : sm0;
      const lo = signed ? this.base0 | 0 : this.base0;
      const hi = signed ? this.base1 | 0 : this.base1;
      lane0 = (v < lo ? lo : v > hi ? hi : v) >>> 0;
    } else {
      lane0 = (this.base0 + (this.ctrl0 & CTRL_ADD_RAW ? in0 : sm0)) >>> 0;
    }
    const lane1 = (this.base1 + (this.ctrl1 & CTRL_ADD_RAW ? in1 : sm1)) >>> 0;
    return [lane0, lane1, (this.base2 + sm0 + sm1) >>> 0];
  }

  _ctrl0WithFlags() {
    let flags = 0;
    if (overflows(this._input0(), this.ctrl0)) flags |= CTRL_OVERF0 | CTRL_OVERF;
    if (overflows(this._input1(), this.ctrl1)) flags |= CTRL_OVERF1 | CTRL_OVERF;
    return (this.ctrl0 | flags) >>> 0;
  }

  // Result `which` (0 lane 0, 1 lane 1, 2 full) as the bus shows it.
  _peek(which, results) {
    if (which === 0) return forceMsb(results[0], this.ctrl0);
    if (which === 1) return forceMsb(results[1], this.ctrl1);
    return results[2];
  }

  _pop(which) {
    const results = this.results();
    this.accum0 = this.ctrl0 & CTRL_CROSS_RESULT ? results[1] : results[0];
    this.accum1 = this.ctrl1 & CTRL_CROSS_RESULT ? results[0] : results[1];
    return this._peek(which, results);
  }

  /** The register at `offset` (0x00..0x3C); undefined for an offset that is not one. */
  read(offset) {
    switch (offset) {
      case ACCUM0: return this.accum0;
      case ACCUM1: return this.accum1;
      case BASE0: return this.base0;
      case BASE1: return this.base1;
      case BASE2: return this.base2;
      case POP_LANE0: return this._pop(0);
      case POP_LANE1: return this._pop(1);
      case POP_FULL: return this._pop(2);
      case PEEK_LANE0: return this._peek(0, this.results());
      case PEEK_LANE1: return this._peek(1, this.results());
      case PEEK_FULL: return this._peek(2, this.results());
      case CTRL_LANE0: return this._ctrl0WithFlags();
      case CTRL_LANE1: return this.ctrl1;
      case ACCUM0_ADD: return shiftMask(this._input0(), this.ctrl0);
      case ACCUM1_ADD: return shiftMask(this._input1(), this.ctrl1);
      case BASE_1AND0: return 0;
      default: return undefined;
    }
  }

  /** Writes the register at `offset`; false for an offset that is not one. */
  write(offset, value) {
    value >>>= 0;
    switch (offset) {
      case ACCUM0: this.accum0 = value; return true;
      case ACCUM1: this.accum1 = value; return true;
      case BASE0: this.base0 = value; return true;
      case BASE1: this.base1 = value; return true;
      case BASE2: this.base2 = value; return true;
      case CTRL_LANE0: this.ctrl0 = (value & this.ctrl0Writable) >>> 0; return true;
      case CTRL_LANE1: this.ctrl1 = value & CTRL_LANE_WRITABLE; return true;
      case ACCUM0_ADD: this.accum0 = (this.accum0 + value) >>> 0; return true;
      case ACCUM1_ADD: this.accum1 = (this.accum1 + value) >>> 0; return true;
      case BASE_1AND0: {
        const low = value & 0xffff;
        const high = value >>> 16;
        this.base0 = this.ctrl0 & CTRL_SIGNED ? signExtend16(low) : low;
        this.base1 = this.ctrl1 & CTRL_SIGNED ? signExtend16(high) : high;
        return true;
      }
      default:
        return offset >= POP_LANE0 && offset <= PEEK_FULL; // results are read-only
    }
  }
}
