'use strict';

// The setup panel in Chromium under the shell's page policy, with a fake
// page bridge (fake-shell.js) answering the commands and a real harlowmere
// serving /health and /abbr/. Playwright's clock drives the page's timers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');
const jsQR = require('jsqr');
const { launchBrowser, serveFiles, startServices, screenshot, PAGE_POLICY, ARTIFACTS } = require('./harness.js');
const { installFakeShell } = require('./fake-shell.js');

const UI_DIR = path.resolve(__dirname, '..', '..', 'ui');
const T0 = new Date('2026-03-02T09:00:00Z').getTime();
const HOSTILE = '<img src=x onerror="window.__pwned=1"> "quoted" & \'single\'';

let services;
let server;
let browser;
let page;
let shell;
let errors;
let nativeDialogs;

test.before(async () => {
  services = await startServices();
  server = await serveFiles(UI_DIR, { policy: PAGE_POLICY });
  // A fixed zone, so the clock times the page shows are known.
  browser = await launchBrowser({ viewport: { width: 760, height: 760 }, deviceScaleFactor: 1, timezoneId: 'UTC' });
});

test.after(async () => {
  await browser.close();
  await server.close();
  await services.stop();
});

test.afterEach(async () => {
  assert.deepEqual(errors, []);
  assert.deepEqual(nativeDialogs, [], 'the page must use its own dialog');
  const pwned = await page.evaluate(() => window.__pwned);
  assert.equal(pwned, undefined, 'an outside value ran as markup');
  await page.close();
});

function engineStatus(port, folder, extra = {}) {
  return { installed: false, run: 'stopped', listening: false, port, dev: false, folder, runsHere: true, ...extra };
}
const APPLE_ONLY = (name) => `${name} needs a Mac with Apple silicon; it cannot run on this computer.`;
// The four engines as the shell answers them on a Linux x86_64 machine.
function onLinux(s) {
  Object.assign(s.mac, { appleSilicon: false, vibevoiceOk: false, phononOk: false });
  Object.assign(s.vibevoice, { runsHere: false, whyNot: APPLE_ONLY('VibeVoice') });
  Object.assign(s.phonon, { runsHere: false, whyNot: APPLE_ONLY('Phonon') });
}
const idleSlot = () => ({ running: false, step: '', index: 0, of: 0, message: '', error: null, done: false });

// A status as the shell answers it on a roomy machine, with the services
// being the real ones of this test run.
function makeStatus(change = () => {}) {
  const s = {
    version: '0.1.0',
    site: 'https://ostrovel.example/',
    services: { on: true, port: services.port, lan: false, error: null, base: services.base },
    glossary: '/data/glossary.json',
    engine: engineStatus(8765, '/data/engine'),
    install: idleSlot(),
    voz: engineStatus(8768, '/data/voz', { engines: [] }),
    vozInstall: idleSlot(),
    vibevoice: engineStatus(8769, '/data/vibevoice'),
    vibevoiceInstall: idleSlot(),
    phonon: engineStatus(8770, '/data/phonon'),
    phononInstall: idleSlot(),
    mac: {
      os: '14.5',
      arch: 'aarch64',
      chip: 'Apple M2',
      appleSilicon: true,
      memoryGb: 32,
      freeDiskGb: 200,
      engineOk: true,
      vibevoiceOk: true,
      vibevoiceMinMemoryGb: 16,
      phononOk: true,
      phononMinMemoryGb: 8,
    },
    loginItem: false,
  };
  change(s);
  return s;
}

// Opens the panel with the clock paused at T0: only clock.runFor moves the
// page's timers (the refresh tick, the phone poll, delayed fake answers).
async function openPanel(answers = {}, { clipboard = 'works' } = {}) {
  page = await browser.context.newPage();
  errors = [];
  nativeDialogs = [];
  page.on('pageerror', (error) => errors.push(error));
  page.on('console', (msg) => {
    // A policy refusal is only a console message.
    if (/Content Security Policy/.test(msg.text())) errors.push(msg.text());
  });
  // The default services address is never reached: that port may be anyone's.
  await page.route('http://127.0.0.1:8780/**', (route) => route.abort());
  page.on('dialog', (dialog) => {
    nativeDialogs.push(dialog.message());
    dialog.dismiss();
  });
  await page.clock.install({ time: T0 });
  // Far enough ahead that no loaded machine has passed it before the pause.
  await page.clock.pauseAt(T0 + 60_000);
  await page.addInitScript((mode) => {
    window.__copied = [];
    window.__clipboard = mode;
    navigator.clipboard.writeText = async (text) => {
      if (window.__clipboard !== 'works') throw new DOMException('Write permission denied.', 'NotAllowedError');
      window.__copied.push(text);
    };
    window.__visibility = 'visible';
    Object.defineProperty(document, 'visibilityState', { get: () => window.__visibility });
  }, clipboard);
  shell = await installFakeShell(page, { label: 'panel', answers: { status: { value: makeStatus() }, ...answers } });
  await page.goto(`${server.base}/index.html`);
  // The first status has been asked for and the starting badges drawn.
  await page.waitForFunction(() => window.__fakeShell.calls.length > 0);
  const first = answers.status;
  if (!first || (!Array.isArray(first) && !first.delayMs && !('reject' in first))) {
    await page.waitForFunction(() => window.__fakeShell.settled.status === 1);
  }
}

// What a reader sees of one step.
function readStep(key) {
  return page.evaluate((k) => {
    const li = document.getElementById(`s-${k}`);
    const state = ['pass', 'warn', 'fail', 'busy'].find((c) => li.classList.contains(c)) || '';
    const fill = li.querySelector('.progress .fill');
    return {
      state,
      badge: li.querySelector('.badge').textContent,
      msg: li.querySelector('.msg').textContent,
      buttons: [...li.querySelectorAll('.buttons button')].filter((b) => !b.closest('[hidden]')).map((b) => b.textContent),
      bar: fill ? fill.style.width : null,
      line: li.querySelector('.progress-line') ? li.querySelector('.progress-line').textContent : null,
      result: li.querySelector('.result') && !li.querySelector('.result').hidden ? li.querySelector('.result').textContent : null,
    };
  }, key);
}

async function setStatusAndTick(status) {
  await shell.answer('status', { value: status });
  const before = await shell.settled('status');
  await page.clock.runFor(4000);
  await page.waitForFunction((n) => (window.__fakeShell.settled.status || 0) > n, before);
}

const click = (stepKey, label) =>
  page.locator(`#s-${stepKey} button`, { hasText: label }).first().click();
const dialogText = () => page.evaluate(() => (document.getElementById('dialog').hidden ? null : document.getElementById('dialog-text').textContent));
const answerDialog = (ok) => page.click(ok ? '#dialog-ok' : '#dialog-cancel');

const ENGINE_BUTTONS = ['Test it with a spoken sentence', 'Show the log', 'Show the folder', 'Remove it'];

