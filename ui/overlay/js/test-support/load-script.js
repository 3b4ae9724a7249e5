'use strict';

// Runs the overlay's plain scripts the way a page does: one shared global
// object, which is also `window`. The test hands in the browser pieces a
// script needs (storage, crypto, audio, DOM); everything else stays absent so
// a script that reaches for more than it should fails loudly.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const JS_DIR = path.resolve(__dirname, '..');

// loadScripts(['corrections.js'], {localStorage}) → the page's global object.
function loadScripts(names, globals = {}) {
  const context = vm.createContext({
    console,
    setTimeout,
    clearTimeout,
    TextEncoder,
    TextDecoder,
    atob,
    btoa,
  });
  // Descriptors, so a test can hand in a getter (a storage that throws on
  // access) that runs when the script reads it.
  Object.defineProperties(context, Object.getOwnPropertyDescriptors(globals));
  context.window = context;
  for (const name of names) {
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

module.exports = { loadScripts, MapStorage, throwingStorage, plain };
