'use strict';

// The Node-API layer under the module, driven through the test-only probe addon.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const test = require('node:test');
const { Worker } = require('node:worker_threads');
const { thrown } = require('./helpers');
const { probe, probeBuilt } = require('./addon_paths');

const skip = probeBuilt ? false : `probe addon not built at ${probe}`;
const p = probeBuilt ? require(probe) : null;

function runNode(script) {
  // The timeout only turns a hang into a failure; nothing here measures speed.
  return spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60_000 });
}

test('conversions refuse other types with the status name as code', { skip }, () => {
  const cases = [
    [() => p.toStringValue(42), 'StringExpected', /`42`/],
    [() => p.toStringValue(true), 'StringExpected', /`true`/],
    [() => p.toStringValue(undefined), 'StringExpected', /`Undefined`/],
    [() => p.toStringValue(null), 'StringExpected', /`Null`/],
    [() => p.toStringValue(function namedFn() {}), 'StringExpected', /`function namedFn\(\.\.\)`/],
    [() => p.toStringValue(() => {}), 'StringExpected', /`function anonymous\(\.\.\)`/],
    [() => p.toStringValue([1, 2, 3]), 'StringExpected', /Array of length 3/],
    [() => p.toInt64Value('5'), 'NumberExpected', /type String/],
    [() => p.toUint32Value(null), 'NumberExpected', /type Null/],
    [() => p.toDoubleValue({}), 'NumberExpected', /type Object/],
  ];
  for (const [call, code, message] of cases) {
    const e = thrown(call);
    assert.ok(e instanceof Error);
    assert.equal(e.code, code, e.message);
    assert.match(e.message, message);
  }
  assert.equal(p.toStringValue('héllo ✓'), 'héllo ✓');
  assert.equal(p.toStringValue('a\u0000b'), 'a\u0000b');
  assert.equal(p.toInt64Value(-7), -7);
  assert.equal(p.toUint32Value(4294967295), 4294967295);
});

test('a text about as long as the first copy out of JavaScript reads whole', { skip }, () => {
  // A character of every width at its end, and an unpaired surrogate, which reads as U+FFFD.
  for (const end of ['a', '\u00e9', '\u2713', '\u{1F600}', '\uD800'])
    for (let n = 240; n <= 260; n++) {
      const text = 'x'.repeat(n) + end;
      assert.equal(p.toStringValue(text), end === '\uD800' ? 'x'.repeat(n) + '\uFFFD' : text, `${n} ${end.length}`);
    }
});

test('an object given for a text names its keys but never its values', { skip }, () => {
  const e = thrown(() => p.toStringValue({ url: 'http://127.0.0.1', token: 'hunter2-secret' }));
  assert.equal(e.code, 'StringExpected');
  assert.match(e.message, /url, token/);
  assert.doesNotMatch(e.message, /hunter2|127\.0\.0\.1/);
  const many = Object.fromEntries([...Array(20).keys()].map((i) => [`k${i}`, 'v']));
  assert.match(thrown(() => p.toStringValue(many)).message, /12 more/);
});

test('a conversion that throws in JavaScript propagates that exception', { skip }, () => {
  const hostile = { get [Symbol.toPrimitive]() { throw new Error('no'); } };
  assert.equal(thrown(() => p.toStringValue(hostile)).code, 'StringExpected');
  const own = new TypeError('mine');
  assert.equal(thrown(() => p.callThrough(() => { throw own; })), own);
});

test('engine failures carry GenericFailure and the error record', { skip }, () => {
  const e = thrown(() => p.throwEngineError('bad "value"\n'));
  assert.equal(e.code, 'GenericFailure');
  assert.ok(e.message.startsWith('TESSARK_ERROR:'));
  const info = JSON.parse(e.message.slice('TESSARK_ERROR:'.length));
  assert.deepEqual(Object.keys(info), ['code', 'phase', 'retryable', 'message', 'details']);
  assert.equal(info.code, 'RETRY_EXHAUSTED');
  assert.equal(info.details.lastError.code, 'INVALID_CONFIG');
  assert.equal(info.details.lastError.details.reason, 'bad "value"\n');
});

test('classes: constructor, methods and native factories', { skip }, () => {
  const widget = new p.ProbeWidget('first');
  assert.equal(widget.name(), 'first');
  const descriptor = Object.getOwnPropertyDescriptor(p.ProbeWidget.prototype, 'name');
  assert.deepEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable], [true, true, true]);
  assert.equal(thrown(() => new p.ProbeWidget(1)).code, 'StringExpected');

  const other = p.makeOther(42);
  assert.ok(other instanceof p.ProbeOther);
  assert.equal(other.serial(), 42);
  const e = thrown(() => new p.ProbeOther());
  assert.equal(e.code, undefined);
  assert.equal(e.message, 'Class contains no `constructor`, can not new it!');
});

test('a method called on another object throws the unwrap error', { skip }, () => {
  const name = p.ProbeWidget.prototype.name;
  for (const self of [p.makeOther(1), {}, Object.create(p.ProbeWidget.prototype), undefined, 3]) {
    const e = thrown(() => name.call(self));
    assert.equal(e.code, 'InvalidArg');
    assert.equal(e.message, 'Failed to unwrap exclusive reference of `ProbeWidget` type from napi value');
  }
});

