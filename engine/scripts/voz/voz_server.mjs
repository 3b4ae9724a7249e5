// Vaz + Iru for Harlowmere: whole-file and live transcription on 127.0.0.1.
//
//   node voz_server.mjs [--port 8768] [--data <folder>] [--warm voz,granite]
//
// Two engines behind one HTTP interface: Voz (words) with Duv (speakers),
// and Granite (words only). Whole files go through /jobs; the overlay's live
// captions through /transcribe and /diarize. All model work runs through one
// queue, one piece at a time. Models load on first use and are let go after
// 15 idle minutes. With --warm the named models are loaded (downloaded the
// first time) and the process exits: the installer's last step.
//
// Web pages may use the service only when their origin is in ALLOWED_ORIGINS
// (comma-separated, as the application hands it over); requests without an
// Origin come from local programs and are served.

import { Voz } from '@desert-ant-labs/voz';
import { Duv } from '@desert-ant-labs/duv/native';
import * as ort from 'onnxruntime-node';

import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const SAMPLE_RATE = 16000;
export const IDLE_MS = 15 * 60 * 1000;
export const JOB_KEEP_MS = 60 * 60 * 1000;
export const MAX_UPLOAD = 4 * 1024 * 1024 * 1024;
export const VERSIONS = Object.freeze({ voz: '4.2.0', duv: '4.2.0' });
export const GRANITE_MODEL = 'ctc_conformer_q4f16.onnx';
export const GRANITE_FILES = Object.freeze([
  'frontend_config.json',
  'mel_filters.bin',
  'stft_window.bin',
  'vocab.json',
  GRANITE_MODEL,
  `${GRANITE_MODEL}.data`,
]);
export const GRANITE_PIECE = 120;
export const GRANITE_OVERLAP = 3;
export const LINE_LIMIT = 400;
export const ORIGIN_REFUSED = 'This web page is not on the list of pages allowed to use this address.';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const OUTPUT_LIMIT = 1024 * 1024;

// --- pure helpers -------------------------------------------------------------

/** The command line; a value is the argument after its option when present and non-empty. */
export function parseArgs(argv, env = process.env) {
  const value = (name) => {
    const i = argv.indexOf(name);
    return i >= 0 && i + 1 < argv.length && argv[i + 1] !== '' ? argv[i + 1] : null;
  };
  const portText = String(value('--port') ?? env.PORT ?? 8768);
  const port = /^[0-9]+$/.test(portText) ? Number(portText) : NaN;
  const data =
    value('--data') ?? path.join(os.homedir(), 'Library', 'Application Support', 'Harlowmere', 'voz');
  let warm = null;
  const w = argv.indexOf('--warm');
  if (w >= 0) {
    const next = argv[w + 1];
    warm = next === undefined || next.startsWith('--') ? ['voz'] : next.split(',');
  }
  return { port, portText, data, warm };
}

/** The origins handed over by the application; none when it gave none. */
export function allowedOrigins(env = process.env) {
  return String(env.ALLOWED_ORIGINS ?? '')
    .split(',')
    .map((entry) => entry.trim())
    .filter(Boolean);
}

/** Whether a page's Origin may use the service: exact entries (trailing
 * slashes ignored), "scheme://host:*" for any port of that host, "*" for all.
 * The opaque origin "null" is never allowed. */
export function originAllowed(origin, allowed) {
  if (origin === 'null') return false;
  const trim = (text) => text.replace(/\/+$/, '');
  for (const entry of allowed) {
    if (entry === '*') return true;
    if (entry.endsWith(':*')) {
      const base = entry.slice(0, -2);
      if (origin === base) return true;
      if (origin.startsWith(`${base}:`) && /^[0-9]+$/.test(origin.slice(base.length + 1))) return true;
      continue;
    }
    if (trim(entry) === trim(origin)) return true;
  }
  return false;
}

/** Samples of a 16 kHz mono 16-bit WAV file, as floats in [-1, 1). */
export function readWav(bytes) {
  let channels;
  let rate;
  let bits;
  let pos = 12;
  while (pos + 8 <= bytes.length) {
    const id = bytes.toString('latin1', pos, pos + 4);
    const size = bytes.readUInt32LE(pos + 4);
    const body = pos + 8;
    if (id === 'fmt ' && body + 16 <= bytes.length) {
      channels = bytes.readUInt16LE(pos + 10);
      rate = bytes.readUInt32LE(pos + 12);
      bits = bytes.readUInt16LE(pos + 22);
    } else if (id === 'data') {
      if (bits !== 16 || channels !== 1 || rate !== SAMPLE_RATE) {
        throw new Error('The converted audio is not 16 kHz mono 16-bit.');
      }
      const count = Math.floor(Math.min(size, bytes.length - body) / 2);
      const samples = new Float32Array(count);
      for (let i = 0; i < count; i++) samples[i] = bytes.readInt16LE(body + 2 * i) / 32768;
      return samples;
    }
    pos = body + size + (size & 1);
  }
  throw new Error('The converted audio has no sound in it.');
}

