'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const test = require('node:test');
const { Worker } = require('node:worker_threads');
const { root, addon } = require('./addon_paths');

process.env.TESSARK_ADDON = addon;

function runNode(script, env = {}) {
  // The timeout only turns a hang into a failure; nothing here measures speed.
  return spawnSync(process.execPath, ['-e', script], {
    cwd: root,
    env: { ...process.env, ...env },
    encoding: 'utf8',
    timeout: 60_000,
  });
}

test('the package entry point loads the addon named by TESSARK_ADDON', () => {
  const viaPackage = require(root);
  assert.equal(typeof viaPackage, 'object');
  assert.equal(viaPackage, require(addon));
});

test('a missing addon is reported with its path and how to build it', () => {
  const missing = path.join(root, 'build', 'no-such-dir', 'tessark.node');
  const run = runNode(`require(${JSON.stringify(root)})`, { TESSARK_ADDON: missing });
  assert.notEqual(run.status, 0);
  assert.match(run.stderr, /no-such-dir/);
});

test('a process that loaded the module exits on its own with status 0', () => {
  const run = runNode(`const m = require(${JSON.stringify(root)}); console.log(typeof m);`);
  assert.equal(run.signal, null, 'the process had to be killed');
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), 'object');
});

test('two worker threads load the module side by side and end cleanly', async () => {
  const source = `
    const { parentPort } = require('node:worker_threads');
    const m = require(${JSON.stringify(addon)});
    parentPort.postMessage(Object.keys(m).join(','));`;
  const results = await Promise.all([1, 2].map(() => new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true });
    let keys;
    worker.on('message', (m) => { keys = m; });
    worker.on('error', reject);
    worker.on('exit', (code) => resolve({ code, keys }));
  })));
  const mainKeys = Object.keys(require(addon)).join(',');
  for (const { code, keys } of results) {
    assert.equal(code, 0);
    assert.equal(keys, mainKeys);
  }
});
