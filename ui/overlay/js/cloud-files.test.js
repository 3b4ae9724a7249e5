'use strict';

// Whole-file transcription of the cloud clients against fake batch services
// on 127.0.0.1 that record what they receive.
const test = require('node:test');
const assert = require('node:assert/strict');
const { plain, MapStorage } = require('./test-support/load.js');
const { httpServer, certificate, sendJson, until } = require('./test-support/fakes.js');
const { xhrClass } = require('./test-support/xhr.js');
const { CLOUD_SCRIPTS, loadClients } = require('./test-support/clients.js');

function load({ ca = null, region = null } = {}) {
  const w = loadClients(CLOUD_SCRIPTS, {
    FormData,
    File,
    XMLHttpRequest: xhrClass({ ca }),
    localStorage: new MapStorage(region ? { harlowmere_azure_region: region } : {}),
  });
  for (const name of ['SonioxClient', 'SpeechmaticsClient', 'GladiaClient']) w[name].POLL_MS = 5;
  return w;
}

// A recording the size of a short clip, so the upload reports progress.
function recording(name = 'talk.wav', size = 300 * 1024) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 1) bytes[i] = i % 251;
  return new File([bytes], name, { type: 'audio/wav' });
}

async function formOf(record) {
  const request = new Request('http://form.invalid/', {
    method: 'POST',
    body: record.body,
    headers: { 'content-type': record.headers['content-type'] },
  });
  return request.formData();
}

async function sameBytes(part, file) {
  return Buffer.from(await part.arrayBuffer()).equals(Buffer.from(await file.arrayBuffer()));
}

// Progress reports with repeats of one stage folded, fractions dropped.
function stagesOf(reports) {
  const stages = [];
  for (const r of reports) if (stages[stages.length - 1] !== r.stage) stages.push(r.stage);
  return stages;
}

// Runs `run(server)` against a fake service whose `handler(record, response,
// server)` answers, and stops the service afterwards, whatever happened.
async function withServer(handler, run, options = {}) {
  const server = await httpServer((record, response) => handler(record, response, server), options);
  try {
    return await run(server);
  } finally {
    await server.stop();
  }
}

// A case's outcome: the sentence it fails with, or the lines it gives.
async function expectOutcome(running, c) {
  if (c.message) await assert.rejects(running, { message: c.message }, c.name);
  else assert.deepEqual(plain(await running), c.result, c.name);
}

function checkProgress(reports, middle) {
  const stages = stagesOf(reports);
  assert.equal(stages[0], 'Uploading the file');
  assert.ok(
    reports.some((r) => r.stage === 'Uploading the file' && r.progress > 0 && r.progress < 1),
    'a fraction of the upload is reported',
  );
  for (const r of reports) {
    if (r.stage === 'Uploading the file') assert.ok(r.progress >= 0 && r.progress <= 1);
    else assert.equal(r.progress, null, r.stage);
  }
  assert.deepEqual(stages.slice(1).filter((s) => !/^Transcribing \(\d+s\)$/.test(s)), middle);
}

const route = (r) => `${r.method} ${r.url.pathname}`;

test('default batch addresses are the services\u2019 own and cannot be replaced', () => {
  const w = load();
  const cases = [
    ['SonioxClient', 'https://api.soniox.com/v1'],
    ['DeepgramClient', 'https://api.deepgram.com/v1'],
    ['SpeechmaticsClient', 'https://eu1.asr.api.speechmatics.com/v2'],
    ['GladiaClient', 'https://api.gladia.io/v2'],
    ['ModulateClient', 'https://modulate-developer-apis.com/api/velma-2-stt-batch', 'batchEndpoint', 'BATCH_ENDPOINT'],
  ];
  for (const [name, base, option = 'apiBase', constant = 'API_BASE'] of cases) {
    assert.equal(new w[name]()[option], base, name);
    try {
      w[name][constant] = 'http://elsewhere.invalid';
    } catch (error) {
      // Strict code throws on a fixed property; either way it stays.
    }
    assert.equal(new w[name]()[option], base, `${name} after an assignment`);
    assert.equal(new w[name]({ [option]: 'http://127.0.0.1:1/v9' })[option], 'http://127.0.0.1:1/v9');
  }
});

