'use strict';

// The promise methods of JsHttpClient against the local fixture server.
const assert = require('node:assert/strict');
const test = require('node:test');
const { thrown } = require('./helpers');
const { addon } = require('./addon_paths');
const peers = require('../fixtures/peers');

const { JsHttpClient } = require(addon);

const PREFIX = 'TESSARK_ERROR:';

let server;
let client;

test.before(async () => {
  server = await peers.startFixture();
  client = new JsHttpClient(JSON.stringify({ base_url: server.origin }));
});
test.after(() => server?.close());

// The error record of a rejected request.
async function failure(promise) {
  const e = await promise.then((r) => assert.fail(`resolved with status ${r.status}`), (err) => err);
  assert.ok(e instanceof Error);
  assert.equal(e.code, 'GenericFailure', e.message);
  assert.ok(e.message.startsWith(PREFIX), e.message);
  return JSON.parse(e.message.slice(PREFIX.length));
}

// What the fixture's /echo saw: method, headers by lower-case name, body text.
function echoed(response) {
  const seen = JSON.parse(response.body.toString());
  const headers = {};
  for (const [name, value] of seen.headers) headers[name.toLowerCase()] = value;
  return { method: seen.method, headers, body: Buffer.from(seen.body, 'base64').toString() };
}

// A time-out of the admission queue and one of the transfer (the road without a queue) both name
// the limit that fired, never the configured response time-out.
function assertTimedOut(info, requestTimeoutMs) {
  if (info.code === 'QUEUE_TIMEOUT') {
    assert.equal(info.phase, 'queue');
  } else {
    assert.equal(info.code, 'REQUEST_TIMEOUT', info.message);
    assert.equal(info.phase, 'request');
    assert.equal(info.retryable, true);
    assert.equal(info.message, `request timeout after ${requestTimeoutMs}ms`);
  }
  assert.equal(info.details.timeoutMs, requestTimeoutMs);
}

test('a response is {status, headers, body, elapsedMs} with the exact body bytes', async () => {
  const r = await client.get('/bytes/70000?key=shape');
  assert.deepEqual(Object.keys(r), ['status', 'headers', 'body', 'elapsedMs']);
  assert.equal(r.status, 200);
  assert.ok(Buffer.isBuffer(r.body));
  assert.ok(r.body.equals(peers.fixtureBytes(70000)));
  assert.ok(Number.isInteger(r.elapsedMs) && r.elapsedMs >= 0);
  assert.equal(r.headers['content-length'], '70000');
  for (const [name, value] of Object.entries(r.headers)) {
    assert.equal(name, name.toLowerCase());
    assert.equal(typeof value, 'string');
  }
  const empty = await client.get('/status/204');
  assert.equal(empty.status, 204);
  assert.ok(Buffer.isBuffer(empty.body) && empty.body.length === 0);
  const twice = await client.get('/status/200?header=X-Twice:first&header=X-Twice:last&header=X-Odd:caf%C3%A9');
  assert.equal(twice.headers['x-twice'], 'last');
  assert.equal(twice.headers['x-odd'], '');
});

test('each response has its own header names, whichever came before', async () => {
  const shapes = [['x-a:1', 'x-b:2'], ['x-a:3', 'x-b:4'], ['x-a:5', 'x-c:6'], ['x-a:7'], ['x-a:8', 'x-b:9', 'x-c:10'], ['x-a:1', 'x-b:2']];
  const sent = shapes.map((shape) => client.get(`/status/200?${shape.map((h) => `header=${h}`).join('&')}`));
  for (const [i, shape] of shapes.entries()) {
    const r = i % 2 ? await sent[i] : await client.get(`/status/200?${shape.map((h) => `header=${h}`).join('&')}`);
    const own = Object.fromEntries(Object.entries(r.headers).filter(([name]) => name.startsWith('x-')));
    assert.deepEqual(own, Object.fromEntries(shape.map((h) => h.split(':'))), shape.join(' '));
  }
});

