'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { plain, MapStorage } = require('./test-support/load.js');
const { socketServer, httpServer, sendJson, until, listen } = require('./test-support/fakes.js');
const { CLOUD_SCRIPTS, loadClients } = require('./test-support/clients.js');

function load(globals = {}) {
  const ctx = loadClients(CLOUD_SCRIPTS, globals);
  // A clock the tests can move; real time unless set.
  vm.runInContext('{ const real = Date.now; Date.now = () => (globalThis.fakeNow ?? real()); }', ctx);
  return ctx;
}

const chunk = () => new Uint8Array(8192).buffer;
const texts = (peer) => peer.texts.map((t) => (t === '' ? '' : JSON.parse(t)));

test('every default address is the service\u2019s public one', () => {
  const w = load();
  const cases = [
    [new w.SonioxClient().endpoint, 'wss://stt-rt.soniox.com/transcribe-websocket'],
    [new w.DeepgramClient().endpoint, 'wss://api.deepgram.com/v1/listen'],
    [new w.SpeechmaticsClient().endpoint, 'wss://eu2.rt.speechmatics.com/v2'],
    [new w.SpeechmaticsClient().tokenUrl, 'https://mp.speechmatics.com/v1/api_keys?type=rt'],
    [new w.GladiaClient().initUrl, 'https://api.gladia.io/v2/live'],
    [new w.ModulateClient().endpoint, 'wss://modulate-developer-apis.com/api/velma-2-stt-streaming'],
    [new w.ModulateClient().englishEndpoint, 'wss://modulate-developer-apis.com/api/velma-2-stt-streaming-english-v2'],
    [new w.ModulateClient().batchEndpoint, 'https://modulate-developer-apis.com/api/velma-2-stt-batch'],
  ];
  for (const [actual, expected] of cases) assert.equal(actual, expected);
  const names = ['DeepgramClient', 'SpeechmaticsClient', 'GladiaClient', 'AzureSpeechClient'];
  assert.deepEqual(
    names.map((n) => new w[n]().providerName),
    ['Deepgram', 'Speechmatics', 'Gladia', 'Azure Speech'],
  );
});

test('Deepgram results', () => {
  const w = load();
  const result = (isFinal, speechFinal, words, transcript) => ({
    type: 'Results',
    is_final: isFinal,
    speech_final: speechFinal,
    channel: { alternatives: [{ transcript, words }] },
  });
  const word = (text, speaker) => ({ word: text.toLowerCase(), punctuated_word: text, speaker });
  const cases = [
    {
      name: 'a speaker change in the middle gives two finals, 0 and 1 become "1" and "2"',
      messages: [result(true, true, [word('Hi', 0), word('there', 0), word('Hello.', 1)], 'Hi there Hello.')],
      events: [
        ['interim', '1', 'Hi there'],
        ['final', '1', 'Hi there'],
        ['final', '2', 'Hello.'],
      ],
    },
    {
      name: 'a final without words uses the transcript and the current speaker',
      messages: [result(true, true, [], 'okay')],
      events: [['final', '1', 'okay']],
    },
    {
      name: 'speech_final without any run flushes what is held',
      messages: [result(true, false, [word('so', 0)], 'so'), result(true, true, [], '')],
      events: [
        ['interim', '1', 'so'],
        ['final', '1', 'so'],
      ],
    },
    {
      name: 'an interim takes the last word\u2019s speaker',
      messages: [result(false, false, [word('a', 0), word('b', 2)], 'a b')],
      events: [['interim', '3', 'a b']],
    },
    {
      name: 'errors and other types',
      messages: [{ type: 'Error', description: 'bad' }, { err_code: 5, err_msg: 'worse' }, { type: 'Metadata' }, 'not json'],
      events: [
        ['error', 'bad'],
        ['error', 'worse'],
      ],
    },
  ];
  for (const c of cases) {
    const client = new w.DeepgramClient({ apiKey: 'k' });
    const events = listen(client);
    for (const m of c.messages) client.handleMessage(typeof m === 'string' ? m : JSON.stringify(m));
    assert.deepEqual(events, c.events, c.name);
  }
});

