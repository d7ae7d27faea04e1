'use strict';

// Loads the native addon: TESSARK_ADDON when set, else build/release/tessark.node beside this file
// (built by `npm install` of the package, or by scripts/build release in a checkout).
const fs = require('node:fs');
const path = require('node:path');

function addonPath() {
  const fromEnv = process.env.TESSARK_ADDON;
  if (fromEnv) return path.resolve(fromEnv);
  const built = path.join(__dirname, 'build', 'release', 'tessark.node');
  if (fs.existsSync(built)) return built;
  throw new Error(
    `tessark: native addon not found at ${built}; in a checkout run scripts/build release, in an ` +
    'installed package run `npm rebuild tessark` (its output names what is missing), or set ' +
    'TESSARK_ADDON to the path of a tessark.node');
}

module.exports = require(addonPath());
