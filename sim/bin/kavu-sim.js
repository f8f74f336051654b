#!/usr/bin/env node
// Runs a firmware image on the emulated Pico with this terminal, or a pipe, as
// the serial console on UART0. `kavu-sim --help` lists the options and exit codes.

import { main } from '../src/cli/main.js';
import { EXIT } from '../src/cli/options.js';

main().then(
  (code) => {
    process.exitCode = code;
  },
  (e) => {
    process.stderr.write(`kavu-sim: internal error: ${e.stack ?? e}\n`);
    process.exitCode = EXIT.error;
  },
);