test('Deepgram over its socket', async () => {
  const server = await socketServer(
    (peer) => {
      peer.onMessage = (data, binary) => {
        if (binary && peer.binaries.length === 1) {
          peer.send({
            type: 'Results',
            is_final: true,
            speech_final: true,
            channel: { alternatives: [{ transcript: 'Hello.', words: [{ word: 'hello', punctuated_word: 'Hello.', speaker: 1 }] }] },
          });
        }
        if (data === '{"type":"CloseStream"}') peer.close(1000, '');
      };
    },
    { protocol: 'token' },
  );
  try {
    const w = load();
    const client = new w.DeepgramClient({ apiKey: ' key1 ', language: '', endpoint: `${server.url}/v1/listen` });
    const events = listen(client);
    await client.connect();
    client.sendAudio(chunk());
    await until(() => events.some((e) => e[0] === 'final'));
    client.finish();
    await until(() => events.some((e) => e[0] === 'close'));
    const peer = server.peers[0];
    assert.deepEqual(peer.protocols, ['token', 'key1']);
    assert.equal(peer.url.pathname, '/v1/listen');
    assert.deepEqual(Object.fromEntries(peer.url.searchParams), {
      model: 'nova-3',
      encoding: 'linear16',
      sample_rate: '16000',
      channels: '1',
      diarize: 'true',
      interim_results: 'true',
      smart_format: 'true',
      endpointing: '400',
      language: 'multi',
    });
    assert.deepEqual(events, [['open'], ['final', '2', 'Hello.'], ['close', 1000, '']]);
  } finally {
    await server.stop();
  }
});

test('Speechmatics results make runs by speaker', () => {
  const w = load();
  const r = (content, speaker, type = 'word') => ({ type, alternatives: [{ content, speaker }] });
  const client = new w.SpeechmaticsClient({ apiKey: 'k' });
  const events = listen(client);
  const send = (m) => client.handleMessage(JSON.stringify(m));
  send({ message: 'AddPartialTranscript', results: [r('so', 'S1'), r('we', 'S2')] });
  send({
    message: 'AddTranscript',
    results: [r('Hello', 'S1'), r(',', 'UU', 'punctuation'), r('you', 'UU'), r('Yes', 'S2'), r('.', 'S2', 'punctuation')],
  });
  send({ message: 'Error', reason: 'quota' });
  send({ message: 'Error', type: 'invalid_model' });
  assert.deepEqual(events, [
    ['interim', '2', 'we'],
    ['interim', '1', 'Hello, you'],
    ['final', '1', 'Hello, you'],
    ['final', '2', 'Yes.'],
    ['error', 'quota'],
    ['error', 'invalid_model'],
  ]);
});

test('Speechmatics: token, start, audio only after RecognitionStarted, end with the count', async () => {
  const sockets = await socketServer((peer) => {
    peer.onMessage = (data) => {
      if (typeof data !== 'string') return;
      const m = JSON.parse(data);
      if (m.message === 'EndOfStream') {
        peer.send({ message: 'AddTranscript', results: [{ type: 'word', alternatives: [{ content: 'Bye', speaker: 'S1' }] }] });
        peer.send({ message: 'EndOfTranscript' });
      }
    };
  });
  const tokens = await httpServer((request, response) => sendJson(response, 200, { key_value: 'jwt/1' }));
  try {
    const w = load();
    const client = new w.SpeechmaticsClient({
      apiKey: ' sk ',
      language: 'de',
      endpoint: `${sockets.url}/v2`,
      tokenUrl: `${tokens.url}/v1/api_keys?type=rt`,
    });
    const events = listen(client);
    const connecting = client.connect();
    await until(() => sockets.peers[0] && sockets.peers[0].texts.length === 1);
    client.sendAudio(chunk());
    const peer = sockets.peers[0];
    peer.send({ message: 'RecognitionStarted' });
    await connecting;
    client.sendAudio(chunk());
    client.sendAudio(chunk());
    client.finish();
    await until(() => events.some((e) => e[0] === 'close'));
    const token = tokens.requests[0];
    assert.equal(token.method, 'POST');
    assert.equal(token.headers.authorization, 'Bearer sk');
    assert.equal(token.url.search, '?type=rt');
    assert.deepEqual(JSON.parse(token.body), { ttl: 3600 });
    assert.equal(peer.url.searchParams.get('jwt'), 'jwt/1');
    assert.deepEqual(texts(peer), [
      {
        message: 'StartRecognition',
        audio_format: { type: 'raw', encoding: 'pcm_s16le', sample_rate: 16000 },
        transcription_config: {
          language: 'de',
          operating_point: 'enhanced',
          max_delay: 1,
          enable_partials: true,
          diarization: 'speaker',
        },
      },
      { message: 'EndOfStream', last_seq_no: 2 },
    ]);
    assert.equal(peer.binaries.length, 2, 'the chunk before RecognitionStarted was dropped');
    assert.deepEqual(events, [['open'], ['interim', '1', 'Bye'], ['final', '1', 'Bye'], ['close', 1000, '']]);
  } finally {
    await sockets.stop();
    await tokens.stop();
  }
});

