'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts, plain } = require('./test-support/load.js');
const { socketServer, httpServer, closedPort, sendJson, until, listen, WebSocket } = require('./test-support/fakes.js');

function load(globals = {}) {
  return loadScripts(['stt-base.js'], { WebSocket, fetch, ...globals });
}

const { SttClientBase } = load();

// A client that only records; its socket is never used.
function quietClient() {
  const client = new SttClientBase({ apiKey: 'k' });
  return { client, events: listen(client) };
}

test('held finals make whole sentences', () => {
  const cases = [
    {
      name: 'one speaker joins until the sentence ends',
      steps: [
        ['final', '1', 'Hello there'],
        ['final', '1', 'how are you?'],
      ],
      events: [
        ['interim', '1', 'Hello there'],
        ['final', '1', 'Hello there how are you?'],
      ],
    },
    {
      name: 'another speaker delivers the held text at once',
      steps: [
        ['final', '1', 'Hello there'],
        ['final', '2', 'Hi'],
      ],
      events: [
        ['interim', '1', 'Hello there'],
        ['final', '1', 'Hello there'],
        ['interim', '2', 'Hi'],
      ],
    },
    {
      name: 'a closing quote after the full stop ends the sentence',
      steps: [['final', '1', 'He said "stop."']],
      events: [['final', '1', 'He said "stop."']],
    },
    {
      name: 'end of turn flushes',
      steps: [['turn', '1', 'so']],
      events: [['final', '1', 'so']],
    },
    {
      name: 'an empty end of turn flushes what is held',
      steps: [
        ['final', '1', 'so'],
        ['turn', '1', '  '],
      ],
      events: [
        ['interim', '1', 'so'],
        ['final', '1', 'so'],
      ],
    },
    {
      name: 'an interim shows the held text of its speaker first',
      steps: [
        ['final', '1', 'so'],
        ['interim', '1', 'we go'],
        ['interim', '2', 'other'],
      ],
      events: [
        ['interim', '1', 'so'],
        ['interim', '1', 'so we go'],
        ['interim', '2', 'other'],
      ],
    },
    { name: 'an empty interim shows nothing', steps: [['interim', '1', ' ']], events: [] },
  ];
  for (const c of cases) {
    const { client, events } = quietClient();
    for (const [kind, speaker, text] of c.steps) {
      if (kind === 'interim') client.showInterim(speaker, text);
      else client.pushFinal(speaker, text, kind === 'turn');
    }
    assert.deepEqual(events, c.events, c.name);
  }
});

test('flushing reports the words counted and the speaker', () => {
  const { client } = quietClient();
  const stats = [];
  const speakers = [];
  client.onStatsUpdate = (s) => stats.push(plain(s));
  client.onSpeakerChange = (s) => speakers.push(s);
  client.pushFinal('2', 'one two', false);
  client.pushFinal('2', 'three.', false);
  assert.deepEqual(stats, [{ tokensCount: 3, activeSpeaker: '2' }]);
  assert.deepEqual(speakers, ['2']);
  client.close();
});

test('a sentence ends with . ? or ! before closing marks only', () => {
  const cases = [
    ['done.', true],
    ['really?', true],
    ['wow!', true],
    ['"quoted."', true],
    ['(aside.)', true],
    ['it\u2019s.\u2019', true],
    ['e.g', false],
    ['3.5 kg', false],
    ['no', false],
  ];
  for (const [text, ends] of cases) assert.equal(SttClientBase.endsSentence(text), ends, text);
});

