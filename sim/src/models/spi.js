// SPI0 and SPI1 (their addresses, RESETS bits, NVIC lines and DREQs: wiring.js):
// ARM PL022 synchronous serial ports clocked by clk_peri, with 8-entry transmit
// and receive FIFOs of up to 16-bit frames.
//
// As master (SSPCR1.MS 0) with SSE set, each frame in the transmit FIFO is
// shifted out on TX while as many bits come in on RX, at the bit rate
// clk_peri / (CPSDVSR x (1 + SCR)); frames follow each other without a gap
// while the FIFO keeps data, so 256 bytes at 992 kHz (CPSDVSR 2, SCR 62 from
// 125 MHz) take 2.064 ms. Frame formats: Motorola SPI (SPO, SPH), TI
// synchronous serial (a one-clock frame pulse before each frame) and National
// Microwire (an 8-bit command out, one turnaround clock, DSS + 1 bits in).
//
// What comes in: with SSPCR1.LBM the transmitted bits themselves (internal
// loopback); else the attached device's answer (attach(): transfer(word, bits)
// and select(active)), else the level the RX pin shows at the start of the
// frame (a pad pull-down gives 0s), 0 while no pin carries RX.
//
// Interrupts (SSPRIS): TX while the transmit FIFO is half empty or less, RX
// while the receive FIFO is half full or more, RT when the receive FIFO holds
// data and 32 bit periods have passed without a frame, ROR when a frame comes
// into a full receive FIFO (it is lost). The NVIC line is SSPMIS != 0. DMA:
// DREQ_SPIn_TX while TXDMAE and the transmit FIFO is not full, DREQ_SPIn_RX
// while RXDMAE and the receive FIFO is not empty.
//
// Pins: GPIO function 1; in each group of four pins RX, CSn, SCK, TX, the
// groups alternating SPI0 (GPIO0-7, 16-23) and SPI1 (GPIO8-15, 24-29). CSn is
// low from the first frame until the transmit FIFO runs dry.
//
// Slave mode (MS 1): the outside master's frames come through slaveTransfer(),
// each taking the next word of the transmit FIFO (0 when it is empty) and
// putting the master's word into the receive FIFO; SOD leaves the port's TX
// undriven. A master port can be the outside master of a slave one:
// spi0.attach({ transfer: (word) => spi1.slaveTransfer(word) ?? 0 }).
//
// Not modelled: the CSn pulse between Motorola frames with SPH 0.

import { SerialController, ATOMIC_NORMAL } from './model.js';
import { FUNCSEL_SPI } from './io-bank0.js';
import { DRIVE_OE, DRIVE_OUT } from './pin-bank.js';
import { PinWave, attachShared } from './pin-wave.js';

const SSPCR0 = 0x000;
const SSPCR1 = 0x004;
const SSPDR = 0x008;
const SSPSR = 0x00c;
const SSPCPSR = 0x010;
const SSPIMSC = 0x014;
const SSPRIS = 0x018;
const SSPMIS = 0x01c;
const SSPICR = 0x020;
const SSPDMACR = 0x024;
const ID_FIRST = 0xfe0;
// SSPPERIPHID0-3 then SSPPCELLID0-3, one byte per word.
const ID_BYTES = [0x22, 0x10, 0x34, 0x00, 0x0d, 0xf0, 0x05, 0xb1];

export const SPI_REGISTERS = Object.freeze({ SSPCR0, SSPCR1, SSPDR, SSPSR, SSPCPSR, SSPIMSC, SSPRIS, SSPMIS, SSPICR, SSPDMACR });

const CR1_LBM = 1 << 0;
const CR1_SSE = 1 << 1;
const CR1_MS = 1 << 2;
const CR1_SOD = 1 << 3;

const SR_TFE = 1 << 0;
const SR_TNF = 1 << 1;
const SR_RNE = 1 << 2;
const SR_RFF = 1 << 3;
const SR_BSY = 1 << 4;

export const SPI_INT = Object.freeze({ ROR: 1 << 0, RT: 1 << 1, RX: 1 << 2, TX: 1 << 3 });

const FIFO_DEPTH = 8;
const TIMEOUT_BITS = 32;

const FRF_MOTOROLA = 0;
const FRF_TI = 1;
const FRF_MICROWIRE = 2;