test('Speechmatics and Gladia session requests fail with their sentences', async () => {
  const answers = [
    [401, {}, 'Speechmatics rejected the API key.', 'Gladia rejected the API key.'],
    [500, {}, 'Speechmatics token request failed (500).', 'Gladia session request failed (500).'],
    [200, {}, 'Speechmatics did not return a session token.', 'Gladia did not return a session URL.'],
  ];
  let answer = null;
  const server = await httpServer((request, response) => sendJson(response, answer[0], answer[1]));
  try {
    const w = load();
    for (const a of answers) {
      answer = a;
      const sm = new w.SpeechmaticsClient({ apiKey: 'k', tokenUrl: `${server.url}/t` });
      const gl = new w.GladiaClient({ apiKey: 'k', initUrl: `${server.url}/v2/live` });
      const errors = [];
      sm.onError = gl.onError = (e) => errors.push(e.message);
      await assert.rejects(sm.connect(), { message: a[2] });
      await assert.rejects(gl.connect(), { message: a[3] });
      assert.deepEqual(errors, [a[2], a[3]]);
    }
    await server.stop();
    const sm = new w.SpeechmaticsClient({ apiKey: 'k', tokenUrl: `${server.url}/t` });
    const gl = new w.GladiaClient({ apiKey: 'k', initUrl: `${server.url}/v2/live` });
    await assert.rejects(sm.connect(), {
      message: 'Could not reach Speechmatics to create a session token (network or browser block).',
    });
    await assert.rejects(gl.connect(), { message: 'Could not reach Gladia to start a session (network or browser block).' });
  } finally {
    await server.stop().catch(() => {});
  }
});

test('Gladia: a session over HTTP, then its socket; every caption is speaker "1"', async () => {
  const sockets = await socketServer((peer) => {
    peer.onMessage = (data) => {
      if (typeof data !== 'string') {
        peer.send({ type: 'transcript', data: { is_final: false, utterance: { text: ' hel ' } } });
        peer.send({ type: 'transcript', data: { is_final: true, utterance: { text: 'Hello.' } } });
        peer.send({ type: 'error', data: { message: 'slow down' } });
      } else if (JSON.parse(data).type === 'stop_recording') peer.close(1000, '');
    };
  });
  const sessions = await httpServer((request, response) => sendJson(response, 201, { url: `${sockets.url}/once` }));
  try {
    const w = load();
    const client = new w.GladiaClient({ apiKey: ' gk ', language: 'fr', initUrl: `${sessions.url}/v2/live` });
    const events = listen(client);
    await client.connect();
    client.sendAudio(chunk());
    await until(() => events.length >= 4);
    client.finish();
    await until(() => events.some((e) => e[0] === 'close'));
    const init = sessions.requests[0];
    assert.equal(init.headers['x-gladia-key'], 'gk');
    assert.deepEqual(JSON.parse(init.body), {
      encoding: 'wav/pcm',
      sample_rate: 16000,
      bit_depth: 16,
      channels: 1,
      language_config: { languages: ['fr'], code_switching: false },
      messages_config: { receive_partial_transcripts: true },
    });
    assert.equal(sockets.peers[0].url.pathname, '/once');
    assert.deepEqual(events, [
      ['open'],
      ['interim', '1', 'hel'],
      ['final', '1', 'Hello.'],
      ['error', 'slow down'],
      ['close', 1000, ''],
    ]);
  } finally {
    await sockets.stop();
    await sessions.stop();
  }
});

