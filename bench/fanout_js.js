'use strict';
// The SSE fan-out suite on tessark's Node.js face, in a process of its own: bench/c_fanout.c with
// sseClient. Opens one connection, waits for its first event, opens the other conns-1, waits until
// every connection has an event the server sent to all, then takes the next `broadcasts`.
//   node bench/fanout_js.js '{"url":..., "conns":N, "broadcasts":K, "maxSeconds":S, "client":NAME}'
// Prints one JSON line with the fields c_fanout prints.

const fs = require('node:fs');
const path = require('node:path');
const { Histogram } = require('./histogram');

const count = (dir) => fs.readdirSync(dir).length;
const threads = () => count('/proc/self/task');
// The directory being read holds a descriptor of its own.
const fds = () => count('/proc/self/fd') - 1;
const rssKib = () => Number(/^VmRSS:\s+(\d+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => process.hrtime.bigint();

async function waitUntil(done, deadline) {
  while (!done()) {
    if (now() > deadline) return false;
    await sleep(10);
  }
  return true;
}

function quantile(sorted, q) {
  if (!sorted.length) return -1;
  return sorted[Math.max(1, Math.ceil(q * sorted.length)) - 1];
}

async function main() {
  const spec = JSON.parse(process.argv[2]);
  const conns = Math.max(2, spec.conns);
  const wanted = Math.max(1, spec.broadcasts);
  const addon = require(path.join(__dirname, '..', 'index.js'));
  const config = JSON.stringify({ url: spec.url, timeout_ms: 86400000 });
  const deadline = now() + BigInt(Math.round(spec.maxSeconds * 1e9));
  let errors = 0;
  let firstError = null;
  const fail = (text) => {
    errors++;
    if (!firstError) firstError = String(text).slice(0, 300);
  };
  // seq -> {received, lastNs}
  const slots = new Map();
  let maxSeq = 0;
  let full = 0;
  let closed = 0;
  let windowFrom = Infinity;
  let windowTo = Infinity;
  const each = new Histogram();
  const writesUs = [];

  const handles = [];
  const open = (index) => {
    let lastSeq = 0;
    let sawAll = false;
    handles.push(addon.sseClient(config, (_, json) => {
      const at = now();
      const m = JSON.parse(json);
      if (m.type === 'Line') {
        const f = /^data: (\d+) (\d+) (\d+) (\d+)$/.exec(m.data);
        if (!f) return fail('an event the peer does not send');
        const seq = Number(f[1]);
        const delay = Number(at - BigInt(f[2]));
        if (lastSeq && seq !== lastSeq + 1) fail(`connection ${index} got broadcast ${seq} after ${lastSeq}`);
        lastSeq = seq;
        if (seq > maxSeq) maxSeq = seq;
        let s = slots.get(seq);
        if (!s) slots.set(seq, (s = { received: 0, lastNs: 0 }));
        s.received++;
        if (delay > s.lastNs) s.lastNs = delay;
        if (seq >= windowFrom && seq <= windowTo) {
          each.record(delay);
          if (index === 0) writesUs.push(Number(f[4]));
        }
        if (!sawAll && Number(f[3]) >= conns) {
          sawAll = true;
          full++;
        }
      } else if (m.type === 'Error') fail(m.message);
      else if (m.type === 'End') closed++;
    }));
  };

  const threadsBefore = threads();
  const fdsBefore = fds();
  open(0);
  if (!(await waitUntil(() => maxSeq > 0, deadline))) fail('the first connection got no event');
  // One more broadcast: whatever the first connection started has settled.
  const settle = maxSeq + 1;
  await waitUntil(() => errors > 0 || maxSeq >= settle, deadline);
  const rssOne = rssKib();
  const threadsOne = threads();
  const fdsOne = fds();

  const tOpen = now();
  for (let i = 1; i < conns && !errors; i++) open(i);
  if (!errors && !(await waitUntil(() => full >= conns || errors > 0, deadline)))
    fail('not every connection got a broadcast to all');
  const openSeconds = Number(now() - tOpen) / 1e9;

  windowFrom = maxSeq + 2;
  windowTo = windowFrom + wanted - 1;
  const windowDeadline = now() + BigInt(Math.round((wanted * 0.1 + 30) * 1e9));
  if (!errors && !(await waitUntil(() => (slots.get(windowTo)?.received ?? 0) >= conns || errors > 0, windowDeadline)))
    fail('a broadcast did not reach every connection in time');
  const rssAll = rssKib();
  const threadsAll = threads();
  const fdsAll = fds();

  for (const h of handles) h.close();
  if (!(await waitUntil(() => closed >= conns, now() + 30000000000n))) fail('not every connection reported End');
  handles.length = 0;
  // Threads and descriptors may go a little after the last End: read until they stop falling.
  let threadsClosed = threads();
  let fdsClosed = fds();
  for (let i = 0; i < 50; i++) {
    await sleep(100);
    const t = threads();
    const f = fds();
    if (t === threadsClosed && f === fdsClosed && i >= 4) break;
    threadsClosed = t;
    fdsClosed = f;
  }

  const last = [];
  if (!errors)
    for (let s = windowFrom; s <= windowTo; s++) {
      const b = slots.get(s);
      if (b && b.received === conns) last.push(b.lastNs);
    }
  last.sort((a, b) => a - b);
  writesUs.sort((a, b) => a - b);
  const ok = !errors && last.length === wanted;
  const out = {
    client: spec.client || 'tessark-js', ok, connections: conns, broadcasts: last.length, open_seconds: openSeconds,
    threads_before: threadsBefore, threads_one: threadsOne, threads_all: threadsAll, threads_closed: threadsClosed,
    fds_before: fdsBefore, fds_one: fdsOne, fds_all: fdsAll, fds_closed: fdsClosed, rss_one_kib: rssOne, rss_all_kib: rssAll,
    last_p50_ms: quantile(last, 0.5) / 1e6, last_p99_ms: quantile(last, 0.99) / 1e6,
    each_p50_ms: (each.quantile(0.5) ?? -1e6) / 1e6, each_p99_ms: (each.quantile(0.99) ?? -1e6) / 1e6,
    server_write_ms: writesUs.length ? writesUs[writesUs.length >> 1] / 1e3 : -1,
  };
  if (!ok) out.first_error = firstError || 'broadcasts missing';
  process.stdout.write(JSON.stringify(out) + '\n');
  process.exit(0);
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ ok: false, first_error: String(e && e.stack ? e.stack : e).slice(0, 300) }) + '\n');
  process.exit(0);
});
