'use strict';

// Checks a client configuration (docs/configuration.md) the way the engine reads it, and prints
// either "accepted" or the reason it is refused, with line and column.
//   node examples/config_check.js '{"base_url": "https://api.example.com", "retry": {"backoff": "Exponential"}}'
//   node examples/config_check.js @my-config.json
//   node node_modules/tessark/examples/config_check.js @my-config.json   (in a project that installed the package)
// (loads the package's build/release/tessark.node, or the addon in TESSARK_ADDON)
const fs = require('node:fs');
const path = require('node:path');
const { JsHttpClient } = require(path.join(__dirname, '..'));

const arg = process.argv[2];
if (arg === undefined) {
  console.error('usage: node examples/config_check.js \'<client configuration JSON>\' | @file');
  process.exit(2);
}
const text = arg.startsWith('@') ? fs.readFileSync(arg.slice(1), 'utf8') : arg;

try {
  const client = new JsHttpClient(text);
  console.log(`accepted (circuit breaker: ${client.circuitBreakerState()})`);
} catch (e) {
  // Engine failures carry "TESSARK_ERROR:" and a JSON record; INVALID_CONFIG names the reason.
  const prefix = 'TESSARK_ERROR:';
  const record = e.message.startsWith(prefix) ? JSON.parse(e.message.slice(prefix.length)) : null;
  console.log(record ? `refused: ${record.code}: ${record.message}` : `refused: ${e.message}`);
  process.exitCode = 1;
}
