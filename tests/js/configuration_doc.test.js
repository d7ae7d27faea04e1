'use strict';

// docs/configuration.md against the engine's reader: every documented key and alias is read with
// the documented type, every record has exactly the documented keys in the documented order, and
// every example is accepted. A misspelt key would otherwise go unnoticed: unknown keys are ignored.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { root, addon } = require('./addon_paths');

const { JsHttpClient, sseStream } = require(addon);
const doc = fs.readFileSync(path.join(root, 'docs', 'configuration.md'), 'utf8');
const LOCAL_URL = 'http://127.0.0.1:1/';

// Where each record sits in a document ("client" or "sse"), as JSON text around its value.
const places = {
  HttpClientConfig: ['client', (v) => v],
  PoolConfig: ['client', (v) => `{"pool": ${v}}`],
  TlsConfig: ['client', (v) => `{"tls": ${v}}`],
  DnsConfig: ['client', (v) => `{"dns": ${v}}`],
  RetryConfig: ['client', (v) => `{"retry": ${v}}`],
  CircuitBreakerConfig: ['client', (v) => `{"circuit_breaker": ${v}}`],
  RedirectConfig: ['client', (v) => `{"redirect": ${v}}`],
  ProxyConfig: ['client', (v) => `{"proxy": ${v}}`],
  ProxyAuth: ['client', (v) => `{"auth": ${v}}`],
  SseClientConfig: ['sse', (v) => v],
  SseReconnectConfig: ['sse', (v) => `{"url": "${LOCAL_URL}", "reconnect": ${v}}`],
};

// The documented tables: a heading naming the record in backticks, then | key | alias | type | ...
function documentedRecords() {
  const records = new Map();
  let current = null;
  for (const line of doc.split('\n')) {
    const heading = line.match(/^#{2,3} .*`(\w+)`\s*$/);
    if (heading) { current = places[heading[1]] ? heading[1] : null; continue; }
    const row = current && line.match(/^\| `(\w+)` \| (?:`(\w+)`|-) \| `([^`]+)` \| ([^|]*) \|/);
    if (!row) continue;
    if (!records.has(current)) records.set(current, []);
    records.get(current).push({ key: row[1], alias: row[2], type: row[3], required: row[4] === 'required' });
  }
  return records;
}

// A value of the documented type, and one of the wrong type with the reader's expecting text.
function kind(type) {
  const base = type.replace(/,? or null$/, '');
  const optional = base !== type;
  const variants = base.startsWith('one of ') ? [...base.matchAll(/"(\w+)"/g)].map((m) => m[1]) : null;
  if (variants) return { optional, good: JSON.stringify(variants[0]), bad: '7', expecting: /expected value/ };
  const simple = {
    string: ['"x"', '7', 'a string'],
    bool: ['true', '7', 'a boolean'],
    u32: ['7', '"x"', 'u32'],
    u64: ['7', '"x"', 'u64'],
    usize: ['7', '"x"', 'usize'],
    f64: ['1.5', '"x"', 'f64'],
    'list of strings': ['[]', '"x"', 'a sequence'],
    'map of strings': ['{}', '7', 'a map'],
    bytes: ['[]', '"x"', 'a sequence'],
  }[base];
  if (simple) {
    const [good, bad, text] = simple;
    return { optional, good, bad, expecting: new RegExp(`, expected ${text} at line`) };
  }
  assert.ok(places[base], `unknown documented type ${type}`);
  return { optional, good: '{}', bad: '7', expecting: new RegExp(`, expected struct ${base} at line`) };
}

// The reader's verdict on a text: null when it accepted it, else its message. A refusal after
// reading (a proxy without url, say) carries no position and counts as accepted here.
function read(where, text) {
  try {
    if (where === 'client') {
      new JsHttpClient(text);
    } else {
      sseStream(text, () => {}).close();
    }
    return null;
  } catch (e) {
    return /at line \d+ column \d+/.test(e.message) ? e.message : null;
  }
}

const records = documentedRecords();

test('the document lists every record', () => {
  assert.deepEqual([...records.keys()].sort(), Object.keys(places).sort());
});

test('each documented key and alias is read, with the documented type', () => {
  for (const [record, rows] of records) {
    const [where, wrap] = places[record];
    // The SSE document needs its url, unless that is the key under test.
    const member = (text) => (record === 'SseClientConfig' && !text.startsWith('"url"')
      ? `{"url": "${LOCAL_URL}", ${text}}` : `{${text}}`);
    for (const { key, alias, type } of rows) {
      const k = kind(type);
      for (const name of [key, alias].filter(Boolean)) {
        assert.match(read(where, wrap(member(`"${name}": ${k.bad}`))) ?? 'accepted', k.expecting,
          `${record}.${name} given ${k.bad}`);
      }
      assert.equal(read(where, wrap(member(`"${key}": null`))) === null, k.optional,
        `${record}.${key}: null is ${k.optional ? '' : 'not '}documented as allowed`);
      if (alias) {
        assert.match(read(where, wrap(member(`"${key}": ${k.good}, "${alias}": ${k.good}`))) ?? 'accepted',
          new RegExp(`duplicate field \`${key}\``), `${record}.${alias} is not the alias of ${key}`);
      }
    }
  }
});

