// C++ names in emulator messages: the demangler on the forms our images and
// common C++ produce, compared with binutils' c++filt on every mangled symbol
// of the built images, and the symbol table showing readable names.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, it } from 'node:test';
import { demangle } from '../src/demangle.js';
import { SymbolTable, readImageFile } from '../src/loader.js';

const BUILD = process.env.KAVU_BUILD_DIR ?? fileURLToPath(new URL('../../build/fw/', import.meta.url));
const CXXFILT = 'arm-none-eabi-c++filt';

describe('demangle', () => {
  const cases = [
    ['_Z1fv', 'f()'],
    ['_ZL11isr_handlerh', 'isr_handler(unsigned char)'],
    ['_ZL5count', 'count'],
    ['_ZN12_GLOBAL__N_13sayEPKc', '(anonymous namespace)::say(char const*)'],
    ['_ZN12_GLOBAL__N_1L10HEX_DIGITSE', '(anonymous namespace)::HEX_DIGITS'],
    ['_ZN12_GLOBAL__N_116report_registersEPKcPKmS3_', '(anonymous namespace)::report_registers(char const*, unsigned long const*, unsigned long const*)'],
    ['_ZN12_GLOBAL__N_15startEihiPFPvS0_ES0_PKc.isra.0', '(anonymous namespace)::start(int, unsigned char, int, void* (*)(void*), void*, char const*) [clone .isra.0]'],
    ['_ZL4_isrji.constprop.0', '_isr(unsigned int, int) [clone .constprop.0]'],
    ['_ZZN12_GLOBAL__N_17say_hexEPKcmE6digits', '(anonymous namespace)::say_hex(char const*, unsigned long)::digits'],
    ['_ZZ4mainE5count_0', 'main::count'],
    ['_ZN12_GLOBAL__N_111_unscheduleEP7_thread', '(anonymous namespace)::_unschedule(_thread*)'],
    ['_ZNK3foo3getEv', 'foo::get() const'],
    ['_ZN3fooC2Ev', 'foo::foo()'],
    ['_ZN3fooD1Ev', 'foo::~foo()'],
    ['_ZN3fooplERKS_', 'foo::operator+(foo const&)'],
    ['_ZNK3foocvbEv', 'foo::operator bool() const'],
    ['_Z3maxIiET_S0_S0_', 'int max<int>(int, int)'],
    ['_ZN5ArrayILj4EE4sizeEv', 'Array<4u>::size()'],
    ['_Z3getILb1EEvv', 'void get<true>()'],
    ['_Z1gRA10_i', 'g(int (&) [10])'],
    ['_Z1kPVKi', 'k(int const volatile*)'],
    ['_ZNSt6vectorIiSaIiEE9push_backERKi', 'std::vector<int, std::allocator<int> >::push_back(int const&)'],
    ['_ZSt4moveIRiEONSt16remove_referenceIT_E4typeEOS2_', 'std::remove_reference<int&>::type&& std::move<int&>(int&)'],
  ];
  for (const [mangled, readable] of cases) {
    it(mangled, () => assert.equal(demangle(mangled), readable));
  }

  it('gives null for names that are not mangled, are cut short or are outside the subset', () => {
    for (const name of ['main', 'isr_pendsv', '_Z', '_ZN3foo', '_Z1fI', '_Z3foo.', '_Z1fv.1x', '_Z5applyIXadL_Z1fvEEEvv']) {
      assert.equal(demangle(name), null, name);
    }
  });
});

const images = fs.existsSync(BUILD) ? fs.readdirSync(BUILD).filter((f) => f.endsWith('.elf')) : [];
const hasCxxfilt = spawnSync(CXXFILT, ['--version']).status === 0;

describe('demangle on the built images', () => {
  it('reads every mangled symbol as c++filt does', { skip: (!hasCxxfilt && `${CXXFILT} is not installed`) || (!images.length && 'no built images (./kavu build)') }, () => {
    const names = new Set();
    for (const file of images) {
      let symbols;
      try {
        symbols = readImageFile(path.join(BUILD, file)).symbols;
      } catch {
        continue; // linked elsewhere than flash or SRAM (the boot block's own ELF)
      }
      for (const name of symbols.byName.keys()) if (name.startsWith('_Z')) names.add(name);
    }
    assert.ok(names.size > 10, `only ${names.size} mangled symbols found`);
    const list = [...names];
    const expected = execFileSync(CXXFILT, { input: list.join('\n') }).toString().trimEnd().split('\n');
    assert.deepEqual(list.map(demangle), expected);
  });

  it('the symbol table shows readable names and finds symbols by either name', () => {
    const table = new SymbolTable([
      { name: '_ZN12_GLOBAL__N_13sayEPKc', address: 0x10000200, size: 16, type: 2, global: false },
      { name: 'main', address: 0x10000300, size: 8, type: 2, global: true },
    ]);
    assert.equal(table.describe(0x10000204), '(anonymous namespace)::say(char const*)+0x4');
    assert.equal(table.describe(0x10000300), 'main');
    assert.equal(table.get('(anonymous namespace)::say(char const*)').address, 0x10000200);
    assert.equal(table.get('_ZN12_GLOBAL__N_13sayEPKc').address, 0x10000200);
  });
});
