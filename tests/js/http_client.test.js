'use strict';

// JsHttpClient: the module surface, the constructor, the synchronous methods, and how the objects
// live and end (garbage collection, worker threads, process exit).
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const test = require('node:test');
const { Worker } = require('node:worker_threads');
const { thrown } = require('./helpers');
const { addon } = require('./addon_paths');
const peers = require('../fixtures/peers');

const m = require(addon);
const { JsHttpClient } = m;

const PREFIX = 'TESSARK_ERROR:';

function record(e) {
  assert.equal(e.code, 'GenericFailure', e.message);
  assert.ok(e.message.startsWith(PREFIX), e.message);
  return JSON.parse(e.message.slice(PREFIX.length));
}

function runNode(args) {
  // The timeout only turns a hang into a failure; nothing here measures speed.
  return spawnSync(process.execPath, args, { encoding: 'utf8', timeout: 60_000 });
}

// Names in registration order; the SSE entries and executeStream may not be built yet.
const EXPORTS = ['sseClient', 'sseStream', 'JsSseClient', 'JsSseStream', 'JsHttpClient'];
const METHODS = [
  'cancelAll', 'cancelRequest', 'circuitBreakerState', 'delete', 'disableAdaptiveTimeout', 'executeStream',
  'get', 'metrics', 'networkChanged', 'nextRequestId', 'patch', 'post', 'put', 'setAdaptiveTimeout',
];
const LATER = new Set(['sseClient', 'sseStream', 'JsSseClient', 'JsSseStream', 'executeStream']);

test('exports and prototype methods appear in registration order', () => {
  const keys = Object.keys(m);
  assert.deepEqual(keys, EXPORTS.filter((name) => keys.includes(name) || !LATER.has(name)));
  const proto = JsHttpClient.prototype;
  const own = Object.getOwnPropertyNames(proto);
  assert.deepEqual(own, ['constructor', ...METHODS.filter((name) => own.includes(name) || !LATER.has(name))]);
  for (const name of own.slice(1)) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    assert.equal(typeof d.value, 'function', name);
    assert.ok(d.writable && d.enumerable && d.configurable, name);
    assert.equal(Object.hasOwn(JsHttpClient, name), false, `${name} is not static`);
  }
});

test('the constructor refuses what is not a readable configuration text', () => {
  for (const [args, code] of [[[42], 'StringExpected'], [[], 'StringExpected'], [[{ base_url: 'x' }], 'StringExpected']]) {
    const e = thrown(() => new JsHttpClient(...args));
    assert.equal(e.code, code, e.message);
  }
  const cases = [
    ['not json', /at line 1 column \d+$/],
    ['{"base_url":"http://127.0.0.1"} x', /at line 1 column 33$/],
    ['{\n  "timeout_ms": 5,\n  "max_concurrency": -1\n}', /at line 3 column \d+$/],
    ['', /./],
  ];
  for (const [text, reason] of cases) {
    const info = record(thrown(() => new JsHttpClient(text)));
    assert.equal(info.code, 'INVALID_CONFIG', text);
    assert.equal(info.phase, 'config');
    assert.equal(info.retryable, false);
    assert.match(info.details.reason, reason, text);
    assert.equal(info.message, `invalid configuration: ${info.details.reason}`);
  }
  // Called as a plain function there is no object to wrap: it must throw, not wrap the global.
  assert.ok(thrown(() => JsHttpClient('{}')) instanceof Error);
  assert.equal(thrown(() => JsHttpClient.prototype.metrics.call(globalThis)).code, 'InvalidArg');
});

test('a new client reads zero metrics, counts ids from 1 and has a closed breaker', () => {
  const c = new JsHttpClient('{}');
  assert.deepEqual(c.metrics(), {
    httpRequests: 0, httpSuccessRate: 0, httpAvgLatencyUs: 0, httpRetries: 0, wsConnectSuccessRate: 0,
    wsDisconnects: 0, wsMessagesSent: 0, wsMessagesReceived: 0, cbOpenCount: 0, queueTimeouts: 0,
  });
  assert.deepEqual([c.nextRequestId(), c.nextRequestId(), c.nextRequestId()], [1, 2, 3]);
  assert.equal(c.circuitBreakerState(), 'closed');
  assert.equal(new JsHttpClient('{"circuit_breaker":{}}').circuitBreakerState(), 'closed');
  assert.equal(c.cancelRequest(1), false);
  assert.equal(c.cancelRequest(-1), false);
  assert.equal(c.cancelAll(), undefined);
  assert.equal(c.networkChanged(), undefined);
  assert.equal(c.disableAdaptiveTimeout(), undefined);
});

test('argument conversions of the synchronous methods', () => {
  const c = new JsHttpClient('{}');
  const e = thrown(() => c.setAdaptiveTimeout(100, 5000, 'x', 20));
  assert.equal(e.code, 'NumberExpected');
  assert.match(e.message, /String/);
  assert.equal(thrown(() => c.setAdaptiveTimeout(100, 5000, 1.5)).code, 'NumberExpected');
  assert.equal(thrown(() => c.cancelRequest('1')).code, 'NumberExpected');
  assert.equal(thrown(() => c.cancelRequest()).code, 'NumberExpected');
  // Odd values reach the engine, whose guards keep them usable.
  for (const args of [[100, 5000, 1.5, 20], [5000, 100, 1, 0], [-1, -1, NaN, -1], [0, 0, Infinity, 2 ** 53]]) {
    assert.equal(c.setAdaptiveTimeout(...args), undefined, String(args));
  }
});