const SIGNALS = ['rx', 'csn', 'sck', 'tx'];

/** { spi, signal } carried by `pin` under FUNCSEL 1: signal 'rx', 'csn', 'sck' or 'tx'. */
export function spiSignalOf(pin) {
  return { spi: (pin >> 3) & 1, signal: SIGNALS[pin & 3] };
}

// Bits of the pin wave.
const SCK = 1;
const TX = 2;
const CSN = 4;

export class Spi extends SerialController {
  /** @param {object} wiring  WIRING.spi0 or WIRING.spi1 (wiring.js) */
  constructor(board, wiring) {
    super(board, wiring);
    this.device = null;
    this.tx = [];
    this.rx = [];
    this.irqLevel = false;
    this.wave = new PinWave(CSN);
    this.frameAlarm = board.clock.createAlarm(() => this._frameDone());
    this.timeoutAlarm = board.clock.createAlarm(() => this._timedOut());
    board.onClockChange?.(() => this._startFrame());
    this.reset();
  }

  wire() {
    const { board } = this;
    attachShared(board, FUNCSEL_SPI, (pin) => board.models[`spi${spiSignalOf(pin).spi}`]);
  }

  reset() {
    this.frameAlarm.cancel();
    this.timeoutAlarm.cancel();
    this.cr0 = 0;
    this.cr1 = 0;
    this.cpsr = 0;
    this.imsc = 0;
    this.ris = 0; // ROR and RT; TX and RX follow the FIFO levels
    this.dmacr = 0;
    this.tx.length = 0;
    this.rx.length = 0;
    this.frame = null; // { rx, bits, end }
    this.selected = false;
    this.wave.reset();
    this._waveChanged(); // the lines back to idle on the pins
    this._update();
  }

  /**
   * The device on this port's bus: transfer(word, bits) gives the word it
   * shifts back for each frame; select(active) hears the port's chip select.
   * Null takes it off.
   */
  attach(device) {
    if (device !== null && typeof device?.transfer !== 'function') {
      throw new TypeError(`${this.name}.attach: give a device with transfer(word, bits) (and select(active)), or null`);
    }
    this.device = device;
    device?.connect?.(this.board);
    return device;
  }

  // ---- format and timing

  get _bits() {
    return Math.max(3, this.cr0 & 0xf) + 1;
  }

  get _frf() {
    return (this.cr0 >>> 4) & 3;
  }

  /** One bit period in ns, or null while the bit clock cannot run. */
  _bitNs() {
    const periHz = this.board.clocks?.periHz ?? 0;
    const cpsdvsr = this.cpsr;
    if (!periHz || cpsdvsr < 2) return null;
    return (cpsdvsr * (1 + ((this.cr0 >>> 8) & 0xff)) * 1e9) / periHz;
  }

  // ---- frames

  get _running() {
    return !this.held && (this.cr1 & (CR1_SSE | CR1_MS)) === CR1_SSE;
  }

  _startFrame() {
    if (this.frame || !this._running || this.tx.length === 0) return;
    const bitNs = this._bitNs();
    if (bitNs === null) return;
    const word = this.tx.shift();
    const bits = this._bits;
    const frf = this._frf;
    const now = this.board.clock.nanos;
    this.wave.prune(now);
    this.timeoutAlarm.cancel();
    if (!this.selected) {
      this.selected = true;
      this.device?.select?.(true);
    }
    let outBits = bits;
    let outWord = word;
    let clocks = bits;
    if (frf === FRF_MICROWIRE) {
      outBits = 8;
      outWord = word & 0xff;
      clocks = 8 + 1 + bits;
    }
    const rxWord = this._incoming(word, bits, outWord);
    this._drawFrame(now, bitNs, outWord, outBits, clocks, frf);
    const end = now + clocks * bitNs;
    this.frame = { rx: rxWord, end };
    this.frameAlarm.schedule(clocks * bitNs);
    this._update();
  }

