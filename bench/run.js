'use strict';
// Runs every benchmark suite against one local nginx and prints ours/peer ratios.
//   node bench/run.js [--smoke] [--runs N]
//                     [--suites h1,h2,concurrency,body,memory,slow,stream,fanout,instructions]
//                     [--no-docs] [--contended] [--baseline DIR]
// --contended runs as many busy-looping processes as there are cores beside the clients (started
// before the first client, stopped after the last), to show what a loaded machine does to each.
// --baseline names the build directory of another commit (its libtessark.so and tessark.node): the
// stream, fan-out and instructions suites then measure it too, beside today's build.
// Each figure is the median of --runs runs; within a run the clients take turns, in an order that
// rotates from one repetition to the next, so drift on a shared machine hits ours and the peers alike.
// Every client runs in a process of its own. Nothing here asserts timing: the exit status is 1 only
// when a client that exists failed to do its requests correctly.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startServer } = require('./server');
const { startSlowPeer, startPeer, sseEvents } = require('./slow_peer');
const { readCallgrind } = require('./callgrind');
const report = require('./report');

const root = path.join(__dirname, '..');

function parseArgs(argv) {
  const args = { smoke: false, runs: null, suites: null, docs: true, contended: false, baseline: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--smoke') args.smoke = true;
    else if (a === '--runs') args.runs = Number(argv[++i]);
    else if (a === '--suites') args.suites = argv[++i].split(',');
    else if (a === '--no-docs') args.docs = false;
    else if (a === '--contended') args.contended = true;
    else if (a === '--bin-dir') args.binDir = argv[++i];
    else if (a === '--lib') args.lib = argv[++i];
    else if (a === '--baseline') args.baseline = path.resolve(argv[++i]);
    else throw new Error(`unknown argument ${a}`);
  }
  return args;
}

// Counts and shapes. The smoke plan walks every code path with tiny counts.
function plan(smoke) {
  if (smoke) {
    return {
      runs: 1,
      maxSeconds: 8,
      budgetSeconds: 50,
      wrkSeconds: 1,
      count: () => 200,
      h1: { bodies: [5, 65536], concurrency: [1, 8] },
      h2: { bodies: [5], concurrency: [8] },
      concurrency: { body: 5, concurrency: [1, 16] },
      body: { concurrency: 4, bodies: [1, 1048576] },
      memory: { concurrency: 16, count: 2000, marks: [500, 2000], maxSeconds: 20 },
      slow: { bytes: 2e6, stallMs: 100, bombsMib: [256], bombPauseMs: 50, bombTimeoutMs: 100, maxSeconds: 20 },
      stream: { bytes: 5e6, count: 3, maxSeconds: 20 },
      fanout: { conns: 20, broadcasts: 5, runs: 1, maxSeconds: 20 },
      // The C clients only: Node.js alone takes seconds to start under callgrind.
      instructions: { warmup: 50, counts: [100, 400], runs: 1, cRuns: 1, maxSeconds: 60, cOnly: true },
    };
  }
  return {
    runs: 5,
    maxSeconds: 30,
    wrkSeconds: 4,
    count: (bytes) => (bytes <= 16384 ? 10000 : bytes <= 65536 ? 5000 : bytes <= 262144 ? 2000 : 500),
    h1: { bodies: [5, 65536], concurrency: [1, 50, 256] },
    h2: { bodies: [5, 65536], concurrency: [1, 50, 256] },
    concurrency: { body: 5, concurrency: [1, 4, 16, 64, 256, 1024] },
    body: { concurrency: 50, bodies: [1, 1024, 16384, 65536, 262144, 1048576] },
    memory: { concurrency: 256, count: 1000000, marks: [100000, 1000000], maxSeconds: 600 },
    // Inflating 1 GiB may finish within 3 s on a fast machine; 4 GiB never does.
    slow: { bytes: 200e6, stallMs: 2000, bombsMib: [1024, 4096], bombPauseMs: 0, bombTimeoutMs: 3000, maxSeconds: 120 },
    stream: { bytes: 200e6, count: 5, maxSeconds: 60 },
    // An event every 100 ms: 200 broadcasts are 20 s of them.
    fanout: { conns: 1000, broadcasts: 200, runs: 3, maxSeconds: 120 },
    // Two runs per client that differ only in their request count, after a warm-up long enough for V8
    // to settle. The C clients repeat to within half a per cent; Node.js moves by a few from one pair
    // to the next (its collector and compiler threads go by timers), so its figure is the median of
    // three pairs. About six minutes in all.
    instructions: { warmup: 5000, counts: [2000, 12000], runs: 3, cRuns: 1, maxSeconds: 300 },
  };
}

