'use strict';

// LocalClient against the real speech engine scripts.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts, MapStorage, plain } = require('./test-support/load.js');
const { until, listen, WebSocket } = require('./test-support/fakes.js');
const { startEngine, render, wav } = require('./test-support/engine.js');

async function stream(client, samples, events) {
  for (let i = 0; i < samples.length; i += 8000) {
    client.sendAudio(samples.slice(i, i + 8000).buffer);
    await new Promise((r) => setTimeout(r, 50));
  }
  client.finish();
  await until(() => events.some((e) => e[0] === 'close'), 30000, 'the session to end');
}

test('LocalClient with the real speech engine', { timeout: 120000 }, async (t) => {
  const engine = await startEngine();
  t.after(() => engine.stop());
  const listeners = new Map();
  // Requests that found no engine to answer them.
  const unanswered = [];
  const w = loadScripts(['stt-base.js', 'local-client.js'], {
    WebSocket,
    fetch: (url, init) =>
      fetch(url, init).catch((error) => {
        unanswered.push(String(url));
        throw error;
      }),
    localStorage: new MapStorage(),
    addEventListener: (type, fn) => listeners.set(type, fn),
    removeEventListener: (type) => listeners.delete(type),
  });
  const address = `ws://127.0.0.1:${engine.port}/asr`;

  await t.test('speakers on: words in order with the worker\u2019s speakers', async () => {
    const client = new w.LocalClient({ apiKey: address });
    const events = listen(client);
    await client.connect();
    await stream(
      client,
      render([
        [1, 0],
        [2, 0],
        [3, 0, true],
        [10, 1],
        [11, 1],
        [12, 1, true],
      ]),
      events,
    );
    assert.deepEqual(
      events.filter((e) => e[0] === 'final'),
      [
        ['final', '1', 'w1 w2 w3.'],
        ['final', '2', 'w10 w11 w12.'],
      ],
    );
    assert.deepEqual(events[0], ['open']);
    assert.ok(events.some((e) => e[0] === 'interim'));
    assert.equal(events.at(-1)[0], 'close');
    assert.ok(engine.log().includes('recording started (speaker labels on)'));
  });

  await t.test('speakers off: diarize=0, every final is speaker "1"', async () => {
    const client = new w.LocalClient({ apiKey: address, enableSpeakerDiarization: false });
    const events = listen(client);
    await client.connect();
    await stream(
      client,
      render([
        [1, 0],
        [2, 0, true],
        [5, 1],
        [6, 1, true],
      ]),
      events,
    );
    assert.deepEqual(
      events.filter((e) => e[0] === 'final'),
      [
        ['final', '1', 'w1 w2.'],
        ['final', '1', 'w5 w6.'],
      ],
    );
  });

  await t.test('a file job on the port above, with partial and progress', async () => {
    const client = new w.LocalClient({ apiKey: address });
    const progress = [];
    const partials = [];
    const samples = render([
      [1, 0],
      [2, 0],
      [3, 0, true],
      [10, 1],
      [11, 1],
      [12, 1, true],
    ]);
    const result = await client.transcribeFile(wav(samples), {
      onProgress: (p) => progress.push(p.stage),
      onPartial: (p) => partials.push(p),
    });
    assert.deepEqual(
      plain(result.lines.map((l) => [l.speaker, l.text])),
      [
        ['1', 'w1 w2 w3.'],
        ['2', 'w10 w11 w12.'],
      ],
    );
    assert.equal(progress[0], 'Uploading the file');
    assert.ok(partials.length <= 1, 'the partial is fetched at most once');
    assert.deepEqual(plain(w.LocalClient.readJobs()), []);
  });

  await t.test('an engine restarted mid-job: the job is forgotten, not polled forever', async () => {
    const client = new w.LocalClient({ apiKey: address });
    w.LocalClient.POLL_MS = 100;
    const long = render(Array.from({ length: 400 }, (_, i) => [i + 1, i % 2]));
    const running = client.transcribeFile(wav(long));
    const failed = assert.rejects(running, {
      message: 'The local engine no longer knows this job (it restarted, or the job expired or was cancelled). Send the file again.',
    });
    await until(() => w.LocalClient.readJobs().length === 1, 10000, 'the job to be recorded');
    await engine.stop();
    // The client must ride out the polls that find no engine, then hear from
    // the restarted one that the job is gone.
    const missedBefore = unanswered.length;
    await until(() => unanswered.length > missedBefore, 10000, 'a poll to find the engine stopped');
    const again = await startEngine({ at: engine.port });
    engine.stop = again.stop;
    await failed;
    w.LocalClient.POLL_MS = 1000;
  });
});
