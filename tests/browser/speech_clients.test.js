'use strict';

// The overlay's live speech clients in headless Chromium, each against a fake
// of its service on 127.0.0.1. Every other host name is unresolvable, so a
// default address can never reach the network.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { launchBrowser } = require('./harness.js');
const { socketServer, httpServer, sendJson } = require('../../ui/overlay/js/test-support/fakes.js');

const JS = path.resolve(__dirname, '..', '..', 'ui', 'overlay', 'js');
const SCRIPTS = [
  'stt-base.js',
  'soniox-client.js',
  'modulate-client.js',
  'deepgram-client.js',
  'speechmatics-client.js',
  'gladia-client.js',
  'azure-client.js',
  'local-client.js',
  'voz-live.js',
  'voz-client.js',
  'granite-client.js',
  'providers.js',
];

// Serves a page that loads the overlay's client scripts in the page's order.
function pageServer() {
  const html = `<!doctype html><meta charset="utf-8"><title>clients</title>${SCRIPTS.map(
    (s) => `<script src="/overlay/js/${s}"></script>`,
  ).join('')}`;
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      const url = new URL(request.url, 'http://127.0.0.1');
      const name = url.pathname.replace(/^\/overlay\/js\//, '');
      if (url.pathname === '/') {
        response.writeHead(200, { 'Content-Type': 'text/html' });
        return response.end(html);
      }
      if (SCRIPTS.includes(name)) {
        response.writeHead(200, { 'Content-Type': 'text/javascript' });
        return response.end(fs.readFileSync(path.join(JS, name)));
      }
      response.writeHead(404);
      response.end();
    });
    server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}/`, stop: () => new Promise((r) => server.close(r)) }));
  });
}

// Runs one client in the page: connect, two chunks, wait for a final, finish,
// wait for the close. Answers every callback in order.
async function runInPage(page, className, options) {
  return page.evaluate(
    async ({ className, options }) => {
      const events = [];
      const client = new window[className](options);
      client.onOpen = () => events.push(['open']);
      client.onClose = (code) => events.push(['close', code]);
      client.onError = (e) => events.push(['error', e.message]);
      client.onInterim = (s, t) => events.push(['interim', s, t]);
      client.onUtterance = (s, t) => events.push(['final', s, t]);
      const until = async (check) => {
        for (let i = 0; i < 400 && !check(); i++) await new Promise((r) => setTimeout(r, 10));
      };
      try {
        await client.connect();
      } catch (error) {
        events.push(['rejected', error.message]);
        return events;
      }
      client.sendAudio(new Int16Array(4096).buffer);
      client.sendAudio(new Int16Array(4096).buffer);
      await until(() => events.some((e) => e[0] === 'final'));
      client.finish();
      await until(() => events.some((e) => e[0] === 'close'));
      return events;
    },
    { className, options },
  );
}

const finals = (events) => events.filter((e) => e[0] === 'final');

test('live cloud clients in Chromium', { timeout: 120000 }, async (t) => {
  const site = await pageServer();
  const browser = await launchBrowser({
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
  const page = await browser.context.newPage();
  await page.goto(site.url);
  t.after(async () => {
    await browser.close();
    await site.stop();
  });

  await t.test('Soniox: config frame, tokens, finalize', async () => {
    const server = await socketServer((peer) => {
      peer.onMessage = (data, binary) => {
        if (binary && peer.binaries.length === 1) peer.send({ tokens: [{ text: 'Hello', is_final: true, speaker: 2 }, { text: ' there.', is_final: true, speaker: 2 }] });
        if (!binary && JSON.parse(data).type === 'finalize') peer.close(1000, '');
      };
    });
    const events = await runInPage(page, 'SonioxClient', { apiKey: 'sx', endpoint: `${server.url}/transcribe-websocket` });
    await server.stop();
    assert.deepEqual(finals(events), [['final', '2', 'Hello there.']]);
    assert.equal(JSON.parse(server.peers[0].texts[0]).api_key, 'sx');
    assert.equal(server.peers[0].binaries[0].length, 8192);
  });

  await t.test('Deepgram: key as subprotocols, query keys, CloseStream', async () => {
    const server = await socketServer(
      (peer) => {
        peer.onMessage = (data, binary) => {
          if (binary && peer.binaries.length === 1) {
            peer.send({
              type: 'Results',
              is_final: true,
              speech_final: true,
              channel: { alternatives: [{ transcript: 'Hello there.', words: [{ word: 'hello', punctuated_word: 'Hello', speaker: 1 }, { word: 'there', punctuated_word: 'there.', speaker: 1 }] }] },
            });
          }
          if (!binary && JSON.parse(data).type === 'CloseStream') peer.close(1000, '');
        };
      },
      { protocol: 'token' },
    );
    const events = await runInPage(page, 'DeepgramClient', { apiKey: 'dg', language: 'en', endpoint: `${server.url}/v1/listen` });
    await server.stop();
    assert.deepEqual(finals(events), [['final', '2', 'Hello there.']]);
    assert.deepEqual(server.peers[0].protocols, ['token', 'dg']);
    assert.equal(server.peers[0].url.searchParams.get('language'), 'en');
  });

  await t.test('Speechmatics: Bearer token POST, StartRecognition, last_seq_no', async () => {
    const sockets = await socketServer((peer) => {
      peer.onMessage = (data, binary) => {
        if (binary) return;
        const m = JSON.parse(data);
        if (m.message === 'StartRecognition') peer.send({ message: 'RecognitionStarted' });
        if (m.message === 'EndOfStream') {
          peer.send({ message: 'AddTranscript', results: [{ type: 'word', alternatives: [{ content: 'Hello', speaker: 'S2' }] }, { type: 'punctuation', alternatives: [{ content: '.', speaker: 'S2' }] }] });
          peer.send({ message: 'EndOfTranscript' });
        }
      };
    });
    const tokens = await httpServer((request, response) => sendJson(response, 200, { key_value: 'jwt1' }), { cors: true });
    const events = await runInPage(page, 'SpeechmaticsClient', { apiKey: 'sm', endpoint: `${sockets.url}/v2`, tokenUrl: `${tokens.url}/v1/api_keys?type=rt` });
    await sockets.stop();
    await tokens.stop();
    assert.deepEqual(finals(events), [['final', '2', 'Hello.']]);
    const post = tokens.requests.find((r) => r.method === 'POST');
    assert.equal(post.headers.authorization, 'Bearer sm');
    assert.deepEqual(JSON.parse(sockets.peers[0].texts.at(-1)), { message: 'EndOfStream', last_seq_no: 2 });
  });

  await t.test('Gladia: x-gladia-key POST, socket address from the answer, stop_recording', async () => {
    const sockets = await socketServer((peer) => {
      peer.onMessage = (data, binary) => {
        if (binary && peer.binaries.length === 1) peer.send({ type: 'transcript', data: { is_final: true, utterance: { text: 'Hello there.' } } });
        if (!binary && JSON.parse(data).type === 'stop_recording') peer.close(1000, '');
      };
    });
    const sessions = await httpServer((request, response) => sendJson(response, 200, { url: `${sockets.url}/live/1` }), { cors: true });
    const events = await runInPage(page, 'GladiaClient', { apiKey: 'gl', initUrl: `${sessions.url}/v2/live` });
    await sockets.stop();
    await sessions.stop();
    assert.deepEqual(finals(events), [['final', '1', 'Hello there.']]);
    assert.equal(sessions.requests.find((r) => r.method === 'POST').headers['x-gladia-key'], 'gl');
  });

  await t.test('Modulate: query keys, empty frame then done, a close code after the open', async () => {
    const server = await socketServer((peer) => {
      peer.onMessage = (data, binary) => {
        if (binary && peer.binaries.length === 1) peer.send({ type: 'utterance', utterance: { text: 'Hello there.', speaker: 2 } });
        if (!binary && data === '') peer.send({ type: 'done' });
      };
    });
    const events = await runInPage(page, 'ModulateClient', { apiKey: 'md', endpoint: `${server.url}/api/velma-2-stt-streaming` });
    assert.deepEqual(finals(events), [['final', '2', 'Hello there.']]);
    assert.equal(server.peers[0].url.searchParams.get('api_key'), 'md');
    assert.deepEqual(server.peers[0].texts, ['']);

    const refusing = await socketServer((peer) => setTimeout(() => peer.close(4001, ''), 20));
    const refused = await runInPage(page, 'ModulateClient', { apiKey: 'md', endpoint: `${refusing.url}/x` });
    assert.deepEqual(refused.filter((e) => e[0] === 'error'), [['error', 'Modulate did not accept the API key.']]);
    await server.stop();
    await refusing.stop();
  });

  await t.test('default addresses never leave the machine', async () => {
    for (const className of ['SonioxClient', 'DeepgramClient', 'ModulateClient']) {
      const events = await runInPage(page, className, { apiKey: 'k' });
      assert.equal(events.at(-1)[0], 'rejected', className);
      assert.match(events.at(-1)[1], /code 1006/, className);
    }
    const events = await runInPage(page, 'SpeechmaticsClient', { apiKey: 'k' });
    assert.deepEqual(events.at(-1), ['rejected', 'Could not reach Speechmatics to create a session token (network or browser block).']);
  });
});
