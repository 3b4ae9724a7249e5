'use strict';

// The usual address of the speech engine on this computer.
const LOCAL_ENGINE_URL = 'ws://127.0.0.1:8765/asr';

// The application's speech engine: live over its WebSocket `/asr`, whole files
// over the `/jobs` file protocol on the socket's port + 1. The key field holds
// the engine's address; an empty one means the usual address.
class LocalClient extends SttClientBase {
  constructor(options) {
    const o = options || {};
    super(o);
    this.providerName = 'Local engine';
    this.apiKey = LocalClient.addressOrUsual(o.apiKey);
    this.readyFn = null;
    this.lag = null;
  }

  setApiKey(key) {
    this.apiKey = LocalClient.addressOrUsual(key);
  }

  static addressOrUsual(value) {
    return String(value || '').trim() || LOCAL_ENGINE_URL;
  }

  // The typed address as a URL when it is a ws: or wss: address, else null.
  static parse(address) {
    let url;
    try {
      url = new URL(String(address || '').trim());
    } catch (error) {
      return null;
    }
    return url.protocol === 'ws:' || url.protocol === 'wss:' ? url : null;
  }

  // The file service of an engine address: one port above the socket's.
  static fileBase(address) {
    const url = LocalClient.parse(address);
    if (!url) return null;
    const secure = url.protocol === 'wss:';
    const port = url.port ? Number(url.port) : secure ? 443 : 80;
    return `${secure ? 'https' : 'http'}://${url.hostname}:${port + 1}`;
  }

  static notAnAddress() {
    // The typed value is never repeated: it may be a key typed in the wrong box.
    return new Error(
      `The local engine's address in Settings, Transcriber is not an address (it should look like ${LOCAL_ENGINE_URL}).`,
    );
  }

  missingKeyMessage() {
    return LocalClient.notAnAddress().message;
  }

  async prepare() {
    const url = LocalClient.parse(this.apiKey);
    if (!url) throw LocalClient.notAnAddress();
    url.searchParams.set('diarize', this.enableSpeakerDiarization ? '1' : '0');
    return { url: url.href };
  }

  // Audio starts only with the engine's "ready": it loads its speaker model first.
  socketOpened(ready) {
    this.readyFn = ready;
  }

  canSendAudio() {
    return this.isStreaming;
  }