test('lines from words', () => {
  const long = 'x'.repeat(401);
  const cases = [
    {
      name: 'speaker change and sentence end start lines',
      words: [
        { speaker: '1', text: 'Hi', start: 0, end: 0.5 },
        { speaker: '1', text: 'there.', start: 0.5, end: 1 },
        { speaker: '1', text: 'Yes', start: 1, end: 1.2 },
        { speaker: '2', text: 'No', start: 1.3, end: 1.5 },
      ],
      lines: [
        { speaker: '1', text: 'Hi there.', start: 0, end: 1 },
        { speaker: '1', text: 'Yes', start: 1, end: 1.2 },
        { speaker: '2', text: 'No', start: 1.3, end: 1.5 },
      ],
    },
    {
      name: 'punctuation attaches without a space and may not end the line',
      words: [
        { speaker: '1', text: 'word', start: 0, end: 1 },
        { speaker: '1', text: ',', start: 1, end: 1, attachToPrevious: true },
        { speaker: '1', text: 'Dr.', start: 1, end: 2, endsSentence: false },
        { speaker: '1', text: 'Who', start: 2, end: 3 },
      ],
      lines: [{ speaker: '1', text: 'word, Dr. Who', start: 0, end: 3 }],
    },
    {
      name: 'a line over 400 characters breaks at the next word of the same speaker',
      words: [
        { speaker: '1', text: long, start: 0, end: 1 },
        { speaker: '1', text: 'next', start: 1, end: 2 },
      ],
      lines: [
        { speaker: '1', text: long, start: 0, end: 1 },
        { speaker: '1', text: 'next', start: 1, end: 2 },
      ],
    },
    {
      name: 'the end is the last numeric end; empty words are dropped',
      words: [
        { speaker: '1', text: 'a', start: 0, end: 1 },
        { speaker: '1', text: 'b', start: 1 },
        { speaker: '1', text: '  ', start: 2, end: 3 },
      ],
      lines: [{ speaker: '1', text: 'a b', start: 0, end: 1 }],
    },
  ];
  for (const c of cases) assert.deepEqual(plain(SttClientBase.linesFromWords(c.words)), c.lines, c.name);
});

test('HTTP failures are described in one sentence', () => {
  const client = new SttClientBase();
  client.providerName = 'Acme';
  const cases = [
    { status: 500, text: 'boom', message: 'Acme 500: boom' },
    { status: 401, text: '{"error":"bad key"}', message: 'Acme 401 (check the API key): bad key' },
    { status: 400, text: '{"detail":{"field":"x"}}', message: 'Acme 400: {"field":"x"}' },
    { status: 400, text: '{"err_msg":"first","message":"second"}', message: 'Acme 400: first' },
    { status: 413, text: '', message: 'Acme 413 (the file is too large): ' },
    {
      status: 502,
      text: '<html><head><title> Bad Gateway </title></head><body><script>x</script></body></html>',
      message: 'Acme 502: Bad Gateway',
    },
    { status: 503, text: '<html><body>down</body></html>', message: 'Acme 503: the service refused the request' },
    { status: 429, text: 'slow', hints: { 429: ' (wait)' }, message: 'Acme 429 (wait): slow' },
    { status: 404, text: 'x', hints: { 404: ' (check the region)' }, message: 'Acme 404 (check the region): x' },
    { status: 500, text: 'y'.repeat(500), message: `Acme 500: ${'y'.repeat(200)}` },
  ];
  for (const c of cases) {
    assert.equal(client.describeHttpFailure(c.status, c.text, c.hints).message, c.message, `${c.status} ${c.text}`);
  }
});

test('JSON requests', async () => {
  const server = await httpServer((request, response) => {
    const route = request.url.pathname;
    if (route === '/ok') sendJson(response, 200, { a: 1 });
    else if (route === '/empty') sendJson(response, 200, '');
    else if (route === '/page') sendJson(response, 200, '<html>');
    else sendJson(response, 403, { message: 'nope' });
  });
  try {
    const client = new SttClientBase();
    client.providerName = 'Acme';
    assert.deepEqual(plain(await client.jsonRequest(`${server.url}/ok`)), { a: 1 });
    assert.deepEqual(plain(await client.jsonRequest(`${server.url}/empty`)), {});
    await assert.rejects(client.jsonRequest(`${server.url}/page`), { message: 'Acme sent a reply this page could not read.' });
    await assert.rejects(client.jsonRequest(`${server.url}/no`, { method: 'POST' }), {
      message: 'Acme 403 (the key is not allowed to do this): nope',
    });
    assert.equal(server.requests.at(-1).method, 'POST');
  } finally {
    await server.stop();
  }
});

