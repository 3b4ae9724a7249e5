'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { plain, MapStorage, throwingStorage, tick } = require('./test-support/load.js');
const { httpServer, sendJson, closedPort, until, listen } = require('./test-support/fakes.js');
const { LOCAL_SCRIPTS, loadClients } = require('./test-support/clients.js');

// A page: storage, navigator, page-hide listeners and a record of every fetch.
function page({ storage = new MapStorage(), navigator = { userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }, ...rest } = {}) {
  const listeners = new Map();
  const fetched = [];
  const w = loadClients(LOCAL_SCRIPTS, {
    localStorage: storage,
    navigator,
    fetch: (url, init = {}) => {
      fetched.push({ url: String(url), method: init.method || 'GET' });
      return fetch(url, init);
    },
    addEventListener: (type, fn) => listeners.set(type, fn),
    removeEventListener: (type, fn) => {
      if (listeners.get(type) === fn) listeners.delete(type);
    },
    ...rest,
  });
  w.LocalClient.POLL_MS = 5;
  return { w, listeners, fetched, storage };
}

// 16-bit chunks whose runs of equal values stand for words.
function pcm(values, seconds) {
  const n = Math.round(seconds * 16000);
  const out = new Int16Array(values.length * n);
  values.forEach((v, i) => out.fill(v, i * n, (i + 1) * n));
  return out.buffer;
}

test('local engine addresses', async () => {
  const { w } = page();
  const { LocalClient } = w;
  const usual = "The local engine's address in Settings, Transcriber is not an address (it should look like ws://127.0.0.1:8765/asr).";
  const cases = [
    { key: '', diarize: true, url: 'ws://127.0.0.1:8765/asr?diarize=1' },
    { key: '   ', diarize: false, url: 'ws://127.0.0.1:8765/asr?diarize=0' },
    { key: 'ws://127.0.0.1:9000/asr?diarize=1&x=2', diarize: false, url: 'ws://127.0.0.1:9000/asr?diarize=0&x=2' },
    { key: 'wss://engine.local/asr', diarize: true, url: 'wss://engine.local/asr?diarize=1' },
    { key: 'sk-secret:abc', error: usual },
    { key: 'not a url', error: usual },
    { key: 'http://127.0.0.1:8765/asr', error: usual },
  ];
  for (const c of cases) {
    const client = new LocalClient({ apiKey: c.key, enableSpeakerDiarization: c.diarize });
    if (c.error) await assert.rejects(client.prepare(), { message: c.error }, c.key);
    else assert.equal((await client.prepare()).url, c.url, c.key);
  }
  const bases = [
    ['ws://127.0.0.1:9000/asr', 'http://127.0.0.1:9001'],
    ['ws://engine.local/asr', 'http://engine.local:81'],
    ['wss://engine.local/asr', 'https://engine.local:444'],
    ['wss://engine.local:8443/asr', 'https://engine.local:8444'],
    ['ws://[::1]:8765/asr', 'http://[::1]:8766'],
    ['sk-secret:abc', null],
  ];
  for (const [address, base] of bases) assert.equal(LocalClient.fileBase(address), base, address);
  const client = new LocalClient({ apiKey: 'sk-secret:abc' });
  await assert.rejects(client.transcribeFile({ name: 'a.wav' }), { message: usual });
});

test('the local engine refused before ready names the address, never a key', async () => {
  const port = await closedPort();
  const { w } = page();
  const address = `ws://127.0.0.1:${port}/asr`;
  const client = new w.LocalClient({ apiKey: address });
  const events = listen(client);
  await assert.rejects(client.connect(), (error) => error.message.startsWith(`Could not reach the local engine at ${address}. Is it running?`));
  assert.equal(events[0][0], 'error');
  assert.equal(events.at(-1)[0], 'close');
});

test('local engine messages', () => {
  const { w } = page();
  const client = new w.LocalClient();
  const events = listen(client);
  let readyCalls = 0;
  const ready = () => (readyCalls += 1);
  for (const m of [
    { type: 'ready' },
    { type: 'interim', speaker: 2, text: 'so we' },
    { type: 'final', speaker: 2, text: 'So we go' },
    { type: 'final', text: 'on.' },
    { type: 'error', error: 'model gone' },
    { type: 'error' },
    { type: 'other' },
  ]) {
    client.handleMessage(JSON.stringify(m), ready);
  }
  client.handleMessage('not json', ready);
  assert.equal(readyCalls, 1);
  const sent = [];
  client.ws = { readyState: 1, send: (c) => sent.push(c) };
  client.sendAudio(new ArrayBuffer(2));
  assert.equal(sent.length, 0, 'no audio before the engine is ready');
  client.isStreaming = true;
  client.sendAudio(new ArrayBuffer(2));
  assert.equal(sent.length, 1);
  client.ws = null;
  assert.deepEqual(events, [
    ['interim', '2', 'so we'],
    ['interim', '2', 'So we go'],
    ['final', '2', 'So we go on.'],
    ['error', 'model gone'],
    ['error', 'Local engine error'],
  ]);
});

