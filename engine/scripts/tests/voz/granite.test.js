// Granite in the Voz service, on a tiny stand-in model made by python3-onnx:
// kept files, downloads from a local server, and the --warm step.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');

const {
  BURSTS,
  request,
  runService,
  serviceFolder,
  startService,
  tempFolder,
  toneFile,
  toneFloats,
  waitForJob,
  writeGraniteFiles,
} = require('./harness.js');

const MODEL = 'ctc_conformer_q4f16.onnx';
const FILES = ['frontend_config.json', 'mel_filters.bin', 'stft_window.bin', 'vocab.json', MODEL, `${MODEL}.data`];
// Output frames are 80 ms long and the front end looks 16 ms to each side.
const near = (got, want) => Math.abs(got - want) <= 0.1;

let shared;
before(() => {
  shared = fs.mkdtempSync(path.join(os.tmpdir(), 'voz-granite-'));
  writeGraniteFiles(path.join(shared, 'model'));
  toneFile(shared, 'talk.mp3');
});
after(() => fs.rmSync(shared, { recursive: true, force: true }));

/** A service folder whose Granite module downloads from `base` (an address
 * nothing answers by default), with Granite's files already kept when `kept`. */
function graniteFolder(t, { base = 'http://127.0.0.1:1/onnx-ctc/', kept = false, edit = (code) => code } = {}) {
  const root = tempFolder(t);
  const app = serviceFolder(root);
  const file = path.join(app, 'granite-ctc.js');
  const code = fs.readFileSync(file, 'utf8').replace(/base: `https:[^`]*`/, `base: ${JSON.stringify(base)}`);
  assert.ok(code.includes(JSON.stringify(base)), 'the module names its download address');
  fs.writeFileSync(file, edit(code));
  const data = path.join(root, 'data');
  if (kept) fs.cpSync(path.join(shared, 'model'), path.join(data, 'granite'), { recursive: true });
  return { app, data, granite: path.join(data, 'granite') };
}

/** Serves the stand-in model's files under /onnx-ctc/, as `rules` say. */
async function modelServer(t, rules = {}) {
  const asked = [];
  const server = http.createServer(async (req, res) => {
    const name = decodeURIComponent(req.url.replace(/^\/onnx-ctc\//, ''));
    asked.push(name);
    const rule = rules[name] ?? 'serve';
    if (rule === 404 || !FILES.includes(name)) {
      res.writeHead(404);
      return res.end('missing');
    }
    const bytes = fs.readFileSync(path.join(shared, 'model', name));
    if (rule === 'cut') {
      res.writeHead(200, { 'Content-Length': bytes.length * 4 });
      res.write(bytes);
      return setTimeout(() => res.destroy(), 50);
    }
    res.writeHead(200, { 'Content-Length': bytes.length });
    // Twenty pieces, so that the download reports its progress on the way.
    const step = Math.ceil(bytes.length / 20);
    for (let at = 0; at < bytes.length; at += step) {
      res.write(bytes.subarray(at, at + step));
      await new Promise((r) => setTimeout(r, 5));
    }
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { base: `http://127.0.0.1:${server.address().port}/onnx-ctc/`, asked };
}

