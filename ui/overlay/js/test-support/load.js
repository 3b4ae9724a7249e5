'use strict';

// Runs the overlay's plain scripts the way a page does: in order, in one
// shared global object that is also `window`, inside a fresh vm context. The
// test hands in the browser pieces a script needs (WebSocket, fetch, storage,
// crypto, audio, DOM); every other browser object stays absent, so a script
// that reaches for more than it should fails loudly.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const JS_DIR = path.resolve(__dirname, '..');

// loadScripts(['corrections.js'], {localStorage}) → the page's global object.
// The guarded storage every page loads first (stored.js) comes first here too.
function loadScripts(names, globals = {}) {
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
    atob,
    btoa,
  });
  // Descriptors, so a test can hand in a getter (a storage that throws on
  // access) that runs when the script reads it.
  Object.defineProperties(context, Object.getOwnPropertyDescriptors(globals));
  context.window = context;
  for (const name of names.includes('stored.js') ? names : ['stored.js', ...names]) {
    const file = path.join(JS_DIR, name);
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
  }
  return context;
}

// A Storage over a Map, as local and session storage behave.
class MapStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    this.map.set(key, String(value));
  }
  removeItem(key) {
    this.map.delete(key);
  }
  get length() {
    return this.map.size;
  }
  entries() {
    return Object.fromEntries(this.map);
  }
}

// A storage that refuses everything, as blocked site data does.
const throwingStorage = new Proxy(
  {},
  {
    get() {
      throw new Error('SecurityError: storage is disabled');
    },
  },
);

// Plain copies of values made inside the script's realm, so deepStrictEqual
// compares contents rather than prototypes.
function plain(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

// Resolves after pending promise callbacks and timers of `ms` have run.
function tick(ms = 0) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

module.exports = { loadScripts, MapStorage, throwingStorage, plain, tick };
