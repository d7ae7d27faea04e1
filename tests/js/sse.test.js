'use strict';

// sseClient and sseStream against the fixture server's /sse route: the forwarded lines, errors and
// the end, close, reconnection with Last-Event-ID, argument checks, garbage collection, exit and the
// trust roots of TLS connections.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const test = require('node:test');
const { Worker } = require('node:worker_threads');
const { thrown, stallUntilFloodSettles } = require('./helpers');
const { addon } = require('./addon_paths');
const peers = require('../fixtures/peers');

const m = require(addon);
const { sseClient, sseStream, JsSseClient, JsSseStream } = m;

let server;

test.before(async () => {
  server = await peers.startFixture();
});
test.after(() => server?.close());

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const sseUrl = (query) => server.url(`/sse?${new URLSearchParams(query)}`);
const config = (url, extra = {}) => JSON.stringify({ url, ...extra });
const quick = { reconnect: { initial_delay_ms: 20, max_delay_ms: 50, max_retries: 3 } };

// Records every call; `until` resolves once the messages so far satisfy the predicate.
function recorder(onMessage = () => {}) {
  const rec = { raw: [], messages: [], bad: [], waiters: [] };
  rec.callback = (...args) => {
    if (args.length !== 2 || args[0] !== null || typeof args[1] !== 'string') rec.bad.push(args);
    rec.raw.push(args[1]);
    rec.messages.push(JSON.parse(args[1]));
    onMessage(rec.messages.at(-1), rec);
    rec.waiters = rec.waiters.filter((w) => !w());
  };
  rec.until = (predicate) => new Promise((resolve) => {
    const check = () => predicate(rec.messages) && (resolve(rec.messages), true);
    if (!check()) rec.waiters.push(check);
  });
  rec.ended = () => rec.until((ms) => ms.some((x) => x.type === 'End'));
  rec.lines = () => rec.messages.filter((x) => x.type === 'Line').map((x) => x.data);
  return rec;
}

test('both functions refuse bad arguments before anything starts', async () => {
  await server.reset();
  const url = server.url('/sse?key=never');
  const never = () => assert.fail('the callback must not be called');
  for (const [name, open] of [['sseClient', sseClient], ['sseStream', sseStream]]) {
    const missing = thrown(() => open('{}', never));
    assert.equal(missing.code, 'GenericFailure');
    assert.match(missing.message, /^missing field `url`/);
    assert.match(thrown(() => open(`${config(url)} x`, never)).message, / at line 1 column \d+$/);
    const notFunction = thrown(() => open(config(url), 42));
    assert.notEqual(notFunction.code, undefined, name);
    assert.equal(notFunction.message, '', name);
    assert.equal(thrown(() => open(42, never)).code, 'StringExpected', name);
    assert.equal(thrown(() => open(undefined, never)).code, 'StringExpected', name);
  }
  for (const Class of [JsSseClient, JsSseStream]) {
    const e = thrown(() => new Class());
    assert.equal(e.message, 'Class contains no `constructor`, can not new it!');
    assert.equal(e.code, undefined);
  }
  // A foreign `this`, an object of the other SSE class included, is refused by type.
  const other = sseStream(config(sseUrl({ events: 0 })), () => {});
  for (const [Class, foreign] of [[JsSseClient, {}], [JsSseClient, other], [JsSseStream, new m.JsHttpClient('{}')]]) {
    const e = thrown(() => Class.prototype.close.call(foreign));
    assert.equal(e.code, 'InvalidArg');
    assert.equal(e.message, `Failed to unwrap exclusive reference of \`${Class.name}\` type from napi value`);
  }
  other.close();
  await pause(100);
  assert.equal(await server.count('never'), 0, 'no connection was opened');
});

