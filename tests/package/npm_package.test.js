'use strict';

// The npm package as a user gets it: packed, installed into a fresh project (which builds the
// addon there, offline), then loaded from that project with require and with import.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const root = path.resolve(__dirname, '..', '..');
const work = process.env.TESSARK_PACKAGE_WORK || fs.mkdtempSync(path.join(os.tmpdir(), 'tessark-npm-'));
const env = { ...process.env };
delete env.TESSARK_ADDON;

function run(command, args, options = {}) {
  // The time limit only turns a hang into a failure.
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 600_000, env, ...options });
  if (result.error) throw result.error;
  return result;
}

function ok(result, what) {
  assert.equal(result.status, 0, `${what} failed:\n${result.stdout}\n${result.stderr}`);
  return result;
}

fs.rmSync(work, { recursive: true, force: true });
const project = path.join(work, 'project');
fs.mkdirSync(project, { recursive: true });
let tarball;

test('npm pack ships what building the addon needs, and no tests or build output', () => {
  const packed = ok(run('npm', ['pack', '--json', '--pack-destination', work], { cwd: root }), 'npm pack');
  const [info] = JSON.parse(packed.stdout);
  tarball = path.join(work, info.filename);
  const files = new Set(info.files.map((f) => f.path));
  for (const needed of ['package.json', 'index.js', 'index.mjs', 'index.d.ts', 'index.d.mts', 'README.md',
    'CMakeLists.txt', 'cmake/tessark.map', 'cmake/tessark-version.cmake', 'cmake/tessark-install.cmake',
    'include/tessark.h', 'scripts/npm-install.js', 'src/core/json_reader.cpp', 'docs/configuration.md',
    'examples/config_check.js']) {
    assert.ok(files.has(needed), `${needed} is not in the package`);
  }
  for (const f of files) assert.doesNotMatch(f, /^(tests|build|bench|node_modules)\//);
});

test('npm install of the tarball builds the addon, and require and import work from the project', (t) => {
  fs.writeFileSync(path.join(project, 'package.json'),
    JSON.stringify({ name: 'consumer', version: '1.0.0', private: true }));
  ok(run('npm', ['install', '--offline', '--no-audit', '--no-fund', '--foreground-scripts', tarball],
    { cwd: project }), 'npm install');
  const installed = path.join(project, 'node_modules', 'tessark');
  assert.ok(fs.existsSync(path.join(installed, 'build', 'release', 'tessark.node')));
  assert.ok(!fs.existsSync(path.join(installed, 'build', 'npm')), 'the CMake build tree was left behind');

  // A real request through each entry point, against a server in the same script.
  const serve = `
    const server = http.createServer((req, res) => res.end('hello ' + req.url));
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const client = new JsHttpClient(JSON.stringify({ base_url: 'http://127.0.0.1:' + server.address().port }));
    const response = await client.get('/there');
    server.close();
    console.log(response.status, response.body.toString());`;
  fs.writeFileSync(path.join(project, 'use.cjs'), `
    const http = require('node:http');
    const { JsHttpClient } = require('tessark');
    (async () => { ${serve} })().catch((e) => { console.error(e); process.exit(1); });`);
  fs.writeFileSync(path.join(project, 'use.mjs'), `
    import http from 'node:http';
    import tessark, { JsHttpClient, JsSseClient, JsSseStream, sseClient, sseStream } from 'tessark';
    import { createRequire } from 'node:module';
    const required = createRequire(import.meta.url)('tessark');
    if (tessark !== required || JsHttpClient !== required.JsHttpClient || sseStream !== required.sseStream ||
        sseClient !== required.sseClient || JsSseClient !== required.JsSseClient ||
        JsSseStream !== required.JsSseStream) {
      throw new Error('the ES module exports differ from the CommonJS ones');
    }
    ${serve}`);
  for (const script of ['use.cjs', 'use.mjs']) {
    const out = ok(run(process.execPath, [script], { cwd: project }), script);
    assert.equal(out.stdout.trim(), '200 hello /there', script);
  }

  // The configuration checker, as docs/configuration.md tells a user of the package to run it.
  const checker = path.join('node_modules', 'tessark', 'examples', 'config_check.js');
  const accepted = ok(run(process.execPath, [checker, '{"retry": {"backoff": "Exponential"}}'], { cwd: project }),
    'config_check');
  assert.match(accepted.stdout, /^accepted/);
  const refused = run(process.execPath, [checker, '{"retry": {"backoff": "exponential"}}'], { cwd: project });
  assert.equal(refused.status, 1);
  assert.match(refused.stdout, /^refused: INVALID_CONFIG: .*unknown variant `exponential`.* at line 1 column 35/);

  // TypeScript's view of both entry points, when a TypeScript compiler is at hand.
  let tsc;
  try {
    tsc = require.resolve('typescript/bin/tsc', { paths: [root] });
  } catch {
    t.diagnostic('typescript is not installed (npm install in the checkout): the type check is skipped');
    return;
  }
  // index.d.ts names Buffer, which Node's own types declare.
  const nodeTypes = path.join(root, 'node_modules', '@types');
  const withNodeTypes = fs.existsSync(path.join(nodeTypes, 'node'));
  const compilerOptions = { module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022', strict: true,
    outDir: 'out', typeRoots: [nodeTypes], types: withNodeTypes ? ['node'] : [], skipLibCheck: !withNodeTypes };
  fs.writeFileSync(path.join(project, 'tsconfig.json'),
    JSON.stringify({ compilerOptions, files: ['typed.mts', 'typed.cts'] }));
  const typed = `
    const settings = {
      base_url: 'http://127.0.0.1:1', responseTimeoutMs: 5000, default_headers: { 'user-agent': 'typed' },
      retry: { backoff: 'Exponential', maxAttempts: 2 }, tls: { min_tls_version: 'Tls1_3' }, circuit_breaker: null,
    } satisfies HttpClientConfig;
    const config: string = JSON.stringify(settings);
    const client: JsHttpClient = new JsHttpClient(config);
    const state: CircuitBreakerState = client.circuitBreakerState();
    const sse = { url: 'http://127.0.0.1:1/', timeoutMs: 1000, reconnect: { max_retries: 0 } } satisfies SseClientConfig;
    const stream: JsSseStream = sseStream(JSON.stringify(sse), () => {});
    stream.close();
    console.log(state);`;
  const types = 'type JsSseStream, type CircuitBreakerState, type HttpClientConfig, type SseClientConfig';
  fs.writeFileSync(path.join(project, 'typed.mts'), `
    import tessark, { JsHttpClient, sseStream, ${types} } from 'tessark';
    if (tessark.JsHttpClient !== JsHttpClient) throw new Error('default and named exports differ');
    ${typed}`);
  fs.writeFileSync(path.join(project, 'typed.cts'), `
    import { JsHttpClient, sseStream, ${types} } from 'tessark';
    ${typed}`);
  ok(run(process.execPath, [tsc, '-p', project], { cwd: project }), 'tsc');
  for (const script of ['out/typed.mjs', 'out/typed.cjs']) {
    const out = ok(run(process.execPath, [script], { cwd: project }), script);
    assert.equal(out.stdout.trim(), 'closed', script);
  }

  // What the reader would ignore or refuse, TypeScript refuses: one error on each line.
  fs.writeFileSync(path.join(project, 'typos.mts'), [
    "import type { HttpClientConfig, SseClientConfig } from 'tessark';",
    "export const a = JSON.stringify({ base_ur: 'http://127.0.0.1:1' } satisfies HttpClientConfig);",
    "export const b = JSON.stringify({ retry: { backoff: 'exponential' } } satisfies HttpClientConfig);",
    "export const c = JSON.stringify({ circuitBreaker: {} } satisfies HttpClientConfig);",
    "export const d = JSON.stringify({ url: 'http://127.0.0.1:1/', timeout: 5 } satisfies SseClientConfig);",
    '',
  ].join('\n'));
  fs.writeFileSync(path.join(project, 'tsconfig.typos.json'),
    JSON.stringify({ compilerOptions: { ...compilerOptions, noEmit: true }, files: ['typos.mts'] }));
  const typos = run(process.execPath, [tsc, '-p', 'tsconfig.typos.json'], { cwd: project });
  assert.notEqual(typos.status, 0, 'tsc accepted misspelt keys');
  for (const line of [2, 3, 4, 5]) assert.match(typos.stdout, new RegExp(`typos\\.mts\\(${line},`), typos.stdout);
});

test('without the build tools, the install names the missing Debian packages', () => {
  const installed = path.join(project, 'node_modules', 'tessark');
  // A PATH with Node.js alone: no cmake, compiler, make or pkg-config.
  const bin = path.join(work, 'node-only-bin');
  fs.mkdirSync(bin, { recursive: true });
  if (!fs.existsSync(path.join(bin, 'node'))) fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  const out = run(process.execPath, [path.join(installed, 'scripts', 'npm-install.js')],
    { cwd: installed, env: { ...env, PATH: bin } });
  assert.notEqual(out.status, 0);
  assert.match(out.stderr, /missing: cmake, g\+\+, make, pkg-config, libcurl4-openssl-dev, libc-ares-dev, libicu-dev, libssl-dev/);
  assert.match(out.stderr, /apt-get install cmake g\+\+ make pkg-config /);
});

test('npm install in a source checkout leaves the build to scripts/build', () => {
  const out = ok(run(process.execPath, [path.join(root, 'scripts', 'npm-install.js')], { cwd: root }),
    'the install script in the checkout');
  assert.match(out.stdout, /scripts\/build release/);
});