test('sleep ends early with Cancelled when aborted', async () => {
  const controller = new AbortController();
  const started = Date.now();
  const sleeping = SttClientBase.sleep(10000, controller.signal);
  controller.abort();
  await assert.rejects(sleeping, { name: 'AbortError', message: 'Cancelled' });
  assert.ok(Date.now() - started < 1000);
  await assert.rejects(SttClientBase.sleep(10, controller.signal), { name: 'AbortError' });
  await SttClientBase.sleep(1);
});

// A request object with the parts sendWithProgress uses.
class FakeRequest {
  constructor(outcome) {
    this.outcome = outcome;
    this.upload = {};
    this.headers = {};
    this.aborted = false;
  }
  open(method, url) {
    this.method = method;
    this.url = url;
  }
  setRequestHeader(name, value) {
    this.headers[name] = value;
  }
  abort() {
    this.aborted = true;
    if (this.onabort) this.onabort();
  }
  send(body) {
    this.body = body;
    setTimeout(() => {
      if (this.aborted) return;
      if (this.outcome === 'hang') return;
      if (this.upload.onprogress) {
        this.upload.onprogress({ lengthComputable: true, loaded: 5, total: 10 });
        this.upload.onprogress({ lengthComputable: false, loaded: 7, total: 0 });
      }
      if (this.outcome === 'network') return this.onerror();
      this.status = 201;
      this.responseText = 'ok';
      this.onload();
    }, 1);
  }
}

test('send with progress', async () => {
  const client = new SttClientBase();
  client.providerName = 'Acme';
  let made = null;
  client.makeRequest = () => made;

  made = new FakeRequest('load');
  const progress = [];
  const answer = await client.sendWithProgress({
    url: 'http://x/up',
    headers: { 'X-Key': 'k' },
    body: 'data',
    onUploadProgress: (f) => progress.push(f),
  });
  assert.deepEqual(plain(answer), { status: 201, text: 'ok' });
  assert.deepEqual(progress, [0.5]);
  assert.equal(made.method, 'POST');
  assert.deepEqual(made.headers, { 'X-Key': 'k' });

  made = new FakeRequest('network');
  await assert.rejects(client.sendWithProgress({ url: 'http://x' }), {
    message: 'Could not reach Acme. Check the connection and the API key.',
  });

  made = new FakeRequest('hang');
  const controller = new AbortController();
  const sending = client.sendWithProgress({ url: 'http://x', signal: controller.signal });
  controller.abort();
  await assert.rejects(sending, { name: 'AbortError', message: 'Cancelled' });
  assert.ok(made.aborted, 'the request is aborted');

  made = new FakeRequest('load');
  await assert.rejects(client.sendWithProgress({ url: 'http://x', signal: controller.signal }), { name: 'AbortError' });
});

// A subclass over a fake socket server: setup frame, ready from a message.
function echoClientClass(base) {
  return class extends base {
    constructor(url) {
      super({ apiKey: 'k' });
      this.providerName = 'Echo';
      this.url = url;
    }
    async prepare() {
      return { url: this.url };
    }
    socketOpened() {
      this.ws.send('hello');
    }
    handleMessage(text, ready) {
      if (text === 'go') ready();
      else this.pushFinal('1', text, false);
    }
    sendEnd() {
      this.ws.send('end');
    }
  };
}

