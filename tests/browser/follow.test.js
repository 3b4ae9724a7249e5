'use strict';

// The follow page in Chromium against a real harlowmere and its relay, with a
// presenter publishing from Node.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServices, launchBrowser, connectPresenter, countSockets, socketGaps, screenshot } = require('./harness.js');

let server;
let browser;

test.before(async () => {
  server = await startServices();
});

test.after(async () => {
  if (server) await server.stop();
});

// A fresh profile per test: stored choices and PINs never leak between tests.
test.beforeEach(async () => {
  browser = await launchBrowser();
});

test.afterEach(async () => {
  if (browser) await browser.close();
  browser = null;
});

let roomNumber = 0;
const newRoom = (name) => `${name}-${process.pid}-${++roomNumber}`;

async function openPage(room, query = '') {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const sockets = countSockets(page);
  await page.goto(`${server.base}/follow/${room}${query}`);
  return { page, errors, sockets };
}

const cardTexts = (page) => page.$$eval('#list .card', (cards) => cards.map((c) => c.innerText.replace(/\n+/g, ' | ')));

// Never sooner than a second, and no growth. Each gap is stamped when the
// server gets to the connection, so a busy machine lengthens some gaps and
// shortens the next: their mean is what a too-short pause shows in, and their
// median what a growing one does. A pause growing 1.6 times per retry from a
// second gives 1, 1.6, 2.56, 4.1, 6.6 and 10.5 s (median 3.3 s); a steady one
// keeps the median near a second however late a few stamps come.
function assertSteadyRetries(gaps) {
  const mean = gaps.reduce((sum, gap) => sum + gap, 0) / gaps.length;
  // One stamp late by half a second moves the mean of six gaps by under 100 ms;
  // a pause of half a second or none at all stays far below.
  assert.ok(mean >= 750, `retried sooner than every second: gaps of ${gaps.join(', ')} ms`);
  const sorted = [...gaps].sort((x, y) => x - y);
  const median = (sorted[Math.floor((sorted.length - 1) / 2)] + sorted[Math.ceil((sorted.length - 1) / 2)]) / 2;
  assert.ok(median < 2000, `the pause grew: gaps of ${gaps.join(', ')} ms`);
}

async function waitForText(page, selector, text) {
  await page.waitForFunction(
    ([s, t]) => document.querySelector(s) && document.querySelector(s).textContent === t,
    [selector, text],
    { timeout: 30000 },
  );
}

test('before the presenter starts the page waits and retries every second', async () => {
  const room = newRoom('waiting');
  const { page, errors, sockets } = await openPage(room);
  await waitForText(page, '#banner', 'Waiting for the presenter to start...');
  // Each refusal comes after the socket opened, so the pause stays at one second.
  assertSteadyRetries(await socketGaps(sockets, 7, 60000));
  assert.equal(await page.textContent('#banner'), 'Waiting for the presenter to start...');
  assert.equal(sockets[0].url, `${server.ws}/ws/${room}?role=viewer`);

  const presenter = await connectPresenter(server, room);
  await presenter.send({ t: 'meta', title: 'Weekly review', state: 'live' });
  await presenter.viewers(1);
  await waitForText(page, '#state', 'LIVE');
  assert.equal(await page.isVisible('#banner'), false);
  assert.equal(await page.textContent('#title'), 'Weekly review');
  assert.equal(await page.title(), 'Weekly review');
  assert.equal(await page.isVisible('#placeholder'), true);
  await presenter.close();
  await waitForText(page, '#state', 'not live');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a room id the relay refuses gets the page, which keeps reconnecting', async () => {
  const { page, sockets } = await openPage('abc');
  await waitForText(page, '#banner', 'Reconnecting...');
  // 4400 comes after the socket opened, so the pause stays at one second.
  assertSteadyRetries(await socketGaps(sockets, 7, 60000));
  await page.close();
});

