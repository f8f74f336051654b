// The failure list at the end of ./kavu test, from the logs as ctest, node's
// TAP reporter, libFuzzer and the compilers write them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { failuresOf, reportOf } from '../test_report.mjs';

const ROOT = '/src/kavu';

const cases = [
  {
    what: 'a GoogleTest failure under ctest, among passing tests',
    log: [
      ' 1/92 Test  #1: Tsrb.Empty ....................   Passed    0.01 sec',
      ' 2/92 Test  #7: Tsrb.WrapsAround ..............***Failed    0.02 sec',
      'Running main() from ./googletest/src/gtest_main.cc',
      '/src/kavu/host-tests/sys/tsrb_test.cpp:42: Failure',
      'Expected equality of these values:',
      '  got',
      '    Which is: 3',
      '[  FAILED  ] Tsrb.WrapsAround (0 ms)',
      ' 3/92 Test  #8: Tsrb.Full .....................   Passed    0.01 sec',
      '99% tests passed, 1 tests failed out of 92',
    ],
    want: [{ name: 'Tsrb.WrapsAround', where: 'host-tests/sys/tsrb_test.cpp:42', message: 'Expected equality of these values: got Which is: 3' }],
  },
  {
    what: 'a fuzz target that found a mismatch with its model',
    log: [
      '122/122 Test  #10: fuzz.fmt .....................***Failed    1.20 sec',
      'mismatch (/src/kavu/host-tests/fuzz/fmt_fuzz.cpp:26): fmt_u32_hex of 3f000000: "3F000000"',
      '==27937== ERROR: libFuzzer: deadly signal',
      '    #7 0x55d5191ed4a3 in void (anonymous namespace)::check_number<unsigned int>(char const*) /src/kavu/host-tests/fuzz/fmt_fuzz.cpp:26:5',
    ],
    want: [{ name: 'fuzz.fmt', where: 'host-tests/fuzz/fmt_fuzz.cpp:26', message: 'mismatch (/src/kavu/host-tests/fuzz/fmt_fuzz.cpp:26): fmt_u32_hex of 3f000000: "3F000000"' }],
  },
  {
    what: 'an AddressSanitizer report: the place from its summary',
    log: [
      '  5/122 Test  #8: fuzz.tsrb ....................***Failed    0.30 sec',
      '==1== ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000b54',
      '    #0 0x55d975bf8087 in _push(tsrb*, unsigned char) /src/kavu/sys/tsrb/tsrb.cpp:11:44',
      'SUMMARY: AddressSanitizer: heap-buffer-overflow /src/kavu/sys/tsrb/tsrb.cpp:11:44 in _push(tsrb*, unsigned char)',
    ],
    want: [{ name: 'fuzz.tsrb', where: 'sys/tsrb/tsrb.cpp:11', message: 'AddressSanitizer: heap-buffer-overflow on address 0x602000000b54' }],
  },
  {
    what: 'a failed node test inside a failed suite: the test, not the suite',
    log: [
      '# Subtest: console input',
      '    # Subtest: reads one byte',
      '    not ok 1 - reads one byte',
      '      ---',
      '      duration_ms: 1.7',
      "      location: '/src/kavu/target-tests/console.test.js:21:3'",
      "      failureType: 'testCodeFailure'",
      '      error: |-',
      '        Expected values to be strictly equal:',
      '        ',
      "        'a' !== 'b'",
      "      code: 'ERR_ASSERTION'",
      "      expected: 'b'",
      "      actual: 'a'",
      '      stack: |-',
      '        check (file:///src/kavu/target-tests/support.js:40:10)',
      '        TestContext.<anonymous> (file:///src/kavu/target-tests/console.test.js:25:5)',
      '        Test.runInAsyncScope (node:async_hooks:206:9)',
      '      ...',
      '    1..1',
      'not ok 1 - console input',
      '  ---',
      "  type: 'suite'",
      "  location: '/src/kavu/target-tests/console.test.js:20:1'",
      "  failureType: 'subtestsFailed'",
      "  error: '1 subtest failed'",
      '  ...',
    ],
    want: [{ name: 'reads one byte', where: 'target-tests/console.test.js:25', message: "Expected values to be strictly equal:\n'a' !== 'b'" }],
  },
  {
    what: 'a long deep-equal diff: its first lines, bounded; the declaration without a frame in the file',
    log: [
      'not ok 2 - table',
      '  ---',
      "  location: '/src/kavu/sim/test/pins.test.js:30:3'",
      "  failureType: 'testCodeFailure'",
      '  error: |-',
      '    Expected values to be strictly deep-equal:',
      '    + actual - expected',
      '    ',
      '      [',
      '    +   1,',
      '    -   2,',
      `    +   '${'x'.repeat(300)}',`,
      '    -   4',
      '      ]',
      '  expected:',
      '    0: 2',
      '  stack: |-',
      '    TestContext.<anonymous> (/elsewhere/other.js:1:1)',
      '  ...',
    ],
    want: [{
      name: 'table',
      where: 'sim/test/pins.test.js:30',
      message: ['Expected values to be strictly deep-equal:', '+ actual - expected', '[', '+   1,', '-   2,', `+   '${'x'.repeat(152)}...`, '...'].join('\n'),
    }],
  },
  {
    what: 'a node assertion with its own message: actual and expected added',
    log: [
      'not ok 4 - greets',
      '  ---',
      "  location: '/src/kavu/tools/test/kavu.test.js:15:3'",
      "  error: 'the greeting'",
      "  expected: 'bye'",
      "  actual: 'hello world'",
      '  ...',
    ],
    want: [{ name: 'greets', where: 'tools/test/kavu.test.js:15', message: 'the greeting\nactual: hello world\nexpected: bye' }],
  },
  {
    what: 'a node test whose error fits on one line',
    log: [
      'not ok 3 - boots',
      '  ---',
      "  location: '/src/kavu/sim/test/boot.test.js:9:1'",
      "  failureType: 'testCodeFailure'",
      "  error: 'boot ROM image missing'",
      '  ...',
    ],
    want: [{ name: 'boots', where: 'sim/test/boot.test.js:9', message: 'boot ROM image missing' }],
  },
  {
    what: 'compiler and CMake errors of a build stage, one per file',
    log: [
      '/src/kavu/core/thread.cpp:12:5: error: expected ";" before "}" token',
      '/src/kavu/core/thread.cpp:30:1: error: another one in the same file',
      'CMake Error at cmake/kavu_image.cmake:9 (message):',
      '  kavu_add_image(x): no sources given',
      'CMake Error: The source directory "/src/kavu/host-tests" does not exist.',
    ],
    want: [
      { name: 'build', where: 'core/thread.cpp:12', message: 'expected ";" before "}" token' },
      { name: 'build', where: 'cmake/kavu_image.cmake:9', message: 'kavu_add_image(x): no sources given' },
      { name: 'build', where: '', message: 'The source directory "/src/kavu/host-tests" does not exist.' },
    ],
  },
  {
    what: 'a passing log',
    log: ['100% tests passed, 0 tests failed out of 92', 'ok 1 - boots', '# fail 0'],
    want: [],
  },
];

