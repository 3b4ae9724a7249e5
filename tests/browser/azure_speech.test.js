'use strict';

// AzureSpeechClient with Microsoft's real Speech SDK (the npm package the
// build carries) in headless Chromium, under the overlay's content policy,
// against a TLS WebSocket fake of the speech service on 127.0.0.1 with a
// certificate made for the run.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const path = require('node:path');
const WebSocket = require('ws');
const { launchBrowser } = require('./harness.js');
const { certificate } = require('../../ui/overlay/js/test-support/fakes.js');

const ROOT = path.resolve(__dirname, '..', '..');
const JS = path.join(ROOT, 'ui', 'overlay', 'js');
const SDK = path.join(ROOT, 'node_modules', 'microsoft-cognitiveservices-speech-sdk', 'distrib', 'browser', 'microsoft.cognitiveservices.speech.sdk.bundle-min.js');
const SCRIPTS = ['stored.js', 'stt-base.js', 'azure-client.js'];
const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; media-src 'self' blob:; connect-src http://127.0.0.1:* ws://127.0.0.1:* https: wss:";

// The overlay's folder layout: the page, its scripts and the vendor bundle.
function pageServer() {
  const html = `<!doctype html><meta charset="utf-8"><title>azure</title>${SCRIPTS.map((s) => `<script src="js/${s}"></script>`).join('')}`;
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      const url = new URL(request.url, 'http://127.0.0.1');
      let body = null;
      let type = 'text/javascript';
      if (url.pathname === '/overlay/index.html') {
        body = html;
        type = 'text/html';
      } else if (url.pathname === '/overlay/js/vendor/azure-speech/speech-sdk-1.52.0.min.js') {
        body = fs.readFileSync(SDK);
      } else if (SCRIPTS.includes(url.pathname.replace('/overlay/js/', ''))) {
        body = fs.readFileSync(path.join(JS, url.pathname.replace('/overlay/js/', '')));
      }
      if (body === null) {
        response.writeHead(404);
        return response.end();
      }
      response.writeHead(200, { 'Content-Type': type, 'Content-Security-Policy': POLICY });
      response.end(body);
    });
    server.listen(0, '127.0.0.1', () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}/overlay/index.html`, stop: () => new Promise((r) => server.close(r)) }),
    );
  });
}

// The SDK's service protocol: text frames of header lines, a blank line and
// JSON; audio frames with a two-byte header length. Answers with
// `X-RequestId` echoed.
function speechService(tls, { refuse = false } = {}) {
  const record = { upgrades: [], paths: [], audioBytes: 0 };
  const server = https.createServer(tls);
  const wss = new WebSocket.Server({
    server,
    verifyClient: (info, done) => {
      record.upgrades.push(new URL(info.req.url, 'https://127.0.0.1'));
      done(!refuse, 401);
    },
  });
  wss.on('connection', (socket) => {
    let requestId = '';
    let spoke = false;
    const send = (p, body) => socket.send(`X-RequestId: ${requestId}\r\nPath: ${p}\r\nContent-Type: application/json; charset=utf-8\r\n\r\n${JSON.stringify(body)}`);
    const headersOf = (text) => {
      const out = {};
      for (const line of text.split('\r\n')) {
        const at = line.indexOf(':');
        if (at > 0) out[line.slice(0, at).trim().toLowerCase()] = line.slice(at + 1).trim();
      }
      return out;
    };
    socket.on('message', (data, binary) => {
      let headers;
      let bodyLength = 0;
      if (binary) {
        const size = data.readUInt16BE(0);
        headers = headersOf(data.subarray(2, 2 + size).toString());
        bodyLength = data.length - 2 - size;
      } else {
        headers = headersOf(data.toString().split('\r\n\r\n')[0]);
      }
      requestId = headers['x-requestid'] || requestId;
      record.paths.push(headers.path);
      if (headers.path !== 'audio') return;
      record.audioBytes += bodyLength;
      if (!spoke && bodyLength > 0) {
        spoke = true;
        send('turn.start', { context: { serviceTag: 'fake' } });
        send('speech.startDetected', { Offset: 0 });
        send('speech.hypothesis', { Text: 'hello', Offset: 0, Duration: 5000000, SpeakerId: 'Guest-7' });
        send('speech.phrase', { RecognitionStatus: 'Success', DisplayText: 'Hello.', Offset: 0, Duration: 6000000, SpeakerId: 'Guest-7' });
        send('speech.phrase', { RecognitionStatus: 'Success', DisplayText: 'Yes.', Offset: 7000000, Duration: 3000000, SpeakerId: 'Guest-2' });
        send('speech.phrase', { RecognitionStatus: 'Success', DisplayText: 'Again.', Offset: 11000000, Duration: 3000000, SpeakerId: 'Guest-7' });
      } else if (spoke && bodyLength === 0) {
        send('speech.endDetected', { Offset: 15000000 });
        send('turn.end', {});
      }
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        record,
        endpoint: `https://127.0.0.1:${server.address().port}`,
        stop: () =>
          new Promise((r) => {
            for (const c of wss.clients) c.terminate();
            wss.close();
            server.close(r);
          }),
      }),
    ),
  );
}

