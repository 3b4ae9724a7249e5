'use strict';

// The subtitles overlay page (ui/overlay/index.html) in Chromium under the
// shell's content policy: in a browser, in the application's overlay window
// (fake bridge and in-app flag) and with the bridge alone. Following runs
// against a real harlowmere's relay; speech clients are stubs served in place
// of the real scripts.
const { test, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const {
  PAGE_POLICY,
  serveFiles,
  startServices,
  launchBrowser,
  connectPresenter,
  countSockets,
  socketGaps,
  screenshot,
} = require('./harness');
const { installFakeShell } = require('./fake-shell');

const UI = path.resolve(__dirname, '..', '..', 'ui');
const K = {
  provider: 'veruro_dodivurire_provider',
  prefs: 'veruro_dodivurire_subtitle',
  source: 'veruro_dodivurire_audio_source',
};

// A speech client that connects when told: `window.__stubs[name]` is the
// last one made, its `log` the calls, `settle` the pending connect.
function stubClient(className, extra = '') {
  return `'use strict';
window.__stubs = window.__stubs || {};
class ${className} {
  constructor(o) { this.apiKey = (o && o.apiKey) || ''; this.language = o && o.language; this.log = []; this.sent = 0;
    if (!window.__stubs['${className}']) window.__stubs['${className}'] = this; ${extra} }
  setApiKey(k) { this.apiKey = k || ''; ${extra} }
  setLanguage(l) { this.language = l; }
  connect() {
    this.log.push('connect');
    return new Promise((resolve, reject) => {
      this.settle = { resolve: () => { resolve(); if (this.onOpen) this.onOpen(); }, reject };
      if (window.__autoConnect !== false) this.settle.resolve();
    });
  }
  sendAudio() { this.sent += 1; }
  finish() { this.log.push('finish'); }
  close() { this.log.push('close'); }
}
window.${className} = ${className};
`;
}
const LOCAL_STUB =
  "const LOCAL_ENGINE_URL = 'ws://127.0.0.1:8765/asr'; window.LOCAL_ENGINE_URL = LOCAL_ENGINE_URL;\n" +
  stubClient('LocalClient', "this.apiKey = String(this.apiKey || '').trim() || LOCAL_ENGINE_URL;");

let files;
let browser;
let services;
let page;

before(async () => {
  files = await serveFiles(UI, { policy: PAGE_POLICY });
  browser = await launchBrowser({
    viewport: { width: 900, height: 320 },
    deviceScaleFactor: 1,
    extraArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
  });
});

after(async () => {
  await browser.close();
  await files.close();
  if (services) await services.stop();
});

let problems;
afterEach(async () => {
  if (page) await page.close();
  page = null;
  assert.deepEqual(problems, [], 'the page had errors or broke its content policy');
});

beforeEach(() => {
  problems = [];
});

// Opens the page. `context`: "browser", "app" (bridge and flag) or "bridge".
// `stored`: localStorage items; `stubs`: script path -> source served in
// place of the real one (null: not found); `media`: "none" removes media
// devices, "refuse" refuses the microphone, "overconstrained" finds none that fits; `engines`: what
// the app's window script says of its engines on this computer. Resolves to the fake shell.
async function open({ context = 'app', answers = {}, stored = {}, stubs = {}, clock = false, screen = null, media = null, engines = null } = {}) {
  page = await browser.context.newPage();
  page.on('pageerror', (e) => problems.push(String(e)));
  // A script that does not arrive raises no page error; only what it leaves
  // undefined shows, so its loss is named when the page is checked below.
  const lostScripts = [];
  page.on('requestfailed', (r) => {
    if (r.resourceType() === 'script') lostScripts.push(`${r.url()} (${r.failure()?.errorText})`);
  });
  page.on('response', (r) => {
    if (r.request().resourceType() === 'script' && r.status() >= 400) lostScripts.push(`${r.url()} (HTTP ${r.status()})`);
  });
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) problems.push(m.text());
  });
  await page.goto(`${files.base}/`);
  await page.evaluate((items) => {
    localStorage.clear();
    sessionStorage.clear();
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, stored);
  await page.route(`${files.base}/overlay/js/soniox-client.js`, (route) =>
    route.fulfill({ contentType: 'text/javascript', body: stubClient('SonioxClient') }),
  );
  await page.route(`${files.base}/overlay/js/local-client.js`, (route) =>
    route.fulfill({ contentType: 'text/javascript', body: LOCAL_STUB }),
  );
  for (const [file, body] of Object.entries(stubs)) {
    await page.route(`${files.base}/overlay/${file}`, (route) =>
      body === null ? route.fulfill({ status: 404 }) : route.fulfill({ contentType: 'text/javascript', body }),
    );
  }
  let shell = null;
  if (context !== 'browser') {
    shell = await installFakeShell(page, {
      label: 'overlay',
      answers: { overlay_listening: { value: null }, audio_capture_supported: { value: false }, overlay_close: { value: null }, set_click_through: { value: null }, ...answers },
      screen,
    });
  }
  if (context === 'app') await page.addInitScript(() => (window.__HARLOWMERE_APP__ = true));
  if (engines) await page.addInitScript((e) => (window.__HARLOWMERE_ENGINES__ = e), engines);
  await page.addInitScript((mode) => {
    window.__gum = 0;
    if (mode === 'none') {
      Object.defineProperty(Navigator.prototype, 'mediaDevices', { get: () => undefined, configurable: true });
      return;
    }
    const devices = navigator.mediaDevices;
    const real = devices.getUserMedia.bind(devices);
    devices.getUserMedia = (c) => {
      window.__gum += 1;
      if (mode === 'refuse') return Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
      // What WebKitGTK answers when no capture device fits.
      if (mode === 'overconstrained') return Promise.reject(new DOMException('Invalid constraint', 'OverconstrainedError'));
      return real(c);
    };
  }, media);
  if (clock) {
    const t0 = Date.parse('2026-03-02T10:00:00Z');
    await page.clock.install({ time: t0 });
    // Far enough ahead that no loaded machine has passed it before the pause.
    await page.clock.pauseAt(t0 + 60_000);
  }
  // The load event comes after every script of the page has run (or failed
  // to arrive), so the page is whole now or never will be.
  await page.goto(`${files.base}/overlay/index.html`);
  if (!(await page.evaluate(() => Boolean(window.Subtitle)))) {
    assert.fail(`the overlay's page did not start: scripts lost: ${JSON.stringify(lostScripts)}; page errors: ${JSON.stringify(problems)}`);
  }
  return shell;
}

const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const shown = (id) => page.evaluate((i) => !document.getElementById(i).hidden && getComputedStyle(document.getElementById(i)).display !== 'none', id);
const lines = () => page.evaluate(() => Array.from(document.querySelectorAll('#captions .line .text')).map((l) => l.textContent));
const waitText = (id, expected) =>
  page.waitForFunction(([i, e]) => document.getElementById(i).textContent === e, [id, expected]);
const waitLines = (expected) =>
  page.waitForFunction(
    (e) => JSON.stringify(Array.from(document.querySelectorAll('#captions .line .text')).map((l) => l.textContent)) === JSON.stringify(e),
    expected,
  ).catch(async () => assert.deepEqual(await lines(), expected));
const click = (id) => page.click(`#${id}`);
const stub = (name) => page.evaluate((n) => ({ log: window.__stubs[n].log, sent: window.__stubs[n].sent }), name);
const rooms = (shell) => shell.calls('overlay_rooms').then((c) => c.length);

// ---- contexts ----