// Client name -> how to run it. kind: node | c | wrk. face: the face of ours it belongs to, if any.
const CLIENTS = {
  'tessark-js': { kind: 'node', face: 'js' },
  'undici-pool': { kind: 'node', undici: true },
  'undici-request': { kind: 'node', undici: true },
  'node-http': { kind: 'node' },
  fetch: { kind: 'node' },
  'undici-h2': { kind: 'node', undici: true },
  'tessark-c-get': { kind: 'c', face: 'c', mode: 'get' },
  'tessark-c-execute': { kind: 'c', face: 'c', mode: 'execute' },
  'curl-multi': { kind: 'curl' },
  'curl-multi-ae': { kind: 'curl', acceptEncoding: true },
  wrk: { kind: 'wrk' },
  // The stream suite: the body counted as it comes, not kept.
  'tessark-js-stream': { kind: 'node', face: 'js' },
  'tessark-c-stream': { kind: 'c', face: 'c', mode: 'stream' },
  'curl-stream': { kind: 'curl', sink: true },
  // The fan-out suite.
  'tessark-js-sse': { kind: 'fanout-js', face: 'js' },
  'tessark-c-sse': { kind: 'fanout-c', face: 'c' },
};
// The same clients on the --baseline build.
const BASE = '@base';
for (const name of ['tessark-js-stream', 'tessark-c-stream', 'tessark-js-sse', 'tessark-c-sse', 'tessark-js', 'tessark-c-get'])
  CLIENTS[name + BASE] = { ...CLIENTS[name], base: true, factory: name };

// The slow-consumer cases of a plan: [shape, face, case, path, inflated MiB]. The stream and SSE
// consumers stall at their first piece of data; each bomb is requested with the time-out.
function slowCases(m) {
  const cases = [];
  for (const face of ['js', 'c']) {
    const names = face === 'js'
      ? ['executeStream', 'sseClient', 'sseStream', 'get']
      : ['tessark_http_execute_stream', 'tessark_sse_connect', 'tessark_sse_stream', 'tessark_http_get'];
    cases.push([`${names[0]}, stalled consumer`, face, 'execute-stream', `/stream/${m.bytes}`, 0]);
    cases.push([`${names[1]}, stalled consumer`, face, face === 'js' ? 'sse-client' : 'sse-connect', `/sse/${m.bytes}`, 0]);
    cases.push([`${names[2]}, stalled consumer`, face, 'sse-stream', `/sse/${m.bytes}?end=1`, 0]);
    for (const mib of m.bombsMib)
      cases.push([`${names[3]}, gzip bomb of ${mib} MiB`, face, 'bomb', `/gzip-bomb/${mib}?pause=${m.bombPauseMs}`, mib]);
    cases.push([`${names[3]}, large body`, face, 'get-large', `/stream/${m.bytes}`, 0]);
  }
  return cases;
}

function childTimeout(maxSeconds) {
  return (maxSeconds * 2 + 60) * 1000;
}

function parseLine(stdout) {
  const line = String(stdout || '').trim().split('\n').filter(Boolean).pop();
  try {
    return JSON.parse(line);
  } catch {
    return null;
  }
}

function runChild(cmd, argv, timeoutMs, env) {
  const r = spawnSync(cmd, argv, { encoding: 'utf8', timeout: timeoutMs, env, maxBuffer: 16 << 20 });
  const parsed = parseLine(r.stdout);
  if (parsed && parsed.ok !== undefined) {
    if (!parsed.ok && !parsed.first_error) parsed.first_error = (r.stderr || '').slice(-300) || 'failed';
    return parsed;
  }
  const why = r.error ? r.error.message : r.signal ? `killed by ${r.signal}` : `exit ${r.status}`;
  return { ok: false, first_error: `${why}: ${(r.stderr || r.stdout || '').trim().slice(-400)}` };
}

