'use strict';
// One measured run of one Node.js client, in a process of its own so that its peak RSS is its own.
//   node bench/node_client.js run '<spec json>'   -> one JSON result line on stdout
//   node bench/node_client.js probe <client>      -> {"available": bool, "reason": text}

const { runLoad } = require('./load_loop');
const jsFace = require('./js_face');
const peers = require('./peers_node');

const factories = { ...peers.factories, ...jsFace.factories };

function probe(name) {
  if (!factories[name]) return { available: false, reason: `unknown client ${name}` };
  return name.startsWith('tessark-') ? jsFace.probe() : peers.probe(name);
}

async function main() {
  const [command, arg] = process.argv.slice(2);
  if (command === 'probe') {
    process.stdout.write(JSON.stringify(probe(arg)) + '\n');
    return;
  }
  if (command !== 'run') throw new Error('usage: node_client.js run <spec> | probe <client>');
  const spec = JSON.parse(arg);
  const factory = factories[spec.factory || spec.client];
  if (!factory) throw new Error(`unknown client ${spec.client}`);
  // A request that never settles must not hold the whole benchmark: both phases get maxSeconds.
  const watchdog = setTimeout(() => {
    process.stdout.write(JSON.stringify({ ok: false, first_error: 'requests never settled' }) + '\n');
    process.exit(1);
  }, (2 * spec.maxSeconds + 10) * 1000);
  const client = factory(spec);
  const result = await runLoad(client, spec);
  clearTimeout(watchdog);
  process.stdout.write(JSON.stringify({ client: spec.client, ...result }) + '\n');
}

main().then(
  () => process.exit(0),
  (e) => {
    process.stdout.write(JSON.stringify({ ok: false, first_error: String(e && e.stack ? e.stack : e) }) + '\n');
    process.exit(1);
  },
);