test('sseClient forwards whole lines, consumes the rest, and close gives one End', async () => {
  const text = 'data: a\n\n: note\nid: 7\nretry: 40\ndata: "q" \\ b\r\n\nretry: soon\n\n';
  const rec = recorder((msg, r) => {
    if (r.messages.length === 3) {
      assert.equal(client.close(), undefined);
      client.close();
    }
  });
  const client = sseClient(config(sseUrl({ text, key: 'lines' }), quick), rec.callback);
  assert.ok(client instanceof JsSseClient);
  await rec.ended();
  await pause(150);
  assert.deepEqual(rec.bad, []);
  assert.deepEqual(rec.lines().slice(0, 3), ['data: a', 'data: "q" \\ b', 'retry: soon']);
  assert.equal(rec.raw[1], '{"type":"Line","data":"data: \\"q\\" \\\\ b"}');
  assert.equal(rec.raw.at(-1), '{"type":"End"}');
  assert.equal(rec.messages.filter((x) => x.type === 'End').length, 1);
  assert.equal(client.close(), undefined, 'close after End changes nothing');
  await pause(100);
  assert.equal(rec.raw.at(-1), '{"type":"End"}');
});

test('sseClient reconnects after the stream ends and resumes with Last-Event-ID', async () => {
  const rec = recorder((msg) => {
    if (msg.data === 'data: event 4') client.close();
  });
  const client = sseClient(config(sseUrl({ echo_id: 1, events: 2 }), quick), rec.callback);
  await rec.ended();
  assert.deepEqual(rec.lines().slice(0, 6), [
    'data: last-event-id=', 'data: event 1', 'data: event 2',
    'data: last-event-id=2', 'data: event 3', 'data: event 4',
  ]);
  assert.equal(rec.messages.at(-1).type, 'End');
});

test('sseClient reports each failed attempt and ends once it gives up', async () => {
  const port = await peers.freePort();
  const cases = [
    [`http://127.0.0.1:${port}/`, /^connection timeout after 2000ms$/],
    [sseUrl({ status: 503 }), /^HTTP error: status 503, body: $/],
  ];
  for (const [url, message] of cases) {
    const rec = recorder();
    const extra = { timeout_ms: 2000, reconnect: { initial_delay_ms: 10, max_delay_ms: 20, max_retries: 2 } };
    const client = sseClient(config(url, extra), rec.callback);
    await rec.ended();
    await pause(100);
    const errors = rec.messages.slice(0, -1);
    assert.equal(errors.length, 3, 'the first attempt and two reconnections');
    for (const e of errors) {
      assert.equal(e.type, 'Error');
      assert.match(e.message, message);
    }
    assert.deepEqual(rec.messages.at(-1), { type: 'End' });
    client.close();
  }
});

test('sseStream reads one response: lines then End, or one Error without End', async () => {
  const port = await peers.freePort();
  const cases = [
    [config(sseUrl({ events: 2, ids: 0 })), ['Line:data: event 1', 'Line:data: event 2', 'End']],
    [config(sseUrl({ status: 404 })), ['Error:HTTP error: status 404, body: ']],
    [config(sseUrl({ status: 204 })), ['Error:HTTP error: status 204, body: ']],
    [config(`http://127.0.0.1:${port}/`, { timeout_ms: 1500 }), ['Error:connection timeout after 1500ms']],
  ];
  for (const [text, expected] of cases) {
    const rec = recorder();
    const s = sseStream(text, rec.callback);
    assert.ok(s instanceof JsSseStream);
    await rec.until((ms) => ms.some((x) => x.type !== 'Line'));
    await pause(150);
    assert.deepEqual(rec.bad, []);
    assert.deepEqual(rec.messages.map((x) => `${x.type}${x.data ? `:${x.data}` : ''}${x.message ? `:${x.message}` : ''}`),
      expected, text);
  }
});

