// Demangling of C++ symbol names (the Itanium C++ ABI's scheme, as GCC emits
// it) for the emulator's messages: "_ZN12_GLOBAL__N_13sayEPKc" reads as
// "(anonymous namespace)::say(char const*)". It covers what firmware images
// use: plain, nested and local names, the anonymous namespace, constructors,
// destructors and operators, built-in, qualified, pointer, reference, array
// and function types, templates with type and literal arguments, back
// references, and GCC's clone suffixes. A name outside that subset, or one
// that is not mangled at all, gives null.

const BUILTIN = {
  v: 'void', w: 'wchar_t', b: 'bool', c: 'char', a: 'signed char', h: 'unsigned char',
  s: 'short', t: 'unsigned short', i: 'int', j: 'unsigned int', l: 'long', m: 'unsigned long',
  x: 'long long', y: 'unsigned long long', n: '__int128', o: 'unsigned __int128',
  f: 'float', d: 'double', e: 'long double', g: '__float128', z: '...',
};
const BUILTIN_D = { n: 'decltype(nullptr)', s: 'char16_t', i: 'char32_t', u: 'char8_t' };
const STD_ABBREV = {
  a: 'std::allocator', b: 'std::basic_string', s: 'std::string',
  i: 'std::istream', o: 'std::ostream', d: 'std::iostream',
};
const OPERATORS = {
  nw: 'new', na: 'new[]', dl: 'delete', da: 'delete[]', ps: '+', ng: '-', ad: '&', de: '*',
  co: '~', pl: '+', mi: '-', ml: '*', dv: '/', rm: '%', an: '&', or: '|', eo: '^', aS: '=',
  pL: '+=', mI: '-=', mL: '*=', dV: '/=', rM: '%=', aN: '&=', oR: '|=', eO: '^=', ls: '<<',
  rs: '>>', lS: '<<=', rS: '>>=', eq: '==', ne: '!=', lt: '<', gt: '>', le: '<=', ge: '>=',
  ss: '<=>', nt: '!', aa: '&&', oo: '||', pp: '++', mm: '--', cm: ',', pm: '->*', pt: '->',
  cl: '()', ix: '[]', qu: '?',
};
const LITERAL_SUFFIX = {
  int: '', 'unsigned int': 'u', long: 'l', 'unsigned long': 'ul', 'long long': 'll', 'unsigned long long': 'ull',
};

class Fail extends Error {}

// Types: { name } | { ptr: '*'|'&'|'&&', of } | { cv: 'const'|..., of } |
// { fn: [params], ret } | { array: n, of }. `str` places the declarator.
function str(t, decl = '') {
  if (t.name !== undefined) return t.name + decl;
  if (t.ptr) return t.of.fn || t.of.array !== undefined ? str(t.of, `(${t.ptr}${decl})`) : str(t.of, t.ptr + decl);
  if (t.cv) return str(t.of, ` ${t.cv}${decl}`);
  if (t.fn) return `${str(t.ret)} ${decl}(${paramList(t.fn)})`;
  return `${str(t.of)} ${decl ? `${decl} ` : ''}[${t.array}]`;
}

const textOf = (entry) => entry.name ?? str(entry);

function paramList(params) {
  return params.length === 1 && params[0].name === 'void' ? '' : params.map((p) => str(p)).join(', ');
}

class Parser {
  constructor(text) {
    this.s = text;
    this.i = 0;
    this.subs = [];
    this.templateArgs = [];
  }

  peek(n = 0) {
    return this.s[this.i + n];
  }

  take(prefix) {
    if (!this.s.startsWith(prefix, this.i)) return false;
    this.i += prefix.length;
    return true;
  }

  expect(prefix) {
    if (!this.take(prefix)) throw new Fail();
  }

  number() {
    const m = /^n?\d+/.exec(this.s.slice(this.i));
    if (!m) throw new Fail();
    this.i += m[0].length;
    return m[0].replace('n', '-');
  }

  // <seq-id> _ : S_ is 0, S0_ is 1, base 36 digits and capitals.
  seqIndex() {
    if (this.take('_')) return 0;
    const m = /^[0-9A-Z]+_/.exec(this.s.slice(this.i));
    if (!m) throw new Fail();
    this.i += m[0].length;
    return parseInt(m[0].slice(0, -1), 36) + 1;
  }