test('results of each service become lines', () => {
  const w = load();
  const cases = [
    {
      name: 'Soniox: speakers 1, 1, 2 without punctuation give two lines; markers are skipped',
      result: w.SonioxClient.fileResult([
        { text: 'Hello', speaker: 1, start_ms: 0, end_ms: 400 },
        { text: ' there', speaker: 1, start_ms: 400, end_ms: 800 },
        { text: '<end>', speaker: 1 },
        { text: ' Hi', speaker: 2, start_ms: 900, end_ms: 1200 },
      ]),
      expected: {
        duration: 1.2,
        lines: [
          { speaker: '1', text: 'Hello there', start: 0, end: 0.8 },
          { speaker: '2', text: 'Hi', start: 0.9, end: 1.2 },
        ],
      },
    },
    {
      name: 'Soniox: a sentence end closes the line; no speaker is "1"',
      result: w.SonioxClient.fileResult([
        { text: 'Done.', start_ms: 0, end_ms: 500 },
        { text: ' Next', start_ms: 600, end_ms: 900 },
      ]),
      expected: {
        duration: 0.9,
        lines: [
          { speaker: '1', text: 'Done.', start: 0, end: 0.5 },
          { speaker: '1', text: 'Next', start: 0.6, end: 0.9 },
        ],
      },
    },
    {
      name: 'Deepgram: utterance speaker 0 becomes "1"; the duration is the metadata\u2019s',
      result: w.DeepgramClient.fileResult({
        metadata: { duration: 9.5 },
        results: {
          utterances: [
            { speaker: 0, transcript: ' Hi. ', start: 0, end: 1 },
            { speaker: 1, transcript: 'Yes.', start: 1, end: 2 },
            { transcript: '  ', start: 2, end: 3 },
            { transcript: 'Who?', start: 3, end: 4 },
          ],
        },
      }),
      expected: {
        duration: 9.5,
        lines: [
          { speaker: '1', text: 'Hi.', start: 0, end: 1 },
          { speaker: '2', text: 'Yes.', start: 1, end: 2 },
          { speaker: '1', text: 'Who?', start: 3, end: 4 },
        ],
      },
    },
    {
      name: 'Deepgram: without utterances the first channel\u2019s transcript is one line',
      result: w.DeepgramClient.fileResult({
        metadata: { duration: 4 },
        results: { channels: [{ alternatives: [{ transcript: 'all of it' }] }] },
      }),
      expected: { duration: 4, lines: [{ speaker: '1', text: 'all of it', start: 0, end: 4 }] },
    },
    { name: 'Deepgram: nothing at all', result: w.DeepgramClient.fileResult({}), expected: { duration: 0, lines: [] } },
    {
      name: 'Speechmatics: a comma attaches, an opening mark does not; S2 is "2", UU is "1"',
      result: w.SpeechmaticsClient.fileResult([
        { type: 'word', start_time: 0, end_time: 0.5, alternatives: [{ content: 'Well', speaker: 'S1' }] },
        { type: 'punctuation', start_time: 0.5, end_time: 0.5, alternatives: [{ content: ',', speaker: 'S1' }] },
        { type: 'punctuation', attaches_to: 'next', start_time: 0.6, end_time: 0.6, alternatives: [{ content: '(', speaker: 'S1' }] },
        { type: 'word', start_time: 0.6, end_time: 1, alternatives: [{ content: 'yes', speaker: 'S1' }] },
        { type: 'punctuation', is_eos: true, start_time: 1, end_time: 1, alternatives: [{ content: '.', speaker: 'S1' }] },
        { type: 'word', start_time: 1.2, end_time: 1.5, alternatives: [{ content: 'No', speaker: 'S2' }] },
        { type: 'word', start_time: 1.6, end_time: 2, alternatives: [{ content: 'hm', speaker: 'UU' }] },
        { type: 'word', start_time: 2, end_time: 2.1, alternatives: [] },
      ]),
      expected: {
        duration: 2,
        lines: [
          { speaker: '1', text: 'Well, ( yes.', start: 0, end: 1 },
          { speaker: '2', text: 'No', start: 1.2, end: 1.5 },
          { speaker: '1', text: 'hm', start: 1.6, end: 2 },
        ],
      },
    },
    {
      name: 'Gladia: utterances, speaker 0 becomes "1"; the duration is audio_duration',
      result: w.GladiaClient.fileResult({
        metadata: { audio_duration: 7 },
        transcription: {
          full_transcript: 'ignored',
          utterances: [
            { speaker: 0, text: 'One.', start: 0, end: 1 },
            { speaker: 2, text: 'Three.', start: 1, end: 2.5 },
          ],
        },
      }),
      expected: {
        duration: 7,
        lines: [
          { speaker: '1', text: 'One.', start: 0, end: 1 },
          { speaker: '3', text: 'Three.', start: 1, end: 2.5 },
        ],
      },
    },
    {
      name: 'Gladia: without utterances the full transcript is one line',
      result: w.GladiaClient.fileResult({ metadata: { audio_duration: 3 }, transcription: { full_transcript: ' words ' } }),
      expected: { duration: 3, lines: [{ speaker: '1', text: 'words', start: 0, end: 3 }] },
    },
    {
      name: 'Modulate: milliseconds into seconds, the speaker as given',
      result: w.ModulateClient.fileResult({
        duration_ms: 5000,
        utterances: [
          { text: 'Hi.', speaker: 2, start_ms: 500, duration_ms: 1000 },
          { text: 'Ok.', start_ms: 2000, duration_ms: 250 },
          { text: ' ', speaker: 3, start_ms: 3000, duration_ms: 10 },
        ],
      }),
      expected: {
        duration: 5,
        lines: [
          { speaker: '2', text: 'Hi.', start: 0.5, end: 1.5 },
          { speaker: '1', text: 'Ok.', start: 2, end: 2.25 },
        ],
      },
    },
    {
      name: 'Modulate: plain text without utterances; no duration takes the last end',
      result: w.ModulateClient.fileResult({ text: 'just text' }),
      expected: { duration: 0, lines: [{ speaker: '1', text: 'just text', start: 0, end: 0 }] },
    },
    {
      name: 'Azure: speakers 3, 3, 1 become "1", "1", "2"; a missing speaker is one more',
      result: w.AzureSpeechClient.fileResult({
        durationMilliseconds: 6000,
        phrases: [
          { speaker: 3, text: 'A.', offsetMilliseconds: 0, durationMilliseconds: 1000 },
          { speaker: 3, text: 'B.', offsetMilliseconds: 1000, durationMilliseconds: 500 },
          { speaker: 1, text: 'C.', offsetMilliseconds: 2000, durationMilliseconds: 1000 },
          { text: 'D.', offsetMilliseconds: 4000, durationMilliseconds: 1000 },
        ],
      }),
      expected: {
        duration: 6,
        lines: [
          { speaker: '1', text: 'A.', start: 0, end: 1 },
          { speaker: '1', text: 'B.', start: 1, end: 1.5 },
          { speaker: '2', text: 'C.', start: 2, end: 3 },
          { speaker: '3', text: 'D.', start: 4, end: 5 },
        ],
      },
    },
    {
      name: 'Azure: without phrases the combined texts are one line',
      result: w.AzureSpeechClient.fileResult({
        durationMilliseconds: 2500,
        combinedPhrases: [{ text: 'first' }, { text: '' }, { text: 'second' }],
      }),
      expected: { duration: 2.5, lines: [{ speaker: '1', text: 'first second', start: 0, end: 2.5 }] },
    },
  ];
  for (const c of cases) assert.deepEqual(plain(c.result), c.expected, c.name);
});

