// The Voz service as the application runs it: a child process with the
// stand-in packages, real ffmpeg and tone-burst recordings.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');

const {
  BURSTS,
  request,
  runService,
  scratchFolders,
  serviceFolder,
  startService,
  tempFolder,
  toneFile,
  toneFloats,
  waitForJob,
} = require('./harness.js');

const near = (got, want) => Math.abs(got - want) <= 0.06;

async function until(check, what, timeout = 5000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** Cleanups run when the enclosing describe block ends. */
function suiteScope() {
  const cleanups = [];
  after(async () => {
    for (const fn of cleanups.reverse()) await fn();
  });
  return { after: (fn) => cleanups.push(fn) };
}

/** A running service in a fresh folder, stopped when the test ends. */
async function running(t, env = {}) {
  const root = tempFolder(t);
  const app = serviceFolder(root);
  const tmp = path.join(root, 'tmp');
  fs.mkdirSync(tmp);
  const events = path.join(root, 'events');
  const service = startService(app, { data: path.join(root, 'data'), env: { TMPDIR: tmp, FAKE_EVENTS: events, ...env } });
  t.after(() => service.stop());
  await service.ready;
  service.root = root;
  service.tmp = tmp;
  service.events = () => (fs.existsSync(events) ? fs.readFileSync(events, 'utf8').trim().split('\n') : []);
  return service;
}

let fixtures;
before(() => {
  const folder = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'voz-fixtures-'));
  fixtures = {
    mp3: toneFile(folder, 'talk.mp3'),
    m4a: toneFile(folder, 'talk.m4a'),
    wav: toneFile(folder, 'talk.wav'),
    folder,
  };
});
after(() => fs.rmSync(fixtures.folder, { recursive: true, force: true }));

