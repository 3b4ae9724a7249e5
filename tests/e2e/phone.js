'use strict';

// phone.js BASE ROOM FOLDER: a phone following a room of the program's relay
// in headless Chromium while a presenter on this computer publishes captions
// to it: a PIN, an interim caption, then final bubbles in order. Prints one
// JSON line {"cards": [...], "delaysMs": [...]} and leaves the phone's
// screenshots in FOLDER; exits 1 with the reason on stderr when a step fails.
const path = require('node:path');
const { launchBrowser, connectPresenter } = require('../browser/harness.js');

const [base, room, folder] = process.argv.slice(2);
const PIN = '2468';
const FINALS = [
  ['1', 'Ada', 'Good morning, everyone.'],
  ['2', 'Ben', 'Morning. Shall we start with the numbers?'],
  ['1', 'Ada', 'Yes: sales grew by four percent.'],
  ['2', 'Ben', 'And the costs?'],
  ['1', 'Ada', 'Flat, as planned.'],
];

const cardTexts = (page) =>
  page.$$eval('#list .card', (cards) => cards.map((c) => c.innerText.replace(/\n+/g, ' | ')));

async function main() {
  const server = { ws: base.replace(/^http/, 'ws') };
  const presenter = await connectPresenter(server, room, { pin: PIN });
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const shot = (name) => page.screenshot({ path: path.join(folder, `phone-${name}.png`) });
  try {
    await page.goto(`${base}/follow/${room}?pin=${PIN}`);
    await presenter.viewers(1);
    await presenter.send({ t: 'meta', title: 'Weekly numbers', state: 'live' });
    await page.waitForFunction(() => document.querySelector('#state').textContent === 'LIVE');

    await presenter.send({ t: 'live', speaker: '1', name: 'Ada', color: 1, text: 'Good morn' });
    await page.waitForSelector('#list .card.live');

    const delaysMs = [];
    for (const [i, [speaker, name, text]] of FINALS.entries()) {
      const sent = Date.now();
      await presenter.send({ t: 'bubble', id: `b${i}`, speaker, name, color: Number(speaker), text, time: '' });
      await page.waitForFunction(
        ([n, t]) => {
          const cards = document.querySelectorAll('#list .card:not(.live)');
          return cards.length === n && cards[n - 1].innerText.includes(t);
        },
        [i + 1, text],
        { timeout: 10000 },
      );
      delaysMs.push(Date.now() - sent);
    }
    const cards = await cardTexts(page);
    await shot('captions');

    await presenter.close();
    await page.waitForFunction(() => document.querySelector('#state').textContent === 'not live');
    await shot('presenter-gone');
    if (errors.length) throw new Error(`the page failed: ${errors.join('; ')}`);
    process.stdout.write(`${JSON.stringify({ cards, delaysMs })}\n`);
  } catch (e) {
    await shot('failed').catch(() => {});
    throw e;
  } finally {
    await presenter.close();
    await browser.close();
  }
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