class Bench {
  constructor(args) {
    this.args = args;
    this.plan = plan(args.smoke);
    if (args.runs) this.plan.runs = args.runs;
    this.binDir = args.binDir || path.join(root, 'build', 'bench');
    this.lib = args.lib || path.join(root, 'build', 'release', 'libtessark.so');
    // Both faces come from the same build: the addon is the library under its Node.js name.
    if (!process.env.TESSARK_ADDON) process.env.TESSARK_ADDON = path.join(path.dirname(this.lib), 'tessark.node');
    if (args.baseline) {
      this.baseLib = path.join(args.baseline, 'libtessark.so');
      this.baseEnv = { ...process.env, TESSARK_ADDON: path.join(args.baseline, 'tessark.node') };
    }
    this.failures = [];
    this.notes = [];
    this.started = Date.now();
    this.results = {};
  }

  probe() {
    const node = (client) => {
      const r = spawnSync(process.execPath, [path.join(__dirname, 'node_client.js'), 'probe', client], {
        encoding: 'utf8', timeout: 30000,
      });
      return parseLine(r.stdout) || { available: false, reason: (r.stderr || 'probe failed').trim().slice(-300) };
    };
    const js = node('tessark-js');
    const undici = node('undici-pool');
    let c;
    const cFace = path.join(this.binDir, 'c_face');
    if (!fs.existsSync(cFace)) c = { available: false, reason: `${cFace} was not built` };
    else {
      const r = spawnSync(cFace, ['probe', `lib=${this.lib}`], { encoding: 'utf8', timeout: 30000 });
      c = parseLine(r.stdout) || { available: false, reason: (r.stderr || 'probe failed').trim() };
    }
    const curl = fs.existsSync(path.join(this.binDir, 'curl_multi'))
      ? { available: true }
      : { available: false, reason: 'build/bench/curl_multi was not built' };
    let base = { available: false, reason: 'no --baseline given' };
    if (this.baseLib) {
      const r = spawnSync(cFace, ['probe', `lib=${this.baseLib}`], { encoding: 'utf8', timeout: 30000 });
      base = parseLine(r.stdout) || { available: false, reason: (r.stderr || 'probe failed').trim() };
      if (base.available && !fs.existsSync(this.baseEnv.TESSARK_ADDON))
        base = { available: false, reason: `${this.baseEnv.TESSARK_ADDON} does not exist` };
      if (!base.available) this.notes.push(`baseline ${this.args.baseline}: NOT MEASURED (${base.reason})`);
    }
    const wrk = spawnSync('wrk', ['--version'], { encoding: 'utf8' });
    const valgrind = spawnSync('valgrind', ['--version'], { encoding: 'utf8' });
    this.available = {
      js, c, undici, curl, base,
      wrk: wrk.error ? { available: false, reason: 'wrk is not installed' } : { available: true },
      valgrind: valgrind.error || valgrind.status !== 0 ? { available: false, reason: 'valgrind is not installed' } : { available: true },
    };
    const say = (what, p, consequence) => {
      if (!p.available) this.notes.push(`${what}: NOT MEASURED (${p.reason}); ${consequence}`);
    };
    say('tessark Node.js face', js, 'its columns are skipped');
    say('tessark C face', c, 'its columns are skipped');
    say('undici', undici, 'the undici columns are skipped');
    say('libcurl multi floor', curl, 'its columns are skipped');
    say('wrk', wrk.error ? { available: false, reason: 'not installed' } : { available: true }, 'no ceiling');
    if (!this.args.suites || this.args.suites.includes('instructions'))
      say('valgrind', this.available.valgrind, 'the instructions suite is skipped');
  }

  usable(client) {
    const c = CLIENTS[client];
    if (c.base && !this.available.base.available) return false;
    if (c.face === 'js') return this.available.js.available;
    if (c.face === 'c') return this.available.c.available;
    if (c.undici) return this.available.undici.available;
    if (c.kind === 'curl') return this.available.curl.available;
    if (c.kind === 'wrk') return this.available.wrk.available;
    return true;
  }