const ENGINE_CASES = [
  {
    name: 'install running: the bar and the step line, no buttons',
    key: 'engine',
    change: (s) => {
      s.install = { ...idleSlot(), running: true, step: 'packages', index: 3, of: 9, message: 'Fetching <b>torch</b>' };
    },
    want: {
      state: 'busy',
      badge: 'working',
      msg: /^Installing Parakeet \(the speech engine\) into \/data\/engine\. This downloads about 5 GB/,
      buttons: ['Cancel'],
      bar: '33%',
      line: 'Step 3 of 9: Fetching <b>torch</b>',
    },
  },
  {
    name: 'install running without a step count uses the default count',
    key: 'voz',
    change: (s) => {
      s.vozInstall = { ...idleSlot(), running: true, index: 2, of: 0, message: 'Starting' };
    },
    want: { state: 'busy', buttons: ['Cancel'], bar: '40%', line: 'Step 2 of 5: Starting', msg: /^Installing into \/data\/voz\./ },
  },
  {
    name: 'install running offers to cancel it',
    key: 'phonon',
    change: (s) => {
      s.phononInstall = { ...idleSlot(), running: true, index: 2, of: 6, message: 'Downloading uv' };
    },
    want: { state: 'busy', buttons: ['Cancel'], line: 'Step 2 of 6: Downloading uv' },
  },
  {
    name: 'an install being cancelled says so at once, also to a panel that did not press Cancel',
    key: 'engine',
    change: (s) => {
      s.install = { ...idleSlot(), running: true, step: 'packages-speakers', index: 6, of: 9, message: 'Cancelling' };
    },
    want: {
      state: 'busy',
      msg: /^Cancelling the install: its tools are being stopped\. What was here before stays as it was, and the models downloaded so far are kept/,
      buttons: ['Cancelling...'],
      line: 'Step 6 of 9: Cancelling',
    },
  },
  {
    name: 'a removal still deleting: busy, nothing offered',
    key: 'engine',
    change: (s) => {
      Object.assign(s.engine, { installed: false, removing: true });
    },
    want: {
      state: 'busy',
      msg: 'Removing: deleting what was in /data/engine. This can take a minute; everything else works meanwhile.',
      buttons: [],
    },
  },
  {
    name: 'a removal that could not delete everything says what is left',
    key: 'engine',
    change: (s) => {
      s.engine.removeError = 'Could not delete all of /data/.engine.removing-x (Permission denied). Delete that folder to free the space it takes.';
    },
    want: {
      state: 'warn',
      msg: /^Not installed\..* Could not delete all of \/data\/\.engine\.removing-x \(Permission denied\)\. Delete that folder to free the space it takes\.$/,
      buttons: ['Install Parakeet'],
    },
  },
  {
    name: 'install error offers to try again',
    key: 'phonon',
    change: (s) => {
      s.phononInstall = { ...idleSlot(), error: 'The download failed: connection reset. Check the network and try again.' };
    },
    want: {
      state: 'fail',
      badge: 'fix',
      msg: 'The install stopped: The download failed: connection reset. Check the network and try again.',
      buttons: ['Try again'],
    },
  },
  {
    name: 'the speech engine where it cannot run: the shell\'s sentence, nothing offered',
    key: 'engine',
    change: (s) => {
      Object.assign(s.engine, { runsHere: false, whyNot: 'Parakeet needs a 64-bit processor; it cannot run on this computer.' });
    },
    want: {
      state: '',
      badge: 'not here',
      msg: 'Parakeet needs a 64-bit processor; it cannot run on this computer. Pick a cloud speech service in Harlowmere, Settings, Transcriber.',
      buttons: [],
    },
  },
  {
    name: 'Phonon on Linux: one plain sentence and no install, even after a failed install',
    key: 'phonon',
    change: (s) => {
      onLinux(s);
      s.phononInstall = { ...idleSlot(), error: 'The install stopped.' };
    },
    want: { state: '', badge: 'not here', msg: APPLE_ONLY('Phonon'), buttons: [] },
  },
  {
    name: 'VibeVoice on Linux, even with a copy started by hand',
    key: 'vibevoice',
    change: (s) => {
      onLinux(s);
      s.vibevoice.listening = true;
    },
    want: { state: '', badge: 'not here', msg: APPLE_ONLY('VibeVoice'), buttons: [] },
  },
  {
    name: 'Vaz + Iru on Linux runs and is offered',
    key: 'voz',
    change: onLinux,
    want: { state: '', badge: 'optional', buttons: ['Install'], msg: /^Not installed\. Choose one or both/ },
  },
  {
    name: 'not installed but started by hand: the speech engine still offers its install',
    key: 'engine',
    change: (s) => {
      s.engine.listening = true;
    },
    want: { state: 'warn', msg: /^An engine is already running here \(started by hand\)/, buttons: ['Install Parakeet'] },
  },
  {
    name: 'not installed but started by hand: a service offers nothing',
    key: 'vibevoice',
    change: (s) => {
      s.vibevoice.listening = true;
    },
    want: {
      state: 'warn',
      msg: 'A VibeVoice service is already running here (started by hand). Harlowmere can use it as it is.',
      buttons: [],
    },
  },
  {
    name: 'not installed reads as optional, not as a warning',
    key: 'phonon',
    want: {
      state: '',
      badge: 'optional',
      msg: /^Not installed\. It transcribes recordings you load .* Kept in \/data\/phonon; Remove it here deletes it again\.$/,
      buttons: ['Install Phonon'],
    },
  },
  {
    name: 'a copy made for a Mac in the folder: not installed here, and an install replaces it',
    key: 'engine',
    change: (s) => {
      onLinux(s);
      s.engine.otherRuntime = 'mlx';
    },
    want: {
      state: '',
      badge: 'optional',
      msg: /^Not installed\. .*\. The folder holds a copy made for another kind of computer \(a Mac with Apple silicon\), which cannot run on this one; installing replaces it\.$/,
      buttons: ['Install Parakeet'],
    },
  },
  {
    name: 'a copy of a runtime the page does not know, with an engine started by hand',
    key: 'engine',
    change: (s) => {
      Object.assign(s.engine, { otherRuntime: 'cuda', listening: true });
    },
    want: {
      state: 'warn',
      msg: /\(started by hand\)\..* The folder holds a copy made for another kind of computer, which cannot run on this one; installing replaces it\.$/,
      buttons: ['Install Parakeet'],
    },
  },
  {
    name: 'ready',
    key: 'engine',
    change: (s) => {
      Object.assign(s.engine, { installed: true, run: 'ready', listening: true });
    },
    want: { state: 'pass', badge: 'ok', msg: 'Running: ws://127.0.0.1:8765/asr', buttons: ['Stop', ...ENGINE_BUTTONS] },
  },
  {
    name: 'starting',
    key: 'vibevoice',
    change: (s) => {
      Object.assign(s.vibevoice, { installed: true, run: 'starting' });
    },
    want: { state: 'busy', msg: 'Starting.', buttons: ['Stop', ...ENGINE_BUTTONS] },
  },
  {
    name: 'installed and started elsewhere',
    key: 'phonon',
    change: (s) => {
      Object.assign(s.phonon, { installed: true, listening: true });
    },
    want: { state: 'pass', msg: 'A Phonon service started elsewhere is running at http://127.0.0.1:8770.', buttons: ENGINE_BUTTONS },
  },
  {
    name: 'installed and stopped',
    key: 'engine',
    change: (s) => {
      s.engine.installed = true;
    },
    want: { state: 'warn', msg: 'Installed, not running.', buttons: ['Start', ...ENGINE_BUTTONS] },
  },
  {
    name: 'ended by itself: its last line, and Start again',
    key: 'voz',
    change: (s) => {
      Object.assign(s.voz, { installed: true, engines: ['granite'], last: 'Granite could not load its model.' });
    },
    want: {
      state: 'fail',
      msg: 'Granite stopped by itself: Granite could not load its model.',
      buttons: ['Start', 'Test it with a spoken sentence', 'Add Vaz + Iru', 'Show the log', 'Show the folder', 'Remove it'],
    },
  },
  {
    name: 'ended by itself without a line',
    key: 'phonon',
    change: (s) => {
      Object.assign(s.phonon, { installed: true, last: '' });
    },
    want: { state: 'fail', msg: 'Phonon stopped by itself without saying why. Press Start to try again.', buttons: ['Start', ...ENGINE_BUTTONS] },
  },
  {
    name: 'a development copy keeps its folder and cannot be removed here',
    key: 'vibevoice',
    change: (s) => {
      Object.assign(s.vibevoice, { installed: true, run: 'ready', listening: true, dev: true });
    },
    want: {
      state: 'pass',
      msg: 'Running (a development copy) at http://127.0.0.1:8769. The model loads when the first file arrives.',
      buttons: ['Stop', 'Test it with a spoken sentence', 'Show the log'],
    },
  },
  {
    name: 'VibeVoice running on a computer below its memory minimum warns',
    key: 'vibevoice',
    change: (s) => {
      Object.assign(s.vibevoice, { installed: true, run: 'ready', listening: true });
      s.mac.memoryGb = 8;
    },
    want: {
      state: 'warn',
      msg: /^Running at http:\/\/127\.0\.0\.1:8769\. The model loads when the first file arrives\. This computer has 8 GB of memory and VibeVoice needs about 9 GB/,
    },
  },
  {
    name: 'Vaz + Iru with both models: one test each',
    key: 'voz',
    change: (s) => {
      Object.assign(s.voz, { installed: true, engines: ['voz', 'granite'] });
    },
    want: {
      state: 'warn',
      msg: 'Vaz + Iru and Granite: installed, not running.',
      buttons: ['Start', 'Test Vaz + Iru', 'Test Granite', 'Show the log', 'Show the folder', 'Remove it'],
    },
  },
  {
    name: 'Vaz + Iru alone offers to add Granite',
    key: 'voz',
    change: (s) => {
      Object.assign(s.voz, { installed: true, run: 'ready', listening: true, engines: ['voz'] });
    },
    want: {
      state: 'pass',
      msg: 'Vaz + Iru: running at http://127.0.0.1:8768. The models load when the first file arrives.',
      buttons: ['Stop', 'Test it with a spoken sentence', 'Add Granite', 'Show the log', 'Show the folder', 'Remove it'],
    },
  },
];