const asNumber = (value) => (typeof value === 'number' && !Number.isNaN(value) ? value : 0);

/** Lines of a transcript: each word takes the speaker of the turn that
 * overlaps it most (or lies nearest), speakers renumbered "1", "2", ... in
 * order of first use; a line ends at a speaker change, after a sentence end,
 * or before a word once it is longer than the line limit. */
export function linesFromWordsAndTurns(words, turns) {
  const labelled = [];
  const numbers = new Map();
  for (const word of words || []) {
    const text = String(word?.text ?? '').trim();
    if (!text) continue;
    const start = asNumber(word.start);
    const end = asNumber(word.end);
    let speaker = '1';
    if (turns && turns.length) {
      let best = null;
      let bestOverlap = 0;
      for (const turn of turns) {
        const overlap = Math.min(end, asNumber(turn.end)) - Math.max(start, asNumber(turn.start));
        if (overlap > bestOverlap) {
          best = turn;
          bestOverlap = overlap;
        }
      }
      if (best === null) {
        let bestGap = Infinity;
        for (const turn of turns) {
          const gap = Math.max(0, asNumber(turn.start) - end, start - asNumber(turn.end));
          if (gap < bestGap) {
            best = turn;
            bestGap = gap;
          }
        }
      }
      const key = String(best.speaker);
      if (!numbers.has(key)) numbers.set(key, String(numbers.size + 1));
      speaker = numbers.get(key);
    }
    labelled.push({ text, start, end, speaker });
  }

  const lines = [];
  let line = null;
  const close = () => {
    if (line && line.text.trim()) lines.push({ ...line, text: line.text.trim() });
    line = null;
  };
  for (const word of labelled) {
    if (line && (line.speaker !== word.speaker || line.text.length > LINE_LIMIT)) close();
    if (!line) line = { speaker: word.speaker, text: word.text, start: word.start, end: word.end };
    else {
      line.text += ` ${word.text}`;
      line.end = word.end;
    }
    if (/[.?!]$/.test(word.text)) close();
  }
  close();
  return lines;
}

/** The upload's file name ending: the name's extension cut to 8 characters
 * with its dot, or ".bin"; only letters and digits reach the file system. */
export function uploadExtension(name) {
  const ext = path.extname(String(name)).slice(0, 8);
  return /^\.[A-Za-z0-9]+$/.test(ext) ? ext : '.bin';
}

/** 16 kHz samples from a body of little-endian 32-bit floats. */
export function floatsFromBody(bytes) {
  const samples = new Float32Array(bytes.length / 4);
  for (let i = 0; i < samples.length; i++) samples[i] = bytes.readFloatLE(4 * i);
  return samples;
}

const round2 = (value) => Math.round(value * 100) / 100;

/** Seconds since `started` (a performance.now() reading), one decimal. */
const seconds = (started) => ((performance.now() - started) / 1000).toFixed(1);

/** Runs one of the Granite scripts with a private `self` and the given ONNX
 * Runtime as `ort`, and returns that `self`. */
export function loadEngineScript(file, runtime = ort) {
  const code = fs.readFileSync(file, 'utf8');
  const self = {};
  new Function('self', 'ort', code)(self, runtime);
  return self;
}

// --- the service ---------------------------------------------------------------

function clockTime(now) {
  return new Date(now).toISOString().slice(11, 19);
}

/** An ONNX Runtime whose every session asks for `providers`. */
function runtimeWith(providers) {
  const InferenceSession = {
    create: (model, ...rest) => {
      const optionsAt = rest.findIndex((arg) => arg && typeof arg === 'object' && !ArrayBuffer.isView(arg));
      const args = [...rest];
      if (optionsAt >= 0) args[optionsAt] = { ...args[optionsAt], executionProviders: providers };
      else args.push({ executionProviders: providers });
      return ort.InferenceSession.create(model, ...args);
    },
  };
  return { ...ort, InferenceSession };
}

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

class Aborted extends Error {}

