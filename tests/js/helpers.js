'use strict';

// Small checks the suites share.
const assert = require('node:assert/strict');

// What fn throws; fails the test when it returns.
function thrown(fn) {
  try {
    fn();
  } catch (e) {
    return e;
  }
  assert.fail('expected a throw');
}

module.exports = { thrown };
