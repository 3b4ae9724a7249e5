'use strict';

// The overlay's live speech clients in headless Chromium, each against a fake
// of its service on 127.0.0.1 (the local engine: its real scripts). Every
// other host name is unresolvable, so a default address can never reach the
// network.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { launchBrowser } = require('./harness.js');
const { socketServer, httpServer, sendJson } = require('../../ui/overlay/js/test-support/fakes.js');
const { startEngine, render } = require('../../ui/overlay/js/test-support/engine.js');
const { CLIENT_SCRIPTS } = require('../../ui/overlay/js/test-support/clients.js');

const JS = path.resolve(__dirname, '..', '..', 'ui', 'overlay', 'js');
const SCRIPTS = ['stored.js', ...CLIENT_SCRIPTS];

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

// Streams 16-bit samples through a local client in the page, 8000 at a time.
async function streamInPage(page, className, options, samples) {
  return page.evaluate(
    async ({ className, options, samples }) => {
      const events = [];
      const client = new window[className](options);
      client.onOpen = () => events.push(['open']);
      client.onClose = (code) => events.push(['close', code]);
      client.onError = (e) => events.push(['error', e.message]);
      client.onUtterance = (s, t) => events.push(['final', s, t]);
      const until = async (check) => {
        for (let i = 0; i < 1500 && !check(); i++) await new Promise((r) => setTimeout(r, 20));
      };
      try {
        await client.connect();
      } catch (error) {
        events.push(['rejected', error.message]);
        return events;
      }
      const all = Int16Array.from(samples);
      for (let i = 0; i < all.length; i += 8000) {
        client.sendAudio(all.slice(i, i + 8000).buffer);
        await new Promise((r) => setTimeout(r, 50));
      }
      client.finish();
      await until(() => events.some((e) => e[0] === 'close'));
      return events;
    },
    { className, options, samples },
  );
}