/** The service's settings and its log, from the options createService takes. */
function serviceContext(options) {
  const env = options.env ?? process.env;
  const dataDir = options.data;
  const write = options.write ?? ((text) => process.stdout.write(text));
  const emit = options.log ?? ((message) => write(`${clockTime(Date.now())} ${message}\n`));
  const context = {
    env,
    cacheDir: env.DAL_CACHE_ROOT || path.join(dataDir, 'models'),
    // Wall-clock time of job creation and expiry; durations use performance.now().
    now: options.now ?? Date.now,
    maxUpload: options.maxUpload ?? MAX_UPLOAD,
    idleMs: options.idleMs ?? IDLE_MS,
    tmpDir: options.tmpDir ?? os.tmpdir(),
    codeDir: options.codeDir ?? HERE,
    allowed: options.allowed ?? allowedOrigins(env),
    cpuOnly: env.VOZ_EP === 'cpu',
    decoder: options.decoder ?? findDecoder(env),
    graniteDir: path.join(dataDir, 'granite'),
    write,
    // A "\r" progress line of the warm-up is ended before the next log line.
    progressLine: false,
  };
  context.endProgressLine = () => {
    if (context.progressLine) write('\n');
    context.progressLine = false;
  };
  // One event, one line: outside error texts may carry line breaks.
  context.log = (message) => {
    context.endProgressLine();
    emit(String(message).replace(/\s*\n\s*/g, ' ').trim());
  };
  return context;
}

// --- models ---

function engineFile(codeDir, name, repoPath) {
  const beside = path.join(codeDir, name);
  if (fs.existsSync(beside)) return beside;
  const checkout = path.join(codeDir, '..', '..', repoPath);
  if (fs.existsSync(checkout)) return checkout;
  throw new Error(`Granite's ${name} is missing from the service folder. Install it again from the app.`);
}

// Fetches one of Granite's files into a ".part" file that is renamed to
// `target` once whole.
async function downloadGraniteFile(name, url, target, progress) {
  let response;
  try {
    response = await fetch(url);
  } catch (err) {
    const reason = err?.cause?.message ?? err?.message ?? String(err);
    throw new Error(`Could not download Granite's ${name} (${reason}).`);
  }
  if (!response.ok) {
    await response.body?.cancel().catch(() => {});
    throw new Error(`Could not download Granite's ${name} (HTTP ${response.status}).`);
  }
  const announced = Number(response.headers.get('content-length')) || 0;
  await fsp.mkdir(path.dirname(target), { recursive: true });
  const part = `${target}.part`;
  const file = await fsp.open(part, 'w');
  let received = 0;
  let cut = false;
  try {
    try {
      for await (const chunk of response.body) {
        await file.write(chunk);
        received += chunk.length;
        if (announced && progress) progress(received / announced);
      }
    } catch {
      cut = true;
    }
  } finally {
    await file.close();
  }
  if (cut || received < announced) {
    await fsp.rm(part, { force: true });
    throw new Error(`Granite's ${name} arrived cut short.`);
  }
  await fsp.rename(part, target);
}

// One of Granite's files: kept in the data folder, or fetched from `base`.
// Gives its bytes when `wanted`, else null.
async function graniteFile(graniteDir, name, base, { progress = null, wanted = true } = {}) {
  const target = path.join(graniteDir, name);
  if (!fs.existsSync(target)) await downloadGraniteFile(name, base + name, target, progress);
  return wanted ? fsp.readFile(target) : null;
}

// The engine's frontend, decoder and settings, from the files of the data
// folder (fetched the first time).
async function graniteParts(ctc, graniteDir, progress) {
  const base = ctc.SOURCE.base;
  const file = (name, more) => graniteFile(graniteDir, name, base, more);
  const config = JSON.parse(await file('frontend_config.json'));
  const floats = (bytes) => new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
  const filters = floats(await file('mel_filters.bin'));
  const window = floats(await file('stft_window.bin'));
  const vocab = JSON.parse(await file('vocab.json'));
  await file(GRANITE_MODEL, { wanted: false });
  await file(`${GRANITE_MODEL}.data`, { progress, wanted: false });
  return {
    engine: {
      frontend: new ctc.CtcFrontend(config, filters, window),
      decoder: new ctc.CtcDecoder(vocab, config.num_special_tokens),
      config,
    },
  };
}

async function graniteEngine(graniteDir, ctc, parts, providers, device) {
  // Created from the file so that ONNX Runtime finds the weights in the
  // ".data" file beside it (Node's runtime takes external data only that way).
  const session = await ort.InferenceSession.create(path.join(graniteDir, GRANITE_MODEL), {
    executionProviders: providers,
    graphOptimizationLevel: 'all',
  });
  const engine = new ctc.CtcEngine({ session, ...parts.engine, device });
  const problem = await engine.warmup();
  if (problem) {
    await session.release?.();
    throw new Error(problem);
  }
  return engine;
}

