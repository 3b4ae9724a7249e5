// The Voz service's limits and timers, run in this process so that the
// upload limit, the clock and the idle time can be set small.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');

const { importService, request, scratchFolders, serviceFolder, toneFile, toneFloats, waitForJob } = require('./harness.js');
const { until } = require('../../../../tests/support/wait-until.js');

const MINUTE = 60 * 1000;
let root;
let module_;
let mp3;

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'voz-limits-'));
  module_ = await importService(serviceFolder(root));
  mp3 = toneFile(root, 'talk.mp3', 2);
});
after(() => fs.rmSync(root, { recursive: true, force: true }));

/** A service on port 0 with its own scratch folder, clock and log. */
async function listen(t, options = {}) {
  const tmp = fs.mkdtempSync(path.join(root, 'tmp-'));
  const clock = { now: 1_000_000 };
  const lines = [];
  const events = path.join(tmp, 'events');
  const service = module_.createService({
    data: path.join(tmp, 'data'),
    tmpDir: tmp,
    now: () => clock.now,
    log: (line) => lines.push(line),
    env: { ...process.env, VOZ_EP: 'cpu' },
    ...options,
  });
  const server = http.createServer(service.handle);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    service.stop();
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  });
  process.env.FAKE_EVENTS = events;
  return {
    port: server.address().port,
    clock,
    lines,
    tmp,
    events: () => (fs.existsSync(events) ? fs.readFileSync(events, 'utf8').trim().split('\n') : []),
  };
}

/** Runs `fn` with stand-in settings in this process's environment. */
async function withEnv(vars, fn) {
  const saved = Object.fromEntries(Object.keys(vars).map((k) => [k, process.env[k]]));
  Object.assign(process.env, vars);
  try {
    return await fn();
  } finally {
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  }
}

/** Sends `size` bytes in pieces, without a Content-Length. */
function chunkedPost(port, target, size) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: target }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(Buffer.concat(chunks)) }));
    });
    req.on('error', reject);
    let left = size;
    const write = () => {
      while (left > 0) {
        const n = Math.min(left, 4096);
        left -= n;
        if (!req.write(Buffer.alloc(n))) return req.once('drain', write);
      }
      req.end();
    };
    write();
  });
}

describe('upload limit', () => {
  test('an upload over the limit is refused with 413 and leaves no scratch folder', async (t) => {
    const service = await listen(t, { maxUpload: 100_000 });
    const cases = [
      ['announced', () => request(service.port, 'POST', '/jobs?name=a.mp3', { body: Buffer.alloc(100_001) })],
      ['streamed', () => chunkedPost(service.port, '/jobs?name=a.mp3', 300_000)],
    ];
    for (const [name, send] of cases) {
      const answer = await send();
      assert.deepEqual([answer.status, answer.json], [413, { error: 'The file is too large.' }], name);
      assert.deepEqual(scratchFolders(service.tmp), [], name);
    }
    const fits = await request(service.port, 'POST', '/jobs?name=a.mp3', { body: Buffer.alloc(100_000) });
    assert.equal(fits.status, 202);
  });

  test('live routes refuse too much audio', async (t) => {
    const service = await listen(t, { maxUpload: 1000 });
    for (const route of ['/transcribe', '/diarize']) {
      const answer = await chunkedPost(service.port, route, 4000);
      assert.deepEqual([answer.status, answer.json], [413, { error: 'Too much audio.' }], route);
    }
  });
});

describe('a failed write', () => {
  test('answers 500 with the error and leaves no scratch folder', async (t) => {
    const service = await listen(t);
    // The service's file writes go through this same module object.
    const fsp = require('node:fs/promises');
    const open = fsp.open;
    fsp.open = async (...args) => {
      const handle = await open(...args);
      handle.write = async () => {
        throw Object.assign(new Error('ENOSPC: no space left on device, write'), { code: 'ENOSPC' });
      };
      return handle;
    };
    t.after(() => (fsp.open = open));
    const answer = await request(service.port, 'POST', '/jobs?name=a.mp3', { body: Buffer.alloc(1000) });
    assert.deepEqual([answer.status, answer.json], [500, { error: 'ENOSPC: no space left on device, write' }]);
    assert.ok(service.lines.includes('request failed: ENOSPC: no space left on device, write'), service.lines.join('\n'));
    assert.deepEqual(scratchFolders(service.tmp), []);
  });
});