test('a room with a PIN asks for it, tells a wrong one, and remembers the right one', async () => {
  const room = newRoom('pin');
  const presenter = await connectPresenter(server, room, { pin: '4321' });
  await presenter.send({ t: 'bubble', id: 'b1', speaker: '1', name: 'Ada', color: 1, text: 'Behind the PIN.', time: '10:00' });

  const { page, sockets } = await openPage(room);
  // The page carries the sentence from the start: wait for the relay's ask
  // to show the panel.
  await page.waitForSelector('#pin-panel', { state: 'visible' });
  assert.equal(await page.textContent('#pin-text'), 'This session needs a PIN.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'pin');
  assert.equal(await page.getAttribute('#pin', 'inputmode'), 'numeric');
  await page.waitForTimeout(1500);
  assert.equal(sockets.length, 1, 'a PIN request stops the retries');

  await page.fill('#pin', '1111');
  await page.click('#pin-panel button');
  await waitForText(page, '#pin-text', 'That PIN is not right. Try again.');

  await page.fill('#pin', '  4321 ');
  await page.click('#pin-panel button');
  await page.waitForSelector('#pin-panel', { state: 'hidden' });
  assert.deepEqual(await cardTexts(page), ['Ada | Behind the PIN.']);
  assert.equal(await page.evaluate((r) => localStorage.getItem(`hx_follow_pin_${r}`), room), '4321');

  await page.reload();
  await page.waitForSelector('#list .card');
  assert.equal(await page.isVisible('#pin-panel'), false);

  // A PIN in the address comes before the stored one.
  await page.evaluate((r) => localStorage.setItem(`hx_follow_pin_${r}`, '0000'), room);
  await page.goto(`${server.base}/follow/${room}?pin=4321`);
  await page.waitForSelector('#list .card');
  assert.equal(await page.isVisible('#pin-panel'), false);
  await page.close();
  await presenter.close();
});

test('cards: update in place, a bubble of the live speaker ends the live card, delete and clear', async () => {
  const room = newRoom('cards');
  const presenter = await connectPresenter(server, room);
  const { page, errors } = await openPage(room);
  await presenter.viewers(1);

  await presenter.send({ t: 'bubble', id: 'b1', speaker: '1', name: '', color: 0, text: 'First try', time: '' });
  await presenter.send({ t: 'live', speaker: '2', name: '', color: 1, text: 'words being spoken' });
  await page.waitForSelector('#list .card.live');
  await page.$eval('#list .card:not(.live)', (card) => {
    card.dataset.mark = 'kept';
  });
  await presenter.send({ t: 'bubble', id: 'b1', speaker: '1', name: '', color: 0, text: 'First try, corrected', time: '' });
  await page.waitForFunction(() => document.querySelector('#list .card').innerText.includes('corrected'));
  assert.equal(await page.$eval('#list .card', (c) => c.dataset.mark), 'kept');
  assert.deepEqual(await cardTexts(page), ['Voice 1 | First try, corrected', 'Voice 2 | words being spoken']);
  assert.equal(
    await page.$eval('#list .card .who', (el) => getComputedStyle(el).color),
    'rgb(90, 158, 226)', // hsl(210, 70%, 62%)
  );

  // Another speaker's bubble goes before the live card, which stays.
  await presenter.send({ t: 'bubble', id: 'b2', speaker: '3', name: 'Cy', color: 3, text: 'Meanwhile', time: '' });
  await page.waitForFunction(() => document.querySelectorAll('#list .card').length === 3);
  assert.deepEqual(await cardTexts(page), [
    'Voice 1 | First try, corrected',
    'Cy | Meanwhile',
    'Voice 2 | words being spoken',
  ]);

  await presenter.send({ t: 'bubble', id: 'b3', speaker: '2', name: '', color: 1, text: 'Words spoken.', time: '' });
  await page.waitForSelector('#list .card.live', { state: 'detached' });
  assert.deepEqual(await cardTexts(page), [
    'Voice 1 | First try, corrected',
    'Cy | Meanwhile',
    'Voice 2 | Words spoken.',
  ]);

  await presenter.send({ t: 'delete', id: 'b2' });
  await page.waitForFunction(() => document.querySelectorAll('#list .card').length === 2);

  // Relay text is text, never markup.
  const html = '<img src=x onerror="window.pwned=1"><b>bold</b>';
  await presenter.send({ t: 'bubble', id: 'b4', speaker: '1', name: '<i>Eve</i>', color: 0, text: html, time: '' });
  await page.waitForFunction(() => document.querySelectorAll('#list .card').length === 3);
  assert.equal(await page.$eval('#list .card:last-child .text', (el) => el.textContent), html);
  assert.equal(await page.$eval('#list .card:last-child .who', (el) => el.textContent), '<i>Eve</i>');
  assert.equal(await page.$$eval('#list img, #list b, #list i', (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);

  await presenter.send({ t: 'clear' });
  await page.waitForFunction(() => document.querySelectorAll('#list .card').length === 0);
  assert.equal(await page.isVisible('#placeholder'), true);
  assert.deepEqual(errors, []);
  await page.close();
  await presenter.close();
});

test('at phone width a title wraps to a second line before it is cut', async () => {
  const room = newRoom('titles');
  const presenter = await connectPresenter(server, room);
  const { page, errors } = await openPage(room);
  // How the heading shows its title: the lines it takes, and whether any of it is hidden.
  const heading = () =>
    page.$eval('#title', (h1) => {
      const lineHeight = parseFloat(getComputedStyle(h1).lineHeight);
      return {
        width: window.innerWidth,
        lines: Math.round(h1.clientHeight / lineHeight),
        cut: h1.scrollWidth > h1.clientWidth + 1 || h1.scrollHeight > h1.clientHeight + 1,
      };
    });
  const cases = [
    ['Standup', { width: 390, lines: 1, cut: false }],
    // Beside the badge and the buttons this was "Weekly numb…" on one line.
    ['Weekly numbers', { width: 390, lines: 2, cut: false }],
    ['Weekly numbers, the plan for the quarter, hiring, the budget and everything else on the list', { width: 390, lines: 2, cut: true }],
  ];
  for (const [title, want] of cases) {
    await presenter.send({ t: 'meta', title, state: 'live' });
    await waitForText(page, '#title', title);
    assert.deepEqual(await heading(), want, title);
  }
  await screenshot(page, 'follow-long-title');
  assert.deepEqual(errors, []);
  await page.close();
  await presenter.close();
});

test('the session end stops the page for good', async () => {
  const room = newRoom('ended');
  const presenter = await connectPresenter(server, room);
  await presenter.send({ t: 'meta', title: 'Ending soon', state: 'live' });
  const page = await browser.context.newPage();
  const sockets = countSockets(page);
  // The relay ends a session only after hours without a presenter; the route
  // passes everything through and then ends it the way the relay does.
  let route;
  await page.routeWebSocket(/\/ws\//, (ws) => {
    route = ws;
    ws.connectToServer();
  });
  await page.goto(`${server.base}/follow/${room}`);
  await waitForText(page, '#state', 'LIVE');
  await route.close({ code: 4410, reason: 'the session has ended' });
  await waitForText(page, '#banner', 'The session has ended.');
  assert.equal(await page.textContent('#state'), 'not live');
  await page.waitForTimeout(2500);
  assert.equal(sockets.length, 1, 'no reconnection after the session ended');
  await page.close();
  await presenter.close();
});

test('choices are stored, sizes stop at their limits, and storage that throws is no obstacle', async () => {
  const room = newRoom('options');
  const presenter = await connectPresenter(server, room);
  await presenter.send({ t: 'bubble', id: 'b1', speaker: '1', name: 'Ada', color: 1, text: 'Stored choices', time: '' });
  const { page } = await openPage(room);
  await page.waitForSelector('#list .card');
  for (let i = 0; i < 20; i++) await page.click('#larger');
  assert.equal(await page.evaluate(() => localStorage.getItem('hx_follow_size')), '3.2');
  for (let i = 0; i < 30; i++) await page.click('#smaller');
  assert.equal(await page.evaluate(() => localStorage.getItem('hx_follow_size')), '0.8');
  assert.equal(await page.$eval('#list .card .text', (el) => getComputedStyle(el).fontSize), '12.8px');

  const theme = await page.evaluate(() => document.documentElement.dataset.theme);
  await page.click('#theme');
  const other = theme === 'dark' ? 'light' : 'dark';
  assert.equal(await page.evaluate(() => localStorage.getItem('hx_follow_theme')), other);
  await page.click('#mode-captions');
  await page.click('#opt-history');
  await page.click('#opt-confirmed');
  await page.reload();
  await page.waitForSelector('#list .card');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), other);
  assert.equal(await page.getAttribute('#mode-captions', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('#opt-history', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('#opt-smooth', 'aria-pressed'), 'false');
  assert.equal(await page.getAttribute('#opt-confirmed', 'aria-pressed'), 'true');
  await page.close();

  const blocked = await browser.context.newPage();
  await blocked.addInitScript(() => {
    Object.defineProperty(window, 'localStorage', {
      get() {
        throw new DOMException('The storage is off.', 'SecurityError');
      },
    });
  });
  const errors = [];
  blocked.on('pageerror', (e) => errors.push(e.message));
  await blocked.goto(`${server.base}/follow/${room}`);
  await blocked.waitForSelector('#list .card');
  await blocked.click('#larger');
  await blocked.click('#theme');
  await blocked.click('#mode-captions');
  assert.deepEqual(errors, []);
  await blocked.close();
  await presenter.close();
});

test('live captions roll words in, and both modes look right in both themes', async () => {
  const room = newRoom('captions');
  const presenter = await connectPresenter(server, room);
  await presenter.send({ t: 'meta', title: 'Design review', state: 'live', service: 'test' });
  await presenter.send({ t: 'bubble', id: 'b1', speaker: '1', name: 'Ada', color: 1, text: 'Good morning, everyone. Thanks for joining the design review today.', time: '09:00' });
  await presenter.send({ t: 'bubble', id: 'b2', speaker: '2', name: '', color: 2, text: 'Happy to be here. Should we start with the follow page?', time: '09:01' });
  const { page, errors } = await openPage(room);
  await page.waitForFunction(() => document.querySelectorAll('#list .card').length === 2);

  const live = 'Yes, let us look at how the captions roll up on a phone screen while someone keeps talking for quite a while';
  await presenter.send({ t: 'live', speaker: '1', name: 'Ada', color: 1, text: live });
  await page.waitForSelector('#list .card.live');

  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => localStorage.setItem('hx_follow_theme', t), theme);
    await page.evaluate(() => localStorage.setItem('hx_follow_mode', 'scroll'));
    await page.reload();
    await page.waitForSelector('#list .card.live');
    await screenshot(page, `follow-scroll-${theme}`);

    await page.click('#mode-captions');
    assert.equal(await page.isVisible('#list'), false);
    assert.equal(await page.isVisible('#caption-area'), true);
    await page.waitForFunction(() => !document.querySelector('.caption-words').textContent.includes('\u2026') || document.querySelectorAll('.caption-words .word').length > 5, null, { timeout: 10000 });
    await page.waitForTimeout(6000);
    const shown = await page.$$eval('.caption-words .word', (els) => els.map((e) => e.textContent.trim()));
    assert.ok(shown.length > 0);
    assert.equal(shown[shown.length - 1], 'while', 'the newest words are on screen');
    assert.equal(await page.textContent('#caption-speaker'), 'Ada');
    // Two lines at most, laid out within the box.
    const lines = await page.$$eval('.caption-words .word', (els) => new Set(els.map((e) => Math.round(e.getBoundingClientRect().top))).size);
    assert.ok(lines <= 2, `${lines} lines on screen`);
    await screenshot(page, `follow-captions-${theme}`);

    await page.click('#opt-history');
    await page.waitForTimeout(300);
    assert.equal(await page.isVisible('#list'), true);
    await screenshot(page, `follow-captions-history-${theme}`);
    await page.click('#opt-history');
  }

  // Words on screen are moved, never re-created, as more arrive.
  await page.$$eval('.caption-words .word', (els) => els.forEach((e) => (e.dataset.seen = '1')));
  await presenter.send({ t: 'live', speaker: '1', name: 'Ada', color: 1, text: `${live} and then stops.` });
  await page.waitForFunction(() => document.querySelector('.caption-words').textContent.includes('stops.'));
  const seen = await page.$$eval('.caption-words .word', (els) => els.filter((e) => e.dataset.seen === '1').length);
  assert.ok(seen > 0, 'words already shown keep their elements');

  // Smooth: the text box holds exactly two lines, and a line that leaves
  // slides out and is then removed.
  await page.click('#opt-smooth');
  const box = await page.$eval('#caption-text', (el) => [el.clientHeight, parseFloat(getComputedStyle(el).lineHeight)]);
  assert.ok(Math.abs(box[0] - 2 * box[1]) <= 1, `text box ${box[0]}px for a ${box[1]}px line`);
  await page.evaluate(() => {
    const words = document.querySelector('.caption-words');
    new MutationObserver(() => {
      if (words.style.transform.startsWith('translateY(-')) window.slid = true;
    }).observe(words, { attributes: true, attributeFilter: ['style'] });
  });
  await presenter.send({ t: 'live', speaker: '1', name: 'Ada', color: 1, text: `${live} and then stops. After that another speaker might answer with a few more words of their own` });
  await page.waitForFunction(() => document.querySelector('.caption-words').textContent.includes('own'), null, { timeout: 15000 });
  await page.waitForTimeout(600);
  const smoothLines = await page.$$eval('.caption-words .word', (els) => new Set(els.map((e) => Math.round(e.getBoundingClientRect().top))).size);
  assert.ok(smoothLines <= 2, `${smoothLines} lines kept after sliding`);
  assert.equal(await page.evaluate(() => window.slid), true, 'a line slid out');
  assert.deepEqual(errors, []);
  await page.close();
  await presenter.close();
});