async function graniteWords(granite, samples, offset) {
  const { ctc, words, engine } = granite;
  const { data, frames } = engine.frontend.compute(ctc.agc(samples, { sampleRate: SAMPLE_RATE }));
  if (!frames) return [];
  const multiple = engine.config.pad_multiple || 1;
  const padded = Math.ceil(frames / multiple) * multiple;
  const ids = await engine.run(data, frames, padded);
  const decoder = engine.decoder;
  return words.fromFrames(
    ids,
    engine.realOutFrames(frames),
    decoder.pieces,
    decoder.decode,
    engine.config.blank_id ?? 0,
    engine.config.num_special_tokens ?? 255,
    offset,
  );
}

async function graniteTranscribe(granite, samples, progress) {
  const duration = samples.length / SAMPLE_RATE;
  const cuts = granite.words.pieces(duration, GRANITE_PIECE, GRANITE_OVERLAP);
  const out = [];
  for (let i = 0; i < cuts.length; i++) {
    progress(i / cuts.length);
    const piece = cuts[i];
    const part = samples.subarray(Math.floor(piece.from * SAMPLE_RATE), Math.floor(piece.to * SAMPLE_RATE));
    const found = await graniteWords(granite, part, piece.from);
    out.push(...granite.words.keep(found, piece, i === cuts.length - 1));
  }
  return out.map((word) => ({ ...word, start: round2(word.start), end: round2(word.end) }));
}

/** The models, each loaded once on first use and let go together. */
function createModels(context) {
  const { cpuOnly, log } = context;
  const loads = { voz: null, duv: null, granite: null };
  const state = { speech: null, graniteRunsOn: null };

  function once(name, load) {
    if (!loads[name]) {
      const pending = load();
      loads[name] = pending;
      pending.catch(() => {
        if (loads[name] === pending) loads[name] = null;
      });
    }
    return loads[name];
  }

  const loadVoz = (progress) =>
    once('voz', async () => {
      const started = performance.now();
      let model = null;
      if (!cpuOnly) {
        try {
          model = await Voz.load(runtimeWith(['webgpu', 'cpu']), progress);
          state.speech = 'webgpu';
        } catch (err) {
          log(`speech model could not use the GPU (${err?.message ?? err}); using the CPU, about six times slower`);
        }
      }
      if (!model) {
        model = await Voz.load(ort, progress);
        state.speech = 'cpu';
      }
      log(`speech model loaded in ${seconds(started)}s, on the ${state.speech === 'webgpu' ? 'GPU' : 'CPU'}`);
      return model;
    });

  const loadDuv = () =>
    once('duv', async () => {
      const started = performance.now();
      const model = await Duv.load();
      log(`speaker model loaded in ${seconds(started)}s`);
      return model;
    });

  const loadGranite = (progress) =>
    once('granite', async () => {
      const started = performance.now();
      const script = (name, repoPath) => loadEngineScript(engineFile(context.codeDir, name, repoPath));
      const ctc = script('granite-ctc.js', 'js/vendor/granite/granite-ctc.js').GraniteCtc;
      const words = script('granite-words.js', 'js/granite-words.js').GraniteWords;
      if (ctc?.SOURCE?.file !== GRANITE_MODEL) {
        throw new Error(`Granite's engine names its model ${ctc?.SOURCE?.file}, the service expects ${GRANITE_MODEL}.`);
      }
      const parts = await graniteParts(ctc, context.graniteDir, progress);
      let engine = null;
      if (!cpuOnly) {
        try {
          engine = await graniteEngine(context.graniteDir, ctc, parts, ['webgpu', 'cpu'], 'webgpu');
        } catch (err) {
          log(`Granite could not use the GPU (${err?.message ?? err}); using the CPU, about five times slower`);
        }
      }
      if (!engine) engine = await graniteEngine(context.graniteDir, ctc, parts, ['cpu'], 'cpu');
      state.graniteRunsOn = engine.device;
      log(`Granite loaded in ${seconds(started)}s, on the ${engine.device === 'webgpu' ? 'GPU' : 'CPU'}`);
      return { ctc, words, engine };
    });

  async function unload() {
    const [duv, granite] = [loads.duv, loads.granite];
    loads.voz = loads.duv = loads.granite = null;
    try {
      if (duv) await (await duv).dispose?.();
    } catch {}
    try {
      if (granite) await (await granite).engine.session.release?.();
    } catch {}
  }

  const loaded = () => ({ voz: loads.voz !== null, duv: loads.duv !== null, granite: loads.granite !== null });
  return { loadVoz, loadDuv, loadGranite, unload, loaded, state };
}

// --- the work queue and idle unload ---

