'use strict';
// nginx on 127.0.0.1, run as the current user from a temp dir: one plain HTTP/1.1 port and one
// HTTP/2-over-TLS port, both serving /<n>.bin with an n-byte body for each requested size.

const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const c = net.connect({ port, host: '127.0.0.1' });
    c.once('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.once('error', () => resolve(false));
  });
}

function bodyOf(size) {
  if (size === 5) return Buffer.from('hello');
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = 97 + (i % 26);
  return b;
}

function makeCerts(dir) {
  execFileSync('bash', [path.join(root, 'tests', 'fixtures', 'make_certs.sh'), dir], { stdio: ['ignore', 'ignore', 'pipe'] });
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') };
}

// sizes: body sizes in bytes; workers: nginx worker processes; certDir: where the certificates live.
async function startServer({ sizes, workers, certDir }) {
  const certs = makeCerts(certDir);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessark-bench-nginx-'));
  for (const sub of ['www', 'tmp']) fs.mkdirSync(path.join(dir, sub));
  for (const size of sizes) fs.writeFileSync(path.join(dir, 'www', `${size}.bin`), bodyOf(size));
  // As root, nginx would hand its workers to "nobody", who cannot read the temp dir.
  const user = process.geteuid && process.geteuid() === 0 ? 'user root;' : '';
  const template = fs.readFileSync(path.join(__dirname, 'nginx.conf.in'), 'utf8');
  let lastError = '';
  for (let attempt = 0; attempt < 5; attempt++) {
    const plainPort = await freePort();
    const tlsPort = await freePort();
    if (plainPort === tlsPort) continue;
    const conf = template
      .replaceAll('@USER@', user)
      .replaceAll('@WORKERS@', String(workers))
      .replaceAll('@DIR@', dir)
      .replaceAll('@PLAIN_PORT@', String(plainPort))
      .replaceAll('@TLS_PORT@', String(tlsPort))
      .replaceAll('@CERT@', certs.cert)
      .replaceAll('@KEY@', certs.key);
    fs.writeFileSync(path.join(dir, 'nginx.conf'), conf);
    const proc = spawn('nginx', ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log')], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    proc.stderr.on('data', (d) => (stderr += d));
    let exited = false;
    proc.on('exit', () => (exited = true));
    const kill = () => {
      if (!exited) proc.kill('SIGTERM');
    };
    process.on('exit', kill);
    const deadline = Date.now() + 10000;
    while (!exited && Date.now() < deadline) {
      if ((await accepts(plainPort)) && (await accepts(tlsPort))) {
        return {
          ca: certs.ca,
          plainUrl: (size) => `http://127.0.0.1:${plainPort}/${size}.bin`,
          tlsUrl: (size) => `https://127.0.0.1:${tlsPort}/${size}.bin`,
          version: nginxVersion(),
          stop: async () => {
            process.removeListener('exit', kill);
            if (!exited) {
              const gone = new Promise((resolve) => proc.once('exit', resolve));
              proc.kill('SIGTERM');
              await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
              if (!exited) proc.kill('SIGKILL');
            }
            fs.rmSync(dir, { recursive: true, force: true });
          },
        };
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    kill();
    lastError = stderr + readOr(path.join(dir, 'error.log'));
    // Only a port taken between picking and binding is worth another try.
    if (!/in use/.test(lastError)) break;
  }
  fs.rmSync(dir, { recursive: true, force: true });
  throw new Error(`nginx did not start: ${lastError.slice(-2000)}`);
}

function readOr(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

function nginxVersion() {
  const r = spawnSync('nginx', ['-v'], { encoding: 'utf8' });
  return `${r.stdout || ''}${r.stderr || ''}`.trim().replace(/^nginx version: /, '') || null;
}

module.exports = { startServer, bodyOf };