  // The bits that come in during a frame.
  _incoming(word, bits, outWord) {
    const mask = (1 << bits) - 1;
    if (this.cr1 & CR1_LBM) {
      // Internal loopback: TX into RX (in Microwire the command goes out, nothing comes back but it).
      return (this._frf === FRF_MICROWIRE ? outWord : word) & mask;
    }
    if (this.device) return (this.device.transfer(word & mask, bits) ?? 0) & mask;
    const io = this.board.models?.ioBank0;
    if (!io?.pinsOfFunction) return 0;
    const rxPins = io.pinsOfFunction(FUNCSEL_SPI) & this._signalPins(0);
    if (!rxPins) return 0;
    const pin = 31 - Math.clz32(rxPins & -rxPins);
    return io.inputLevel(pin) ? mask : 0;
  }

  // SCK, TX and CSn over one frame. Motorola with SPH 0: each bit is set up
  // half a period before the edge that samples it; with SPH 1 the first edge
  // of each bit moves the data and the second samples it. TI: a frame pulse
  // on CSn over the first clock. Microwire: as Motorola SPH 0.
  _drawFrame(start, bitNs, outWord, outBits, clocks, frf) {
    const spo = frf === FRF_MOTOROLA && (this.cr0 >>> 6) & 1 ? SCK : 0;
    const sph = frf === FRF_MOTOROLA && (this.cr0 >>> 7) & 1;
    const half = bitNs / 2;
    const bitOf = (i) => (i < outBits && (outWord >>> (outBits - 1 - i)) & 1 ? TX : 0);
    for (let i = 0; i < clocks; i++) {
      const t = start + i * bitNs;
      const out = bitOf(i);
      if (frf === FRF_TI) {
        this.wave.put(t, (i === 0 ? CSN : 0) | SCK | out);
        this.wave.put(t + half, out);
      } else if (sph) {
        this.wave.put(t, (spo ^ SCK) | out);
        this.wave.put(t + half, spo | out);
      } else {
        this.wave.put(t, spo | out);
        this.wave.put(t + half, (spo ^ SCK) | out);
      }
    }
    this.wave.put(start + clocks * bitNs, spo | (this.wave.last.v & TX));
    this._waveChanged();
  }

  // CSn high (low for TI, whose frame pulse is high) and SCK at its idle level.
  _idleLines() {
    const frf = this._frf;
    if (frf === FRF_TI) return 0;
    return CSN | (frf === FRF_MOTOROLA && (this.cr0 >>> 6) & 1 ? SCK : 0);
  }

  _frameDone() {
    const frame = this.frame;
    this.frame = null;
    if (this.rx.length < FIFO_DEPTH) this.rx.push(frame.rx);
    else this.ris |= SPI_INT.ROR;
    if (this.tx.length && this._running) {
      this._startFrame();
    } else {
      this.wave.put(this.board.clock.nanos, this._idleLines() | (this.wave.last.v & TX));
      this.selected = false;
      this.device?.select?.(false);
      this._waveChanged();
    }
    const bitNs = this._bitNs();
    if (bitNs !== null && this.rx.length) this.timeoutAlarm.schedule(TIMEOUT_BITS * bitNs);
    this._update();
  }

  /**
   * An outside master clocks one frame of the port's frame size into this
   * port, a slave: returns the word shifted back, or null while the port is
   * not an enabled slave or SOD leaves its output undriven.
   */
  slaveTransfer(word) {
    if (this.held || (this.cr1 & (CR1_SSE | CR1_MS)) !== (CR1_SSE | CR1_MS)) return null;
    const mask = (1 << this._bits) - 1;
    const out = this.tx.length ? this.tx.shift() : 0;
    if (this.rx.length < FIFO_DEPTH) this.rx.push(word & mask);
    else this.ris |= SPI_INT.ROR;
    const bitNs = this._bitNs();
    if (bitNs !== null) this.timeoutAlarm.schedule(TIMEOUT_BITS * bitNs);
    this._update();
    return this.cr1 & CR1_SOD ? null : out & mask;
  }

  _timedOut() {
    if (this.rx.length === 0) return;
    this.ris |= SPI_INT.RT;
    this._update();
  }

  // ---- pins

  _signalPins(signal) {
    let pins = 0;
    for (let pin = signal; pin < 30; pin += 4) if (((pin >> 3) & 1) === this.index) pins |= 1 << pin;
    return pins >>> 0;
  }