describe('Granite with its files kept', () => {
  test('a job and a live request give one word per tone with its times', async (t) => {
    const { app, data } = graniteFolder(t, { kept: true });
    const service = startService(app, { data, env: { VOZ_EP: '' } });
    t.after(() => service.stop());
    await service.ready;

    const posted = await request(service.port, 'POST', '/jobs?name=talk.mp3&engine=granite', {
      body: { file: path.join(shared, 'talk.mp3') },
    });
    const job = await waitForJob(service.port, posted.json.id);
    assert.equal(job.status, 'done', job.error);
    assert.deepEqual(
      job.result.lines.map((l) => [l.speaker, l.text]),
      [['1', 'beeps'], ['2', 'beeps'], ['1', 'beeps']],
    );
    job.result.lines.forEach((line, i) => {
      assert.ok(near(line.start, BURSTS[i][0]) && near(line.end, BURSTS[i][1]), JSON.stringify(line));
      assert.equal(line.start, Math.round(line.start * 100) / 100, 'job times are rounded to 2 decimals');
    });
    assert.match(service.stdout, /file job \w+ started: talk\.mp3 \(0\.\d MB, granite, speaker labels on\)/);

    const live = await request(service.port, 'POST', '/transcribe?engine=granite', { body: toneFloats() });
    assert.equal(live.status, 200);
    assert.equal(live.json.duration, 4);
    assert.deepEqual(
      live.json.words.map((w) => w.text),
      ['beeps', 'beeps', 'beeps'],
    );
    live.json.words.forEach((w, i) => assert.ok(near(w.start, BURSTS[i][0]) && near(w.end, BURSTS[i][1]), JSON.stringify(w)));

    // No graphics adapter here: the attempt fails and Granite runs on the processor.
    assert.match(service.stdout, /Granite could not use the GPU \(.+\); using the CPU, about five times slower/);
    assert.match(service.stdout, /Granite loaded in \d+\.\ds, on the CPU/);
    const health = (await request(service.port, 'GET', '/health')).json;
    assert.deepEqual(health.granite, { kept: true, runsOn: 'cpu' });
    assert.equal(health.loaded.granite, true);
    assert.equal(health.loaded.voz, false);
  });

  const broken = [
    {
      name: 'a missing engine module',
      change: ({ app }) => fs.rmSync(path.join(app, 'granite-ctc.js')),
      error: "Granite's granite-ctc.js is missing from the service folder. Install it again from the app.",
    },
    {
      name: 'a missing word module',
      change: ({ app }) => fs.rmSync(path.join(app, 'granite-words.js')),
      error: "Granite's granite-words.js is missing from the service folder. Install it again from the app.",
    },
    {
      name: 'an engine that names another model',
      edit: (code) => code.replace("file: 'ctc_conformer_q4f16.onnx'", "file: 'other.onnx'"),
      error: "Granite's engine names its model other.onnx, the service expects ctc_conformer_q4f16.onnx.",
    },
  ];
  for (const c of broken) {
    test(`${c.name} fails the request with a sentence`, async (t) => {
      const folder = graniteFolder(t, { kept: true, edit: c.edit });
      c.change?.(folder);
      const service = startService(folder.app, { data: folder.data });
      t.after(() => service.stop());
      await service.ready;
      const answer = await request(service.port, 'POST', '/transcribe?engine=granite', { body: toneFloats(1) });
      assert.deepEqual([answer.status, answer.json], [500, { error: c.error }]);
    });
  }
});

