'use strict';

// The tests' one wait for something another process, a socket or a timer
// does: polls `check()` every 5 ms until it is true, and fails naming `what`
// once `ms` have passed.
async function until(check, ms = 3000, what = 'the condition') {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`Timed out after ${ms} ms waiting for ${what}.`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

module.exports = { until };