test('the session opens when the subclass is ready and closes with its code', async () => {
  const server = await socketServer((peer) => {
    peer.onMessage = (data, binary) => {
      if (data === 'hello') peer.send('go');
      if (binary) peer.send('heard.');
      if (data === 'end') peer.close(1000, 'bye');
    };
  });
  try {
    const Echo = echoClientClass(SttClientBase);
    const client = new Echo(server.url);
    const events = listen(client);
    await client.connect();
    assert.ok(client.isConnected && client.isStreaming);
    client.sendAudio(new Uint8Array([1, 2, 3, 4]).buffer);
    await until(() => events.some((e) => e[0] === 'final'));
    client.finish();
    await until(() => events.some((e) => e[0] === 'close'));
    assert.deepEqual(events, [['open'], ['final', '1', 'heard.'], ['close', 1000, 'bye']]);
    assert.deepEqual(server.peers[0].texts, ['hello', 'end']);
    assert.equal(server.peers[0].binaries[0].length, 4);
    assert.equal(client.messageCount, 2);
    assert.ok(!client.isConnected);
  } finally {
    await server.stop();
  }
});

test('a close before ready fails the start with the close described', async () => {
  const cases = [
    { code: 4003, reason: 'no room', message: 'Echo connection closed (4003): no room' },
    { code: 4003, reason: '', message: 'Could not connect to Echo (code 4003). Check your API key.' },
  ];
  for (const c of cases) {
    const server = await socketServer((peer) => peer.close(c.code, c.reason));
    try {
      const Echo = echoClientClass(SttClientBase);
      const client = new Echo(server.url);
      const events = listen(client);
      await assert.rejects(client.connect(), { message: c.message });
      assert.deepEqual(events, [
        ['error', c.message],
        ['close', c.code, c.reason],
      ]);
    } finally {
      await server.stop();
    }
  }
});

// A browser closes a refused socket with 1006 and no reason, whether the
// network failed or the provider refused the key on the upgrade.
test('a socket refused before it opens tells the network from a refused key', async () => {
  const refusing = await httpServer((request, response) => {
    response.statusCode = 404;
    response.end();
  });
  const cases = [
    {
      name: 'nothing answers',
      url: `ws://127.0.0.1:${await closedPort()}/listen`,
      message:
        "Could not reach Echo: the network did not answer, so the key was not checked. Check this computer's network connection (or a firewall or proxy in the way), then press Start again.",
    },
    { name: 'the server refuses the upgrade', url: `${refusing.url.replace(/^http/, 'ws')}/listen`, message: 'Echo refused the connection (code 1006). Check your API key.' },
  ];
  try {
    for (const c of cases) {
      const Echo = echoClientClass(SttClientBase);
      const client = new Echo(c.url);
      const events = listen(client);
      await assert.rejects(client.connect(), { message: c.message }, c.name);
      assert.deepEqual(events.filter((e) => e[0] === 'error'), [['error', c.message]], c.name);
    }
  } finally {
    await refusing.stop();
  }
});

test('close delivers held text, reports 1000 once, and is harmless twice', async () => {
  const server = await socketServer((peer) => {
    peer.onMessage = (data) => {
      if (data === 'hello') {
        peer.send('go');
        peer.send('held words');
      }
    };
  });
  try {
    const Echo = echoClientClass(SttClientBase);
    const client = new Echo(server.url);
    const events = listen(client);
    await client.connect();
    await until(() => events.some((e) => e[0] === 'interim'));
    client.close();
    client.close();
    await until(() => events.some((e) => e[0] === 'close'));
    await server.peers[0].closed;
    assert.deepEqual(events.slice(-2), [
      ['final', '1', 'held words'],
      ['close', 1000, ''],
    ]);
  } finally {
    await server.stop();
  }
});

test('a missing key and a finish without a session', async () => {
  const client = new SttClientBase({ apiKey: '  ' });
  client.providerName = 'Acme';
  const events = listen(client);
  await assert.rejects(client.connect(), { message: 'Acme API key is missing. Please enter your API key.' });
  client.finish();
  client.close();
  assert.deepEqual(events, [['error', 'Acme API key is missing. Please enter your API key.']]);
});