  handleMessage(text, ready) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (error) {
      return;
    }
    if (!message || typeof message !== 'object') return;
    const speaker =
      message.speaker !== undefined && message.speaker !== null ? String(message.speaker) : this.currentSpeaker;
    switch (message.type) {
      case 'ready':
        // What a word takes here, as the engine measured its passes.
        this.lag = typeof message.lag === 'number' && message.lag > 0 ? message.lag : null;
        ready();
        break;
      case 'interim':
        this.showInterim(speaker, message.text);
        break;
      case 'final':
        this.pushFinal(speaker, message.text, false);
        break;
      case 'done':
        this.flush();
        this.close();
        break;
      case 'error':
        this.reportError(message.error || 'Local engine error');
        break;
      default:
        break;
    }
  }

  // The engine on this computer answers "done" once the last words have
  // their speakers; a busy machine makes its speaker worker late, and closing
  // before the answer would lose the last words, so it gets longer than a
  // cloud service.
  finish() {
    SttClientBase.finishSocket(this, () => this.sendEnd(), LocalClient.DONE_WAIT_MS);
  }

  sendEnd() {
    this.ws.send('stop');
  }

  // The engine is on this computer: its address says all there is to check.
  get probesRefusals() {
    return false;
  }

  describeClose(code, reason) {
    if (reason) return `Local engine closed the connection (${code}): ${reason}`;
    return `Could not reach the local engine at ${this.apiKey}. Is it running? Start it by hand with ./parakeet-server.sh and wait until it says its model is ready, then try again.`;
  }

  transcribeFile(file, options) {
    const base = LocalClient.fileBase(this.apiKey);
    if (!base) return Promise.reject(LocalClient.notAnAddress());
    return LocalClient.runFileJob(base, file, {
      ...(options || {}),
      diarize: this.enableSpeakerDiarization,
      name: 'The local engine',
      unreachable: `Could not reach the local engine's file service at ${base}. Restart ./parakeet-server.sh (an older copy may be running) and check that ffmpeg is installed.`,
    });
  }

  // ---- the /jobs protocol, shared by every local file client ----

  static async runFileJob(base, file, options) {
    const o = options || {};
    const name = o.name || 'The service';
    const signal = o.signal || null;
    const progress = (stage, fraction) => {
      if (o.onProgress) o.onProgress({ stage, progress: fraction ?? null });
    };
    const unreachable = () => new Error(o.unreachable || `Could not reach ${name} at ${base}.`);
    const failed = (error) => (LocalClient.isAbort(error, signal) ? SttClientBase.abortError() : unreachable());

    progress('Uploading the file', 0);
    let query = `diarize=${o.diarize === false ? '0' : '1'}`;
    if (o.engine) query += `&engine=${encodeURIComponent(o.engine)}`;
    for (const [key, value] of Object.entries(o.query || {})) {
      query += `&${encodeURIComponent(key)}=${encodeURIComponent(value)}`;
    }
    query += `&name=${encodeURIComponent((file && file.name) || '')}`;
    let response;
    try {
      response = await fetch(`${base}/jobs?${query}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/octet-stream' },
        body: file,
        signal,
      });
    } catch (error) {
      throw failed(error);
    }
    const created = await LocalClient.readJson(response);
    if (!response.ok || !created.id) {
      throw new Error(created.error || `${name} refused the file (${response.status}).`);
    }
    const id = String(created.id);
    const jobUrl = `${base}/jobs/${encodeURIComponent(id)}`;
    LocalClient.recordJob({ id, base, name: (file && file.name) || '', at: Date.now() });
    // A page going into the back-forward cache may come back: only a real
    // unload cancels the job.
    const onHide = (event) => {
      if (event && event.persisted) return;
      let sent = false;
      try {
        sent = navigator.sendBeacon(`${jobUrl}/cancel`);
      } catch (error) {
        sent = false;
      }
      if (sent) LocalClient.dropJob(id);
    };
    window.addEventListener('pagehide', onHide);
    try {
      let partialAsked = false;
      // A service that restarts is out of reach for a while: polls keep
      // going until it answers (a restarted one has forgotten the job) or
      // has been away for RESTART_GRACE_MS.
      let awaySince = null;
      for (;;) {
        await SttClientBase.sleep(LocalClient.POLL_MS, signal);
        let answer;
        try {
          answer = await fetch(jobUrl, { signal });
        } catch (error) {
          if (LocalClient.isAbort(error, signal)) throw SttClientBase.abortError();
          if (awaySince === null) awaySince = Date.now();
          if (Date.now() - awaySince >= LocalClient.RESTART_GRACE_MS) throw unreachable();
          continue;
        }
        awaySince = null;
        const job = await LocalClient.readJson(answer);
        if (answer.status === 404) {
          throw new Error(
            `${name} no longer knows this job (it restarted, or the job expired or was cancelled). Send the file again.`,
          );
        }
        if (!answer.ok) throw new Error(job.error || `${name} answered ${answer.status}`);
        if (job.status === 'error') throw new Error(job.error || `${name} could not transcribe the file.`);
        if (job.status === 'done') return job.result;
        progress(job.status === 'queued' ? LocalClient.QUEUED_STAGE : job.stage, job.progress);
        if (job.has_partial && !partialAsked) {
          partialAsked = true;
          try {
            const partial = await fetch(`${jobUrl}/partial`, { signal });
            if (partial.ok && o.onPartial) o.onPartial(await partial.json());
          } catch (error) {
            if (LocalClient.isAbort(error, signal)) throw SttClientBase.abortError();
          }
        }
      }
    } finally {
      window.removeEventListener('pagehide', onHide);
      LocalClient.dropJob(id);
      fetch(jobUrl, { method: 'DELETE', keepalive: true }).catch(() => {});
    }
  }

  static isAbort(error, signal) {
    return (error && error.name === 'AbortError') || !!(signal && signal.aborted);
  }

  // The answer's JSON object; anything unreadable counts as empty.
  static async readJson(response) {
    try {
      const value = JSON.parse(await response.text());
      return value && typeof value === 'object' ? value : {};
    } catch (error) {
      return {};
    }
  }

  // ---- the jobs list: sent and not yet collected, kept across pages ----

  static readJobs() {
    const list = Stored.readJson(LocalClient.JOBS_KEY);
    return Array.isArray(list) ? list.filter((r) => r && typeof r === 'object' && r.id && r.base) : [];
  }

  // Not kept, the list lives as long as this page.
  static writeJobs(list) {
    Stored.writeJson(LocalClient.JOBS_KEY, list);
  }

  static recordJob(record) {
    LocalClient.waiting.add(record.id);
    const list = LocalClient.readJobs().filter((r) => r.id !== record.id);
    list.push(record);
    LocalClient.writeJobs(list.slice(-LocalClient.MAX_JOBS));
  }

  static dropJob(id) {
    LocalClient.waiting.delete(id);
    const list = LocalClient.readJobs();
    const kept = list.filter((r) => r.id !== id);
    if (kept.length !== list.length) LocalClient.writeJobs(kept);
  }

  // Jobs this browser sent that nothing here waits for, with the service's
  // view of each; forgotten jobs are dropped, unreachable services skipped.
  static async leftBehind() {
    const found = [];
    for (const record of LocalClient.readJobs()) {
      if (LocalClient.waiting.has(record.id)) continue;
      let response;
      try {
        response = await fetch(`${record.base}/jobs/${encodeURIComponent(record.id)}`, {
          signal: LocalClient.timeLimit(3000),
        });
      } catch (error) {
        continue;
      }
      if (response.status === 404) {
        LocalClient.dropJob(record.id);
        continue;
      }
      const job = await LocalClient.readJson(response);
      found.push({ ...record, status: job.status, stage: job.stage, progress: job.progress });
    }
    return found;
  }

  static async cancelJob(record) {
    try {
      await fetch(`${record.base}/jobs/${encodeURIComponent(record.id)}`, { method: 'DELETE' });
    } catch (error) {
      // The service is gone; the record goes anyway.
    }
    LocalClient.dropJob(record.id);
  }

  static timeLimit(ms) {
    return typeof AbortSignal !== 'undefined' && typeof AbortSignal.timeout === 'function'
      ? AbortSignal.timeout(ms)
      : undefined;
  }
}

LocalClient.JOBS_KEY = 'harlowmere_engine_jobs';
LocalClient.MAX_JOBS = 200;
LocalClient.POLL_MS = 1000;
LocalClient.RESTART_GRACE_MS = 60000;
LocalClient.QUEUED_STAGE =
  'Waiting for the engine: it does one file at a time, and other files are ahead of this one';
LocalClient.waiting = new Set();

window.LOCAL_ENGINE_URL = LOCAL_ENGINE_URL;
// Longer than the engine gives a speaker worker that is still loading its
// model at the end (25 s from its start), or a silent one (10 s).
LocalClient.DONE_WAIT_MS = 30000;
window.LocalClient = LocalClient;