describe('job expiry', () => {
  test('only finished jobs older than an hour are forgotten, with their folders', async (t) => {
    const service = await listen(t);
    const post = async (name, file = mp3) =>
      (await request(service.port, 'POST', `/jobs?name=${name}&diarize=0`, { body: { file } })).json.id;
    const statuses = (ids) => Promise.all(ids.map(async (id) => (await request(service.port, 'GET', `/jobs/${id}`)).status));
    const badFile = path.join(service.tmp, 'bad.mp3');
    fs.writeFileSync(badFile, 'not sound');

    const done = await post('done.mp3');
    const failed = await post('bad.mp3', badFile);
    await waitForJob(service.port, failed);
    service.clock.now += 59 * MINUTE;
    const recent = await post('recent.mp3');
    await waitForJob(service.port, recent);
    service.clock.now += 2 * MINUTE;
    const first = await post('first.mp3');
    assert.deepEqual(await statuses([done, failed, recent]), [404, 404, 200], 'done and error jobs past the hour go');
    await waitForJob(service.port, first);

    await withEnv({ FAKE_VOZ_DELAY_MS: '800' }, async () => {
      const working = await post('working.mp3');
      const queued = await post('queued.mp3');
      service.clock.now += 61 * MINUTE;
      const second = await post('second.mp3');
      const all = [done, failed, recent, first, working, queued, second];
      const now = await statuses(all);
      assert.deepEqual(now, [404, 404, 404, 404, 200, 200, 200], 'jobs still waiting or working stay past the hour');
      assert.equal(scratchFolders(service.tmp).length, 3, 'only the kept jobs keep their folders');
      await waitForJob(service.port, second);
    });
  });
});

describe('idle unload', () => {
  test('the models are let go after the idle time and load again on the next request', async (t) => {
    // Long enough that a busy machine answers the three requests inside it.
    const service = await listen(t, { idleMs: 2000 });
    assert.equal((await request(service.port, 'POST', '/diarize', { body: toneFloats(1) })).status, 200);
    assert.equal((await request(service.port, 'POST', '/transcribe', { body: toneFloats(1) })).status, 200);
    assert.deepEqual((await request(service.port, 'GET', '/health')).json.loaded, { voz: true, duv: true, granite: false });

    await until(() => service.lines.includes('idle: models unloaded'), 30000, 'the idle unload');
    const health = (await request(service.port, 'GET', '/health')).json;
    assert.deepEqual(health.loaded, { voz: false, duv: false, granite: false });
    assert.equal(health.speech, 'cpu', 'where Voz last ran is kept');
    assert.ok(service.events().includes('duv dispose'));

    assert.equal((await request(service.port, 'POST', '/transcribe', { body: toneFloats(1) })).status, 200);
    assert.equal(service.events().filter((e) => e === 'voz load').length, 2);
  });

  test('the timer waits while work runs', async (t) => {
    const service = await listen(t, { idleMs: 150 });
    assert.equal((await request(service.port, 'POST', '/transcribe', { body: toneFloats(1) })).status, 200);
    await withEnv({ FAKE_VOZ_DELAY_MS: '1200' }, async () => {
      const slow = request(service.port, 'POST', '/transcribe', { body: toneFloats(1) });
      await new Promise((r) => setTimeout(r, 500));
      const health = (await request(service.port, 'GET', '/health')).json;
      assert.equal(health.busy, true);
      assert.equal(health.loaded.voz, true);
      assert.equal((await slow).status, 200);
    });
    assert.ok(!service.lines.includes('idle: models unloaded'));
  });
});
