// ADC: a 12-bit converter with a 3.3 V reference, a five-way input mux
// (AINSEL 0..3 on GPIO 26..29, 4 the temperature sensor), a four-entry result
// FIFO, DREQ_ADC, and the interrupt ADC_IRQ_FIFO. Its address, RESETS bit and
// NVIC line come from wiring.js.
//
// A conversion takes 96 cycles of clk_adc; it samples its input at its start.
// READY reads 1 while the ADC is enabled (CS.EN) and no conversion runs.
// START_ONCE starts one; START_MANY starts one after another, back to back,
// or, with DIV non-zero, one every 1 + INT + FRAC/256 cycles of clk_adc
// (never faster than one per 96 cycles). With RROBIN non-zero AINSEL moves, after
// each conversion, to the next input (in rising order, wrapping) whose RROBIN bit is set.
//
// The inputs come from outside the chip: setInput(channel, volts, atNanos)
// gives a timetable of voltages per input (0 V until the first entry), and
// setTemperature(celsius) the chip's temperature (27 C at power-on). The
// sensor reads 0.706 V at 27 C and falls by 1.721 mV per degree; with TS_EN
// clear it is off and reads 0 V. A result is round(V / 3.3 V * 4096),
// clamped to 0..4095. No conversion error is modelled (ERR stays 0).
//
// FIFO (FCS.EN): each result goes in (shifted right by 4 with FCS.SHIFT, with
// bit 15 the error flag when FCS.ERR); a result into a full FIFO is lost and
// sets OVER; a read of an empty FIFO reads 0 and sets UNDER. INTR.FIFO is
// high while LEVEL >= THRESH; DREQ_ADC while DREQ_EN is set and LEVEL > 0.

import { Model } from './model.js';
import { IrqRegisters } from './irq-registers.js';

export const ADC_GPIO_FIRST = 26;
const CONVERSION_CYCLES = 96;
const FIFO_DEPTH = 4;
const VREF = 3.3;
const TEMP_V27 = 0.706;
const TEMP_SLOPE = -0.001721;

const CS = 0x00;
const RESULT = 0x04;
const FCS = 0x08;
const FIFO = 0x0c;
const DIV = 0x10;
const INTR = 0x14;
const INTE = 0x18;
const INTF = 0x1c;
const INTS = 0x20;

const CS_EN = 1 << 0;
const CS_TS_EN = 1 << 1;
const CS_START_ONCE = 1 << 2;
const CS_START_MANY = 1 << 3;
const CS_READY = 1 << 8;
const CS_ERR_STICKY = 1 << 10;
const CS_WRITABLE = CS_EN | CS_TS_EN | CS_START_MANY | (7 << 12) | (0x1f << 16);

const FCS_EN = 1 << 0;
const FCS_SHIFT = 1 << 1;
const FCS_ERR = 1 << 2;
const FCS_DREQ_EN = 1 << 3;
const FCS_EMPTY = 1 << 8;
const FCS_FULL = 1 << 9;
const FCS_UNDER = 1 << 10;
const FCS_OVER = 1 << 11;
const FCS_WRITABLE = FCS_EN | FCS_SHIFT | FCS_ERR | FCS_DREQ_EN | (0xf << 24);

export class Adc extends Model {
  /** @param {{ name, base, resetBit, irqs: [number] }} wiring  ADC_IRQ_FIFO (wiring.js) */
  constructor(board, wiring) {
    super(board, wiring.name, wiring.resetBit, wiring.base);
    this.dreqFifo = wiring.dreq.fifo;
    this.inputs = [[], [], [], []]; // per GPIO input: [{ at, volts }] in time order
    this.temperature = 27;
    this.event = board.clock.createAlarm(() => this._converted());
    this.irq = new IrqRegisters(board, wiring.irqs[0], 1, () => this._intr());
    this.reset();
  }

  reset() {
    this.event.cancel();
    this.cs = 0;
    this.result = 0;
    this.fcs = 0;
    this.fifo = [];
    this.div = 0;
    this.irq.reset();
    this.busy = false;
    this.sample = 0;
    this.lastStart = -Infinity;
    this._update();
  }

  /** Input `channel` (0..3: GPIO 26..29) is at `volts` from emulated time `atNanos` on. */
  setInput(channel, volts, atNanos = this.board.clock.nanos) {
    if (!(channel >= 0 && channel < 4)) throw new RangeError(`ADC input ${channel} does not exist; inputs 0..3 are GPIO 26..29`);
    if (!Number.isFinite(volts)) throw new RangeError(`ADC input ${channel}: ${volts} is not a voltage`);
    const list = this.inputs[channel].filter((e) => e.at !== atNanos);
    list.push({ at: atNanos, volts });
    list.sort((a, b) => a.at - b.at);
    this.inputs[channel] = list;
  }

