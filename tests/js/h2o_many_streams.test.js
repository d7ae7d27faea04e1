'use strict';

// Hundreds of requests at once on one JsHttpClient against h2o over HTTP/2: every get and every
// stream must end by itself with its whole body, well before h2o closes an idle connection (10 s)
// and within the client's 8 s time-out.
const assert = require('node:assert/strict');
const test = require('node:test');
const { addon } = require('./addon_paths');
const peers = require('../fixtures/peers');

const { JsHttpClient } = require(addon);

const REQUESTS = 300;
const SIZES = [65535, 65536, 131072];

let h2o;

test.before(async () => {
  h2o = await peers.startH2o();
});
test.after(() => h2o?.close());

function newClient() {
  return new JsHttpClient(
    JSON.stringify({
      base_url: h2o.origin,
      max_concurrency: 0,
      response_timeout_ms: 8000,
      connect_timeout_ms: 5000,
      tls: { ca_cert_path: peers.certs().caCert },
    }),
  );
}

// Resolves with {status, body} once the stream has ended; rejects with the Error message or a
// message out of place.
function streamed(client, url) {
  return new Promise((resolve, reject) => {
    let status = 0;
    const chunks = [];
    client.executeStream('GET', url, null, null, (_, text) => {
      const m = JSON.parse(text);
      if (m.type === 'Headers' && status === 0) status = m.status;
      else if (m.type === 'Chunk' && status !== 0) chunks.push(Buffer.from(m.data, 'base64'));
      else if (m.type === 'Done') resolve({ status, body: Buffer.concat(chunks) });
      else if (m.type === 'Error') reject(new Error(m.message));
      else reject(new Error(`${m.type} out of place`));
    });
  });
}

function assertAllComplete(outcomes, size) {
  const expected = peers.fixtureBytes(size);
  const failed = [];
  outcomes.forEach((o, i) => {
    if (o.status === 'rejected') failed.push(`request ${i}: ${o.reason.message}`);
    else if (o.value.status !== 200 || !o.value.body.equals(expected)) {
      failed.push(`request ${i}: status ${o.value.status}, ${o.value.body.length} bytes`);
    }
  });
  assert.deepEqual(failed.slice(0, 3), [], `${failed.length} of ${outcomes.length} failed`);
}

for (const [name, start] of [
  ['get', (client, url) => client.get(url)],
  ['executeStream', streamed],
]) {
  test(`${REQUESTS} ${name} calls at once over HTTP/2 all end with their whole body`, async () => {
    for (const size of SIZES) {
      const client = newClient();
      const url = h2o.filePath(size);
      const outcomes = await Promise.allSettled(Array.from({ length: REQUESTS }, () => start(client, url)));
      assertAllComplete(outcomes, size);
    }
  });
}
