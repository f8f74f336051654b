// The closing list of ./kavu test: every failed test with its stage, its name,
// the file (and line) where it failed and the start of its failure message,
// read from the stages' logs (ctest --output-on-failure, node's TAP reporter,
// compiler and CMake errors of the build stages).
//
//   node tools/test_report.mjs ROOT STAGE LOG [STAGE LOG]...
import { readFileSync } from 'node:fs';
import { relative, isAbsolute } from 'node:path';
import { pathToFileURL } from 'node:url';

const firstLine = (text) => (text ?? '').split('\n').map((l) => l.trim()).find((l) => l.length) ?? '';
const MESSAGE_LINES = 6; // of a node assertion's message: enough for actual and expected
const LINE_WIDTH = 160;
const bounded = (line) => (line.length > LINE_WIDTH ? `${line.slice(0, LINE_WIDTH - 3)}...` : line);

// "file:line[:col]" with the file relative to the source root when inside it
function place(root, file, line) {
  let path = file.replace(/^file:\/\//, '');
  if (isAbsolute(path)) {
    const inside = relative(root, path);
    if (!inside.startsWith('..')) path = inside;
  }
  return line ? `${path}:${line}` : path;
}

// A failure inside one ctest test's output: GoogleTest's "file:line: Failure",
// a sanitizer's report, or a fuzz target's mismatch.
function ctestFailure(root, lines) {
  for (let i = 0; i < lines.length; i++) {
    let m = /^(.+?):(\d+): Failure$/.exec(lines[i]);
    if (m) return { where: place(root, m[1], m[2]), message: lines.slice(i + 1, i + 4).map((l) => l.trim()).filter(Boolean).join(' ') };
    m = /^(.+?):(\d+):\d+: runtime error: (.*)$/.exec(lines[i]);
    if (m) return { where: place(root, m[1], m[2]), message: `runtime error: ${m[3]}` };
    m = /ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer): (.*)$/.exec(lines[i]);
    if (m) {
      // where: the sanitizer's summary line, else the first frame in our sources
      const rest = lines.slice(i);
      const summary = rest.map((l) => /^SUMMARY: \w+: \S+ (\/[^\s:]+):(\d+)/.exec(l)).find(Boolean);
      const frame = rest.map((l) => / in .*? (\/[^\s:]+):(\d+)(?::\d+)?$/.exec(l)).find((f) => f && f[1].startsWith(root));
      const at = summary ?? frame;
      // a fuzz target names the mismatch with its model before it aborts
      const detail = lines.find((l) => l.startsWith('mismatch ('));
      return { where: at ? place(root, at[1], at[2]) : '', message: detail ?? `${m[1]}: ${m[2]}` };
    }
  }
  const fallback = lines.find((l) => /error|fail|mismatch/i.test(l));
  return { where: '', message: (fallback ?? 'no failure message; see the log').trim() };
}

// ctest: " 5/92 Test  #5: Suite.Case ......***Failed  0.01 sec" then its output
function* ctestFailures(root, text) {
  const lines = text.split('\n');
  const header = /^\s*\d+\/\d+ Test\s+#\d+: (\S+) \.*\s*(\*\*\*\w+.*?|Exception: .*?|Not Run.*?)\s+[\d.]+ sec$/;
  const anyHeader = /^\s*\d+\/\d+ Test\s+#\d+: /;
  for (let i = 0; i < lines.length; i++) {
    const m = header.exec(lines[i]);
    if (!m) continue;
    let end = i + 1;
    while (end < lines.length && !anyHeader.test(lines[end]) && !/^\d+% tests passed/.test(lines[end])) end++;
    const { where, message } = ctestFailure(root, lines.slice(i + 1, end));
    yield { name: m[1], where, message: message || m[2].replace(/^\*+/, '') };
  }
}

// The line of the failing assertion: the first stack frame in the test's own file.
function failingLine(file, stack) {
  const url = pathToFileURL(file).href;
  for (const frame of (stack ?? '').split('\n')) {
    const m = /\(?(\S+?):(\d+):\d+\)?$/.exec(frame.trim());
    if (m && (m[1] === file || m[1] === url)) return m[2];
  }
  return null;
}