// One page for the whole table: each case is a new status and one tick.
test('engine steps: state, badge, message and buttons from the status', async () => {
  await openPanel();
  for (const c of ENGINE_CASES) {
    await setStatusAndTick(makeStatus(c.change));
    const got = await readStep(c.key);
    for (const [field, want] of Object.entries(c.want)) {
      if (want instanceof RegExp) assert.match(got[field], want, `${c.name}: ${field}`);
      else assert.deepEqual(got[field], want, `${c.name}: ${field}`);
    }
  }
});

test('step 1 names the system and judges memory and disk', async () => {
  await openPanel({
    status: {
      value: makeStatus((s) => {
        Object.assign(s.mac, { os: 'Debian GNU/Linux 12 (bookworm)', chip: '', arch: 'x86_64', memoryGb: 8, freeDiskGb: 9 });
      }),
    },
  });
  const first = await readStep('mac');
  assert.equal(first.state, 'warn');
  assert.equal(
    first.msg,
    'Debian GNU/Linux 12 (bookworm), x86_64, 8 GB of memory, 9 GB free on the disk. The speech engine needs about 8.5 GB of disk space and 8 GB of memory.'
  );
  await setStatusAndTick(makeStatus((s) => Object.assign(s.mac, { os: '', memoryGb: 8, freeDiskGb: 10 })));
  const step = await readStep('mac');
  assert.equal(step.state, 'pass');
  assert.equal(step.msg, 'Linux ?, Apple M2, 8 GB of memory, 10 GB free on the disk. This computer can run the speech engine.');
});

// What the shell says of each engine on this machine, never a fixed verdict.
test('step 1 says which engines run on this computer', async () => {
  await openPanel({
    status: {
      value: makeStatus((s) => {
        onLinux(s);
        Object.assign(s.mac, { os: 'Debian GNU/Linux 12 (bookworm)', chip: 'AMD EPYC 7B13', arch: 'x86_64' });
      }),
    },
  });
  let step = await readStep('mac');
  assert.equal(step.state, 'pass');
  assert.equal(
    step.msg,
    'Debian GNU/Linux 12 (bookworm), AMD EPYC 7B13, 32 GB of memory, 200 GB free on the disk. This computer can run the speech engine. VibeVoice and Phonon cannot run on this computer: their steps below say why, with nothing to install.'
  );

  const why = 'Parakeet needs a 64-bit Intel, AMD or ARM processor (x86_64 or aarch64); it cannot run on this computer.';
  await setStatusAndTick(
    makeStatus((s) => {
      onLinux(s);
      Object.assign(s.engine, { runsHere: false, whyNot: why });
      Object.assign(s.mac, { os: 'Debian GNU/Linux 12 (bookworm)', chip: '', arch: 'riscv64' });
    })
  );
  step = await readStep('mac');
  assert.equal(step.state, 'warn');
  assert.equal(
    step.msg,
    `Debian GNU/Linux 12 (bookworm), riscv64, 32 GB of memory, 200 GB free on the disk. ${why} The services work all the same: use a cloud provider for transcription.`
  );
});

// The heading's claim of accuracy holds only where VibeVoice runs.
test('VibeVoice\'s heading and note weigh this computer only where it runs', async () => {
  const heading = () => page.evaluate(() => document.querySelector('#s-vibevoice h2 small').innerText);
  const note = () => page.evaluate(() => document.querySelector('#s-vibevoice .note').innerText);
  await openPanel();
  assert.equal(
    await heading(),
    "(optional: Microsoft's model for recordings you load, with speaker labels; the most accurate on this computer)"
  );
  assert.match(await note(), /\), so it wants a computer with 16 GB of memory or more\. For recordings/);
  await setStatusAndTick(makeStatus(onLinux));
  assert.equal(await heading(), "(optional: Microsoft's model for recordings you load, with speaker labels)");
  assert.doesNotMatch(await note(), /wants a computer/);
  assert.match(await note(), /minutes\)\. For recordings you load/);
});

// A note that sends the reader to another step names what that step's
// heading names, so the reader finds it there.
test('every "(step N)" follows a name that step N\'s heading holds', async () => {
  await openPanel();
  const refs = await page.evaluate(() => {
    const headings = Array.from(document.querySelectorAll('.step h2'), (h) => h.innerText);
    const found = [];
    for (const m of document.body.innerText.matchAll(/((?:[A-Z][\w-]*(?: \+ | ))+)\(step (\d+)\)/g)) {
      found.push({ name: m[1].trim(), step: Number(m[2]), heading: headings[Number(m[2]) - 1] || '' });
    }
    return found;
  });
  assert.ok(refs.length > 0);
  for (const r of refs) assert.ok(r.heading.includes(r.name), `${r.name} (step ${r.step}): ${r.heading}`);
});

test('Cancel ends a running install and leaves the engine as it was: not installed, no fault', async () => {
  await openPanel({ cancel_install: { value: null } });
  await shell.fire('voz-install', { ...idleSlot(), running: true, step: 'packages', index: 3, of: 5, message: 'npm ci' });
  await click('voz', 'Cancel');
  await page.waitForFunction(() => (window.__fakeShell.settled.cancel_install || 0) === 1);
  assert.deepEqual(await shell.calls('cancel_install'), [{ command: 'cancel_install', args: { engine: 'voz' } }]);
  // Until the install has ended, a second press has nothing to do.
  await shell.fire('voz-install', { ...idleSlot(), running: true, step: 'packages', index: 3, of: 5, message: 'npm ci: killed' });
  let step = await readStep('voz');
  assert.deepEqual(step.buttons, ['Cancelling...']);
  assert.equal(await page.locator('#s-voz button', { hasText: 'Cancelling...' }).isDisabled(), true);

  // The shell ends a cancelled install in the empty slot.
  await shell.answer('status', { value: makeStatus() });
  await shell.fire('voz-install', idleSlot());
  await page.waitForFunction(() => !document.getElementById('s-voz').classList.contains('busy'));
  step = await readStep('voz');
  await page.locator('#s-voz').screenshot({ path: path.join(ARTIFACTS, 'panel-install-cancelled.png') });
  assert.equal(step.state, '');
  assert.equal(step.badge, 'optional');
  assert.match(step.msg, /^Not installed\. Choose one or both/);
  assert.deepEqual(step.buttons, ['Install']);

  // A refused cancel is told, and the button comes back.
  await shell.answer('cancel_install', { reject: 'There is no such engine to cancel.' });
  await shell.fire('phonon-install', { ...idleSlot(), running: true, index: 1, of: 6, message: 'Starting' });
  await click('phonon', 'Cancel');
  await page.waitForFunction(() => !document.getElementById('dialog').hidden);
  assert.equal(await dialogText(), 'There is no such engine to cancel.');
  await answerDialog(true);
  assert.deepEqual((await readStep('phonon')).buttons, ['Cancel']);
});

