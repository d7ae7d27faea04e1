'use strict';

// A baseline copied out of a checkout has no commit to name: its directory is named instead.
function baselineName(baseline) {
  return baseline.commit ? `the build of commit ${baseline.commit}` : `the build in ${baseline.dir}`;
}
// Medians, ours/peer ratios, the console tables, docs/benchmarks.md and the throughput chart.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const METRICS = ['rps', 'p50_us', 'p99_us', 'cpu_us_per_req', 'rss_peak_kib', 'rss_idle_kib'];

function median(values) {
  const v = values.filter((x) => typeof x === 'number' && Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  const m = Math.floor(v.length / 2);
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

function toMicros(text) {
  const m = /^([\d.]+)(us|ms|s|m)$/.exec(text);
  if (!m) return null;
  return Number(m[1]) * { us: 1, ms: 1e3, s: 1e6, m: 60e6 }[m[2]];
}

function parseWrk(stdout, stderr) {
  const rps = /Requests\/sec:\s+([\d.]+)/.exec(stdout);
  const total = /(\d+) requests in ([\d.]+)(\w+),/.exec(stdout);
  const pct = (p) => {
    const m = new RegExp(`^\\s+${p}%\\s+(\\S+)`, 'm').exec(stdout);
    return m ? toMicros(m[1]) : null;
  };
  const non2xx = /Non-2xx or 3xx responses:\s+(\d+)/.exec(stdout);
  const sock = /Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)/.exec(stdout);
  const errors = (non2xx ? Number(non2xx[1]) : 0) + (sock ? sock.slice(1).reduce((a, b) => a + Number(b), 0) : 0);
  if (!rps || !total) return { ok: false, first_error: `wrk gave no figures: ${(stderr || stdout).trim().slice(-300)}` };
  return {
    ok: errors === 0,
    requests: Number(total[1]),
    errors,
    first_error: errors ? `wrk counted ${errors} errors` : null,
    rps: Number(rps[1]),
    p50_us: pct(50),
    p99_us: pct(99),
    cpu_us_per_req: null,
    rss_peak_kib: null,
    rss_idle_kib: null,
  };
}

// results[suite][shape] = {params, runs: {client: [result]}} -> summary[suite][shape][client]
function summarize(results) {
  const out = {};
  for (const [suite, shapes] of Object.entries(results)) {
    out[suite] = {};
    for (const [shape, { params, runs }] of Object.entries(shapes)) {
      const row = (out[suite][shape] = {});
      for (const [client, list] of Object.entries(runs)) {
        const good = list.filter((r) => r.ok);
        const s = { runs: list.length, ok_runs: good.length };
        for (const k of METRICS) s[k] = median(good.map((r) => r[k]));
        if (params.marks && good.length) s.rss_marks = good[0].rss_marks || [];
        row[client] = s;
      }
    }
  }
  return out;
}

// Which ratio rows each suite reports: [ours, peer].
const PAIRS = {
  h1: [
    ['tessark-js', 'undici-pool'], ['tessark-js', 'undici-request'], ['tessark-js', 'node-http'], ['tessark-js', 'fetch'],
    ['tessark-c-get', 'curl-multi'], ['tessark-c-execute', 'curl-multi'], ['tessark-c-get', 'wrk'],
  ],
  h2: [['tessark-js', 'undici-h2'], ['tessark-c-get', 'curl-multi']],
  concurrency: [['tessark-js', 'undici-pool'], ['tessark-c-get', 'curl-multi']],
  body: [['tessark-js', 'undici-pool'], ['tessark-c-get', 'curl-multi']],
};

const SUITE_TITLES = {
  h1: 'HTTP/1.1 keep-alive',
  h2: 'HTTP/2 over TLS, multiplexed',
  concurrency: 'cost per request against concurrency (HTTP/1.1, 5 B body)',
  body: 'cost per request against body size (HTTP/1.1)',
  memory: 'memory over a long run (HTTP/1.1, 5 B body)',
  slow: 'slow consumers and a gzip bomb',
  stream: 'stream throughput',
  fanout: 'SSE fan-out',
  instructions: 'instructions and allocations per request (callgrind, HTTP/1.1, 5 B body, 1 in flight)',
};

// Suites with tables of their own, not the request tables.
const OWN_TABLES = new Set(['memory', 'slow', 'stream', 'fanout', 'instructions']);

function ratio(a, b) {
  return a != null && b != null && b > 0 ? a / b : null;
}

function ratioRows(summary) {
  const rows = [];
  for (const [suite, pairs] of Object.entries(PAIRS)) {
    for (const [shape, clients] of Object.entries(summary[suite] || {})) {
      for (const [ours, peer] of pairs) {
        const a = clients[ours];
        const b = clients[peer];
        if (!a || !b) continue;
        rows.push({
          suite, shape, ours, peer,
          rps: ratio(a.rps, b.rps), p50: ratio(a.p50_us, b.p50_us), p99: ratio(a.p99_us, b.p99_us),
          cpu: ratio(a.cpu_us_per_req, b.cpu_us_per_req), rss: ratio(a.rss_peak_kib, b.rss_peak_kib),
        });
      }
    }
  }
  return rows;
}

const MIB = 1024;
const MB = 1e6;

function memoryRows(summary) {
  const rows = [];
  for (const [shape, clients] of Object.entries(summary.memory || {})) {
    for (const [client, s] of Object.entries(clients)) {
      const marks = s.rss_marks || [];
      const first = marks[0];
      const last = marks[marks.length - 1];
      rows.push({
        shape, client,
        idle_mib: s.rss_idle_kib != null ? s.rss_idle_kib / MIB : null,
        first_at: first ? first.at : null,
        peak_above_idle_first_mib: first && s.rss_idle_kib != null ? (first.hwm - s.rss_idle_kib) / MIB : null,
        last_at: last && last !== first ? last.at : null,
        rss_growth_mib: last && last !== first ? (last.rss - first.rss) / MIB : null,
        peak_growth_mib: last && last !== first ? (last.hwm - first.hwm) / MIB : null,
        js_heap_growth_mib: last && last !== first && last.js_heap != null ? (last.js_heap - first.js_heap) / MIB : null,
      });
    }
  }
  return rows;
}

// The lead's targets, measured and reported (never asserted).
function targets(summary, results = {}) {
  const h1 = summary.h1 || {};
  const get = (shape, client) => (h1[shape] || {})[client];
  const out = [];
  const node = get('5B c50', 'tessark-js');
  const pool = get('5B c50', 'undici-pool');
  if (node && pool) {
    const r = ratio(node.rps, pool.rps);
    const p = ratio(node.p99_us, pool.p99_us);
    out.push({ target: 'Node face >= undici Pool.request throughput, 5 B, 50 connections', value: fmtX(r), met: r != null && r >= 1 });
    out.push({ target: 'Node face p99 no worse than undici Pool.request, 5 B, 50 connections', value: fmtX(p), met: p != null && p <= 1 });
  }
  for (const [c, floor, cmp] of [[1, 0.9, '>='], [50, 1, '>'], [256, 1, '>']]) {
    const ours = get(`5B c${c}`, 'tessark-c-get');
    const curl = get(`5B c${c}`, 'curl-multi');
    if (!ours || !curl) continue;
    const r = ratio(ours.rps, curl.rps);
    out.push({
      target: `C face ${cmp} ${floor}x the libcurl multi loop, 5 B, concurrency ${c}`, value: fmtX(r),
      met: r != null && (cmp === '>=' ? r >= floor : r > floor),
    });
  }
  for (const [shape, { params: p, runs }] of Object.entries(results.slow || {})) {
    const r = Object.values(runs)[0][0];
    if (!r || !r.ok) continue;
    if (p.case === 'bomb') {
      out.push({
        target: `${shape}: ends within its ${p.timeoutMs} ms time-out plus 500 ms`,
        value: `${fmt(r.ms_to_final)} ms, ${r.outcome}`, met: r.ms_to_final <= p.timeoutMs + 500,
      });
    } else if (p.stallMs && r.peak_growth_kib != null) {
      out.push({
        target: `${shape}: peak RSS growth under 16 MiB for ${p.bytes / MB} MB`,
        value: `${fmt(r.peak_growth_kib / MIB, 1)} MiB`, met: r.peak_growth_kib < 16 * MIB,
      });
    } else if (p.case === 'get-large' && r.peak_growth_kib != null) {
      // The body plus, on the C face, its base64 text.
      const bound = (p.face === 'c' ? 7 / 3 : 1) * 1.25 * p.bytes / 1024;
      out.push({
        target: `${shape}: peak RSS growth within 1.25x ${p.face === 'c' ? 'the body and its base64 text' : 'the body'} (${p.bytes / MB} MB)`,
        value: `${fmt(r.peak_growth_kib / MIB, 1)} MiB`, met: r.peak_growth_kib <= bound,
      });
    }
  }
  // Two builds measured in turn on a shared machine differ by a few per cent from run to run.
  for (const r of streamRows(summary)) {
    if (r.base || r.baseRatio == null || r.ratio == null) continue;
    out.push({
      target: `${r.client}, ${r.shape}: ratio to plain libcurl within 5 % of the baseline's (${r.baseRatio.toFixed(3)}x) or above`,
      value: `${r.ratio.toFixed(3)}x`, met: r.ratio >= 0.95 * r.baseRatio,
    });
  }
  for (const r of instructionRows(results)) {
    if (r.base || r.ir_ratio == null) continue;
    if (r.client === 'tessark-c-get') {
      out.push({
        target: 'C face <= 1.35x the instructions of the libcurl loop with Accept-Encoding, 5 B, 1 in flight',
        value: fmtX(r.ir_ratio), met: r.ir_ratio <= 1.35,
      });
      out.push({ target: 'C face <= 45 allocations per request, 5 B, 1 in flight', value: fmt(r.allocs, 1), met: r.allocs <= 45 });
    } else if (r.client === 'tessark-js') {
      out.push({
        target: 'Node face <= 1.15x the instructions of undici Pool.request, 5 B, 1 in flight',
        value: fmtX(r.ir_ratio), met: r.ir_ratio <= 1.15,
      });
    }
  }
  // With a few connections the descriptors that come once (a multi on each transfer runtime) blur the figure.
  for (const r of fanoutRows(results)) {
    if (r.base || r.conns < 100) continue;
    out.push({
      target: `${r.client}, ${r.conns} SSE connections: as many threads as with one`,
      value: `${fmt(r.threads_one)} -> ${fmt(r.threads_all)}`, met: r.threads_all != null && r.threads_all <= r.threads_one,
    });
    out.push({
      target: `${r.client}, ${r.conns} SSE connections: about one descriptor per connection (<= 1.1)`,
      value: fmt(r.fds_per_conn, 2), met: r.fds_per_conn != null && r.fds_per_conn <= 1.1,
    });
  }
  for (const m of memoryRows(summary)) {
    if (!m.client.startsWith('tessark-')) continue;
    if (m.peak_above_idle_first_mib != null)
      out.push({
        target: `${m.client}: peak RSS within 64 MiB above idle after ${m.first_at} requests at ${m.shape.split(' ')[1]}`,
        value: `${m.peak_above_idle_first_mib.toFixed(1)} MiB`, met: m.peak_above_idle_first_mib <= 64,
      });
    if (m.rss_growth_mib != null)
      out.push({
        target: `${m.client}: no RSS growth (<= 4 MiB) from ${m.first_at} to ${m.last_at} requests`,
        value: `${m.rss_growth_mib.toFixed(1)} MiB (peak ${m.peak_growth_mib.toFixed(1)} MiB)`,
        met: m.rss_growth_mib <= 4 && m.peak_growth_mib <= 4,
      });
  }
  return out;
}

function fmtX(x) {
  return x == null ? '-' : `${x.toFixed(2)}x`;
}

function fmt(v, digits = 0) {
  return v == null ? '-' : v.toFixed(digits);
}

function table(headers, rows) {
  const widths = headers.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join('  ');
  return [line(headers), line(widths.map((w) => '-'.repeat(w))), ...rows.map(line)].join('\n') + '\n';
}

function absoluteRows(clients) {
  return Object.entries(clients).map(([client, s]) => [
    client + (s.ok_runs < s.runs ? ` (${s.runs - s.ok_runs} failed)` : ''),
    fmt(s.rps), fmt(s.p50_us != null ? s.p50_us / 1e3 : null, 3), fmt(s.p99_us != null ? s.p99_us / 1e3 : null, 3),
    fmt(s.cpu_us_per_req, 1), fmt(s.rss_peak_kib != null ? s.rss_peak_kib / MIB : null, 1),
  ]);
}

const ABS_HEADERS = ['client', 'req/s', 'p50 ms', 'p99 ms', 'CPU us/req', 'peak RSS MiB'];
const RATIO_HEADERS = ['shape', 'ours / peer', 'req/s', 'p50', 'p99', 'CPU/req', 'peak RSS'];
const MEM_HEADERS = ['client', 'idle MiB', 'peak above idle MiB', 'at', 'RSS growth MiB', 'peak growth MiB', 'of it JS heap MiB', 'to'];

function ratioTable(rows) {
  return table(RATIO_HEADERS, rows.map((r) => [
    `${r.suite} ${r.shape}`, `${r.ours} / ${r.peer}`, fmtX(r.rps), fmtX(r.p50), fmtX(r.p99), fmtX(r.cpu), fmtX(r.rss),
  ]));
}

function memTable(summary) {
  return table(MEM_HEADERS, memoryRows(summary).map((m) => [
    m.client, fmt(m.idle_mib, 1), fmt(m.peak_above_idle_first_mib, 1), m.first_at ?? '-', fmt(m.rss_growth_mib, 1),
    fmt(m.peak_growth_mib, 1), fmt(m.js_heap_growth_mib, 1), m.last_at ?? '-',
  ]));
}

// One row per case of the slow suite, from its single run.
function slowRows(results) {
  return Object.entries(results.slow || {}).map(([shape, { params: p, runs }]) => {
    const [client] = Object.keys(runs);
    const r = runs[client][0] || {};
    const data = p.case === 'bomb'
      ? `${Math.round(p.inflatedMib / 1.024) / 1000} MiB of gzip, time-out ${p.timeoutMs} ms`
      : `${p.bytes / MB} MB${p.stallMs ? `, stall ${p.stallMs} ms` : ''}`;
    const ms = (v) => (typeof v === 'number' && v >= 0 ? fmt(v) : '-');
    return [
      shape, data, r.ok ? r.outcome : `FAILED (${r.outcome || r.first_error || 'no result'})`,
      r.peak_growth_kib != null ? fmt(r.peak_growth_kib / MIB, 1) : '-', ms(r.ms_to_last_data), ms(r.ms_to_final),
    ];
  });
}

const SLOW_HEADERS = ['case', 'data', 'outcome', 'peak RSS growth MiB', 'last data ms', 'final event ms'];

const BASE = '@base';

// A client's name as the tables show it: a baseline client carries the baseline's commit.
function label(client, doc) {
  if (!client.endsWith(BASE)) return client;
  const commit = doc.machine && doc.machine.baseline && doc.machine.baseline.commit;
  return `${client.slice(0, -BASE.length)} at ${commit || 'the baseline'}`;
}

// One row per client and shape of the stream suite: MB/s and the ratio to the plain libcurl loop.
function streamRows(summary) {
  const rows = [];
  for (const [shape, clients] of Object.entries(summary.stream || {})) {
    const bytes = Number(shape.split(' ')[0]) * 1e6;
    const mbps = (s) => (s && s.rps != null ? (s.rps * bytes) / 1e6 : null);
    const curl = mbps(clients['curl-stream']);
    for (const [client, s] of Object.entries(clients)) {
      const base = client.endsWith(BASE);
      const other = clients[base ? client.slice(0, -BASE.length) : client + BASE];
      rows.push({
        shape, client, base, runs: s.runs, ok_runs: s.ok_runs, mbps: mbps(s),
        ratio: client === 'curl-stream' ? null : ratio(mbps(s), curl),
        baseRatio: base || !other ? null : ratio(mbps(other), curl),
        p50_ms: s.p50_us != null ? s.p50_us / 1e3 : null,
        cpu_ms_per_mb: s.cpu_us_per_req != null ? s.cpu_us_per_req / 1e3 / (bytes / 1e6) : null,
        rss_peak_mib: s.rss_peak_kib != null ? s.rss_peak_kib / MIB : null,
      });
    }
  }
  return rows;
}

const STREAM_HEADERS = ['shape', 'client', 'MB/s', '/ plain libcurl', 'transfer p50 ms', 'CPU ms/MB', 'peak RSS MiB'];

function streamTableRows(doc) {
  return streamRows(doc.summary).map((r) => [
    r.shape, label(r.client, doc) + (r.ok_runs < r.runs ? ` (${r.runs - r.ok_runs} failed)` : ''), fmt(r.mbps),
    fmtX(r.ratio), fmt(r.p50_ms, 1), fmt(r.cpu_ms_per_mb, 2), fmt(r.rss_peak_mib, 1),
  ]);
}

const FANOUT_FIELDS = ['threads_before', 'threads_one', 'threads_all', 'threads_closed', 'fds_one', 'fds_all', 'fds_closed',
  'fds_per_conn', 'rss_per_conn_kib', 'last_p50_ms', 'last_p99_ms', 'each_p50_ms', 'server_write_ms', 'open_seconds'];

// Medians over the runs of each fan-out client; the per-connection figures come from each run.
function fanoutRows(results) {
  const rows = [];
  for (const [, { params, runs }] of Object.entries(results.fanout || {})) {
    for (const [client, list] of Object.entries(runs)) {
      const good = list.filter((r) => r.ok).map((r) => ({
        ...r,
        fds_per_conn: (r.fds_all - r.fds_one) / (r.connections - 1),
        rss_per_conn_kib: (r.rss_all_kib - r.rss_one_kib) / (r.connections - 1),
      }));
      const row = { client, base: client.endsWith(BASE), conns: params.conns, broadcasts: params.broadcasts,
        runs: list.length, ok_runs: good.length, first_error: (list.find((r) => !r.ok) || {}).first_error };
      for (const k of FANOUT_FIELDS) row[k] = median(good.map((r) => r[k]));
      rows.push(row);
    }
  }
  return rows;
}

const FANOUT_HEADERS = ['client', 'threads: none, 1, all, closed', 'fds: 1, all, closed', 'fds / connection',
  'RSS KiB / connection', 'last callback p50 ms', 'p99 ms', 'each callback p50 ms', 'server write ms', 'open s'];

function fanoutTableRows(doc) {
  return fanoutRows(doc.results).map((r) => [
    label(r.client, doc) + (r.ok_runs < r.runs ? ` (${r.runs - r.ok_runs} of ${r.runs} failed)` : ''),
    r.ok_runs ? `${r.threads_before}, ${r.threads_one}, ${r.threads_all}, ${r.threads_closed}` : '-',
    r.ok_runs ? `${r.fds_one}, ${r.fds_all}, ${r.fds_closed}` : '-',
    fmt(r.fds_per_conn, 2), fmt(r.rss_per_conn_kib, 1), fmt(r.last_p50_ms, 2), fmt(r.last_p99_ms, 2),
    fmt(r.each_p50_ms, 2), fmt(r.server_write_ms, 2), fmt(r.open_seconds, 2),
  ]);
}

function measuredLine(doc, runs) {
  const m = doc.machine;
  const base = m.baseline ? `; the baseline is ${baselineName(m.baseline)}` : '';
  return `Measured ${m.date} on ${m.branch ? `branch ${m.branch}, ` : ''}commit ${m.commit ?? '-'}${base} (${doc.mode} run, median of ${runs} run${runs === 1 ? '' : 's'}).\n\n`;
}

function streamSection(doc) {
  const shapes = Object.keys(doc.summary.stream || {});
  const bytes = shapes.length ? Number(shapes[0].split(' ')[0]) : 0;
  let md = `${sectionMarks('stream')[0]}\n## Stream throughput\n\n`;
  md += `One body of ${bytes} MB from the nginx above, read again and again by one request at a time: `;
  md += '`executeStream` (Node.js face), `tessark_http_execute_stream` (C face) and a plain libcurl multi loop (`bench/curl_multi.c sink=1`), ';
  md += 'each counting the bytes as they come and keeping none (the faces count the base64 text of each chunk without decoding it). ';
  md += 'h1 is HTTP/1.1 in the clear, h2 HTTP/2 over TLS. MB/s is the body\'s bytes over the wall time of the measured transfers; ';
  md += '"/ plain libcurl" is that against the libcurl loop of the same run; CPU is the client process\'s user+system time. ';
  md += 'With `--baseline` the clients run a second time on another commit\'s build, in the same rotation. ';
  md += '`scripts/bench --suites stream` rewrites only this section.\n\n';
  md += measuredLine(doc, doc.runs);
  md += mdTable(STREAM_HEADERS, streamTableRows(doc));
  return md + sectionMarks('stream')[1] + '\n';
}

function fanoutSection(doc) {
  const [row] = Object.values(doc.results.fanout || {});
  const p = row ? row.params : {};
  let md = `${sectionMarks('fanout')[0]}\n## SSE fan-out\n\n`;
  md += `${p.conns} reconnecting SSE connections in one process (\`sseClient\`, \`tessark_sse_connect\`) to one local Node.js peer `;
  md += '(`bench/fanout_peer.js`) that sends one small event to all of them every 100 ms. ';
  md += 'The client opens one connection and waits for its first event, then opens the others and waits until every connection has an event sent to all; ';
  md += `then it takes ${p.broadcasts} broadcasts, each of which every connection must receive, in order. `;
  md += 'Threads and descriptors are counted in /proc/self before the first connection, with one, with all, and once all are closed again; ';
  md += 'descriptors and RSS per connection are the growth from one connection to all, over the connections added. ';
  md += '"last callback" is, per broadcast, the time from the moment the server began writing it to the last of its callbacks in the client ';
  md += '(both read CLOCK_MONOTONIC); "each callback" is over every callback; "server write" is how long the peer took to write one event to every stream; ';
  md += '"open" is the time to open all but the first and see each receive a broadcast. ';
  md += '`scripts/bench --suites fanout` rewrites only this section.\n\n';
  md += measuredLine(doc, Math.max(0, ...fanoutRows(doc.results).map((r) => r.runs)));
  md += mdTable(FANOUT_HEADERS, fanoutTableRows(doc));
  const failed = fanoutRows(doc.results).filter((r) => r.first_error);
  if (failed.length) md += '\n' + failed.map((r) => `- ${label(r.client, doc)}: ${r.first_error}`).join('\n') + '\n';
  return md + sectionMarks('fanout')[1] + '\n';
}

// What each client of the instructions suite is, and what it is read against.
const INSTRUCTION_CLIENTS = {
  'curl-multi': ['plain libcurl multi loop reusing one easy handle', null],
  'curl-multi-ae': ['the same loop with `CURLOPT_ACCEPT_ENCODING ""`', 'curl-multi'],
  'tessark-c-get': ['C face `tessark_http_get`', 'curl-multi-ae'],
  'tessark-js': ['Node face `JsHttpClient.get`', 'undici-pool'],
  'undici-pool': ['undici `Pool.request`', null],
};

// Medians over the runs of each client of the instructions suite, and the ratios to its reference.
function instructionRows(results) {
  const rows = [];
  for (const [, { runs }] of Object.entries(results.instructions || {})) {
    const med = (client, k) => median((runs[client] || []).filter((r) => r.ok).map((r) => r[k]));
    for (const [client, list] of Object.entries(runs)) {
      const base = client.endsWith(BASE);
      const plain = base ? client.slice(0, -BASE.length) : client;
      const [what, against] = INSTRUCTION_CLIENTS[plain] || [plain, null];
      const ir = med(client, 'instructions_per_req');
      const allocs = med(client, 'allocations_per_req');
      rows.push({
        client, base, what, against, runs: list.length, ok_runs: list.filter((r) => r.ok).length, ir, allocs,
        ir_ratio: against ? ratio(ir, med(against, 'instructions_per_req')) : null,
        alloc_ratio: against ? ratio(allocs, med(against, 'allocations_per_req')) : null,
        first_error: (list.find((r) => !r.ok) || {}).first_error,
      });
    }
  }
  return rows;
}

const INSTRUCTION_HEADERS = ['client', 'what', 'instructions / request', 'allocations / request', 'against', 'instructions', 'allocations'];

function instructionTableRows(doc) {
  return instructionRows(doc.results).map((r) => [
    label(r.client, doc) + (r.ok_runs < r.runs ? ` (${r.runs - r.ok_runs} of ${r.runs} failed)` : ''), r.what,
    r.ir != null ? `${fmt(r.ir / 1e3, 1)}k` : '-', fmt(r.allocs, 1), r.against || '', r.against ? fmtX(r.ir_ratio) : '',
    r.against ? fmtX(r.alloc_ratio) : '',
  ]);
}

function instructionsSection(doc) {
  const [row] = Object.values(doc.results.instructions || {});
  const p = row ? row.params : {};
  const [small, large] = p.counts || [];
  const n = (x) => (x == null ? '-' : x.toLocaleString('en-US'));
  let md = `${sectionMarks('instructions')[0]}\n## Instructions and allocations per request\n\n`;
  md += 'Each client runs under callgrind (`valgrind --tool=callgrind`), which counts the instructions every thread of the client\'s process executes in user space ';
  md += '(not the kernel\'s, not the server\'s) and every call into the allocator: counts that the machine\'s load hardly moves, where it moves wall time a great deal. ';
  md += `One request in flight, a 5 B body over HTTP/1.1 keep-alive from the nginx above. Each client runs twice, for ${n(small)} and for ${n(large)} requests, `;
  md += `each after the same ${n(p.warmup)} requests of warm-up; the figures are the differences between the two runs over the ${n(large - small)} requests more, `;
  md += 'so that start-up (loading, JIT compilation, the first connection), the warm-up and tear-down cancel out. ';
  md += 'An allocation is a call of `malloc`, `calloc`, `realloc`, `memalign`, `posix_memalign` or `aligned_alloc` from outside the allocator ';
  md += '(`operator new` counts through its `malloc`); the JavaScript heap\'s own objects are not among them. ';
  md += `The C clients repeat to within half a per cent and run ${p.cRuns === 1 ? 'one pair' : `${p.cRuns} pairs`} each; `;
  md += 'V8\'s collector and compiler threads go by timers, so a Node.js pair moves by a few per cent from one to the next (undici\'s the most, and more on a busy machine), ';
  md += `and a Node.js client's figure is the median of ${p.runs === 1 ? 'one pair' : `${p.runs} pairs`}. `;
  md += 'The C face is read against the libcurl loop with Accept-Encoding set, as tessark sets it; the Node face against undici. ';
  md += 'With `--baseline` the faces run a second time on another commit\'s build. The callgrind files stay in `build/bench/callgrind/` for `callgrind_annotate`. ';
  md += '`scripts/bench --suites instructions` rewrites only this section (about six minutes).\n\n';
  const m = doc.machine || {};
  md += `Measured ${m.date} on ${m.branch ? `branch ${m.branch}, ` : ''}commit ${m.commit ?? '-'}`;
  md += `${m.baseline ? `; the baseline is ${baselineName(m.baseline)}` : ''} (${doc.mode} run, ${m.valgrind ?? 'valgrind'}).\n\n`;
  const rows = instructionTableRows(doc);
  md += rows.length ? mdTable(INSTRUCTION_HEADERS, rows) : 'Not measured in this run.\n';
  const failed = instructionRows(doc.results).filter((r) => r.first_error);
  if (failed.length) md += '\n' + failed.map((r) => `- ${label(r.client, doc)}: ${r.first_error}`).join('\n') + '\n';
  return md + sectionMarks('instructions')[1] + '\n';
}

// The markers around the section a suite rewrites on its own.
function sectionMarks(suite) {
  return [`<!-- ${suite}-suite -->`, `<!-- /${suite}-suite -->`];
}

const [SLOW_BEGIN, SLOW_END] = sectionMarks('slow');

function slowSection(doc) {
  const m = doc.machine;
  let md = `${SLOW_BEGIN}\n## Slow consumers and a gzip bomb\n\n`;
  md += 'Each case runs once, in a process of its own, against a local Node.js peer (`bench/slow_peer.js`) that writes only as fast as the socket takes. ';
  md += 'A stalled consumer blocks (the JavaScript thread, or the C callback\'s thread) for the stall at its first piece of data, then takes the rest; ';
  md += 'the reconnecting SSE clients are closed once every event is in, the one-shot streams end with the body. ';
  md += 'The gzip bomb is requested with its time-out; a large body is one buffered GET. ';
  md += 'Peak RSS growth is the client process\'s high-water mark (reset just before the request) above its RSS at that moment; ';
  md += 'the times run from the start of the request to the last data and to the final event (Done, End, close or the result). ';
  md += 'Inside Node.js curl inflates with the zlib that Node.js itself exports, which is faster than the system\'s, so the two faces get through a bomb at different speeds. ';
  md += '`scripts/bench --suites slow` rewrites only this section.\n\n';
  md += `Measured ${m.date} on ${m.branch ? `branch ${m.branch}, ` : ''}commit ${m.commit ?? '-'} (${doc.mode} run).\n\n`;
  md += mdTable(SLOW_HEADERS, slowRows(doc.results));
  return md + SLOW_END + '\n';
}

// The page with the suite's section replaced by `section`, or added before the notes by hand (at the
// end when there are none).
function spliceSection(page, suite, section) {
  const [begin, end] = sectionMarks(suite);
  const a = page.indexOf(begin);
  const b = page.indexOf(end);
  if (a >= 0 && b > a) return page.slice(0, a) + section + page.slice(b + end.length + 1);
  const hand = page.indexOf(HAND_BEGIN);
  if (hand >= 0) return page.slice(0, hand) + section + '\n' + page.slice(hand);
  return page.replace(/\n*$/, '\n\n') + section;
}

// Which suites rewrite a section of their own, and how.
const SECTIONS = { slow: slowSection, stream: streamSection, fanout: fanoutSection, instructions: instructionsSection };

// Notes written by hand between these markers outlive every rewrite of the page.
const HAND_BEGIN = '<!-- by-hand -->';
const HAND_END = '<!-- /by-hand -->';

function keepHandNotes(oldPage, newPage) {
  const a = oldPage.indexOf(HAND_BEGIN);
  const b = oldPage.indexOf(HAND_END);
  if (a < 0 || b < a) return newPage;
  return newPage.replace(/\n*$/, '\n\n') + oldPage.slice(a, b + HAND_END.length) + '\n';
}

function consoleReport(doc) {
  const { summary } = doc;
  let out = `\n== tessark benchmarks (${doc.mode}, median of ${doc.runs} run${doc.runs === 1 ? '' : 's'})\n`;
  for (const [suite, shapes] of Object.entries(summary)) {
    if (OWN_TABLES.has(suite)) continue;
    out += `\n-- ${SUITE_TITLES[suite]}\n`;
    for (const [shape, clients] of Object.entries(shapes)) out += `\n${shape}\n` + table(ABS_HEADERS, absoluteRows(clients));
  }
  if (summary.memory) out += `\n-- ${SUITE_TITLES.memory}\n` + memTable(summary);
  if (doc.results.slow) out += `\n-- ${SUITE_TITLES.slow}\n` + table(SLOW_HEADERS, slowRows(doc.results));
  if (summary.stream) out += `\n-- ${SUITE_TITLES.stream}\n` + table(STREAM_HEADERS, streamTableRows(doc));
  if (doc.results.fanout) out += `\n-- ${SUITE_TITLES.fanout}\n` + table(FANOUT_HEADERS, fanoutTableRows(doc));
  if (doc.results.instructions) out += `\n-- ${SUITE_TITLES.instructions}\n` + table(INSTRUCTION_HEADERS, instructionTableRows(doc));
  const rows = ratioRows(summary);
  out += '\n-- ratios, ours / peer (req/s above 1 and latency, CPU, RSS below 1 favour ours)\n';
  out += rows.length ? ratioTable(rows) : '(none: no request suite measured a tessark face)\n';
  const t = targets(summary, doc.results);
  if (t.length) out += '\n-- targets (reported, not asserted)\n' + table(['target', 'measured', ''], t.map((x) => [x.target, x.value, x.met ? 'met' : 'MISSED']));
  return out + '\n';
}

function writeChart(doc, dataFile, pngFile) {
  const shapes = (doc.summary.concurrency) || {};
  const keys = Object.keys(shapes);
  if (!keys.length) return false;
  const clients = [...new Set(keys.flatMap((k) => Object.keys(shapes[k])))];
  const lines = [['concurrency', ...clients].join('\t')];
  for (const k of keys) {
    const c = doc.results.concurrency[k].params.concurrency;
    lines.push([c, ...clients.map((cl) => (shapes[k][cl] && shapes[k][cl].rps != null ? shapes[k][cl].rps.toFixed(0) : 'NaN'))].join('\t'));
  }
  fs.writeFileSync(dataFile, lines.join('\n') + '\n');
  const r = spawnSync('gnuplot', ['-e', `datafile='${dataFile}'; outfile='${pngFile}'; ncols=${clients.length + 1}`,
    path.join(__dirname, 'plot.gp')], { encoding: 'utf8', timeout: 60000 });
  return r.status === 0 && fs.existsSync(pngFile);
}

function mdTable(headers, rows, { left = false } = {}) {
  return [`| ${headers.join(' | ')} |`, `|${headers.map((_, i) => (i && !left ? '---:' : '---')).join('|')}|`,
    ...rows.map((r) => `| ${r.join(' | ')} |`)].join('\n') + '\n';
}

function markdown(doc, chart) {
  const { summary, machine: m } = doc;
  let md = '# Benchmarks\n\n';
  md += 'Written by `scripts/bench` from its last full run; do not edit by hand, except between the by-hand markers at the end, which every rewrite keeps. ';
  md += 'Every client runs in a process of its own against the same local nginx (127.0.0.1, HTTP/1.1 keep-alive and HTTP/2 over TLS), ';
  md += 'in a closed loop with as many requests in flight as connections, reading every body into memory. ';
  md += `Each figure is the median of ${doc.runs} run${doc.runs === 1 ? '' : 's'}; within a run the clients take turns in an order that rotates between repetitions. `;
  md += 'Absolute numbers drift on shared machines, so the ratios (ours / peer) are the figures to read: ';
  md += 'req/s above 1 and latency, CPU and RSS below 1 favour tessark. CPU is the client process\'s user+system time per request; ';
  md += 'peak RSS is the client process\'s high-water mark. wrk is the ceiling (what the server gives a C load generator), ';
  md += 'the plain libcurl multi loop (`bench/curl_multi.c`) the floor the engine adds its cost to.\n\n';
  md += 'Run `scripts/bench` for the full run (it rewrites this page and its chart; about half an hour) or `scripts/bench --smoke` for the seconds-long check that `scripts/test` runs; results of both also land in `build/bench/`.\n\n';
  md += '## Machine\n\n';
  md += mdTable(['item', 'value'], [
    ['date', m.date], ['commit', m.commit ?? '-'], ['CPU', `${m.cpu}, ${m.cores} logical cores`], ['memory', `${m.memory_gib} GiB`],
    ['kernel', m.kernel], ['Debian', m.debian ?? '-'], ['Node.js', m.node], ['undici', m.undici ?? 'not installed'],
    ['libcurl', m.libcurl ?? '-'], ['nginx', `${m.nginx ?? '-'}, ${doc.nginx_workers} worker(s)`], ['wrk', m.wrk ?? '-'], ['valgrind', m.valgrind ?? '-'],
    ['tessark measured', `${doc.library} (C face), ${doc.addon} (Node.js face)`],
  ], { left: true });
  if (doc.notes.length) md += '\n' + doc.notes.map((n) => `- ${n}`).join('\n') + '\n';
  if (doc.failures.length) md += '\nFailed runs (excluded from the medians):\n\n' + doc.failures.map((f) => `- ${f}`).join('\n') + '\n';
  const t = targets(summary, doc.results);
  if (t.length) md += '\n## Targets\n\n' + mdTable(['target', 'measured', ''], t.map((x) => [x.target, x.value, x.met ? 'met' : '**missed**']));
  const rows = ratioRows(summary);
  md += '\n## Ratios, ours / peer\n\n';
  md += rows.length
    ? mdTable(RATIO_HEADERS, rows.map((r) => [`${r.suite} ${r.shape}`, `${r.ours} / ${r.peer}`, fmtX(r.rps), fmtX(r.p50), fmtX(r.p99), fmtX(r.cpu), fmtX(r.rss)]))
    : 'No tessark face was measured in this run.\n';
  if (chart) md += `\n## Throughput against concurrency\n\n![requests per second against concurrency](${chart})\n`;
  md += '\n## Medians\n';
  for (const [suite, shapes] of Object.entries(summary)) {
    if (OWN_TABLES.has(suite)) continue;
    md += `\n### ${SUITE_TITLES[suite]}\n`;
    for (const [shape, clients] of Object.entries(shapes)) md += `\n${shape}\n\n` + mdTable(ABS_HEADERS, absoluteRows(clients));
  }
  if (summary.memory) {
    md += `\n### ${SUITE_TITLES.memory}\n\n`;
    md += mdTable(MEM_HEADERS, memoryRows(summary).map((x) => [x.client, fmt(x.idle_mib, 1), fmt(x.peak_above_idle_first_mib, 1),
      x.first_at ?? '-', fmt(x.rss_growth_mib, 1), fmt(x.peak_growth_mib, 1), fmt(x.js_heap_growth_mib, 1), x.last_at ?? '-']));
  }
  for (const suite of Object.keys(SECTIONS)) if (doc.results[suite]) md += '\n' + SECTIONS[suite](doc);
  return md;
}

module.exports = {
  summarize, parseWrk, consoleReport, markdown, writeChart, median, ratioRows, targets, SECTIONS, spliceSection, keepHandNotes,
};