test('each context offers its providers, buttons and close command', async (t) => {
  const cases = [
    { context: 'browser', first: 'soniox', selected: 'soniox', follow: false, inBrowser: true, classes: ['idle'], windowed: false },
    { context: 'app', first: 'follow', selected: 'follow', follow: true, inBrowser: false, classes: ['idle', 'overlay'], windowed: true },
    { context: 'bridge', first: 'soniox', selected: 'soniox', follow: false, inBrowser: false, classes: ['idle', 'overlay'], windowed: true },
  ];
  for (const c of cases) {
    await t.test(c.context, async () => {
      const shell = await open({ context: c.context, answers: { overlay_rooms: { value: [] } } });
      const ids = await page.evaluate(() => Array.from(document.querySelectorAll('#providerSelect option')).map((o) => o.value));
      assert.equal(ids[0], c.first);
      assert.equal(await page.inputValue('#providerSelect'), c.selected);
      assert.equal(ids.includes('voz-browser') && ids.includes('granite-browser'), c.inBrowser);
      assert.ok(!ids.includes('wlk') && !ids.includes('phone-local') && !ids.includes('gemini'));
      const classes = await page.evaluate(() => Array.from(document.documentElement.classList).sort());
      assert.deepEqual(classes, c.classes);
      for (const id of ['lockBtn', 'closeBtn', 'grip']) assert.equal(await shown(id), c.windowed, id);
      const lockTitle = await page.getAttribute('#lockBtn', 'title');
      assert.equal(lockTitle, c.windowed ? 'Lock: clicks pass through to the slides (Super+Shift+L to unlock)' : 'Lock: clicks pass through to the slides');
      assert.equal(await text('statusText'), c.follow ? 'Ready to follow Harlowmere' : 'Ready: Microphone - Soniox');
      if (c.windowed) {
        await click('closeBtn');
        await page.waitForFunction(() => window.__fakeShell.calls.some((x) => x.command === 'overlay_close'));
        assert.deepEqual((await shell.calls()).filter((x) => x.command === 'quit'), []);
        const told = await shell.calls('overlay_listening');
        assert.equal(told.length > 0, c.follow, 'overlay_listening only in the app');
      }
      await page.close();
      page = null;
    });
  }
});

test('the app offers only the engines that run on this computer and says why the others do not', async (t) => {
  const apple = (name) => `${name} needs a Mac with Apple silicon; it cannot run on this computer.`;
  const parakeet = 'Parakeet needs a 64-bit Intel, AMD or ARM processor (x86_64 or aarch64); it cannot run on this computer.';
  const linux = {
    engine: { runsHere: true },
    voz: { runsHere: true },
    vibevoice: { runsHere: false, whyNot: apple('VibeVoice') },
    phonon: { runsHere: false, whyNot: apple('Phonon') },
  };
  const cases = [
    { name: 'Linux x86_64', context: 'app', engines: linux, local: true, note: `${apple('Phonon')} ${apple('VibeVoice')}` },
    {
      name: 'no speech engine here',
      context: 'app',
      engines: { ...linux, engine: { runsHere: false, whyNot: parakeet } },
      local: false,
      note: `${apple('Phonon')} ${apple('VibeVoice')} ${parakeet}`,
    },
    // Only the app's own window speaks for this computer.
    { name: 'a browser', context: 'browser', engines: linux, local: true, note: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await open({ context: c.context, engines: c.engines, answers: { overlay_rooms: { value: [] } } });
      const ids = await page.evaluate(() => Array.from(document.querySelectorAll('#providerSelect option')).map((o) => o.value));
      assert.equal(ids.includes('local') && ids.includes('local-who'), c.local, ids.join());
      assert.ok(ids.includes('voz-local') && ids.includes('granite-local'), ids.join());
      const note = await page.evaluate(() => {
        const p = document.getElementById('providerNotHere');
        return p.hidden ? null : p.textContent;
      });
      assert.equal(note, c.note);
      await page.close();
      page = null;
    });
  }
});

test('the close button hints when the shell refuses to close', async () => {
  await open({ context: 'bridge', answers: { overlay_close: { reject: 'The services are not running.' } } });
  await click('closeBtn');
  await page.waitForFunction(() => /The services are not running/.test(document.getElementById('hint').textContent));
});

test('a stored provider no longer offered and a missing client fall back', async (t) => {
  await t.test('stored provider gone', async () => {
    await open({ context: 'app', stored: { [K.provider]: 'phone-local' } });
    assert.equal(await page.inputValue('#providerSelect'), 'follow');
    await page.close();
    page = null;
  });
  await t.test('default client missing', async () => {
    await open({ context: 'browser', stubs: { 'js/soniox-client.js': null } });
    const ids = await page.evaluate(() => Array.from(document.querySelectorAll('#providerSelect option')).map((o) => o.value));
    assert.ok(!ids.includes('soniox'));
    assert.equal(await page.inputValue('#providerSelect'), ids[0]);
    problems = [];
  });
});

test('browser page shows the browser key texts and stores prefs', async () => {
  await open({ context: 'browser', stored: { [K.prefs]: JSON.stringify({ size: 'huge', backdrop: 7, labels: 'yes' }) } });
  const vars = await page.evaluate(() => [
    document.documentElement.style.getPropertyValue('--caption-size'),
    document.documentElement.style.getPropertyValue('--line-bg'),
  ]);
  assert.deepEqual(vars, ['2.4rem', 'rgba(0, 0, 0, 0.78)']);
  await click('hideBarBtn');
  await waitText('hint', 'Controls hidden - double-click or right-click the captions, or press Ctrl+Shift+B, to bring them back');
});

test('each stored look value outside its range counts as absent', async (t) => {
  const dark = 'rgba(0, 0, 0, 0.78)';
  const cases = [
    { name: 'lowest values kept', stored: { size: 1, backdrop: 0, labels: false }, look: ['1rem', 'rgba(0, 0, 0, 0)', false] },
    { name: 'highest values kept', stored: { size: 9, backdrop: 2, labels: true }, look: ['9rem', 'rgba(0, 0, 0, 0.78)', true] },
    { name: 'size under 1', stored: { size: 0.9, backdrop: 0 }, look: ['2.4rem', 'rgba(0, 0, 0, 0)', true] },
    { name: 'size over 9', stored: { size: 9.1, labels: false }, look: ['2.4rem', dark, false] },
    { name: 'numbers as text', stored: { size: '3', backdrop: '2', labels: 'false' }, look: ['2.4rem', dark, true] },
    { name: 'backdrop between steps', stored: { size: 3, backdrop: 1.5 }, look: ['3rem', dark, true] },
    { name: 'labels as a number', stored: { labels: 0 }, look: ['2.4rem', dark, true] },
    { name: 'not an object', raw: '[4]', look: ['2.4rem', dark, true] },
    { name: 'unreadable', raw: '{"size":', look: ['2.4rem', dark, true] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await open({ context: 'browser', stored: { [K.prefs]: c.raw ?? JSON.stringify(c.stored) } });
      const look = await page.evaluate(() => [
        document.documentElement.style.getPropertyValue('--caption-size'),
        document.documentElement.style.getPropertyValue('--line-bg'),
        document.getElementById('namesBtn').classList.contains('on'),
      ]);
      assert.deepEqual(look, c.look);
      await page.close();
      page = null;
    });
  }
});

// ---- following on the real relay ----

async function relay() {
  if (!services) services = await startServices();
  return services;
}

const roomOf = (server, room, extra = {}) => ({ room, pin: '', state: 'live', presenter: true, port: server.port, local: true, ...extra });