test('Soniox tokens', () => {
  const w = load();
  const client = new w.SonioxClient({ apiKey: 'k' });
  const events = listen(client);
  const confidences = [];
  client.onUtterance = (speaker, text, at, confidence) => {
    events.push(['final', speaker, text]);
    confidences.push(confidence);
  };
  const send = (tokens) => client.handleMessage(JSON.stringify({ tokens }));
  send([
    { text: 'Hel', is_final: true, speaker: 1, confidence: 0.8 },
    { text: 'lo', is_final: true, speaker: 1, confidence: 0.6 },
    { text: ' wor', is_final: false, speaker: 1 },
  ]);
  send([{ text: '<end>', is_final: true }]);
  send([
    { text: 'Yes', is_final: true, speaker: 2 },
    { text: '.', is_final: true, speaker: 2 },
    { text: 'Who', is_final: false, speaker: 3 },
  ]);
  send([]);
  client.handleMessage(JSON.stringify({ error_code: 408, error_type: 'timeout' }));
  client.handleMessage(JSON.stringify({ error_message: 'Bad key' }));
  assert.deepEqual(events, [
    ['interim', '1', 'Hello wor'],
    ['final', '1', 'Hello'],
    ['final', '2', 'Yes.'],
    ['interim', '3', 'Who'],
    ['error', 'Soniox Error (Code 408): timeout'],
    ['error', 'Bad key'],
  ]);
  assert.deepEqual(confidences, [0.7, 0.95]);
});

test('Soniox over its socket: config frame, tokens, finalize', async () => {
  const server = await socketServer((peer) => {
    peer.onMessage = (data, binary) => {
      if (binary) peer.send({ tokens: [{ text: 'Good', is_final: true, speaker: '2' }] });
      else if (JSON.parse(data).type === 'finalize') {
        peer.send({ tokens: [{ text: ' day', is_final: true, speaker: '2' }, { text: '<fin>', is_final: true }] });
        peer.close(1000, '');
      }
    };
  });
  try {
    const w = load();
    const client = new w.SonioxClient({ apiKey: ' sx ', language: 'en', endpoint: `${server.url}/transcribe-websocket` });
    const events = listen(client);
    await client.connect();
    client.sendAudio(chunk());
    await until(() => events.some((e) => e[0] === 'interim'));
    client.finish();
    await until(() => events.some((e) => e[0] === 'close'));
    assert.deepEqual(texts(server.peers[0]), [
      {
        api_key: 'sx',
        model: 'stt-rt-v5',
        audio_format: 'pcm_s16le',
        sample_rate: 16000,
        num_channels: 1,
        enable_speaker_diarization: true,
        enable_endpoint_detection: true,
        language_hints: ['en'],
      },
      { type: 'finalize' },
    ]);
    assert.deepEqual(events, [
      ['open'],
      ['interim', '2', 'Good'],
      ['final', '2', 'Good day'],
      ['close', 1000, ''],
    ]);
  } finally {
    await server.stop();
  }
});

