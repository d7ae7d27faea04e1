'use strict';
// The peer of the slow-consumer suite, a process of its own on 127.0.0.1 (the orchestrator blocks
// while a client runs): `node bench/slow_peer.js` prints {"origin": URL} and exits when stdin closes. large bodies and event streams written only as
// fast as the socket takes them (so whatever piles up, piles up in the client), and a gzip bomb.
//   /stream/:bytes          application/octet-stream of that many bytes, with its content-length
//   /sse/:bytes             text/event-stream of events "data: xxx..." (EVENT_BYTES each) adding up
//                           to about that many bytes; the stream then stays open until the client
//                           leaves, or with [end=1] ends
//   /gzip-bomb/:mib         about 1 KiB of gzip per MiB of zeros; the head at once, the body after [pause=0] ms

const { spawn } = require('node:child_process');
const http = require('node:http');
const { gzipBomb } = require('../tests/fixtures/gzip_bomb');

const EVENT_BYTES = 1008;
const EVENT = Buffer.from(`data: ${'x'.repeat(EVENT_BYTES - 8)}\n\n`);
const BLOCK = 64 * 1024;

// How many events /sse/:bytes sends; the clients count on it.
function sseEvents(bytes) {
  return Math.max(1, Math.floor(bytes / EVENT_BYTES));
}

// Writes `total` bytes made by `fill(buffer, offset)` in blocks, waiting for 'drain' whenever the
// socket is full.
function pump(res, total, block, done) {
  let sent = 0;
  const step = () => {
    while (sent < total) {
      if (res.destroyed) return;
      const n = Math.min(block.length, total - sent);
      sent += n;
      if (!res.write(n === block.length ? block : block.subarray(0, n))) return res.once('drain', step);
    }
    done();
  };
  step();
}

function handle(req, res) {
  const url = new URL(req.url, 'http://peer');
  const [, route, arg] = url.pathname.split('/');
  const n = Number(arg) || 0;
  res.on('error', () => {});
  if (route === 'stream') {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(n) });
    return pump(res, n, Buffer.alloc(BLOCK, 0x61), () => res.end());
  }
  if (route === 'sse') {
    const events = sseEvents(n);
    const perBlock = Math.floor(BLOCK / EVENT_BYTES);
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    // Whole events only: the byte count is a multiple of EVENT_BYTES.
    const hold = url.searchParams.get('end') !== '1';
    return pump(res, events * EVENT_BYTES, Buffer.concat(Array(perBlock).fill(EVENT)), () => hold || res.end());
  }
  if (route === 'gzip-bomb') {
    const data = gzipBomb(n || 1);
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-encoding': 'gzip',
      'content-length': String(data.length) });
    res.flushHeaders();
    const t = setTimeout(() => res.end(data), Number(url.searchParams.get('pause')) || 0);
    return res.on('close', () => clearTimeout(t));
  }
  res.writeHead(404, { 'content-type': 'text/plain' });
  res.end('no route');
}

// Starts a peer script as a process of its own; resolves to {origin, url(path), stop()} once it
// has printed {"origin": URL}. The peer exits when its stdin closes.
function startPeer(script, what) {
  const child = spawn(process.execPath, [script], { stdio: ['pipe', 'pipe', 'inherit'] });
  const stop = () => {
    child.stdin.end();
    return new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      child.once('exit', () => {
        clearTimeout(t);
        resolve();
      });
    });
  };
  return new Promise((resolve, reject) => {
    let out = '';
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`${what} exited (${code}) before it listened`)));
    child.stdout.on('data', (d) => {
      out += d;
      if (!out.includes('\n')) return;
      const { origin } = JSON.parse(out.split('\n')[0]);
      resolve({ origin, url: (path) => origin + path, stop });
    });
  });
}

function startSlowPeer() {
  return startPeer(__filename, 'the slow-suite peer');
}

if (require.main === module) {
  const server = http.createServer(handle);
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ origin: `http://127.0.0.1:${server.address().port}` }) + '\n');
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('error', () => process.exit(0));
  process.stdin.resume();
}

module.exports = { startSlowPeer, startPeer, sseEvents, EVENT_BYTES };