test('follow joins only a live room presented on this computer and shows its captions', async () => {
  const server = await relay();
  const mine = await connectPresenter(server, 'room-mine-0001', { pin: '4321' });
  const other = await connectPresenter(server, 'room-other-001');
  const shell = await open({
    answers: {
      overlay_rooms: {
        value: [
          roomOf(server, 'room-other-001', { local: false }),
          roomOf(server, 'room-gone-0001', { presenter: false }),
          roomOf(server, 'room-mine-0001', { pin: '4321', state: 'stopped' }),
        ],
      },
    },
  });
  const sockets = countSockets(page);
  await click('startBtn');
  await mine.viewers(1);
  assert.equal(await text('startBtn'), 'Stop');
  await mine.send({ t: 'meta', state: 'live', title: 'Weekly', service: 'Soniox' });
  await waitText('statusText', 'Following: Weekly - Soniox');
  await mine.send({ t: 'bubble', id: 'b1', speaker: 1, text: 'Hello from this computer' });
  await waitLines(['Hello from this computer']);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('idle')), false);
  assert.deepEqual(sockets.map((s) => s.url), [`${server.ws}/ws/room-mine-0001?pin=4321`]);
  const told = (await shell.calls('overlay_listening')).map((c) => c.args);
  assert.deepEqual(told.at(-1), { listening: true, what: 'Following: Weekly - Soniox' });
  for (let i = 1; i < told.length; i++) assert.notDeepEqual(told[i], told[i - 1], 'a pair told twice');
  await screenshot(page, 'overlay-following');
  await click('startBtn');
  await waitText('statusText', 'Ready to follow Harlowmere');
  assert.deepEqual((await shell.calls('overlay_listening')).at(-1).args, { listening: false, what: '' });
  await other.close();
  await mine.close();
});

test('follow without a room waits and asks again every 3 s', async () => {
  const shell = await open({ clock: true, answers: { overlay_rooms: { value: [] } } });
  await page.clock.runFor(6100); // the load hint has gone
  await click('startBtn');
  await waitText('statusText', 'Waiting for Harlowmere');
  assert.match(await text('waitingText'), /^Waiting for Harlowmere: record there and press Share/);
  assert.equal(await shown('hint'), false, 'the waiting box says it, in one place');
  await screenshot(page, 'overlay-waiting');
  assert.equal(await rooms(shell), 1);
  await page.clock.runFor(2900);
  assert.equal(await rooms(shell), 1);
  await page.clock.runFor(200);
  assert.equal(await rooms(shell), 2);
  await click('startBtn');
  const asked = await rooms(shell);
  await page.clock.runFor(10000);
  assert.equal(await rooms(shell), asked, 'nothing polls after Stop');
});

test('a failing room list shows the error and keeps waiting', async () => {
  const shell = await open({ clock: true, answers: { overlay_rooms: { reject: 'The services are not running.' } } });
  await click('startBtn');
  await waitText('statusText', 'Waiting for Harlowmere');
  await page.clock.runFor(3100);
  assert.equal(await rooms(shell), 2);
});

test('a lost relay socket brings the wait back and a new try after 2 s', async () => {
  const server = await relay();
  const presenter = await connectPresenter(server, 'room-lost-0001');
  const shell = await open({ clock: true, answers: { overlay_rooms: { value: [roomOf(server, 'room-lost-0001')] } } });
  let opened = 0;
  await page.routeWebSocket(/\/ws\//, (ws) => {
    opened += 1;
    if (opened === 1) setTimeout(() => ws.close({ code: 4404, reason: 'gone' }), 50);
    else ws.connectToServer();
  });
  await click('startBtn');
  await page.waitForFunction(() => /^Lost Harlowmere/.test(document.getElementById('waitingText').textContent));
  assert.equal(await text('statusText'), 'Waiting for Harlowmere');
  const before = await rooms(shell);
  await page.clock.runFor(1900);
  assert.equal(await rooms(shell), before);
  await page.clock.runFor(200);
  await presenter.viewers(1);
  assert.equal(opened, 2);
  await click('startBtn');
  await page.clock.runFor(5000);
  assert.equal(opened, 2, 'a socket closed by Stop causes no new try');
  await presenter.close();
});

test('another room going live takes over a room that is not recording', async () => {
  const server = await relay();
  const quiet = await connectPresenter(server, 'room-quiet-001');
  const busy = await connectPresenter(server, 'room-busy-0001');
  const shell = await open({ clock: true, answers: { overlay_rooms: { value: [roomOf(server, 'room-quiet-001', { state: 'stopped' })] } } });
  const sockets = countSockets(page);
  await click('startBtn');
  await quiet.viewers(1);
  await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Not recording in Harlowmere');
  assert.match(await text('waitingText'), /^Harlowmere is not recording\. Press Record there to see its captions here, or choose/);
  await shell.answer('overlay_rooms', {
    value: [roomOf(server, 'room-busy-0001', { local: false }), roomOf(server, 'room-quiet-001', { state: 'stopped' })],
  });
  await page.clock.runFor(3100);
  await page.clock.runFor(3100);
  assert.equal(sockets.length, 1, 'a live room of another computer never takes over');
  await shell.answer('overlay_rooms', { value: [roomOf(server, 'room-busy-0001'), roomOf(server, 'room-quiet-001', { state: 'stopped' })] });
  await page.clock.runFor(3100);
  await busy.viewers(1);
  await quiet.viewers(0);
  await socketGaps(sockets, 2);
  assert.deepEqual(sockets.map((s) => s.url.split('/ws/')[1]), ['room-quiet-001?pin=', 'room-busy-0001?pin=']);
  await page.clock.runFor(2100);
  assert.equal(sockets.length, 2);
  assert.doesNotMatch(await text('waitingText'), /^Lost Harlowmere/, 'the switch caused no lost-session wait');
  await quiet.close();
  await busy.close();
});

// ---- relay messages, through a stand-in relay ----