// An install that cannot reach the network fails within milliseconds: the
// press must still be seen to have done something.
test('Try again stays working until the attempt has ended, then says when it tried', async () => {
  const offline =
    'Getting the installer (uv) failed: this computer could not reach the server it downloads from. Check that it is online, then press Try again.';
  const failedSlot = { ...idleSlot(), step: 'uv', index: 1, of: 9, message: 'Getting the installer (uv)', error: offline };
  const failed = makeStatus((s) => (s.install = failedSlot));
  await openPanel({ status: { value: failed }, install_engine: { value: null } });
  assert.equal((await readStep('engine')).msg, `The install stopped: ${offline}`);

  const tryAgain = async (label) => {
    const refreshes = await shell.settled('status');
    await click('engine', label);
    // Working at once, before the shell has said a word, and nothing to press.
    await page.waitForFunction(() => document.getElementById('s-engine').classList.contains('busy'));
    assert.deepEqual((await readStep('engine')).buttons, []);
    await shell.fire('engine-install', { ...failedSlot, running: true, error: null });
    await shell.fire('engine-install', failedSlot);
    await page.waitForFunction((n) => (window.__fakeShell.settled.status || 0) > n, refreshes);
    // The attempt has ended, and the step still shows it working for a moment.
    const working = await readStep('engine');
    await page.locator('#s-engine').screenshot({ path: path.join(ARTIFACTS, 'panel-install-trying.png') });
    assert.equal(working.state, 'busy');
    assert.match(working.msg, /^Installing Parakeet \(the speech engine\) into \/data\/engine\./);
    await page.clock.runFor(1500);
    await page.waitForFunction(() => document.getElementById('s-engine').classList.contains('fail'));
    return readStep('engine');
  };

  // The clock stands at 09:01:00 UTC.
  let step = await tryAgain('Try again');
  await page.locator('#s-engine').screenshot({ path: path.join(ARTIFACTS, 'panel-install-tried-again.png') });
  assert.equal(step.msg, `The install stopped: ${offline} Tried again at 09:01:00.`);
  assert.deepEqual(step.buttons, ['Try again']);
  step = await tryAgain('Try again');
  assert.equal(step.msg, `The install stopped: ${offline} Tried again at 09:01:01.`);

  // A first install that fails was not tried again.
  await setStatusAndTick(makeStatus());
  await shell.answer('status', { value: failed });
  step = await tryAgain('Install Parakeet');
  assert.equal(step.msg, `The install stopped: ${offline}`);
  assert.equal((await shell.calls('install_engine')).length, 3);
});

// The shell answers Start before the engine has run far enough to fail; the
// status read afterwards carries the engine's own sentence.
test('a Start that ends while starting shows the engine\'s sentence until the next start', async () => {
  const sentence =
    "The speech model is missing from the engine's folder, so the engine cannot start: in Setup and Checks, remove Parakeet and install it again (/data/engine/models).";
  const installed = (extra = {}) => makeStatus((s) => Object.assign(s.engine, { installed: true, ...extra }));
  await openPanel({ status: { value: installed() }, start_engine: { value: null } });
  await shell.answer('status', { value: installed({ run: 'starting' }) });
  const refreshes = await shell.settled('status');
  await click('engine', 'Start');
  await page.waitForFunction((n) => (window.__fakeShell.settled.status || 0) > n, refreshes);
  assert.equal((await readStep('engine')).state, 'busy');

  await setStatusAndTick(installed({ last: sentence }));
  const step = await readStep('engine');
  await page.locator('#s-engine').screenshot({ path: path.join(ARTIFACTS, 'panel-engine-ended.png') });
  assert.equal(step.state, 'fail');
  assert.equal(step.msg, `Parakeet stopped by itself: ${sentence}`);
  assert.deepEqual(step.buttons, ['Start', ...ENGINE_BUTTONS]);
  assert.deepEqual(await shell.calls('start_engine'), [{ command: 'start_engine', args: {} }]);

  // The next start runs: the sentence goes with the ending it told of.
  await setStatusAndTick(installed({ run: 'ready', listening: true }));
  assert.equal((await readStep('engine')).msg, 'Running: ws://127.0.0.1:8765/asr');
});

test('step 2 keeps the real services\' answer while they stay as they were, and tells how to set another port', async () => {
  await openPanel();
  // The automatic test after the first refresh reads /health of the real services.
  await page.waitForFunction(() => document.querySelector('#s-services .msg').textContent.startsWith('Answering'));
  const abbr = await (await fetch(`${services.base}/abbr/`)).json();
  assert.ok(abbr.terms.length > 0, 'the glossary template has terms');
  const setPort = `The web app looks at port 8780 first: in Harlowmere, Settings, Services, choose "This computer" and set the port to ${services.port}.`;
  const answer = `Answering. Relay, helper and glossary (${abbr.terms.length} terms) are on. Port ${services.port}, local mode. ${setPort}`;
  assert.equal((await readStep('services')).msg, answer);
  // Refreshes that find the services as they were leave the answer to be read.
  for (let i = 0; i < 5; i++) await setStatusAndTick(makeStatus());
  assert.deepEqual(await readStep('services'), { ...(await readStep('services')), state: 'pass', msg: answer });
  // Once they change (here: phones let in), the step shows what they are now.
  await setStatusAndTick(makeStatus((s) => (s.services.lan = true)));
  const step = await readStep('services');
  assert.equal(step.state, 'pass');
  assert.equal(step.msg, `Running on http://127.0.0.1:${services.port}, and phones on your network can reach it. ${setPort}`);
});

test('step 13 reads the glossary, and warns while the file is broken', async () => {
  await openPanel();
  await click('glossary', 'Test a lookup');
  await page.waitForFunction(() => document.getElementById('s-glossary').classList.contains('pass'));
  assert.match((await readStep('glossary')).msg, /^\d+ terms: .+\.$/);
  const file = path.join(services.dataDir, 'glossary.json');
  const good = fs.readFileSync(file);
  try {
    fs.writeFileSync(file, '{ this is not JSON');
    // A later modification time, so the services read the file again.
    const later = new Date(Date.now() + 5000);
    fs.utimesSync(file, later, later);
    await click('glossary', 'Test a lookup');
    await page.waitForFunction(() => document.getElementById('s-glossary').classList.contains('warn'));
    assert.match((await readStep('glossary')).msg, / The last good terms keep working\.$/);
  } finally {
    fs.writeFileSync(file, good);
  }
});

test('install events redraw one step while running, and refresh the status once when it ends', async () => {
  await openPanel();
  const before = (await shell.calls('status')).length;
  assert.equal(await shell.fire('phonon-install', { ...idleSlot(), running: true, index: 4, of: 6, message: 'Downloading the model' }), 1);
  let step = await readStep('phonon');
  assert.equal(step.state, 'busy');
  assert.equal(step.line, 'Step 4 of 6: Downloading the model');
  assert.equal(step.bar, '67%');
  assert.equal((await shell.calls('status')).length, before, 'a running install needs no status');

  await shell.answer('status', { value: makeStatus((s) => Object.assign(s.phonon, { installed: true })) });
  await shell.fire('phonon-install', { ...idleSlot(), done: true, message: 'Installed', index: 6, of: 6 });
  await page.waitForFunction(() => document.getElementById('s-phonon').classList.contains('warn'));
  assert.equal((await shell.calls('status')).length, before + 1);
  step = await readStep('phonon');
  assert.equal(step.bar, null);
  assert.equal(step.msg, 'Installed, not running.');
});

