'use strict';

// JsHttpClient.executeStream against the local fixture server: the message sequences, the
// argument checks made before anything starts, cancellation, and a stream outliving its client.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const test = require('node:test');
const { thrown, stallUntilFloodSettles } = require('./helpers');
const { addon } = require('./addon_paths');
const peers = require('../fixtures/peers');

const { JsHttpClient } = require(addon);

let server;
let client;

test.before(async () => {
  server = await peers.startFixture();
  client = new JsHttpClient(JSON.stringify({ base_url: server.origin }));
});
test.after(() => server?.close());

const settle = () => new Promise((r) => setTimeout(r, 100));

// Runs one stream to its Done or Error and a little beyond, so that a message after the end shows.
// Every call must be (null, text).
function stream(method, url, body, options, c = client, onMessage = () => {}) {
  return new Promise((resolve, reject) => {
    const raw = [];
    const bad = [];
    let ended = false;
    const callback = (...args) => {
      if (args.length !== 2 || args[0] !== null || typeof args[1] !== 'string') bad.push(args);
      raw.push(args[1]);
      const message = JSON.parse(args[1]);
      onMessage(message, raw.length);
      if (!ended && (message.type === 'Done' || message.type === 'Error')) {
        ended = true;
        settle().then(() => {
          assert.deepEqual(bad, [], 'every call is (null, text)');
          resolve({ raw, messages: raw.map((t) => JSON.parse(t)) });
        }, reject);
      }
    };
    assert.equal(c.executeStream(method, url, body, options, callback), undefined);
  });
}

function types(messages) {
  return messages.map((m) => m.type).filter((t, i, all) => t !== 'Chunk' || all[i - 1] !== 'Chunk');
}

function bodyOf(messages) {
  return Buffer.concat(messages.filter((m) => m.type === 'Chunk').map((m) => Buffer.from(m.data, 'base64')));
}

test('a response of any status streams as Headers, its chunks, then Done', async () => {
  const ok = await stream('GET', '/bytes/3000?chunk=700', null, null);
  assert.deepEqual(types(ok.messages), ['Headers', 'Chunk', 'Done']);
  assert.equal(ok.messages[0].status, 200);
  assert.deepEqual(bodyOf(ok.messages), peers.fixtureBytes(3000));
  // Members in ascending key order, header names too.
  assert.match(ok.raw[0], /^\{"headers":\{.*\},"status":200,"type":"Headers"\}$/);
  const names = Object.keys(ok.messages[0].headers);
  assert.deepEqual(names, [...names].sort());
  assert.ok(ok.raw.slice(1, -1).every((t) => /^\{"data":"[A-Za-z0-9+/=]*","type":"Chunk"\}$/.test(t)));
  assert.equal(ok.raw.at(-1), '{"type":"Done"}');

  const missing = await stream('get', '/status/404?body=nope&header=X-Odd:caf%C3%A9', null, null);
  assert.deepEqual(types(missing.messages), ['Headers', 'Chunk', 'Done']);
  assert.equal(missing.messages[0].status, 404);
  assert.equal(missing.messages[0].headers['x-odd'], '', 'a value outside visible ASCII is not text');
  assert.equal(bodyOf(missing.messages).toString(), 'nope');

  const empty = await stream('Get', '/status/200?body=', null, null);
  assert.deepEqual(types(empty.messages), ['Headers', 'Done']);
});

test('method, body, options and an absolute url reach the server', async () => {
  const cases = [
    ['post', Buffer.from('hello'), 'POST'],
    ['pUt', Buffer.alloc(0), 'PUT'],
    ['PATCH', null, 'PATCH'],
    ['delete', undefined, 'DELETE'],
  ];
  for (const [method, body, wire] of cases) {
    const options = { headers: { 'x-tag': method, skipped: undefined }, contentType: 'text/plain', timeoutMs: 5000 };
    const { messages } = await stream(method, server.url('/echo'), body, options, new JsHttpClient('{}'));
    assert.deepEqual(types(messages), ['Headers', 'Chunk', 'Done'], method);
    const seen = JSON.parse(bodyOf(messages));
    const headers = Object.fromEntries(seen.headers.map(([n, v]) => [n.toLowerCase(), v]));
    assert.equal(seen.method, wire);
    assert.equal(headers['x-tag'], method);
    assert.equal('skipped' in headers, false);
    assert.equal(Buffer.from(seen.body, 'base64').toString(), body ? body.toString() : '');
    if (body) assert.equal(headers['content-type'], 'text/plain');
  }
});

test('failures before a response and while reading end the stream with one Error', async () => {
  const port = await peers.freePort();
  const refused = await stream('GET', `http://127.0.0.1:${port}/`, null, null);
  assert.equal(refused.messages.length, 1);
  assert.equal(refused.messages[0].type, 'Error');
  assert.match(refused.messages[0].message, /^connection failed for 127\.0\.0\.1/);
  assert.match(refused.raw[0], /^\{"message":".*","type":"Error"\}$/);

  const stalled = await stream('GET', '/stall-after-head?bytes=5', null, { timeoutMs: 300 });
  assert.deepEqual(types(stalled.messages), ['Headers', 'Chunk', 'Error']);
  assert.match(stalled.messages.at(-1).message, /^stream read error: /);
});

