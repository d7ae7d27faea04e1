'use strict';
// The peer of the SSE fan-out suite, a process of its own on 127.0.0.1: `node bench/fanout_peer.js`
// prints {"origin": URL} and exits when stdin closes.
//   /events   text/event-stream that stays open; every INTERVAL_MS one event goes to every open
//             stream at once: "data: <seq> <t> <n> <w>" where seq counts the broadcasts, t is
//             CLOCK_MONOTONIC in ns when the server began writing it, n the streams it went to,
//             and w the microseconds the previous broadcast took to write to all of them.
// The clocks of the peer and the clients are the same (CLOCK_MONOTONIC is system-wide), so a client
// reads the delay from the server's write to its callback off the event itself.

const http = require('node:http');

const INTERVAL_MS = 100;

if (require.main === module) {
  const streams = new Set();
  let seq = 0;
  let lastWriteUs = 0;
  const server = http.createServer((req, res) => {
    if (new URL(req.url, 'http://peer').pathname !== '/events') {
      res.writeHead(404, { 'content-type': 'text/plain' });
      return res.end('no route');
    }
    res.on('error', () => {});
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.flushHeaders();
    streams.add(res);
    res.on('close', () => streams.delete(res));
  });
  // Streams stay open as long as their clients want.
  server.requestTimeout = 0;
  server.headersTimeout = 0;
  setInterval(() => {
    if (!streams.size) return;
    seq++;
    const t = process.hrtime.bigint();
    const event = Buffer.from(`data: ${seq} ${t} ${streams.size} ${lastWriteUs}\n\n`);
    for (const res of streams) res.write(event);
    lastWriteUs = Math.round(Number(process.hrtime.bigint() - t) / 1e3);
  }, INTERVAL_MS);
  server.listen({ port: 0, host: '127.0.0.1', backlog: 4096 }, () => {
    process.stdout.write(JSON.stringify({ origin: `http://127.0.0.1:${server.address().port}` }) + '\n');
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('error', () => process.exit(0));
  process.stdin.resume();
}

module.exports = { INTERVAL_MS };
