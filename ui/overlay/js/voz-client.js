'use strict';

// Voz (words) and Duv (speaker turns), in the browser (`VozClient`, models in
// a worker) or in the Vaz + Iru service on this computer (`VozLocalClient`). The
// models take whole stretches of audio, so live captions come from the
// re-transcription loop (`VozLive`); no socket is involved.
class VozClient extends SttClientBase {
  constructor(options) {
    const o = options || {};
    super(o);
    this.providerName = 'Vaz + Iru';
    this.worker = null;
    this.request = null;
    this.macService = null;
    this.live = null;
    this.session = null;
  }

  // ---- names that the Granite subclass changes ----

  get modelName() {
    return 'Vaz + Iru';
  }

  get workerScript() {
    return `js/voz-worker.js${VozClient.VERSION}`;
  }

  get busyMessage() {
    return 'Vaz + Iru is already working on a file.';
  }

  get crashMessage() {
    return 'The Voz worker stopped.';
  }

  languageProblem() {
    return VozClient.languageProblem(this.language);
  }

  // ---- checks ----

  static languageProblem(language) {
    const l = String(language || '')
      .trim()
      .toLowerCase();
    if (!l || VozClient.LANGUAGES.includes(l)) return '';
    return `Voz understands 25 European languages, not the language chosen in Settings (${l}). Set Spoken Language to one it covers or to Auto-detect, or choose another transcriber.`;
  }

  static onPhone() {
    const nav = typeof navigator === 'undefined' ? null : navigator;
    if (!nav) return false;
    const agent = String(nav.userAgent || '');
    if (/Android|iPhone|iPad|iPod/.test(agent)) return true;
    return /Macintosh/.test(agent) && Number(nav.maxTouchPoints) > 1;
  }

  // "" when this browser can run the model on its graphics, else why not.
  static async gpuProblem(name = 'Vaz + Iru') {
    if (name === 'Vaz + Iru' && VozClient.onPhone()) return VozClient.PHONE_SENTENCE;
    const gpu = typeof navigator === 'undefined' ? null : navigator.gpu;
    if (!gpu) {
      return `This browser has no WebGPU, which ${name} needs. Use a recent Chrome, Edge or Safari, or choose another transcriber.`;
    }
    let adapter = null;
    try {
      adapter = await gpu.requestAdapter();
    } catch (error) {
      adapter = null;
    }
    if (!adapter) {
      return `This browser has WebGPU but could not get a graphics adapter for it, so ${name} would run on the processor, far slower. Choose another transcriber.`;
    }
    if (!adapter.features || !adapter.features.has('shader-f16')) {
      return `This computer's graphics cannot run ${name}'s model (no 16-bit shaders), so it would run on the processor, far slower. Choose another transcriber.`;
    }
    return '';
  }

  // ---- the app's local service ----

