'use strict';
// tessark's Node.js face under load: JsHttpClient.get (or executeStream), one client per run, sized like the peers.

const path = require('node:path');

function loadAddon() {
  return require(path.join(__dirname, '..', 'index.js'));
}

function probe() {
  let addon;
  try {
    addon = loadAddon();
  } catch (e) {
    return { available: false, reason: `addon does not load: ${String(e.message).split('\n')[0]}` };
  }
  const Client = addon.JsHttpClient;
  if (typeof Client !== 'function') return { available: false, reason: 'the addon exports no JsHttpClient yet' };
  if (typeof Client.prototype.get !== 'function') return { available: false, reason: 'JsHttpClient has no get yet' };
  return { available: true };
}

function clientConfig(spec) {
  const config = {
    max_concurrency: Math.max(1, spec.concurrency),
    pool: { max_idle_per_host: Math.max(1, spec.concurrency) },
    response_timeout_ms: 60000,
  };
  if (spec.url.startsWith('https:')) config.tls = { ca_cert_path: spec.ca };
  return config;
}

const factories = {
  'tessark-js': (spec) => {
    const { JsHttpClient } = loadAddon();
    const client = new JsHttpClient(JSON.stringify(clientConfig(spec)));
    return {
      issue: async () => {
        const res = await client.get(spec.url);
        return { status: res.status, bytes: res.body.length };
      },
      close: async () => {},
    };
  },
};
factories['tessark-js-h2'] = factories['tessark-js'];

// A stream's chunks are counted, not kept: what a consumer that passes the body on pays.
function base64Bytes(text) {
  const pad = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return (text.length / 4) * 3 - pad;
}

factories['tessark-js-stream'] = (spec) => {
  const { JsHttpClient } = loadAddon();
  const client = new JsHttpClient(JSON.stringify(clientConfig(spec)));
  return {
    issue: () => new Promise((resolve, reject) => {
      let status = 0;
      let bytes = 0;
      client.executeStream('GET', spec.url, null, null, (_, json) => {
        const m = JSON.parse(json);
        if (m.type === 'Chunk') bytes += base64Bytes(m.data);
        else if (m.type === 'Headers') status = m.status;
        else if (m.type === 'Done') resolve({ status, bytes });
        else reject(new Error(m.message));
      });
    }),
    close: async () => {},
  };
};

module.exports = { factories, probe, clientConfig };