  // One measured run of one client; returns the result record. `wrap` is a command line the client
  // runs under (valgrind).
  runOne(client, { url, concurrency, count, bytes, maxSeconds, marks, warmup: fixedWarmup }, wrap = null) {
    const c = CLIENTS[client];
    const warmup = fixedWarmup ?? Math.min(Math.max(concurrency * 4, 200), Math.max(concurrency, Math.floor(count / 4)));
    const run = wrap ? (cmd, argv, ...rest) => runChild(wrap[0], [...wrap.slice(1), cmd, ...argv], ...rest) : runChild;
    const ca = this.server.ca;
    const lib = c.base ? this.baseLib : this.lib;
    const env = c.base ? this.baseEnv : process.env;
    if (c.kind === 'node') {
      const spec = { client, factory: c.factory, url, concurrency, count, warmup, maxSeconds, expectBytes: bytes, ca, checkpoints: marks };
      return run(process.execPath, [path.join(__dirname, 'node_client.js'), 'run', JSON.stringify(spec)],
        childTimeout(maxSeconds), env);
    }
    const common = [`url=${url}`, `conc=${concurrency}`, `count=${count}`, `warmup=${warmup}`,
      `max_seconds=${maxSeconds}`, `expect=${bytes}`, `ca=${ca}`];
    if (marks) common.push(`marks=${marks.join(',')}`);
    if (c.kind === 'c') {
      return run(path.join(this.binDir, 'c_face'), [`lib=${lib}`, `mode=${c.mode}`, `client=${client}`, ...common],
        childTimeout(maxSeconds), env);
    }
    if (c.kind === 'curl') {
      const extra = [...(c.sink ? ['sink=1'] : []), ...(c.acceptEncoding ? ['accept_encoding=1'] : [])];
      return run(path.join(this.binDir, 'curl_multi'), [...common, ...extra, `client=${client}`],
        childTimeout(maxSeconds), process.env);
    }
    return this.runWrk(url, concurrency);
  }

  runWrk(url, concurrency) {
    const threads = Math.max(1, Math.min(concurrency, 4));
    const seconds = this.plan.wrkSeconds;
    const r = spawnSync('wrk', ['-t', String(threads), '-c', String(concurrency), '-d', `${seconds}s`, '--latency', url], {
      encoding: 'utf8', timeout: (seconds + 30) * 1000,
    });
    return report.parseWrk(r.stdout || '', r.stderr || r.error?.message || '');
  }

  // Runs every client of a shape `runs` times, rotating the order; keeps each client's results.
  shape(suite, key, clients, params) {
    const usable = clients.filter((c) => this.usable(c));
    const bucket = (this.results[suite] ??= {})[key] = { params: { ...params }, runs: {} };
    for (let rep = 0; rep < this.plan.runs; rep++) {
      const order = usable.map((_, i) => usable[(i + rep) % usable.length]);
      for (const client of order) {
        const overBudget = this.plan.budgetSeconds && Date.now() - this.started > this.plan.budgetSeconds * 1000;
        const result = overBudget ? { ok: false, first_error: `not run: the ${this.plan.budgetSeconds} s budget is spent` }
          : this.runOne(client, params);
        (bucket.runs[client] ??= []).push(result);
        if (!result.ok) {
          this.failures.push(`${suite} ${key} ${client}: ${result.first_error || 'failed'}`);
          process.stderr.write(`  FAILED ${suite} ${key} ${client}: ${result.first_error}\n`);
        }
      }
    }
    process.stderr.write(`  ${suite} ${key}: ${usable.join(', ') || 'nothing to run'}\n`);
  }

