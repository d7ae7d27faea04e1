'use strict';

// Small checks the suites share.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');

// What fn throws; fails the test when it returns.
function thrown(fn) {
  try {
    fn();
  } catch (e) {
    return e;
  }
  assert.fail('expected a throw');
}

// Keeps the JavaScript thread busy (as a program stuck in a long computation would) until the
// fixture's /flood response counted under `key` has stopped writing; returns how many bytes it
// handed to its socket. Asks the server's control port from a child process, synchronously.
function stallUntilFloodSettles(controlPort, key) {
  const ask = `require('http').get('http://127.0.0.1:${controlPort}/progress/${key}', (r) => ` +
    "{ let t = ''; r.on('data', (d) => (t += d)); r.on('end', () => process.stdout.write(t)); })";
  const cell = new Int32Array(new SharedArrayBuffer(4));
  let last = -1;
  for (let i = 0; i < 50; i++) {
    Atomics.wait(cell, 0, 0, 200);
    const now = JSON.parse(execFileSync(process.execPath, ['-e', ask], { encoding: 'utf8' })).written;
    if (now === last) return now;
    last = now;
  }
  return last;
}

module.exports = { thrown, stallUntilFloodSettles };
