'use strict';

// Where the tests find the built addons: TESSARK_ADDON, else the release build of the checkout.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const addon = path.resolve(process.env.TESSARK_ADDON || path.join(root, 'build', 'release', 'tessark.node'));
// The test-only addon is built beside the main one.
const probe = path.join(path.dirname(addon), 'tessark_probe.node');

module.exports = { root, addon, probe, probeBuilt: fs.existsSync(probe) };