test('each record has exactly the documented keys, in the documented order', () => {
  for (const [record, rows] of records) {
    const [where, wrap] = places[record];
    const values = rows.map(({ key, type }) => {
      if (key === 'url' && record === 'SseClientConfig') return `"${LOCAL_URL}"`;
      const k = kind(type);
      return k.optional ? 'null' : k.good;
    });
    assert.equal(read(where, wrap(`[${values.join(', ')}]`)), null, `${record} in the documented order`);
    assert.match(read(where, wrap(`[${[...values, 'null'].join(', ')}]`)) ?? 'accepted',
      /trailing characters/, `${record} has more fields than documented`);
  }
});

test('every example of the document is accepted', () => {
  const examples = [...doc.matchAll(/```json (client|sse)\n([\s\S]*?)```/g)];
  assert.ok(examples.length >= 4);
  for (const [, where, text] of examples) {
    if (where === 'client') {
      assert.doesNotThrow(() => new JsHttpClient(text), text);
    } else {
      // The same keys, aimed at a local port that refuses, so that nothing leaves the machine.
      const local = JSON.stringify({ ...JSON.parse(text), url: LOCAL_URL });
      assert.equal(read('sse', local), null, text);
    }
  }
});

// index.d.ts lets TypeScript catch what the reader ignores, so its records must be the documented
// ones: the same keys and aliases, required where the document says so, of the documented type.
test('index.d.ts declares each documented record with its keys, aliases and types', () => {
  const dts = fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8');
  const aliases = new Map([...dts.matchAll(/^export type (\w+) = ([^;\n]+);$/gm)].map((m) => [m[1], m[2]]));
  const declared = new Map();
  for (const [, name, body] of dts.matchAll(/^export interface (\w+) \{\n([\s\S]*?)^\}/gm)) {
    declared.set(name, new Map([...body.matchAll(/^ {2}(\w+)(\??): ([^;]+);$/gm)].map(
      ([, key, optional, type]) => [key, {
        optional: optional === '?',
        type: type.split(' | ').map((part) => aliases.get(part) ?? part).join(' | '),
      }])));
  }
  const expected = (type) => {
    const base = type.replace(/,? or null$/, '');
    const variants = base.startsWith('one of ') ? [...base.matchAll(/"(\w+)"/g)].map((m) => `'${m[1]}'`) : null;
    const ts = variants ? variants.join(' | ') : {
      string: 'string', bool: 'boolean', u32: 'number', u64: 'number', usize: 'number', f64: 'number',
      'list of strings': 'string[]', 'map of strings': 'Record<string, string>', bytes: 'number[]',
    }[base] ?? base;
    return base === type ? ts : `${ts} | null`;
  };
  for (const [record, rows] of records) {
    const members = declared.get(record);
    assert.ok(members, `index.d.ts has no interface ${record}`);
    const names = rows.flatMap(({ key, alias }) => (alias ? [key, alias] : [key]));
    assert.deepEqual([...members.keys()].sort(), names.sort(), `${record}: keys of index.d.ts`);
    for (const { key, alias, type, required } of rows) {
      for (const name of [key, alias].filter(Boolean)) {
        const member = members.get(name);
        assert.equal(member.type, expected(type), `${record}.${name}: type`);
        assert.equal(member.optional, !required, `${record}.${name}: optional`);
      }
    }
  }
});
