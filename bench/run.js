#!/usr/bin/env node
// The benchmark: the kernel's latencies in emulated cycles at 125 MHz (min,
// median and max over the rounds), the flash of a minimal image and of the
// application, and the emulator's own speed against the package's bare core.
// It measures; it asserts nothing about the values.
//
//   node bench/run.js [--json] [--rounds N] [--speed-runs N] [--build-dir DIR]
//
// Exit codes: 0 every figure measured, 1 some figure could not be measured
// (stderr says which and why), 64 usage. `./kavu bench` builds the images first.

import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { measureSpeed } from '../sim/bench/bench.js';
import { describeCharge, loadCharges } from './charges.js';
import {
  CLOCK_HZ, measureAlarm, measureAlarmCold, measureHandlerSwitch, measureHandover, measureMasked, measureServiceAlarm, measureServiceWake, measureTime, summary,
} from './figures.js';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const MIN_ROUNDS = 16;
const SMALL_IMAGE = 'bench_small';
const ALARM_IMAGE = 'bench_alarm';
const SERVICES_IMAGE = 'bench_services';
const APPLICATION = 'periph_timer_periodic';

const FIGURES = [
  { key: 'switch', name: 'switch',
    meaning: "a thread's switch (thread_arch_switch, a call in thread mode; a block enters it past its test of the interrupt mask) -> the next thread's first instruction after its own switch returns (both directions of the hand-over; main to waiter stepped)" },
  { key: 'handlerSwitch', name: 'switch from a handler',
    meaning: "PendSV's first instruction -> the woken thread's first instruction, which had stored itself in its switch (alarm image, main spinning)" },
  { key: 'mutexWake', name: 'mutex wake',
    meaning: "main's mutex_unlock -> the woken, more important thread's first instruction after its lock returns" },
  { key: 'alarmBusy', name: 'alarm -> thread, busy',
    meaning: "the TIMER's alarm match -> the thread the callback's unlock wakes runs (its first instruction after the lock), while main spins" },
  { key: 'alarmIdleLast', name: 'alarm -> thread, idle, woken blocked last',
    meaning: 'the same with no thread runnable; the woken thread is the last one that blocked' },
  { key: 'alarmIdleOther', name: 'alarm -> thread, idle, another blocked last',
    meaning: 'the same with no thread runnable; another thread blocked after the woken one' },
  { key: 'alarmCallback', name: 'alarm -> callback',
    meaning: "the TIMER's alarm match -> the timer callback's first instruction, while main spins" },
  { key: 'alarmCallbackIdle', name: 'alarm -> callback, idle',
    meaning: 'the same with the core idle (the woken thread blocked last)' },
  { key: 'alarmCallbackPlain', name: 'alarm -> callback, no reset',
    meaning: "the same while main spins, for an alarm whose match does not reset the counter (the handler's two writes of the counter left out)" },
  { key: 'semaWake', name: 'semaphore post -> thread',
    meaning: "main's sema_post -> the woken, more important thread's first instruction after its sema_wait returns" },
  { key: 'msgWake', name: 'message send -> receiver',
    meaning: "main's msg_send -> the more important receiver's first instruction after its msg_receive returns" },
  { key: 'msgRoundTrip', name: 'send-and-reply round trip',
    meaning: "main's msg_send_receive -> main's first instruction after it returns with the reply of the more important receiver" },
  { key: 'mboxIsr', name: 'mailbox put from a handler -> thread, busy',
    meaning: "the kernel alarm's match -> a software timer's callback puts into a mailbox -> the reader's first instruction after mbox_get, while main spins" },
  { key: 'sleepEnds', name: 'sleep ends -> thread, busy',
    meaning: "the kernel alarm's match -> the sleeping thread's first instruction after ktimer_sleep_us, while main spins" },
  { key: 'pmutexWake', name: 'owned mutex unlock -> waiter',
    meaning: "main's pmutex_unlock (main inherited the waiter's priority) -> the waiter's first instruction after its pmutex_lock returns" },
  { key: 'flagsWake', name: 'thread flags set -> waiter',
    meaning: "main's thread_flags_set -> the more important waiter's first instruction after thread_flags_wait_any returns" },
  { key: 'tickless', name: 'alarms while asleep 1 s', unit: 'interrupts', untraced: true,
    meaning: "the kernel alarm's interrupts while the only thread sleeps one second (a ticking kernel would take one per tick)" },
  { key: 'drift', name: 'sleep-until drift, 10,000 periods', unit: 'µs', untraced: true,
    meaning: 'how much later the 10,000th period of ktimer_sleep_until (100 µs each) wakes than the first one' },
  { key: 'masked', name: 'longest masked window, 8 waiters', untraced: true,
    meaning: 'the longest stretch with interrupts masked, outside the idle wait, while eight waiters queue on an owned mutex with timeouts and it passes down the line' },
  { key: 'alarmCallbackCold', name: 'alarm -> callback, cold', untraced: true,
    meaning: "alarm -> callback after an XIP cache flush: its code and vector read from flash, each line read once by the SSI (quad continuous read, 56 cycles a line)" },
  { key: 'alarmBusyCold', name: 'alarm -> thread, busy, cold', untraced: true,
    meaning: 'alarm -> thread, busy, in the same round after the flush' },
];