/** One piece of model work at a time; `onIdle` once nothing ran for `idleMs`. */
function createQueue(idleMs, onIdle) {
  let tail = Promise.resolve();
  let running = 0;
  let timer = null;

  function restartIdle() {
    clearTimeout(timer);
    timer = setTimeout(idle, idleMs);
    timer.unref();
  }

  async function idle() {
    if (running > 0) {
      restartIdle();
      return;
    }
    await onIdle();
  }

  function enqueue(work) {
    const run = tail.then(async () => {
      running++;
      try {
        return await work();
      } finally {
        running--;
        restartIdle();
      }
    });
    tail = run.catch(() => {});
    return run;
  }

  return { enqueue, busy: () => running > 0, stop: () => clearTimeout(timer) };
}

// --- whole-file jobs ---

const removeFolder = (folder) => fsp.rm(folder, { recursive: true, force: true }).catch(() => {});

function publicJob(job) {
  const out = {
    id: job.id,
    status: job.status,
    stage: job.stage,
    progress: job.progress === null ? null : Math.round(job.progress * 1000) / 1000,
    has_partial: job.partial !== null,
  };
  if (job.status === 'done') out.result = job.result;
  if (job.status === 'error') out.error = job.error;
  return out;
}

/** Converts `input` to 16 kHz mono 16-bit WAV at `output` with `decoder`. */
function convert(decoder, env, input, output) {
  const args =
    decoder === 'ffmpeg'
      ? ['-nostdin', '-loglevel', 'error', '-y', '-i', input, '-vn', '-ac', '1', '-ar', '16000', '-c:a', 'pcm_s16le', output]
      : ['-f', 'WAVE', '-d', 'LEI16@16000', '-c', '1', input, output];
  return new Promise((resolve, reject) => {
    const child = spawn(decoder, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
    let errors = '';
    let collected = 0;
    const collect = (chunk) => {
      if (collected >= OUTPUT_LIMIT) return;
      collected += chunk.length;
      errors += chunk.toString('utf8', 0, Math.min(chunk.length, OUTPUT_LIMIT));
    };
    child.stdout.on('data', () => {});
    child.stderr.on('data', collect);
    const fail = (detail) => {
      if (decoder === 'ffmpeg') reject(new Error(`Could not read the file as audio (${detail.trim()}).`));
      else {
        reject(
          new Error(
            'Could not read the file as audio. This computer needs ffmpeg to read MP3, M4A, WAV, AIFF, CAF and other formats: install it with sudo apt install ffmpeg.',
          ),
        );
      }
    };
    child.on('error', (err) => fail(err.message));
    child.on('close', (code) => {
      if (code === 0) resolve();
      else fail(errors.trim().split('\n').pop() || `exit ${code}`);
    });
  });
}

/** The words of a job's audio, on the engine it asked for. */
async function jobWords(models, job, samples) {
  job.stage = 'Loading the speech model';
  job.progress = 0;
  const progress = (fraction) => (job.progress = fraction);
  if (job.engine === 'granite') {
    const granite = await models.loadGranite(progress);
    job.stage = 'Transcribing';
    return graniteTranscribe(granite, samples, progress);
  }
  const voz = await models.loadVoz(progress);
  job.stage = 'Transcribing';
  job.progress = 0;
  return (await voz.transcribe(samples, progress)).words;
}

async function runJob(context, models, job) {
  if (job.cancelled) {
    await removeFolder(job.folder);
    return;
  }
  const started = performance.now();
  const wav = path.join(job.folder, 'audio.wav');
  try {
    job.status = 'working';
    job.stage = 'Decoding the audio';
    job.progress = null;
    await convert(context.decoder, context.env, job.upload, wav);
    const samples = readWav(await fsp.readFile(wav));
    const duration = samples.length / SAMPLE_RATE;
    const words = await jobWords(models, job, samples);
    if (job.cancelled) return;
    let turns = [];
    if (job.diarize) {
      job.partial = { duration, lines: linesFromWordsAndTurns(words, []) };
      job.stage = 'Labelling speakers';
      job.progress = null;
      const duv = await models.loadDuv();
      turns = (await duv.diarize(samples, SAMPLE_RATE)).turns.map((turn) => JSON.parse(JSON.stringify(turn)));
    }
    const lines = linesFromWordsAndTurns(words, turns);
    job.result = { duration, lines };
    job.status = 'done';
    job.stage = 'Done';
    job.progress = 1;
    const speakers = new Set(lines.map((line) => line.speaker)).size;
    context.log(
      `file job ${job.id} done (${job.engine}): ${duration.toFixed(0)}s of audio in ${seconds(started)}s, ${speakers} speakers`,
    );
  } catch (err) {
    job.status = 'error';
    job.error = err?.message ?? String(err);
    context.log(`file job ${job.id} failed: ${job.error}`);
  } finally {
    await fsp.rm(wav, { force: true }).catch(() => {});
    if (job.cancelled) await removeFolder(job.folder);
  }
}

function newJob(folder, upload, name, url, created) {
  return {
    id: randomBytes(8).toString('hex'),
    folder,
    upload,
    name,
    diarize: url.searchParams.get('diarize') !== '0',
    engine: url.searchParams.get('engine') === 'granite' ? 'granite' : 'voz',
    status: 'queued',
    stage: 'Waiting for the previous file',
    progress: 0,
    partial: null,
    result: null,
    error: null,
    cancelled: false,
    created,
  };
}

// --- HTTP ---

function corsHeaders(origin) {
  return {
    'Access-Control-Allow-Origin': origin ?? '*',
    Vary: 'Origin',
    'Access-Control-Allow-Methods': 'GET, POST, DELETE, OPTIONS',
    'Access-Control-Allow-Headers': 'Content-Type',
    'Access-Control-Allow-Private-Network': 'true',
    'Access-Control-Max-Age': '600',
  };
}

function send(res, status, body, origin, extra = {}) {
  if (res.headersSent || res.destroyed) return;
  const text = Buffer.from(JSON.stringify(body));
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': text.length,
    ...(origin === false ? {} : corsHeaders(origin)),
    ...extra,
  });
  res.end(text);
}