test('sseStream: the whole-request time-out ends an open stream with one Error; close ends it with End', async () => {
  const timed = recorder();
  const held = sseStream(config(sseUrl({ events: 2, hold: 1 }), { timeout_ms: 700 }), timed.callback);
  await timed.until((ms) => ms.some((x) => x.type === 'Error'));
  await pause(300);
  assert.deepEqual(timed.messages.map((x) => x.type), ['Line', 'Line', 'Error']);
  held.close();
  assert.match(timed.messages.at(-1).message, /^internal error: SSE read error: /);

  const closed = recorder((msg, r) => {
    if (r.messages.length === 2) s.close();
  });
  const s = sseStream(config(sseUrl({ events: 50, interval: 20 })), closed.callback);
  await closed.ended();
  await pause(200);
  s.close();
  assert.equal(closed.messages.at(-1).type, 'End');
  assert.equal(closed.messages.filter((x) => x.type === 'End').length, 1);
  assert.ok(closed.lines().length < 100);
});

function runNode(script) {
  // The timeout only turns a hang into a failure.
  return spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 60_000 });
}

// A running connection keeps its object, as a socket does: one the program drops goes through
// garbage collection to the server's end; one it closes ends with End; then the process exits.
test('a dropped connection runs to its end through garbage collection; a closed one ends with End', () => {
  const finite = sseUrl({ events: 40, ids: 0, interval: 10 });
  const script = `
    const m = require(${JSON.stringify(addon)});
    const log = { client: [], stream: [], closed: [] };
    const record = (name, after = () => {}) => (e, text) => {
      const msg = JSON.parse(text);
      log[name].push(msg.type === 'Line' ? msg.data : msg.type);
      after();
    };
    m.sseClient(${JSON.stringify(config(finite, { reconnect: { max_retries: 0 } }))}, record('client'));
    m.sseStream(${JSON.stringify(config(finite))}, record('stream'));
    const kept = m.sseClient(${JSON.stringify(config(sseUrl({ events: 1, hold: 1 })))},
      record('closed', () => log.closed.length === 1 && kept.close()));
    setInterval(() => globalThis.gc(), 5).unref();
    process.on('exit', () => console.log(JSON.stringify(log)));`;
  const run = runNode(script);
  assert.equal(run.signal, null, 'the process had to be killed');
  assert.equal(run.status, 0, run.stderr);
  const log = JSON.parse(run.stdout);
  const every = Array.from({ length: 40 }, (_, i) => `data: event ${i + 1}`);
  assert.deepEqual(log.client, [...every, 'End']);
  assert.deepEqual(log.stream, [...every, 'End']);
  assert.deepEqual(log.closed, ['data: event 1', 'End']);
});

// The CA of the https fixture is known only through SSL_CERT_FILE, read once per process, so each
// case runs in a process of its own.
test('over TLS both trust the platform roots, SSL_CERT_FILE included', async () => {
  const tlsServer = await peers.startFixture({ mode: 'https' });
  try {
    const url = tlsServer.url('/sse?events=2');
    const script = `
      const m = require(${JSON.stringify(addon)});
      const log = {};
      const record = (name) => (e, text) => {
        const msg = JSON.parse(text);
        (log[name] ??= []).push(msg.type === 'Error' ? 'Error: ' + msg.message : msg.type);
        if (name === 'client' && log[name].length === 1) client.close();
      };
      const client = m.sseClient(${JSON.stringify(config(url))}, record('client'));
      m.sseStream(${JSON.stringify(config(url))}, record('stream'));
      process.on('exit', () => console.log(JSON.stringify(log)));`;
    const run = (extra) => {
      const env = { ...process.env, ...extra };
      delete env.SSL_CERT_DIR;
      if (!extra.SSL_CERT_FILE) delete env.SSL_CERT_FILE;
      const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60_000, env });
      assert.equal(r.status, 0, r.stderr);
      return JSON.parse(r.stdout);
    };
    const trusted = run({ SSL_CERT_FILE: peers.certs().caCert });
    assert.deepEqual(trusted.stream, ['Line', 'Line', 'End']);
    assert.equal(trusted.client[0], 'Line');
    // Without it the fixture's CA is trusted by nobody.
    const untrusted = run({});
    for (const name of ['stream', 'client']) assert.match(untrusted[name][0], /^Error: /, name);
  } finally {
    await tlsServer.close();
  }
});