  static async fetchWithin(url, ms, init) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), ms);
    try {
      return await fetch(url, { ...(init || {}), signal: controller.signal });
    } finally {
      clearTimeout(timer);
    }
  }

  // The service's /health answer when it is the Vaz + Iru service, else null.
  static async health(base, ms) {
    try {
      const response = await VozClient.fetchWithin(`${base}/health`, ms);
      if (!response.ok) return null;
      const answer = await response.json();
      return answer && answer.service === 'voz' ? answer : null;
    } catch (error) {
      return null;
    }
  }

  // The local service's address when it answers, else "".
  async findMacService() {
    let address = VozClient.MAC_SERVICE;
    if (typeof this.macService === 'function') {
      try {
        address = String(this.macService() || VozClient.MAC_SERVICE);
      } catch (error) {
        address = VozClient.MAC_SERVICE;
      }
    }
    address = address.trim().replace(/\/+$/, '');
    return (await VozClient.health(address, 1500)) ? address : '';
  }

  // POSTs float samples (32-bit little-endian, 16 kHz mono); the JSON answer.
  static async postSamples(url, samples) {
    const body =
      samples.byteOffset === 0 && samples.byteLength === samples.buffer.byteLength
        ? samples.buffer
        : samples.slice().buffer;
    const response = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream' },
      body,
    });
    let answer = {};
    try {
      answer = JSON.parse(await response.text()) || {};
    } catch (error) {
      answer = {};
    }
    if (!response.ok) throw new Error(answer.error || `the service answered ${response.status}`);
    return answer;
  }

  // ---- the worker ----

  makeWorker() {
    if (this.modelName === 'Vaz + Iru' && VozClient.onPhone()) throw new Error(VozClient.PHONE_SENTENCE);
    return new Worker(this.workerScript);
  }

  stopWorker() {
    if (this.worker) this.worker.terminate();
    this.worker = null;
  }

  // One request at a time; settles on the answer of type `settlesOn`; other
  // messages go to onMessage. An "error" message or a crash stops the worker.
  ask(message, settlesOn, { onMessage = null, signal = null, transfer = [] } = {}) {
    if (this.request) return Promise.reject(new Error(this.busyMessage));
    if (signal && signal.aborted) return Promise.reject(SttClientBase.abortError());
    return new Promise((resolve, reject) => {
      let worker;
      try {
        if (!this.worker) this.worker = this.makeWorker();
        worker = this.worker;
      } catch (error) {
        reject(error);
        return;
      }
      const request = {};
      this.request = request;
      const end = () => {
        if (this.request === request) this.request = null;
        worker.onmessage = null;
        worker.onerror = null;
        if (signal) signal.removeEventListener('abort', onAbort);
      };
      const fail = (error) => {
        end();
        this.stopWorker();
        reject(error);
      };
      const onAbort = () => fail(SttClientBase.abortError());
      worker.onmessage = (event) => {
        const m = (event && event.data) || {};
        if (m.type === 'error') fail(new Error(`${this.modelName}: ${m.message}`));
        else if (m.type === settlesOn) {
          end();
          resolve(m);
        } else if (onMessage) onMessage(m);
      };
      worker.onerror = () => fail(new Error(this.crashMessage));
      if (signal) signal.addEventListener('abort', onAbort);
      worker.postMessage(message, transfer);
    });
  }

  preload(onProgress) {
    return this.ask({ type: 'load', speakers: this.enableSpeakerDiarization }, 'loaded', {
      onMessage: (m) => {
        if (m.type === 'progress' && onProgress) onProgress({ stage: m.stage, progress: m.progress ?? null });
      },
    });
  }

  // Duv alone.
  preloadSpeakers() {
    return this.ask({ type: 'load', speakers: true, speech: false }, 'loaded');
  }

  // Duv's turns for samples: on the local service when it answers, else here.
  async speakersFor(samples, { signal = null, onProgress = null } = {}) {
    const mac = await this.findMacService();
    if (mac) return (await VozClient.postSamples(`${mac}/diarize`, samples)).turns || [];
    return this.workerSpeakers(samples, { signal, onProgress });
  }

  // Duv's turns from this browser's worker.
  async workerSpeakers(samples, { signal = null, onProgress = null } = {}) {
    const answer = await this.ask({ type: 'speakers', samples, speakersAt: '' }, 'turns', {
      signal,
      transfer: [samples.buffer],
      onMessage: (m) => {
        if (m.type === 'progress' && onProgress) onProgress({ stage: m.stage, progress: m.progress ?? null });
      },
    });
    return answer.turns || [];
  }

  async workerTranscribe(samples) {
    const answer = await this.ask({ type: 'transcribe', samples }, 'transcribed', { transfer: [samples.buffer] });
    return answer.words || [];
  }

  // ---- live sessions (the same in all four Voz and Granite clients) ----

  // {settings, transcribe, diarize} for the loop; throws the sentence that
  // says why the session cannot start.
  async liveEngine() {
    const problem = this.languageProblem() || (await VozClient.gpuProblem(this.modelName));
    if (problem) throw new Error(problem);
    const mac = this.enableSpeakerDiarization ? await this.findMacService() : '';
    await this.ask({ type: 'load', speakers: false }, 'loaded');
    return {
      settings: { ...VozClient.LIVE_MAC },
      transcribe: (samples) => this.workerTranscribe(samples),
      // Duv in the browser held the worker for seconds and the words fell
      // behind; without the local service everything is speaker "1".
      diarize: mac ? async (samples) => (await VozClient.postSamples(`${mac}/diarize`, samples)).turns || [] : null,
    };
  }

  async connect() {
    this.close();
    this.confirmedWords = 0;
    this.messageCount = 0;
    this.pending = null;
    const session = {};
    this.session = session;
    let engine;
    try {
      engine = await this.liveEngine();
    } catch (error) {
      if (this.session === session) this.session = null;
      this.reportError(error);
      throw error;
    }
    if (this.session !== session) throw SttClientBase.abortError();
    let lastLoopError = -Infinity;
    const loop = new VozLive({
      ...engine.settings,
      transcribe: async (samples) => {
        const words = await engine.transcribe(samples);
        if (this.live === loop) {
          this.messageCount += 1;
          this.lastMessageAt = Date.now();
        }
        return words;
      },
      diarize: engine.diarize || undefined,
      onInterim: (speaker, text) => {
        if (this.live === loop && text) this.showInterim(speaker ?? this.currentSpeaker, text);
      },
      onFinal: (speaker, text) => {
        if (this.live === loop) this.pushFinal(speaker, text, false);
      },
      onError: (error) => {
        const message = `${this.providerName}: ${(error && error.message) || error}`;
        console.warn(message);
        const now = Date.now();
        const report = now - lastLoopError > VozClient.ERROR_QUIET_MS;
        lastLoopError = now;
        if (report && this.live === loop) this.reportError(new Error(message));
      },
    });
    this.live = loop;
    this.isConnected = true;
    this.isStreaming = true;
    if (this.onOpen) this.onOpen();
  }

  isOpen() {
    return !!this.live;
  }

  sendAudio(chunk) {
    if (!this.live || !this.isStreaming) return;
    this.live.push(VozLive.floatsFromPcm16(chunk));
  }

  finish() {
    const loop = this.live;
    if (!loop) {
      this.close();
      return;
    }
    this.isStreaming = false;
    loop.finish().then(() => {
      if (this.live === loop) this.close();
    });
  }

  close() {
    const loop = this.live;
    this.live = null;
    this.session = null;
    if (loop) loop.stop();
    super.close();
    if (loop && this.onClose) this.onClose(1000, '');
  }

  // ---- whole files in the browser ----

  static async decode(file) {
    const Context = window.OfflineAudioContext || window.webkitOfflineAudioContext;
    let audio;
    try {
      const context = new Context(1, VozClient.SAMPLE_RATE, VozClient.SAMPLE_RATE);
      audio = await context.decodeAudioData(await file.arrayBuffer());
    } catch (error) {
      throw new Error(
        `This browser could not read "${file && file.name}" as audio. Try converting it to MP3, M4A or WAV.`,
      );
    }
    if (audio.numberOfChannels === 1) return new Float32Array(audio.getChannelData(0));
    const out = new Float32Array(audio.length);
    for (let c = 0; c < audio.numberOfChannels; c++) {
      const data = audio.getChannelData(c);
      for (let i = 0; i < out.length; i++) out[i] += data[i];
    }
    for (let i = 0; i < out.length; i++) out[i] /= audio.numberOfChannels;
    return out;
  }

  // Duv reports no progress: a guess from the recording's length instead.
  static estimate(elapsedSeconds, recordingSeconds) {
    const expected = Math.max(10, recordingSeconds * VozClient.SPEAKER_SHARE);
    const left = expected - elapsedSeconds;
    const whole = Math.floor(elapsedSeconds);
    const clock = `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
    let guess = 'taking longer than estimated';
    if (left >= 90) guess = `about ${Math.round(left / 60)} min left (estimate)`;
    else if (left > 0) guess = `about ${Math.max(5, Math.round(left / 5) * 5)} s left (estimate)`;
    return {
      stage: `${VozClient.SPEAKER_STAGE}: ${clock} so far, ${guess}`,
      progress: Math.min(0.95, elapsedSeconds / expected),
    };
  }

  static startEstimate(recordingSeconds, onProgress) {
    const started = Date.now();
    const tell = () => {
      if (onProgress) onProgress(VozClient.estimate((Date.now() - started) / 1000, recordingSeconds));
    };
    tell();
    const timer = setInterval(tell, 1000);
    return { stop: () => clearInterval(timer) };
  }

  static wordsAsOne(words, duration) {
    const lines = SttClientBase.linesFromWords(
      (words || []).map((w) => ({ speaker: '1', text: w.text, start: w.start, end: w.end })),
    );
    return { duration, lines };
  }

  async transcribeFile(file, { onProgress = null, onPartial = null, signal = null } = {}) {
    const problem = this.languageProblem() || (await VozClient.gpuProblem(this.modelName));
    if (problem) throw new Error(problem);
    if (onProgress) onProgress({ stage: 'Reading the audio', progress: null });
    const samples = await VozClient.decode(file);
    if (signal && signal.aborted) throw SttClientBase.abortError();
    const duration = samples.length / VozClient.SAMPLE_RATE;
    const speakers = this.enableSpeakerDiarization;
    const mac = speakers ? await this.findMacService() : '';
    let words = [];
    let turns = [];
    let estimate = null;
    try {
      const done = await this.ask({ type: 'run', samples, speakers, speakersAt: mac }, 'done', {
        signal,
        transfer: [samples.buffer],
        onMessage: (m) => {
          if (m.type === 'progress') {
            if (m.stage === VozClient.SPEAKER_STAGE) {
              if (!estimate) estimate = VozClient.startEstimate(duration, onProgress);
            } else if (onProgress) onProgress({ stage: m.stage, progress: m.progress ?? null });
          } else if (m.type === 'words') {
            words = m.words || [];
            if (speakers && onPartial) onPartial(VozClient.wordsAsOne(words, m.duration ?? duration));
          } else if (m.type === 'turns') {
            turns = m.turns || [];
          }
        },
      });
      if (Array.isArray(done.words)) words = done.words;
      if (Array.isArray(done.turns)) turns = done.turns;
    } finally {
      if (estimate) estimate.stop();
    }
    return { duration, lines: VozClient.linesFromWordsAndTurns(words, speakers ? turns : []) };
  }

  // Each word takes the speaker of the turn it overlaps most, else of the
  // nearest turn; Duv's numbers become "1", "2" ... in the order words get them.
  static linesFromWordsAndTurns(words, turns) {
    const shown = new Map();
    const list = Array.isArray(turns) ? turns : [];
    const speakerOf = (word) => {
      if (!list.length) return '1';
      let best = null;
      let most = 0;
      for (const t of list) {
        const o = Math.min(word.end, t.end) - Math.max(word.start, t.start);
        if (o > most) {
          most = o;
          best = t;
        }
      }
      if (!best) {
        let gap = Infinity;
        for (const t of list) {
          const g = Math.max(t.start - word.end, word.start - t.end, 0);
          if (g < gap) {
            gap = g;
            best = t;
          }
        }
      }
      const key = String(best.speaker);
      if (!shown.has(key)) shown.set(key, String(shown.size + 1));
      return shown.get(key);
    };
    const out = [];
    for (const word of words || []) {
      const text = String(word.text ?? '').trim();
      if (!text) continue;
      out.push({ speaker: speakerOf(word), text, start: word.start, end: word.end });
    }
    return SttClientBase.linesFromWords(out);
  }
}

VozClient.SAMPLE_RATE = 16000;
VozClient.MAC_SERVICE = 'http://127.0.0.1:8768';
VozClient.SPEAKER_STAGE = 'Labelling speakers';
VozClient.SPEAKER_SHARE = 0.14;
VozClient.ERROR_QUIET_MS = 15000;
VozClient.LANGUAGES = [
  'bg', 'hr', 'cs', 'da', 'nl', 'en', 'et', 'fi', 'fr', 'de', 'el', 'hu', 'it',
  'lv', 'lt', 'mt', 'pl', 'pt', 'ro', 'ru', 'sk', 'sl', 'es', 'sv', 'uk',
];
VozClient.LIVE_MAC = { diarizeEvery: 5, diarizeSpan: 1200, waitForSpeakers: 10 };
VozClient.PHONE_SENTENCE =
  'Vaz + Iru does not run on phones: its models need more memory than a phone browser can give (it made a phone restart in testing). Use a cloud transcriber, the Harlowmere Local app on Android, or a computer.';
// The query string a script was loaded with, so its worker is fetched afresh
// with the page; read while that script runs.
VozClient.loadedQuery = () => {
  try {
    const src = document.currentScript && document.currentScript.src;
    return src ? new URL(src).search : '';
  } catch (error) {
    return '';
  }
};
VozClient.VERSION = VozClient.loadedQuery();

// The Vaz + Iru service on this computer: /health, /transcribe, /diarize, /jobs.
class VozLocalClient extends VozClient {
  constructor(options) {
    const o = options || {};
    super(o);
    this.providerName = 'Vaz + Iru on this computer';
    this.apiKey = VozLocalClient.serviceAddress(o.apiKey);
  }

  setApiKey(key) {
    this.apiKey = VozLocalClient.serviceAddress(key);
  }

  // The typed address when it looks like one; anything else (a cloud key in
  // the wrong box, say) is the usual address and is never shown.
  static serviceAddress(value) {
    const typed = String(value || '').trim();
    return /^https?:\/\/[^\s/]+(\/.*)?$/.test(typed) ? typed : VozClient.MAC_SERVICE;
  }

  get base() {
    return this.apiKey.replace(/\/+$/, '');
  }

  get unreachableMessage() {
    return `Could not reach Vaz + Iru on this computer at ${this.base}. Open the Harlowmere Local app from the tray, Setup and checks, step 5: install or start Vaz + Iru there.`;
  }

  async liveEngine() {
    const problem = this.languageProblem();
    if (problem) throw new Error(problem);
    const base = this.base;
    if (!(await VozClient.health(base, 3000))) throw new Error(this.unreachableMessage);
    return {
      settings: { ...VozClient.LIVE_MAC },
      transcribe: async (samples) => (await VozClient.postSamples(`${base}/transcribe`, samples)).words || [],
      diarize: this.enableSpeakerDiarization
        ? async (samples) => (await VozClient.postSamples(`${base}/diarize`, samples)).turns || []
        : null,
    };
  }

  async transcribeFile(file, options) {
    const problem = this.languageProblem();
    if (problem) throw new Error(problem);
    return LocalClient.runFileJob(this.base, file, {
      ...(options || {}),
      diarize: this.enableSpeakerDiarization,
      name: 'Vaz + Iru on this computer',
      unreachable: this.unreachableMessage,
    });
  }
}

window.VozClient = VozClient;
window.VozLocalClient = VozLocalClient;