test('relay messages become captions', async (t) => {
  const cut = `${'word '.repeat(60)}end`; // 303 characters
  const emoji = '😀'.repeat(300);
  const live = (extra) => ({ t: 'meta', state: 'live', ...extra });
  const cases = [
    { name: 'meta live with title and service', send: [live({ title: 'Standup', service: 'Deepgram' })], status: 'Following: Standup - Deepgram', waiting: 'Following Harlowmere: Standup: the captions appear here when someone speaks' },
    { name: 'meta live bare', send: [live()], status: 'Following', waiting: 'Following Harlowmere: the captions appear here when someone speaks' },
    { name: 'meta paused', send: [{ t: 'meta', state: 'paused', title: 'Standup' }], status: 'Paused in Harlowmere: Standup', waiting: 'Paused in Harlowmere: Standup' },
    { name: 'meta without state', send: [{ t: 'meta' }], status: 'Not recording in Harlowmere', waiting: 'Harlowmere is not recording. Press Record there to see its captions here, or choose a transcriber in Settings for this window to listen by itself.' },
    {
      name: 'snapshot keeps its last 2 bubbles and live text',
      send: [{ t: 'snapshot', meta: { state: 'live' }, bubbles: [{ id: 'a', speaker: '1', text: 'one' }, { id: 'b', speaker: '1', text: 'two' }, { id: 'c', speaker: '1', text: 'three' }], live: { speaker: '1', text: 'four' } }],
      lines: ['two', 'three', 'four'],
    },
    {
      name: 'stopped drops all but clear',
      send: [live(), { t: 'bubble', id: 'a', speaker: '1', text: 'kept' }, { t: 'meta', state: 'stopped' }, { t: 'bubble', id: 'b', speaker: '1', text: 'old' }, { t: 'live', speaker: '1', text: 'old live' }, { t: 'delete', id: 'a' }],
      lines: ['kept'],
    },
    { name: 'clear while stopped', send: [live(), { t: 'bubble', id: 'a', text: 'x' }, { t: 'meta', state: 'stopped' }, { t: 'clear' }], lines: [] },
    { name: 'a stopped snapshot empties', send: [live(), { t: 'bubble', id: 'a', text: 'x' }, { t: 'snapshot', meta: { state: 'stopped' }, bubbles: [{ id: 'z', text: 'no' }] }], lines: [] },
    {
      name: 'bubble replaces by id and clears its speaker interim',
      send: [live(), { t: 'live', speaker: '2', text: 'typing' }, { t: 'live', speaker: '1', text: 'draft' }, { t: 'bubble', id: 'a', speaker: '1', text: 'first' }, { t: 'bubble', id: 'a', speaker: '1', text: 'first, fixed' }],
      lines: ['first, fixed'],
    },
    { name: 'bubbles keep the last 2', send: [live(), ...['a', 'b', 'c'].map((id) => ({ t: 'bubble', id, text: id }))], lines: ['b', 'c'] },
    { name: 'delete', send: [live(), { t: 'bubble', id: 'a', text: 'a' }, { t: 'bubble', id: 'b', text: 'b' }, { t: 'delete', id: 'a' }], lines: ['b'] },
    { name: 'empty live clears the interim', send: [live(), { t: 'live', text: 'x' }, { t: 'live', text: '' }], lines: [] },
    { name: 'non-JSON is ignored', send: [live(), 'not json {', { t: 'bubble', id: 'a', text: 'after' }], lines: ['after'] },
    { name: 'long text is cut at a word', send: [live(), { t: 'bubble', id: 'a', text: cut }], lines: [`...${'word '.repeat(47)}end`] },
    { name: 'emoji are never split', send: [live(), { t: 'bubble', id: 'a', text: emoji }], lines: [`...${'😀'.repeat(240)}`] },
    { name: 'markup shows literally', send: [live(), { t: 'bubble', id: 'a', text: '<b>x</b>' }], lines: ['<b>x</b>'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await open({ answers: { overlay_rooms: { value: [{ room: 'room-table-001', pin: '', state: 'live', presenter: true, port: 9, local: true }] } } });
      let relaySide;
      const ready = new Promise((resolve) => {
        page.routeWebSocket(/\/ws\//, (ws) => {
          relaySide = ws;
          resolve();
        });
      });
      await click('startBtn');
      await ready;
      for (const m of c.send) relaySide.send(typeof m === 'string' ? m : JSON.stringify(m));
      relaySide.send(JSON.stringify({ t: 'viewers', n: 1 }));
      if (c.status) await waitText('statusText', c.status);
      if (c.waiting) await waitText('waitingText', c.waiting);
      if (c.lines) await waitLines(c.lines);
      assert.equal(await page.evaluate(() => document.querySelector('#captions b')), null);
      await page.close();
      page = null;
    });
  }
});

// ---- Start and Stop with a stub client ----

const withKey = { [K.provider]: 'soniox', veruro_dodivurire_key_soniox: 'key-0123456789' };

test('Start and Stop with a provider of its own', async (t) => {
  await t.test('a missing key opens Settings', async () => {
    await open({ context: 'browser' });
    await click('startBtn');
    await waitText('hint', 'Add your Soniox API key in Settings first.');
    assert.equal(await shown('settings'), true);
    assert.equal(await page.evaluate(() => window.__gum), 0);
    await page.close();
    page = null;
  });
  await t.test('listening, then Stop', async () => {
    await open({ context: 'browser', stored: withKey });
    await click('startBtn');
    await page.waitForFunction(() => document.getElementById('statusDot').className === 'dot live');
    assert.equal(await text('statusText'), 'Fake Default Audio Input - Soniox');
    assert.equal(await text('startBtn'), 'Stop');
    await click('startBtn');
    assert.deepEqual((await stub('SonioxClient')).log, ['connect', 'finish']);
    assert.equal(await text('statusText'), 'Ready: Microphone - Soniox');
    await page.close();
    page = null;
  });
  await t.test('Stop while connecting stops the source and closes the client', async () => {
    await open({ context: 'browser', stored: withKey });
    await page.evaluate(() => (window.__autoConnect = false));
    await click('startBtn');
    await page.waitForFunction(() => window.__stubs.SonioxClient.settle);
    await click('startBtn');
    const ended = await page.evaluate(() => document.getElementById('statusText').textContent);
    assert.equal(ended, 'Ready: Microphone - Soniox');
    await page.evaluate(() => window.__stubs.SonioxClient.settle.reject(new Error('late failure')));
    await page.waitForFunction(() => window.__stubs.SonioxClient.log.includes('finish'));
    assert.equal(await text('statusText'), 'Ready: Microphone - Soniox', 'a failure after Stop is silent');
    assert.equal(await shown('hint'), false);
    await page.close();
    page = null;
  });
  await t.test('Stop while connecting, connect finishing later closes the client', async () => {
    await open({ context: 'browser', stored: withKey });
    await page.evaluate(() => (window.__autoConnect = false));
    await click('startBtn');
    await page.waitForFunction(() => window.__stubs.SonioxClient.settle);
    await click('startBtn');
    await page.evaluate(() => window.__stubs.SonioxClient.settle.resolve());
    await page.waitForFunction(() => window.__stubs.SonioxClient.log.includes('close'));
    assert.equal(await text('startBtn'), 'Start');
    await page.close();
    page = null;
  });
  const refusals = [
    { name: 'refused microphone in the app', context: 'app', media: 'refuse', status: 'Error', message: 'This window may not use the microphone. Check that a microphone is connected and not muted in your desktop\u2019s sound settings, then press Start again.' },
    { name: 'refused microphone in a browser', context: 'browser', media: 'refuse', status: 'Error', message: 'This page may not use the microphone. Allow it (the icon at the left of the address bar), then press Start again.' },
    { name: 'no fitting microphone in the app', context: 'app', media: 'overconstrained', status: 'Error', message: 'The microphone could not be opened (Invalid constraint). Check that a microphone is connected, chosen as the input and not muted in your desktop\u2019s sound settings, and that the sound server (PulseAudio or PipeWire) is running, then press Start again.' },
    { name: 'no fitting microphone in a browser', context: 'browser', media: 'overconstrained', status: 'Error', message: 'The microphone could not be opened (Invalid constraint). Check that a microphone is connected, chosen as the input and not muted in the sound settings, and not in use by another program, then press Start again.' },
    { name: 'no media devices', context: 'browser', media: 'none', status: 'No microphone access', message: 'This window cannot access the microphone.' },
  ];
  for (const c of refusals) {
    await t.test(c.name, async () => {
      await open({ context: c.context, media: c.media, stored: withKey });
      await click('startBtn');
      await waitText('statusText', c.status);
      // One place for a message: the waiting box when it shows, else the hint.
      await waitText(c.media === 'refuse' ? 'waitingText' : 'hint', c.message);
      if (c.media === 'refuse') assert.equal(await shown('hint'), false);
      assert.equal(await text('startBtn'), 'Start');
      await page.close();
      page = null;
    });
  }
});

// ---- the application's speech engine ----