test('Modulate smoothing', () => {
  const w = load();
  const partial = (text, speaker) => JSON.stringify({ type: 'partial_utterance', partial_utterance: { text, speaker } });
  const cases = [
    {
      name: 'one partial behind, never fewer words',
      steps: [[0, 'we will', 1], [100, 'we will go', 1], [200, 'we will go to', 1], [300, 'we', 1]],
      interims: [
        ['1', 'we will'],
        ['1', 'we will go'],
      ],
    },
    {
      name: 'a partial after 2.5 s starts afresh',
      steps: [[0, 'one two', 1], [100, 'one two', 1], [2700, 'one two three', 1], [2800, 'one two three', 1]],
      interims: [
        ['1', 'one two'],
        ['1', 'one two three'],
      ],
    },
    {
      name: 'a label that flips once and back keeps the speaker',
      steps: [[0, 'a', 1], [10, 'a b', 1], [20, 'a b c', 2], [30, 'a b c d', 1], [40, 'a b c d e', 1]],
      interims: [
        ['1', 'a'],
        ['1', 'a b'],
        ['1', 'a b c'],
        ['1', 'a b c d'],
      ],
    },
    {
      name: 'a label heard twice in a row takes over',
      steps: [[0, 'a', 1], [10, 'a b', 2], [20, 'a b c', 2]],
      interims: [
        ['1', 'a'],
        ['2', 'a b'],
      ],
    },
    {
      name: 'a rewrite of the start begins a new utterance',
      steps: [[0, 'the cat', 1], [10, 'the cat sat', 1], [20, 'a dog ran', 1], [30, 'a dog ran off', 1]],
      interims: [
        ['1', 'the cat'],
        ['1', 'a dog ran'],
      ],
    },
  ];
  for (const c of cases) {
    const client = new w.ModulateClient({ apiKey: 'k' });
    const interims = [];
    client.onInterim = (speaker, text) => interims.push([speaker, text]);
    for (const [at, text, speaker] of c.steps) {
      w.fakeNow = 1000000 + at;
      client.handleMessage(partial(text, speaker));
    }
    assert.deepEqual(interims, c.interims, c.name);
  }
  w.fakeNow = undefined;
});

test('Modulate utterances and speaker numbering', () => {
  const w = load();
  const cases = [
    { model: 'multilingual', speaker: 2, shown: '2' },
    { model: 'english-fast', speaker: 0, shown: '1' },
    { model: 'english-fast', speaker: null, shown: '1' },
  ];
  for (const c of cases) {
    const client = new w.ModulateClient({ apiKey: 'k', liveModel: c.model });
    const finals = [];
    client.onUtterance = (speaker, text, at, confidence, extra) => finals.push({ speaker, text, confidence, extra: plain(extra) });
    client.streamStartedAt = 5000;
    client.handleMessage(
      JSON.stringify({
        type: 'utterance',
        utterance: { text: ' Hi all. ', speaker: c.speaker, start_ms: 100, duration_ms: 400, speaker_purity: 0.9 },
      }),
    );
    assert.equal(finals[0].speaker, c.shown, c.model);
    assert.equal(finals[0].text, 'Hi all.');
    assert.equal(finals[0].extra.atMs, 5500);
    assert.equal(finals[0].extra.purity, 0.9);
  }
});

test('Modulate close codes are described whenever they come', () => {
  const w = load();
  const client = new w.ModulateClient({ apiKey: 'k' });
  const fast = new w.ModulateClient({ apiKey: 'k', liveModel: 'english-fast' });
  const cases = [
    [client, 1003, '', 'Modulate rejected a parameter (language, format or diarization value).'],
    [fast, 1003, '', 'Modulate rejected a setting, or speaker labels are not enabled for this key. Turn off speaker labels in Settings, or use the multilingual model.'],
    [client, 1013, '', 'Modulate refused the connection: concurrency limit reached.'],
    [fast, 1013, '', 'Modulate is at capacity (connections with speaker labels have a lower limit). Try again, or turn off speaker labels.'],
    [client, 4001, '', 'Modulate did not accept the API key.'],
    [client, 4002, '', 'Modulate received container bytes for a raw PCM stream.'],
    [client, 4029, '', 'Modulate says there are not enough credits.'],
    [client, 4030, '', 'Modulate refused the connection: too many at once on this account.'],
    [client, 4031, '', 'Modulate says the monthly usage limit has been reached.'],
    [client, 1006, '', 'Could not connect to Modulate (code 1006). Check your API key.'],
    [client, 4029, 'credits', 'Modulate connection closed (4029): credits'],
  ];
  for (const [c, code, reason, message] of cases) assert.equal(c.describeClose(code, reason), message, String(code));
});