test('a missing key fails before any request, in each provider\u2019s words', async () => {
  const w = load({ region: 'westeurope' });
  const cases = [
    ['SonioxClient', 'Soniox API key is missing. Please enter your API key.'],
    ['DeepgramClient', 'Deepgram API key is missing. Please enter your API key.'],
    ['SpeechmaticsClient', 'Speechmatics API key is missing. Please enter your API key.'],
    ['GladiaClient', 'Gladia API key is missing. Please enter your API key.'],
    ['ModulateClient', 'Modulate API key is missing. Please enter your API key.'],
    ['AzureSpeechClient', 'Azure Speech key is missing. Please enter your key.'],
  ];
  for (const [name, message] of cases) {
    const client = new w[name]({ apiKey: ' ', apiBase: 'http://127.0.0.1:1/v1', batchEndpoint: 'http://127.0.0.1:1/b' });
    client.makeRequest = () => assert.fail(`${name} sent a request`);
    await assert.rejects(client.transcribeFile(recording()), { message }, name);
  }
});

test('Soniox: upload, job with the file model, polls, transcript, then both deleted', async () => {
  let polls = 0;
  const answer = (r, response) => {
    switch (route(r)) {
      case 'POST /v1/files':
        return sendJson(response, 201, { id: 'file-1' });
      case 'POST /v1/transcriptions':
        return sendJson(response, 201, { id: 'job-1', status: 'queued' });
      case 'GET /v1/transcriptions/job-1':
        polls += 1;
        return sendJson(response, 200, { id: 'job-1', status: polls < 3 ? 'processing' : 'completed' });
      case 'GET /v1/transcriptions/job-1/transcript':
        return sendJson(response, 200, {
          tokens: [
            { text: 'Hello', speaker: '1', start_ms: 0, end_ms: 300 },
            { text: ' there.', speaker: '1', start_ms: 300, end_ms: 700 },
          ],
        });
      default:
        return sendJson(response, 200, {});
    }
  };
  await withServer(answer, async (server) => {
    const w = load();
    const client = new w.SonioxClient({ apiKey: ' key ', language: 'de', apiBase: `${server.url}/v1` });
    const file = recording();
    const reports = [];
    const result = await client.transcribeFile(file, { onProgress: (p) => reports.push(plain(p)) });
    assert.deepEqual(plain(result), { duration: 0.7, lines: [{ speaker: '1', text: 'Hello there.', start: 0, end: 0.7 }] });
    checkProgress(reports, ['Transcribing']);
    await until(() => server.requests.filter((r) => r.method === 'DELETE').length === 2, 3000, 'the clean-up');
    assert.deepEqual(server.requests.map(route), [
      'POST /v1/files',
      'POST /v1/transcriptions',
      'GET /v1/transcriptions/job-1',
      'GET /v1/transcriptions/job-1',
      'GET /v1/transcriptions/job-1',
      'GET /v1/transcriptions/job-1/transcript',
      'DELETE /v1/transcriptions/job-1',
      'DELETE /v1/files/file-1',
    ]);
    for (const r of server.requests) assert.equal(r.headers.authorization, 'Bearer key', route(r));
    const form = await formOf(server.requests[0]);
    assert.equal(form.get('file').name, 'talk.wav');
    assert.ok(await sameBytes(form.get('file'), file));
    assert.deepEqual(JSON.parse(server.requests[1].body), {
      model: 'stt-async-v5',
      file_id: 'file-1',
      enable_speaker_diarization: true,
      language_hints: ['de'],
    });
  });
});