test('the jobs list keeps the last 200, each id once, and survives a bad storage', () => {
  const { w, storage } = page();
  const { LocalClient } = w;
  for (let i = 0; i < 205; i++) LocalClient.recordJob({ id: `j${i}`, base: 'http://b', name: 'f', at: i });
  LocalClient.recordJob({ id: 'j10', base: 'http://b', name: 'f', at: 999 });
  const list = JSON.parse(storage.map.get('harlowmere_engine_jobs'));
  assert.equal(list.length, 200);
  assert.equal(list.at(-1).id, 'j10');
  assert.equal(list.filter((r) => r.id === 'j10').length, 1);
  assert.equal(list[0].id, 'j5');
  LocalClient.dropJob('j10');
  assert.ok(!LocalClient.readJobs().some((r) => r.id === 'j10'));

  for (const bad of ['{', '{"a":1}', 'null']) {
    const { w: other } = page({ storage: new MapStorage({ harlowmere_engine_jobs: bad }) });
    assert.deepEqual(plain(other.LocalClient.readJobs()), [], bad);
  }
  const { w: refusing } = page({ storage: throwingStorage });
  refusing.LocalClient.recordJob({ id: 'x', base: 'http://b' });
  refusing.LocalClient.dropJob('x');
  assert.deepEqual(plain(refusing.LocalClient.readJobs()), []);
});

// A /jobs service: `script` answers each poll of a job in turn.
async function jobService(polls, { createStatus = 200 } = {}) {
  let poll = 0;
  const server = await httpServer((request, response) => {
    const path = request.url.pathname;
    if (request.method === 'POST' && path === '/jobs') {
      if (createStatus !== 200) return sendJson(response, createStatus, { error: createStatus === 400 ? 'bad audio' : undefined });
      return sendJson(response, 200, { id: 'job1' });
    }
    if (request.method === 'GET' && path === '/jobs/job1/partial') return sendJson(response, 200, { duration: 1, lines: [{ speaker: '1', text: 'hi' }] });
    if (request.method === 'GET' && path === '/jobs/job1') {
      const [status, body] = polls[Math.min(poll, polls.length - 1)];
      poll += 1;
      return sendJson(response, status, body);
    }
    return sendJson(response, 200, {});
  });
  return server;
}

test('a file job: upload, queued, partial once, done, then DELETE', async () => {
  const result = { duration: 2, lines: [{ speaker: '1', text: 'hi there', start: 0, end: 2 }] };
  const server = await jobService([
    [200, { status: 'queued' }],
    [200, { status: 'running', stage: 'Transcribing', progress: 0.5, has_partial: true }],
    [200, { status: 'running', stage: 'Labelling speakers', progress: 0.8, has_partial: true }],
    [200, { status: 'done', result }],
  ]);
  try {
    const { w, storage } = page();
    const progress = [];
    const partials = [];
    const answer = await w.LocalClient.runFileJob(server.url, new Blob(['RIFF']), {
      onProgress: (p) => progress.push(plain(p)),
      onPartial: (p) => partials.push(plain(p)),
      diarize: false,
      engine: 'granite',
      query: { hotwords: 'a b&c' },
      name: 'Acme',
    });
    assert.deepEqual(plain(answer), result);
    assert.equal(partials.length, 1);
    assert.deepEqual(progress, [
      { stage: 'Uploading the file', progress: 0 },
      { stage: 'Waiting for the engine: it does one file at a time, and other files are ahead of this one', progress: null },
      { stage: 'Transcribing', progress: 0.5 },
      { stage: 'Labelling speakers', progress: 0.8 },
    ]);
    const upload = server.requests[0];
    assert.equal(upload.url.search, '?diarize=0&engine=granite&hotwords=a%20b%26c&name=');
    assert.equal(upload.headers['content-type'], 'application/octet-stream');
    assert.equal(upload.body.toString(), 'RIFF');
    await until(() => server.requests.some((r) => r.method === 'DELETE'));
    assert.equal(server.requests.find((r) => r.method === 'DELETE').url.pathname, '/jobs/job1');
    assert.deepEqual(JSON.parse(storage.map.get('harlowmere_engine_jobs')), [], 'the record is dropped');
  } finally {
    await server.stop();
  }
});

