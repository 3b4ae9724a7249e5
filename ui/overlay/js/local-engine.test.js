'use strict';

// LocalClient against the real speech engine scripts, run by Debian's Python
// with the fake speech and speaker models of the engine scripts' own tests.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { loadScripts, memoryStorage, plain } = require('./test-support/load.js');
const { until, listen, WebSocket } = require('./test-support/fakes.js');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const SPEECH = path.join(ROOT, 'engine', 'scripts', 'speech');
const FAKES = path.join(ROOT, 'engine', 'scripts', 'tests', 'fakes');
const PYTHON = '/usr/bin/python3';

function bindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// A port p with p + 1 also free.
async function freePortPair() {
  for (let i = 0; i < 100; i++) {
    const port = await new Promise((resolve) => {
      const s = net.createServer();
      s.listen(0, '127.0.0.1', () => {
        const { port: p } = s.address();
        s.close(() => resolve(p));
      });
    });
    if (port < 65535 && (await bindable(port + 1))) return port;
  }
  throw new Error('No two free ports next to each other.');
}

// The engine's script folder as the installer lays it out, with a speaker
// Python that sees the fake speaker model.
function scriptFolder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hm-engine-'));
  for (const name of ['parakeet_server.py', 'diar_worker.py', 'file_api.py', 'glossary_service.py']) {
    fs.copyFileSync(path.join(SPEECH, name), path.join(dir, name));
  }
  const bin = path.join(dir, '.venv', 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'python'), `#!/bin/sh\nPYTHONPATH="${FAKES}" exec ${PYTHON} "$@"\n`, { mode: 0o755 });
  return dir;
}

async function startOnce(dir, port) {
  const child = spawn(PYTHON, [path.join(dir, 'parakeet_server.py'), '--port', String(port)], {
    cwd: dir,
    env: { ...process.env, PYTHONPATH: FAKES, PYTHONUNBUFFERED: '1', ALLOWED_ORIGINS: 'http://127.0.0.1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  // A test cut short by its time limit must not leave the engine running,
  // nor wait for it.
  const orphan = () => child.kill('SIGKILL');
  process.once('exit', orphan);
  exited.then(() => process.removeListener('exit', orphan));
  for (const handle of [child, child.stdout, child.stderr]) handle.unref();
  await until(() => log.includes('listening on ws://') || child.exitCode !== null || child.signalCode !== null, 30000, 'the engine to listen');
  const stop = async () => {
    child.ref();
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
  };
  if (!log.includes('listening on ws://')) {
    await stop();
    return { ok: false, log };
  }
  return { ok: true, log: () => log, stop };
}

// The engine on a free port pair, or on `at` (a restart: the old one's ports
// may take a moment to come free).
async function startEngine(at = null) {
  const dir = scriptFolder();
  let last = '';
  for (let attempt = 0; attempt < 10; attempt++) {
    const port = at || (await freePortPair());
    const run = await startOnce(dir, port);
    if (run.ok) {
      return {
        port,
        log: run.log,
        stop: async () => {
          await run.stop();
          fs.rmSync(dir, { recursive: true, force: true });
        },
      };
    }
    last = run.log;
    await new Promise((r) => setTimeout(r, 200));
  }
  fs.rmSync(dir, { recursive: true, force: true });
  throw new Error(`The engine did not start:\n${last}`);
}

// The fake models' audio code: a word is a run of equal samples whose value
// is 1024 + 8 * index + 4 * (ends a sentence) + speaker.
function render(words) {
  const parts = [];
  for (const [index, speaker, end] of words) {
    parts.push(new Int16Array(Math.round(0.3 * 16000)).fill(1024 + 8 * index + 4 * (end ? 1 : 0) + speaker));
    parts.push(new Int16Array(Math.round(0.1 * 16000)));
  }
  parts.push(new Int16Array(8000));
  const total = parts.reduce((n, p) => n + p.length, 0);
  const out = new Int16Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// A 16 kHz mono 16-bit WAV file.
function wav(samples) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + samples.byteLength, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(16000, 24);
  header.writeUInt32LE(32000, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(samples.byteLength, 40);
  return new Blob([header, Buffer.from(samples.buffer)]);
}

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
  const w = loadScripts(['stt-base.js', 'local-client.js'], {
    WebSocket,
    fetch,
    localStorage: memoryStorage(),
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
    w.LocalClient.POLL_MS = 4000;
    const long = render(Array.from({ length: 400 }, (_, i) => [i + 1, i % 2]));
    const running = client.transcribeFile(wav(long));
    const failed = assert.rejects(running, {
      message: 'The local engine no longer knows this job (it restarted, or the job expired or was cancelled). Send the file again.',
    });
    await until(() => w.LocalClient.readJobs().length === 1, 10000, 'the job to be recorded');
    await engine.stop();
    const again = await startEngine(engine.port);
    engine.stop = again.stop;
    await failed;
    w.LocalClient.POLL_MS = 1000;
  });
});