  encoding() {
    const name = this.name();
    if (this.i >= this.s.length || this.peek() === 'E' || this.peek() === '.') return name.text;
    let ret = null;
    if (name.template && !name.ctor) ret = this.type();
    const params = [];
    while (this.i < this.s.length && this.peek() !== 'E' && this.peek() !== '.') params.push(this.type());
    const text = `${name.text}(${paramList(params)})${name.quals}`;
    return ret ? `${str(ret)} ${text}` : text;
  }

  // Returns { text, template, ctor, quals, last }.
  name() {
    if (this.peek() === 'N') return this.nested();
    if (this.peek() === 'Z') return this.local();
    let text;
    let candidate = true; // a template name is a back-reference candidate unless it is one already
    if (this.take('St')) text = `std::${this.unqualified(null).text}`;
    else if (this.peek() === 'S') {
      text = textOf(this.substitution());
      candidate = false;
      if (this.peek() !== 'I') throw new Fail(); // a bare back reference names no function
    } else {
      this.take('L');
      text = this.unqualified(null).text;
    }
    if (this.peek() === 'I') {
      if (candidate) this.subs.push({ name: text });
      text += this.templateArgList();
      return { text, template: true, ctor: false, quals: '', last: text };
    }
    return { text, template: false, ctor: false, quals: '', last: text };
  }

  nested() {
    this.expect('N');
    let quals = '';
    for (;;) {
      if (this.take('K')) quals = ` const${quals}`;
      else if (this.take('V')) quals = ` volatile${quals}`;
      else if (this.take('r')) quals = ` restrict${quals}`;
      else break;
    }
    if (this.take('R')) quals += ' &';
    else if (this.take('O')) quals += ' &&';
    let text = '';
    let last = '';
    let template = false;
    let ctor = false;
    let pushed = 0;
    while (!this.take('E')) {
      if (this.i >= this.s.length) throw new Fail();
      if (this.peek() === 'I') {
        if (!text) throw new Fail();
        text += this.templateArgList();
        template = true;
      } else if (this.peek() === 'S' && !text) {
        text = this.take('St') ? 'std' : textOf(this.substitution());
        continue; // std is no candidate, a back reference is one already
      } else {
        this.take('L'); // internal linkage, as at namespace scope
        const part = this.unqualified(last);
        last = part.text;
        ctor = part.ctor;
        template = false;
        text = text ? `${text}::${part.text}` : part.text;
      }
      this.subs.push({ name: text });
      pushed++;
    }
    if (pushed) this.subs.pop(); // the whole name is not a prefix
    return { text, template, ctor, quals, last };
  }

  local() {
    this.expect('Z');
    const outer = this.encoding();
    this.expect('E');
    if (this.take('s')) {
      this.discriminator();
      return { text: `${outer}::string literal`, template: false, ctor: false, quals: '', last: '' };
    }
    const inner = this.name();
    this.discriminator();
    return { ...inner, text: `${outer}::${inner.text}` };
  }

  discriminator() {
    if (this.take('__')) {
      this.number();
      this.expect('_');
    } else if (this.take('_')) this.number();
  }

  // A source name, operator, constructor or destructor; `enclosing` names the class.
  unqualified(enclosing) {
    const c = this.peek();
    if (c >= '0' && c <= '9') return { text: this.sourceName(), ctor: false };
    if (c === 'C' || c === 'D') {
      const kind = this.s.slice(this.i, this.i + 2);
      if (/^(C[1-5]|D[0-5])$/.test(kind) && enclosing) {
        this.i += 2;
        const base = enclosing.replace(/<.*$/, '');
        return { text: c === 'C' ? base : `~${base}`, ctor: true };
      }
    }
    if (this.take('cv')) return { text: `operator ${str(this.type())}`, ctor: true };
    const op = OPERATORS[this.s.slice(this.i, this.i + 2)];
    if (op) {
      this.i += 2;
      return { text: `operator${/^[a-z]/.test(op) ? ' ' : ''}${op}`, ctor: false };
    }
    throw new Fail();
  }

  sourceName() {
    const length = Number(this.number());
    if (!(length > 0) || this.i + length > this.s.length) throw new Fail();
    const id = this.s.slice(this.i, this.i + length);
    this.i += length;
    return id.startsWith('_GLOBAL__N') ? '(anonymous namespace)' : id;
  }