test('Start with the local engine waits for it', async (t) => {
  const state = (extra) => ({ value: { installed: true, run: 'starting', listening: false, error: null, last: null, ...extra } });
  const ready = state({ run: 'ready', listening: true });
  // The model-missing sentence names a folder at its very end.
  const folder = `/home/${'u'.repeat(40)}/.local/share/Harlowmere Local/engine/models`;
  const missing = `The speech model is not in the engine's folder. Install the engine again in Setup and Checks, or put the model in ${folder}`;
  const endless = `${'a'.repeat(700)} ${folder}`;
  const cut = `${'a'.repeat(299)} \u2026 ${endless.slice(-298)}`;
  const cases = [
    { name: 'not installed', answers: [state({ installed: false })], message: 'The speech engine is not installed yet. Open Harlowmere Local, Setup and Checks, to install it (once, a download of about 5 GB).' },
    { name: 'error', answers: [state({ error: 'Something else is already using the port.' })], message: 'Something else is already using the port.' },
    { name: 'stopped with its last line whole', answers: [state(), state({ run: 'stopped', last: missing })], runFor: 600, message: `The speech engine stopped while starting (${missing}). Setup and Checks shows its log.`, wraps: true },
    { name: 'stopped with a line past any sentence: its middle goes', answers: [state(), state({ run: 'stopped', last: endless })], runFor: 600, message: `The speech engine stopped while starting (${cut}). Setup and Checks shows its log.` },
    { name: 'gives up after 120 s', answers: [state()], runFor: 121000, message: 'The speech engine has not started after 2 minutes. Setup and Checks shows its log; stop and start it there.' },
    { name: 'ready after a wait connects', answers: [state(), state(), ready], runFor: 1100, connects: true },
    { name: 'no such command connects at once', answers: { reject: 'Harlowmere Local has no command "overlay_engine".' }, connects: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const shell = await open({ clock: true, stored: { [K.provider]: 'local' }, answers: { overlay_engine: c.answers } });
      await click('startBtn');
      if (c.runFor) await page.clock.runFor(c.runFor);
      if (c.connects) {
        await page.waitForFunction(() => window.__stubs.LocalClient.log.includes('connect'));
      } else {
        await waitText('waitingText', c.message);
        assert.equal(await text('statusText'), 'Error');
        if (c.wraps) {
          // Wrapped inside the window, so the folder at its end is seen.
          const box = await page.evaluate(() => {
            const r = document.getElementById('waitingText').getBoundingClientRect();
            return { right: r.right, bottom: r.bottom, width: innerWidth, height: innerHeight };
          });
          assert.ok(box.right <= box.width && box.bottom <= box.height, JSON.stringify(box));
        }
        assert.equal(await page.evaluate(() => window.__gum), 0, 'no microphone before the engine');
      }
      const calls = await shell.calls('overlay_engine');
      assert.deepEqual(calls[0].args, { start: true });
      for (const x of calls.slice(1)) assert.deepEqual(x.args, { start: false });
      await page.close();
      page = null;
    });
  }
});

test('the local engine tells what a word takes on this computer, when it says', async (t) => {
  const cases = [
    { name: 'measured', lag: 1.94, hint: 'Live captions on this computer show each word about 1.9 seconds after it is said.' },
    { name: 'not said', lag: null, hint: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await open({ stored: { [K.provider]: 'local' }, answers: { overlay_engine: { reject: 'Harlowmere Local has no command "overlay_engine".' } } });
      await page.evaluate((lag) => { window.__stubs.LocalClient.lag = lag; }, c.lag);
      await click('startBtn');
      await page.waitForFunction(() => window.__stubs.LocalClient.log.includes('connect'));
      if (c.hint) {
        await waitText('hint', c.hint);
      } else {
        await page.waitForFunction(() => document.getElementById('statusText').textContent !== 'Connecting...');
        const hint = await page.evaluate(() => ({ hidden: document.getElementById('hint').hidden, text: document.getElementById('hint').textContent }));
        assert.ok(hint.hidden || !/each word about/.test(hint.text), JSON.stringify(hint));
      }
      await page.close();
      page = null;
    });
  }
});

test('the engine wait shows seconds, slowness, and Stop ends it before the microphone', async () => {
  const waitingState = { value: { installed: true, run: 'starting', listening: false, error: null, last: null } };
  const shell = await open({ clock: true, stored: { [K.provider]: 'local' }, answers: { overlay_engine: waitingState } });
  await click('startBtn');
  await waitText('waitingText', 'Starting the speech engine...');
  assert.equal(await text('statusText'), 'Starting the speech engine...');
  await page.clock.runFor(3000);
  await page.waitForFunction(() => /^Loading the speech model into memory\.\.\. 3 s$/.test(document.getElementById('waitingText').textContent));
  await page.clock.runFor(27000);
  await waitText('waitingText', 'Loading the speech model into memory... 30 s (slower than usual: the computer may be busy)');
  await click('startBtn');
  await page.clock.runFor(2000);
  assert.equal(await page.evaluate(() => window.__gum), 0);
  const polled = (await shell.calls('overlay_engine')).length;
  await page.clock.runFor(2000);
  assert.equal((await shell.calls('overlay_engine')).length, polled, 'the poll ends with Stop');
});

test('no engine check with a changed address or without the in-app flag', async (t) => {
  const cases = [
    { name: 'changed address', context: 'app', stored: { veruro_dodivurire_key_local: 'ws://127.0.0.1:9/asr' } },
    { name: 'bridge alone', context: 'bridge', stored: {} },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const shell = await open({ context: c.context, stored: { [K.provider]: 'local', ...c.stored } });
      await click('startBtn');
      await page.waitForFunction(() => window.__stubs.LocalClient.log.includes('connect'));
      assert.deepEqual(await shell.calls('overlay_engine'), []);
      if (c.context === 'bridge') assert.deepEqual(await shell.calls('overlay_listening'), [], 'only the app is told');
      await page.close();
      page = null;
    });
  }
});

// ---- captions from a client ----

async function listening() {
  await open({ context: 'app', clock: true, stored: withKey });
  await click('startBtn');
  await page.waitForFunction(() => document.getElementById('statusDot').className === 'dot live');
}
const say = (kind, speaker, words) =>
  page.evaluate(([k, s, w]) => window.__stubs.SonioxClient[k](s, w), [kind, speaker, words]);

test('the watch says what it hears until the first words', async () => {
  await listening();
  assert.match(await text('waitingText'), /^(Listening to|No audio is arriving from) Fake Default Audio Input/);
  await say('onInterim', '1', 'hello');
  assert.equal(await shown('waiting'), false);
  await page.clock.runFor(7000);
  assert.equal(await shown('waiting'), false, 'the watch ended with the first words');
});

test('the watch tells silence, no audio and sound without words apart', async (t) => {
  const streamer = `'use strict';
class AudioStreamer {
  constructor() { this.level = window.__level = { peak: 0, at: 0 }; }
  async start() {}
  stop() {}
}
window.AudioStreamer = AudioStreamer;`;
  const heard = 'Fake Default Audio Input';
  const cases = [
    { name: 'no level arrives', peaks: null, after: 3600, text: `No audio is arriving from ${heard}. Press Stop and Start again, or pick another source in Settings.` },
    { name: 'a silent input', peaks: [0.001], after: 6600, text: `Listening, but there is no sound from ${heard}. Is it muted? Or pick another source in Settings.` },
    { name: 'sound without words', peaks: [0.2, 0.2, 0.2, 0.01], after: 5600, text: `Hearing sound from ${heard}, no words yet...` },
    { name: 'sound just now', peaks: [0.2], after: 1000, text: `Listening to ${heard}: the captions appear here when someone speaks` },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await open({ context: 'browser', clock: true, stored: withKey, stubs: { 'js/audio-streamer.js': streamer } });
      await click('startBtn');
      await page.waitForFunction(() => document.getElementById('statusDot').className === 'dot live');
      if (c.peaks) {
        await page.evaluate((peaks) => {
          let i = 0;
          setInterval(() => {
            window.__level.peak = peaks[Math.min(i++, peaks.length - 1)];
            window.__level.at = Date.now();
          }, 200);
        }, c.peaks);
      }
      await page.clock.runFor(c.after);
      assert.equal(await text('waitingText'), c.text);
      await page.close();
      page = null;
    });
  }
});