test('headers with the names of an earlier response are their own, whatever was done to the earlier', async () => {
  const head = 'HTTP/1.1 200 OK\r\n__proto__: polluted\r\nconstructor: c\r\ntoString: t\r\n' +
    'Content-Length: 2\r\nConnection: close\r\n\r\nok';
  const seen = [];
  try {
    for (let i = 0; i < 4; i++) {
      const r = await client.get(`/raw?b64=${encodeURIComponent(Buffer.from(head).toString('base64'))}`);
      assert.equal(Object.getPrototypeOf(r.headers), Object.prototype);
      assert.deepEqual(Object.keys(r.headers).sort(),
        ['__proto__', 'connection', 'constructor', 'content-length', 'tostring']);
      for (const [name, value] of [['__proto__', 'polluted'], ['constructor', 'c'], ['tostring', 't'], ['connection', 'close']]) {
        assert.deepEqual(Object.getOwnPropertyDescriptor(r.headers, name),
          { value, writable: true, enumerable: true, configurable: true }, name);
      }
      r.headers.connection = 'changed';
      delete r.headers.tostring;
      r.headers.added = 'x';
      // A setter that an object comes to inherit after the names were first seen is not called either.
      if (i === 1) Object.defineProperty(Object.prototype, 'tostring', { set(v) { seen.push(v); }, configurable: true });
    }
  } finally {
    delete Object.prototype.tostring;
  }
  assert.deepEqual(seen, []);
  assert.equal({}.polluted, undefined);
});

test('every response header is an own property of a plain object, __proto__ included', async () => {
  const head = 'HTTP/1.1 200 OK\r\n__proto__: polluted\r\nconstructor: c\r\ntoString: t\r\n' +
    'Content-Length: 2\r\nConnection: close\r\n\r\nok';
  const r = await client.get(`/raw?b64=${encodeURIComponent(Buffer.from(head).toString('base64'))}`);
  assert.equal(r.status, 200);
  assert.equal(Object.getPrototypeOf(r.headers), Object.prototype);
  assert.deepEqual(Object.keys(r.headers).sort(),
    ['__proto__', 'connection', 'constructor', 'content-length', 'tostring']);
  for (const [name, value] of [['__proto__', 'polluted'], ['constructor', 'c'], ['tostring', 't']]) {
    assert.deepEqual(Object.getOwnPropertyDescriptor(r.headers, name),
      { value, writable: true, enumerable: true, configurable: true }, name);
  }
  assert.equal(JSON.parse(JSON.stringify(r.headers)).__proto__, 'polluted');
  assert.equal({}.polluted, undefined);
});

test('an inherited setter of a header name is never called and the header stays its own', async () => {
  const seen = [];
  Object.defineProperty(Object.prototype, 'x-trap', { set(v) { seen.push(v); }, get() { return 'inherited'; }, configurable: true });
  try {
    const head = 'HTTP/1.1 200 OK\r\nX-Trap: caught\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok';
    for (let i = 0; i < 3; i++) {
      const r = await client.get(`/raw?b64=${encodeURIComponent(Buffer.from(head).toString('base64'))}`);
      assert.deepEqual(Object.getOwnPropertyDescriptor(r.headers, 'x-trap'),
        { value: 'caught', writable: true, enumerable: true, configurable: true });
      assert.deepEqual(Object.keys(r), ['status', 'headers', 'body', 'elapsedMs']);
    }
    assert.deepEqual(seen, []);
  } finally {
    delete Object.prototype['x-trap'];
  }
});

test('each method sends its verb, and only post, put and patch a body, framed also when empty', async () => {
  const body = Buffer.from('payload \u00e9\u0000 bytes');
  const cases = [
    ['get', [], 'GET', ''],
    ['delete', [], 'DELETE', ''],
    ['post', [body], 'POST', body.toString()],
    ['put', [body], 'PUT', body.toString()],
    ['patch', [body], 'PATCH', body.toString()],
    ['post', [], 'POST', ''],
    ['post', [undefined], 'POST', ''],
    ['post', [null], 'POST', ''],
    ['put', [null], 'PUT', ''],
    ['patch', [], 'PATCH', ''],
    ['post', [Buffer.alloc(0)], 'POST', ''],
  ];
  for (const [name, args, method, sent] of cases) {
    const seen = echoed(await client[name]('/echo', ...args));
    assert.equal(seen.method, method, name);
    assert.equal(seen.body, sent, `${name} ${args.length}`);
    const length = method === 'GET' || method === 'DELETE' ? undefined : String(Buffer.byteLength(sent));
    assert.equal(seen.headers['content-length'], length, `${name} ${args.length}`);
    assert.equal(seen.headers['transfer-encoding'], undefined, `${name} ${args.length}`);
  }
  // lighttpd answers a POST without a length with 411.
  const lighttpd = await peers.startLighttpd();
  try {
    for (const args of [[], [null]]) {
      const res = await client.post(lighttpd.url('/hello.txt'), ...args);
      assert.equal(res.status, 200);
      assert.equal(res.body.toString(), 'hello from lighttpd\n');
    }
  } finally {
    await lighttpd.close();
  }
  // Extra arguments are ignored: get and delete never take a body.
  const seen = echoed(await client.get('/echo', undefined, Buffer.from('ignored')));
  assert.equal(seen.body, '');
  assert.equal(echoed(await client.delete('/echo', { headers: { 'x-d': '1' } }, body)).headers['x-d'], '1');
});