test('Soniox failures name the service and still delete the job and the file', async () => {
  const cases = [
    {
      name: 'a failed job',
      poll: (response) => sendJson(response, 200, { status: 'error', error_message: 'audio is silent' }),
      message: 'Soniox could not transcribe the file: audio is silent',
      deletes: ['DELETE /v1/transcriptions/job-1', 'DELETE /v1/files/file-1'],
    },
    {
      name: 'a failed job with only a type',
      poll: (response) => sendJson(response, 200, { status: 'error', error_type: 'invalid_audio' }),
      message: 'Soniox could not transcribe the file: invalid_audio',
      deletes: ['DELETE /v1/transcriptions/job-1', 'DELETE /v1/files/file-1'],
    },
    {
      name: 'a refused key gets the hint',
      create: (response) => sendJson(response, 401, { message: 'Invalid API key.' }),
      message: 'Soniox 401 (check the API key): Invalid API key.',
      deletes: ['DELETE /v1/files/file-1'],
    },
    {
      name: 'other statuses get none',
      create: (response) => sendJson(response, 429, { message: 'slow down' }),
      message: 'Soniox 429: slow down',
      deletes: ['DELETE /v1/files/file-1'],
    },
  ];
  for (const c of cases) {
    const answer = (r, response) => {
      if (route(r) === 'POST /v1/files') return sendJson(response, 201, { id: 'file-1' });
      if (route(r) === 'POST /v1/transcriptions') return c.create ? c.create(response) : sendJson(response, 201, { id: 'job-1' });
      if (route(r) === 'GET /v1/transcriptions/job-1') return c.poll(response);
      return sendJson(response, 204, '');
    };
    await withServer(answer, async (server) => {
      const w = load();
      const client = new w.SonioxClient({ apiKey: 'k', apiBase: `${server.url}/v1` });
      await assert.rejects(client.transcribeFile(recording()), { message: c.message }, c.name);
      await until(() => server.requests.filter((r) => r.method === 'DELETE').length === c.deletes.length, 3000, c.name);
      assert.deepEqual(server.requests.filter((r) => r.method === 'DELETE').map(route), c.deletes, c.name);
    });
  }
});

test('Deepgram: the raw file with its query keys; a diarization refusal is retried once', async () => {
  const cases = [
    {
      name: 'speakers and a language',
      options: { language: 'fr' },
      answers: [[200, { metadata: { duration: 2 }, results: { utterances: [{ speaker: 0, transcript: 'Salut.', start: 0, end: 1 }] } }]],
      queries: [
        {
          model: 'nova-3',
          smart_format: 'true',
          punctuate: 'true',
          utterances: 'true',
          language: 'fr',
          diarize_model: 'latest',
        },
      ],
      result: { duration: 2, lines: [{ speaker: '1', text: 'Salut.', start: 0, end: 1 }] },
    },
    {
      name: 'no speakers, no language',
      options: { enableSpeakerDiarization: false },
      answers: [[200, { results: { channels: [{ alternatives: [{ transcript: 'words' }] }] } }]],
      queries: [{ model: 'nova-3', smart_format: 'true', punctuate: 'true', utterances: 'true', detect_language: 'true' }],
      result: { duration: 0, lines: [{ speaker: '1', text: 'words', start: 0, end: 0 }] },
    },
    {
      name: 'an older account: one repeat with diarize',
      options: {},
      answers: [
        [400, { err_msg: 'Unknown parameter diarize_model' }],
        [200, { metadata: { duration: 1 }, results: { utterances: [] } }],
      ],
      queries: [
        { model: 'nova-3', smart_format: 'true', punctuate: 'true', utterances: 'true', detect_language: 'true', diarize_model: 'latest' },
        { model: 'nova-3', smart_format: 'true', punctuate: 'true', utterances: 'true', detect_language: 'true', diarize: 'true' },
      ],
      result: { duration: 1, lines: [] },
    },
    {
      name: 'a second refusal is not retried again',
      options: {},
      answers: [
        [400, { err_msg: 'Diarization is not available' }],
        [400, { err_msg: 'Diarization is not available' }],
        [200, {}],
      ],
      queries: [{ diarize_model: 'latest' }, { diarize: 'true' }],
      message: 'Deepgram 400: Diarization is not available',
    },
    {
      name: 'another 400 is not retried',
      options: {},
      answers: [
        [400, { err_msg: 'Bad audio' }],
        [200, {}],
      ],
      queries: [{ diarize_model: 'latest' }],
      message: 'Deepgram 400: Bad audio',
    },
    {
      name: 'an answer that is not JSON',
      options: {},
      answers: [[200, '<html>']],
      queries: [{}],
      message: 'Deepgram sent a reply this page could not read.',
    },
  ];
  for (const c of cases) {
    const answer = (r, response, server) => {
      const [status, body] = c.answers[server.requests.length - 1];
      sendJson(response, status, body);
    };
    await withServer(answer, async (server) => {
      const w = load();
      const client = new w.DeepgramClient({ apiKey: ' dg ', apiBase: `${server.url}/v1`, ...c.options });
      const file = recording();
      const reports = [];
      const running = client.transcribeFile(file, { onProgress: (p) => reports.push(plain(p)) });
      await expectOutcome(running, c);
      if (!c.message) checkProgress(reports, c.queries.length > 1 ? ['Transcribing', 'Uploading the file', 'Transcribing'] : ['Transcribing']);
      assert.equal(server.requests.length, c.queries.length, c.name);
      c.queries.forEach((query, i) => {
        const r = server.requests[i];
        assert.equal(route(r), 'POST /v1/listen', c.name);
        const got = Object.fromEntries(r.url.searchParams);
        for (const [k, v] of Object.entries(query)) assert.equal(got[k], v, `${c.name}: ${k}`);
        if (Object.keys(query).length > 1) assert.deepEqual(got, query, c.name);
        assert.equal(r.headers.authorization, 'Token dg');
        assert.equal(r.headers['content-type'], 'audio/wav');
      });
      assert.ok(server.requests[0].body.equals(Buffer.from(await file.arrayBuffer())), 'the file is the raw body');
    });
  }
});