test('names and colours show only with two speakers and Names on', async () => {
  await listening();
  await say('onUtterance', '1', 'one speaker only');
  let tags = await page.$$eval('#captions .name-tag', (n) => n.length);
  assert.equal(tags, 0);
  await say('onUtterance', '2', 'my name is Alex');
  await say('onUtterance', '0', 'and a tenth');
  const view = await page.$$eval('#captions .line', (ls) =>
    ls.map((l) => ({ tag: l.querySelector('.name-tag') && l.querySelector('.name-tag').textContent, color: l.style.color })),
  );
  const palette = await page.evaluate(() => window.SPEAKER_PALETTE.map((c) => {
    const d = document.createElement('div');
    d.style.color = c;
    return d.style.color;
  }));
  assert.deepEqual(view, [
    { tag: 'Speaker 1', color: palette[0] },
    { tag: 'Alex', color: palette[1] },
    { tag: 'Speaker 0', color: palette[9] },
  ]);
  await screenshot(page, 'overlay-captions');
  await click('namesBtn');
  tags = await page.$$eval('#captions .name-tag', (n) => n.length);
  assert.equal(tags, 0);
});

test('the name box keeps, cancels and times out', async (t) => {
  const cases = [
    { name: 'Enter keeps a trimmed name', type: '  Sam  ', end: 'Enter', tag: 'Sam' },
    { name: 'Escape cancels', type: 'Nope', end: 'Escape', tag: 'Speaker 2' },
    { name: 'a click elsewhere keeps', type: 'Kim', end: 'click', tag: 'Kim' },
    { name: '10 s without a key keeps', type: 'Lee', end: 'idle', tag: 'Lee' },
    { name: '40 characters at most', type: 'N'.repeat(50), end: 'Enter', tag: 'N'.repeat(40) },
    { name: 'empty removes the name', type: '', end: 'Enter', tag: 'Speaker 2', named: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await listening();
      await say('onUtterance', '1', 'first');
      await say('onUtterance', '2', c.named ? 'my name is Pat' : 'second');
      await page.click('#captions .line:nth-child(2) .name-tag');
      await page.fill('.name-box', c.type);
      await page.evaluate(() => document.querySelector('.name-box').dispatchEvent(new Event('input')));
      await page.clock.runFor(9500);
      assert.equal(await page.$$eval('#captions .line', (n) => n.length), 2, 'no clearing while editing');
      if (c.end === 'Enter' || c.end === 'Escape') await page.press('.name-box', c.end);
      else if (c.end === 'click') await page.mouse.click(5, 300);
      else await page.clock.runFor(600);
      assert.equal(await page.$eval('#captions .line:nth-child(2) .name-tag', (n) => n.textContent), c.tag);
      await page.clock.runFor(9100);
      assert.deepEqual(await lines(), [], 'captions clear 9 s after the last change');
      await page.close();
      page = null;
    });
  }
});

test('an interim without a speaker is a neutral line', async () => {
  await listening();
  await say('onUtterance', '1', 'one');
  await say('onUtterance', '2', 'two');
  await say('onInterim', null, 'who');
  const last = await page.$eval('#captions .line:last-child', (l) => ({ tag: Boolean(l.querySelector('.name-tag')), color: l.style.color, interim: l.classList.contains('interim') }));
  assert.deepEqual(last, { tag: false, color: '', interim: true });
});

// WCAG's contrast of two opaque colours ({r, g, b} of 0-255).
function contrast(x, y) {
  const lin = (v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
  const lum = (c) => 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
  const [hi, lo] = [lum(x), lum(y)].sort((p, q) => q - p);
  return (hi + 0.05) / (lo + 0.05);
}
const rgba = (css) => {
  const [r, g, b, a = 1] = css.match(/rgba?\(([^)]*)\)/)[1].split(/[\s,/]+/).filter(Boolean).map(Number);
  return { r, g, b, a };
};
// `top` laid over the opaque `below`, as the page composes them.
const over = (top, below) => {
  const mix = (k) => top[k] * top.a + below[k] * (1 - top.a);
  return { r: mix('r'), g: mix('g'), b: mix('b') };
};

test('captions in the default look reach 4.5:1 over a white and over a black slide', async () => {
  await listening();
  const look = () =>
    page.$$eval('#captions .line', (ls) => ls.map((l) => [getComputedStyle(l).backgroundColor, getComputedStyle(l).color]));
  // One speaker: plain caption text. Two: the first two speaker colours.
  await say('onUtterance', '1', 'plain text');
  const [plain] = await look();
  await say('onUtterance', '2', 'second colour');
  const coloured = await look();
  const slides = { white: { r: 255, g: 255, b: 255 }, black: { r: 0, g: 0, b: 0 } };
  const measured = [];
  for (const [name, [bg, color]] of [['caption text', plain], ['speaker 1', coloured[0]], ['speaker 2', coloured[1]]]) {
    for (const [slide, below] of Object.entries(slides)) {
      const ratio = contrast(over(rgba(color), over(rgba(bg), below)), over(rgba(bg), below));
      measured.push(`${name} over a ${slide} slide: ${ratio.toFixed(2)}:1`);
      assert.ok(ratio >= 4.5, measured.join('; '));
    }
  }
});

// ---- settings and window controls ----

test('A+ and A- stay within bounds and Bg cycles', async () => {
  await open({ context: 'browser', stored: { [K.prefs]: JSON.stringify({ size: 8.9, backdrop: 2, labels: true }) } });
  const size = () => page.evaluate(() => document.documentElement.style.getPropertyValue('--caption-size'));
  await click('biggerBtn');
  assert.equal(await size(), '9rem');
  await click('biggerBtn');
  assert.equal(await size(), '9rem');
  for (let i = 0; i < 30; i++) await click('smallerBtn');
  assert.equal(await size(), '1rem');
  const bg = [];
  for (let i = 0; i < 4; i++) {
    await click('backdropBtn');
    bg.push(await page.evaluate(() => [document.documentElement.style.getPropertyValue('--line-bg'), document.getElementById('backdropBtn').classList.contains('on')]));
  }
  assert.deepEqual(bg, [
    ['rgba(0, 0, 0, 0)', false],
    ['rgba(0, 0, 0, 0.45)', true],
    ['rgba(0, 0, 0, 0.78)', true],
    ['rgba(0, 0, 0, 0)', false],
  ]);
  const stored = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), K.prefs);
  assert.deepEqual(stored, { size: 1, backdrop: 0, labels: true });
});

test('Settings keep pending keys across providers, and Cancel or Escape change nothing', async () => {
  await open({ context: 'browser' });
  await click('settingsBtn');
  await screenshot(page, 'overlay-settings');
  await page.fill('#keyInput', 'soniox-typed');
  await page.selectOption('#providerSelect', 'deepgram');
  assert.equal(await page.inputValue('#keyInput'), '');
  assert.equal(await text('keyLabel'), 'Deepgram API key');
  assert.equal(await text('keyHint'), 'Get a key: https://console.deepgram.com');
  await page.selectOption('#providerSelect', 'soniox');
  assert.equal(await page.inputValue('#keyInput'), 'soniox-typed');
  await page.keyboard.press('Escape');
  assert.equal(await shown('settings'), false);
  await click('settingsBtn');
  assert.equal(await page.inputValue('#keyInput'), '');
  await click('settingsCancel');
  await click('settingsBtn');
  await page.fill('#keyInput', 'soniox-key');
  await page.selectOption('#providerSelect', 'local');
  assert.equal(await text('keyLabel'), 'Local (Parakeet) address (leave empty for the usual one)');
  // A local provider has no key to get: its note stands alone.
  assert.match(await text('keyHint'), /^Runs entirely on your computer, nothing is sent anywhere\./);
  await click('settingsSave');
  await waitText('hint', 'Settings saved');
  // A fresh key store keeps keys for the session until told otherwise.
  const saved = await page.evaluate(() => [JSON.parse(sessionStorage.getItem('veruro_dodivurire_session_keys')), localStorage.getItem('veruro_dodivurire_provider')]);
  assert.deepEqual(saved, [{ soniox: 'soniox-key' }, 'local']);
});

