'use strict';

// A stand-in for the window shell's page bridge, `window.hmShell`, injected
// at document start. It keeps the bridge's contract (tests/README.md): it
// refuses what the window's grant (window-grants.json) does not allow with
// the shell's own sentences, answers commands from the test's table, records
// every call and window operation, and fires events on request. Its timers
// are the page's, so Playwright's clock drives delayed answers too.
const GRANTS = require('./window-grants.json');

// Runs inside the page; everything it needs comes in `setup`.
function pageSide({ label, grants, answers }) {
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
        reject: `The command "${command}" is not available in this version yet.`,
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
        (name) => [name, (...args) => operation(`window.${name}`, args) || Promise.resolve(null)]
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
  };
}

// Injects the fake into every document the page loads. `answers` maps a
// command to its table entry (see entryFor); commands without an entry answer
// as the shell does for commands not built yet.
async function installFakeShell(page, { label, answers = {} }) {
  if (!GRANTS[label]) throw new Error(`no grant for the window ${label}`);
  await page.addInitScript(pageSide, { label, grants: GRANTS, answers });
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
  };
}

module.exports = { installFakeShell, GRANTS };
