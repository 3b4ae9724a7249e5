'use strict';

// Dialogs (keys, focus, stacking) and the clean-up's bubble decoration in
// Chromium, on a page built from the overlay's scripts.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { launchBrowser, serveFiles } = require('./harness.js');

const JS_DIR = path.resolve(__dirname, '..', '..', 'ui', 'overlay', 'js');
// Set on the page by the set-up below; the tests call it there.
/* global ask */

let server;
let browser;
let page;
let errors;

test.before(async () => {
  server = await serveFiles(JS_DIR);
  browser = await launchBrowser();
});

test.after(async () => {
  await browser.close();
  await server.close();
});

test.beforeEach(async () => {
  page = await browser.context.newPage();
  errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(`${server.base}/`);
  await page.addScriptTag({ url: `${server.base}/stored.js` });
  await page.addScriptTag({ url: `${server.base}/dialog.js` });
  await page.addScriptTag({ url: `${server.base}/cleanup.js` });
  await page.evaluate(() => {
    // The page's own style sheet makes the backdrop cover the page.
    const style = document.createElement('style');
    style.textContent =
      '.modal-overlay{position:fixed;inset:0;background:rgba(0,0,0,.5)}' +
      '.modal-card{margin:120px auto;width:240px;background:#fff}';
    document.head.appendChild(style);
    const before = document.createElement('button');
    before.id = 'before';
    before.textContent = 'page button';
    document.body.appendChild(before);
    before.focus();
    window.pageKeys = [];
    document.addEventListener('keydown', (event) => window.pageKeys.push(event.key));
    window.results = [];
    window.ask = (form, options) => {
      const index = window.results.length;
      window.results.push('pending');
      Dialog[form](options).then((value) => {
        window.results[index] = value === undefined ? 'undefined' : value;
      });
    };
  });
});

test.afterEach(async () => {
  assert.deepEqual(errors, []);
  await page.close();
});

const focused = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el.tagName === 'INPUT' ? 'field' : el.textContent;
  });
const results = () => page.evaluate(() => window.results);
const settled = async (index) => {
  await page.waitForFunction((i) => window.results[i] !== 'pending', index);
  return (await results())[index];
};
const openDialogs = () => page.evaluate(() => document.querySelectorAll('.dialog-overlay').length);

test('confirm: Enter accepts, a dangerous one starts on Cancel', async () => {
  await page.evaluate(() => ask('confirm', { title: 'Go on?' }));
  assert.equal(await focused(), 'Confirm');
  await page.keyboard.press('Enter');
  assert.equal(await settled(0), true);

  await page.evaluate(() => ask('confirm', { title: 'Delete everything?', danger: true, confirmText: 'Delete' }));
  assert.equal(await focused(), 'Cancel');
  assert.equal(await page.evaluate(() => document.querySelector('.btn-danger').textContent), 'Delete');
  await page.keyboard.press('Enter');
  assert.equal(await settled(1), false, 'a stray Enter cannot wipe data');
  assert.equal(await focused(), 'page button', 'the focus goes back');
  assert.equal(await openDialogs(), 0);
});

test('prompt: typed text on Enter, null on Escape or a click outside', async () => {
  await page.evaluate(() => ask('prompt', { title: 'Name', input: { value: 'old', placeholder: 'Your name' } }));
  const field = await page.evaluate(() => {
    const input = document.querySelector('.dialog-card input');
    return {
      selected: input.selectionStart === 0 && input.selectionEnd === 3,
      className: input.className,
      autocomplete: input.getAttribute('autocomplete'),
      maxLength: input.maxLength,
      placeholder: input.placeholder,
      confirm: document.querySelector('.btn-primary').textContent,
    };
  });
  assert.deepEqual(field, {
    selected: true,
    className: 'form-input',
    autocomplete: 'off',
    maxLength: 40,
    placeholder: 'Your name',
    confirm: 'Save',
  });
  await page.keyboard.type('Ada Lovelace');
  await page.keyboard.press('Enter');
  assert.equal(await settled(0), 'Ada Lovelace');

  await page.evaluate(() => ask('prompt', { title: 'Name' }));
  await page.keyboard.press('Escape');
  assert.equal(await settled(1), null);

  await page.evaluate(() => ask('prompt', { title: 'Name' }));
  await page.mouse.click(3, 3);
  assert.equal(await settled(2), null);
  assert.deepEqual(await page.evaluate(() => window.pageKeys.filter((k) => k === 'Escape' || k === 'Enter')), []);
});

test('alert: a click outside does not close it, Escape does', async () => {
  await page.evaluate(() => ask('alert', { title: 'Saved', message: 'All done.', confirmText: 'Fine' }));
  const buttons = await page.evaluate(() => Array.from(document.querySelectorAll('.dialog-card button'), (b) => b.textContent));
  assert.deepEqual(buttons, ['Fine']);
  await page.mouse.click(3, 3);
  assert.equal((await results())[0], 'pending');
  await page.keyboard.press('Escape');
  assert.equal(await settled(0), 'undefined');
});