describe('Granite downloads and --warm', () => {
  test('--warm granite downloads the six files in order, whole, with progress', async (t) => {
    const server = await modelServer(t);
    const { app, data, granite } = graniteFolder(t, { base: server.base });
    const run = await runService(app, { argv: ['--data', data, '--warm', 'granite'] });
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(server.asked, FILES);
    assert.deepEqual(fs.readdirSync(granite).sort(), [...FILES].sort());
    for (const name of FILES) {
      assert.deepEqual(fs.readFileSync(path.join(granite, name)), fs.readFileSync(path.join(shared, 'model', name)), name);
    }
    assert.match(run.stdout, /loading Granite \(downloading it the first time, about 320 MB\)\.\.\./);
    const percents = [...run.stdout.matchAll(/Granite model (\d+)%/g)].map((m) => Number(m[1]));
    assert.ok(percents.length >= 3, run.stdout);
    assert.ok(percents.every((p, i) => p % 5 === 0 && (i === 0 || p > percents[i - 1])), percents.join(','));
    assert.equal(percents.at(-1), 100);
    assert.match(run.stdout, /models ready\n$/);
    assert.doesNotMatch(run.stdout, /speech model/);
  });

  test('a file the server does not have ends the warm-up; the next one fetches only what is missing', async (t) => {
    const missing = await modelServer(t, { 'vocab.json': 404 });
    const folder = graniteFolder(t, { base: missing.base });
    const failed = await runService(folder.app, { data: folder.data, args: ['--warm', 'granite'] });
    assert.notEqual(failed.code, 0);
    assert.equal(failed.stderr.trim().split('\n').at(-1), "Error: Could not download Granite's vocab.json (HTTP 404).");
    assert.deepEqual(fs.readdirSync(folder.granite).sort(), ['frontend_config.json', 'mel_filters.bin', 'stft_window.bin']);

    const good = await modelServer(t);
    const code = fs.readFileSync(path.join(folder.app, 'granite-ctc.js'), 'utf8').replace(missing.base, good.base);
    fs.writeFileSync(path.join(folder.app, 'granite-ctc.js'), code);
    const again = await runService(folder.app, { data: folder.data, args: ['--warm', 'granite'] });
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual(good.asked, FILES.slice(3));
  });

  test('a download cut short leaves neither the file nor its part', async (t) => {
    const server = await modelServer(t, { [`${MODEL}.data`]: 'cut' });
    const { app, data, granite } = graniteFolder(t, { base: server.base });
    const run = await runService(app, { data, args: ['--warm', 'granite'] });
    assert.notEqual(run.code, 0);
    assert.equal(run.stderr.trim().split('\n').at(-1), `Error: Granite's ${MODEL}.data arrived cut short.`);
    assert.deepEqual(fs.readdirSync(granite).sort(), FILES.slice(0, 5).sort());
  });

  test('without the files and offline, a Granite job fails with the download sentence', async (t) => {
    const closed = http.createServer();
    await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const port = closed.address().port;
    await new Promise((resolve) => closed.close(resolve));
    const { app, data } = graniteFolder(t, { base: `http://127.0.0.1:${port}/onnx-ctc/` });
    const service = startService(app, { data });
    t.after(() => service.stop());
    await service.ready;
    const posted = await request(service.port, 'POST', '/jobs?name=talk.mp3&engine=granite', {
      body: { file: path.join(shared, 'talk.mp3') },
    });
    const job = await waitForJob(service.port, posted.json.id);
    assert.equal(job.status, 'error');
    assert.match(job.error, /^Could not download Granite's frontend_config\.json \(.*ECONNREFUSED.*\)\.$/);
    assert.equal((await request(service.port, 'GET', '/health')).json.loaded.granite, false, 'a failed load is forgotten');
  });

  const variants = [
    { name: '--warm as the last argument warms Vaz + Iru only', argv: (d) => ['--data', d, '--warm'], granite: false },
    { name: '--warm before another option warms Vaz + Iru only', argv: (d) => ['--warm', '--data', d], granite: false },
    { name: '--warm voz,granite warms both', argv: (d) => ['--data', d, '--warm', 'voz,granite'], granite: true },
  ];
  for (const v of variants) {
    test(v.name, async (t) => {
      const { app, data } = graniteFolder(t, { kept: true });
      const run = await runService(app, { argv: v.argv(data) });
      assert.equal(run.code, 0, run.stderr);
      assert.match(run.stdout, /loading the speech model \(downloading it the first time\)\.\.\.\n(\rspeech model \d+%)+\n/);
      assert.match(run.stdout, /\rspeech model 100%\n/);
      assert.match(run.stdout, /loading the speaker model \(downloading it the first time\)\.\.\./);
      assert.equal(/loading Granite/.test(run.stdout), v.granite);
      assert.match(run.stdout, /models ready\n$/);
    });
  }

  test('a model that cannot load fails the warm-up with its error as the last line', async (t) => {
    const { app, data } = graniteFolder(t);
    const counter = path.join(tempFolder(t), 'fails');
    fs.writeFileSync(counter, '1');
    const run = await runService(app, { data, args: ['--warm', 'voz'], env: { FAKE_DUV_FAILS: counter } });
    assert.notEqual(run.code, 0);
    assert.equal(run.stderr.trim().split('\n').at(-1), 'Error: The fake duv model could not load.');
    assert.doesNotMatch(run.stdout, /models ready/);
  });
});