// The request is refused: the answer closes the connection, and whatever
// body is still coming is read and dropped for a while so that the client
// sees the answer rather than a reset.
function refuse(req, res, status, body, origin) {
  send(res, status, body, origin, { Connection: 'close' });
  req.resume();
  setTimeout(() => req.socket.destroy(), 10_000).unref();
}

function tooLarge(req, limit) {
  const length = Number(req.headers['content-length']);
  return Number.isFinite(length) && length > limit;
}

// Hands each chunk of the body to `onChunk` (awaited before the next one);
// rejects with Aborted when the client goes away first. On a rejection the
// request is left paused.
function streamBody(req, onChunk) {
  return new Promise((resolve, reject) => {
    let settled = false;
    let pending = Promise.resolve();
    const cleanup = () => {
      req.off('data', onData);
      req.off('end', onEnd);
      req.off('error', onAbort);
      req.off('aborted', onAbort);
      req.off('close', onClose);
    };
    const fail = (err) => {
      if (settled) return;
      settled = true;
      cleanup();
      req.pause();
      reject(err);
    };
    function onData(chunk) {
      req.pause();
      pending = pending.then(() => onChunk(chunk)).then(() => settled || req.resume(), fail);
    }
    function onEnd() {
      pending.then(() => {
        if (settled) return;
        settled = true;
        cleanup();
        resolve();
      });
    }
    function onAbort() {
      fail(new Aborted('The upload was cut off.'));
    }
    function onClose() {
      if (!req.complete) onAbort();
    }
    req.on('data', onData);
    req.on('end', onEnd);
    req.on('error', onAbort);
    req.on('aborted', onAbort);
    req.on('close', onClose);
  });
}

async function readBody(req, limit, message) {
  if (tooLarge(req, limit)) throw new HttpError(413, message);
  const chunks = [];
  let total = 0;
  await streamBody(req, (chunk) => {
    total += chunk.length;
    if (total > limit) throw new HttpError(413, message);
    chunks.push(chunk);
  });
  return Buffer.concat(chunks);
}

// Writes the request's body to `upload`, at most `limit` bytes; gives its size.
async function receiveUpload(req, upload, limit) {
  let size = 0;
  const file = await fsp.open(upload, 'w');
  try {
    await streamBody(req, async (chunk) => {
      size += chunk.length;
      if (size > limit) throw new HttpError(413, 'The file is too large.');
      await file.write(chunk);
    });
  } finally {
    await file.close();
  }
  return size;
}

