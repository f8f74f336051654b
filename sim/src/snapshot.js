// Snapshot and restore of a whole object graph in memory, in place.
//
// A snapshot records every object reachable from the root at that moment:
// the value of each own data property, the elements of arrays, the entries of
// maps and sets, and the bytes of every ArrayBuffer behind a typed array or
// DataView. Restoring writes all of it back into the very same objects, so
// every reference between them (a model's alarm, the clock's alarm list, a
// FIFO's array) stays valid, and objects created since are simply dropped.
// Functions are kept as values and not looked into; state must therefore
// live in properties, never only in a closure. Objects of the host (streams,
// event emitters) and those named in `skip` are kept as values, untouched.

import { EventEmitter } from 'node:events';

const OPAQUE = [EventEmitter, Promise, WeakMap, WeakSet, WeakRef];

function isOpaque(value) {
  return OPAQUE.some((type) => value instanceof type);
}

/**
 * Records the graph below `root`.
 * @param {object} root
 * @param {Set<object>} skip  objects kept as references and never looked into or restored
 * @returns {object} an opaque snapshot for restoreGraph
 */
export function snapshotGraph(root, skip = new Set()) {
  const objects = []; // [object, kind, saved]
  const seen = new Set(skip);
  const pending = [root];
  const visit = (value) => {
    if (value === null || (typeof value !== 'object' && typeof value !== 'function')) return;
    if (typeof value === 'function' || seen.has(value)) return;
    pending.push(value);
  };
  while (pending.length) {
    const object = pending.pop();
    if (seen.has(object)) continue;
    seen.add(object);
    if (isOpaque(object) || Object.isFrozen(object)) continue;
    if (ArrayBuffer.isView(object)) {
      visit(object.buffer);
    } else if (object instanceof ArrayBuffer) {
      objects.push([object, 'buffer', new Uint8Array(object).slice()]);
    } else if (Array.isArray(object)) {
      objects.push([object, 'array', object.slice()]);
      object.forEach(visit);
    } else if (object instanceof Map) {
      const entries = [...object.entries()];
      objects.push([object, 'map', entries]);
      for (const [k, v] of entries) {
        visit(k);
        visit(v);
      }
    } else if (object instanceof Set) {
      const values = [...object];
      objects.push([object, 'set', values]);
      values.forEach(visit);
    } else {
      const saved = [];
      for (const key of Object.getOwnPropertyNames(object)) {
        const d = Object.getOwnPropertyDescriptor(object, key);
        if (!('value' in d) || !d.writable) continue;
        saved.push(key, d.value);
        visit(d.value);
      }
      objects.push([object, 'object', saved]);
    }
  }
  return { objects };
}

// Properties added since the snapshot go (data properties only: the others were never recorded).
function dropAdded(object, saved) {
  const keep = new Set(saved.filter((_, i) => i % 2 === 0));
  for (const key of Object.getOwnPropertyNames(object)) {
    const d = Object.getOwnPropertyDescriptor(object, key);
    if (!keep.has(key) && 'value' in d && d.writable && d.configurable) delete object[key];
  }
}

/** Puts every object recorded by snapshotGraph back as it was. */
export function restoreGraph(snapshot) {
  for (const [object, kind, saved] of snapshot.objects) {
    switch (kind) {
      case 'buffer':
        new Uint8Array(object).set(saved);
        break;
      case 'array':
        object.length = saved.length;
        for (let i = 0; i < saved.length; i++) object[i] = saved[i];
        break;
      case 'map':
        object.clear();
        for (const [k, v] of saved) object.set(k, v);
        break;
      case 'set':
        object.clear();
        for (const v of saved) object.add(v);
        break;
      default: {
        for (let i = 0; i < saved.length; i += 2) object[saved[i]] = saved[i + 1];
        if (Object.getOwnPropertyNames(object).length !== saved.length / 2) dropAdded(object, saved);
      }
    }
  }
}
