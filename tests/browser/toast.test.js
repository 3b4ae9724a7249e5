'use strict';

// The start-up toast in Chromium under the shell's page policy, with the
// fake page bridge granting what the toast window is granted.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, serveFiles, PAGE_POLICY, ARTIFACTS } = require('./harness.js');
const { PNG } = require('pngjs');
const { installFakeShell } = require('./fake-shell.js');

const UI_DIR = path.resolve(__dirname, '..', '..', 'ui');

let server;
let browser;
let page;
let shell;
let errors;

test.before(async () => {
  server = await serveFiles(UI_DIR, { policy: PAGE_POLICY });
  // The toast window's inner size.
  browser = await launchBrowser({ viewport: { width: 390, height: 92 }, deviceScaleFactor: 2 });
});

test.after(async () => {
  await browser.close();
  await server.close();
});

test.afterEach(async () => {
  assert.deepEqual(errors, []);
  // The toast uses nothing but its one command and listening for its two events.
  const calls = await shell.calls();
  assert.ok(calls.every((c) => c.command === 'toast_open'), JSON.stringify(calls));
  assert.deepEqual(
    (await shell.operations()).map((o) => o.name),
    ['event.listen', 'event.listen', 'event.listen']
  );
  await page.close();
});

async function openToast({ reducedMotion = 'no-preference', colorScheme = 'light', menu, lan } = {}) {
  page = await browser.context.newPage();
  errors = [];
  page.on('pageerror', (error) => errors.push(error));
  page.on('console', (msg) => {
    // A policy refusal is only a console message.
    if (/Content Security Policy/.test(msg.text())) errors.push(msg.text());
  });
  await page.emulateMedia({ reducedMotion, colorScheme });
  shell = await installFakeShell(page, { label: 'toast', answers: { toast_open: { value: null } } });
  // What the shell's init script tells the page where no tray host answered.
  if (menu) await page.addInitScript((place) => { window.__HARLOWMERE_MENU__ = place; }, menu);
  // What it tells the page when the launcher's network toggle made it.
  if (lan) await page.addInitScript((text) => { window.__HARLOWMERE_LAN__ = text; }, lan);
  await page.goto(`${server.base}/toast.html`);
  await page.waitForFunction(() => window.__fakeShell.listening().includes('toast-leaving'));
}

const opacity = () => page.evaluate(() => getComputedStyle(document.getElementById('toast')).opacity);
const animations = () => page.evaluate(() => document.getAnimations().map((a) => a.animationName));

test('a click opens the panel, also while the card is leaving, which fades it out for good', async () => {
  await openToast();
  assert.equal(await page.textContent('#hotkey'), 'Ctrl+Alt+Z');
  assert.equal(await page.getAttribute('#toast', 'title'), 'Open Harlowmere Local - Setup and Checks');
  await page.click('#toast');
  await page.waitForFunction(() => window.__fakeShell.calls.length === 1);

  // The fade ends before the shell closes the window, 350 ms after the event.
  // It is read in the event's own task: on a busy machine a second round trip
  // to the page can come after the fade has ended.
  const leaving = await page.evaluate(() => ({
    handlers: window.__fakeShell.fire('toast-leaving', null),
    className: document.getElementById('toast').className,
    fades: document
      .getAnimations()
      .map((a) => ({ name: a.animationName, end: a.effect.getComputedTiming().endTime })),
  }));
  assert.equal(leaving.handlers, 1);
  assert.equal(leaving.className, 'out');
  const { fades } = leaving;
  assert.equal(fades.length, 1);
  assert.equal(fades[0].name, 'leave');
  assert.ok(fades[0].end <= 350, `the fade ends after ${fades[0].end} ms`);
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  await page.waitForTimeout(200);
  assert.equal(await opacity(), '0', 'the card stays invisible');
  assert.deepEqual(await animations(), []);

  await page.click('#toast', { force: true });
  await page.waitForFunction(() => window.__fakeShell.calls.length === 2);
  assert.deepEqual(
    (await shell.calls()).map((c) => [c.command, c.args]),
    [
      ['toast_open', {}],
      ['toast_open', {}],
    ]
  );
});