test('Speechmatics: a job made with the upload, polled, its transcript read, then deleted', async () => {
  const cases = [
    {
      name: 'done',
      states: ['running', 'running', 'done'],
      result: { duration: 1, lines: [{ speaker: '2', text: 'Hi, you.', start: 0, end: 1 }] },
    },
    {
      name: 'rejected with its first error',
      states: ['rejected'],
      errors: [{ timestamp: 't' }, { message: 'File is not audio' }, { message: 'later' }],
      message: 'Speechmatics rejected the file: File is not audio',
    },
    { name: 'rejected without a reason', states: ['rejected'], message: 'Speechmatics rejected the file: unknown reason' },
    { name: 'expired', states: ['running', 'expired'], message: 'The Speechmatics job ended early (expired).' },
    { name: 'deleted', states: ['deleted'], message: 'The Speechmatics job ended early (deleted).' },
  ];
  for (const c of cases) {
    let polls = 0;
    const answer = (r, response) => {
      switch (route(r)) {
        case 'POST /v2/jobs':
          return sendJson(response, 201, { id: 'j 1' });
        case 'GET /v2/jobs/j%201':
          polls += 1;
          return sendJson(response, 200, { job: { id: 'j 1', status: c.states[polls - 1], errors: c.errors } });
        case 'GET /v2/jobs/j%201/transcript':
          return sendJson(response, 200, {
            results: [
              { type: 'word', start_time: 0, end_time: 0.4, alternatives: [{ content: 'Hi', speaker: 'S2' }] },
              { type: 'punctuation', start_time: 0.4, end_time: 0.4, alternatives: [{ content: ',', speaker: 'S2' }] },
              { type: 'word', start_time: 0.5, end_time: 1, alternatives: [{ content: 'you.', speaker: 'S2' }] },
            ],
          });
        default:
          return sendJson(response, 200, {});
      }
    };
    await withServer(answer, async (server) => {
      const w = load();
      const client = new w.SpeechmaticsClient({ apiKey: 'sm', apiBase: `${server.url}/v2` });
      const file = recording();
      const running = client.transcribeFile(file);
      await expectOutcome(running, c);
      await until(() => server.requests.some((r) => r.method === 'DELETE'), 3000, c.name);
      const routes = server.requests.map(route);
      assert.equal(routes.filter((x) => x === 'GET /v2/jobs/j%201').length, c.states.length, c.name);
      assert.equal(routes.at(-1), 'DELETE /v2/jobs/j%201', c.name);
      for (const r of server.requests) assert.equal(r.headers.authorization, 'Bearer sm');
      if (!c.message) {
        const transcript = server.requests.find((r) => r.url.pathname.endsWith('/transcript'));
        assert.equal(transcript.url.searchParams.get('format'), 'json-v2');
        const form = await formOf(server.requests[0]);
        assert.deepEqual(JSON.parse(form.get('config')), {
          type: 'transcription',
          transcription_config: { language: 'en', operating_point: 'enhanced', diarization: 'speaker' },
        });
        assert.ok(await sameBytes(form.get('data_file'), file));
      }
    });
  }
});

test('Speechmatics and Gladia refusals before a job exist delete nothing', async () => {
  const cases = [
    { name: 'SpeechmaticsClient', status: 201, body: {}, message: 'Speechmatics did not start a job.' },
    { name: 'SpeechmaticsClient', status: 403, body: { detail: 'no batch' }, message: 'Speechmatics 403 (the key is not allowed to do this): no batch' },
    { name: 'GladiaClient', status: 200, body: {}, message: 'Gladia did not accept the file.' },
    { name: 'GladiaClient', status: 413, body: { message: 'too big' }, message: 'Gladia 413 (the file is too large): too big' },
    { name: 'GladiaClient', status: 200, body: { audio_url: 'u' }, then: {}, message: 'Gladia did not start a job.' },
  ];
  for (const c of cases) {
    const answer = (r, response, server) => {
      if (server.requests.length === 1) sendJson(response, c.status, c.body);
      else sendJson(response, 200, c.then);
    };
    await withServer(answer, async (server) => {
      const w = load();
      const client = new w[c.name]({ apiKey: 'k', apiBase: `${server.url}/v2` });
      await assert.rejects(client.transcribeFile(recording()), { message: c.message }, c.message);
      await new Promise((r) => setTimeout(r, 50));
      assert.ok(!server.requests.some((r) => r.method === 'DELETE'), c.message);
    });
  }
});

