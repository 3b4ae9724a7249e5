'use strict';

// A stand-in for the window shell's page bridge, `window.hmShell`, injected
// at document start. It keeps the bridge's contract (tests/README.md): it
// refuses what the window's grant (app/src/windows/window_grants.json, the shell's own table) does not allow with
// the shell's own sentences, answers commands from the test's table, records
// every call and window operation, and fires events on request. Its timers
// are the page's, so Playwright's clock drives delayed answers too.
const GRANTS = require('../../app/src/windows/window_grants.json');

// Runs inside the page; everything it needs comes in `setup`.
function pageSide({ label, grants, answers, screen }) {
  const grant = grants[label] || { commands: [], operations: [] };
  const known = new Set(Object.values(grants).flatMap((g) => g.commands));
  const table = { ...answers };
  const calls = [];
  const operations = [];
  const inFlight = {};
  const maxInFlight = {};
  const settled = {};
  const listeners = [];
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));

  // An entry: {value}, {reject: sentence}, either with {delayMs}; a list of
  // entries is answered in turn, its last entry over and over.
  function entryFor(command) {
    const entry = table[command];
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0];
    return entry;
  }

  function settle(entry, command) {
    inFlight[command] = (inFlight[command] || 0) + 1;
    maxInFlight[command] = Math.max(maxInFlight[command] || 0, inFlight[command]);
    return new Promise((resolve, reject) => {
      const done = () => {
        inFlight[command]--;
        settled[command] = (settled[command] || 0) + 1;
        if ('reject' in entry) reject(entry.reject);
        else resolve(copy(entry.value));
      };
      if (entry.delayMs) setTimeout(done, entry.delayMs);
      else queueMicrotask(done);
    });
  }

  function operation(name, args) {
    operations.push({ name, args: copy(args) });
    if (!grant.operations.includes(name)) {
      return Promise.reject(`The ${label} window may not use the operation "${name}".`);
    }
    return null;
  }

  // The scripted window and monitor (physical pixels; `setSize` takes
  // logical units, `setPosition` physical ones), or null answers without one.
  const win = screen ? JSON.parse(JSON.stringify(screen)) : null;
  function windowAnswer(name, args) {
    if (!win) return null;
    const short = name.slice('window.'.length);
    if (win.refuse && win.refuse[short]) return Promise.reject(win.refuse[short]);
    const scale = win.scale || 1;
    switch (short) {
      case 'scaleFactor':
        return Promise.resolve(scale);
      case 'innerSize':
        return Promise.resolve({ ...win.size });
      case 'outerPosition':
        return Promise.resolve({ ...win.position });
      case 'currentMonitor':
        return Promise.resolve(win.monitor ? copy(win.monitor) : null);
      case 'setSize':
        win.size = { width: Math.round(args[0].width * scale), height: Math.round(args[0].height * scale) };
        return Promise.resolve(null);
      case 'setPosition':
        win.position = { x: args[0].x, y: args[0].y };
        return Promise.resolve(null);
      default:
        return Promise.resolve(null);
    }
  }

  class Channel {
    constructor() {
      this.onmessage = null;
    }
  }

  window.hmShell = {
    invoke(command, args = {}) {
      calls.push({ command, args: copy(args) });
      if (!known.has(command)) return Promise.reject(`Harlowmere Local has no command "${command}".`);
      if (!grant.commands.includes(command)) {
        return Promise.reject(`The ${label} window may not use the command "${command}".`);
      }
      const entry = entryFor(command) || {
        reject: `The command "${command}" failed: this test gave it no answer.`,
      };
      return settle(entry, command);
    },
    listen(event, handler) {
      const refused = operation('event.listen', { event });
      if (refused) return refused;
      const entry = { event, handler };
      listeners.push(entry);
      return Promise.resolve(() => {
        const i = listeners.indexOf(entry);
        if (i >= 0) listeners.splice(i, 1);
      });
    },
    emit(event, payload) {
      return operation('event.emit', { event, payload }) || Promise.resolve(null);
    },
    emitTo(target, event, payload) {
      return operation('event.emitTo', { target, event, payload }) || Promise.resolve(null);
    },
    Channel,
    window: Object.fromEntries(
      ['hide', 'startDragging', 'startResizeDragging', 'scaleFactor', 'innerSize', 'outerPosition', 'currentMonitor', 'setSize', 'setPosition'].map(
        (name) => [name, (...args) => operation(`window.${name}`, args) || windowAnswer(`window.${name}`, args) || Promise.resolve(null)]
      )
    ),
  };

  window.__fakeShell = {
    calls,
    operations,
    inFlight,
    maxInFlight,
    settled,
    answer(command, entry) {
      table[command] = entry;
    },
    fire(event, payload) {
      for (const l of listeners.filter((x) => x.event === event)) l.handler(copy(payload));
      return listeners.filter((x) => x.event === event).length;
    },
    listening: () => listeners.map((l) => l.event),
    screen: () => copy(win),
  };
}

// Injects the fake into every document the page loads. `answers` maps a
// command to its table entry (see entryFor); commands without an entry fail
// with a sentence that names them. `screen` scripts the window
// and its monitor for the window operations: {scale, size: {width, height},
// position: {x, y}, monitor: {position, size} or null, refuse: {operation:
// sentence}}, all in physical pixels; without it they answer null.
async function installFakeShell(page, { label, answers = {}, screen = null }) {
  if (!GRANTS[label]) throw new Error(`no grant for the window ${label}`);
  await page.addInitScript(pageSide, { label, grants: GRANTS, answers, screen });
  return {
    // [{command, args}] in call order; with a name, the calls of that command.
    calls: (command) =>
      page.evaluate((c) => window.__fakeShell.calls.filter((x) => !c || x.command === c), command || null),
    operations: () => page.evaluate(() => window.__fakeShell.operations),
    // How many calls of `command` have been answered.
    settled: (command) => page.evaluate((c) => window.__fakeShell.settled[c] || 0, command),
    maxInFlight: (command) => page.evaluate((c) => window.__fakeShell.maxInFlight[c] || 0, command),
    answer: (command, entry) => page.evaluate(([c, e]) => window.__fakeShell.answer(c, e), [command, entry]),
    // Resolves to the number of handlers that got the event.
    fire: (event, payload) => page.evaluate(([e, p]) => window.__fakeShell.fire(e, p), [event, payload ?? null]),
    listening: () => page.evaluate(() => window.__fakeShell.listening()),
    // The scripted window as it is now (see `screen`).
    screen: () => page.evaluate(() => window.__fakeShell.screen()),
  };
}

module.exports = { installFakeShell, GRANTS };