for (const { what, log, want } of cases) {
  test(what, () => {
    assert.deepEqual(failuresOf(ROOT, log.join('\n')), want);
  });
}

test('each failure names its stage: the same host test failing with and without sanitizers is two entries told apart', () => {
  const host = [
    ' 2/92 Test  #7: Tsrb.WrapsAround ..............***Failed    0.02 sec',
    '/src/kavu/host-tests/sys/tsrb_test.cpp:42: Failure',
    'Expected equality of these values:',
  ].join('\n');
  const report = reportOf(ROOT, [
    { stage: 'host tests', text: host },
    { stage: 'host tests and fuzzing with sanitizers', text: host },
    { stage: 'emulator self-tests', text: 'ok 1 - boots\n# fail 0' },
  ]);
  assert.equal(report, [
    '\n=== failed tests (2)',
    '  host tests: Tsrb.WrapsAround  (host-tests/sys/tsrb_test.cpp:42)',
    '      Expected equality of these values:',
    '  host tests and fuzzing with sanitizers: Tsrb.WrapsAround  (host-tests/sys/tsrb_test.cpp:42)',
    '      Expected equality of these values:',
  ].join('\n'));
  assert.equal(reportOf(ROOT, [{ stage: 'firmware build', text: 'all fine' }]), '');
});