test('file job failures', async () => {
  const cases = [
    { name: 'refused with its error', create: 400, message: 'bad audio' },
    { name: 'refused without one', create: 503, message: 'Acme refused the file (503).' },
    { name: 'job error', polls: [[200, { status: 'error', error: 'no ffmpeg' }]], message: 'no ffmpeg' },
    { name: 'job error without text', polls: [[200, { status: 'error' }]], message: 'Acme could not transcribe the file.' },
    {
      name: 'the service forgot the job (restart, expiry, cancel)',
      polls: [[200, { status: 'running' }], [404, { error: 'no such job' }]],
      message: 'Acme no longer knows this job (it restarted, or the job expired or was cancelled). Send the file again.',
    },
    { name: 'another failed poll', polls: [[500, { error: 'disk full' }]], message: 'disk full' },
    { name: 'a failed poll without text', polls: [[502, 'gateway']], message: 'Acme answered 502' },
  ];
  for (const c of cases) {
    const server = await jobService(c.polls || [[200, {}]], { createStatus: c.create || 200 });
    try {
      const { w } = page();
      await assert.rejects(w.LocalClient.runFileJob(server.url, new Blob(['x']), { name: 'Acme' }), { message: c.message }, c.name);
      if (!c.create) await until(() => server.requests.some((r) => r.method === 'DELETE'), 3000, `DELETE after ${c.name}`);
    } finally {
      await server.stop();
    }
  }
});

test('a service out of reach while polling: polled on while it restarts, given up after the grace', async () => {
  // Each GET of the job in `reachable` order: false drops the connection
  // unanswered, as a stopped or still-starting service does.
  const cases = [
    {
      name: 'back after a restart, having forgotten the job',
      reachable: [true, false, false, true],
      answer: [404, { error: 'no such job' }],
      message: 'Acme no longer knows this job (it restarted, or the job expired or was cancelled). Send the file again.',
    },
    { name: 'back and done', reachable: [false, true], answer: [200, { status: 'done', result: { lines: [] } }] },
    { name: 'gone for good', reachable: [true, false], grace: 50, message: 'Acme is not there.' },
  ];
  for (const c of cases) {
    let polls = 0;
    const server = await httpServer((request, response) => {
      if (request.method === 'POST') return sendJson(response, 200, { id: 'gone' });
      if (request.method === 'DELETE') return sendJson(response, 200, {});
      const reachable = c.reachable[Math.min(polls, c.reachable.length - 1)];
      polls += 1;
      if (!reachable) return response.socket.destroy();
      if (polls < c.reachable.length) return sendJson(response, 200, { status: 'running' });
      return sendJson(response, ...c.answer);
    });
    try {
      const { w, fetched } = page();
      w.LocalClient.RESTART_GRACE_MS = c.grace || 60000;
      const running = w.LocalClient.runFileJob(server.url, new Blob(['x']), { name: 'Acme', unreachable: 'Acme is not there.' });
      if (c.message) await assert.rejects(running, { message: c.message }, c.name);
      else assert.deepEqual(plain(await running), { lines: [] }, c.name);
      assert.ok(polls >= c.reachable.length, c.name);
      assert.deepEqual(fetched.at(-1), { url: `${server.url}/jobs/gone`, method: 'DELETE' }, c.name);
    } finally {
      server.server.closeAllConnections();
      await server.stop();
    }
  }
});

test('a cancel during polling ends the wait and cleans up', async () => {
  const server = await jobService([[200, { status: 'running' }]]);
  try {
    const { w } = page();
    const controller = new AbortController();
    const running = w.LocalClient.runFileJob(server.url, new Blob(['x']), { signal: controller.signal });
    await until(() => server.requests.length >= 2);
    controller.abort();
    await assert.rejects(running, { name: 'AbortError', message: 'Cancelled' });
    await until(() => server.requests.some((r) => r.method === 'DELETE'));
  } finally {
    await server.stop();
  }
});

test('leaving the page cancels a job unless the page is kept for coming back', async () => {
  const server = await jobService([[200, { status: 'running' }]]);
  try {
    const beacons = [];
    const { w, listeners } = page({
      navigator: { userAgent: 'x', sendBeacon: (url) => beacons.push(url) > 0 },
    });
    const controller = new AbortController();
    const running = w.LocalClient.runFileJob(server.url, new Blob(['x']), { signal: controller.signal });
    await until(() => listeners.has('pagehide'));
    listeners.get('pagehide')({ persisted: true });
    assert.deepEqual(beacons, [], 'into the back-forward cache: the job goes on');
    assert.equal(w.LocalClient.readJobs().length, 1);
    listeners.get('pagehide')({ persisted: false });
    assert.deepEqual(beacons, [`${server.url}/jobs/job1/cancel`]);
    assert.equal(w.LocalClient.readJobs().length, 0, 'a sent beacon drops the record');
    controller.abort();
    await assert.rejects(running);
    assert.ok(!listeners.has('pagehide'), 'the listener goes with the job');
  } finally {
    await server.stop();
  }
});

