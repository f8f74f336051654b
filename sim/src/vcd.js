// A value change dump (VCD, IEEE 1364) of the user pins, for GTKWave or
// PulseView: every change of GPIO0..29 with its emulated time, in
// picoseconds. Changes reach the file in time order: a block that applies
// what it drove a little late (pin-watch.js) has its changes sorted in among
// the others before they are written, so the file lags the run by HOLD_NS.

import fs from 'node:fs';

const PIN_COUNT = 30;
const HOLD_NS = 1e6; // changes younger than this may still be joined by earlier ones
const CHUNK = 1 << 16;

const code = (pin) => String.fromCharCode(33 + pin); // '!', '"', ...
const value = (level) => (level === null ? 'z' : String(level));

export class VcdWriter {
  /** Starts the dump of `board`'s pins into the file at `path` (throws if it cannot be written). */
  constructor(board, path) {
    this.board = board;
    this.fd = fs.openSync(path, 'w');
    this.out = '';
    this.pending = [];
    this.lastPs = 0;
    this.out += '$version kavu-sim $end\n$timescale 1ps $end\n$scope module pico $end\n';
    for (let pin = 0; pin < PIN_COUNT; pin++) this.out += `$var wire 1 ${code(pin)} GPIO${pin} $end\n`;
    this.out += '$upscope $end\n$enddefinitions $end\n';
    this.watchers = [];
    for (let pin = 0; pin < PIN_COUNT; pin++) {
      this.watchers.push(board.pinWatch(pin, (nanos, level) => this.pending.push({ nanos, pin, level })));
    }
    const startPs = Math.round(board.nanos * 1000);
    this.lastPs = startPs;
    this.out += `#${startPs}\n$dumpvars\n`;
    for (const w of this.watchers) this.out += `${value(w.level)}${code(w.pin)}\n`;
    this.out += '$end\n';
  }

  /** Writes the changes old enough that no earlier one can still come; all of them when `final`. */
  flush(final = false) {
    this.board.models.ioBank0.settle?.();
    const until = final ? Infinity : this.board.nanos - HOLD_NS;
    const pending = this.pending;
    if (pending.length) {
      pending.sort((a, b) => a.nanos - b.nanos);
      let n = 0;
      while (n < pending.length && pending[n].nanos <= until) {
        const { nanos, pin, level } = pending[n++];
        const ps = Math.max(this.lastPs, Math.round(nanos * 1000));
        if (ps !== this.lastPs) this.out += `#${ps}\n`;
        this.lastPs = ps;
        this.out += `${value(level)}${code(pin)}\n`;
        if (this.out.length > CHUNK) this._write();
      }
      pending.splice(0, n);
    }
    if (final) {
      const endPs = Math.max(this.lastPs, Math.round(this.board.nanos * 1000));
      if (endPs !== this.lastPs) this.out += `#${endPs}\n`;
    }
    this._write();
  }

  /** Writes the rest and closes the file. */
  close() {
    this.flush(true);
    for (const w of this.watchers) w.stop();
    fs.closeSync(this.fd);
  }

  _write() {
    if (this.out) fs.writeSync(this.fd, this.out);
    this.out = '';
  }
}