  // One run per case: the figures are one consumer's peak and its time to the final event.
  slow() {
    const m = this.plan.slow;
    const bucket = (this.results.slow = {});
    const cSlow = path.join(this.binDir, 'c_slow');
    for (const [shape, face, which, route, inflatedMib] of slowCases(m)) {
      const client = face === 'js' ? 'tessark-js' : 'tessark-c';
      const usable = face === 'js' ? this.available.js.available : this.available.c.available && fs.existsSync(cSlow);
      if (!usable) continue;
      const url = this.slowPeer.url(route);
      const bomb = which === 'bomb';
      const params = {
        face, case: which, url, bytes: bomb ? 0 : m.bytes, events: which.startsWith('sse') ? sseEvents(m.bytes) : 0,
        stallMs: bomb || which === 'get-large' ? 0 : m.stallMs, timeoutMs: bomb ? m.bombTimeoutMs : 0,
        inflatedMib, maxSeconds: m.maxSeconds,
      };
      const overBudget = this.plan.budgetSeconds && Date.now() - this.started > this.plan.budgetSeconds * 1000;
      let result;
      if (overBudget) result = { ok: false, first_error: `not run: the ${this.plan.budgetSeconds} s budget is spent` };
      else if (face === 'js') {
        result = runChild(process.execPath, [path.join(__dirname, 'slow_js.js'), JSON.stringify({ ...params, case: which })],
          childTimeout(m.maxSeconds), process.env);
      } else {
        result = runChild(cSlow, [`lib=${this.lib}`, `case=${which}`, `url=${url}`, `bytes=${params.bytes}`,
          `events=${params.events}`, `stall_ms=${params.stallMs}`, `timeout_ms=${params.timeoutMs}`,
          `max_seconds=${m.maxSeconds}`], childTimeout(m.maxSeconds), process.env);
      }
      bucket[`${face} ${shape}`] = { params, runs: { [client]: [result] } };
      if (!result.ok) {
        this.failures.push(`slow ${face} ${shape}: ${result.first_error || 'failed'}`);
        process.stderr.write(`  FAILED slow ${face} ${shape}: ${result.first_error}\n`);
      }
    }
    process.stderr.write(`  slow: ${Object.keys(bucket).length} cases\n`);
  }

  // One fan-out run of one client against the fan-out peer.
  runFanout(client, m) {
    const c = CLIENTS[client];
    const lib = c.base ? this.baseLib : this.lib;
    const env = c.base ? this.baseEnv : process.env;
    const url = this.fanoutPeer.url('/events');
    const timeout = (m.maxSeconds * 2 + m.broadcasts * 0.1 + 120) * 1000;
    if (c.kind === 'fanout-js') {
      const spec = { client, url, conns: m.conns, broadcasts: m.broadcasts, maxSeconds: m.maxSeconds };
      return runChild(process.execPath, [path.join(__dirname, 'fanout_js.js'), JSON.stringify(spec)], timeout, env);
    }
    return runChild(path.join(this.binDir, 'c_fanout'), [`lib=${lib}`, `client=${client}`, `url=${url}`,
      `conns=${m.conns}`, `broadcasts=${m.broadcasts}`, `max_seconds=${m.maxSeconds}`], timeout, env);
  }

  // Every client `m.runs` times, the order rotating, like shape().
  fanout() {
    const m = this.plan.fanout;
    const clients = ['tessark-js-sse', 'tessark-c-sse', 'tessark-js-sse' + BASE, 'tessark-c-sse' + BASE]
      .filter((c) => this.usable(c) && (CLIENTS[c].kind !== 'fanout-c' || fs.existsSync(path.join(this.binDir, 'c_fanout'))));
    const key = `${m.conns} connections`;
    const bucket = ((this.results.fanout ??= {})[key] = { params: { ...m }, runs: {} });
    for (let rep = 0; rep < (this.args.runs || m.runs); rep++) {
      for (const client of clients.map((_, i) => clients[(i + rep) % clients.length])) {
        const overBudget = this.plan.budgetSeconds && Date.now() - this.started > this.plan.budgetSeconds * 1000;
        const result = overBudget ? { ok: false, first_error: `not run: the ${this.plan.budgetSeconds} s budget is spent` }
          : this.runFanout(client, m);
        (bucket.runs[client] ??= []).push(result);
        if (!result.ok) {
          this.failures.push(`fanout ${key} ${client}: ${result.first_error || 'failed'}`);
          process.stderr.write(`  FAILED fanout ${key} ${client}: ${result.first_error}\n`);
        }
      }
    }
    process.stderr.write(`  fanout ${key}: ${clients.join(', ') || 'nothing to run'}\n`);
  }