test('the body is copied before the call returns', async () => {
  const body = Buffer.from('original');
  const pending = client.post('/echo', body);
  body.fill('X');
  assert.equal(echoed(await pending).body, 'original');
  // A view sends only its own bytes, not the rest of its ArrayBuffer.
  const view = Buffer.from('0123456789').subarray(3, 6);
  assert.equal(echoed(await client.put('/echo', view)).body, '345');
  assert.equal(echoed(await client.patch('/echo', new Uint8Array([0x68, 0x69]))).body, 'hi');
});

test('a body that is not a Buffer or Uint8Array throws, naming the body, and starts nothing', async () => {
  await server.reset();
  const expected = (shown) => `Failed to convert JavaScript value \`${shown}\` into the body: ` +
    'a Buffer or Uint8Array is expected (undefined or null for none)';
  const cases = [
    ['text', 'String'],
    [42, '42'],
    [true, 'true'],
    [{ token: 'hunter2' }, 'Object {token}'],
    [[1, 2], 'Array of length 2'],
    [new ArrayBuffer(2), 'Object {}'],
    [Symbol('s'), 'Symbol'],
    [() => 1, 'function anonymous(..)'],
  ];
  for (const [body, shown] of cases) {
    for (const method of ['post', 'put', 'patch']) {
      const e = thrown(() => client[method]('/echo?key=refused', body));
      assert.ok(e instanceof Error, shown);
      assert.equal(e.code, 'InvalidArg', e.message);
      assert.equal(e.message, expected(shown));
    }
    const e = thrown(() => client.executeStream('POST', '/echo?key=refused', body, null, () => assert.fail('called')));
    assert.equal(e.code, 'InvalidArg', e.message);
    assert.equal(e.message, expected(shown));
  }
  assert.equal(thrown(() => client.get(42)).code, 'StringExpected');
  assert.equal(thrown(() => client.get()).code, 'StringExpected');
  assert.equal(await server.count('refused'), 0);
});

test('request options: headers, content type and time-out', async () => {
  const seen = echoed(await client.post('/echo', Buffer.from('{}'), {
    headers: { 'x-one': 'a', 'x-skipped': undefined, 'x-empty': '' },
    contentType: 'application/json',
  }));
  assert.equal(seen.headers['x-one'], 'a');
  assert.equal(seen.headers['x-empty'], '');
  assert.equal('x-skipped' in seen.headers, false);
  assert.equal(seen.headers['content-type'], 'application/json');
  for (const options of [undefined, null, {}, { headers: {} }]) {
    assert.equal((await client.get('/echo', options)).status, 200, String(options));
  }

  // The configured time-out is far away, so only timeoutMs can end these requests.
  const unqueued = new JsHttpClient(JSON.stringify({ base_url: server.origin, max_concurrency: 0 }));
  assertTimedOut(await failure(client.get('/delay/5000', { timeoutMs: 150 })), 150);
  assertTimedOut(await failure(unqueued.get('/delay/5000', { timeoutMs: 150 })), 150);

  const refused = [
    [{ headers: { 'x-n': 5 } }, 'StringExpected', / on RequestOptions\.headers$/],
    // Listing the names of null throws in JavaScript, and that exception is the one thrown.
    [{ headers: null }, undefined, /null/],
    [{ timeoutMs: null }, 'NumberExpected', / on RequestOptions\.timeoutMs$/],
    [{ timeoutMs: '100' }, 'NumberExpected', / on RequestOptions\.timeoutMs$/],
    [{ contentType: 5 }, 'StringExpected', / on RequestOptions\.contentType$/],
    // headers fails first: the later members are not read.
    [{ headers: { a: 1 }, get timeoutMs() { throw new Error('read'); } }, 'StringExpected', /headers$/],
  ];
  for (const [options, code, message] of refused) {
    const e = thrown(() => client.get('/echo', options));
    assert.equal(e.code, code, e.message);
    assert.match(e.message, message);
  }
  // An object argument is described by its keys, never its values.
  const e = thrown(() => client.get('/echo', { headers: { authorization: { token: 'hunter2' } } }));
  assert.doesNotMatch(e.message, /hunter2/);
});