  /** The chip's temperature in degrees Celsius, from now on. */
  setTemperature(celsius) {
    if (!Number.isFinite(celsius)) throw new RangeError(`${celsius} is not a temperature`);
    this.temperature = celsius;
  }

  /** The voltage the mux gives for `channel` at emulated time `nanos`. */
  voltage(channel, nanos) {
    if (channel === 4) return this.cs & CS_TS_EN ? TEMP_V27 + TEMP_SLOPE * (this.temperature - 27) : 0;
    if (channel > 4) return 0; // AINSEL 5..7 select nothing
    let volts = 0;
    for (const e of this.inputs[channel]) if (e.at <= nanos) volts = e.volts;
    return volts;
  }

  static code(volts) {
    return Math.max(0, Math.min(4095, Math.round((volts / VREF) * 4096)));
  }

  get _clkNs() {
    const hz = this.board.clocks?.sourceHz('clk_adc') ?? 48e6;
    return hz > 0 ? 1e9 / hz : Infinity;
  }

  _start() {
    if (this.busy || !(this.cs & CS_EN)) return;
    const clk = this._clkNs;
    if (clk === Infinity) return; // no clk_adc: the conversion never ends
    const now = this.board.clock.nanos;
    let at = now;
    const period = this.div ? 1 + (this.div >>> 8) + (this.div & 0xff) / 256 : 0;
    if (this.cs & CS_START_MANY && period > CONVERSION_CYCLES && this.lastStart > -Infinity) {
      at = Math.max(now, this.lastStart + period * clk);
    }
    this.busy = true;
    this.lastStart = at;
    this.sample = Adc.code(this.voltage((this.cs >>> 12) & 7, at));
    this.event.scheduleAt(at + CONVERSION_CYCLES * clk);
  }

  _converted() {
    this.busy = false;
    this.result = this.sample;
    if (this.fcs & FCS_EN) {
      const value = this.fcs & FCS_SHIFT ? this.sample >>> 4 : this.sample;
      if (this.fifo.length < FIFO_DEPTH) this.fifo.push(value);
      else this.fcs |= FCS_OVER;
    }
    const rrobin = (this.cs >>> 16) & 0x1f;
    if (rrobin) {
      const ainsel = (this.cs >>> 12) & 7;
      for (let i = 1; i <= 5; i++) {
        const next = (ainsel + i) % 5;
        if (rrobin & (1 << next)) {
          this.cs = (this.cs & ~(7 << 12)) | (next << 12);
          break;
        }
      }
    }
    this._update();
    if (this.cs & CS_START_MANY) this._start();
  }

  _intr() {
    const thresh = (this.fcs >>> 24) & 0xf;
    return this.fifo.length >= thresh ? 1 : 0;
  }

  _update() {
    this.board.dreq?.set(this.dreqFifo, !this.held && (this.fcs & FCS_DREQ_EN) !== 0 && this.fifo.length > 0);
    this.irq.update();
  }

  readUint32(offset) {
    switch (offset) {
      case CS:
        return (this.cs | (this.cs & CS_EN && !this.busy ? CS_READY : 0)) >>> 0;
      case RESULT:
        return this.result;
      case FCS: {
        const n = this.fifo.length;
        return (this.fcs | (n === 0 ? FCS_EMPTY : 0) | (n === FIFO_DEPTH ? FCS_FULL : 0) | (n << 16)) >>> 0;
      }
      case FIFO: {
        if (this.atomicType !== 0) return this.fifo[0] ?? 0;
        if (this.fifo.length === 0) {
          this.fcs |= FCS_UNDER;
          return 0;
        }
        const value = this.fifo.shift();
        this._update();
        return value;
      }
      case DIV:
        return this.div;
      case INTR:
      case INTE:
      case INTF:
      case INTS:
        return this.irq.read((offset - INTR) >>> 2);
      default:
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    const raw = this.rawWriteValue;
    switch (offset) {
      case CS: {
        const sticky = this.cs & CS_ERR_STICKY & ~raw;
        this.cs = (value & CS_WRITABLE) | sticky;
        if (!(this.cs & CS_EN)) {
          this.event.cancel();
          this.busy = false;
        }
        if (value & (CS_START_ONCE | CS_START_MANY)) this._start();
        break;
      }
      case FCS:
        this.fcs = (value & FCS_WRITABLE) | (this.fcs & (FCS_UNDER | FCS_OVER) & ~raw);
        break;
      case DIV:
        this.div = value & 0xffffff;
        this.lastStart = -Infinity;
        break;
      case INTE:
      case INTF:
        this.irq.write((offset - INTR) >>> 2, value);
        break;
      case RESULT:
      case FIFO:
      case INTR:
      case INTS:
        break; // read-only
      default:
        this.unimplemented(offset, 'write');
        return;
    }
    this._update();
  }
}
