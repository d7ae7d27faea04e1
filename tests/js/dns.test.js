'use strict';

// Name resolution from inside Node.js, whose executable brings its own c-ares: JsHttpClient's own
// resolver against dnsmasq (hits, cached hits, unknown names, network changes, several servers,
// letter case), and sseClient through the operating system's resolver pointed at dnsmasq.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const { addon } = require('./addon_paths');
const peers = require('../fixtures/peers');

const { JsHttpClient } = require(addon);

const PREFIX = 'TESSARK_ERROR:';

let server;
let dns;
let empty;

test.before(async () => {
  server = await peers.startFixture();
  dns = await peers.startDnsmasq({ records: { 'api.test': ['127.0.0.1'], 'six.test': ['::1'] }, ttl: 0 });
  empty = await peers.startDnsmasq();
});
test.after(async () => {
  await server?.close();
  await dns?.close();
  await empty?.close();
});

function clientFor(nameservers, extra = {}) {
  return new JsHttpClient(JSON.stringify({
    timeout_ms: 20000,
    dns: { mode: 'tessark', nameservers, ...extra },
  }));
}

async function failure(promise) {
  const e = await promise.then((r) => assert.fail(`resolved with status ${r.status}`), (err) => err);
  assert.ok(e.message.startsWith(PREFIX), e.message);
  return JSON.parse(e.message.slice(PREFIX.length));
}

test('JsHttpClient resolves through the configured server and caches the answer until a network change', async () => {
  const client = clientFor([dns.address]);
  const url = server.urlOn('api.test', '/status/200');
  assert.equal((await client.get(url)).status, 200);
  assert.equal(dns.queriesFor('api.test'), 1);
  // A cached hit asks nobody; the record's TTL of 0 keeps c-ares's own cache out of the way.
  assert.equal((await client.get(url)).status, 200);
  assert.equal(dns.queriesFor('api.test'), 1);

  client.networkChanged();
  assert.equal((await client.get(url)).status, 200);
  assert.equal(dns.queriesFor('api.test'), 2);
});

test('a name no server knows fails with DNS_ERROR and the resolver error in its reason', async () => {
  const client = clientFor([dns.address]);
  const info = await failure(client.get(server.urlOn('nope.test', '/status/200')));
  assert.equal(info.code, 'DNS_ERROR', info.message);
  assert.equal(info.details.host, 'nope.test');
  assert.match(info.details.reason, /dns error: DNS resolution failed for nope\.test: Domain name not found$/);
  assert.equal(dns.queriesFor('nope.test'), 2); // A, then AAAA
});

test('a negative answer of one server does not end the lookup', async () => {
  for (const order of [[empty.address, dns.address], [dns.address, empty.address]]) {
    const client = clientFor(order, { negative_ttl_secs: 0 });
    assert.equal((await client.get(server.urlOn('api.test', '/status/204'))).status, 204, order.join(' '));
  }
  const client = clientFor([empty.address, dns.address]);
  const info = await failure(client.get(server.urlOn('nobody.test', '/')));
  assert.equal(info.code, 'DNS_ERROR');
  assert.equal(empty.queriesFor('nobody.test'), 2);
  assert.equal(dns.queriesFor('nobody.test'), 2);
});

test('host names match in any letter case: the host table and the cache', async () => {
  const client = clientFor([dns.address], { host_mapping: { 'lower.test': '127.0.0.1' } });
  assert.equal((await client.get(server.urlOn('LOWER.test', '/status/200'))).status, 200);
  assert.equal((await client.get(server.urlOn('Lower.Test', '/status/200'))).status, 200);
  assert.equal(dns.queriesFor('lower.test') + dns.queriesFor('LOWER.test') + dns.queriesFor('Lower.Test'), 0);

  const before = dns.queriesFor('api.test');
  assert.equal((await client.get(server.urlOn('api.test', '/status/200'))).status, 200);
  assert.equal((await client.get(server.urlOn('API.Test', '/status/200'))).status, 200);
  assert.equal(dns.queriesFor('api.test'), before + 1);
  assert.equal(dns.queriesFor('API.Test'), 0);
});

// sseClient has no resolver of its own: it asks the system's, here pointed at dnsmasq on port 53
// inside private mount and network namespaces (root only).
const canIsolate = process.getuid?.() === 0 && spawnSync('unshare', ['-m', '-n', 'true']).status === 0;

test('sseClient resolves names through the system resolver', { skip: !canIsolate && 'needs root and unshare' }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessark-sse-dns-'));
  try {
    fs.writeFileSync(path.join(dir, 'resolv.conf'), 'nameserver 127.0.0.1\noptions attempts:1 timeout:2\n');
    fs.writeFileSync(path.join(dir, 'hosts'), '');
    fs.writeFileSync(path.join(dir, 'records'), '127.0.0.1 events.test\n');
    const child = path.join(dir, 'child.js');
    fs.writeFileSync(child, `
      const peers = require(${JSON.stringify(require.resolve('../fixtures/peers'))});
      const { sseClient } = require(${JSON.stringify(addon)});
      function run(url) {
        return new Promise((resolve) => {
          const seen = [];
          const c = sseClient(JSON.stringify({ url, reconnect: { max_retries: 0 } }), (_, json) => {
            const m = JSON.parse(json);
            seen.push(m);
            if (m.type === 'End') resolve(seen);
            if (m.type === 'Line') c.close();
          });
        });
      }
      (async () => {
        const server = await peers.startFixture();
        const hit = await run(server.urlOn('events.test', '/sse?events=2'));
        const miss = await run(server.urlOn('nowhere.test', '/sse'));
        await server.close();
        console.log(JSON.stringify({ hit, miss }));
      })();
    `);
    const script = [
      'set -e',
      'ip link set lo up',
      `mount --bind ${dir}/resolv.conf /etc/resolv.conf`,
      `mount --bind ${dir}/hosts /etc/hosts`,
      `dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --no-poll --bind-interfaces --listen-address=127.0.0.1 ` +
        `--port=53 --pid-file=${dir}/pid --log-queries --log-facility=${dir}/dns.log --local=/#/ --user=root ` +
        `--addn-hosts=${dir}/records`,
      `trap 'kill $(cat ${dir}/pid)' EXIT`,
      `${process.execPath} ${child}`,
    ].join('\n');
    const run = spawnSync('unshare', ['-m', '-n', 'bash', '-c', script], { encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, run.stderr);
    const { hit, miss } = JSON.parse(run.stdout.trim().split('\n').at(-1));
    assert.ok(hit.some((m) => m.type === 'Line'), JSON.stringify(hit));
    const error = miss.find((m) => m.type === 'Error');
    assert.ok(error, JSON.stringify(miss));
    // The SSE functions report every failure to connect, a failed lookup too, in these words.
    assert.match(error.message, /^connection timeout after \d+ms$/);
    const log = fs.readFileSync(path.join(dir, 'dns.log'), 'utf8');
    assert.match(log, /query\[A\] events\.test from/);
    assert.match(log, /query\[A\] nowhere\.test from/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