test('locked keys leave the key field disabled and the keys untouched', async () => {
  const sealed = JSON.stringify({ v: 1, salt: 'AAAAAAAAAAAAAAAAAAAAAA==', iv: 'AAAAAAAAAAAAAAAA', data: 'AAAA' });
  await open({ context: 'browser', stored: { veruro_dodivurire_keys_encrypted: sealed, veruro_dodivurire_key_mode: 'encrypted' } });
  await click('settingsBtn');
  assert.equal(await page.evaluate(() => document.getElementById('keyInput').disabled), true);
  assert.match(await text('keyHint'), /^Your keys are locked with a passphrase in the main app/);
  await page.selectOption('#languageSelect', 'de');
  await click('settingsSave');
  await waitText('hint', 'Settings saved');
  const kept = await page.evaluate(() => [localStorage.getItem('veruro_dodivurire_keys_encrypted'), localStorage.getItem('veruro_dodivurire_language')]);
  assert.deepEqual(kept, [sealed, 'de']);
});

test('a failing key save keeps Settings open after storing the audio choice', async () => {
  await open({ context: 'browser' });
  await page.evaluate(() => {
    window.KeyStore.prototype.save = async () => {
      throw new Error('The keys could not be written.');
    };
  });
  await click('settingsBtn');
  await page.selectOption('#providerSelect', 'deepgram');
  await page.fill('#keyInput', 'dg-key');
  await click('settingsSave');
  await waitText('hint', 'Could not save keys: The keys could not be written.');
  assert.equal(await shown('settings'), true);
  const stored = await page.evaluate(() => [localStorage.getItem('veruro_dodivurire_audio_source'), localStorage.getItem('veruro_dodivurire_provider')]);
  assert.deepEqual(stored, ['mic', null]);
});

test('Save refuses an empty required field, and a new provider clears the last one\'s error', async () => {
  await open({ context: 'browser', stored: withKey, media: 'refuse' });
  await click('startBtn');
  await page.waitForFunction(() => !document.getElementById('waiting').hidden);
  assert.match(await text('waitingText'), /^This page may not use the microphone/);

  await click('settingsBtn');
  const cases = [
    { provider: 'azure', key: 'az-key', region: '', error: 'Fill in "Azure region or endpoint" to use Azure: a region such as westeurope, or your resource endpoint such as https://my-resource.cognitiveservices.azure.com.' },
    { provider: 'deepgram', key: '', error: 'Fill in "Deepgram API key" to use Deepgram, or choose another provider.' },
  ];
  for (const c of cases) {
    await page.selectOption('#providerSelect', c.provider);
    await page.fill('#keyInput', c.key);
    if (c.region !== undefined) await page.fill('#azureRegionInput', c.region);
    await click('settingsSave');
    await waitText('settingsError', c.error);
    assert.equal(await shown('settings'), true, 'Settings stay open');
    assert.equal(await page.evaluate(() => localStorage.getItem('veruro_dodivurire_provider')), 'soniox');
  }
  await page.fill('#keyInput', 'dg-key');
  await click('settingsSave');
  await page.waitForFunction(() => document.getElementById('settings').hidden);
  assert.equal(await text('statusText'), 'Ready: Microphone - Deepgram');
  assert.equal(await shown('waiting'), false, "Soniox's error is gone");
  await click('settingsBtn');
  assert.equal(await shown('settingsError'), false, 'a reopened card starts clean');
});

test('Save with another provider while live stops first; the same provider keeps listening', async () => {
  await open({ context: 'browser', stored: withKey });
  await click('startBtn');
  await page.waitForFunction(() => document.getElementById('statusDot').className === 'dot live');
  await click('settingsBtn');
  await page.selectOption('#languageSelect', 'fr');
  await click('settingsSave');
  assert.equal(await text('startBtn'), 'Stop');
  assert.equal(await page.evaluate(() => window.__stubs.SonioxClient.language), 'fr');
  await click('settingsBtn');
  await page.selectOption('#providerSelect', 'local');
  await click('settingsSave');
  assert.equal(await text('startBtn'), 'Start');
  assert.deepEqual((await stub('SonioxClient')).log, ['connect', 'finish']);
});

test('audio rows follow the source and a refused app list asks for permission', async () => {
  await open({
    context: 'app',
    answers: { audio_capture_supported: { value: true }, list_audio_apps: { reject: 'Harlowmere may not record other applications. Allow it in the sound settings.' } },
  });
  await page.waitForFunction(() => window.__fakeShell.settled.audio_capture_supported);
  await click('settingsBtn');
  const options = await page.$$eval('#audioSourceSelect option', (os) => os.filter((o) => !o.hidden).map((o) => o.value));
  assert.deepEqual(options, ['mic', 'system', 'app']);
  await page.selectOption('#audioSourceSelect', 'app');
  await page.waitForFunction(() => document.getElementById('appSelect').options[0]?.textContent === '(permission needed)');
  assert.equal(await text('audioHint'), 'Harlowmere may not record other applications. Allow it in the sound settings.');
  const rows = async () => ({ app: await shown('appRow'), withMic: await shown('withMicRow'), mic: await shown('micRow') });
  assert.deepEqual(await rows(), { app: true, withMic: true, mic: false });
  await page.check('#withMicCheck');
  assert.deepEqual(await rows(), { app: true, withMic: true, mic: true });
  await page.selectOption('#audioSourceSelect', 'mic');
  assert.deepEqual(await rows(), { app: false, withMic: false, mic: true });
});

test('locking passes clicks through, closes Settings, and only the shortcut unlocks', async () => {
  const shell = await open({ context: 'app' });
  const isLocked = () => page.evaluate(() => document.body.classList.contains('locked'));
  await click('settingsBtn');
  await shell.fire('toggle-lock');
  assert.equal(await isLocked(), true);
  assert.equal(await shown('settings'), false);
  assert.equal(await shown('bar'), false);
  await waitText('hint', 'Locked - press Super+Shift+L to move or resize');
  await page.mouse.dblclick(400, 200);
  await page.mouse.click(400, 200, { button: 'right' });
  assert.equal(await isLocked(), true);
  await shell.fire('toggle-lock');
  assert.equal(await isLocked(), false);
  await waitText('hint', 'Move mode');
  await click('lockBtn');
  assert.equal(await isLocked(), true);
  await shell.fire('toggle-bar');
  assert.equal(await shown('revealBtn'), false);
  await shell.fire('toggle-lock');
  assert.equal(await shown('revealBtn'), true, 'unlocking with a hidden strip shows the reveal button');
  const through = (await shell.calls('set_click_through')).map((c) => c.args.enabled);
  assert.deepEqual(through, [true, false, true, false]);
});

test('strip gestures hide and show the controls', async () => {
  await listening();
  await say('onUtterance', '1', 'one');
  await say('onUtterance', '2', 'two');
  await page.dblclick('#captions .name-tag');
  assert.equal(await page.evaluate(() => document.body.classList.contains('bar-hidden')), false, 'not on a name tag');
  await page.press('.name-box', 'Escape');
  await page.mouse.dblclick(600, 200);
  assert.equal(await page.evaluate(() => document.body.classList.contains('bar-hidden')), true);
  await page.mouse.click(600, 200, { button: 'right' });
  assert.equal(await page.evaluate(() => document.body.classList.contains('bar-hidden')), false);
  await page.keyboard.press('Control+Shift+B');
  assert.equal(await page.evaluate(() => document.body.classList.contains('bar-hidden')), true);
  await page.keyboard.press('Control+Shift+B');
  await page.dblclick('#startBtn');
  assert.equal(await page.evaluate(() => document.body.classList.contains('bar-hidden')), false, 'not on a button');
});