test('left-behind jobs: forgotten ones dropped, unreachable ones kept', async () => {
  const server = await httpServer((request, response) => {
    if (request.url.pathname === '/jobs/old') return sendJson(response, 404, {});
    if (request.url.pathname === '/jobs/alive') return sendJson(response, 200, { status: 'running', stage: 'Transcribing', progress: 0.3 });
    if (request.method === 'DELETE') return sendJson(response, 200, {});
    return sendJson(response, 500, {});
  });
  const dead = `http://127.0.0.1:${await closedPort()}`;
  try {
    const records = [
      { id: 'old', base: server.url, name: 'a', at: 1 },
      { id: 'alive', base: server.url, name: 'b', at: 2 },
      { id: 'away', base: dead, name: 'c', at: 3 },
    ];
    const { w } = page({ storage: new MapStorage({ harlowmere_engine_jobs: JSON.stringify(records) }) });
    const found = plain(await w.LocalClient.leftBehind());
    assert.deepEqual(found, [{ id: 'alive', base: server.url, name: 'b', at: 2, status: 'running', stage: 'Transcribing', progress: 0.3 }]);
    assert.deepEqual(plain(w.LocalClient.readJobs().map((r) => r.id)), ['alive', 'away']);
    await w.LocalClient.cancelJob(found[0]);
    assert.equal(server.requests.at(-1).method, 'DELETE');
    assert.deepEqual(plain(w.LocalClient.readJobs().map((r) => r.id)), ['away']);
  } finally {
    await server.stop();
  }
});

