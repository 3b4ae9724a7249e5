'use strict';

// follow_session.js BASE ROOM PIN FOLDER: a recording page sharing its session
// to the program's relay (the product's web page, outside this program, played
// by a presenter on this computer) and a phone following that session in
// headless Chromium. Driven by one command per line on stdin, it answers one
// JSON line per command on stdout:
//   start at launch      -> {"step": "ready"} once the phone shows the room live
//   publish N GAP_MS     -> an interim, then N final bubbles of two voices, GAP_MS
//                           apart; {"step": "published", "bubbles": [{text, sentAt,
//                           phoneAt}]} once the phone shows them all
//   leave                -> the presenter leaves; {"step": "left", "state": ...}
//                           once the phone's page says the session is not live
//   quit (or stdin ends) -> closes everything and exits 0
// The phone's screenshots go to FOLDER. Exits 1 with the reason on stderr when
// a step fails.
const path = require('node:path');
const readline = require('node:readline');
const { launchBrowser, connectPresenter } = require('../browser/harness.js');

const [base, room, pin, folder] = process.argv.slice(2);
const VOICES = [
  ['1', 'Ada'],
  ['2', 'Ben'],
];

function say(line) {
  process.stdout.write(`${JSON.stringify(line)}\n`);
}

// Records, in the phone's page, when each finished caption card first shows.
function recordCards() {
  window.__cardsSeen = {};
  const look = () => {
    for (const card of document.querySelectorAll('#list .card:not(.live)')) {
      const text = card.innerText;
      if (!(text in window.__cardsSeen)) window.__cardsSeen[text] = Date.now();
    }
  };
  new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
  look();
}

async function main() {
  const presenter = await connectPresenter({ ws: base.replace(/^http/, 'ws') }, room, { pin });
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const shot = (name) => page.screenshot({ path: path.join(folder, `phone-${name}.png`) });
  let published = 0;
  try {
    await page.goto(`${base}/follow/${room}?pin=${encodeURIComponent(pin)}`);
    await presenter.viewers(1);
    await presenter.send({ t: 'meta', title: 'Weekly numbers', state: 'live', service: 'Local (Parakeet)' });
    await page.waitForFunction(() => document.querySelector('#state').textContent === 'LIVE');
    await page.evaluate(recordCards);
    say({ step: 'ready' });

    const lines = readline.createInterface({ input: process.stdin });
    for await (const line of lines) {
      const [command, ...args] = line.trim().split(/\s+/);
      if (command === 'publish') {
        const [count, gap] = args.map(Number);
        const bubbles = [];
        for (let i = 0; i < count; i += 1) {
          const n = (published += 1);
          const [speaker, name] = VOICES[n % 2];
          const text = `Caption number ${n} from ${name}.`;
          await presenter.send({ t: 'live', speaker, name, color: Number(speaker), text: text.slice(0, 12) });
          await new Promise((r) => setTimeout(r, gap / 2));
          const sentAt = Date.now();
          await presenter.send({ t: 'bubble', id: `b${n}`, speaker, name, color: Number(speaker), text, time: '' });
          bubbles.push({ text, sentAt });
          await new Promise((r) => setTimeout(r, gap / 2));
        }
        const last = bubbles[bubbles.length - 1].text;
        await page.waitForFunction((text) => Object.keys(window.__cardsSeen).some((card) => card.endsWith(text)), last, {
          timeout: 15000,
        });
        const seen = Object.entries(await page.evaluate(() => window.__cardsSeen));
        const shownAt = (text) => {
          const found = seen.find(([card]) => card.endsWith(text));
          return found ? found[1] : null;
        };
        await shot('captions');
        say({ step: 'published', bubbles: bubbles.map(({ text, sentAt }) => ({ text, sentAt, phoneAt: shownAt(text) })) });
      } else if (command === 'leave') {
        await presenter.close();
        await page.waitForFunction(() => document.querySelector('#state').textContent === 'not live');
        await shot('session-closed');
        say({ step: 'left', state: await page.$eval('#state', (e) => e.textContent) });
      } else if (command === 'quit') {
        break;
      }
    }
    if (errors.length) throw new Error(`the phone's page failed: ${errors.join('; ')}`);
  } catch (e) {
    await shot('failed').catch(() => {});
    throw e;
  } finally {
    await presenter.close();
    await browser.close();
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    process.stderr.write(`${e.stack || e}\n`);
    process.exit(1);
  },
);
