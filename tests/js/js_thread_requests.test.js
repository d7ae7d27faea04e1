'use strict';

// Promise requests of the main thread: the first few in flight run on the JavaScript thread's own
// loop, the rest on the pool. Whatever road a request takes, its answer is its own, work handed to
// it by other threads reaches it while the thread idles, and a busy thread loses nothing.
const assert = require('node:assert/strict');
const test = require('node:test');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { addon } = require('./addon_paths');
const peers = require('../fixtures/peers');

const { JsHttpClient } = require(addon);

let server;
test.before(async () => {
  server = await peers.startFixture();
});
test.after(() => server?.close());

const client = (config = {}) => new JsHttpClient(JSON.stringify({ base_url: server.origin, ...config }));
const urlSeen = (response) => JSON.parse(response.body.toString()).url;

async function rejection(promise) {
  const e = await promise.then((r) => assert.fail(`resolved with status ${r.status}`), (err) => err);
  return JSON.parse(e.message.slice('TESSARK_ERROR:'.length));
}

test('many in flight, on both roads, each get their own answer', async () => {
  const c = client({ max_concurrency: 64 });
  for (let round = 0; round < 3; round++) {
    const paths = Array.from({ length: 48 }, (_, i) => `/echo?n=${round}-${i}&delay=${i % 5}`);
    const answers = await Promise.all(paths.map((p) => c.get(p)));
    assert.deepEqual(answers.map(urlSeen), paths);
  }
  // One at a time after the crowd: the loop takes them again.
  for (let i = 0; i < 20; i++) assert.equal(urlSeen(await c.get(`/echo?one=${i}`)), `/echo?one=${i}`);
});

test('a request waiting for a queue slot is started by another thread while this one idles', async () => {
  // One slot: the second and third wait for the first to hand it on through the queue's home
  // runtime, which starts them back where they were submitted.
  const c = client({ max_concurrency: 1 });
  const order = [];
  const all = [1, 2, 3].map((n) => c.get(`/delay/80?n=${n}`).then((r) => order.push([n, r.status])));
  await Promise.all(all);
  assert.deepEqual(order, [[1, 200], [2, 200], [3, 200]]);
});

test('cancelAll and a time-out end requests the loop is waiting on', async () => {
  const c = client({ response_timeout_ms: 10_000 });
  const cancelled = [c.get('/stall-before-head'), c.get('/stall-after-head')];
  const timedOut = c.get('/stall-before-head', { timeoutMs: 120 });
  const info = await rejection(timedOut);
  assert.ok(['REQUEST_TIMEOUT', 'QUEUE_TIMEOUT'].includes(info.code), info.message);
  c.cancelAll();
  for (const p of cancelled) assert.match((await rejection(p)).details.reason, /cancelled/);
  assert.equal((await c.get('/echo')).status, 200);
});

test('answers that arrive while the thread is blocked are all delivered afterwards', async () => {
  const c = client();
  const paths = ['/echo?a', '/echo?b', '/bytes/70000', '/echo?c', '/echo?d', '/echo?e'];
  const pending = paths.map((p) => c.get(p));
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 300);
  const answers = await Promise.all(pending);
  assert.deepEqual(answers.slice(0, 2).map(urlSeen), ['/echo?a', '/echo?b']);
  assert.ok(answers[2].body.equals(peers.fixtureBytes(70000)));
  assert.deepEqual(answers.slice(3).map(urlSeen), ['/echo?c', '/echo?d', '/echo?e']);
});

test('a worker thread runs requests while the main thread runs its own', async () => {
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const c = new (require(workerData.addon).JsHttpClient)(JSON.stringify({ base_url: workerData.origin }));
    (async () => {
      const seen = [];
      for (let i = 0; i < 10; i++) seen.push(JSON.parse((await c.get('/echo?w=' + i)).body).url);
      const crowd = await Promise.all(Array.from({ length: 12 }, (_, i) => c.get('/echo?wc=' + i)));
      parentPort.postMessage([...seen, ...crowd.map((r) => JSON.parse(r.body).url)]);
    })().catch((e) => parentPort.postMessage(String(e)));`, { eval: true, workerData: { addon, origin: server.origin } });
  // Listened for at once: the worker may end while this thread is still busy with its own.
  const exited = new Promise((resolve) => worker.on('exit', resolve));
  const fromWorker = new Promise((resolve, reject) => {
    worker.on('message', resolve);
    worker.on('error', reject);
  });
  const c = client();
  const mine = [];
  for (let i = 0; i < 10; i++) mine.push(urlSeen(await c.get(`/echo?m=${i}`)));
  assert.deepEqual(mine, Array.from({ length: 10 }, (_, i) => `/echo?m=${i}`));
  assert.deepEqual(await fromWorker, [
    ...Array.from({ length: 10 }, (_, i) => `/echo?w=${i}`),
    ...Array.from({ length: 12 }, (_, i) => `/echo?wc=${i}`),
  ]);
  assert.equal(await exited, 0);
});

test('clients made and collected one after another on the loop leave the others their answers', () => {
  // Each client's transfers are watched by the loop until the client goes: a collected one must
  // stop being watched, and nothing of it may reach the next.
  const script = `
    const { JsHttpClient } = require(${JSON.stringify(addon)});
    const make = () => new JsHttpClient(JSON.stringify({ base_url: ${JSON.stringify(server.origin)} }));
    const url = (r) => JSON.parse(r.body.toString()).url;
    (async () => {
      const kept = make();
      const seen = [];
      for (let i = 0; i < 30; i++) {
        let c = make();
        const stalled = c.get('/stall-before-head').catch(() => 'cancelled');
        seen.push(url(await c.get('/echo?c=' + i)), url(await kept.get('/echo?k=' + i)));
        c.cancelAll();
        seen.push(await stalled);
        c = null;
        globalThis.gc();
        await new Promise((resolve) => setImmediate(resolve));
      }
      console.log(JSON.stringify(seen));
    })().catch((e) => { console.error(e); process.exit(1); });`;
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(run.signal, null, 'the process had to be killed');
  assert.equal(run.status, 0, run.stderr);
  const expected = Array.from({ length: 30 }, (_, i) => [`/echo?c=${i}`, `/echo?k=${i}`, 'cancelled']).flat();
  assert.deepEqual(JSON.parse(run.stdout), expected);
});

test('a process ends cleanly with requests still in flight on the loop', () => {
  // The environment's end stops the loop and closes its handle; nothing runs or crashes after.
  const start = `
    const c = new (require(${JSON.stringify(addon)}).JsHttpClient)(JSON.stringify({ base_url: ${JSON.stringify(server.origin)} }));
    c.get('/echo').then(() => { c.get('/stall-before-head'); c.get('/delay/3000'); c.get('/stall-after-head');`;
  for (const [end, status, stderr] of [
    ['setTimeout(() => process.exit(0), 100);', 0, /^$/],
    ["setTimeout(() => { throw new Error('thrown with requests in flight'); }, 100);", 1, /thrown with requests in flight/],
  ]) {
    // The timeout only turns a hang into a failure.
    const run = spawnSync(process.execPath, ['-e', `${start} ${end} });`], { encoding: 'utf8', timeout: 60_000 });
    assert.equal(run.signal, null, 'the process had to be killed');
    assert.equal(run.status, status, run.stderr);
    assert.match(run.stderr, stderr);
  }
});