test('Modulate over its socket: query keys, empty frame then done, a later close code', async () => {
  const server = await socketServer((peer) => {
    peer.onMessage = (data, binary) => {
      if (binary) peer.send({ type: 'utterance', utterance: { text: 'Hello.', speaker: 1 } });
      else if (data === '') peer.send({ type: 'done' });
    };
  });
  try {
    const w = load();
    const logged = [];
    w.console = { ...console, warn: (...a) => logged.push(a.join(' ')), error: (...a) => logged.push(a.join(' ')) };
    const client = new w.ModulateClient({ apiKey: ' mk ', language: 'es', endpoint: `${server.url}/api/velma-2-stt-streaming` });
    const events = listen(client);
    await client.connect();
    client.sendAudio(chunk());
    await until(() => events.some((e) => e[0] === 'final'));
    client.finish();
    await until(() => events.some((e) => e[0] === 'close'));
    const peer = server.peers[0];
    assert.deepEqual(Object.fromEntries(peer.url.searchParams), {
      api_key: 'mk',
      audio_format: 's16le',
      sample_rate: '16000',
      num_channels: '1',
      speaker_diarization: 'true',
      partial_results: 'true',
      language: 'es',
    });
    assert.deepEqual(peer.texts, ['']);
    assert.deepEqual(events, [['open'], ['final', '1', 'Hello.'], ['close', 1000, '']]);

    const fast = new w.ModulateClient({
      apiKey: 'mk',
      liveModel: 'english-fast',
      enableSpeakerDiarization: false,
      englishEndpoint: `${server.url}/en`,
    });
    const later = listen(fast);
    await fast.connect();
    const second = server.peers[1];
    assert.equal(second.url.pathname, '/en');
    assert.deepEqual(Object.fromEntries(second.url.searchParams), {
      api_key: 'mk',
      audio_format: 's16le',
      sample_rate: '16000',
      num_channels: '1',
      endpointing: 'true',
      diarize: 'false',
    });
    second.close(4029, '');
    await until(() => later.some((e) => e[0] === 'close'));
    assert.deepEqual(later, [['open'], ['error', 'Modulate says there are not enough credits.'], ['close', 4029, '']]);
    assert.ok(logged.every((line) => !line.includes('mk')), 'the key is never logged');
  } finally {
    await server.stop();
  }
});

// A stand-in for Microsoft's Speech SDK with the calls the client makes.
function fakeSpeechSdk() {
  const made = { configs: [], transcribers: [] };
  class Transcriber {
    constructor(config, audio, detect) {
      this.config = config;
      this.audio = audio;
      this.detect = detect;
      this.phrases = [];
      made.transcribers.push(this);
    }
    startTranscribingAsync(ok, fail) {
      this.startFail = fail;
      setTimeout(() => (this.refuse ? fail(this.refuse) : this.connection.connected()), 1);
    }
    stopTranscribingAsync(ok) {
      this.stopped = true;
      setTimeout(ok, 1);
    }
    close() {
      this.closed = true;
    }
  }
  Transcriber.FromConfig = (config, detect, audio) => new Transcriber(config, audio, detect);
  const config = (fields) => {
    const config_ = { ...fields, props: {} };
    Object.defineProperty(config_, 'setProperty', { value: (name, value) => (config_.props[name] = value) });
    made.configs.push(config_);
    return config_;
  };
  const sdk = {
    made,
    SpeechConfig: {
      fromSubscription: (key, region) => config({ key, region }),
      fromEndpoint: (url, key) => config({ key, endpoint: url.href }),
    },
    PropertyId: { SpeechServiceResponse_DiarizeIntermediateResults: 'diarizeIntermediate' },
    AudioStreamFormat: { getWaveFormatPCM: (rate, bits, channels) => ({ rate, bits, channels }) },
    AudioInputStream: {
      createPushStream: (format) => ({ format, written: [], write(c) { this.written.push(c); }, close() { this.closed = true; } }),
    },
    AudioConfig: { fromStreamInput: (stream) => ({ stream }) },
    AutoDetectSourceLanguageConfig: { fromLanguages: (languages) => ({ languages }) },
    ConversationTranscriber: Transcriber,
    PhraseListGrammar: { fromRecognizer: (t) => ({ addPhrase: (p) => t.phrases.push(p) }) },
    Connection: { fromRecognizer: (t) => (t.connection = {}) },
    ResultReason: { RecognizedSpeech: 3, NoMatch: 0 },
    CancellationReason: { Error: 1, EndOfStream: 2 },
    CancellationErrorCode: { 1: 'AuthenticationFailure', 2: 'BadRequestParameters', 3: 'TooManyRequests', 4: 'Forbidden', 5: 'ConnectionFailure', 7: 'ServiceError' },
  };
  return sdk;
}