// What the server receives, read from its raw header list so a repeat shows: the request's own
// header in place of a default of that name in any letter case, and one Content-Type (MessagePack,
// else contentType, else the request's header, else the default).
test('a request header replaces the default of that name; one Content-Type goes out', async () => {
  const defaults = {
    'X-Who': 'default', 'User-Agent': 'default/1', Authorization: 'Bearer default',
    'content-type': 'text/default', 'X-Kept': '1',
  };
  const typed = new JsHttpClient(JSON.stringify({ base_url: server.origin, default_headers: defaults }));
  const packed = new JsHttpClient(JSON.stringify({ base_url: server.origin, defaultHeaders: defaults, msgpack: true }));
  const mine = { 'X-WHO': 'request', 'user-agent': 'mine/2', AUTHORIZATION: 'Bearer mine' };
  const body = Buffer.from('{"a":1}');
  const cases = [
    ['defaults alone', typed, 'get', [],
      { 'x-who': 'default', 'user-agent': 'default/1', authorization: 'Bearer default', 'content-type': 'text/default' }],
    ['own headers in other cases', typed, 'get', [{ headers: mine }],
      { 'x-who': 'request', 'user-agent': 'mine/2', authorization: 'Bearer mine', 'x-kept': '1' }],
    ['type: default', typed, 'put', [body, { headers: mine }], { 'content-type': 'text/default', 'x-who': 'request' }],
    ['type: header over default', typed, 'post', [body, { headers: { 'Content-Type': 'text/header' } }],
      { 'content-type': 'text/header', 'x-who': 'default' }],
    ['type: argument over header and default', typed, 'patch',
      [body, { headers: { 'CONTENT-TYPE': 'text/header' }, contentType: 'text/argument' }], { 'content-type': 'text/argument' }],
    ['type: argument over default', typed, 'post', [body, { contentType: 'text/argument' }], { 'content-type': 'text/argument' }],
    ['type: argument over header', client, 'post',
      [body, { headers: { 'content-type': 'text/header' }, contentType: 'text/argument' }], { 'content-type': 'text/argument' }],
    ['type: header alone', client, 'delete', [{ headers: { 'Content-Type': 'text/header' } }], { 'content-type': 'text/header' }],
    ['type: MessagePack over all three', packed, 'post',
      [body, { headers: { 'Content-Type': 'text/header' }, contentType: 'application/json' }],
      { 'content-type': 'application/msgpack' }],
  ];
  const arrived = (raw) => {
    const byName = {};
    for (const [name, value] of JSON.parse(raw).headers) (byName[name.toLowerCase()] ??= []).push(value);
    return byName;
  };
  const check = (what, byName, expected) => {
    for (const [name, values] of Object.entries(byName)) assert.equal(values.length, 1, `${what}: ${name} ${values}`);
    for (const [name, value] of Object.entries(expected)) assert.deepEqual(byName[name], [value], `${what}: ${name}`);
  };
  for (const [what, c, method, args, expected] of cases) {
    check(what, arrived((await c[method]('/echo', ...args)).body.toString()), expected);
  }

  // A stream builds its request the same way.
  const streamed = await new Promise((resolve) => {
    const chunks = [];
    typed.executeStream('POST', '/echo', body, { headers: { ...mine, 'Content-Type': 'text/header' }, contentType: 'text/argument' },
      (e, text) => {
        const m = JSON.parse(text);
        if (m.type === 'Chunk') chunks.push(Buffer.from(m.data, 'base64'));
        if (m.type === 'Done' || m.type === 'Error') resolve(Buffer.concat(chunks).toString());
      });
  });
  check('stream', arrived(streamed), { 'x-who': 'request', authorization: 'Bearer mine', 'content-type': 'text/argument' });
});

