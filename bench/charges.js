// The cycle charges of the board that the benchmark's figures include: taken
// from the board's own table (sim/src/cycle-charges.js) when it has one, else
// from the exception costs the core extension applies. Each figure names the
// kinds of charge on its path, so a reader sees which figures move when the
// board's cycle model changes.

import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { ENTRY_CYCLES, RETURN_CYCLES } from '../sim/src/core-ext.js';

const TABLE_URL = new URL('../sim/src/cycle-charges.js', import.meta.url);

// Kinds of charge, recognised by the name and text of a table entry.
export const KINDS = {
  entry: /entry/i,
  return: /return|unstack/i,
  tailChain: /tail/i,
  lateArrival: /late/i,
  pushPop: /push|pop/i,
  apb: /apb|peripheral/i,
  sleep: /wfi|sleep|wake/i,
};

const FALLBACK = [
  { name: 'exception entry', cycles: ENTRY_CYCLES, source: 'Cortex-M0+ TRM (zero wait states)' },
  { name: 'exception return', cycles: RETURN_CYCLES, source: 'our estimate' },
  { name: 'tail-chaining', cycles: null, source: 'no charge of its own: a full exception return, then an entry' },
  { name: 'PUSH with LR / POP with PC', cycles: null, source: "the package core's instruction timing" },
];

function entryOf(name, value) {
  if (typeof value === 'number') return { name, cycles: value, source: '' };
  if (!value || typeof value !== 'object') return null;
  const cycles = [value.cycles, value.value, value.charge].find((v) => typeof v === 'number') ?? null;
  const source = [value.source, value.from, value.basis, value.origin, value.note].find((v) => typeof v === 'string') ?? '';
  const label = typeof value.name === 'string' ? value.name : typeof value.label === 'string' ? value.label : name;
  const text = typeof value.description === 'string' ? value.description : '';
  return { name: label, cycles, source, text };
}

/** Normalises the board's table, whatever container it comes in: [{ name, cycles, source }]. */
export function normalise(table) {
  if (Array.isArray(table)) return table.map((v, i) => entryOf(v?.name ?? String(i), v)).filter(Boolean);
  if (table && typeof table === 'object') {
    return Object.entries(table).map(([k, v]) => entryOf(k, v)).filter(Boolean);
  }
  return [];
}

/** { charges, origin }: the board's charges and where they were read. */
export async function loadCharges() {
  if (existsSync(fileURLToPath(TABLE_URL))) {
    const module = await import(TABLE_URL.href);
    const candidates = [module.default, ...Object.values(module)];
    for (const table of candidates) {
      const charges = normalise(table).filter((c) => c.cycles !== null);
      if (charges.length) return { charges, origin: 'sim/src/cycle-charges.js' };
    }
  }
  return { charges: FALLBACK, origin: 'sim/src/core-ext.js; the board has no table of charges yet' };
}

/** The charges of `kinds` (keys of KINDS), in table order. */
export function chargesOf(charges, kinds) {
  return charges.filter((c) => kinds.some((k) => KINDS[k].test(`${c.name} ${c.text ?? ''}`)));
}

export function describeCharge(c) {
  const value = c.cycles === null ? '' : ` ${c.cycles}`;
  return `${c.name}${value}${c.source ? ` (${c.source})` : ''}`;
}