  // Instructions and allocations per request under callgrind, every thread of the client's process:
  // two runs that differ only in their request count, so that start-up, warm-up and tear-down cancel
  // out of the difference.
  instructions() {
    const m = this.plan.instructions;
    if (!this.available.valgrind.available) return;
    const clients = ['curl-multi', 'curl-multi-ae', 'tessark-c-get', 'tessark-js', 'undici-pool', 'tessark-c-get' + BASE, 'tessark-js' + BASE]
      .filter((c) => this.usable(c) && !(m.cOnly && CLIENTS[c].kind === 'node'));
    const dir = path.join(this.binDir, `callgrind${this.args.smoke ? '-smoke' : ''}`);
    fs.mkdirSync(dir, { recursive: true });
    const key = '5B c1';
    const [small, large] = m.counts;
    const params = { ...m, url: this.server.plainUrl(5), runs: this.args.runs || m.runs, cRuns: this.args.runs || m.cRuns };
    const bucket = ((this.results.instructions ??= {})[key] = { params, runs: {} });
    const runs = (client) => (CLIENTS[client].kind === 'node' ? params.runs : params.cRuns);
    for (let rep = 0; rep < Math.max(0, ...clients.map(runs)); rep++) {
      for (const client of clients.filter((c) => rep < runs(c))) {
        const overBudget = this.plan.budgetSeconds && Date.now() - this.started > this.plan.budgetSeconds * 1000;
        const result = overBudget ? { ok: false, first_error: `not run: the ${this.plan.budgetSeconds} s budget is spent` }
          : this.callgrindPair(client, m, dir, rep);
        (bucket.runs[client] ??= []).push(result);
        if (!result.ok) {
          this.failures.push(`instructions ${key} ${client}: ${result.first_error || 'failed'}`);
          process.stderr.write(`  FAILED instructions ${key} ${client}: ${result.first_error}\n`);
        }
      }
    }
    process.stderr.write(`  instructions ${key} (${small} and ${large} requests): ${clients.join(', ') || 'nothing to run'}\n`);
  }

  // The two runs of one client; the per-request figures are the differences over the extra requests.
  callgrindPair(client, m, dir, rep) {
    const counts = {};
    for (const count of m.counts) {
      const file = path.join(dir, `${client.replace(BASE, '-base')}-${count}${rep ? `-${rep + 1}` : ''}.out`);
      fs.rmSync(file, { force: true });
      const wrap = ['valgrind', '--tool=callgrind', '--trace-children=no', '--quiet', `--callgrind-out-file=${file}`];
      const r = this.runOne(client, {
        url: this.server.plainUrl(5), concurrency: 1, count, warmup: m.warmup, bytes: 5, maxSeconds: m.maxSeconds,
      }, wrap);
      if (!r.ok) return r;
      if (r.requests !== count) return { ok: false, first_error: `${r.requests} of ${count} requests done` };
      try {
        counts[count] = readCallgrind(file);
      } catch (e) {
        return { ok: false, first_error: e.message };
      }
    }
    const [a, b] = m.counts.map((n) => counts[n]);
    const extra = m.counts[1] - m.counts[0];
    return {
      ok: true, warmup: m.warmup, counts: m.counts,
      instructions: m.counts.map((n) => counts[n].instructions), allocations: m.counts.map((n) => counts[n].allocations),
      instructions_per_req: (b.instructions - a.instructions) / extra,
      allocations_per_req: (b.allocations - a.allocations) / extra,
      allocations_by_entry_per_req: Object.fromEntries(Object.keys(b.by_entry).map((k) => [k, (b.by_entry[k] - (a.by_entry[k] || 0)) / extra])),
    };
  }