test('arguments are checked before anything starts', async () => {
  await server.reset();
  const never = () => assert.fail('the callback must not be called');
  const url = '/echo?key=refused';
  const cases = [
    [['head', url, null, null, never], 'GenericFailure', /^Unknown HTTP method: HEAD$/],
    [['options', url, null, null, 42], 'GenericFailure', /^Unknown HTTP method: OPTIONS$/],
    [['GET', url, null, null, 42], 'InvalidArg', /^$/],
    [['GET', url, null, null, undefined], 'InvalidArg', /^$/],
    [[1, url, null, null, never], 'StringExpected', /1/],
    [['GET', null, null, null, never], 'StringExpected', /Null/],
    [['POST', url, 'text', null, never], 'InvalidArg', /Buffer/],
    [['GET', url, null, { timeoutMs: null }, never], 'NumberExpected', / on RequestOptions\.timeoutMs$/],
    [['GET', url, null, { headers: { a: 1 } }, never], 'StringExpected', / on RequestOptions\.headers$/],
  ];
  for (const [args, code, message] of cases) {
    const e = thrown(() => client.executeStream(...args));
    assert.ok(e instanceof Error);
    assert.equal(e.code, code, `${args[0]}: ${e.message}`);
    assert.match(e.message, message, String(args[0]));
  }
  const foreign = thrown(() => JsHttpClient.prototype.executeStream.call({}, 'GET', url, null, null, never));
  assert.equal(foreign.code, 'InvalidArg');
  assert.equal(foreign.message, 'Failed to unwrap exclusive reference of `JsHttpClient` type from napi value');
  await settle();
  assert.equal(await server.count('refused'), 0, 'no request was sent');
});

test('cancelAll ends running streams, not later ones; cancelRequest reaches none', async () => {
  const c = new JsHttpClient(JSON.stringify({ base_url: server.origin }));
  const tryIds = () => {
    for (let id = -1; id < 8; id++) assert.equal(c.cancelRequest(id), false);
  };
  const untouched = await stream('GET', '/drip?chunks=4&size=2&interval=20', null, null, c, tryIds);
  assert.deepEqual(types(untouched.messages), ['Headers', 'Chunk', 'Done']);

  const cancelled = await stream('GET', '/drip?chunks=40&size=3&interval=50', null, null, c, (m, n) => {
    if (n === 2) c.cancelAll();
  });
  assert.equal(cancelled.raw.at(-1), '{"message":"request cancelled","type":"Error"}');
  assert.deepEqual(types(cancelled.messages), ['Headers', 'Chunk', 'Error']);
  assert.ok(bodyOf(cancelled.messages).length < 120);

  const after = await stream('GET', '/drip?chunks=3&size=2&interval=10', null, null, c);
  assert.deepEqual(types(after.messages), ['Headers', 'Chunk', 'Done']);
  assert.equal(bodyOf(after.messages).length, 6);
});

test('a stream outlives its collected client, and the process then exits on its own', () => {
  const script = `
    const m = require(${JSON.stringify(addon)});
    const seen = [];
    let client = new m.JsHttpClient('{}');
    const registry = new FinalizationRegistry(() => seen.push('collected'));
    registry.register(client, '');
    client.executeStream('GET', ${JSON.stringify(server.url('/drip?chunks=20&size=1&interval=50'))}, null, null,
      (e, text) => { seen.push(JSON.parse(text).type); globalThis.gc(); });
    client = null;
    process.on('exit', () => console.log(seen.join(',')));`;
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(run.signal, null, 'the process had to be killed');
  assert.equal(run.status, 0, run.stderr);
  const order = run.stdout.trim().split(',');
  assert.deepEqual(types(order.filter((t) => t !== 'collected').map((type) => ({ type }))), ['Headers', 'Chunk', 'Done']);
  assert.ok(order.indexOf('collected') < order.indexOf('Done'), run.stdout);
});

test('a callback that throws is reported as uncaught once and still gets the rest', () => {
  const script = `
    const m = require(${JSON.stringify(addon)});
    const seen = [];
    let uncaught = 0;
    process.on('uncaughtException', (e) => { uncaught += e.message === 'boom' ? 1 : 100; });
    new m.JsHttpClient('{}').executeStream('GET', ${JSON.stringify(server.url('/drip?chunks=3&size=1&interval=20'))},
      null, null, (e, text) => {
        seen.push(JSON.parse(text).type);
        if (seen.length === 1) throw new Error('boom');
      });
    process.on('exit', () => console.log(uncaught, seen.join(',')));`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(run.signal, null, 'the process had to be killed');
  assert.equal(run.status, 0, run.stderr);
  const [uncaught, seen] = run.stdout.trim().split(' ');
  assert.equal(uncaught, '1');
  assert.deepEqual(types(seen.split(',').map((type) => ({ type }))), ['Headers', 'Chunk', 'Done']);
});

// The body is read only as fast as the JavaScript thread takes the chunks: a busy thread holds
// the server back, and the bytes that then arrive are the server's, in order.
test('a busy JavaScript thread holds the stream back and loses nothing', async () => {
  const c = new JsHttpClient(JSON.stringify({ base_url: server.origin }));
  let written = -1;
  let text = '';
  let checked = 0;
  const done = new Promise((resolve) => {
    c.executeStream('GET', `/flood?key=js-stream&bytes=${64 << 20}`, null, null, (_, raw) => {
      const msg = JSON.parse(raw);
      if (msg.type === 'Error' || msg.type === 'Done') return resolve(msg);
      if (msg.type !== 'Chunk') return;
      if (written < 0) written = stallUntilFloodSettles(server.control, 'js-stream');
      text += Buffer.from(msg.data, 'base64').toString('latin1');
      const events = text.split('\n\n');
      text = events.pop();
      for (const e of events) assert.equal(e, `data: ${++checked}`);
      if (checked >= 200000 && checked - events.length < 200000) c.cancelAll();
    });
  });
  const last = await done;
  assert.deepEqual(last, { type: 'Error', message: 'request cancelled' });
  assert.ok(written > 0 && written < 24 << 20, `the server wrote ${written} bytes to a busy thread`);
  assert.ok(checked >= 200000);
});