test('a busy step\'s spinner turns a quarter a second by script, only while the panel is seen', async () => {
  await openPanel();
  await shell.fire('phonon-install', { ...idleSlot(), running: true, index: 1, of: 6, message: 'Starting' });
  const turn = () => page.evaluate(() => document.getElementById('s-phonon').style.getPropertyValue('--spin-turn'));
  // A running CSS animation has the page drawn at the frame rate, not once a step.
  assert.deepEqual(await page.evaluate(() => document.getAnimations().length), 0);
  await page.clock.runFor(1000);
  const first = await turn();
  await page.clock.runFor(1000);
  const second = await turn();
  assert.notEqual(first, '');
  assert.equal((parseInt(second, 10) - parseInt(first, 10) + 360) % 360, 90);

  await page.evaluate(() => {
    window.__visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.clock.runFor(3000);
  assert.equal(await turn(), second, 'a hidden panel does not turn its spinner');
});

test('an install event that arrives while a status call is out wins over its older answer', async () => {
  // The status was read while the install was only starting; its answer comes
  // after the events of the first two steps.
  const starting = makeStatus((s) => {
    s.install = { ...idleSlot(), running: true, of: 9, message: 'Starting' };
  });
  await openPanel({ status: [{ value: makeStatus() }, { value: starting, delayMs: 1000 }] });
  await page.clock.runFor(4000); // the tick sends the slow call
  await shell.fire('engine-install', { ...idleSlot(), running: true, step: 'uv', index: 1, of: 9, message: 'Getting the installer (uv)' });
  await shell.fire('engine-install', { ...idleSlot(), running: true, step: 'files', index: 2, of: 9, message: "Putting the engine's files in place" });
  await page.clock.runFor(1000);
  await page.waitForFunction(() => window.__fakeShell.settled.status === 2);
  const step = await readStep('engine');
  assert.equal(step.line, "Step 2 of 9: Putting the engine's files in place");
  assert.equal(step.state, 'busy');

  // A later answer is newer than every event before it and is taken whole.
  await shell.answer('status', { value: makeStatus((s) => Object.assign(s.engine, { installed: true })) });
  await page.clock.runFor(4000);
  await page.waitForFunction(() => window.__fakeShell.settled.status === 3);
  assert.equal((await readStep('engine')).msg, 'Installed, not running.');
});

test('outside values show as text, never as markup', async () => {
  await openPanel({
    status: {
      value: makeStatus((s) => {
        s.services = { on: false, port: null, lan: false, base: null, error: HOSTILE };
        s.engine.folder = `/data/${HOSTILE}`;
        Object.assign(s.vibevoice, { installed: true });
      }),
    },
    vibevoice_selftest: { value: { ok: true, text: HOSTILE, speakers: ['<b>A</b>'], seconds: 2.25, error: null } },
    engine_log: { value: [] },
  });
  await click('vibevoice', 'Test it with a spoken sentence');
  await page.waitForFunction(() => /Took/.test(document.querySelector('#s-vibevoice .result').textContent));
  assert.equal(
    (await readStep('vibevoice')).result,
    `VibeVoice heard: ${HOSTILE}Speakers: <b>A</b>Took 2.3 s.`
  );
  await page.clock.runFor(4000);
  await page.waitForFunction((t) => document.querySelector('#s-services .msg').textContent.startsWith(t), HOSTILE);
  assert.match((await readStep('engine')).msg, /kept in \/data\/<img src=x onerror="window.__pwned=1"> "quoted" & 'single'; Remove it here/);
  // Only the page's own elements: no image anywhere in the steps but the QR code's.
  assert.equal(await page.evaluate(() => document.querySelectorAll('.steps img:not(#phone-qr), .steps b').length), 0);
});

test('a self-test failure names the error, or what was heard', async () => {
  await openPanel({
    status: { value: makeStatus((s) => Object.assign(s.voz, { installed: true, engines: ['voz', 'granite'] })) },
    voz_selftest: [
      { value: { ok: false, text: 'hello', speakers: [], seconds: 1, error: null } },
      { value: { ok: false, text: '', speakers: [], seconds: 0.5, error: 'Could not reach the Vaz + Iru service: refused.' } },
      { reject: 'The Vaz + Iru service could not start. Look at its log.' },
    ],
  });
  const cases = [
    ['Test Granite', 'Granite did not work: it heard "hello"', 'The Granite test failed. It heard "hello". Show the log for details.'],
    ['Test Vaz + Iru', 'Vaz + Iru did not work: Could not reach the Vaz + Iru service: refused.', 'The Vaz + Iru test failed. Could not reach the Vaz + Iru service: refused. Show the log for details.'],
    ['Test Vaz + Iru', 'Vaz + Iru did not work: The Vaz + Iru service could not start. Look at its log.', null],
  ];
  for (const [label, box, msg] of cases) {
    const refreshes = (await shell.calls('status')).length;
    await click('voz', label);
    await page.waitForFunction((t) => document.querySelector('#s-voz .result').textContent === t, box);
    if (msg) assert.equal((await readStep('voz')).msg, msg);
    // Every test ends with a refresh.
    await page.waitForFunction((n) => window.__fakeShell.calls.filter((c) => c.command === 'status').length > n, refreshes);
  }
  assert.deepEqual((await shell.calls('voz_selftest')).map((c) => c.args), [{ engine: 'granite' }, { engine: 'voz' }, { engine: 'voz' }]);
});

test('the Vaz + Iru boxes choose what to install, and adding Granite asks first', async () => {
  await openPanel({ install_voz: { value: null } });
  await page.uncheck('#s-voz input[data-engine="granite"]');
  // A refresh redraws the step; the choice stays.
  await page.clock.runFor(4000);
  await click('voz', 'Install');
  // The press shows as working for a moment; this shell never starts the
  // install, so the step comes back as it was.
  await page.waitForFunction(() => (window.__fakeShell.settled.install_voz || 0) === 1);
  await page.clock.runFor(1500);
  await page.uncheck('#s-voz input[data-engine="voz"]');
  await click('voz', 'Install');
  assert.equal(await dialogText(), 'Choose Vaz + Iru, Granite, or both.');
  await answerDialog(true);
  assert.deepEqual((await shell.calls('install_voz')).map((c) => c.args), [{ engines: ['voz'] }]);

  await setStatusAndTick(makeStatus((s) => Object.assign(s.voz, { installed: true, engines: ['voz'] })));
  await click('voz', 'Add Granite');
  assert.equal(await dialogText(), 'Add Granite? It downloads about 320 MB. Granite reports nothing to anyone.');
  assert.equal(await page.textContent('#dialog-ok'), 'Add it');
  await answerDialog(true);
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.command === 'install_voz').length === 2);
  assert.deepEqual((await shell.calls('install_voz'))[1].args, { engines: ['granite'] });
});

test('VibeVoice on a small computer asks before installing', async () => {
  await openPanel({
    status: { value: makeStatus((s) => Object.assign(s.mac, { memoryGb: 8 })) },
    install_vibevoice: { value: null },
  });
  await click('vibevoice', 'Install VibeVoice');
  assert.match(await dialogText(), /^Install VibeVoice anyway\? This computer has 8 GB of memory and VibeVoice needs about 9 GB/);
  assert.equal(await page.textContent('#dialog-ok'), 'Install it');
  await answerDialog(false);
  assert.equal((await shell.calls('install_vibevoice')).length, 0);
  await click('vibevoice', 'Install VibeVoice');
  await answerDialog(true);
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === 'install_vibevoice'));
});

test('phones: LAN off sends no test until sharing is turned on', async () => {
  const lanOn = makeStatus((s) => Object.assign(s.services, { lan: true }));
  await openPanel({
    set_lan: { value: { ok: true, error: null } },
    phone_test: { value: { room: 'setup-test-room-0001', urls: [], lan: true } },
    phone_viewers: { value: 0 },
  });
  await click('phones', 'Send a test caption');
  let step = await readStep('phones');
  assert.equal(step.state, 'warn');
  assert.match(step.msg, /^Phones cannot reach the app yet/);
  assert.deepEqual(step.buttons, ['Send a test caption', 'Turn on sharing on my network']);
  assert.equal((await shell.calls('phone_test')).length, 0);

  await shell.answer('status', { value: lanOn });
  await click('phones', 'Turn on sharing on my network');
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === 'phone_test'));
  const order = (await shell.calls()).map((c) => c.command).filter((c) => ['set_lan', 'status', 'phone_test'].includes(c));
  assert.deepEqual(order.slice(-3), ['set_lan', 'status', 'phone_test']);
  assert.deepEqual((await shell.calls('set_lan'))[0].args, { on: true });
  await page.waitForFunction(() => document.querySelector('#s-phones .badge').textContent !== 'testing');
  // No address on the network: nothing a phone could open, so no code.
  step = await readStep('phones');
  assert.equal(step.state, 'warn');
  assert.equal(step.msg, NO_NETWORK_ADDRESS);
  assert.equal(await page.isVisible('#phone-box'), false);
  await page.clock.runFor(6000);
  assert.equal((await shell.calls('phone_viewers')).length, 0, 'no phone can come, so none is counted');
});

const NO_NETWORK_ADDRESS =
  'No network address was found for this computer, so no phone can open the test address. Check that this computer is connected to your network (Wi-Fi or a cable) and has an address on it, then send a test caption again.';

