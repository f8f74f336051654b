// The cycle charges of the board (sim/src/cycle-charges.js), as the
// benchmark names them next to its figures; while a board has no such table,
// the exception costs its core extension applies.

import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const TABLE_URL = new URL('../sim/src/cycle-charges.js', import.meta.url);

/** [{ name, cycles, source, what }] from the board's table, and where it was read. */
export async function loadCharges() {
  if (existsSync(fileURLToPath(TABLE_URL))) {
    const { CYCLE_CHARGES } = await import(TABLE_URL.href);
    if (CYCLE_CHARGES && typeof CYCLE_CHARGES === 'object') {
      const charges = Object.entries(CYCLE_CHARGES).map(([name, c]) => ({
        name, cycles: c.cycles, source: c.source === 'TRM' ? 'Cortex-M0+ TRM' : 'our estimate', what: c.what ?? '',
      }));
      return { charges, origin: 'sim/src/cycle-charges.js' };
    }
  }
  const { ENTRY_CYCLES, RETURN_CYCLES } = await import('../sim/src/cpu/core.js');
  const charges = [
    { name: 'exceptionEntry', cycles: ENTRY_CYCLES, source: 'Cortex-M0+ TRM', what: 'exception entry' },
    { name: 'exceptionReturn', cycles: RETURN_CYCLES, source: 'our estimate', what: 'exception return' },
  ];
  return { charges, origin: 'sim/src/cpu/core.js; the board has no table of charges' };
}

export function describeCharge(c) {
  return `${c.name} ${c.cycles} (${c.source}): ${c.what}`;
}