// Which image and path give which figures (figure key: the run's sample field).
const MEASUREMENTS = [
  { image: SMALL_IMAGE, run: (elf, rounds, charges) => measureHandover(elf, rounds, charges),
    gives: { switch: 'switch', mutexWake: 'mutexWake' } },
  { image: ALARM_IMAGE, gives: { handlerSwitch: 'samples' },
    run: (elf, rounds, charges) => serviceRun(measureHandlerSwitch(elf, rounds, 'switch from a handler', charges)) },
  { image: ALARM_IMAGE, run: (elf, rounds, charges) => measureAlarm(elf, 'busy', rounds, 'alarm, busy', charges),
    gives: { alarmBusy: 'thread', alarmCallback: 'callback' } },
  { image: ALARM_IMAGE, run: (elf, rounds, charges) => measureAlarm(elf, 'idleLast', rounds, 'alarm, idle, woken blocked last', charges),
    gives: { alarmIdleLast: 'thread', alarmCallbackIdle: 'callback' } },
  { image: ALARM_IMAGE, run: (elf, rounds, charges) => measureAlarm(elf, 'idleOther', rounds, 'alarm, idle, another blocked last', charges),
    gives: { alarmIdleOther: 'thread' } },
  { image: ALARM_IMAGE, run: (elf, rounds, charges) => measureAlarm(elf, 'busyPlain', rounds, 'alarm, no reset', charges),
    gives: { alarmCallbackPlain: 'callback' } },
  ...[
    ['semaWake', { mode: 'sema', start: 'sema_post', wait: 'sema_wait', r0: 'bench_sema' }],
    ['msgWake', { mode: 'msg', start: 'msg_send', wait: 'msg_receive', r0: 'bench_msg' }],
    ['msgRoundTrip', { mode: 'rpc', start: 'msg_send_receive', r0: 'bench_msg', roundTrip: true }],
    ['pmutexWake', { mode: 'pmutex', start: 'pmutex_unlock', wait: 'pmutex_lock', r0: 'bench_pmutex' }],
    ['flagsWake', { mode: 'flags', start: 'thread_flags_set', wait: 'thread_flags_wait_any', r0: 1 }],
  ].map(([key, path]) => ({
    image: SERVICES_IMAGE, gives: { [key]: 'samples' },
    run: (elf, rounds, charges) => serviceRun(measureServiceWake(elf, path, rounds, key, charges)),
  })),
  ...[
    ['mboxIsr', { mode: 'mboxIsr', wait: 'mbox_get', r0: 'bench_box' }],
    ['sleepEnds', { mode: 'sleep', wait: 'ktimer_sleep_us', r0: 200 }],
  ].map(([key, path]) => ({
    image: SERVICES_IMAGE, gives: { [key]: 'samples' },
    run: (elf, rounds, charges) => serviceRun(measureServiceAlarm(elf, path, rounds, key, charges)),
  })),
  { image: SERVICES_IMAGE, gives: { tickless: 'alarms', drift: 'drift' },
    run: (elf) => {
      const t = measureTime(elf, 'time');
      return { alarms: [t.alarms], drift: [t.drift], traces: {} };
    } },
  { image: ALARM_IMAGE, gives: { alarmCallbackCold: 'callback', alarmBusyCold: 'thread' },
    run: (elf) => {
      const c = measureAlarmCold(elf, 'alarm, cold');
      return { callback: [c.callback], thread: [c.thread], traces: {} };
    } },
  { image: SERVICES_IMAGE, gives: { masked: 'masked' },
    run: (elf, rounds) => {
      const m = measureMasked(elf, Math.min(rounds, 4), 'masked window');
      return { masked: [m.longest], traces: {}, where: m.where };
    } },
];

function serviceRun({ samples, trace }) {
  return { samples, traces: { samples: trace } };
}

const SIZES = [
  { key: 'small', name: 'size, small', image: SMALL_IMAGE,
    meaning: 'an image with two threads, a mutex and a string written by print_str, no printf' },
  { key: 'application', name: 'size, application', image: APPLICATION, meaning: 'the application' },
  { key: 'smallRelease', name: 'size, small, release', image: SMALL_IMAGE, release: true,
    meaning: 'the small image in the release form (./kavu build --release): no assertions, a one-line fault report' },
];