test('phones: a loopback follow address gets a warning and no code', async () => {
  await openPanel({
    status: { value: makeStatus((s) => Object.assign(s.services, { lan: true })) },
    phone_test: [
      { value: { room: 'setup-test-room-0001', urls: ['http://192.168.1.20:8780/follow/setup-test-room-0001'], lan: true } },
      { value: { room: 'setup-test-room-0001', urls: ['http://127.0.0.1:8780/follow/setup-test-room-0001'], lan: true } },
    ],
    phone_viewers: { value: 0 },
  });
  await click('phones', 'Send a test caption');
  await page.waitForFunction(() => document.querySelector('#s-phones .badge').textContent === 'waiting');
  assert.equal(await page.isVisible('#phone-box'), true);
  // The network went away: the relay only knows the loopback address now.
  await click('phones', 'Send a test caption');
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.command === 'phone_test').length === 2);
  await page.waitForFunction(() => document.getElementById('s-phones').classList.contains('warn'));
  assert.equal((await readStep('phones')).msg, NO_NETWORK_ADDRESS);
  assert.equal(await page.isVisible('#phone-box'), false);
  const polled = (await shell.calls('phone_viewers')).length;
  await page.clock.runFor(1500 * 3);
  assert.equal((await shell.calls('phone_viewers')).length, polled, 'the earlier poll stopped');
});

test('phones: an address on a direct link is named as such, with its code', async () => {
  const url = 'http://10.214.7.1:8780/follow/setup-test-room-0001';
  await openPanel({
    status: { value: makeStatus((s) => Object.assign(s.services, { lan: true })) },
    phone_test: { value: { room: 'setup-test-room-0001', urls: [url], lan: true, directLink: true } },
    phone_viewers: { value: 0 },
  });
  await click('phones', 'Send a test caption');
  await page.waitForFunction(() => document.querySelector('#s-phones .badge').textContent === 'waiting');
  const step = await readStep('phones');
  assert.equal(step.state, 'busy');
  assert.equal(
    step.msg,
    "Waiting for a phone to open the address... 10.214.7.1 is this computer's address on a direct link, with no way out to other networks: the phone must be connected to that same link (the same cable or Wi-Fi)."
  );
  assert.equal(await page.textContent('#phone-url'), url);
  assert.equal(await page.isVisible('#phone-qr'), true);
});

test('phones: a follow address on screen is made again after each LAN switch', async () => {
  const lanOn = makeStatus((s) => Object.assign(s.services, { lan: true }));
  const lanOff = makeStatus((s) => Object.assign(s.services, { lan: false }));
  const first = 'http://192.168.1.20:8780/follow/setup-test-room-0001';
  const second = 'http://10.0.0.5:8780/follow/setup-test-room-0001';
  await openPanel({
    status: { value: lanOn },
    set_lan: { value: { ok: true, error: null } },
    phone_test: [
      { value: { room: 'setup-test-room-0001', urls: [first], lan: true } },
      { value: { room: 'setup-test-room-0001', urls: [second], lan: true } },
    ],
    phone_viewers: { value: 0 },
  });
  await click('phones', 'Send a test caption');
  await page.waitForFunction(() => document.querySelector('#s-phones .badge').textContent === 'waiting');
  assert.equal(await page.textContent('#phone-url'), first);

  // The services restarted behind the address: the page asks for it again.
  await page.click('#lan-box');
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.command === 'phone_test').length === 2);
  await page.waitForFunction((url) => document.getElementById('phone-url').textContent === url, second);
  assert.deepEqual(await page.evaluate(() => window.__fakeShell.calls.filter((c) => c.command === 'phone_test' || c.command === 'set_lan').map((c) => c.command)), ['phone_test', 'set_lan', 'phone_test']);

  // Switched off, the address would lead nowhere: it goes, and the step says why.
  await shell.answer('status', { value: lanOff });
  await page.click('#lan-box');
  await page.waitForFunction(() => document.getElementById('phone-box').hidden);
  assert.match((await readStep('phones')).msg, /^Phones cannot reach the app yet/);
  assert.equal((await shell.calls('phone_test')).length, 2);
});

test('phones: the poll counts phones, stops at the first, and a second test leaves one poll', async () => {
  const url = 'http://192.168.1.20:8780/follow/setup-test-room-0001';
  await openPanel({
    status: { value: makeStatus((s) => Object.assign(s.services, { lan: true })) },
    phone_test: { value: { room: 'setup-test-room-0001', urls: [url, 'http://10.0.0.5:8780/follow/setup-test-room-0001'], lan: true } },
    phone_viewers: { value: 0 },
  });
  const viewerCalls = async () => (await shell.calls('phone_viewers')).length;
  await click('phones', 'Send a test caption');
  await page.waitForFunction(() => document.querySelector('#s-phones .badge').textContent === 'waiting');
  await click('phones', 'Send a test caption');
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.command === 'phone_test').length === 2);
  await page.waitForFunction(() => document.querySelector('#s-phones .badge').textContent === 'waiting');
  await page.clock.runFor(1500 * 4);
  assert.equal(await viewerCalls(), 4, 'one poll every 1500 ms');
  assert.equal(await page.textContent('#phone-count'), 'No phone connected yet.');
  // A closed panel asks nothing; shown again, it goes on waiting.
  await page.evaluate(() => {
    window.__visibility = 'hidden';
  });
  await page.clock.runFor(1500 * 4);
  assert.equal(await viewerCalls(), 4, 'no poll while hidden');
  await page.evaluate(() => {
    window.__visibility = 'visible';
  });
  await page.clock.runFor(1500);
  assert.equal(await viewerCalls(), 5, 'the poll goes on once shown');

  // The QR code, read back from the screen, holds the address.
  assert.equal(await page.textContent('#phone-url'), url);
  const png = PNG.sync.read(await page.locator('.qr-square').screenshot());
  const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  assert.ok(code, 'a QR code was found');
  assert.equal(code.data, url);
  const box = await page.locator('#phone-qr').boundingBox();
  assert.deepEqual([box.width, box.height], [160, 160]);

  await shell.answer('phone_viewers', { value: 2 });
  await page.clock.runFor(1500);
  await page.waitForFunction(() => document.getElementById('s-phones').classList.contains('pass'));
  assert.equal(await page.textContent('#phone-count'), '2 phones connected.');
  assert.equal((await readStep('phones')).msg, '2 phones connected and the test caption was sent. Following along works.');
  const stopped = await viewerCalls();
  await page.clock.runFor(1500 * 3);
  assert.equal(await viewerCalls(), stopped, 'the poll stopped');

  await shell.answer('phone_viewers', { value: 1 });
  await click('phones', 'Send a test caption');
  await page.waitForFunction(() => document.querySelector('#s-phones .badge').textContent === 'waiting');
  await page.clock.runFor(1500);
  await page.waitForFunction(() => document.getElementById('s-phones').classList.contains('pass'));
  assert.equal((await readStep('phones')).msg, '1 phone connected and the test caption was sent. Following along works.');
  await screenshot(page, 'panel-phones');
});

