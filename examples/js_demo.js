'use strict';

// A GET and a POST through tessark against a small server this script starts on 127.0.0.1.
//   node examples/js_demo.js        (loads build/release/tessark.node, or the addon in TESSARK_ADDON)
const http = require('node:http');
const path = require('node:path');
const { JsHttpClient } = require(path.join(__dirname, '..'));

function startServer() {
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      if (req.url === '/missing') {
        res.writeHead(404, { 'content-type': 'text/plain' }).end('nothing here');
        return;
      }
      const body = Buffer.concat(parts).toString();
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ method: req.method, url: req.url, received: body }));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Engine failures arrive as Errors whose message is "TESSARK_ERROR:" and a JSON record.
function errorRecord(e) {
  const prefix = 'TESSARK_ERROR:';
  return e.message.startsWith(prefix) ? JSON.parse(e.message.slice(prefix.length)) : { message: e.message };
}

async function main() {
  const server = await startServer();
  const { port } = server.address();
  const client = new JsHttpClient(JSON.stringify({
    base_url: `http://127.0.0.1:${port}`,
    response_timeout_ms: 5000,
    default_headers: { 'user-agent': 'tessark-js-demo' },
  }));
  try {
    const got = await client.get('/hello', { headers: { accept: 'application/json' } });
    console.log(`GET  ${got.status} in ${got.elapsedMs} ms: ${got.body}`);

    const posted = await client.post('/items', Buffer.from(JSON.stringify({ name: 'demo' })), {
      contentType: 'application/json',
    });
    console.log(`POST ${posted.status} ${posted.headers['content-type']}: ${posted.body}`);

    try {
      await client.get('/missing');
    } catch (e) {
      const info = errorRecord(e);
      console.log(`GET  /missing rejected: ${info.code} (status ${info.details.status}, body "${info.details.body}")`);
    }

    const m = client.metrics();
    console.log(`metrics: ${m.httpRequests} requests, success rate ${m.httpSuccessRate.toFixed(2)}, ` +
      `average latency ${m.httpAvgLatencyUs} us`);
  } finally {
    server.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