function usage(message) {
  process.stderr.write(`bench: ${message}\nusage: node bench/run.js [--json] [--rounds N (>= ${MIN_ROUNDS})] [--speed-runs N] [--build-dir DIR] [--release-build-dir DIR]\n`);
  process.exit(64);
}

function parseArgs(argv) {
  const options = { json: false, rounds: 25, speedRuns: 7, buildDir: process.env.KAVU_BUILD_DIR ?? join(ROOT, 'build', 'fw'), releaseDir: null };
  const number = (name, value, least) => {
    const n = Number(value);
    if (!Number.isInteger(n) || n < least) usage(`${name} needs a whole number of at least ${least}, not ${JSON.stringify(value)}`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--json') options.json = true;
    else if (arg === '--rounds') options.rounds = number(arg, argv[++i], MIN_ROUNDS);
    else if (arg === '--speed-runs') options.speedRuns = number(arg, argv[++i], 0);
    else if (arg === '--build-dir') {
      if (argv[i + 1] === undefined) usage('--build-dir needs a directory');
      options.buildDir = resolve(argv[++i]);
    } else if (arg === '--release-build-dir') {
      if (argv[i + 1] === undefined) usage('--release-build-dir needs a directory');
      options.releaseDir = resolve(argv[++i]);
    } else if (arg === '-h' || arg === '--help') {
      process.stdout.write('usage: node bench/run.js [--json] [--rounds N] [--speed-runs N] [--build-dir DIR] [--release-build-dir DIR]\n');
      process.exit(0);
    } else usage(`unknown option ${arg}`);
  }
  // the release form's build beside the debug one, when it was built
  options.releaseDir ??= `${options.buildDir}-release`;
  return options;
}

function imagePath(buildDir, name) {
  const elf = join(buildDir, `${name}.elf`);
  if (!existsSync(elf)) throw new Error(`${elf} is missing: build the images with ./kavu build`);
  return elf;
}

/** The build's size line of one image, from the build's own size report. */
function sizeOf(buildDir, name) {
  const elf = imagePath(buildDir, name);
  const cacheFile = join(buildDir, 'CMakeCache.txt');
  const cache = existsSync(cacheFile) ? readFileSync(cacheFile, 'latin1') : '';
  const nm = /^CMAKE_NM:FILEPATH=(.*)$/m.exec(cache)?.[1];
  if (!nm) throw new Error(`${cacheFile} names no CMAKE_NM: configure the build with ./kavu build`);
  const report = spawnSync('cmake', [`-DNM=${nm}`, `-DELF=${elf}`, `-DNAME=${name}`,
    '-P', join(ROOT, 'cmake', 'kavu_size_report.cmake')], { encoding: 'latin1' });
  const output = `${report.stdout ?? ''}${report.stderr ?? ''}`;
  const line = output.split('\n').find((l) => l.startsWith(`${name}: flash `));
  if (report.status !== 0 || !line) throw new Error(`the size report of ${name} failed: ${output.trim() || report.error?.message}`);
  const [, flash, ram] = /flash (\d+) B.*RAM (\d+) B/.exec(line);
  return { line, flash: Number(flash), ram: Number(ram) };
}

/** `git describe` of the tree the images were built from, or null outside a checkout. */
function version() {
  const git = spawnSync('git', ['-C', ROOT, 'describe', '--always', '--dirty'], { encoding: 'utf8' });
  return git.status === 0 ? git.stdout.trim() : null;
}

// { key: { samples, trace } } of every figure measured; failures appended.
function measureFigures(options, charges, failures) {
  const results = {};
  for (const m of MEASUREMENTS) {
    try {
      const run = m.run(imagePath(options.buildDir, m.image), options.rounds, charges);
      for (const [key, field] of Object.entries(m.gives)) results[key] = { samples: run[field], trace: run.traces[field] };
    } catch (e) {
      for (const key of Object.keys(m.gives)) failures.push({ figure: FIGURES.find((f) => f.key === key).name, why: e.message });
    }
  }
  return results;
}

const us = (cycles) => (cycles / (CLOCK_HZ / 1e6)).toFixed(2);

// Items joined by ", " into lines of at most `width` characters.
function wrap(items, indent, width = 100) {
  const lines = [];
  let line = '';
  for (const [i, item] of items.entries()) {
    const piece = i < items.length - 1 ? `${item},` : item;
    if (line && line.length + 1 + piece.length > width) {
      lines.push(line);
      line = '';
    }
    line = line ? `${line} ${piece}` : `${indent}${piece}`;
  }
  if (line) lines.push(line);
  return lines;
}

function printTable(report) {
  const out = [];
  const width = Math.max(...report.figures.map((f) => f.name.length), ...report.sizes.map((s) => s.name.length));
  const cell = (v) => String(v).padStart(7);
  const tree = report.version ? ` of ${report.version}` : '';
  out.push(`KAVU benchmark${tree}: emulated cycles at ${CLOCK_HZ / 1e6} MHz, ${report.rounds} rounds per figure`);
  out.push(`${'figure'.padEnd(width)}     min  median     max  median µs`);
  for (const f of report.figures) {
    const inUs = f.unit === 'cycles' ? us(f.median).padStart(10) : `  (${f.unit})`;
    out.push(`${f.name.padEnd(width)} ${cell(f.min)} ${cell(f.median)} ${cell(f.max)} ${inUs}`);
  }
  for (const s of report.sizes) out.push(`${s.name.padEnd(width)} flash ${s.flash} B, RAM ${s.ram} B (${s.image})`);
  out.push('');
  out.push("What each figure spans, and the board's cycle charges on its path in one round stepped");
  out.push('(charge: times taken, cycles in all):');
  for (const f of report.figures) {
    const t = f.stepped;
    if (!t) {
      out.push(`  ${f.name}: ${f.meaning}`);
      continue;
    }
    const running = t.inProgress ? `, plus ${t.inProgress} of the instruction running at the match` : '';
    const unexplained = t.explained === t.cycles ? '' : `; the table accounts for ${t.explained} of them`;
    out.push(`  ${f.name}: ${f.meaning}`);
    out.push(`    ${t.cycles} cycles stepped${running}${unexplained}:`);
    out.push(...wrap(f.charges.map((c) => `${c.name} ${c.count}: ${c.cycles}`), '    '));
  }
  const named = new Set(report.figures.flatMap((f) => f.charges.map((c) => c.name)));
  out.push('');
  out.push(`Those charges (from ${report.chargesFrom}):`);
  for (const c of report.charges.filter((c) => named.has(c.name))) out.push(`  ${describeCharge(c)}`);
  out.push('');
  out.push('Size lines of the build:');
  for (const s of report.sizes) out.push(`  ${s.line}${s.name.endsWith('release') ? ' (release)' : ''}`);
  if (report.speed) {
    const { boardMips, bareMips, runs, ratio } = report.speed;
    out.push('');
    out.push(`Emulator speed (medians of ${runs} alternating run${runs === 1 ? '' : 's'} in this process, by processor time):`);
    out.push(`  whole board ${boardMips.toFixed(1)} million instructions/s, bare package core ${bareMips.toFixed(1)}: ratio ${ratio.toFixed(2)}`);
  }
  process.stdout.write(`${out.join('\n')}\n`);
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const failures = [];
  const { charges, origin } = await loadCharges();
  // The speed first: the engine compiles the core's decoder for its board
  // alone only while no other board has made one, so after the figures'
  // boards it would measure the engine's second-best code.
  let speed = null;
  try {
    if (options.speedRuns > 0) speed = measureSpeed({ runs: options.speedRuns });
  } catch (e) {
    failures.push({ figure: 'emulator speed', why: e.message });
  }
  const measured = measureFigures(options, charges, failures);
  const figures = FIGURES.filter((f) => measured[f.key]).map((f) => {
    const { samples, trace } = measured[f.key];
    return {
      name: f.name, meaning: f.meaning, unit: f.unit ?? 'cycles', ...summary(samples), samples,
      stepped: trace ? { cycles: trace.cycles, explained: trace.explained, inProgress: trace.inProgress } : null,
      charges: trace ? trace.list() : [],
    };
  });
  const sizes = [];
  for (const s of SIZES) {
    const dir = s.release ? options.releaseDir : options.buildDir;
    if (s.release && !existsSync(join(dir, 'CMakeCache.txt'))) continue; // not built: ./kavu bench builds it
    try {
      sizes.push({ name: s.name, meaning: s.meaning, image: s.image, ...sizeOf(dir, s.image) });
    } catch (e) {
      failures.push({ figure: s.name, why: e.message });
    }
  }
  const report = { version: version(), clockHz: CLOCK_HZ, rounds: options.rounds, chargesFrom: origin, charges, figures, sizes, speed, failures };
  if (options.json) process.stdout.write(`${JSON.stringify(report, null, 2)}\n`);
  else printTable(report);
  for (const f of failures) process.stderr.write(`bench: ${f.figure} could not be measured: ${f.why}\n`);
  process.exitCode = failures.length ? 1 : 0;
}

await main();