// Runs `text` as typed into an interactive bash (history expansion on) after
// another command, with a `claude` that prints its arguments.
function runInTerminal(text) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'harlowmere-claude-'));
  try {
    fs.writeFileSync(path.join(dir, 'claude'), '#!/bin/sh\nprintf "%s\\0" "$@" > "$CLAUDE_ARGS"\n', { mode: 0o755 });
    const out = path.join(dir, 'args');
    execFileSync('/bin/bash', ['--norc', '--noprofile', '-i'], {
      input: `echo earlier command\n${text}\nexit\n`,
      env: { PATH: `${dir}:/usr/bin:/bin`, HOME: dir, CLAUDE_ARGS: out, TERM: 'dumb' },
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    return fs.existsSync(out) ? fs.readFileSync(out, 'utf8').split('\0').slice(0, -1) : null;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('assistants: the copied command gives back the exact path and folder in a terminal', async () => {
  const names = ['Calls!2024', 'a!!b', 'say "hi"', "it's", '$HOME/x', 'back`tick`', 'back\\slash', '-leading'];
  const mcp = '/opt/Harlowmere Local!/harlowmere-mcp';
  await openPanel({ mcp_info: { value: { path: mcp, folderHint: '/data' } } });
  for (const folder of names) {
    await page.fill('#claude-folder', folder);
    await click('claude', 'Copy the Claude Code command');
    await page.waitForFunction((n) => window.__copied.length === n, names.indexOf(folder) + 1);
    const text = (await page.evaluate(() => window.__copied)).at(-1);
    assert.deepEqual(runInTerminal(text), ['mcp', 'add', 'harlowmere', '--', mcp, '--folder', folder], folder);
  }
  assert.equal((await readStep('claude')).msg, 'Copied. Paste it into Terminal.');

  await click('claude', 'Copy the Claude Desktop settings');
  await page.waitForFunction(() => window.__copied.length === 9);
  const json = (await page.evaluate(() => window.__copied)).at(-1);
  assert.deepEqual(JSON.parse(json), { mcpServers: { harlowmere: { command: mcp, args: ['--folder', names.at(-1)] } } });
  assert.match(json, /^\{\n {2}"mcpServers"/);
});

test('assistants: an empty field or a missing program never touches the clipboard; a refusing one fills the box', async () => {
  await openPanel({ mcp_info: [{ value: { path: null, folderHint: '/data' } }, { value: { path: '/opt/hm/harlowmere-mcp', folderHint: '/data' } }] }, { clipboard: 'refuses' });
  await click('claude', 'Copy the Claude Code command');
  await page.waitForFunction(() => document.getElementById('s-claude').classList.contains('warn'));
  assert.match((await readStep('claude')).msg, /^The assistant connector is not part of this build of the app\.Build it with scripts\/build/);

  await page.fill('#claude-folder', '   ');
  await click('claude', 'Copy the Claude Code command');
  await page.waitForFunction(() => /^Type the folder/.test(document.querySelector('#s-claude .msg').textContent));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'claude-folder');

  await page.fill('#claude-folder', '/home/me/Calls');
  await click('claude', 'Copy the Claude Desktop settings');
  await page.waitForFunction(() => !document.getElementById('claude-copy').hidden);
  const box = await page.evaluate(() => {
    const el = document.getElementById('claude-copy-text');
    return { value: el.value, readOnly: el.readOnly, selected: el.selectionEnd - el.selectionStart === el.value.length };
  });
  assert.deepEqual(JSON.parse(box.value).mcpServers.harlowmere.args, ['--folder', '/home/me/Calls']);
  assert.equal(box.readOnly, true);
  assert.equal(box.selected, true);
  assert.equal(await page.inputValue('#claude-folder'), '/home/me/Calls');
  assert.deepEqual(await page.evaluate(() => window.__copied), []);
});

test('at most one status call in flight; an action meanwhile gives one refresh after it; nothing polls while hidden', async () => {
  await openPanel({ status: { value: makeStatus(), delayMs: 5000 }, set_lan: { value: { ok: true, error: null } } });
  const count = async () => (await shell.calls('status')).length;
  assert.equal(await count(), 1);
  await page.clock.runFor(4000); // the tick finds the first call running
  assert.equal(await count(), 1);
  await page.click('#lan-box'); // set_lan, then a refresh while the first runs
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === 'set_lan'));
  assert.equal(await count(), 1);
  await page.clock.runFor(1000); // the first ends at 5 s: the asked refresh starts
  await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.command === 'status').length === 2);
  await page.clock.runFor(4000); // the tick at 8 s is skipped
  assert.equal(await count(), 2);
  await page.clock.runFor(3000); // the second ends at 10 s, the tick at 12 s runs
  assert.equal(await count(), 3);
  assert.equal(await shell.maxInFlight('status'), 1);

  await page.clock.runFor(5000);
  await page.evaluate(() => {
    window.__visibility = 'hidden';
  });
  const hidden = await count();
  await page.clock.runFor(20000);
  assert.equal(await count(), hidden);
});

