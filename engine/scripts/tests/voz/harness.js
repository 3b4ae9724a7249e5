// Shared pieces of the Voz service tests: a service folder with the stand-in
// packages, the service as a child process, tone-burst fixtures and HTTP.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const REPO = path.resolve(__dirname, '..', '..', '..', '..');
const SERVICE_FILES = ['voz_server.mjs', 'granite-ctc.js', 'granite-words.js', 'package.json', 'package-lock.json'];
const SOURCE_DIR = path.join(REPO, 'engine', 'scripts', 'voz');
const FAKES = path.join(__dirname, 'fake_modules');

// Where the three speech tones of every fixture sound, in seconds.
const BURSTS = [
  [0.5, 1.0],
  [1.5, 2.0],
  [2.6, 3.2],
];
const FIXTURE_SECONDS = 4;

function tempFolder(t, prefix = 'voz-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** A service folder as the installer leaves it, with the stand-in packages
 * and the real ONNX Runtime in its node_modules. */
function serviceFolder(root) {
  const app = path.join(root, 'app');
  fs.mkdirSync(path.join(app, 'node_modules'), { recursive: true });
  for (const name of SERVICE_FILES) fs.copyFileSync(path.join(SOURCE_DIR, name), path.join(app, name));
  fs.cpSync(FAKES, path.join(app, 'node_modules'), { recursive: true });
  fs.symlinkSync(path.join(REPO, 'node_modules', 'onnxruntime-node'), path.join(app, 'node_modules', 'onnxruntime-node'));
  return app;
}

/** Imports the service module from a service folder, for its helpers. */
async function importService(app) {
  const url = require('node:url').pathToFileURL(path.join(app, 'voz_server.mjs')).href;
  return import(url);
}

/** Starts the service as a child; resolves once it logs its address. */
function startService(app, { data, env = {}, args = [], argv = null } = {}) {
  const child = spawn(process.execPath, [path.join(app, 'voz_server.mjs'), ...(argv ?? ['--port', '0', '--data', data, ...args])], {
    cwd: app,
    env: { PATH: process.env.PATH, HOME: process.env.HOME, VOZ_EP: 'cpu', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const service = { child, stdout: '', stderr: '', port: null };
  child.stdout.on('data', (chunk) => (service.stdout += chunk));
  child.stderr.on('data', (chunk) => (service.stderr += chunk));
  service.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  service.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await service.exited;
  };
  service.ready = new Promise((resolve, reject) => {
    const look = () => {
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(service.stdout);
      if (m) {
        service.port = Number(m[1]);
        child.stdout.off('data', look);
        resolve(service);
      }
    };
    child.stdout.on('data', look);
    service.exited.then(({ code }) => reject(new Error(`the service exited (${code}): ${service.stderr}`)));
  });
  return service;
}

/** Runs the service to its end (for --warm); gives exit code and output. */
function runService(app, options = {}) {
  const service = startService(app, options);
  service.ready.catch(() => {});
  return service.exited.then(({ code }) => ({ code, stdout: service.stdout, stderr: service.stderr }));
}

/** Three tone bursts in silence, stereo 44.1 kHz, encoded by ffmpeg. */
function toneFile(dir, name, seconds = FIXTURE_SECONDS) {
  const file = path.join(dir, name);
  const on = BURSTS.map(([a, b]) => `between(t,${a},${b})`).join('+');
  const tone = `0.5*sin(2*PI*1000*t)*(${on})`;
  execFileSync('ffmpeg', [
    '-nostdin', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `aevalsrc=exprs='${tone}|${tone}':s=44100:d=${seconds}`,
    file,
  ]);
  return file;
}

/** 16 kHz float samples with the fixture's bursts, as a /transcribe body. */
function toneFloats(seconds = FIXTURE_SECONDS) {
  const samples = new Float32Array(Math.round(seconds * 16000));
  for (let i = 0; i < samples.length; i++) {
    const t = i / 16000;
    if (BURSTS.some(([a, b]) => t >= a && t < b)) samples[i] = 0.5 * Math.sin(2 * Math.PI * 1000 * t);
  }
  return Buffer.from(samples.buffer);
}

/** One HTTP request; `body` is a Buffer, a file path ({ file }) or absent. */
function request(port, method, target, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try {
          json = text ? JSON.parse(text) : null;
        } catch {}
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    if (body && body.file) fs.createReadStream(body.file).pipe(req);
    else req.end(body);
  });
}

/** Polls a job until it is done or failed. */
async function waitForJob(port, id, { timeout = 30000 } = {}) {
  const until = Date.now() + timeout;
  for (;;) {
    const answer = await request(port, 'GET', `/jobs/${id}`);
    if (answer.json && (answer.json.status === 'done' || answer.json.status === 'error')) return answer.json;
    if (Date.now() > until) throw new Error(`job ${id} did not end: ${answer.text}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Scratch folders of uploads under `tmp`. */
function scratchFolders(tmp) {
  return fs.readdirSync(tmp).filter((name) => name.startsWith('harlowmere-voz-'));
}

/** Granite's six files for the stand-in model, written into `folder`. */
function writeGraniteFiles(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const config = {
    hop_length: 160,
    n_fft: 512,
    n_mels: 16,
    stack_factor: 2,
    logmel_floor_db: 8,
    deltas: true,
    input_dim: 64,
    pad_multiple: 8,
    blank_id: 0,
    num_special_tokens: 4,
  };
  fs.writeFileSync(path.join(folder, 'frontend_config.json'), JSON.stringify(config));
  // Sixteen triangles spread evenly over the spectrum.
  const bins = config.n_fft / 2 + 1;
  const filters = new Float32Array(config.n_mels * bins);
  const width = bins / (config.n_mels + 1);
  for (let m = 0; m < config.n_mels; m++) {
    const centre = (m + 1) * width;
    for (let k = 0; k < bins; k++) filters[m * bins + k] = Math.max(0, 1 - Math.abs(k - centre) / width);
  }
  fs.writeFileSync(path.join(folder, 'mel_filters.bin'), Buffer.from(filters.buffer));
  const window = new Float32Array(400);
  for (let i = 0; i < window.length; i++) window[i] = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / window.length);
  fs.writeFileSync(path.join(folder, 'stft_window.bin'), Buffer.from(window.buffer));
  fs.writeFileSync(path.join(folder, 'vocab.json'), JSON.stringify({ '<blank>': 0, '<unk>': 1, '<s>': 2, '</s>': 3, '\u2581beep': 4, s: 5 }));
  execFileSync('/usr/bin/python3', [path.join(__dirname, 'make_granite_model.py'), folder, '4', '5', String(config.input_dim)]);
  return config;
}

module.exports = {
  BURSTS,
  FIXTURE_SECONDS,
  REPO,
  SOURCE_DIR,
  importService,
  request,
  runService,
  scratchFolders,
  serviceFolder,
  startService,
  tempFolder,
  toneFile,
  toneFloats,
  waitForJob,
  writeGraniteFiles,
};