  /** The name or type a back reference stands for. */
  substitution() {
    this.expect('S');
    const abbrev = STD_ABBREV[this.peek()];
    if (abbrev) {
      this.i++;
      return { name: abbrev };
    }
    const sub = this.subs[this.seqIndex()];
    if (!sub) throw new Fail();
    return sub;
  }

  templateArgList() {
    this.expect('I');
    const args = [];
    while (!this.take('E')) args.push(...this.templateArg());
    this.templateArgs = args;
    const text = args.map((t) => str(t)).join(', ');
    return `<${text}${text.endsWith('>') ? ' ' : ''}>`;
  }

  // One template argument (a pack gives any number): types as parsed, literals as { name }.
  templateArg() {
    if (this.i >= this.s.length) throw new Fail();
    if (this.take('J')) {
      const pack = [];
      while (!this.take('E')) pack.push(...this.templateArg());
      return pack;
    }
    if (!this.take('L')) return [this.type()];
    const type = this.type();
    const value = this.number();
    this.expect('E');
    if (type.name === 'bool') return [{ name: value === '0' ? 'false' : 'true' }];
    if (type.name in LITERAL_SUFFIX) return [{ name: value + LITERAL_SUFFIX[type.name] }];
    return [{ name: `(${str(type)})${value}` }];
  }

  type() {
    const c = this.peek();
    if (BUILTIN[c]) {
      this.i++;
      return { name: BUILTIN[c] };
    }
    if (c === 'D' && BUILTIN_D[this.peek(1)]) {
      this.i += 2;
      return { name: BUILTIN_D[this.s[this.i - 1]] };
    }
    let t;
    if (c === 'P' || c === 'R' || c === 'O') {
      this.i++;
      const op = { P: '*', R: '&', O: '&&' }[c];
      const of = this.type();
      // A reference to a reference collapses: && to && stays &&, any other pair is &.
      if (op !== '*' && (of.ptr === '&' || of.ptr === '&&')) {
        t = { ptr: op === '&&' && of.ptr === '&&' ? '&&' : '&', of: of.of };
      } else t = { ptr: op, of };
    } else if (c === 'K' || c === 'V' || c === 'r') {
      this.i++;
      t = { cv: { K: 'const', V: 'volatile', r: 'restrict' }[c], of: this.type() };
    } else if (c === 'F') {
      this.i++;
      this.take('Y');
      const ret = this.type();
      const fn = [];
      while (!this.take('E')) {
        if (this.i >= this.s.length) throw new Fail();
        fn.push(this.type());
      }
      t = { fn, ret };
    } else if (c === 'A') {
      this.i++;
      const n = this.peek() === '_' ? '' : this.number();
      this.expect('_');
      t = { array: n, of: this.type() };
    } else if (c === 'T') {
      this.i++;
      const arg = this.templateArgs[this.seqIndex()];
      if (arg === undefined) throw new Fail();
      t = arg;
    } else if (c === 'S' && this.peek(1) !== 't') {
      const sub = this.substitution();
      if (this.peek() !== 'I') return sub;
      if (STD_ABBREV[this.s[this.i - 1]]) this.subs.push(sub);
      t = { name: textOf(sub) + this.templateArgList() };
    } else {
      t = { name: this.name().text };
    }
    this.subs.push(t);
    return t;
  }
}

const CLONE = /^(?:\.[A-Za-z_]+(?:\.\d+)*|\.\d+)+$/;

/** The readable form of a mangled C++ name, or null when `symbol` is not one (or not understood). */
export function demangle(symbol) {
  if (typeof symbol !== 'string' || !symbol.startsWith('_Z')) return null;
  const dot = symbol.indexOf('.');
  const body = dot < 0 ? symbol : symbol.slice(0, dot);
  const suffix = dot < 0 ? '' : symbol.slice(dot);
  if (suffix && !CLONE.test(suffix)) return null;
  const parser = new Parser(body);
  parser.i = 2;
  let text;
  try {
    text = parser.encoding();
  } catch (e) {
    if (e instanceof Fail) return null;
    throw e;
  }
  if (parser.i !== body.length) return null;
  const clones = suffix.match(/\.[A-Za-z_]+(?:\.\d+)*|\.\d+/g) ?? [];
  return text + clones.map((c) => ` [clone ${c}]`).join('');
}