/** The whole-file jobs: their table and the routes that make and end them. */
function createJobs(context, models, queue) {
  const jobs = new Map();

  function forget(id) {
    const job = jobs.get(id);
    if (!job) return;
    jobs.delete(id);
    job.cancelled = true;
    if (job.status !== 'working') removeFolder(job.folder);
  }

  // Only finished jobs expire: a queued or working job still needs its upload.
  async function expire() {
    const gone = [];
    for (const [id, job] of jobs) {
      if ((job.status === 'done' || job.status === 'error') && context.now() - job.created > JOB_KEEP_MS) {
        jobs.delete(id);
        gone.push(removeFolder(job.folder));
      }
    }
    await Promise.all(gone);
  }

  async function post(req, res, url, origin) {
    if (tooLarge(req, context.maxUpload)) return refuse(req, res, 413, { error: 'The file is too large.' }, origin);
    const name = (url.searchParams.get('name') || 'audio').slice(0, 120);
    const folder = await fsp.mkdtemp(path.join(context.tmpDir, 'harlowmere-voz-'));
    const upload = path.join(folder, `upload${uploadExtension(name)}`);
    let size;
    try {
      size = await receiveUpload(req, upload, context.maxUpload);
    } catch (err) {
      await removeFolder(folder);
      if (err instanceof HttpError) return refuse(req, res, err.status, { error: err.message }, origin);
      throw err;
    }
    if (size === 0) {
      await removeFolder(folder);
      return send(res, 400, { error: 'Send the audio file as the request body.' }, origin);
    }
    await expire();
    const job = newJob(folder, upload, name, url, context.now());
    jobs.set(job.id, job);
    queue.enqueue(() => runJob(context, models, job)).catch(() => {});
    context.log(
      `file job ${job.id} started: ${name} (${(size / 1e6).toFixed(1)} MB, ${job.engine}, speaker labels ${job.diarize ? 'on' : 'off'})`,
    );
    send(res, 202, { id: job.id }, origin);
  }

  // Answers the routes under /jobs/ID; false when `p` is none of them.
  function route(m, p, res, origin) {
    let match = /^\/jobs\/([0-9a-f]+)$/.exec(p);
    if (match && m === 'GET') {
      const job = jobs.get(match[1]);
      if (job) send(res, 200, publicJob(job), origin);
      else send(res, 404, { error: 'No such job' }, origin);
      return true;
    }
    if (match && m === 'DELETE') {
      forget(match[1]);
      send(res, 200, { ok: true }, origin);
      return true;
    }
    match = /^\/jobs\/([0-9a-f]+)\/partial$/.exec(p);
    if (match && m === 'GET') {
      const job = jobs.get(match[1]);
      if (!job) send(res, 404, { error: 'No such job' }, origin);
      else if (!job.partial) send(res, 404, { error: 'Not ready' }, origin);
      else send(res, 200, job.partial, origin);
      return true;
    }
    match = /^\/jobs\/([0-9a-f]+)\/cancel$/.exec(p);
    if (match && m === 'POST') {
      forget(match[1]);
      send(res, 200, { ok: true }, origin);
      return true;
    }
    return false;
  }

  return { jobs, post, route };
}

/** The live routes, /health and the dispatch of every request. */
function createRoutes(context, models, queue, files) {
  async function liveSamples(req) {
    const body = await readBody(req, context.maxUpload, 'Too much audio.');
    if (body.length === 0 || body.length % 4 !== 0) {
      throw new HttpError(400, 'Send 16 kHz mono float32 samples as the body.');
    }
    return floatsFromBody(body);
  }

  async function transcribe(req, res, url, origin) {
    const samples = await liveSamples(req);
    const answer = await queue.enqueue(async () => {
      if (url.searchParams.get('engine') === 'granite') {
        const granite = await models.loadGranite();
        return { duration: samples.length / SAMPLE_RATE, words: await graniteWords(granite, samples, 0) };
      }
      const voz = await models.loadVoz();
      const result = await voz.transcribe(samples);
      return {
        duration: result.duration,
        words: result.words.map(({ text, start, end }) => ({ text, start, end })),
      };
    });
    send(res, 200, answer, origin);
  }

  async function diarize(req, res, origin) {
    const samples = await liveSamples(req);
    const answer = await queue.enqueue(async () => {
      const started = performance.now();
      const duv = await models.loadDuv();
      const result = await duv.diarize(samples, SAMPLE_RATE);
      const duration = samples.length / SAMPLE_RATE;
      if (duration > 300) {
        context.log(
          `speakers for the browser: ${duration.toFixed(0)}s of audio in ${seconds(started)}s, ${result.speakerCount} speakers`,
        );
      }
      return { speakerCount: result.speakerCount, turns: result.turns };
    });
    send(res, 200, answer, origin);
  }

  function health() {
    return {
      ok: true,
      service: 'voz',
      loaded: models.loaded(),
      speech: models.state.speech,
      busy: queue.busy(),
      decoder: context.decoder,
      versions: VERSIONS,
      granite: {
        kept: GRANITE_FILES.every((name) => fs.existsSync(path.join(context.graniteDir, name))),
        runsOn: models.state.graniteRunsOn,
      },
    };
  }

  async function route(req, res) {
    const origin = req.headers.origin;
    if (origin !== undefined && !originAllowed(origin, context.allowed)) {
      return refuse(req, res, 403, { error: ORIGIN_REFUSED }, false);
    }
    const url = new URL(req.url, 'http://127.0.0.1');
    const p = url.pathname;
    const m = req.method;
    if (m === 'OPTIONS') {
      res.writeHead(204, corsHeaders(origin));
      return res.end();
    }
    if (m === 'GET' && p === '/health') return send(res, 200, health(), origin);
    if (m === 'POST' && p === '/jobs') return files.post(req, res, url, origin);
    if (m === 'POST' && p === '/transcribe') return transcribe(req, res, url, origin);
    if (m === 'POST' && p === '/diarize') return diarize(req, res, origin);
    if (files.route(m, p, res, origin)) return;
    send(res, 404, { error: 'Not found' }, origin);
  }

  function handle(req, res) {
    route(req, res).catch((err) => {
      if (err instanceof Aborted) return;
      if (err instanceof HttpError) {
        if (err.status === 413) return refuse(req, res, 413, { error: err.message }, req.headers.origin);
        return send(res, err.status, { error: err.message }, req.headers.origin);
      }
      const message = err?.message ?? String(err);
      context.log(`request failed: ${message}`);
      send(res, 500, { error: message }, req.headers.origin);
    });
  }

  return { handle, health };
}

