'use strict';

// The package's install step: builds the native addon from the shipped sources with CMake, into
// build/release/tessark.node where index.js looks for it. Nothing is downloaded: the compiler, CMake
// and the libraries come from the system, and what is missing is named with its Debian package.
//
// Environment: TESSARK_BUILD_JOBS (parallel compile jobs), TESSARK_SKIP_BUILD=1 (build nothing),
// TESSARK_KEEP_BUILD=1 (keep the CMake build tree in build/npm).
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const say = (text) => console.log(`tessark: ${text}`);

function onPath(command) {
  return (process.env.PATH || '').split(path.delimiter).some((dir) => {
    try {
      fs.accessSync(path.join(dir || '.', command), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

function hasPkgConfigModule(name) {
  return spawnSync('pkg-config', ['--exists', name]).status === 0;
}

const includeDirs = ['/usr/include', '/usr/local/include'];
const hasHeader = (name) => includeDirs.some((dir) => fs.existsSync(path.join(dir, name)));

// node_api.h of the Node.js that runs this install: beside its binary (official builds and most
// distributions), else the system's.
function nodeIncludeDir() {
  const candidates = [
    path.resolve(path.dirname(process.execPath), '..', 'include', 'node'),
    '/usr/include/node',
    '/usr/local/include/node',
  ];
  return candidates.find((dir) => fs.existsSync(path.join(dir, 'node_api.h')));
}

function missingPackages() {
  const missing = [];
  const need = (ok, pkg) => { if (!ok && !missing.includes(pkg)) missing.push(pkg); };
  need(onPath('cmake'), 'cmake');
  need(onPath('g++') || onPath('c++'), 'g++');
  need(onPath('make'), 'make');
  need(onPath('pkg-config'), 'pkg-config');
  if (onPath('pkg-config')) {
    need(hasPkgConfigModule('libcurl'), 'libcurl4-openssl-dev');
    need(hasPkgConfigModule('libcares'), 'libc-ares-dev');
    need(hasPkgConfigModule('icu-uc'), 'libicu-dev');
    need(hasPkgConfigModule('openssl'), 'libssl-dev');
  } else {
    missing.push('libcurl4-openssl-dev', 'libc-ares-dev', 'libicu-dev', 'libssl-dev');
  }
  need(hasHeader('asio.hpp'), 'libasio-dev');
  need(hasHeader('msgpack.hpp'), 'libmsgpack-cxx-dev');
  need(nodeIncludeDir() !== undefined, 'libnode-dev');
  return missing;
}

function run(command, args, env) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', env });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed with status ${result.status ?? result.signal}`);
  }
}

function main() {
  if (process.env.TESSARK_SKIP_BUILD === '1') {
    say('TESSARK_SKIP_BUILD=1: not building the addon');
    return 0;
  }
  // `npm install` in a checkout (for the benchmark's peers) must not start a build of its own.
  if (fs.existsSync(path.join(root, '.git'))) {
    say('a source checkout builds with scripts/build release; nothing to do here');
    return 0;
  }
  if (process.platform !== 'linux') {
    say(`the addon builds only on Linux, not on ${process.platform}`);
    return 1;
  }
  const missing = missingPackages();
  if (missing.length > 0) {
    console.error(`tessark: cannot build the native addon; missing: ${missing.join(', ')}.\n` +
      `On Debian or Ubuntu: sudo apt-get install ${missing.join(' ')}\n` +
      'then run `npm rebuild tessark`. (libnode-dev stands for the Node.js headers, node_api.h; a ' +
      'Node.js that ships them beside its binary needs no package.)');
    return 1;
  }

  const buildDir = path.join(root, 'build', 'npm');
  const jobs = String(Number(process.env.TESSARK_BUILD_JOBS) || os.availableParallelism());
  const env = { ...process.env };
  const configure = ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release',
    '-DTESSARK_BUILD_TESTS=OFF', '-DTESSARK_BUILD_EXAMPLES=OFF',
    `-DTESSARK_NODE_INCLUDE_DIR=${nodeIncludeDir()}`];
  if (onPath('ccache') && process.env.CCACHE_DISABLE !== '1') {
    // Paths relative to the package, so a reinstall elsewhere still finds its objects in the cache.
    env.CCACHE_BASEDIR = root;
    configure.push('-DCMAKE_C_COMPILER_LAUNCHER=ccache', '-DCMAKE_CXX_COMPILER_LAUNCHER=ccache');
  }
  say(`building the native addon with CMake (${jobs} jobs; this takes a few minutes)`);
  run('cmake', configure, env);
  run('cmake', ['--build', buildDir, '--target', 'tessark', '--parallel', jobs], env);

  const target = path.join(root, 'build', 'release', 'tessark.node');
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.copyFileSync(path.join(buildDir, 'tessark.node'), target);
  if (onPath('strip')) run('strip', ['--strip-unneeded', target], env);
  if (process.env.TESSARK_KEEP_BUILD !== '1') fs.rmSync(buildDir, { recursive: true, force: true });

  // Fails the install now rather than the first require.
  const check = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(root)})`],
    { stdio: 'inherit', env: { ...process.env, TESSARK_ADDON: '' } });
  if (check.status !== 0) {
    console.error(`tessark: the addon was built at ${target} but does not load`);
    return 1;
  }
  say(`built ${target}`);
  return 0;
}

try {
  process.exitCode = main();
} catch (e) {
  console.error(`tessark: building the native addon failed: ${e.message}`);
  process.exitCode = 1;
}
