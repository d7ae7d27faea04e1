'use strict';

// Inside Node.js the executable exports its own OpenSSL, nghttp2, zlib, brotli and c-ares. The
// library's c-ares is its own (linked in, hidden); for the others libcurl and our code must reach
// one and the same copy, Node's. These tests check which copy each caller binds to, and drive every
// road that depends on it from the Node face: TLS with extra roots, client identities and pins,
// HTTP/2 chosen by ALPN, and gzip, deflate and brotli answers.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const zlib = require('node:zlib');
const { addon } = require('./addon_paths');
const peers = require('../fixtures/peers');

const { JsHttpClient } = require(addon);

const PREFIX = 'TESSARK_ERROR:';

async function failure(promise) {
  const e = await promise.then((r) => assert.fail(`resolved with status ${r.status}`), (err) => err);
  assert.ok(e.message.startsWith(PREFIX), e.message);
  return JSON.parse(e.message.slice(PREFIX.length));
}

const json = (r) => JSON.parse(r.body.toString());

// Every symbol binding the dynamic linker makes for the addon and libcurl when Node loads the addon.
function bindings() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessark-bindings-'));
  try {
    const out = path.join(dir, 'ld');
    const run = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(addon)})`], {
      env: { ...process.env, LD_BIND_NOW: '1', LD_DEBUG: 'bindings', LD_DEBUG_OUTPUT: out },
      encoding: 'utf8',
    });
    assert.equal(run.status, 0, run.stderr);
    const text = fs.readdirSync(dir).map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('\n');
    const found = [];
    const re = /binding file (\S+) \[\d+\] to (\S+) \[\d+\]: normal symbol `([^']+)'/g;
    for (const m of text.matchAll(re)) found.push({ from: path.basename(m[1]), to: path.basename(m[2]), symbol: m[3] });
    return found;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const OWN_COPIES = /^(libssl\.so|libcrypto\.so|libnghttp2\.so|libz\.so|libbrotli(dec|common)\.so|libcares\.so)/;
const node = path.basename(process.execPath);

test('libcurl and the addon reach one copy of each shared library, and never a c-ares but their own', () => {
  const addonFile = path.basename(addon);
  const seen = bindings().filter((b) => b.from === addonFile || b.from.startsWith('libcurl.so'));
  assert.ok(seen.length > 0, 'no bindings recorded');
  // Nothing of ours reaches any c-ares outside the library.
  assert.deepEqual(seen.filter((b) => b.from === addonFile && b.symbol.startsWith('ares_')), []);
  // Where Node exports a library, the system's copy of it serves no call: a mix of two copies
  // would hand an SSL_CTX (or an nghttp2 session) made by one to the other. The only exception
  // is nghttp2_version, a constant record that Node does not export.
  if (seen.some((b) => b.to === node && b.symbol.startsWith('SSL_'))) {
    const mixed = seen.filter((b) => OWN_COPIES.test(b.to) && b.symbol !== 'nghttp2_version');
    assert.deepEqual(mixed, []);
    for (const [from, symbol] of [
      [addonFile, 'SSL_CTX_set1_cert_store'],
      ['libcurl.so.4', 'SSL_CTX_new'],
      ['libcurl.so.4', 'nghttp2_session_client_new2'],
      ['libcurl.so.4', 'inflate'],
      ['libcurl.so.4', 'BrotliDecoderDecompressStream'],
    ]) {
      const b = seen.find((x) => x.from === from && x.symbol === symbol);
      assert.equal(b?.to, node, `${from} ${symbol}`);
    }
  }
});

let https;
let mutual;
let h2;
let plain;
let certs;

test.before(async () => {
  certs = peers.certs();
  [https, mutual, h2, plain] = await Promise.all([
    peers.startFixture({ mode: 'https' }),
    peers.startFixture({ mode: 'https', clientAuth: 'require' }),
    peers.startFixture({ mode: 'h2' }),
    peers.startFixture(),
  ]);
});
test.after(() => Promise.all([https, mutual, h2, plain].map((s) => s?.close())));

const tlsClient = (tls) => new JsHttpClient(JSON.stringify({ timeout_ms: 20000, tls }));

test('TLS: extra roots are trusted, and only they', async () => {
  const trusted = tlsClient({ ca_cert_path: certs.caCert });
  const r = await trusted.get(https.url('/tls'));
  assert.equal(r.status, 200);
  assert.equal(json(r).protocol.startsWith('TLS'), true);
  const fromPem = tlsClient({ ca_cert_pem: certs.read('ca.pem') });
  assert.equal((await fromPem.get(https.url('/status/204'))).status, 204);

  const info = await failure(tlsClient({}).get(https.url('/status/200')));
  assert.equal(info.code, 'TLS_ERROR', info.message);
});

test('TLS: the client proves its identity with a certificate and key, or a PKCS#12 file', async () => {
  const identities = [
    { client_cert_path: certs.clientCert, client_key_path: certs.clientKey },
    { client_cert_pem: certs.read('client.pem'), client_key_pem: certs.read('client.key') },
    { client_identity_pfx: [...fs.readFileSync(certs.clientP12)], client_identity_password: certs.p12Password },
  ];
  for (const identity of identities) {
    const r = await tlsClient({ ca_cert_path: certs.caCert, ...identity }).get(mutual.url('/tls'));
    assert.equal(r.status, 200, Object.keys(identity).join(','));
    assert.equal(json(r).authorized, true);
    assert.notEqual(json(r).clientCert, null);
  }
  const info = await failure(tlsClient({ ca_cert_path: certs.caCert }).get(mutual.url('/tls')));
  // Under TLS 1.3 the server's refusal comes after the handshake, as a closed connection.
  assert.ok(['TLS_ERROR', 'TRANSPORT_ERROR'].includes(info.code), info.message);
});

test('TLS: a pinned leaf is accepted and any other is refused', async () => {
  const pinned = tlsClient({ ca_cert_path: certs.caCert, pin_sha256: [certs.pin('server')] });
  assert.equal((await pinned.get(https.url('/status/200'))).status, 200);
  const wrong = tlsClient({ ca_cert_path: certs.caCert, pin_sha256: [certs.pin('expired')] });
  const info = await failure(wrong.get(https.url('/status/200')));
  assert.equal(info.code, 'TLS_ERROR', info.message);
});

test('HTTP/2 is chosen through ALPN', async () => {
  const client = tlsClient({ ca_cert_path: certs.caCert });
  const tls = json(await client.get(h2.url('/tls')));
  assert.equal(tls.alpn, 'h2');
  const echo = json(await client.get(h2.url('/echo')));
  assert.equal(echo.httpVersion, '2.0');
  // Several requests at once share the one connection.
  await Promise.all(Array.from({ length: 8 }, () => client.get(h2.url('/bytes/5000'))));
});

test('gzip, deflate and brotli answers arrive decoded', async () => {
  const client = new JsHttpClient(JSON.stringify({ base_url: plain.origin }));
  const bytes = peers.fixtureBytes(20000);
  const gz = await client.get('/gzip/20000');
  assert.ok(gz.body.equals(bytes));
  const encoded = [
    ['deflate', zlib.deflateSync(bytes)],
    ['br', zlib.brotliCompressSync(bytes)],
  ];
  for (const [encoding, body] of encoded) {
    const query = new URLSearchParams({ b64: body.toString('base64'), header: `Content-Encoding:${encoding}` });
    const r = await client.get(`/status/200?${query}`);
    assert.equal(r.status, 200, encoding);
    assert.ok(r.body.equals(bytes), encoding);
  }
});