test('choice: the primary button first, Enter on a button picks it, Escape gives null', async () => {
  const buttons = [
    { label: 'Later', value: 'later', variant: 'text' },
    { label: 'Keep', value: 'keep', variant: 'secondary' },
    { label: 'Replace', value: 'replace' },
  ];
  await page.evaluate((b) => ask('choice', { title: 'Which?', buttons: b, stacked: true }), buttons);
  assert.equal(await focused(), 'Replace');
  const classes = await page.evaluate(() => ({
    footer: document.querySelector('.modal-footer').className,
    buttons: Array.from(document.querySelectorAll('.modal-footer button'), (b) => b.className),
  }));
  assert.deepEqual(classes, { footer: 'modal-footer stacked', buttons: ['btn-text', 'btn btn-secondary', 'btn btn-primary'] });
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'Keep');
  await page.keyboard.press('Enter');
  assert.equal(await settled(0), 'keep');

  await page.evaluate((b) => ask('choice', { title: 'Which?', buttons: b }), buttons);
  await page.keyboard.press('Escape');
  assert.equal(await settled(1), null);
});

test('Tab and Shift+Tab keep the focus inside the card', async () => {
  await page.evaluate(() => ask('prompt', { title: 'Key', details: 'trace 42' }));
  assert.equal(await focused(), 'field');
  const order = [];
  for (let i = 0; i < 4; i += 1) {
    await page.keyboard.press('Tab');
    order.push(await focused());
  }
  assert.deepEqual(order, ['Cancel', 'Save', 'Technical details', 'field']);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'Technical details');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'Save', 'wraps from the first to the last');
  const seen = await page.evaluate(() => window.pageKeys.filter((key) => key !== 'Shift'));
  assert.deepEqual(seen, [], 'the page saw none of the keys');
});

test('two open dialogs: only the topmost acts on a key', async () => {
  await page.evaluate(() => ask('confirm', { title: 'First' }));
  await page.evaluate(() => ask('prompt', { title: 'Second' }));
  await page.keyboard.press('Escape');
  assert.equal(await settled(1), null);
  assert.equal((await results())[0], 'pending', 'the dialog below stays open');
  assert.equal(await openDialogs(), 1);
  assert.equal(await focused(), 'Confirm', 'the focus goes back to the dialog below');
  await page.keyboard.press('Escape');
  assert.equal(await settled(0), false);
  assert.equal(await focused(), 'page button');
});

test('structure, with outside text kept as text', async () => {
  await page.evaluate(() =>
    ask('confirm', { title: '<b>Title</b>', message: '<img src=x onerror=alert(1)>', details: 'line 1\nline 2' }),
  );
  const shape = await page.evaluate(() => {
    const overlay = document.querySelector('.modal-overlay');
    const card = overlay.querySelector('.modal-card');
    const title = document.getElementById(card.getAttribute('aria-labelledby'));
    return {
      overlay: overlay.className,
      card: card.className,
      role: card.getAttribute('role'),
      modal: card.getAttribute('aria-modal'),
      title: title.textContent,
      message: card.querySelector('p.modal-info').textContent,
      summary: card.querySelector('details summary').textContent,
      details: card.querySelector('details pre').textContent,
      images: card.querySelectorAll('img, b').length,
    };
  });
  assert.deepEqual(shape, {
    overlay: 'modal-overlay dialog-overlay',
    card: 'modal-card dialog-card',
    role: 'dialog',
    modal: 'true',
    title: '<b>Title</b>',
    message: '<img src=x onerror=alert(1)>',
    summary: 'Technical details',
    details: 'line 1\nline 2',
    images: 0,
  });
});

test('decorate wraps the real words; markRow hides rows with nothing to read', async () => {
  const result = await page.evaluate(() => {
    Cleanup.set({ mask: true, fillers: true });
    const bubble = document.createElement('div');
    bubble.textContent = 'Um, shit ';
    const glossary = document.createElement('span');
    glossary.className = 'glossary';
    glossary.textContent = 'happens';
    bubble.appendChild(glossary);
    bubble.appendChild(document.createTextNode('.'));
    Cleanup.decorate(bubble);
    const first = bubble.innerHTML;
    Cleanup.decorate(bubble);
    const again = bubble.innerHTML;
    const plainBubble = document.createElement('div');
    plainBubble.textContent = 'Hello there.';
    Cleanup.decorate(plainBubble);

    const row = (text, extra) => {
      const el = document.createElement('div');
      if (extra === 'live') el.className = 'live';
      if (extra === 'picture') el.appendChild(document.createElement('img'));
      if (extra === 'note') {
        const note = document.createElement('div');
        note.className = 'note';
        el.appendChild(note);
      }
      Cleanup.markRow(el, text);
      return el.classList.contains('cleanup-empty');
    };
    const marks = {
      onlyFillers: row('Um.'),
      words: row('Um, yes.'),
      live: row('Um.', 'live'),
      picture: row('Um.', 'picture'),
      note: row('Um.', 'note'),
    };
    Cleanup.set({ fillers: false });
    marks.fillersOff = row('Um.');
    return { first, again, text: bubble.textContent, plain: plainBubble.childElementCount, marks };
  });
  const want =
    '<span class="cleanup-gone">Um, </span>' +
    '<span class="cleanup-mask" data-shown="S**t"><span class="cleanup-real">shit</span></span> happens.';
  assert.equal(result.first, want);
  assert.equal(result.again, want, 'its own spans are undone first');
  assert.equal(result.text, 'Um, shit happens.', 'the real words stay');
  assert.equal(result.plain, 0, 'nothing to change: plain text');
  assert.deepEqual(result.marks, {
    onlyFillers: true,
    words: false,
    live: false,
    picture: false,
    note: false,
    fillersOff: false,
  });
});
