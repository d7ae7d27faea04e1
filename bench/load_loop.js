'use strict';
// Closed-loop load for the Node.js clients: `concurrency` workers, each with one request in flight,
// until `count` requests have completed or `maxSeconds` have passed. Same shape as the C clients.

const fs = require('node:fs');
const { Histogram } = require('./histogram');

function rssKib() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const grab = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
  // The JavaScript heap V8 has reserved, to tell its own sizing apart from native growth.
  return { rss: grab('VmRSS'), hwm: grab('VmHWM'), js_heap: Math.round(process.memoryUsage().heapTotal / 1024) };
}

// issue() -> Promise<{status, bytes}>; a rejection or a wrong status/length counts as an error.
async function phase(issue, { concurrency, count, maxSeconds, expectBytes, histogram, checkpoints }) {
  const deadline = process.hrtime.bigint() + BigInt(Math.round(maxSeconds * 1e9));
  let issued = 0;
  let done = 0;
  let errors = 0;
  let firstError = null;
  let timedOut = false;
  const marks = [...(checkpoints || [])].sort((a, b) => a - b);
  const rssMarks = [];
  const fail = (message) => {
    errors++;
    if (!firstError) firstError = String(message).slice(0, 300);
  };
  async function worker() {
    while (issued < count) {
      if (process.hrtime.bigint() > deadline) {
        timedOut = true;
        return;
      }
      issued++;
      const t0 = process.hrtime.bigint();
      try {
        const r = await issue();
        if (r.status !== 200) fail(`status ${r.status}`);
        else if (expectBytes !== undefined && r.bytes !== expectBytes) fail(`body of ${r.bytes} bytes, wanted ${expectBytes}`);
      } catch (e) {
        fail(e && e.message ? e.message : e);
      }
      if (histogram) histogram.record(Number(process.hrtime.bigint() - t0));
      done++;
      while (marks.length && done >= marks[0]) rssMarks.push({ at: marks.shift(), ...rssKib() });
    }
  }
  const workers = [];
  for (let i = 0; i < Math.max(1, concurrency); i++) workers.push(worker());
  await Promise.all(workers);
  return { done, errors, firstError, timedOut, rssMarks };
}

// client: {issue(), close()} already created; returns the result record the orchestrator reads.
async function runLoad(client, spec) {
  const idle = rssKib();
  const warm = await phase(client.issue, {
    concurrency: spec.concurrency, count: spec.warmup, maxSeconds: spec.maxSeconds, expectBytes: spec.expectBytes,
  });
  const histogram = new Histogram();
  const cpu0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  const main = await phase(client.issue, {
    concurrency: spec.concurrency, count: spec.count, maxSeconds: spec.maxSeconds, expectBytes: spec.expectBytes,
    histogram, checkpoints: spec.checkpoints,
  });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = process.cpuUsage(cpu0);
  const end = rssKib();
  // A run cut short by its time bound still reports where it got to.
  const last = main.rssMarks[main.rssMarks.length - 1];
  if (spec.checkpoints && spec.checkpoints.length && main.done > (last ? last.at : 0))
    main.rssMarks.push({ at: main.done, ...end });
  await client.close();
  const errors = warm.errors + main.errors;
  return {
    ok: errors === 0 && main.done > 0,
    requests: main.done,
    errors,
    first_error: warm.firstError || main.firstError,
    timed_out: warm.timedOut || main.timedOut,
    seconds,
    rps: main.done / seconds,
    p50_us: histogram.quantile(0.5) / 1e3,
    p99_us: histogram.quantile(0.99) / 1e3,
    cpu_us_per_req: main.done ? (cpu.user + cpu.system) / main.done : null,
    rss_idle_kib: idle.rss,
    rss_peak_kib: end.hwm,
    rss_marks: main.rssMarks,
  };
}

module.exports = { runLoad, rssKib };