async function runAzure(page, endpoint) {
  return page.evaluate(async (endpoint) => {
    AzureSpeechClient.saveRegion(endpoint);
    const events = [];
    const client = new AzureSpeechClient({ apiKey: ' az-key-123 ', language: 'en' });
    client.onOpen = () => events.push(['open']);
    client.onClose = (code) => events.push(['close', code]);
    client.onError = (e) => events.push(['error', e.message]);
    client.onInterim = (s, t) => events.push(['interim', s, t]);
    client.onUtterance = (s, t) => events.push(['final', s, t]);
    const until = async (check) => {
      for (let i = 0; i < 800 && !check(); i++) await new Promise((r) => setTimeout(r, 10));
    };
    try {
      await client.connect();
    } catch (error) {
      events.push(['rejected', error.message]);
      return events;
    }
    for (let i = 0; i < 5; i++) client.sendAudio(new Int16Array(4096).buffer);
    await until(() => events.filter((e) => e[0] === 'final').length >= 3);
    client.finish();
    await until(() => events.some((e) => e[0] === 'close'));
    return events;
  }, endpoint);
}

test('Azure Speech with the real SDK', { timeout: 120000 }, async (t) => {
  assert.ok(fs.existsSync(SDK), 'npm ci installs the Speech SDK');
  const tls = certificate();
  const site = await pageServer();
  const browser = await launchBrowser({
    ignoreHTTPSErrors: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
  const page = await browser.context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
  });
  await page.goto(site.url);
  t.after(async () => {
    await browser.close();
    await site.stop();
  });

  await t.test('interims and finals with speakers, over the endpoint with its port', async () => {
    const service = await speechService(tls);
    const events = await runAzure(page, service.endpoint);
    await service.stop();
    assert.deepEqual(events.filter((e) => e[0] !== 'interim' || e[2] === 'hello'), [
      ['open'],
      ['interim', '1', 'hello'],
      ['final', '1', 'Hello.'],
      ['final', '2', 'Yes.'],
      ['final', '1', 'Again.'],
      ['close', 1000],
    ]);
    const upgrade = service.record.upgrades[0];
    assert.equal(upgrade.pathname, '/stt/speech/universal/v2');
    assert.equal(upgrade.searchParams.get('Ocp-Apim-Subscription-Key'), 'az-key-123');
    assert.ok(service.record.paths.includes('speech.config'));
    assert.ok(service.record.audioBytes >= 5 * 8192, `audio bytes ${service.record.audioBytes}`);
    assert.ok(await page.evaluate(() => !!window.SpeechSDK), 'the SDK loaded under the page policy');
  });

  await t.test('a refused handshake is the 1006 sentence, without the key', async () => {
    const service = await speechService(tls, { refuse: true });
    const events = await runAzure(page, service.endpoint);
    await service.stop();
    const rejected = events.find((e) => e[0] === 'rejected');
    assert.ok(rejected, JSON.stringify(events));
    assert.match(rejected[1], /^Could not connect to Azure Speech \(code 1006\)\./);
    assert.ok(!rejected[1].includes('az-key'));
    // Chromium's own network error line quotes the address; ours never do.
    const ours = problems.filter((line) => !line.startsWith('WebSocket connection to'));
    assert.ok(ours.every((line) => !line.includes('az-key-123')), ours.join('\n'));
  });
});