function azureWith(region) {
  const storage = new MapStorage(region === null ? {} : { harlowmere_azure_region: region });
  const w = load({ localStorage: storage });
  w.SpeechSDK = fakeSpeechSdk();
  return w;
}

test('Azure addresses and locales', () => {
  const w = azureWith(null);
  const address = (v) => plain(w.AzureSpeechClient.address(v));
  const cases = [
    ['WestEurope', { region: 'westeurope', base: 'https://westeurope.api.cognitive.microsoft.com' }],
    ['https://res.cognitiveservices.azure.com/', { endpoint: 'wss://res.cognitiveservices.azure.com/stt/speech/universal/v2', base: 'https://res.cognitiveservices.azure.com' }],
    ['https://127.0.0.1:8443', { endpoint: 'wss://127.0.0.1:8443/stt/speech/universal/v2', base: 'https://127.0.0.1:8443' }],
    ['https://res.cognitiveservices.azure.com/speech', null],
    ['http://res.example', null],
    ['eu', null],
    ['', null],
  ];
  for (const [typed, expected] of cases) assert.deepEqual(address(typed), expected, typed);
  const locales = [
    ['', ''],
    ['auto', ''],
    ['en', 'en-US'],
    ['no', 'nb-NO'],
    ['pt', 'pt-BR'],
    ['fr-CA', 'fr-CA'],
    ['xx', ''],
  ];
  for (const [language, locale] of locales) assert.equal(w.AzureSpeechClient.locale(language), locale, language);
});

test('Azure cancellations are described without the socket address', () => {
  const w = azureWith('westeurope');
  const client = new w.AzureSpeechClient({ apiKey: 'k' });
  const sdk = w.SpeechSDK;
  const cases = [
    [1, '', 'Azure Speech did not accept the key (401). Check the key, and that the region or endpoint (westeurope) is the resource it belongs to.'],
    [7, 'Unauthorized access', 'Azure Speech did not accept the key (401). Check the key, and that the region or endpoint (westeurope) is the resource it belongs to.'],
    [4, 'not allowed', 'Azure Speech refused (403): the key is not allowed to do this, or the region does not match it. not allowed'],
    [3, '', 'Azure Speech refused: too many requests or the quota is used up (429).'],
    [7, 'Quota exceeded', 'Azure Speech refused: too many requests or the quota is used up (429). Quota exceeded'],
    [2, '', 'Azure Speech did not accept the settings: check the language and the region or endpoint.'],
    [2, 'bad locale', 'Azure Speech did not accept the settings: bad locale.'],
    [5, 'Unable to contact server. wss://x/?Ocp-Apim-Subscription-Key=secret', 'Could not connect to Azure Speech (code 1006). The key may have been refused (a browser is not told which), or the region or endpoint (westeurope) is not the key\u2019s, or the network is blocking it.'.replace('\u2019', "'")],
    [7, 'boom at wss://host/path?Ocp-Apim-Subscription-Key=secret', 'Azure Speech stopped: boom at'],
    [7, '', 'Azure Speech stopped: no reason given'],
  ];
  for (const [code, details, message] of cases) assert.equal(client.describeCancellation(sdk, code, details), message, `${code} ${details}`);
});