// 1 KiB of gzip per MiB of zeros: inflating it counts against the time-out like a stalled body,
// whether the admission queue's timer or the transfer's own ends the request.
test('the time-out covers inflating the body', async () => {
  const unqueued = new JsHttpClient(JSON.stringify({ base_url: server.origin, max_concurrency: 0 }));
  for (const c of [client, unqueued]) {
    for (const path of ['/gzip-bomb/1024?pause=200', '/stall-after-head?bytes=3']) {
      const info = await failure(c.get(path, { timeoutMs: 400 }));
      assert.match(info.message, /^queue timeout after 400ms$|read body: error reading response body: operation timed out$/, path);
    }
  }
  const bomb = await failure(unqueued.get('/gzip-bomb/1024?pause=200', { timeoutMs: 400 }));
  assert.equal(bomb.code, 'INTERNAL_ERROR');
  assert.match(bomb.message, /read body: error reading response body: operation timed out/);
});

test('an error status rejects with the HTTP_ERROR record', async () => {
  for (const [status, retryable] of [[404, false], [499, false], [500, true], [503, true]]) {
    const info = await failure(client.get(`/status/${status}?body=busy%20%22now%22`));
    assert.deepEqual(
      { code: info.code, phase: info.phase, retryable: info.retryable, details: info.details },
      { code: 'HTTP_ERROR', phase: 'response', retryable, details: { status, body: 'busy "now"' } },
      String(status),
    );
    assert.equal(info.message, `HTTP error: status ${status}, body: busy "now"`);
  }
});

test('a refused connection rejects with CONNECTION_ERROR', async () => {
  const port = await peers.freePort();
  const info = await failure(client.get(`http://127.0.0.1:${port}/`));
  assert.equal(info.code, 'CONNECTION_ERROR');
  assert.equal(info.phase, 'connect');
  assert.equal(info.retryable, true);
  assert.equal(typeof info.details.host, 'string');
  assert.equal(typeof info.details.reason, 'string');
});

test('a 421 answer is retried exactly once', async () => {
  const c = new JsHttpClient(JSON.stringify({ base_url: server.origin }));
  const ok = await c.get('/seq/once?statuses=421,200');
  assert.equal(ok.status, 200);
  assert.equal(await server.count('once'), 2);
  assert.equal(c.metrics().httpRetries, 1);

  const info = await failure(c.get('/seq/twice?statuses=421,421,200'));
  assert.equal(info.code, 'HTTP_ERROR');
  assert.equal(info.details.status, 421);
  assert.equal(await server.count('twice'), 2);
});

test('metrics count requests, successes and the latency of successes', async () => {
  const c = new JsHttpClient(JSON.stringify({ base_url: server.origin }));
  await c.get('/echo');
  await c.get('/status/404').catch(() => {});
  const m = c.metrics();
  assert.equal(m.httpRequests, 2);
  assert.equal(m.httpSuccessRate, 0.5);
  assert.ok(Number.isInteger(m.httpAvgLatencyUs) && m.httpAvgLatencyUs > 0);
  assert.equal(m.httpRetries, 0);
  assert.equal(m.queueTimeouts, 0);
});

test('the adaptive time-out applies to requests without their own', async () => {
  const c = new JsHttpClient(JSON.stringify({ base_url: server.origin }));
  c.setAdaptiveTimeout(120, 120, 1.0, 4);
  assertTimedOut(await failure(c.get('/delay/5000')), 120);
  const unqueued = new JsHttpClient(JSON.stringify({ base_url: server.origin, max_concurrency: 0 }));
  unqueued.setAdaptiveTimeout(130, 130, 1.0, 4);
  const info = await failure(unqueued.get('/delay/5000'));
  assert.equal(info.code, 'REQUEST_TIMEOUT', info.message);
  assertTimedOut(info, 130);
  // The request's own time-out wins; without the adaptive state the configured one applies.
  assert.equal((await c.get('/delay/300', { timeoutMs: 10000 })).status, 200);
  c.disableAdaptiveTimeout();
  assert.equal((await c.get('/delay/300')).status, 200);
});

test('cancelAll rejects every pending request of that client only', async () => {
  for (const config of [{}, { max_concurrency: 1 }, { max_concurrency: 0 }]) {
    const c = new JsHttpClient(JSON.stringify({ base_url: server.origin, response_timeout_ms: 3000, ...config }));
    const other = new JsHttpClient(JSON.stringify({ base_url: server.origin }));
    const untouched = other.get('/delay/400');
    const pending = [c.get('/stall-before-head'), c.post('/stall-before-head', Buffer.from('x')), c.get('/delay/5000')];
    await new Promise((r) => setTimeout(r, 150));
    assert.equal(c.cancelRequest(1), false);
    c.cancelAll();
    for (const p of await Promise.allSettled(pending.map(failure))) {
      assert.equal(p.status, 'fulfilled', String(p.reason));
      const info = p.value;
      assert.equal(info.code, 'INTERNAL_ERROR', JSON.stringify(config));
      assert.match(info.details.reason, /cancelled/);
    }
    assert.equal((await untouched).status, 200);
    assert.equal((await c.get('/echo')).status, 200, 'requests after cancelAll run');
  }
});

