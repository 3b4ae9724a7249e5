'use strict';

// Loads the overlay's plain scripts the way the page does (one shared global
// scope, in order) into a fresh vm context, so each test decides which browser
// objects exist and fakes the ones it needs.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const JS = path.resolve(__dirname, '..');

// globals: names the scripts may use (WebSocket, fetch, localStorage ...).
// Returns the context, which is also its own `window`.
function loadScripts(files, globals = {}) {
  const context = vm.createContext({
    console,
    setTimeout,
    clearTimeout,
    setInterval,
    clearInterval,
    queueMicrotask,
    URL,
    URLSearchParams,
    TextEncoder,
    TextDecoder,
    Blob,
    AbortController,
    AbortSignal,
    DOMException,
    ...globals,
  });
  context.window = context;
  for (const file of files) {
    const name = path.join(JS, file);
    vm.runInContext(fs.readFileSync(name, 'utf8'), context, { filename: name });
  }
  return context;
}

// Plain copy of a value made in another realm, for deepEqual.
function plain(value) {
  return JSON.parse(JSON.stringify(value));
}

// A storage over a Map; `throwing` makes every call throw.
function memoryStorage({ throwing = false, initial = {} } = {}) {
  const map = new Map(Object.entries(initial));
  const guard = () => {
    if (throwing) throw new Error('storage is not available');
  };
  return {
    map,
    getItem: (k) => (guard(), map.has(k) ? map.get(k) : null),
    setItem: (k, v) => (guard(), map.set(k, String(v)), undefined),
    removeItem: (k) => (guard(), map.delete(k), undefined),
  };
}

// Resolves after pending promise callbacks and timers of 0 ms have run.
function tick(ms = 0) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

module.exports = { loadScripts, plain, memoryStorage, tick };