test('Gladia: upload, a job on the uploaded audio, polls, then the job deleted', async () => {
  const cases = [
    {
      name: 'done',
      options: { language: 'es' },
      states: [{ status: 'queued' }, { status: 'processing' }, { status: 'done', result: { metadata: { audio_duration: 3 }, transcription: { utterances: [{ speaker: 1, text: 'Hola.', start: 0, end: 1 }] } } }],
      body: { audio_url: 'https://store/a', diarization: true, language_config: { languages: ['es'], code_switching: false } },
      result: { duration: 3, lines: [{ speaker: '2', text: 'Hola.', start: 0, end: 1 }] },
    },
    {
      name: 'failed with a code',
      options: { enableSpeakerDiarization: false },
      states: [{ status: 'error', error_code: 422 }],
      body: { audio_url: 'https://store/a', diarization: false },
      message: 'Gladia could not transcribe the file: 422',
    },
    {
      name: 'failed with a message',
      options: {},
      states: [{ status: 'error', error: { message: 'bad audio' } }],
      message: 'Gladia could not transcribe the file: bad audio',
    },
    { name: 'failed with nothing said', options: {}, states: [{ status: 'error' }], message: 'Gladia could not transcribe the file: unknown error' },
  ];
  for (const c of cases) {
    let polls = 0;
    const answer = (r, response) => {
      switch (route(r)) {
        case 'POST /v2/upload':
          return sendJson(response, 200, { audio_url: 'https://store/a' });
        case 'POST /v2/pre-recorded':
          return sendJson(response, 201, { id: 'g1' });
        case 'GET /v2/pre-recorded/g1':
          polls += 1;
          return sendJson(response, 200, c.states[polls - 1]);
        default:
          return sendJson(response, 202, '');
      }
    };
    await withServer(answer, async (server) => {
      const w = load();
      const client = new w.GladiaClient({ apiKey: ' gk ', apiBase: `${server.url}/v2`, ...c.options });
      const file = recording();
      const reports = [];
      const running = client.transcribeFile(file, { onProgress: (p) => reports.push(plain(p)) });
      await expectOutcome(running, c);
      if (!c.message) checkProgress(reports, ['Preparing']);
      await until(() => server.requests.some((r) => r.method === 'DELETE'), 3000, c.name);
      assert.deepEqual(server.requests.map(route), [
        'POST /v2/upload',
        'POST /v2/pre-recorded',
        ...c.states.map(() => 'GET /v2/pre-recorded/g1'),
        'DELETE /v2/pre-recorded/g1',
      ]);
      for (const r of server.requests) assert.equal(r.headers['x-gladia-key'], 'gk');
      const form = await formOf(server.requests[0]);
      assert.ok(await sameBytes(form.get('audio'), file));
      if (c.body) assert.deepEqual(JSON.parse(server.requests[1].body), c.body, c.name);
    });
  }
});

test('Modulate: one upload with its fields; failures in its own sentences', async () => {
  const utterances = { duration_ms: 2000, utterances: [{ text: 'Hey.', speaker: 1, start_ms: 0, duration_ms: 800 }] };
  const cases = [
    { name: 'a transcript', status: 200, body: utterances, result: { duration: 2, lines: [{ speaker: '1', text: 'Hey.', start: 0, end: 0.8 }] } },
    { name: 'no speakers', options: { enableSpeakerDiarization: false }, status: 200, body: {}, result: { duration: 0, lines: [] } },
    { name: 'a refused key', status: 401, body: { detail: 'Invalid key' }, message: 'Modulate 401 (check the API key): Invalid key' },
    { name: 'not audio', status: 400, body: { message: 'decode failed' }, message: 'Modulate 400 (the file may be empty or not audio): decode failed' },
    { name: 'too large', status: 413, body: 'Request Entity Too Large', message: 'Modulate 413 (the file is over 100 MB): Request Entity Too Large' },
    { name: 'a detail that is not text', status: 422, body: { detail: [{ loc: 'x' }] }, message: 'Modulate 422: [{"loc":"x"}]' },
    { name: 'a page that cannot be read', status: 200, body: 'nope', message: 'Modulate sent a reply this page could not read.' },
  ];
  for (const c of cases) {
    await withServer((r, response) => sendJson(response, c.status, c.body), async (server) => {
      const w = load();
      const client = new w.ModulateClient({ apiKey: ' mk ', batchEndpoint: `${server.url}/api/velma-2-stt-batch`, ...c.options });
      const file = recording();
      const running = client.transcribeFile(file);
      await expectOutcome(running, c);
      assert.deepEqual(server.requests.map(route), ['POST /api/velma-2-stt-batch']);
      assert.equal(server.requests[0].headers['x-api-key'], 'mk');
      const form = await formOf(server.requests[0]);
      assert.ok(await sameBytes(form.get('upload_file'), file));
      assert.equal(form.get('speaker_diarization'), c.options ? 'false' : 'true', c.name);
    });
  }
});