// The first lines of an assertion's message (node puts actual and expected
// there), or the message with actual and expected when they are one-liners.
function nodeMessage(fields) {
  const lines = (fields.error ?? '').split('\n').map((l) => l.trim()).filter(Boolean);
  const shown = lines.slice(0, MESSAGE_LINES).map(bounded);
  if (lines.length > MESSAGE_LINES) shown.push('...');
  const text = shown.join('\n');
  for (const key of ['actual', 'expected']) {
    const value = fields[key]; // a block below the key (an object) ends in a line end: left out
    if (value && !value.endsWith('\n') && !text.includes(value)) shown.push(bounded(`${key}: ${value}`));
  }
  return shown.join('\n');
}

// node --test-reporter=tap: "not ok N - name" and its YAML block below
function* tapFailures(root, text) {
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const m = /^(\s*)not ok \d+ - (.*)$/.exec(lines[i]);
    if (!m) continue;
    const indent = `${m[1]}  `;
    const fields = {};
    let key = null;
    for (let j = i + 1; j < lines.length && lines[j].startsWith(indent) && lines[j].trim() !== '...'; j++) {
      const line = lines[j].slice(indent.length);
      const field = /^(\w+): ?(.*)$/.exec(line);
      if (field) {
        key = field[1];
        fields[key] = /^[|>]-?$/.test(field[2]) ? '' : field[2].replace(/^'(.*)'$|^"(.*)"$/, '$1$2');
      } else if (key) {
        fields[key] += `${line.trim()}\n`;
      }
    }
    // a suite fails because a test inside it failed: that test is listed
    if (fields.failureType === 'subtestsFailed') continue;
    const loc = /^(.*?):(\d+):\d+$/.exec(fields.location ?? '');
    yield {
      name: m[2].replace(/ # (TODO|SKIP).*$/, ''),
      where: loc ? place(root, loc[1], failingLine(loc[1], fields.stack) ?? loc[2]) : '',
      message: nodeMessage(fields) || fields.failureType || 'failed',
    };
  }
}

// build stages: the first compiler, linker or CMake error of each file
function* buildFailures(root, text) {
  const seen = new Set();
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    let m = /^(\S+?):(\d+):(?:\d+:)? (?:fatal )?error: (.*)$/.exec(lines[i]);
    let message = m?.[3];
    if (!m) {
      // CMake says what is wrong on the lines below
      m = /^CMake Error at (\S+?):(\d+)(?: \([^)]*\))?:/.exec(lines[i]);
      message = firstLine(lines.slice(i + 1, i + 4).join('\n')) || 'CMake error';
    }
    if (!m && (m = /^CMake Error: (.*)$/.exec(lines[i]))) {
      yield { name: 'build', where: '', message: m[1] };
      continue;
    }
    if (!m || seen.has(m[1])) continue;
    seen.add(m[1]);
    yield { name: 'build', where: place(root, m[1], m[2]), message };
  }
}

// ./kavu test's own line at the end of a stage that ran out of time
function* timeoutFailures(text) {
  for (const m of text.matchAll(/^kavu test: stage "(.*)" stopped after (\d+) s \(KAVU_STAGE_TIMEOUT\)$/gm)) {
    yield {
      name: `stage time-out after ${m[2]} s`,
      where: '',
      message: 'the tests still running then have no verdict; raise KAVU_STAGE_TIMEOUT or look for the hung test in the log',
    };
  }
}

export function failuresOf(root, text) {
  return [...ctestFailures(root, text), ...tapFailures(root, text), ...buildFailures(root, text), ...timeoutFailures(text)];
}

/** The failure list for the stages' logs ([{ stage, text }]), '' when nothing failed. */
export function reportOf(root, logs) {
  const failures = logs.flatMap(({ stage, text }) => failuresOf(root, text).map((f) => ({ stage, ...f })));
  if (!failures.length) return '';
  const out = [`\n=== failed tests (${failures.length})`];
  for (const { stage, name, where, message } of failures) {
    out.push(`  ${stage}: ${name}${where ? `  (${where})` : ''}`);
    for (const line of message.replaceAll(`${root}/`, '').split('\n')) out.push(`      ${line}`);
  }
  return out.join('\n');
}

function main([root, ...pairs]) {
  const logs = [];
  for (let i = 0; i + 1 < pairs.length; i += 2) logs.push({ stage: pairs[i], text: readFileSync(pairs[i + 1], 'latin1') });
  const report = reportOf(root, logs);
  if (report) console.log(report);
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) main(process.argv.slice(2));