test('every method refuses a foreign this with the unwrap error', () => {
  const proto = JsHttpClient.prototype;
  const foreign = [{}, Object.create(proto), new (class JsHttpClient {})()];
  for (const name of Object.getOwnPropertyNames(proto).slice(1)) {
    for (const self of foreign) {
      const e = thrown(() => proto[name].call(self, 'http://127.0.0.1:1/', undefined, undefined));
      assert.equal(e.code, 'InvalidArg', `${name}: ${e.message}`);
      assert.equal(e.message, 'Failed to unwrap exclusive reference of `JsHttpClient` type from napi value');
    }
  }
});

test('the breaker opens on failures and networkChanged closes it again', async () => {
  const port = await peers.freePort();
  const c = new JsHttpClient(JSON.stringify({ circuit_breaker: { failure_threshold: 1, reset_timeout_ms: 600000 } }));
  await c.get(`http://127.0.0.1:${port}/`).catch(() => {});
  assert.equal(c.circuitBreakerState(), 'open');
  const info = record(await c.get(`http://127.0.0.1:${port}/`).then(() => assert.fail('resolved'), (e) => e));
  assert.equal(info.code, 'CIRCUIT_BREAKER_OPEN');
  assert.deepEqual(info.details, {});
  c.networkChanged();
  assert.equal(c.circuitBreakerState(), 'closed');
});

test('clients are collected once unused, also after a rejected request or a foreign this', async () => {
  const port = await peers.freePort();
  const script = `
    const m = require(${JSON.stringify(addon)});
    const collected = new Set();
    const registry = new FinalizationRegistry((name) => collected.add(name));
    (async () => {
      let client = new m.JsHttpClient('{}');
      let plain = {};
      registry.register(client, 'client');
      registry.register(plain, 'plain');
      try { m.JsHttpClient.prototype.get.call(plain, '/'); } catch {}
      await client.get('http://127.0.0.1:${port}/').catch(() => {});
      client = null;
      plain = null;
      for (let i = 0; i < 100 && collected.size < 2; i++) {
        globalThis.gc();
        await new Promise((r) => setTimeout(r, 10));
      }
      console.log([...collected].sort().join(','));
    })();`;
  const run = runNode(['--expose-gc', '-e', script]);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), 'client,plain');
});

test('a process with idle clients exits on its own', async () => {
  const server = await peers.startFixture();
  try {
    const script = `
      const m = require(${JSON.stringify(addon)});
      const queued = new m.JsHttpClient('{}');
      const unlimited = new m.JsHttpClient('{"max_concurrency":0}');
      Promise.all([queued.get('${server.url('/echo')}'), unlimited.get('${server.url('/echo')}')])
        .then((r) => console.log(r.map((x) => x.status).join(',')));`;
    const run = runNode(['-e', script]);
    assert.equal(run.signal, null, 'the process had to be killed');
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout.trim(), '200,200');
  } finally {
    await server.close();
  }
});

test('two worker threads each run requests through the module', async () => {
  const server = await peers.startFixture();
  try {
    const source = `
      const { parentPort, workerData } = require('node:worker_threads');
      const m = require(workerData.addon);
      const c = new m.JsHttpClient(JSON.stringify({ base_url: workerData.origin }));
      Promise.all([c.get('/echo'), c.post('/echo', Buffer.from(workerData.tag))])
        .then(([a, b]) => parentPort.postMessage([a.status, JSON.parse(b.body).body]))
        .catch((e) => parentPort.postMessage(String(e)));`;
    const results = await Promise.all(['one', 'two'].map((tag) => new Promise((resolve, reject) => {
      const worker = new Worker(source, { eval: true, workerData: { addon, origin: server.origin, tag } });
      let message;
      worker.on('message', (msg) => { message = msg; });
      worker.on('error', reject);
      worker.on('exit', (code) => resolve({ code, message, tag }));
    })));
    for (const { code, message, tag } of results) {
      assert.equal(code, 0);
      assert.deepEqual(message, [200, Buffer.from(tag).toString('base64')]);
    }
    // A worker that ends with its requests still pending takes nobody down with it.
    const stopped = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const c = new (require(workerData.addon).JsHttpClient)('{}');
      c.get(workerData.origin + '/delay/1500');
      c.post(workerData.origin + '/stall-before-head', Buffer.from('x'));
      parentPort.postMessage('started');`, { eval: true, workerData: { addon, origin: server.origin } });
    await new Promise((resolve) => stopped.once('message', resolve));
    await stopped.terminate();
    await new Promise((r) => setTimeout(r, 1600));
    // The main thread's module still works after the other environments have ended.
    assert.equal((await new JsHttpClient('{}').get(server.url('/echo'))).status, 200);
  } finally {
    await server.close();
  }
});
