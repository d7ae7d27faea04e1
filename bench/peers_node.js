'use strict';
// The Node.js peers tessark's JavaScript face is measured against. Each factory takes the run spec
// ({url, concurrency, ca}) and returns {issue() -> {status, bytes}, close()}. Every client reads the
// whole body into memory, as JsHttpClient.get does, and is held to `concurrency` connections.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

function loadUndici() {
  // Resolved from the checkout, never from a global install, so a missing dev dependency is visible.
  return require(require.resolve('undici', { paths: [path.join(__dirname, '..')] }));
}

function undiciAvailable() {
  try {
    loadUndici();
    return { available: true };
  } catch (e) {
    return { available: false, reason: 'node_modules/undici is not installed (npm install)' };
  }
}

async function drain(body) {
  const buf = Buffer.from(await body.arrayBuffer());
  return buf.length;
}

// Requests on an undici Pool, reading each body to its end.
function poolClient(pool, u) {
  const requestPath = u.pathname + u.search;
  return {
    issue: async () => {
      const { statusCode, body } = await pool.request({ path: requestPath, method: 'GET' });
      return { status: statusCode, bytes: await drain(body) };
    },
    close: () => pool.close(),
  };
}

const factories = {
  'undici-pool': (spec) => {
    const { Pool } = loadUndici();
    const u = new URL(spec.url);
    const pool = new Pool(u.origin, { connections: spec.concurrency, pipelining: 1 });
    return poolClient(pool, u);
  },

  'undici-request': (spec) => {
    const { Agent, request, setGlobalDispatcher } = loadUndici();
    const agent = new Agent({ connections: spec.concurrency, pipelining: 1 });
    setGlobalDispatcher(agent);
    return {
      issue: async () => {
        const { statusCode, body } = await request(spec.url);
        return { status: statusCode, bytes: await drain(body) };
      },
      close: () => agent.close(),
    };
  },

  'node-http': (spec) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: spec.concurrency });
    return {
      issue: () =>
        new Promise((resolve, reject) => {
          const req = http.get(spec.url, { agent }, (res) => {
            const parts = [];
            res.on('data', (d) => parts.push(d));
            res.on('end', () => resolve({ status: res.statusCode, bytes: Buffer.concat(parts).length }));
            res.on('error', reject);
          });
          req.on('error', reject);
        }),
      close: async () => agent.destroy(),
    };
  },

  // The fetch built into Node.js, with its own bundled dispatcher (no npm package involved).
  fetch: (spec) => ({
    issue: async () => {
      const res = await fetch(spec.url);
      const buf = Buffer.from(await res.arrayBuffer());
      return { status: res.status, bytes: buf.length };
    },
    close: async () => {},
  }),

  // HTTP/2 over TLS, every request multiplexed on one connection.
  'undici-h2': (spec) => {
    const { Pool } = loadUndici();
    const u = new URL(spec.url);
    const streams = Math.max(1, spec.concurrency);
    const pool = new Pool(u.origin, {
      allowH2: true,
      connections: 1,
      pipelining: streams,
      maxConcurrentStreams: streams,
      connect: { ca: fs.readFileSync(spec.ca) },
    });
    return poolClient(pool, u);
  },
};

const needsUndici = new Set(['undici-pool', 'undici-request', 'undici-h2']);

function probe(name) {
  if (needsUndici.has(name)) return undiciAvailable();
  return { available: true };
}

module.exports = { factories, probe };