  pinDrive(pin) {
    const v = this.wave.at(this.board.clock.nanos);
    switch (pin & 3) {
      case 1: return (v & CSN ? DRIVE_OUT : 0) | DRIVE_OE;
      case 2: return (v & SCK ? DRIVE_OUT : 0) | DRIVE_OE;
      case 3: return (v & TX ? DRIVE_OUT : 0) | DRIVE_OE;
      default: return 0; // RX is an input
    }
  }

  drivesOnItsOwn() {
    return this.wave.busyAfter(this.board.clock.nanos);
  }

  pinNextChange(pin, t) {
    const bit = [0, CSN, SCK, TX][pin & 3];
    return bit ? this.wave.nextAfter(t, bit) : Infinity;
  }

  _waveChanged() {
    const io = this.board.models?.ioBank0;
    if (!io?.functionChanged) return;
    io.functionChanged(FUNCSEL_SPI, this._signalPins(1) | this._signalPins(2) | this._signalPins(3));
    io.timetableChanged?.();
  }

  // ---- interrupts and DMA requests

  _rawStatus() {
    let ris = this.ris;
    if (this.tx.length <= FIFO_DEPTH / 2) ris |= SPI_INT.TX;
    if (this.rx.length >= FIFO_DEPTH / 2) ris |= SPI_INT.RX;
    return ris;
  }

  _update() {
    const level = (this._rawStatus() & this.imsc) !== 0;
    if (level !== this.irqLevel) {
      this.irqLevel = level;
      this.board.setIrq?.(this.irqLine, level);
    }
    const dreq = this.board.dreq;
    if (dreq) {
      dreq.set(this.dreqTx, (this.dmacr & 2) !== 0 && this.tx.length < FIFO_DEPTH);
      dreq.set(this.dreqRx, (this.dmacr & 1) !== 0 && this.rx.length > 0);
    }
  }

  _status() {
    let sr = 0;
    if (this.tx.length === 0) sr |= SR_TFE;
    if (this.tx.length < FIFO_DEPTH) sr |= SR_TNF;
    if (this.rx.length) sr |= SR_RNE;
    if (this.rx.length === FIFO_DEPTH) sr |= SR_RFF;
    if (this.frame || (this.tx.length && this._running)) sr |= SR_BSY;
    return sr;
  }

  _readData() {
    if (this.rx.length === 0) return 0;
    if (this.atomicType !== ATOMIC_NORMAL) return this.rx[0]; // an alias merge takes nothing
    const word = this.rx.shift();
    if (this.rx.length === 0) this.ris &= ~SPI_INT.RT;
    this._update();
    return word;
  }

  // ---- registers

  readUint32(offset) {
    switch (offset) {
      case SSPCR0: return this.cr0;
      case SSPCR1: return this.cr1;
      case SSPDR: return this._readData();
      case SSPSR: return this._status();
      case SSPCPSR: return this.cpsr;
      case SSPIMSC: return this.imsc;
      case SSPRIS: return this._rawStatus();
      case SSPMIS: return this._rawStatus() & this.imsc;
      case SSPICR: return 0;
      case SSPDMACR: return this.dmacr;
      default:
        if (offset >= ID_FIRST && !(offset & 3)) return ID_BYTES[(offset - ID_FIRST) >>> 2];
        return this.unimplemented(offset, 'read');
    }
  }

  writeUint32(offset, value) {
    switch (offset) {
      case SSPCR0:
        this.cr0 = value & 0xffff;
        break;
      case SSPCR1:
        this.cr1 = value & 0xf;
        this._startFrame();
        break;
      case SSPDR:
        // A write to a full FIFO is lost.
        if (this.tx.length < FIFO_DEPTH) this.tx.push(value & 0xffff);
        this._startFrame();
        break;
      case SSPCPSR:
        this.cpsr = value & 0xfe; // bit 0 reads 0: the divisor is even
        this._startFrame();
        break;
      case SSPIMSC:
        this.imsc = value & 0xf;
        break;
      case SSPICR:
        // Write 1 to clear, on the bits written (also through an alias).
        this.ris &= ~(this.rawWriteValue & (SPI_INT.ROR | SPI_INT.RT));
        break;
      case SSPDMACR:
        this.dmacr = value & 3;
        break;
      default:
        if (offset !== SSPSR && offset !== SSPRIS && offset !== SSPMIS && offset < ID_FIRST) this.unimplemented(offset, 'write');
        return;
    }
    this._update();
  }
}