  run() {
    const p = this.plan;
    const want = (s) => !this.args.suites || this.args.suites.includes(s);
    const h1Clients = ['tessark-js', 'undici-pool', 'undici-request', 'node-http', 'fetch',
      'tessark-c-get', 'tessark-c-execute', 'curl-multi', 'wrk'];
    const scaleClients = ['tessark-js', 'undici-pool', 'tessark-c-get', 'curl-multi'];
    if (want('h1')) {
      for (const bytes of p.h1.bodies)
        for (const concurrency of p.h1.concurrency)
          this.shape('h1', `${bytes}B c${concurrency}`, h1Clients, {
            url: this.server.plainUrl(bytes), concurrency, count: p.count(bytes), bytes, maxSeconds: p.maxSeconds,
          });
    }
    if (want('h2')) {
      for (const bytes of p.h2.bodies)
        for (const concurrency of p.h2.concurrency)
          this.shape('h2', `${bytes}B c${concurrency}`, ['tessark-js', 'undici-h2', 'tessark-c-get', 'curl-multi'], {
            url: this.server.tlsUrl(bytes), concurrency, count: p.count(bytes), bytes, maxSeconds: p.maxSeconds,
          });
    }
    if (want('concurrency')) {
      const bytes = p.concurrency.body;
      for (const concurrency of p.concurrency.concurrency)
        this.shape('concurrency', `c${concurrency}`, scaleClients, {
          url: this.server.plainUrl(bytes), concurrency, count: Math.max(p.count(bytes), concurrency * 8), bytes,
          maxSeconds: p.maxSeconds,
        });
    }
    if (want('body')) {
      for (const bytes of p.body.bodies)
        this.shape('body', `${bytes}B`, scaleClients, {
          url: this.server.plainUrl(bytes), concurrency: p.body.concurrency, count: p.count(bytes), bytes,
          maxSeconds: p.maxSeconds,
        });
    }
    if (want('memory')) {
      const m = p.memory;
      const saved = this.plan.runs;
      this.plan.runs = 1; // one long run per client: the figure is growth within the run
      this.shape('memory', `5B c${m.concurrency}`, ['tessark-js', 'undici-pool', 'tessark-c-get', 'curl-multi'], {
        url: this.server.plainUrl(5), concurrency: m.concurrency, count: m.count, bytes: 5, maxSeconds: m.maxSeconds,
        marks: m.marks,
      });
      this.plan.runs = saved;
    }
    if (want('slow')) this.slow();
    if (want('stream')) {
      const s = p.stream;
      const clients = ['tessark-js-stream', 'tessark-c-stream', 'curl-stream', 'tessark-js-stream' + BASE, 'tessark-c-stream' + BASE];
      for (const [proto, url] of [['h1', this.server.plainUrl(s.bytes)], ['h2', this.server.tlsUrl(s.bytes)]])
        this.shape('stream', `${s.bytes / 1e6} MB ${proto}`, clients, {
          url, concurrency: 1, count: s.count, bytes: s.bytes, maxSeconds: s.maxSeconds,
        });
    }
    if (want('fanout')) this.fanout();
    if (want('instructions')) this.instructions();
  }
}

function machine(server, baseline) {
  const read = (f) => {
    try {
      return fs.readFileSync(f, 'utf8').trim();
    } catch {
      return null;
    }
  };
  const cmd = (c, a) => {
    const r = spawnSync(c, a, { encoding: 'utf8' });
    return r.error ? null : `${r.stdout || ''}${r.stderr || ''}`.trim().split('\n')[0];
  };
  const gitCommit = (dir) => {
    const r = spawnSync('git', ['-C', dir, 'rev-parse', '--short', 'HEAD'], { encoding: 'utf8' });
    return r.error || r.status !== 0 ? null : r.stdout.trim();
  };
  let undici = null;
  try {
    undici = require(require.resolve('undici/package.json', { paths: [root] })).version;
  } catch {}
  const cpus = os.cpus();
  return {
    date: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    cpu: cpus.length ? cpus[0].model.trim() : 'unknown',
    cores: cpus.length,
    memory_gib: Math.round(os.totalmem() / 2 ** 30),
    kernel: `${os.type()} ${os.release()}`,
    debian: read('/etc/debian_version'),
    node: process.version,
    undici,
    libcurl: cmd('pkg-config', ['--modversion', 'libcurl']),
    nginx: server.version,
    wrk: (cmd('wrk', ['--version']) || '').replace(/ Copyright.*/, '') || null,
    valgrind: cmd('valgrind', ['--version']),
    commit: cmd('git', ['-C', root, 'rev-parse', '--short', 'HEAD']),
    branch: cmd('git', ['-C', root, 'rev-parse', '--abbrev-ref', 'HEAD']),
    // A baseline copied out of a checkout has no commit to name.
    baseline: baseline ? { dir: baseline, commit: gitCommit(baseline) } : null,
  };
}