// Its cases share this limit; the two that start the real speech engine took
// 80 s of the 130 s that the whole test took on a busy machine.
test('live speech clients in Chromium', { timeout: 300000 }, async (t) => {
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
      // Refused before it opened: the page tells a network that did not answer
      // from a refusal when it can ask the server, else it gives the close code.
      assert.match(events.at(-1)[1], /code 1006|the network did not answer/, className);
    }
    const events = await runInPage(page, 'SpeechmaticsClient', { apiKey: 'k' });
    assert.deepEqual(events.at(-1), ['rejected', 'Could not reach Speechmatics to create a session token (network or browser block).']);
  });

  await t.test('LocalClient with the real speech engine, allowed for this page', async () => {
    const engine = await startEngine({ allowedOrigins: new URL(site.url).origin });
    try {
      const samples = Array.from(render([[1, 0], [2, 0, true], [10, 1], [11, 1, true]]));
      const events = await streamInPage(page, 'LocalClient', { apiKey: `ws://127.0.0.1:${engine.port}/asr` }, samples);
      assert.deepEqual(finals(events), [
        ['final', '1', 'w1 w2.'],
        ['final', '2', 'w10 w11.'],
      ]);
      assert.deepEqual(events.at(-1), ['close', 1000]);
    } finally {
      await engine.stop();
    }
  });

  await t.test('Vaz + Iru and Granite on this computer through the re-transcription loop', async () => {
    // Each run of equal non-zero samples is a word "w<value>"; values from
    // 200 up are a second voice.
    const service = await httpServer(
      (request, response) => {
        const route = request.url.pathname;
        if (route === '/health') return sendJson(response, 200, { service: 'voz', granite: { kept: true } });
        const body = request.body;
        const floats = new Float32Array(body.buffer.slice(body.byteOffset, body.byteOffset + body.length));
        const runs = [];
        floats.forEach((f, i) => {
          const v = Math.round(f * 32768);
          const last = runs[runs.length - 1];
          if (last && last.v === v && last.end === i) last.end = i + 1;
          else runs.push({ v, start: i, end: i + 1 });
        });
        const voiced = runs.filter((r) => r.v !== 0).map((r) => ({ ...r, start: r.start / 16000, end: r.end / 16000 }));
        if (route === '/transcribe') return sendJson(response, 200, { words: voiced.map((r) => ({ text: `w${r.v}`, start: r.start, end: r.end })) });
        if (route === '/diarize') return sendJson(response, 200, { turns: voiced.map((r) => ({ speaker: r.v >= 200 ? 3 : 8, start: r.start, end: r.end })) });
        return sendJson(response, 404, {});
      },
      { cors: true },
    );
    try {
      const samples = [];
      for (const v of [100, 101, 200, 201]) samples.push(...new Array(8000).fill(v), ...new Array(8000).fill(0));
      const voz = await streamInPage(page, 'VozLocalClient', { apiKey: service.url }, samples);
      assert.deepEqual(finals(voz), [
        ['final', '1', 'w100 w101'],
        ['final', '2', 'w200 w201'],
      ]);
      const granite = await streamInPage(page, 'GraniteLocalClient', { apiKey: service.url }, samples);
      assert.deepEqual(finals(granite), [
        ['final', '1', 'w100 w101'],
        ['final', '2', 'w200 w201'],
      ]);
      assert.ok(service.requests.some((r) => r.url.search === '?engine=granite'));
    } finally {
      await service.stop();
    }
  });

  // Node runs the whole-file flows through a stand-in request object; here the
  // page's own XMLHttpRequest and FormData upload across origins, and the
  // clean-up DELETEs (keepalive, with the key header) pass their preflight.
  await t.test('whole files through the page\u2019s own requests: upload, polls, clean-up, cancel', async () => {
    let polls = 0;
    const service = await httpServer(
      (request, response) => {
        switch (`${request.method} ${request.url.pathname}`) {
          case 'POST /v1/files':
            return sendJson(response, 201, { id: 'f1' });
          case 'POST /v1/transcriptions':
            return sendJson(response, 201, { id: 'j1' });
          case 'GET /v1/transcriptions/j1':
            polls += 1;
            return sendJson(response, 200, { status: polls < 2 ? 'processing' : 'completed' });
          case 'GET /v1/transcriptions/j1/transcript':
            return sendJson(response, 200, { tokens: [{ text: 'Hi there.', speaker: 2, start_ms: 0, end_ms: 900 }] });
          case 'POST /v1/listen':
            return; // Never answers: the page cancels the upload.
          default:
            return sendJson(response, 200, {});
        }
      },
      { cors: true },
    );
    try {
      const outcome = await page.evaluate(async (base) => {
        const file = new File([new Uint8Array(3 * 1024 * 1024).fill(7)], 'talk.wav', { type: 'audio/wav' });
        SonioxClient.POLL_MS = 10;
        const stages = [];
        const soniox = new SonioxClient({ apiKey: 'sx', apiBase: `${base}/v1` });
        const stop = (what) => new Promise((resolve, reject) => setTimeout(() => reject(new Error(`${what} hung`)), 20000));
        const result = await Promise.race([soniox.transcribeFile(file, { onProgress: (p) => stages.push(p.stage) }), stop('Soniox')]);
        const controller = new AbortController();
        const deepgram = new DeepgramClient({ apiKey: 'dg', apiBase: `${base}/v1` });
        let cancelled = null;
        try {
          await Promise.race([
            deepgram.transcribeFile(file, {
              signal: controller.signal,
              onProgress: (p) => {
                // On loopback the whole body may go out before any progress event.
                if (p.progress > 0 || p.stage === 'Transcribing') controller.abort();
              },
            }),
            stop('Deepgram'),
          ]);
        } catch (error) {
          cancelled = [error.name, error.message];
        }
        return { result, stages, cancelled };
      }, service.url);
      assert.deepEqual(outcome.result, { duration: 0.9, lines: [{ speaker: '2', text: 'Hi there.', start: 0, end: 0.9 }] });
      assert.equal(outcome.stages[0], 'Uploading the file');
      assert.ok(outcome.stages.includes('Transcribing'));
      assert.deepEqual(outcome.cancelled, ['AbortError', 'Cancelled']);
      const deadline = Date.now() + 5000;
      while (service.requests.filter((r) => r.method === 'DELETE').length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      const seen = service.requests.map((r) => `${r.method} ${r.url.pathname}`);
      assert.deepEqual(seen.filter((x) => x.startsWith('DELETE')), ['DELETE /v1/transcriptions/j1', 'DELETE /v1/files/f1']);
      const upload = service.requests.find((r) => r.url.pathname === '/v1/files');
      assert.match(upload.headers['content-type'], /^multipart\/form-data; boundary=/);
      assert.equal(upload.headers.authorization, 'Bearer sx');
      assert.ok(upload.body.length > 3 * 1024 * 1024);
    } finally {
      await service.stop();
    }
  });
});