describe('whole files', () => {
  const scope = suiteScope();
  let service;
  before(async () => {
    service = await running(scope);
  });

  for (const kind of ['mp3', 'm4a']) {
    test(`a ${kind} with speakers gives one line per turn with its times`, async () => {
      const posted = await request(service.port, 'POST', `/jobs?name=talk.${kind}`, { body: { file: fixtures[kind] } });
      assert.equal(posted.status, 202);
      assert.match(posted.json.id, /^[0-9a-f]{16}$/);
      const job = await waitForJob(service.port, posted.json.id);
      assert.equal(job.status, 'done', job.error);
      assert.equal(job.stage, 'Done');
      assert.equal(job.progress, 1);
      assert.equal(job.has_partial, true);
      assert.ok(Math.abs(job.result.duration - 4) < 0.1, `duration ${job.result.duration}`);
      const lines = job.result.lines;
      assert.deepEqual(
        lines.map((l) => [l.speaker, l.text]),
        [['1', 'one'], ['2', 'two.'], ['1', 'three']],
      );
      lines.forEach((line, i) => {
        assert.ok(near(line.start, BURSTS[i][0]) && near(line.end, BURSTS[i][1]), JSON.stringify(line));
      });

      const partial = await request(service.port, 'GET', `/jobs/${posted.json.id}/partial`);
      assert.equal(partial.status, 200);
      assert.deepEqual(
        partial.json.lines.map((l) => [l.speaker, l.text]),
        [['1', 'one two.'], ['1', 'three']],
      );
      assert.match(service.stdout, new RegExp(`file job ${posted.json.id} started: talk\\.${kind} \\(0\\.\\d MB, voz, speaker labels on\\)`));
      assert.match(service.stdout, new RegExp(`file job ${posted.json.id} done \\(voz\\): 4s of audio in \\d+\\.\\ds, 2 speakers`));
    });
  }

  test('without speakers every line is speaker 1 and there is no partial', async () => {
    const posted = await request(service.port, 'POST', '/jobs?name=talk.mp3&diarize=0', { body: { file: fixtures.mp3 } });
    const job = await waitForJob(service.port, posted.json.id);
    assert.equal(job.has_partial, false);
    assert.deepEqual(
      job.result.lines.map((l) => [l.speaker, l.text]),
      [['1', 'one two.'], ['1', 'three']],
    );
    const partial = await request(service.port, 'GET', `/jobs/${posted.json.id}/partial`);
    assert.deepEqual([partial.status, partial.json], [404, { error: 'Not ready' }]);
  });

  test('a file that is not audio fails with ffmpeg\'s last line', async () => {
    const bad = path.join(fixtures.folder, 'notes.mp3');
    fs.writeFileSync(bad, 'these are not sounds');
    const posted = await request(service.port, 'POST', '/jobs?name=notes.mp3', { body: { file: bad } });
    const job = await waitForJob(service.port, posted.json.id);
    assert.equal(job.status, 'error');
    assert.match(job.error, /^Could not read the file as audio \(.+\)\.$/);
    assert.match(service.stdout, new RegExp(`file job ${posted.json.id} failed: Could not read`));
  });

  test('an empty body is refused and leaves no scratch folder', async () => {
    const before = scratchFolders(service.tmp).length;
    const answer = await request(service.port, 'POST', '/jobs?name=x.mp3');
    assert.deepEqual([answer.status, answer.json], [400, { error: 'Send the audio file as the request body.' }]);
    assert.equal(scratchFolders(service.tmp).length, before);
  });

  test('an upload cut off midway leaves no scratch folder', async () => {
    const before = scratchFolders(service.tmp).length;
    const req = http.request({
      host: '127.0.0.1',
      port: service.port,
      method: 'POST',
      path: '/jobs?name=big.mp3',
      headers: { 'Content-Length': 10_000_000 },
    });
    req.on('error', () => {});
    req.write(Buffer.alloc(65536));
    await until(() => scratchFolders(service.tmp).length > before, 'the upload to start');
    req.destroy();
    await until(() => scratchFolders(service.tmp).length === before, 'the scratch folder to go');
  });

  test('unknown jobs and paths', async () => {
    const cases = [
      ['GET', '/jobs/0123abcd', 404, { error: 'No such job' }],
      ['GET', '/jobs/0123abcd/partial', 404, { error: 'No such job' }],
      ['GET', '/jobs/ABC', 404, { error: 'Not found' }],
      ['GET', '/nothing', 404, { error: 'Not found' }],
      ['DELETE', '/jobs/0123abcd', 200, { ok: true }],
      ['POST', '/jobs/0123abcd/cancel', 200, { ok: true }],
    ];
    for (const [method, target, status, json] of cases) {
      const answer = await request(service.port, method, target);
      assert.deepEqual([answer.status, answer.json], [status, json], `${method} ${target}`);
      assert.equal(answer.headers['content-type'], 'application/json');
      assert.equal(Number(answer.headers['content-length']), Buffer.byteLength(answer.text));
    }
  });

  test('/health names the decoder, versions and what is loaded', async () => {
    const health = (await request(service.port, 'GET', '/health')).json;
    assert.deepEqual(
      { ...health, loaded: undefined },
      {
        ok: true,
        service: 'voz',
        loaded: undefined,
        speech: 'cpu',
        busy: false,
        decoder: 'ffmpeg',
        versions: { voz: '4.2.0', duv: '4.2.0' },
        granite: { kept: false, runsOn: null },
      },
    );
    assert.deepEqual(health.loaded, { voz: true, duv: true, granite: false });
  });
});