test('Voz and Granite checks', async () => {
  const { w } = page();
  const { VozClient, GraniteClient, VozLocalClient } = w;
  const languages = [
    [VozClient, 'ja', /^Voz understands 25 European languages, not the language chosen in Settings \(ja\)\./],
    [VozClient, 'DE', null],
    [VozClient, '', null],
    [GraniteClient, 'nl', /^Granite understands English, French, German, Spanish, Portuguese, Italian and Japanese, not the language chosen in Settings \(nl\)\./],
    [GraniteClient, 'ja', null],
    [GraniteClient, '', null],
  ];
  for (const [Client, language, problem] of languages) {
    const text = Client.languageProblem(language);
    if (problem) assert.match(text, problem);
    else assert.equal(text, '', language);
  }
  const addresses = [
    ['', 'http://127.0.0.1:8768'],
    ['sk-live-abc123', 'http://127.0.0.1:8768'],
    ['http://mac.local:9000/', 'http://mac.local:9000/'],
    ['https://h/x y', 'https://h/x y'],
    ['http://h h', 'http://127.0.0.1:8768'],
  ];
  for (const [typed, address] of addresses) assert.equal(VozLocalClient.serviceAddress(typed), address, typed);

  const phones = [
    [{ userAgent: 'Mozilla/5.0 (Linux; Android 14)' }, true],
    [{ userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)' }, true],
    [{ userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', maxTouchPoints: 5 }, true],
    [{ userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', maxTouchPoints: 0 }, false],
    [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }, false],
  ];
  for (const [navigator, phone] of phones) assert.equal(page({ navigator }).w.VozClient.onPhone(), phone, navigator.userAgent);

  const adapter = (features) => ({ requestAdapter: async () => (features ? { features: new Set(features) } : null) });
  const gpus = [
    [{ userAgent: 'Android' }, 'Vaz + Iru', /^Vaz \+ Iru does not run on phones/],
    [{ userAgent: 'x' }, 'Granite', /^This browser has no WebGPU, which Granite needs\./],
    [{ userAgent: 'x', gpu: adapter(null) }, 'Vaz + Iru', /could not get a graphics adapter for it, so Vaz \+ Iru would run/],
    [{ userAgent: 'x', gpu: adapter([]) }, 'Granite', /cannot run Granite's model \(no 16-bit shaders\)/],
    [{ userAgent: 'x', gpu: adapter(['shader-f16']) }, 'Vaz + Iru', null],
  ];
  for (const [navigator, name, problem] of gpus) {
    const text = await page({ navigator }).w.VozClient.gpuProblem(name);
    if (problem) assert.match(text, problem);
    else assert.equal(text, '');
  }

  const stored = [
    [{}, true],
    [{ harlowmere_granite_speakers: '0' }, false],
    [{ harlowmere_granite_speakers: '1' }, true],
  ];
  for (const [initial, on] of stored) assert.equal(page({ storage: new MapStorage(initial) }).w.GraniteClient.speakers(), on);
  assert.equal(page({ storage: throwingStorage }).w.GraniteClient.speakers(), true);
});

test('the speaker estimate', () => {
  const { w } = page();
  const cases = [
    [0, 100, 'Labelling speakers: 0:00 so far, about 15 s left (estimate)', 0],
    [12, 100, 'Labelling speakers: 0:12 so far, about 5 s left (estimate)', 12 / 14],
    [30, 100, 'Labelling speakers: 0:30 so far, taking longer than estimated', 0.95],
    [0, 1000, 'Labelling speakers: 0:00 so far, about 2 min left (estimate)', 0],
    [65, 1000, 'Labelling speakers: 1:05 so far, about 75 s left (estimate)', 65 / 140],
    [3, 10, 'Labelling speakers: 0:03 so far, about 5 s left (estimate)', 0.3],
  ];
  for (const [elapsed, length, stage, progress] of cases) {
    const e = w.VozClient.estimate(elapsed, length);
    assert.equal(e.stage, stage);
    assert.ok(Math.abs(e.progress - progress) < 1e-9, `${elapsed}/${length}: ${e.progress}`);
  }
});

test('lines from words and turns', () => {
  const { w } = page();
  const words = [
    { text: 'a', start: 0, end: 0.5 },
    { text: 'b.', start: 0.5, end: 1 },
    { text: ' ', start: 1, end: 1.1 },
    { text: 'c', start: 2.2, end: 2.5 },
    { text: 'd', start: 4, end: 4.5 },
  ];
  const cases = [
    { name: 'no turns: all "1"', turns: [], speakers: ['1', '1'] },
    {
      name: 'most overlap, nearest turn, renumbered in order of first use',
      turns: [
        { speaker: 7, start: 0, end: 0.6 },
        { speaker: 3, start: 0.6, end: 2 },
        { speaker: 7, start: 3, end: 3.5 },
      ],
      speakers: ['1', '2', '2', '1'],
    },
  ];
  for (const c of cases) {
    const lines = plain(w.VozClient.linesFromWordsAndTurns(words, c.turns));
    const perWord = [];
    for (const line of lines) for (const _ of line.text.split(' ')) perWord.push(line.speaker);
    if (c.turns.length === 0) assert.deepEqual(lines.map((l) => l.speaker), c.speakers, c.name);
    else assert.deepEqual(perWord, c.speakers, c.name);
  }
});

// The Vaz + Iru service's live routes over float samples: each run of equal
// non-zero values is a word "w<value>"; a value >= 200 is speaker B.
async function vozService({ health = { service: 'voz', granite: { kept: true } }, failTranscribe = 0 } = {}) {
  let failures = failTranscribe;
  const server = await httpServer((request, response) => {
    const path = request.url.pathname;
    if (path === '/health') return sendJson(response, 200, health);
    if (path !== '/transcribe' && path !== '/diarize') return sendJson(response, 404, {});
    const floats = new Float32Array(request.body.buffer.slice(request.body.byteOffset, request.body.byteOffset + request.body.length));
    const runs = [];
    for (let i = 0; i < floats.length; i++) {
      const v = Math.round(floats[i] * 32768);
      const last = runs[runs.length - 1];
      if (last && last.v === v && last.end === i) last.end = i + 1;
      else runs.push({ v, start: i, end: i + 1 });
    }
    const voiced = runs.filter((r) => r.v !== 0);
    if (path === '/transcribe') {
      if (failures > 0) {
        failures -= 1;
        return sendJson(response, 500, { error: 'model busy' });
      }
      return sendJson(response, 200, { words: voiced.map((r) => ({ text: `w${r.v}`, start: r.start / 16000, end: r.end / 16000 })) });
    }
    if (path === '/diarize') {
      return sendJson(response, 200, { turns: voiced.map((r) => ({ speaker: r.v >= 200 ? 5 : 9, start: r.start / 16000, end: r.end / 16000 })) });
    }
    return sendJson(response, 404, {});
  });
  return server;
}

test('Vaz + Iru on this computer, live: words and speakers through the loop', async () => {
  const server = await vozService();
  try {
    const { w } = page();
    const client = new w.VozLocalClient({ apiKey: server.url });
    const events = listen(client);
    await client.connect();
    // Words of 0.5 s with 0.5 s pauses: w100 w101 (voice A) then w200 w201 (voice B).
    for (const v of [100, 101, 200, 201]) {
      client.sendAudio(pcm([v, 0], 0.5));
    }
    client.finish();
    await until(() => events.some((e) => e[0] === 'close'), 5000);
    const finals = events.filter((e) => e[0] === 'final');
    assert.deepEqual(finals, [
      ['final', '1', 'w100 w101'],
      ['final', '2', 'w200 w201'],
    ]);
    assert.deepEqual(events[0], ['open']);
    assert.deepEqual(events.at(-1), ['close', 1000, '']);
    const paths = server.requests.map((r) => r.url.pathname);
    assert.equal(paths[0], '/health');
    assert.ok(paths.includes('/diarize') && paths.includes('/transcribe'));
    assert.ok(client.messageCount >= 1);
  } finally {
    await server.stop();
  }
});

test('live loop errors are reported once per run of failures', async () => {
  const server = await vozService({ failTranscribe: 3 });
  try {
    const { w } = page();
    const client = new w.VozLocalClient({ apiKey: server.url, enableSpeakerDiarization: false });
    const events = listen(client);
    await client.connect();
    for (let i = 0; i < 4; i++) {
      client.sendAudio(pcm([100 + i, 0], 1));
      await until(() => server.requests.filter((r) => r.url.pathname === '/transcribe').length > i, 3000);
      await tick(20);
    }
    client.finish();
    await until(() => events.some((e) => e[0] === 'close'), 5000);
    assert.deepEqual(
      events.filter((e) => e[0] === 'error'),
      [['error', 'Vaz + Iru on this computer: model busy']],
    );
    assert.ok(events.some((e) => e[0] === 'final'), 'the words go on');
  } finally {
    await server.stop();
  }
});

test('local service checks', async () => {
  const cases = [
    {
      client: 'VozLocalClient',
      health: { service: 'other' },
      message: /^Could not reach Vaz \+ Iru on this computer at http:\/\/127\.0\.0\.1:\d+\. Open the Harlowmere Local app/,
    },
    { client: 'GraniteLocalClient', health: { service: 'other' }, message: /^Could not reach the on-device models on this computer at / },
    { client: 'GraniteLocalClient', health: { service: 'voz' }, message: /^The Harlowmere Local app on this computer is older than Granite\./ },
    { client: 'GraniteLocalClient', health: { service: 'voz', granite: { kept: false } }, message: /^Granite is not installed in the Harlowmere Local app/ },
  ];
  for (const c of cases) {
    const server = await vozService({ health: c.health });
    try {
      const { w } = page();
      const client = new w[c.client]({ apiKey: `${server.url}/` });
      const events = listen(client);
      await assert.rejects(client.connect(), { message: c.message });
      if (c.client === 'GraniteLocalClient') {
        await assert.rejects(client.transcribeFile(new Blob(['x'])), { message: c.message });
      }
      assert.equal(events.length, 1);
      assert.ok(!server.requests.some((r) => r.url.pathname === '/jobs'), 'nothing sent');
    } finally {
      await server.stop();
    }
  }
  const { w } = page();
  const voz = new w.VozLocalClient({ language: 'ja' });
  await assert.rejects(voz.connect(), { message: /^Voz understands 25 European languages/ });
  const granite = new w.GraniteLocalClient({ language: 'nl' });
  await assert.rejects(granite.transcribeFile(new Blob(['x'])), { message: /^Granite understands English/ });
});

test('Granite on this computer: live words at its own pace and files with its engine', async () => {
  const server = await vozService();
  try {
    const { w } = page({ storage: new MapStorage({ harlowmere_granite_speakers: '0' }) });
    const client = new w.GraniteLocalClient({ apiKey: server.url });
    const events = listen(client);
    await client.connect();
    assert.equal(client.live.passSeconds, 0.75);
    assert.equal(client.live.diarize, null, 'the stored setting turns speakers off');
    client.sendAudio(pcm([300, 0], 0.5));
    client.finish();
    await until(() => events.some((e) => e[0] === 'close'), 5000);
    assert.deepEqual(events.filter((e) => e[0] === 'final'), [['final', '1', 'w300']]);
    assert.ok(server.requests.some((r) => r.url.pathname === '/transcribe' && r.url.search === '?engine=granite'));
  } finally {
    await server.stop();
  }
});

// A worker stand-in that answers each request by a script.
function fakeWorkers(answer) {
  const made = [];
  class Worker {
    constructor(url) {
      this.url = url;
      this.terminated = false;
      this.posted = [];
      made.push(this);
    }
    postMessage(message, transfer) {
      this.posted.push({ message, transfer });
      setTimeout(() => answer(this, message), 1);
    }
    reply(data) {
      if (this.onmessage && !this.terminated) this.onmessage({ data });
    }
    terminate() {
      this.terminated = true;
    }
  }
  return { Worker, made };
}

test('browser workers: one request at a time, errors and crashes stop the worker', async () => {
  const { Worker, made } = fakeWorkers((worker, message) => {
    if (message.type === 'load') {
      worker.reply({ type: 'progress', stage: 'Downloading', progress: 0.5 });
      worker.reply({ type: 'loaded' });
    } else if (message.type === 'transcribe') {
      if (message.samples.length === 1) worker.reply({ type: 'error', message: 'out of memory' });
      else if (message.samples.length === 2) worker.onerror({});
      else worker.reply({ type: 'transcribed', words: [{ text: 'hi', start: 0, end: 1 }] });
    }
  });
  const { w } = page({ Worker });
  const voz = new w.VozClient();
  const progress = [];
  await voz.preload((p) => progress.push(plain(p)));
  assert.deepEqual(progress, [{ stage: 'Downloading', progress: 0.5 }]);
  assert.equal(made[0].url, 'js/voz-worker.js');
  const busy = voz.workerTranscribe(new Float32Array(3));
  await assert.rejects(voz.workerTranscribe(new Float32Array(3)), { message: 'Vaz + Iru is already working on a file.' });
  assert.deepEqual(plain(await busy), [{ text: 'hi', start: 0, end: 1 }]);
  assert.equal(made[0].posted.at(-1).transfer.length, 1, 'samples are handed over');
  await assert.rejects(voz.workerTranscribe(new Float32Array(1)), { message: 'Vaz + Iru: out of memory' });
  assert.ok(made[0].terminated);
  await assert.rejects(voz.workerTranscribe(new Float32Array(2)), { message: 'The Voz worker stopped.' });
  assert.equal(made.length, 2, 'the models load again in a new worker');

  const granite = new w.GraniteClient();
  const controller = new AbortController();
  const pending = granite.ask({ type: 'run' }, 'done', { signal: controller.signal });
  controller.abort();
  await assert.rejects(pending, { name: 'AbortError', message: 'Cancelled' });
  assert.equal(made.at(-1).url, 'js/granite-worker.js');
  assert.ok(made.at(-1).terminated);

  const { w: phone } = page({ Worker, navigator: { userAgent: 'iPhone' } });
  await assert.rejects(new phone.VozClient().preload(), { message: /^Vaz \+ Iru does not run on phones/ });
});

test('local-who style clients send diarize 0 and the engine registry address', async () => {
  const { w } = page();
  assert.equal(w.LOCAL_ENGINE_URL, 'ws://127.0.0.1:8765/asr');
  const client = new w.LocalClient({ apiKey: '', enableSpeakerDiarization: false });
  assert.equal(client.apiKey, 'ws://127.0.0.1:8765/asr');
  client.setApiKey(' ws://127.0.0.1:9/asr ');
  assert.equal(client.apiKey, 'ws://127.0.0.1:9/asr');
  assert.equal(new URL((await client.prepare()).url).searchParams.get('diarize'), '0');
});

// The browser's decoder at 16 kHz: a file's bytes are its samples, as floats.
class FakeOfflineAudioContext {
  constructor(channels, length, rate) {
    this.rate = rate;
  }
  async decodeAudioData(bytes) {
    const text = Buffer.from(bytes).toString();
    if (!text.startsWith('[')) throw new Error('EncodingError');
    const channels = JSON.parse(text);
    return {
      numberOfChannels: channels.length,
      length: channels[0].length,
      getChannelData: (c) => Float32Array.from(channels[c]),
    };
  }
}

const gpuNavigator = {
  userAgent: 'Mozilla/5.0 (X11; Linux x86_64)',
  gpu: { requestAdapter: async () => ({ features: new Set(['shader-f16']) }) },
};

test('decoding a file in the browser', async () => {
  const { w } = page({ OfflineAudioContext: FakeOfflineAudioContext });
  assert.deepEqual(Array.from(await w.VozClient.decode(new Blob(['[[0.5,1]]']))), [0.5, 1]);
  assert.deepEqual(Array.from(await w.VozClient.decode(new Blob(['[[0.5,1],[0.25,0]]']))), [0.375, 0.5], 'channels averaged');
  const file = new Blob(['not audio']);
  file.name = 'talk.xyz';
  await assert.rejects(w.VozClient.decode(file), {
    message: 'This browser could not read "talk.xyz" as audio. Try converting it to MP3, M4A or WAV.',
  });
});

test('whole files in the browser: Granite words, then Duv\u2019s turns from its own worker', async () => {
  const words = [
    { text: 'one', start: 0, end: 0.5 },
    { text: 'two.', start: 0.6, end: 1 },
    { text: 'three', start: 2, end: 2.5 },
  ];
  const { Worker, made } = fakeWorkers((worker, message) => {
    if (worker.url === 'js/granite-worker.js' && message.type === 'run') {
      worker.reply({ type: 'progress', stage: 'Transcribing', progress: 0.5 });
      worker.reply({ type: 'words', words });
      worker.reply({ type: 'done' });
    } else if (worker.url === 'js/voz-worker.js' && message.type === 'speakers') {
      worker.reply({ type: 'turns', turns: [{ speaker: 4, start: 0, end: 1.5 }, { speaker: 0, start: 1.5, end: 3 }] });
    }
  });
  const nowhere = `http://127.0.0.1:${await closedPort()}`;
  const { w } = page({ Worker, OfflineAudioContext: FakeOfflineAudioContext, navigator: gpuNavigator });
  const client = new w.GraniteClient({ language: 'en' });
  client.macService = () => nowhere;
  const partials = [];
  const stages = [];
  const result = plain(
    await client.transcribeFile(new Blob([JSON.stringify([new Array(48000).fill(0)])]), {
      onPartial: (p) => partials.push(plain(p)),
      onProgress: (p) => stages.push(p.stage),
    }),
  );
  assert.equal(result.duration, 3);
  assert.deepEqual(
    result.lines.map((l) => [l.speaker, l.text]),
    [
      ['1', 'one two.'],
      ['2', 'three'],
    ],
  );
  assert.equal(partials.length, 1);
  assert.deepEqual(new Set(partials[0].lines.map((l) => l.speaker)), new Set(['1']));
  assert.deepEqual(stages, ['Reading the audio', 'Transcribing']);
  const granitePost = made.find((m) => m.url === 'js/granite-worker.js').posted[0];
  assert.notEqual(granitePost.transfer[0].byteLength, 0, 'the worker got its own copy');
  assert.equal(made.find((m) => m.url === 'js/voz-worker.js').posted[0].message.speakersAt, '');

  w.GraniteClient.saveSpeakers(false);
  const alone = plain(await client.transcribeFile(new Blob([JSON.stringify([new Array(16000).fill(0)])])));
  assert.deepEqual(new Set(alone.lines.map((l) => l.speaker)), new Set(['1']), 'speakers off in Settings');
});

test('Voz whole files in the browser start the speaker estimate at Duv\u2019s stage', async () => {
  const { Worker } = fakeWorkers((worker, message) => {
    if (message.type !== 'run') return;
    worker.reply({ type: 'progress', stage: 'Transcribing', progress: 0.2 });
    worker.reply({ type: 'words', words: [{ text: 'hi', start: 0, end: 0.4 }], duration: 1 });
    worker.reply({ type: 'progress', stage: 'Labelling speakers', progress: null });
    worker.reply({ type: 'progress', stage: 'Labelling speakers', progress: null });
    worker.reply({ type: 'turns', turns: [{ speaker: 3, start: 0, end: 1 }] });
    worker.reply({ type: 'done' });
  });
  const nowhere = `http://127.0.0.1:${await closedPort()}`;
  const { w } = page({ Worker, OfflineAudioContext: FakeOfflineAudioContext, navigator: gpuNavigator });
  const client = new w.VozClient({ language: 'de' });
  client.macService = () => nowhere;
  const stages = [];
  const partials = [];
  const result = plain(
    await client.transcribeFile(new Blob([JSON.stringify([new Array(16000).fill(0)])]), {
      onProgress: (p) => stages.push(p.stage),
      onPartial: (p) => partials.push(p),
    }),
  );
  assert.deepEqual(result.lines, [{ speaker: '1', text: 'hi', start: 0, end: 0.4 }]);
  assert.equal(partials.length, 1);
  assert.deepEqual(stages, [
    'Reading the audio',
    'Transcribing',
    'Labelling speakers: 0:00 so far, about 10 s left (estimate)',
  ]);
  const ja = new w.VozClient({ language: 'ja' });
  await assert.rejects(ja.transcribeFile(new Blob(['x'])), { message: /^Voz understands 25 European languages/ });
});

test('Granite live in the browser: Duv beside the passes, in the browser without the local service', async () => {
  const { Worker, made } = fakeWorkers((worker, message) => {
    if (message.type === 'load') worker.reply({ type: 'loaded' });
    if (message.type === 'transcribe') worker.reply({ type: 'transcribed', words: [] });
  });
  const nowhere = `http://127.0.0.1:${await closedPort()}`;
  const { w } = page({ Worker, navigator: gpuNavigator });
  const client = new w.GraniteClient({ language: 'en' });
  client.macService = () => nowhere;
  const events = listen(client);
  await client.connect();
  assert.ok(client.isOpen());
  const loop = client.live;
  assert.deepEqual(
    [loop.diarizeAside, loop.diarizeEvery, loop.diarizeSpan, loop.waitForSpeakers, loop.passSeconds, loop.holdSeconds],
    [true, 5, 300, 10, 0.75, 1.2],
  );
  assert.deepEqual(
    made.map((m) => [m.url, m.posted[0].message.type, m.posted[0].message.speech]),
    [
      ['js/granite-worker.js', 'load', undefined],
      ['js/voz-worker.js', 'load', false],
    ],
  );
  client.close();
  assert.ok(!client.isOpen());
  assert.deepEqual(events, [['open'], ['close', 1000, '']]);
});