test('Azure session with a stub SDK: config, speakers, audio, finals, finish', async () => {
  const w = azureWith('WestEurope');
  const client = new w.AzureSpeechClient({ apiKey: ' az ', language: 'de' });
  client.keyTerms = [' Harlowmere ', '', 'Iru'];
  const events = listen(client);
  await client.connect();
  const sdk = w.SpeechSDK;
  const t = sdk.made.transcribers[0];
  assert.deepEqual(plain(sdk.made.configs[0]), {
    key: 'az',
    region: 'westeurope',
    props: { diarizeIntermediate: 'true' },
    speechRecognitionLanguage: 'de-DE',
  });
  assert.equal(t.detect, undefined, 'a locale: no detection');
  assert.deepEqual(t.phrases, ['Harlowmere', 'Iru']);
  client.sendAudio(chunk());
  assert.equal(t.audio.stream.written.length, 1);
  const said = (handler, text, speakerId, reason = 3) => t[handler](t, { result: { text, speakerId, reason } });
  said('transcribing', 'hallo', 'Guest-7');
  said('transcribed', 'Hallo.', 'Guest-7');
  said('transcribed', 'Ja', 'Guest-2');
  said('transcribed', 'und', 'Unknown');
  said('transcribed', 'nichts', 'Guest-9', 0);
  client.finish();
  await until(() => events.some((e) => e[0] === 'close'));
  assert.ok(t.stopped && t.closed && t.audio.stream.closed);
  assert.deepEqual(events, [
    ['open'],
    ['interim', '1', 'hallo'],
    ['final', '1', 'Hallo.'],
    ['final', '2', 'Ja'],
    ['final', '2', 'und'],
    ['close', 1000, ''],
  ]);
  assert.equal(client.messageCount, 5);
  assert.ok(!client.isOpen());
});

test('Azure start failures', async () => {
  const cases = [
    { region: 'x/y', message: /^Fill in "Azure region or endpoint" in Settings, under the key/ },
    { region: 'westeurope', refuse: 'Unable to contact server', message: /^Could not connect to Azure Speech \(code 1006\)/ },
    { region: 'westeurope', cancel: { reason: 1, errorCode: 1, errorDetails: '' }, message: /did not accept the key \(401\)/ },
  ];
  for (const c of cases) {
    const w = azureWith(c.region);
    const sdk = w.SpeechSDK;
    const original = sdk.ConversationTranscriber.FromConfig;
    sdk.ConversationTranscriber.FromConfig = (...args) => {
      const t = original(...args);
      t.refuse = c.refuse;
      if (c.cancel) t.startTranscribingAsync = () => setTimeout(() => t.canceled(t, c.cancel), 1);
      return t;
    };
    const client = new w.AzureSpeechClient({ apiKey: 'k' });
    const events = listen(client);
    await assert.rejects(client.connect(), { message: c.message });
    assert.equal(events.length, 1);
    assert.equal(events[0][0], 'error');
    assert.ok(!client.isOpen());
    if (c.refuse) assert.deepEqual(plain(sdk.made.transcribers[0].detect), { languages: ['en-US', 'es-ES', 'fr-FR', 'de-DE'] });
  }
});

test('Azure loads its SDK from the page\u2019s assets once, and again after a failure', async () => {
  const added = [];
  const w = load({
    localStorage: new MapStorage({ harlowmere_azure_region: 'westeurope' }),
    document: {
      createElement: () => ({ remove() {} }),
      head: { appendChild: (script) => added.push(script) },
    },
  });
  const client = new w.AzureSpeechClient({ apiKey: 'k' });
  const errors = [];
  client.onError = (e) => errors.push(e.message);
  const first = client.connect();
  await until(() => added.length === 1);
  assert.equal(added[0].src, 'js/vendor/azure-speech/speech-sdk-1.52.0.min.js');
  added[0].onerror();
  await assert.rejects(first, { message: "Could not load Microsoft's Speech SDK (js/vendor/azure-speech). Reload the page and try again." });
  const second = client.connect();
  await until(() => added.length === 2);
  added[1].onload();
  await assert.rejects(second, { message: "Microsoft's Speech SDK did not load." });
  assert.equal(errors.length, 2);
});