test('open connections do not hold up process.exit or a terminated worker', async () => {
  // Held and dropped alike: the environment's teardown ends them.
  const open = (fn) => `m.${fn}(${JSON.stringify(config(sseUrl({ events: 1, hold: 1 })))}, () => {})`;
  const run = runNode(`
    const m = require(${JSON.stringify(addon)});
    globalThis.keep = [${open('sseClient')}, ${open('sseStream')}];
    ${open('sseClient')};
    ${open('sseStream')};
    setInterval(() => globalThis.gc(), 20).unref();
    setTimeout(() => process.exit(0), 200);`);
  assert.equal(run.signal, null, 'the process had to be killed');
  assert.equal(run.status, 0, run.stderr);

  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const m = require(workerData.addon);
    globalThis.keep = [
      m.sseClient(workerData.config, () => parentPort.postMessage('line')),
      m.sseStream(workerData.config, () => {}),
    ];
    m.sseClient(workerData.config, () => {});
    m.sseStream(workerData.config, () => {});`, { eval: true, workerData: { addon, config: config(sseUrl({ events: 1, hold: 1 })) } });
  await new Promise((resolve) => worker.once('message', resolve));
  await worker.terminate();
  // The main thread's module still works afterwards.
  const rec = recorder();
  const held = sseStream(config(sseUrl({ events: 1 })), rec.callback);
  assert.deepEqual((await rec.ended()).map((x) => x.type), ['Line', 'End']);
  held.close();
});

// A JavaScript thread kept busy holds the server back (it cannot write more than the socket
// buffers take); afterwards every line arrives in order, and close() during the flood ends it
// after no more than the bounded queue.
test('a busy JavaScript thread holds a flooding server back; close ends the flood promptly', async () => {
  for (const [name, open] of [['sseClient', sseClient], ['sseStream', sseStream]]) {
    const key = `js-${name}`;
    let written = -1;
    let outOfOrder = 0;
    let afterClose = -1;
    let handle;
    const rec = recorder((msg, r) => {
      if (msg.type !== 'Line') return;
      const n = r.messages.length;
      if (Number(msg.data.split(' ')[1]) !== n) outOfOrder++;
      if (n === 1) written = stallUntilFloodSettles(server.control, key);
      if (afterClose >= 0) afterClose++;
      if (n === 20000) {
        handle.close();
        afterClose = 0;
      }
    });
    const url = server.url(`/flood?key=${key}&pad=100&bytes=${64 << 20}`);
    handle = open(config(url, { reconnect: { max_retries: 0 } }), rec.callback);
    const messages = await rec.ended();
    assert.ok(written > 0 && written < 24 << 20, `${name}: the server wrote ${written} bytes to a busy thread`);
    assert.equal(outOfOrder, 0, name);
    assert.ok(afterClose >= 0 && afterClose <= 300, `${name}: ${afterClose} lines after close`);
    assert.deepEqual(messages.filter((x) => x.type !== 'Line').map((x) => x.type), ['End'], name);
  }
});

test('a line longer than the cap is a read error', async () => {
  const url = server.url(`/flood?lf=0&bytes=${8 << 20}`);
  const client = recorder();
  const handles = [sseClient(config(url, { reconnect: { max_retries: 0 } }), client.callback)];
  const stream = recorder();
  handles.push(sseStream(config(url), stream.callback));
  const tooLong = 'line longer than 1048576 bytes';
  assert.deepEqual(await client.ended(), [
    { type: 'Error', message: `internal error: SSE read: ${tooLong}` },
    { type: 'End' },
  ]);
  assert.deepEqual(await stream.ended(), [
    { type: 'Error', message: `internal error: SSE read error: ${tooLong}` },
    { type: 'End' },
  ]);
  for (const h of handles) h.close();
});
