'use strict';

// Loads the native addon: TESSARK_ADDON when set, else the release build of this checkout.
const fs = require('node:fs');
const path = require('node:path');

function addonPath() {
  const fromEnv = process.env.TESSARK_ADDON;
  if (fromEnv) return path.resolve(fromEnv);
  const built = path.join(__dirname, 'build', 'release', 'tessark.node');
  if (fs.existsSync(built)) return built;
  throw new Error(
    `tessark: native addon not found at ${built}; run scripts/build release or set TESSARK_ADDON`);
}

module.exports = require(addonPath());