test('the grip starts a resize from the bottom-right corner', async () => {
  const shell = await open({ context: 'app' });
  const box = await page.$eval('#grip', (g) => g.getBoundingClientRect().toJSON());
  await page.mouse.move(box.x + box.width - 3, box.y + box.height - 3);
  await page.mouse.down();
  await page.mouse.up();
  const ops = (await shell.operations()).filter((o) => o.name === 'window.startResizeDragging');
  assert.deepEqual(ops, [{ name: 'window.startResizeDragging', args: ['SouthEast'] }]);
});

test('Settings make room in the window and give it back', async (t) => {
  const monitor = { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 } };
  const cases = [
    { name: 'grows in place', screen: { scale: 1, size: { width: 900, height: 200 }, position: { x: 100, y: 100 }, monitor }, moves: false },
    { name: 'near the bottom grows upwards', screen: { scale: 2, size: { width: 1800, height: 400 }, position: { x: 100, y: 1900 }, monitor: { position: { x: 0, y: 0 }, size: { width: 3840, height: 2160 } } }, moves: true },
    { name: 'never above the monitor nor taller than it', screen: { scale: 1, size: { width: 900, height: 200 }, position: { x: 0, y: 1000 }, monitor: { position: { x: 0, y: 950 }, size: { width: 1920, height: 300 } } }, top: 950, cap: 300 },
    { name: 'tall enough already', screen: { scale: 1, size: { width: 900, height: 2000 }, position: { x: 0, y: 0 }, monitor }, none: true },
    { name: 'a refusal hints', screen: { scale: 1, size: { width: 900, height: 200 }, position: { x: 0, y: 0 }, monitor, refuse: { setSize: 'The window cannot change size.' } }, refused: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const shell = await open({ context: 'app', clock: true, screen: c.screen });
      await click('settingsBtn');
      await page.clock.runFor(500);
      const grown = await shell.screen();
      const sets = (await shell.operations()).filter((o) => o.name === 'window.setSize' || o.name === 'window.setPosition');
      if (c.refused) {
        await page.waitForFunction(() => /^Could not make the window taller for Settings \(The window cannot change size\.\)/.test(document.getElementById('hint').textContent));
        problems = [];
      } else if (c.none) {
        assert.deepEqual(sets, []);
      } else {
        const cardHeight = await page.$eval('#settingsCard', (n) => Math.ceil(n.scrollHeight));
        assert.equal(grown.size.height, Math.min(cardHeight + 40, c.cap || Infinity) * c.screen.scale);
        const bottom = c.screen.monitor.position.y + c.screen.monitor.size.height;
        if (c.moves) assert.ok(grown.position.y < c.screen.position.y && grown.position.y + grown.size.height <= bottom);
        if (c.top !== undefined) assert.equal(grown.position.y, c.top);
        if (c.moves === false) assert.deepEqual(grown.position, c.screen.position);
        await page.keyboard.press('Escape');
        await page.clock.runFor(10);
        const back = await shell.screen();
        assert.deepEqual([back.size, back.position], [c.screen.size, c.screen.position]);
      }
      await page.close();
      page = null;
    });
  }
});

// The window grows for the card as it is when Settings open; choosing a
// provider with a key or address row makes the card taller afterwards.
test('Settings grow again for a taller provider, and Save and Cancel stay in view', async () => {
  const monitor = { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 } };
  const shell = await open({ context: 'app', clock: true, screen: { scale: 1, size: { width: 900, height: 200 }, position: { x: 0, y: 100 }, monitor } });
  await click('settingsBtn');
  await page.clock.runFor(500);
  assert.equal(await page.inputValue('#providerSelect'), 'follow');
  const short = (await shell.screen()).size.height;
  await page.selectOption('#providerSelect', 'azure');
  const tall = await page.$eval('#settingsCard', (n) => Math.ceil(n.scrollHeight));
  assert.ok(tall + 40 > short, 'the card grew past the window');
  await page.waitForFunction((want) => window.__fakeShell.screen().size.height === want, tall + 40);

  // The page is only as tall as the browser's viewport here (320 px), far
  // shorter than the card: the buttons must still be on screen.
  for (const id of ['settingsSave', 'settingsCancel']) {
    const box = await page.locator(`#${id}`).boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 320, `${id} is in view (${JSON.stringify(box)})`);
  }
  await page.click('#settingsCancel');
  assert.equal(await page.isVisible('#settings'), false);
});

// Rectangles of what shows: the waiting box, the hint and the strip's buttons.
const boxes = () =>
  page.evaluate(() => {
    const visible = (n) => n && !n.hidden && getComputedStyle(n).display !== 'none' && n.getClientRects().length > 0;
    const rect = (n) => {
      const r = n.getBoundingClientRect();
      return { id: n.id, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    return {
      messages: ['waiting', 'hint'].map((id) => document.getElementById(id)).filter(visible).map(rect),
      buttons: Array.from(document.querySelectorAll('#bar button')).filter(visible).map(rect),
      height: window.innerHeight,
    };
  });
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

test('a lost relay greys the stale captions; messages never cover each other or the buttons', async () => {
  await open({ clock: true, answers: { overlay_rooms: { value: [{ room: 'room-gone-0001', pin: '', state: 'live', presenter: true, port: 9, local: true }] } } });
  let relaySocket;
  await page.routeWebSocket(/\/ws\//, (ws) => {
    relaySocket = ws;
    ws.send(JSON.stringify({ t: 'meta', state: 'live', title: 'Weekly' }));
    ws.send(JSON.stringify({ t: 'bubble', id: 'a', speaker: '1', text: 'The numbers are up this week' }));
  });
  await click('startBtn');
  await waitLines(['The numbers are up this week']);
  const grey = () => page.evaluate(() => Number(getComputedStyle(document.getElementById('captions')).opacity));
  assert.equal(await grey(), 1);
  relaySocket.close();
  await page.waitForFunction(() => /^Lost Harlowmere/.test(document.getElementById('waitingText').textContent));
  assert.deepEqual(await lines(), ['The numbers are up this week'], 'the captions stay until they time out');
  assert.ok((await grey()) < 1, 'the stale captions are greyed');
  assert.equal(await shown('hint'), true, 'the load hint still shows beside the lost box');

  for (const width of [900, 480, 360]) {
    await page.setViewportSize({ width, height: 220 });
    const { messages, buttons } = await boxes();
    assert.equal(messages.length, 2, `${width} px`);
    assert.ok(!overlaps(messages[0], messages[1]), `${width} px: the hint covers the waiting box: ${JSON.stringify(messages)}`);
    for (const m of messages) {
      for (const b of buttons) assert.ok(!overlaps(m, b), `${width} px: ${m.id} covers a button: ${JSON.stringify([m, b])}`);
    }
    if (width === 360) await screenshot(page, 'overlay-lost-narrow');
  }
  await page.setViewportSize({ width: 900, height: 320 });
  await page.clock.runFor(2100);
  await page.waitForFunction(() => document.getElementById('captions').classList.contains('stale') === false);
});

test('an error shows once, in the waiting box while listening', async () => {
  await open({ context: 'browser', stored: withKey });
  await click('startBtn');
  await page.waitForFunction(() => !document.documentElement.classList.contains('idle'));
  await page.evaluate(() => window.__stubs.SonioxClient.onError(new Error('Soniox says the quota is used up.')));
  await waitText('statusText', 'Error');
  const places = await page.evaluate(() =>
    ['hint', 'waitingText', 'statusText'].filter((id) => {
      const n = document.getElementById(id);
      return n.textContent === 'Soniox says the quota is used up.' && n.closest('[hidden]') === null;
    }),
  );
  assert.deepEqual(places, ['waitingText']);
  await click('startBtn');
});

test('idle look in the app', async () => {
  await open({ context: 'app' });
  await screenshot(page, 'overlay-idle');
});