describe('live routes', () => {
  const scope = suiteScope();
  let service;
  before(async () => {
    service = await running(scope);
  });

  test('/transcribe gives Voz words with their times only', async () => {
    const answer = await request(service.port, 'POST', '/transcribe', { body: toneFloats() });
    assert.equal(answer.status, 200);
    assert.equal(answer.json.duration, 4);
    assert.deepEqual(answer.json.words, [
      { text: 'one', start: 0.5, end: 1 },
      { text: 'two.', start: 1.5, end: 2 },
      { text: 'three', start: 2.6, end: 3.2 },
    ]);
  });

  test('/diarize gives the speaker count and the turns', async () => {
    const answer = await request(service.port, 'POST', '/diarize', { body: toneFloats() });
    assert.equal(answer.status, 200);
    assert.equal(answer.json.speakerCount, 2);
    assert.deepEqual(
      answer.json.turns.map((t) => t.speaker),
      ['SPEAKER_03', 'SPEAKER_07', 'SPEAKER_03'],
    );
  });

  test('a few samples at any alignment are read as little-endian floats', async () => {
    // Loud samples make one word for the stand-in; the same bytes read
    // big-endian would be far too quiet to count.
    const body = Buffer.alloc(13).subarray(1);
    for (let i = 0; i < 3; i++) body.writeFloatLE(0.25, 4 * i);
    const answer = await request(service.port, 'POST', '/transcribe', { body });
    assert.deepEqual([answer.status, answer.json], [200, { duration: 3 / 16000, words: [{ text: 'one', start: 0, end: 0 }] }]);
  });

  // Past five minutes the service logs how long the speakers took; the
  // overlay sends up to 20 minutes every few seconds.
  for (const duration of [301, 1200]) {
    test(`/diarize answers for ${duration} s of audio and logs it`, async () => {
      const answer = await request(service.port, 'POST', '/diarize', { body: toneFloats(duration) });
      assert.equal(answer.status, 200, answer.text);
      assert.equal(answer.json.speakerCount, 2);
      assert.equal(answer.json.turns.length, BURSTS.length);
      assert.match(service.stdout + service.stderr, new RegExp(`speakers for the browser: ${duration}s of audio in [\\d.]+s, 2 speakers`));
    });
  }

  for (const route of ['/transcribe', '/diarize']) {
    test(`${route} refuses an empty body or one that is not whole floats`, async () => {
      for (const body of [undefined, Buffer.alloc(10)]) {
        const answer = await request(service.port, 'POST', route, { body });
        assert.deepEqual([answer.status, answer.json], [400, { error: 'Send 16 kHz mono float32 samples as the body.' }]);
      }
    });
  }
});

describe('origins', () => {
  const scope = suiteScope();
  let service;
  before(async () => {
    service = await running(scope, { ALLOWED_ORIGINS: 'https://app.example, http://localhost:*' });
  });
  const refused = { error: 'This web page is not on the list of pages allowed to use this address.' };
  const corsHeaders = (headers) => Object.keys(headers).filter((k) => k.startsWith('access-control-'));

  for (const origin of ['https://evil.example', 'null', 'http://localhost.evil.example']) {
    test(`${origin} is refused without CORS headers, even before its upload`, async () => {
      for (const [method, target, body] of [
        ['GET', '/health'],
        ['OPTIONS', '/jobs'],
        ['POST', '/jobs?name=a.mp3', Buffer.alloc(1000)],
      ]) {
        const answer = await request(service.port, method, target, { body, headers: { Origin: origin } });
        assert.deepEqual([answer.status, answer.json], [403, refused], `${method} ${target}`);
        assert.deepEqual(corsHeaders(answer.headers), []);
      }
      assert.deepEqual(scratchFolders(service.tmp), []);
    });
  }

  test('an allowed origin is echoed with Vary: Origin', async () => {
    const answer = await request(service.port, 'GET', '/health', { headers: { Origin: 'http://localhost:5173' } });
    assert.equal(answer.status, 200);
    assert.equal(answer.headers['access-control-allow-origin'], 'http://localhost:5173');
    assert.equal(answer.headers.vary, 'Origin');
    assert.equal(answer.headers['access-control-allow-methods'], 'GET, POST, DELETE, OPTIONS');
    assert.equal(answer.headers['access-control-allow-private-network'], 'true');
  });

  test('a preflight gets 204 with the CORS headers and no body', async () => {
    const answer = await request(service.port, 'OPTIONS', '/transcribe', { headers: { Origin: 'https://app.example' } });
    assert.equal(answer.status, 204);
    assert.equal(answer.text, '');
    assert.deepEqual(corsHeaders(answer.headers).sort(), [
      'access-control-allow-headers',
      'access-control-allow-methods',
      'access-control-allow-origin',
      'access-control-allow-private-network',
      'access-control-max-age',
    ]);
    assert.equal(answer.headers['access-control-allow-origin'], 'https://app.example');
    assert.equal(answer.headers['access-control-max-age'], '600');
  });

  test('a request without an Origin is served', async () => {
    const answer = await request(service.port, 'GET', '/health');
    assert.equal(answer.status, 200);
    assert.equal(answer.headers['access-control-allow-origin'], '*');
  });
});