// More in flight than one runtime takes for a client: the rest run on the others of the pool, and
// cancellation and the admission limit reach them there too. (Cancelled transfers keep their
// permits until their time-out, so the requests after wait for that.)
test('cancelRequest and cancelAll reach every request of a client with many in flight', async () => {
  const c = new JsHttpClient(JSON.stringify({ base_url: server.origin, max_concurrency: 24, response_timeout_ms: 1500 }));
  const first = c.nextRequestId() + 1;
  const pending = Array.from({ length: 30 }, () => c.get('/stall-before-head'));
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(c.cancelRequest(first), false, 'promise requests are not registered by id');
  c.cancelAll();
  for (const p of await Promise.allSettled(pending.map(failure))) {
    assert.equal(p.status, 'fulfilled', String(p.reason));
    assert.equal(p.value.code, 'INTERNAL_ERROR');
    assert.match(p.value.details.reason, /cancelled/);
  }
  const after = await Promise.all(Array.from({ length: 30 }, (_, i) => c.post(`/echo?i=${i}`, Buffer.from(`b${i}`))));
  after.forEach((r, i) => assert.equal(echoed(r).body, `b${i}`));
});

test('many requests at once each settle with their own answer', async () => {
  const c = new JsHttpClient(JSON.stringify({ base_url: server.origin, max_concurrency: 8 }));
  const results = await Promise.all(
    Array.from({ length: 64 }, (_, i) => c.post(`/echo?i=${i}`, Buffer.from(`body ${i}`))),
  );
  results.forEach((r, i) => assert.equal(echoed(r).body, `body ${i}`));
});

// Both of these hang until the test's time-out if a stalled exchange holds back the next request.
const HOLD = 600_000;

test('cancelAll frees the admission slot of a cancelled request', {
  timeout: 15_000,
  todo: 'engine: a queued job keeps its permit and transfer after cancellation until it ends',
}, async () => {
  const c = new JsHttpClient(JSON.stringify({ base_url: server.origin, max_concurrency: 1, response_timeout_ms: HOLD }));
  await c.get('/echo');
  const stalled = c.get('/stall-before-head');
  await new Promise((r) => setTimeout(r, 150));
  c.cancelAll();
  assert.equal((await failure(stalled)).code, 'INTERNAL_ERROR');
  assert.equal((await c.get('/echo')).status, 200);
});

test('a stalled first request does not hold back others to the same origin', { timeout: 15_000 }, async () => {
  const c = new JsHttpClient(JSON.stringify({ base_url: server.origin, max_concurrency: 0, response_timeout_ms: HOLD }));
  const stalled = c.get('/stall-before-head');
  await new Promise((r) => setTimeout(r, 150));
  try {
    assert.equal((await c.get('/echo')).status, 200);
  } finally {
    c.cancelAll();
    await stalled.catch(() => {});
  }
});

test('a pending request keeps the process alive until it settles; an idle client does not', async () => {
  const { spawn } = require('node:child_process');
  const run = (script) =>
    new Promise((resolve) => {
      const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      child.stdout.on('data', (d) => (out += d));
      child.stderr.on('data', (d) => (out += d));
      child.on('exit', (code) => resolve({ code, out }));
    });
  const load = `const { JsHttpClient } = require(${JSON.stringify(addon)});`;
  const idle = await run(`${load} new JsHttpClient('{}'); console.log('idle');`);
  assert.deepEqual(idle, { code: 0, out: 'idle\n' });
  // Nothing but the request holds the loop; the second starts after the first has settled.
  const url = `${server.origin}/delay/200`;
  const pending = await run(`${load} const c = new JsHttpClient('{}');
    c.get('${url}').then((r) => { console.log(r.status); return c.get('${url}'); }).then((r) => console.log(r.status));`);
  assert.deepEqual(pending, { code: 0, out: '200\n200\n' });
});