test('RequestOptions.from_js reads members in order and names the failing one', { skip }, () => {
  assert.equal(p.requestOptions(undefined), null);
  assert.equal(p.requestOptions(null), null);
  assert.deepEqual(p.requestOptions({}), {});
  assert.deepEqual(
    p.requestOptions({ headers: { a: '1', skipped: undefined }, timeoutMs: 250, contentType: 'text/plain' }),
    { headers: { a: '1' }, timeoutMs: 250, contentType: 'text/plain' });

  const failures = [
    [{ headers: { a: 1 } }, 'StringExpected', / on RequestOptions\.headers$/],
    [{ timeoutMs: null }, 'NumberExpected', / on RequestOptions\.timeoutMs$/],
    [{ timeoutMs: '5' }, 'NumberExpected', / on RequestOptions\.timeoutMs$/],
    [{ contentType: 5 }, 'StringExpected', / on RequestOptions\.contentType$/],
  ];
  for (const [options, code, message] of failures) {
    const e = thrown(() => p.requestOptions(options));
    assert.equal(e.code, code);
    assert.match(e.message, message);
  }
  // After a failing headers member, the later members are not read.
  let read = false;
  const options = { headers: { a: 1 }, get timeoutMs() { read = true; return 1; } };
  thrown(() => p.requestOptions(options));
  assert.equal(read, false);
});

test('promises settled from worker threads', { skip }, async () => {
  assert.equal(await p.settleLater('done', false), 'done');
  await assert.rejects(p.settleLater('broken', true), (e) => {
    assert.equal(e.code, 'GenericFailure');
    assert.equal(JSON.parse(e.message.slice('TESSARK_ERROR:'.length)).details.reason, 'broken');
    return true;
  });
  await assert.rejects(p.dropPromise(), { code: 'GenericFailure' });
});

test('event callbacks: in order, two arguments, the last one after release', { skip }, async () => {
  const texts = [...Array(200).keys()].map((i) => `{"n":${i}}`);
  const calls = await new Promise((resolve) => {
    const seen = [];
    p.emitEvents(texts, (...args) => {
      seen.push(args);
      if (seen.length === texts.length) resolve(seen);
    });
  });
  for (const [i, args] of calls.entries()) assert.deepEqual(args, [null, texts[i]]);

  // The code is whatever status the host gives (Node.js 20 says InvalidArg).
  const e = thrown(() => p.emitEvents(['x'], 5));
  assert.ok(['InvalidArg', 'FunctionExpected'].includes(e.code), e.code);
  assert.equal(e.message, '');
});

test('a throwing event callback is an uncaught exception and later texts still arrive', { skip }, () => {
  const script = `
    const p = require(${JSON.stringify(probe)});
    const uncaught = [];
    process.on('uncaughtException', (e) => uncaught.push(e.message));
    const seen = [];
    p.emitEvents(['a', 'b', 'c'], (err, text) => {
      seen.push(text);
      if (text === 'a') throw new Error('from callback');
    });
    process.on('exit', () => console.log(JSON.stringify({ seen, uncaught })));`;
  const run = runNode(script);
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout), { seen: ['a', 'b', 'c'], uncaught: ['from callback'] });
});

test('each worker has its own classes and the runtime ends with the last environment', { skip }, async () => {
  const before = p.runtimeRegistrations();
  const source = `
    const { parentPort } = require('node:worker_threads');
    const p = require(${JSON.stringify(probe)});
    const other = p.makeOther(9);
    p.settleLater('w', false).then((v) => parentPort.postMessage({
      instance: other instanceof p.ProbeOther, serial: other.serial(), settled: v,
      registrations: p.runtimeRegistrations() }));`;
  const results = await Promise.all([1, 2].map(() => new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true });
    let message;
    worker.on('message', (m) => { message = m; });
    worker.on('error', reject);
    worker.on('exit', (code) => resolve({ code, message }));
  })));
  for (const { code, message } of results) {
    assert.equal(code, 0);
    assert.deepEqual({ ...message, registrations: undefined },
      { instance: true, serial: 9, settled: 'w', registrations: undefined });
    assert.ok(message.registrations > before);
  }
  assert.equal(p.runtimeRegistrations(), before);
});

test('a process with pending work on the runtime still exits cleanly', { skip }, () => {
  const script = `
    const p = require(${JSON.stringify(probe)});
    p.settleLater('late', false).then((v) => console.log(v));
    p.emitEvents(['e'], (err, t) => console.log(t));`;
  const run = runNode(script);
  assert.equal(run.signal, null, 'the process had to be killed');
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.stdout.trim().split('\n').sort(), ['e', 'late']);
});

test('work still running when its worker is terminated ends quietly', { skip }, () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const p = require(${JSON.stringify(probe)});
      p.settleLater('never seen', false, 150);
      p.emitEvents([...Array(50).keys()].map(String), () => {}, 5);
      parentPort.postMessage('started');\`, { eval: true });
    worker.on('message', async () => {
      await worker.terminate();
      const p = require(${JSON.stringify(probe)});
      // The tasks go on after the environment is gone; their texts and results are dropped.
      console.log(await p.settleLater('after', false, 300));
    });`;
  const run = runNode(script);
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), 'after');
});