describe('the work queue, cancelling and deleting', () => {
  test('a /transcribe during a slow job is answered after it', async (t) => {
    const service = await running(t, { FAKE_VOZ_DELAY_MS: '700' });
    const posted = await request(service.port, 'POST', '/jobs?name=talk.mp3&diarize=0', { body: { file: fixtures.mp3 } });
    await until(async () => (await request(service.port, 'GET', `/jobs/${posted.json.id}`)).json.stage === 'Transcribing', 'the job to transcribe');
    assert.equal((await request(service.port, 'GET', '/health')).json.busy, true);
    const live = await request(service.port, 'POST', '/transcribe', { body: toneFloats(1) });
    assert.equal(live.status, 200);
    assert.deepEqual(service.events().filter((e) => e.startsWith('voz transcribe')), [
      'voz transcribe start',
      'voz transcribe end',
      'voz transcribe start',
      'voz transcribe end',
    ]);
    assert.equal((await waitForJob(service.port, posted.json.id)).status, 'done');
    assert.equal((await request(service.port, 'GET', '/health')).json.busy, false);
  });

  test('a queued job cancelled goes at once; a working one deleted goes when it notices', async (t) => {
    const service = await running(t, { FAKE_VOZ_DELAY_MS: '700' });
    const first = await request(service.port, 'POST', '/jobs?name=a.mp3', { body: { file: fixtures.mp3 } });
    const second = await request(service.port, 'POST', '/jobs?name=b.mp3', { body: { file: fixtures.mp3 } });
    await until(async () => (await request(service.port, 'GET', `/jobs/${first.json.id}`)).json.stage === 'Transcribing', 'the first job to transcribe');
    assert.equal((await request(service.port, 'GET', `/jobs/${second.json.id}`)).json.stage, 'Waiting for the previous file');
    assert.equal(scratchFolders(service.tmp).length, 2);

    assert.deepEqual((await request(service.port, 'POST', `/jobs/${second.json.id}/cancel`)).json, { ok: true });
    await until(() => scratchFolders(service.tmp).length === 1, 'the queued job\'s folder to go');
    assert.equal((await request(service.port, 'GET', `/jobs/${second.json.id}`)).status, 404);

    assert.deepEqual((await request(service.port, 'DELETE', `/jobs/${first.json.id}`)).json, { ok: true });
    assert.equal((await request(service.port, 'GET', `/jobs/${first.json.id}`)).status, 404);
    assert.equal(scratchFolders(service.tmp).length, 1, 'a working job keeps its folder until it notices');
    await until(() => scratchFolders(service.tmp).length === 0, 'the working job\'s folder to go');
    assert.equal(service.events().filter((e) => e === 'voz transcribe start').length, 1, 'the cancelled job never ran');
  });
});

