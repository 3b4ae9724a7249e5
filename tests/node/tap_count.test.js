'use strict';

// The closing line's node counts come from tests/support/tap-count.awk: what
// it reads out of node's TAP output must be what ran.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const AWK = path.join(__dirname, '..', 'support', 'tap-count.awk');

const count = (tap) => execFileSync('awk', ['-f', AWK], { input: tap, encoding: 'utf8' }).trim().split('\n');

const details = '  ---\n  duration_ms: 1.5\n  ...\n';

const CASES = [
  {
    name: 'passes, a skip and a todo',
    tap: [
      '# Subtest: one',
      'ok 1 - one',
      details,
      '# Subtest: two',
      'ok 2 - two # SKIP no display',
      '# Subtest: three',
      'ok 3 - three # TODO later',
      '1..3',
    ],
    want: ['1 0 2'],
  },
  {
    name: 'a failed subtest counts once, not again for its suite',
    tap: [
      '# Subtest: suite',
      '    # Subtest: inner',
      '    not ok 1 - inner',
      '      ---',
      '      error: "ok 7 - not a test point"',
      '      ...',
      '    # Subtest: other',
      '    ok 2 - other',
      '    1..2',
      'not ok 1 - suite',
      '1..1',
    ],
    want: ['failed: inner', '1 1 0'],
  },
  {
    name: "a file whose output ends inside a suite: the test it was in fails",
    tap: [
      '# Subtest: suite',
      '    # Subtest: first',
      '    ok 1 - first',
      '    # Subtest: cut short',
      '# Subtest: next file',
      'ok 2 - next file',
      '1..2',
    ],
    want: ['failed: cut short (it started and never reported a result)', '2 1 0'],
  },
  {
    name: 'a suite that fails over a subtest that never reported counts once',
    tap: [
      '# Subtest: suite',
      '    # Subtest: lost',
      '    1..1',
      'not ok 1 - suite',
      '1..1',
    ],
    want: ['failed: lost (it started and never reported a result)', '0 1 0'],
  },
  {
    name: 'output that ends with a test still open',
    tap: ['# Subtest: done', 'ok 1 - done', '# Subtest: last'],
    want: ['failed: last (it started and never reported a result)', '1 1 0'],
  },
];

for (const { name, tap, want } of CASES) {
  test(name, () => {
    assert.deepEqual(count(tap.join('\n') + '\n'), want);
  });
}