test('a refresh that brings nothing new leaves the page untouched and the focus where it was; a change is drawn', async () => {
  const installed = (s) => Object.assign(s.engine, { installed: true });
  await openPanel({ status: { value: makeStatus(installed) } });
  // The first tick replaces the services' check with what the status says.
  await setStatusAndTick(makeStatus(installed));
  await page.evaluate(() => {
    window.__writes = 0;
    new MutationObserver((records) => {
      window.__writes += records.length;
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await page.locator('#s-engine button', { hasText: 'Start' }).focus();
  await setStatusAndTick(makeStatus(installed));
  assert.equal(await page.evaluate(() => window.__writes), 0);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Start');
  assert.equal(await page.evaluate(() => document.activeElement.isConnected), true);

  await setStatusAndTick(makeStatus((s) => Object.assign(s.engine, { installed: true, run: 'ready', listening: true })));
  assert.ok((await page.evaluate(() => window.__writes)) > 0);
  assert.deepEqual((await readStep('engine')).buttons, ['Stop', ...ENGINE_BUTTONS]);
  assert.equal((await readStep('engine')).state, 'pass');
});

const OPENER_FAILED = "The desktop's opener (xdg-open) could not open https://site.example/: the desktop could not open it (exit status 4).";

test('refusals reach the dialog or the step, and the report lists the steps in record order', async () => {
  const sentence = 'This is a development copy of Phonon; it is not removed.';
  await openPanel({
    status: {
      value: makeStatus((s) => {
        Object.assign(s.phonon, { installed: true });
        Object.assign(s.engine, { installed: true });
      }),
    },
    remove_phonon: { reject: sentence },
    start_engine: { reject: "Something else is already using the engine's port (8765), probably an engine you started by hand. Stop it first." },
    open_in_browser: [{ reject: 'Not an address the app opens.' }, { value: null }, { reject: OPENER_FAILED }],
    reveal_glossary: { reject: OPENER_FAILED },
    set_lan: { reject: 'The command "set_lan" needs the argument "on" as a boolean.' },
    set_login_item: { reject: 'Permission denied: Library/LaunchAgents. Check the folder and try again.' },
    ollama_check: { value: { ok: true, models: ['gemma3', 'llama3', 'qwen', 'phi', 'mistral', 'extra'] } },
  });

  await click('phonon', 'Remove it');
  assert.match(await dialogText(), /^Remove Phonon and its model \(about 2\.5 GB\)\?\n\nThis deletes the folder \/data\/phonon\./);
  assert.equal(await page.textContent('#dialog-ok'), 'Remove it');
  const before = (await shell.calls('status')).length;
  await answerDialog(true);
  await page.waitForFunction((t) => document.getElementById('dialog-text').textContent === t && !document.getElementById('dialog').hidden, sentence);
  await answerDialog(true);
  await page.waitForFunction((n) => window.__fakeShell.calls.filter((c) => c.command === 'status').length > n, before);

  await click('engine', 'Start');
  await page.waitForFunction(() => /^Something else is already using the engine's port/.test(document.getElementById('dialog-text').textContent));
  await answerDialog(true);

  await click('chrome', 'Open the check page');
  await page.waitForFunction(() => document.getElementById('s-chrome').classList.contains('fail'));
  assert.equal((await readStep('chrome')).msg, 'Not an address the app opens.');
  await click('chrome', 'Open the check page');
  await page.waitForFunction(() => document.getElementById('s-chrome').classList.contains('pass'));
  await click('chrome', 'Open Harlowmere');
  await page.waitForFunction(() => document.getElementById('s-chrome').classList.contains('fail'));
  assert.equal((await readStep('chrome')).msg, OPENER_FAILED);
  await click('glossary', 'Show the glossary file');
  await page.waitForFunction((t) => document.getElementById('dialog-text').textContent === t && !document.getElementById('dialog').hidden, OPENER_FAILED);
  await answerDialog(true);

  await page.click('#lan-box');
  await page.waitForFunction(() => /needs the argument/.test(document.getElementById('dialog-text').textContent));
  await answerDialog(true);

  await page.click('#login-box');
  await page.waitForFunction(() => /^Permission denied/.test(document.getElementById('dialog-text').textContent));
  assert.equal(await page.isChecked('#login-box'), false, 'the box went back');
  await answerDialog(true);

  await click('ollama', 'Look for Ollama');
  await page.waitForFunction(() => document.getElementById('s-ollama').classList.contains('pass'));
  assert.equal((await readStep('ollama')).msg, 'Ollama is running with 6 models: gemma3, llama3, qwen, phi, mistral.');

  await click('finish', 'Copy a report');
  await page.waitForFunction(() => window.__copied.length === 1);
  assert.equal(await page.textContent('#report-copy'), 'Copied');
  const report = (await page.evaluate(() => window.__copied[0])).split('\n');
  assert.deepEqual(report.slice(0, 4), ['Harlowmere Local setup report', `App 0.1.0, port ${services.port}`, `When: ${new Date(await page.evaluate(() => Date.now())).toISOString()}`, '']);
  const names = report.slice(4).map((line) => line.slice(5, line.indexOf(':')));
  assert.deepEqual(names, ['Chrome', 'Phones', 'Other engines', 'Summaries', 'AssemblyAI', 'Assistants', 'Glossary', 'finish', 'Your computer', 'Services', 'Parakeet', 'Vaz + Iru and Granite', 'VibeVoice', 'Phonon']);
  assert.equal(report[4], `FAIL Chrome: ${OPENER_FAILED}`);
  assert.match(report[5], /^- {4}Phones: Send a test caption/);
  assert.equal(report[7], 'OK   Summaries: Ollama is running with 6 models: gemma3, llama3, qwen, phi, mistral.');
  await page.clock.runFor(2000);
  assert.equal(await page.textContent('#report-copy'), 'Copy a report');

  await page.click('#done');
  await page.waitForFunction(() => window.__fakeShell.operations.some((o) => o.name === 'window.hide'));
});

test('the log, removal, a retried install and the probes', async () => {
  const installed = makeStatus((s) => {
    Object.assign(s.engine, { installed: true });
    s.vibevoiceInstall = { ...idleSlot(), error: 'The download failed. Check the network and try again.' };
  });
  await openPanel({
    status: { value: installed },
    engine_log: [{ value: [] }, { value: Array.from({ length: 80 }, (_, i) => `line ${i} <b>`) }],
    engine_selftest: { value: { ok: true, text: 'hello this is a test', speakers: [], seconds: 3, error: null, lag: 1.9 } },
    remove_engine: { value: null },
    install_vibevoice: { value: null },
    probe_others: [{ value: { qwen: false, wlk: false } }, { value: { qwen: true, wlk: false } }],
    ollama_check: [{ value: { ok: false, models: [] } }, { value: { ok: true, models: [] } }],
  });

  await click('engine', 'Show the log');
  await page.waitForFunction(() => !document.querySelector('#s-engine .log').hidden);
  assert.equal(await page.textContent('#s-engine .log'), 'Nothing logged yet.');
  await click('engine', 'Show the log');
  await page.waitForFunction(() => document.querySelector('#s-engine .log').textContent.startsWith('line 0 <b>\nline 1'));
  const scrolled = await page.evaluate(() => {
    const log = document.querySelector('#s-engine .log');
    return log.scrollHeight > log.clientHeight && log.scrollTop + log.clientHeight >= log.scrollHeight - 1;
  });
  assert.ok(scrolled, 'the log shows its end');

  await click('engine', 'Test it with a spoken sentence');
  await page.waitForFunction(() => /Took 3\.0 s\./.test(document.querySelector('#s-engine .result').textContent));
  assert.equal((await readStep('engine')).result, 'Heard: hello this is a testSpeakers: none labelledTook 3.0 s.');
  assert.equal(
    (await readStep('engine')).msg,
    'Working. The test sentence came back as: "hello this is a test". Live captions on this computer show each word about 1.9 seconds after it is said.',
  );
  // Enter takes the default button, which must be Cancel: removing deletes gigabytes.
  await click('engine', 'Remove it');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dialog-cancel');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('dialog').hidden);
  assert.equal((await shell.calls('remove_engine')).length, 0);
  // The command answers at once; the status says the folder is still being
  // deleted, and the end of the deleting is heard as the engine's install event.
  const afterRemove = (removing) =>
    makeStatus((s) => {
      Object.assign(s.engine, { removing });
      s.vibevoiceInstall = installed.vibevoiceInstall;
    });
  await shell.answer('status', { value: afterRemove(true) });
  await click('engine', 'Remove it');
  await answerDialog(true);
  await page.waitForFunction(() => document.querySelector('#s-engine .result').hidden);
  assert.equal((await shell.calls('remove_engine')).length, 1);
  await page.waitForFunction(() => /^Removing: deleting what was in/.test(document.querySelector('#s-engine .msg').textContent));
  assert.deepEqual((await readStep('engine')).buttons, []);
  await shell.answer('status', { value: afterRemove(false) });
  await shell.fire('engine-install', idleSlot());
  await page.waitForFunction(() => /^Not installed\./.test(document.querySelector('#s-engine .msg').textContent));

  await click('vibevoice', 'Try again');
  await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.command === 'install_vibevoice'));

  const probes = [
    ['warn', 'Qwen3-ASR: not running. Files only. Install mlx-qwen3-asr with pip, then run local-engine/qwen-spike/run.sh.WhisperLiveKit: not running. Install it with pip, then run wlk --pcm-input.'],
    ['pass', 'Qwen3-ASR: answering on port 8790 (files only; choose it in Settings, Transcriber).WhisperLiveKit: not running. Install it with pip, then run wlk --pcm-input.'],
  ];
  for (const [state, msg] of probes) {
    await click('others', 'Look for them');
    await page.waitForFunction((m) => document.querySelector('#s-others .msg').textContent === m, msg);
    assert.equal((await readStep('others')).state, state);
  }
  // The report keeps the two lines apart, as the step shows them.
  await click('finish', 'Copy a report');
  await page.waitForFunction(() => window.__copied.length === 1);
  const others = (await page.evaluate(() => window.__copied[0])).split('\n').find((line) => line.includes('Other engines'));
  assert.equal(others, `OK   Other engines: ${probes[1][1].replace(').WhisperLiveKit', '). WhisperLiveKit')}`);
  const ollama = [/^Ollama did not answer\. .*ollama pull gemma3.*Harlowmere, Settings, Summary\.$/, /^Ollama is running but has no models\. Run ollama pull gemma3\.$/];
  for (const want of ollama) {
    await click('ollama', 'Look for Ollama');
    await page.waitForFunction((w) => new RegExp(w).test(document.querySelector('#s-ollama .msg').textContent), want.source);
    assert.equal((await readStep('ollama')).state, 'warn');
  }

  // The real services have the helper.
  await click('assembly', 'Check the helper');
  await page.waitForFunction(() => document.getElementById('s-assembly').classList.contains('pass'));
  assert.match((await readStep('assembly')).msg, /^The helper is ready\./);
});

test('a failed command shows its sentence like any refusal', async () => {
  const failure = 'The status could not be read. Quit Harlowmere Local and open it again.';
  await openPanel({ status: { reject: failure } });
  assert.equal(await dialogText(), failure);
  await answerDialog(true);
  await page.clock.runFor(4000);
  assert.equal(await dialogText(), null, 'the same refusal is not told on every tick');
  await click('others', 'Look for them');
  await page.waitForFunction(() => document.getElementById('s-others').classList.contains('fail'));
  assert.equal((await readStep('others')).msg, 'The check did not run: The command "probe_others" failed: this test gave it no answer.');
});

test('outside the application the page says where it works', async () => {
  page = await browser.context.newPage();
  errors = [];
  nativeDialogs = [];
  page.on('pageerror', (error) => errors.push(error));
  page.on('dialog', (dialog) => {
    nativeDialogs.push(dialog.message());
    dialog.dismiss();
  });
  await page.route('http://127.0.0.1:8780/**', (route) => route.abort());
  await page.goto(`${server.base}/index.html`);
  await page.waitForFunction(() => !document.getElementById('dialog').hidden);
  assert.equal(await dialogText(), 'This page works only inside Harlowmere Local. Open it from the tray icon.');
  await answerDialog(true);
});

test('the panel looks right', async () => {
  await openPanel({
    status: {
      value: makeStatus((s) => {
        s.install = { ...idleSlot(), running: true, index: 5, of: 9, message: 'Installing packages' };
        Object.assign(s.voz, { installed: true, run: 'ready', listening: true, engines: ['voz'] });
        s.phononInstall = { ...idleSlot(), error: 'The download failed. Check the network and try again.' };
      }),
    },
  });
  await page.waitForFunction(() => document.querySelector('#s-services .msg').textContent.startsWith('Answering'));
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, 'panel.png'), fullPage: true });
});
