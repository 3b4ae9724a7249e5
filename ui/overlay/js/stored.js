'use strict';

// The page's local storage, guarded: a browser may refuse it (a private
// window, blocked site data) or throw on a read or a write when it is full.
// A read then gives null and a write keeps nothing, so the page works on
// with what it has for as long as it is open.
const Stored = (() => {
  function read(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (_) {
      return null;
    }
  }

  // Whether the value was kept.
  function write(key, value) {
    try {
      window.localStorage.setItem(key, String(value));
      return true;
    } catch (_) {
      return false;
    }
  }

  // The stored JSON value, or null when there is none or it does not parse.
  function readJson(key) {
    try {
      return JSON.parse(read(key));
    } catch (_) {
      return null;
    }
  }

  function writeJson(key, value) {
    return write(key, JSON.stringify(value));
  }

  return Object.freeze({ read, write, readJson, writeJson });
})();

window.Stored = Stored;
