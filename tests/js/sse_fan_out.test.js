'use strict';

// Hundreds of sseClient connections in one process: each gets its own events in order, and they
// cost a socket each, not a thread; closing them gives the threads and descriptors back. A file of
// its own, so that the counts are this process's alone.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const test = require('node:test');
const { addon } = require('./addon_paths');
const peers = require('../fixtures/peers');

const { sseClient } = require(addon);

const threads = () => fs.readdirSync('/proc/self/task').length;
const fds = () => fs.readdirSync('/proc/self/fd').length;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls until the predicate holds, for up to `ms`; whether it did.
async function eventually(predicate, ms = 10_000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) return false;
    await pause(20);
  }
  return true;
}

const CONNECTIONS = 300;
const EVENTS = 5;
// The first connection starts the shared runtimes; the next few give each transfer runtime its
// multi for SSE (a few descriptors each, kept for the process's life).
const WARM = 8;
const THREAD_SLACK = 2;
const FD_SLACK = 8;

test('hundreds of sseClient connections share the threads; closing them returns threads and descriptors', async () => {
  const server = await peers.startFixture();
  // Node's own thread pool starts on first use; this makes it start now, not during the counts.
  await fs.promises.stat(__filename);
  try {
    const conns = [];
    const open = (i) => {
      const c = { first: i * 100 + 1, lines: 0, outOfOrder: 0, ends: 0, errors: [], other: [] };
      const url = server.url(`/sse?${new URLSearchParams({ events: EVENTS, interval: 100, hold: 1, start: c.first })}`);
      c.handle = sseClient(JSON.stringify({ url, reconnect: { max_retries: 0 } }), (err, text) => {
        const msg = JSON.parse(text);
        if (err !== null) c.other.push(text);
        else if (msg.type === 'Line') {
          if (msg.data !== `data: event ${c.first + c.lines}`) c.outOfOrder++;
          c.lines++;
        } else if (msg.type === 'End') c.ends++;
        else if (msg.type === 'Error') c.errors.push(msg.message);
        else c.other.push(text);
      });
      conns.push(c);
    };
    const threadsBefore = threads();
    open(0);
    assert.ok(await eventually(() => conns[0].lines >= 1), 'the first connection got no event');
    const threadsOne = threads();
    for (let i = 1; i < WARM; i++) open(i);
    assert.ok(await eventually(() => conns.every((c) => c.lines >= 1)), 'a warm-up connection got no event');
    const threadsWarm = threads();
    const fdsWarm = fds();

    let threadsMost = threadsWarm;
    const sampler = setInterval(() => { threadsMost = Math.max(threadsMost, threads()); }, 20);
    for (let i = WARM; i < WARM + CONNECTIONS; i++) open(i);
    const opened = conns.slice(WARM);
    const allIn = await eventually(() => opened.every((c) => c.lines >= EVENTS), 30_000);
    const fdsAll = fds();
    threadsMost = Math.max(threadsMost, threads());
    console.log(`threads: ${threadsBefore} before, ${threadsOne} with one connection, ${threadsWarm} with ${WARM}, ` +
      `${threadsMost} at most with ${WARM + CONNECTIONS}`);
    console.log(`descriptors: ${fdsWarm} with ${WARM} connections, ${fdsAll} with ${WARM + CONNECTIONS}`);
    assert.ok(allIn, `${opened.filter((c) => c.lines < EVENTS).length} connections short of their events`);
    assert.ok(threadsWarm <= threadsOne + THREAD_SLACK && threadsMost <= threadsOne + THREAD_SLACK,
      `threads grew with the connections: ${threadsOne} -> ${threadsMost}`);
    assert.ok(fdsAll - fdsWarm <= CONNECTIONS + FD_SLACK, `descriptors: ${fdsWarm} -> ${fdsAll}`);

    for (const c of opened) c.handle.close();
    assert.ok(await eventually(() => opened.every((c) => c.ends === 1), 30_000), 'a closed connection gave no End');
    clearInterval(sampler);
    const back = await eventually(() => threads() <= threadsWarm && fds() <= fdsWarm + FD_SLACK);
    console.log(`after closing ${CONNECTIONS}: threads ${threads()}, descriptors ${fds()}`);
    assert.ok(back, `not back: threads ${threadsWarm} -> ${threads()}, descriptors ${fdsWarm} -> ${fds()}`);
    for (const [i, c] of conns.entries()) {
      assert.deepEqual({ errors: c.errors, other: c.other, outOfOrder: c.outOfOrder }, { errors: [], other: [], outOfOrder: 0 },
        `connection ${i}`);
      assert.ok(c.lines >= EVENTS, `connection ${i}: ${c.lines} lines`);
      assert.equal(c.ends, i < WARM ? 0 : 1, `connection ${i}`);
    }

    const warm = conns.slice(0, WARM);
    for (const c of warm) c.handle.close();
    assert.ok(await eventually(() => warm.every((c) => c.ends === 1)));
    // Down to the runtimes and multis the warm connections started, and no further.
    assert.ok(await eventually(() => threads() <= threadsWarm && fds() <= fdsWarm - WARM),
      `threads ${threads()}, descriptors ${fds()} after closing all`);
  } finally {
    await server.close();
  }
});