test('with reduced motion the card comes and goes without animation', async () => {
  await openToast({ reducedMotion: 'reduce' });
  assert.deepEqual(await animations(), []);
  assert.equal(await opacity(), '1');
  await shell.fire('toast-leaving', null);
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('out'));
  assert.deepEqual(await animations(), []);
  assert.equal(await opacity(), '0');
});

test('the card in light and dark, on a transparent window', async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  for (const colorScheme of ['light', 'dark']) {
    await openToast({ colorScheme, reducedMotion: 'reduce' });
    const file = path.join(ARTIFACTS, `toast-${colorScheme}.png`);
    await page.screenshot({ path: file, omitBackground: true });
    const png = PNG.sync.read(fs.readFileSync(file));
    // The window's corner shows what lies below (the shadow's edge at most);
    // the card is nearly opaque.
    assert.ok(png.data[3] < 8, `corner alpha ${png.data[3]}`);
    // Inside the card's padding, left of the picture: card colour only.
    const mid = ((png.height >> 1) * png.width + 20) * 4;
    assert.ok(png.data[mid + 3] > 240, `card alpha ${png.data[mid + 3]}`);
    const bright = png.data[mid] + png.data[mid + 1] + png.data[mid + 2];
    if (colorScheme === 'light') assert.ok(bright > 600, `light card ${bright}`);
    else assert.ok(bright < 300, `dark card ${bright}`);
    if (colorScheme === 'light') {
      // afterEach checks this page; the dark one opens next.
      assert.deepEqual(errors, []);
      await page.close();
    }
  }
});

test('where no tray host answered the card points to the launcher, and to the tray once one comes', async () => {
  await openToast({ menu: 'launcher' });
  const where = () => page.evaluate(() => document.getElementById('where').textContent);
  assert.equal(await where(), 'Its menu is in the application\u2019s menu in your desktop\u2019s launcher.');
  // The hot key opens the setup window, not the menu the card points to.
  const said = () => page.evaluate(() => document.querySelector('#toast .dim').textContent.replace(/\s+/g, ' '));
  assert.equal(
    await said(),
    'Its menu is in the application\u2019s menu in your desktop\u2019s launcher. Press Ctrl+Alt+Z any time to open its setup window.'
  );
  // The words fit the card: nothing is cut off below.
  assert.ok(await page.evaluate(() => {
    const card = document.getElementById('toast');
    return card.scrollHeight <= card.clientHeight;
  }));
  await page.screenshot({ path: path.join(ARTIFACTS, 'toast-launcher.png'), omitBackground: true });
  await page.waitForFunction(() => window.__fakeShell.listening().includes('menu-place'));
  await shell.fire('menu-place', { place: 'tray' });
  // The page's own sentence for the tray, whatever its words.
  const trayText = fs.readFileSync(path.join(UI_DIR, 'toast.html'), 'utf8').match(/<span id="where">([^<]*)<\/span>/)[1];
  assert.equal(await where(), trayText);
  assert.equal(await said(), `${trayText} Press Ctrl+Alt+Z any time to open its setup window.`);
});

test('the launcher\'s network toggle says what it did, in a new card or the one up', async () => {
  const said = () =>
    page.evaluate(() => [...document.querySelectorAll('#toast .dim')].filter((e) => !e.hidden).map((e) => e.textContent));
  const fits = () => page.evaluate(() => document.getElementById('toast').scrollHeight <= document.getElementById('toast').clientHeight);
  const on = 'Phones on your network may follow now, at http://192.168.100.200:8780.';
  await openToast({ lan: on });
  assert.deepEqual(await said(), [on]);
  assert.ok(await fits());
  await page.screenshot({ path: path.join(ARTIFACTS, 'toast-lan.png'), omitBackground: true });
  await page.close();

  await openToast();
  await page.waitForFunction(() => window.__fakeShell.listening().includes('lan-follow'));
  const direct = 'Phones may follow now, at http://10.214.7.1:8780: an address on a direct link, so only from that same link.';
  await shell.fire('lan-follow', { text: direct });
  assert.deepEqual(await said(), [direct]);
  assert.ok(await fits());
  await page.screenshot({ path: path.join(ARTIFACTS, 'toast-lan-direct.png'), omitBackground: true });
});
