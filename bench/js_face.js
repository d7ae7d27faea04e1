'use strict';
// tessark's Node.js face under load: JsHttpClient.get, one client per run, sized like the peers.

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

module.exports = { factories, probe, clientConfig };
