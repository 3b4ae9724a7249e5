'use strict';

// Granite (words only) in the browser (`GraniteClient`) or in the Vaz + Iru
// service on this computer (`GraniteLocalClient`); speaker labels come from Duv
// through a VozClient of its own.
class GraniteClient extends VozClient {
  constructor(options) {
    const o = options || {};
    super(o);
    this.providerName = 'Granite';
    this.voz = new VozClient({ language: '' });
  }

  get macService() {
    return this.voz ? this.voz.macService : null;
  }

  set macService(value) {
    if (this.voz) this.voz.macService = value;
  }

  get modelName() {
    return 'Granite';
  }

  get workerScript() {
    return `js/granite-worker.js${GraniteClient.VERSION}`;
  }

  get busyMessage() {
    return 'Granite is already working on a file.';
  }

  get crashMessage() {
    return 'The Granite worker stopped.';
  }

  languageProblem() {
    return GraniteClient.languageProblem(this.language);
  }

  static languageProblem(language) {
    const l = String(language || '')
      .trim()
      .toLowerCase();
    if (!l || GraniteClient.LANGUAGES.includes(l)) return '';
    return `Granite understands English, French, German, Spanish, Portuguese, Italian and Japanese, not the language chosen in Settings (${l}). Set Spoken Language to one of them or to Auto-detect, or choose another transcriber.`;
  }

  // The stored speaker setting: "0" turns labels off; anything else is on.
  static speakers() {
    return Stored.read(GraniteClient.SPEAKERS_KEY) !== '0';
  }

  // Not kept, the choice lasts for this page only.
  static saveSpeakers(on) {
    Stored.write(GraniteClient.SPEAKERS_KEY, on ? '1' : '0');
  }

  // Labels only when asked for, stored as on, and not on a phone (Duv's
  // models are never loaded on a phone).
  speakerChoice() {
    return this.enableSpeakerDiarization && GraniteClient.speakers() && !VozClient.onPhone();
  }

  preload(onProgress) {
    return this.ask({ type: 'load' }, 'loaded', {
      onMessage: (m) => {
        if (m.type === 'progress' && onProgress) onProgress({ stage: m.stage, progress: m.progress ?? null });
      },
    });
  }

  async liveEngine() {
    const problem = this.languageProblem() || (await VozClient.gpuProblem('Granite'));
    if (problem) throw new Error(problem);
    const speakers = this.speakerChoice();
    const mac = speakers ? await this.voz.findMacService() : '';
    await this.ask({ type: 'load' }, 'loaded');
    if (speakers && !mac) await this.voz.preloadSpeakers();
    let diarize = null;
    if (speakers) {
      diarize = mac
        ? async (samples) => (await VozClient.postSamples(`${mac}/diarize`, samples)).turns || []
        : (samples) => this.voz.workerSpeakers(samples);
    }
    return {
      // Duv beside the passes, so a slow Duv never holds up the words.
      settings: {
        diarizeAside: true,
        ...(mac ? VozClient.LIVE_MAC : GraniteClient.LIVE_BROWSER_SPEAKERS),
        ...GraniteClient.LIVE,
      },
      transcribe: (samples) => this.workerTranscribe(samples),
      diarize,
    };
  }

  async transcribeFile(file, { onProgress = null, onPartial = null, signal = null } = {}) {
    const problem = this.languageProblem() || (await VozClient.gpuProblem('Granite'));
    if (problem) throw new Error(problem);
    if (onProgress) onProgress({ stage: 'Reading the audio', progress: null });
    const samples = await VozClient.decode(file);
    if (signal && signal.aborted) throw SttClientBase.abortError();
    const duration = samples.length / VozClient.SAMPLE_RATE;
    const speakers = this.speakerChoice();
    // The worker gets a copy when Duv needs the samples afterwards.
    const sent = speakers ? samples.slice() : samples;
    let words = [];
    const done = await this.ask({ type: 'run', samples: sent }, 'done', {
      signal,
      transfer: [sent.buffer],
      onMessage: (m) => {
        if (m.type === 'progress' && onProgress) onProgress({ stage: m.stage, progress: m.progress ?? null });
        else if (m.type === 'words') words = m.words || [];
      },
    });
    if (Array.isArray(done.words)) words = done.words;
    if (!speakers) return VozClient.wordsAsOne(words, duration);
    if (onPartial) onPartial(VozClient.wordsAsOne(words, duration));
    const turns = await this.voz.speakersFor(samples, { signal, onProgress });
    return { duration, lines: VozClient.linesFromWordsAndTurns(words, turns) };
  }
}

GraniteClient.LANGUAGES = ['en', 'fr', 'de', 'es', 'pt', 'it', 'ja'];
GraniteClient.LIVE = { passSeconds: 0.75, holdSeconds: 1.2 };
GraniteClient.LIVE_BROWSER_SPEAKERS = { diarizeEvery: 5, diarizeSpan: 300, waitForSpeakers: 10 };
GraniteClient.SPEAKERS_KEY = 'harlowmere_granite_speakers';
GraniteClient.VERSION = VozClient.loadedQuery();

// Granite in the Vaz + Iru service on this computer.
class GraniteLocalClient extends GraniteClient {
  constructor(options) {
    const o = options || {};
    super(o);
    this.providerName = 'Granite on this computer';
    this.apiKey = VozLocalClient.serviceAddress(o.apiKey);
  }

  setApiKey(key) {
    this.apiKey = VozLocalClient.serviceAddress(key);
  }

  get base() {
    return this.apiKey.replace(/\/+$/, '');
  }

  // Throws the sentence that says what is missing on this computer.
  async checkService() {
    const base = this.base;
    const health = await VozClient.health(base, 3000);
    if (!health) {
      throw new Error(
        `Could not reach the on-device models on this computer at ${base}. Open the Harlowmere Local app from the tray, Setup and checks, step 5: install Granite there, or start it.`,
      );
    }
    if (!health.granite) {
      throw new Error(
        'The Harlowmere Local app on this computer is older than Granite. Download the new app, then add Granite in its setup window, step 5.',
      );
    }
    if (health.granite.kept !== true) {
      throw new Error(
        'Granite is not installed in the Harlowmere Local app on this computer. In the app: Setup and checks, step 5, Add Granite.',
      );
    }
  }

  async liveEngine() {
    const problem = this.languageProblem();
    if (problem) throw new Error(problem);
    await this.checkService();
    const base = this.base;
    return {
      settings: { ...VozClient.LIVE_MAC, ...GraniteClient.LIVE },
      transcribe: async (samples) =>
        (await VozClient.postSamples(`${base}/transcribe?engine=granite`, samples)).words || [],
      diarize: this.speakerChoice()
        ? async (samples) => (await VozClient.postSamples(`${base}/diarize`, samples)).turns || []
        : null,
    };
  }

  async transcribeFile(file, options) {
    const problem = this.languageProblem();
    if (problem) throw new Error(problem);
    await this.checkService();
    return LocalClient.runFileJob(this.base, file, {
      ...(options || {}),
      diarize: this.speakerChoice(),
      engine: 'granite',
      name: 'Granite on this computer',
      unreachable: `Could not reach Granite on this computer at ${this.base}. Open the Harlowmere Local app from the tray, Setup and checks, step 5: start it there.`,
    });
  }
}

window.GraniteClient = GraniteClient;
window.GraniteLocalClient = GraniteLocalClient;
