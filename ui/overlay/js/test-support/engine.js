'use strict';

// The real speech engine scripts for client tests, run by Debian's Python with
// the fake speech and speaker models of the engine scripts' own tests, and
// audio those fake models understand.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { until } = require('./fakes.js');

const ROOT = path.resolve(__dirname, '..', '..', '..', '..');
const SPEECH = path.join(ROOT, 'engine', 'scripts', 'speech');
const JOINER = path.join(ROOT, 'engine', 'scripts', 'join_scripts.py');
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

// The engine's script folder as the installer lays it out (the shared Python
// joined in as the build does), with a speaker Python that sees the fake
// speaker model.
function scriptFolder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hm-engine-'));
  const names = ['parakeet_server.py', 'diar_worker.py', 'file_api.py', 'glossary_service.py', 'speech_model.py'];
  execFileSync(PYTHON, [JOINER, SPEECH, dir, ...names]);
  const bin = path.join(dir, '.venv', 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'python'), `#!/bin/sh\nPYTHONPATH="${FAKES}" exec ${PYTHON} "$@"\n`, { mode: 0o755 });
  return dir;
}

async function startOnce(dir, port, allowedOrigins) {
  const child = spawn(PYTHON, [path.join(dir, 'parakeet_server.py'), '--port', String(port)], {
    cwd: dir,
    env: { ...process.env, PYTHONPATH: FAKES, PYTHONUNBUFFERED: '1', ALLOWED_ORIGINS: allowedOrigins },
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
  // Its start took over 30 s with three copies of the suite on the machine.
  await until(() => log.includes('listening on ws://') || child.exitCode !== null || child.signalCode !== null, 120000, 'the engine to listen');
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
// may take a moment to come free); web pages of `allowedOrigins` may use it.
async function startEngine({ at = null, allowedOrigins = '' } = {}) {
  const dir = scriptFolder();
  let last = '';
  for (let attempt = 0; attempt < 10; attempt++) {
    const port = at || (await freePortPair());
    const run = await startOnce(dir, port, allowedOrigins);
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

module.exports = { startEngine, render, wav };