test('Modulate: too large a file and an unreachable service', async () => {
  const w = load();
  const client = new w.ModulateClient({ apiKey: 'k', batchEndpoint: 'http://127.0.0.1:1/api/velma-2-stt-batch' });
  client.makeRequest = () => assert.fail('a request was sent');
  const big = { name: 'meeting.mov', size: 101 * 1024 * 1024, type: 'video/quicktime' };
  await assert.rejects(client.transcribeFile(big), {
    message:
      'Modulate accepts files up to 100 MB; "meeting.mov" is 101 MB. Use a shorter or smaller recording (an mp3 or m4a is much smaller than a video).',
  });
  const server = await httpServer(() => {});
  const { port } = server;
  await server.stop();
  const unreachable = new w.ModulateClient({ apiKey: 'k', batchEndpoint: `http://127.0.0.1:${port}/api/velma-2-stt-batch` });
  await assert.rejects(unreachable.transcribeFile(recording()), {
    message: 'Could not reach Modulate. Check the connection, and that the API key is for the Modulate Platform speech-to-text API.',
  });
});

test('Azure fast transcription over HTTPS: definition, the older version once, refusals', async () => {
  const tls = certificate();
  const ok = { durationMilliseconds: 2000, phrases: [{ speaker: 3, text: 'Hallo.', offsetMilliseconds: 0, durationMilliseconds: 900 }] };
  const result = { duration: 2, lines: [{ speaker: '1', text: 'Hallo.', start: 0, end: 0.9 }] };
  const cases = [
    {
      name: 'speakers, a locale and key terms',
      options: { language: 'de' },
      answers: [[200, ok]],
      versions: ['2025-10-15'],
      definitions: [{ locales: ['de-DE'], diarization: { enabled: true, maxSpeakers: 10 }, phraseList: { phrases: ['Harlowmere', 'Iru'] } }],
      result,
    },
    {
      name: 'an older resource: one repeat in the older version, without phrases',
      options: { enableSpeakerDiarization: false },
      answers: [
        [400, { error: { code: 'InvalidArgument', message: 'The api-version is not supported.' } }],
        [200, ok],
      ],
      versions: ['2025-10-15', '2024-11-15'],
      definitions: [{ phraseList: { phrases: ['Harlowmere', 'Iru'] } }, {}],
      result,
    },
    {
      name: 'a 404 saying unsupported is retried once, then described',
      options: {},
      answers: [
        [404, { message: 'Unsupported version' }],
        [404, { message: 'Unsupported version' }],
        [200, ok],
      ],
      versions: ['2025-10-15', '2024-11-15'],
      message: 'Azure Speech 404 (check the region or endpoint): Unsupported version',
    },
    {
      name: 'a refused key',
      options: {},
      answers: [[401, { error: { code: '401', message: 'Access denied due to invalid subscription key.' } }]],
      versions: ['2025-10-15'],
      message:
        'Azure Speech 401 (check the key, and that the region or endpoint is the one the key belongs to): Access denied due to invalid subscription key.',
    },
    {
      name: 'forbidden',
      options: {},
      answers: [[403, 'Forbidden']],
      versions: ['2025-10-15'],
      message: 'Azure Speech 403 (the key is not allowed here, or the region does not match it): Forbidden',
    },
    {
      name: 'an error page',
      options: {},
      answers: [[502, '<html><head><title>Bad Gateway</title></head><body><img src=x onerror=alert(1)></body></html>']],
      versions: ['2025-10-15'],
      message: 'Azure Speech 502: Bad Gateway',
    },
    {
      name: 'an answer that is not JSON',
      options: {},
      answers: [[200, 'ok']],
      versions: ['2025-10-15'],
      message: 'Azure Speech sent a reply this page could not read.',
    },
  ];
  for (const c of cases) {
    const answer = (r, response, server) => {
      const [status, body] = c.answers[server.requests.length - 1];
      sendJson(response, status, body);
    };
    await withServer(answer, async (server) => {
      const w = load({ ca: tls.cert, region: `${server.url}/` });
      const client = new w.AzureSpeechClient({ apiKey: ' az ', ...c.options });
      client.keyTerms = [' Harlowmere ', '', 'Iru'];
      const file = recording();
      const running = client.transcribeFile(file);
      await expectOutcome(running, c);
      assert.deepEqual(
        server.requests.map((r) => [route(r), r.url.searchParams.get('api-version')]),
        c.versions.map((v) => ['POST /speechtotext/transcriptions:transcribe', v]),
        c.name,
      );
      for (const r of server.requests) assert.equal(r.headers['ocp-apim-subscription-key'], 'az');
      for (const [i, definition] of (c.definitions || []).entries()) {
        const form = await formOf(server.requests[i]);
        assert.deepEqual(JSON.parse(form.get('definition')), definition, `${c.name}: definition ${i}`);
        assert.ok(await sameBytes(form.get('audio'), file));
      }
    }, { tls });
  }
});