// Busy loops, one per core, that compete with the clients and the server for CPU.
function startSpinners(count) {
  const { spawn } = require('child_process');
  const list = [];
  for (let i = 0; i < count; i++) list.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  process.on('exit', () => { for (const p of list) p.kill('SIGKILL'); });
  return list;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const bench = new Bench(args);
  const t0 = Date.now();
  bench.probe();
  for (const n of bench.notes) process.stderr.write(`note: ${n}\n`);
  const sizes = [1, 5, 1024, 16384, 65536, 262144, 1048576];
  const wants = (suite) => !args.suites || args.suites.includes(suite);
  if (wants('stream')) sizes.push(bench.plan.stream.bytes);
  const workers = Math.max(1, Math.min(4, Math.floor(os.cpus().length / 4)));
  bench.server = await startServer({ sizes, workers, certDir: path.join(bench.binDir, 'certs') });
  bench.slowPeer = await startSlowPeer();
  if (wants('fanout')) bench.fanoutPeer = await startPeer(path.join(__dirname, 'fanout_peer.js'), 'the fan-out peer');
  const spinners = args.contended ? startSpinners(os.cpus().length) : [];
  try {
    bench.run();
  } finally {
    for (const p of spinners) p.kill('SIGKILL');
    await bench.slowPeer.stop();
    if (bench.fanoutPeer) await bench.fanoutPeer.stop();
    await bench.server.stop();
  }
  const env = machine(bench.server, args.baseline);
  const summary = report.summarize(bench.results);
  const doc = {
    mode: args.smoke ? 'smoke' : 'full', contended: args.contended, runs: bench.plan.runs, machine: env, nginx_workers: workers,
    library: path.relative(root, bench.lib), addon: path.relative(root, process.env.TESSARK_ADDON),
    notes: bench.notes, failures: bench.failures, summary, results: bench.results,
  };
  fs.mkdirSync(bench.binDir, { recursive: true });
  const resultsFile = path.join(bench.binDir,
    `results${args.smoke ? '-smoke' : ''}${args.contended ? '-contended' : ''}.json`);
  fs.writeFileSync(resultsFile, JSON.stringify(doc, null, 1));
  process.stdout.write(report.consoleReport(doc));
  const onlySections = args.suites && args.suites.every((x) => report.SECTIONS[x]);
  // A contended run is read beside a quiet one; it never replaces the page.
  const writeDocs = !args.smoke && args.docs && !args.contended;
  if (writeDocs && onlySections) {
    // A run of suites with sections of their own rewrites only those sections of the page.
    const file = path.join(root, 'docs', 'benchmarks.md');
    let page = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '# Benchmarks\n';
    for (const suite of args.suites) page = report.spliceSection(page, suite, report.SECTIONS[suite](doc));
    fs.writeFileSync(file, page);
    process.stdout.write(`wrote the ${args.suites.join(', ')} section(s) of docs/benchmarks.md\n`);
  } else if (writeDocs) {
    const png = report.writeChart(doc, path.join(bench.binDir, 'throughput.dat'), path.join(root, 'docs', 'benchmarks-throughput.png'));
    const file = path.join(root, 'docs', 'benchmarks.md');
    const old = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    fs.writeFileSync(file, report.keepHandNotes(old, report.markdown(doc, png ? 'benchmarks-throughput.png' : null)));
    process.stdout.write('wrote docs/benchmarks.md' + (png ? ' and docs/benchmarks-throughput.png' : ' (no chart: gnuplot failed)') + '\n');
  }
  process.stdout.write(`results: ${path.relative(root, resultsFile)}; ${((Date.now() - t0) / 1000).toFixed(1)} s\n`);
  for (const n of bench.notes) process.stdout.write(`NOTE: ${n}\n`);
  if (bench.failures.length) {
    process.stdout.write(`${bench.failures.length} run(s) FAILED:\n${bench.failures.map((f) => `  ${f}`).join('\n')}\n`);
    process.exit(1);
  }
}

main().catch((e) => {
  process.stderr.write(`bench: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
