'use strict';

// Loaded with `node --require` by scripts/test: every test and `it` that sets
// no time limit of its own gets HARLOWMERE_TEST_TIMEOUT_MS, so a test that
// hangs fails under its own name while the rest of its file runs on. (Node
// 20's --test-timeout limits only whole files, and a file cut short reports
// none of its unfinished tests.) Subtests share their parent's limit.
const Module = require('node:module');

const limit = Number(process.env.HARLOWMERE_TEST_TIMEOUT_MS);

// The arguments of test(name?, options?, fn?) with `timeout` added to the
// options when they have none.
function limited(args) {
  const at = args.findIndex((a) => a !== null && typeof a === 'object');
  if (at >= 0) {
    if (args[at].timeout !== undefined) return args;
    const copy = [...args];
    copy[at] = { ...args[at], timeout: limit };
    return copy;
  }
  const fn = args.findIndex((a) => typeof a === 'function');
  const where = fn >= 0 ? fn : args.length;
  return [...args.slice(0, where), { timeout: limit }, ...args.slice(where)];
}

function wrap(run) {
  return new Proxy(run, {
    apply: (target, self, args) => Reflect.apply(target, self, limited(args)),
    get: (target, key, receiver) => {
      const value = Reflect.get(target, key, receiver);
      return (key === 'test' || key === 'it') && typeof value === 'function' ? wrap(value) : value;
    },
  });
}

if (limit > 0) {
  const load = Module._load;
  Module._load = function loadWithLimit(request, ...rest) {
    const exported = load.call(this, request, ...rest);
    return request === 'node:test' || request === 'test' ? wrap(exported) : exported;
  };
}