/** Loads (downloading the first time) the named models: the installer's last step. */
async function warm(context, models, names) {
  const { log } = context;
  for (const name of names) {
    if (name === 'voz') {
      log('loading the speech model (downloading it the first time)...');
      const shown = (fraction) => {
        context.progressLine = true;
        context.write(`\rspeech model ${Math.round(fraction * 100)}%`);
      };
      await models.loadVoz(shown);
      context.endProgressLine();
      log('loading the speaker model (downloading it the first time)...');
      const duv = await models.loadDuv();
      await duv.dispose?.();
    } else if (name === 'granite') {
      log('loading Granite (downloading it the first time, about 320 MB)...');
      let last = -1;
      await models.loadGranite((fraction) => {
        const percent = Math.floor(fraction * 100);
        if (percent !== last && percent % 5 === 0) log(`Granite model ${percent}%`);
        last = percent;
      });
    }
  }
  log('models ready');
}

/**
 * The service's state and routes. Everything the tests need to control is an
 * option: the clock, the upload limit, the idle time, the scratch folder, the
 * environment and the log.
 */
export function createService(options = {}) {
  const context = serviceContext(options);
  const models = createModels(context);
  const queue = createQueue(context.idleMs, async () => {
    await models.unload();
    context.log('idle: models unloaded');
  });
  const files = createJobs(context, models, queue);
  const { handle, health } = createRoutes(context, models, queue, files);
  return {
    handle,
    health,
    warm: (names) => warm(context, models, names),
    cacheDir: context.cacheDir,
    decoder: context.decoder,
    jobs: files.jobs,
    stop: queue.stop,
  };
}

/** "ffmpeg" when it runs, else "afconvert" (Apple's converter, where there is one). */
export function findDecoder(env = process.env) {
  const probe = spawnSync('ffmpeg', ['-version'], { stdio: 'ignore', env });
  return probe.status === 0 ? 'ffmpeg' : 'afconvert';
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  fs.mkdirSync(args.data, { recursive: true });
  if (!process.env.DAL_CACHE_ROOT) process.env.DAL_CACHE_ROOT = path.join(args.data, 'models');
  const service = createService({ data: args.data });
  const log = (message) => process.stdout.write(`${clockTime(Date.now())} ${message}\n`);

  if (args.warm) {
    try {
      await service.warm(args.warm);
      process.exit(0);
    } catch (err) {
      process.stderr.write(`${err instanceof Error ? `${err.name}: ${err.message}` : `Error: ${err}`}\n`);
      process.exit(1);
    }
  }

  if (!Number.isInteger(args.port) || args.port < 0 || args.port > 65535) {
    process.stderr.write(`Error: ${args.portText} is not a port number. Give --port a number from 0 to 65535.\n`);
    process.exit(2);
  }
  const server = http.createServer(service.handle);
  server.listen(args.port, '127.0.0.1', () => {
    const port = server.address().port;
    log(`voz service listening on http://127.0.0.1:${port} (models in ${service.cacheDir}, decoder ${service.decoder})`);
  });
  server.on('error', (err) => {
    process.stderr.write(`Error: ${err.message}\n`);
    process.exit(1);
  });
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => {
      server.close();
      process.exit(0);
    });
  }
}

const invoked = process.argv[1] ? pathToFileURL(fs.realpathSync(process.argv[1])).href : '';
if (invoked === pathToFileURL(fs.realpathSync(fileURLToPath(import.meta.url))).href) main();