test('Azure: a region gives its own API address; no region or endpoint fails first', async () => {
  const sent = [];
  class Recorder {
    constructor() {
      this.upload = {};
    }
    open(method, url) {
      sent.push(url);
    }
    setRequestHeader() {}
    send() {
      this.status = 200;
      this.responseText = '{}';
      setTimeout(() => this.onload(), 0);
    }
  }
  const w = load({ region: 'WestEurope' });
  const client = new w.AzureSpeechClient({ apiKey: 'k' });
  client.makeRequest = () => new Recorder();
  assert.deepEqual(plain(await client.transcribeFile(recording())), { duration: 0, lines: [] });
  assert.deepEqual(sent, ['https://westeurope.api.cognitive.microsoft.com/speechtotext/transcriptions:transcribe?api-version=2025-10-15']);
  const unset = new (load().AzureSpeechClient)({ apiKey: 'k' });
  unset.makeRequest = () => assert.fail('a request was sent');
  await assert.rejects(unset.transcribeFile(recording()), { message: /^Fill in "Azure region or endpoint" in Settings, under the key/ });
});

// Every client with its fake service's address; the last three poll.
function everyClient(w, url, options = {}) {
  return [
    new w.DeepgramClient({ apiKey: 'k', apiBase: `${url}/v1`, ...options }),
    new w.ModulateClient({ apiKey: 'k', batchEndpoint: `${url}/api/velma-2-stt-batch`, ...options }),
    new w.AzureSpeechClient({ apiKey: 'k', ...options }),
    new w.SonioxClient({ apiKey: 'k', apiBase: `${url}/v1`, ...options }),
    new w.SpeechmaticsClient({ apiKey: 'k', apiBase: `${url}/v2`, ...options }),
    new w.GladiaClient({ apiKey: 'k', apiBase: `${url}/v2`, ...options }),
  ];
}

test('cancelling during the upload, or before it, rejects at once and starts nothing more', async () => {
  const tls = certificate();
  // Azure needs HTTPS; the others share it, since only paths tell them apart.
  await withServer(() => {}, async (server) => {
    const w = load({ ca: tls.cert, region: server.url });
    for (const client of everyClient(w, server.url)) {
      const name = client.providerName;
      const before = server.requests.length;
      const controller = new AbortController();
      let cancelledAt = 0;
      const running = client.transcribeFile(recording('long.wav', 4 * 1024 * 1024), {
        signal: controller.signal,
        onProgress: (p) => {
          if (p.stage === 'Uploading the file' && p.progress > 0 && !cancelledAt) {
            cancelledAt = Date.now();
            controller.abort();
          }
        },
      });
      await assert.rejects(running, { name: 'AbortError', message: 'Cancelled' }, name);
      assert.ok(Date.now() - cancelledAt < 500, `${name} rejects at once`);
      await assert.rejects(client.transcribeFile(recording(), { signal: controller.signal }), { name: 'AbortError' }, name);
      await new Promise((r) => setTimeout(r, 50));
      assert.equal(server.requests.length, before, `${name}: no request completed`);
    }
  }, { tls });
});

test('cancelling while polling rejects at once and still deletes what was made', async () => {
  const answer = (r, response) => {
    switch (route(r)) {
      case 'POST /v1/files':
        return sendJson(response, 201, { id: 'f1' });
      case 'POST /v1/transcriptions':
      case 'POST /v2/jobs':
      case 'POST /v2/pre-recorded':
        return sendJson(response, 201, { id: 'j1' });
      case 'POST /v2/upload':
        return sendJson(response, 200, { audio_url: 'https://store/a' });
      default:
        return sendJson(response, 200, { status: 'running', job: { status: 'running' } });
    }
  };
  await withServer(answer, async (server) => {
    const w = load();
    for (const name of ['SonioxClient', 'SpeechmaticsClient', 'GladiaClient']) w[name].POLL_MS = 60000;
    const cases = [
      ['Soniox', ['DELETE /v1/transcriptions/j1', 'DELETE /v1/files/f1']],
      ['Speechmatics', ['DELETE /v2/jobs/j1']],
      ['Gladia', ['DELETE /v2/pre-recorded/j1']],
    ];
    const clients = everyClient(w, server.url).slice(3);
    for (const [i, [name, deletes]] of cases.entries()) {
      server.requests.length = 0;
      const controller = new AbortController();
      let cancelledAt = 0;
      const running = clients[i].transcribeFile(recording(), {
        signal: controller.signal,
        onProgress: (p) => {
          if (p.stage.startsWith('Transcribing (') && !cancelledAt) {
            cancelledAt = Date.now();
            controller.abort();
          }
        },
      });
      await assert.rejects(running, { name: 'AbortError', message: 'Cancelled' }, name);
      assert.ok(Date.now() - cancelledAt < 500, `${name} rejects at once`);
      await until(() => server.requests.filter((r) => r.method === 'DELETE').length === deletes.length, 3000, name);
      assert.deepEqual(server.requests.filter((r) => r.method === 'DELETE').map(route), deletes, name);
    }
  });
});