describe('models', () => {
  test('a failed load is forgotten and tried again', async (t) => {
    const counter = path.join(tempFolder(t), 'fails');
    fs.writeFileSync(counter, '1');
    const service = await running(t, { FAKE_VOZ_FAILS: counter });
    const first = await request(service.port, 'POST', '/transcribe', { body: toneFloats(1) });
    assert.deepEqual([first.status, first.json], [500, { error: 'The fake voz model could not load.' }]);
    assert.match(service.stdout, /request failed: The fake voz model could not load\./);
    assert.equal((await request(service.port, 'GET', '/health')).json.loaded.voz, false);
    const second = await request(service.port, 'POST', '/transcribe', { body: toneFloats(1) });
    assert.equal(second.status, 200);
  });

  test('Voz falls back to the processor when the graphics path fails', async (t) => {
    const service = await running(t, { VOZ_EP: '', FAKE_VOZ_REFUSE_GPU: '1' });
    assert.equal((await request(service.port, 'POST', '/transcribe', { body: toneFloats(1) })).status, 200);
    assert.match(
      service.stdout,
      /speech model could not use the GPU \(The fake Voz has no GPU\.\); using the CPU, about six times slower\n.*speech model loaded in \d+\.\ds, on the CPU/,
    );
    assert.equal((await request(service.port, 'GET', '/health')).json.speech, 'cpu');
  });

  test('VOZ_EP=cpu skips the graphics attempt', async (t) => {
    const service = await running(t, { VOZ_EP: 'cpu', FAKE_VOZ_REFUSE_GPU: '1' });
    assert.equal((await request(service.port, 'POST', '/transcribe', { body: toneFloats(1) })).status, 200);
    assert.doesNotMatch(service.stdout, /could not use the GPU/);
  });
});

describe('without ffmpeg', () => {
  function afconvertPath(t) {
    const bin = path.join(tempFolder(t), 'bin');
    fs.mkdirSync(bin);
    // afconvert -f WAVE -d LEI16@16000 -c 1 IN OUT, done by sox.
    fs.writeFileSync(
      path.join(bin, 'afconvert'),
      '#!/bin/sh\n[ "$1 $2 $3 $4 $5 $6" = "-f WAVE -d LEI16@16000 -c 1" ] || exit 2\n' +
        'exec /usr/bin/sox -q "$7" -b 16 -e signed-integer -r 16000 -c 1 "$8"\n',
      { mode: 0o755 },
    );
    return bin;
  }

  test('afconvert decodes the upload, and a file it cannot read gets the sentence naming ffmpeg', async (t) => {
    const service = await running(t, { PATH: afconvertPath(t) });
    assert.match(service.stdout, /decoder afconvert\)/);
    assert.equal((await request(service.port, 'GET', '/health')).json.decoder, 'afconvert');

    const posted = await request(service.port, 'POST', '/jobs?name=talk.wav', { body: { file: fixtures.wav } });
    const job = await waitForJob(service.port, posted.json.id);
    assert.equal(job.status, 'done', job.error);
    assert.deepEqual(
      job.result.lines.map((l) => l.text),
      ['one', 'two.', 'three'],
    );

    const bad = path.join(fixtures.folder, 'notes.wav');
    fs.writeFileSync(bad, 'not a recording');
    const failed = await waitForJob(service.port, (await request(service.port, 'POST', '/jobs?name=notes.wav', { body: { file: bad } })).json.id);
    assert.equal(
      failed.error,
      'Could not read the file as audio. This computer needs ffmpeg to read MP3, M4A, WAV, AIFF, CAF and other formats: install it with sudo apt install ffmpeg.',
    );
  });
});

test('SIGTERM ends the service with status 0', async (t) => {
  const service = await running(t);
  service.child.kill('SIGTERM');
  assert.deepEqual(await service.exited, { code: 0, signal: null });
});

test('a port that is not a number ends the service with a sentence', async (t) => {
  const root = tempFolder(t);
  const run = await runService(serviceFolder(root), { argv: ['--port', '80a', '--data', path.join(root, 'data')] });
  assert.equal(run.code, 2);
  assert.equal(run.stderr, 'Error: 80a is not a port number. Give --port a number from 0 to 65535.\n');
});
