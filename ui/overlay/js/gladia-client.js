'use strict';

// Gladia's live API: a session is opened over HTTP and the answer gives a
// one-off socket address. Gladia labels no speakers live: everything is "1".
class GladiaClient extends SttClientBase {
  constructor(options) {
    const o = options || {};
    super(o);
    this.providerName = 'Gladia';
    this.initUrl = o.initUrl || GladiaClient.INIT_URL;
    this.apiBase = o.apiBase || GladiaClient.API_BASE;
  }

  async prepare() {
    const languageConfig = this.language
      ? { languages: [this.language], code_switching: false }
      : { languages: [], code_switching: true };
    let response;
    try {
      response = await fetch(this.initUrl, {
        method: 'POST',
        headers: { 'x-gladia-key': String(this.apiKey).trim(), 'Content-Type': 'application/json' },
        body: JSON.stringify({
          encoding: 'wav/pcm',
          sample_rate: 16000,
          bit_depth: 16,
          channels: 1,
          language_config: languageConfig,
          messages_config: { receive_partial_transcripts: true },
        }),
      });
    } catch (error) {
      throw new Error('Could not reach Gladia to start a session (network or browser block).');
    }
    if (response.status === 401 || response.status === 403) throw new Error('Gladia rejected the API key.');
    if (!response.ok) throw new Error(`Gladia session request failed (${response.status}).`);
    let answer = null;
    try {
      answer = await response.json();
    } catch (error) {
      answer = null;
    }
    if (!answer || typeof answer.url !== 'string' || !answer.url) throw new Error('Gladia did not return a session URL.');
    return { url: answer.url };
  }

  handleMessage(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (error) {
      return;
    }
    if (!message || typeof message !== 'object') return;
    const data = message.data || {};
    if (message.type === 'error') {
      this.reportError(data.message || 'Gladia error');
      return;
    }
    if (message.type !== 'transcript' || !data.utterance) return;
    const said = String(data.utterance.text || '').trim();
    if (!said) return;
    if (data.is_final) this.pushFinal('1', said, false);
    else this.showInterim('1', said);
  }

  // Whole file: upload, start a job on the uploaded audio, poll until the
  // answer holds the result. The job is deleted whatever happens.
  async transcribeFile(file, { onProgress = null, signal = null } = {}) {
    const key = String(this.apiKey || '').trim();
    if (!key) throw new Error(this.missingKeyMessage());
    const headers = { 'x-gladia-key': key };
    const form = new FormData();
    form.append('audio', file, file.name);
    SttClientBase.tell(onProgress, 'Uploading the file', 0);
    const uploaded = this.readReply(
      await this.sendWithProgress({
        url: `${this.apiBase}/upload`,
        headers,
        body: form,
        signal,
        onUploadProgress: SttClientBase.uploadProgress(onProgress, 'Preparing'),
      }),
    );
    if (!uploaded.audio_url) throw new Error('Gladia did not accept the file.');
    SttClientBase.tell(onProgress, 'Preparing');
    const request = { audio_url: uploaded.audio_url, diarization: this.enableSpeakerDiarization };
    if (this.language) request.language_config = { languages: [this.language], code_switching: false };
    const job = await this.jsonRequest(`${this.apiBase}/pre-recorded`, {
      method: 'POST',
      headers: { ...headers, 'Content-Type': 'application/json' },
      body: JSON.stringify(request),
      signal,
    });
    if (!job.id) throw new Error('Gladia did not start a job.');
    const jobUrl = `${this.apiBase}/pre-recorded/${encodeURIComponent(job.id)}`;
    try {
      const done = await SttClientBase.poll(
        async () => {
          const answer = await this.jsonRequest(jobUrl, { headers, signal });
          if (answer.status === 'error') {
            const detail = answer.error_code ?? (answer.error && answer.error.message) ?? 'unknown error';
            throw new Error(`Gladia could not transcribe the file: ${detail}`);
          }
          return answer.status === 'done' ? answer : undefined;
        },
        { every: GladiaClient.POLL_MS, signal, onProgress },
      );
      return GladiaClient.fileResult(done.result);
    } finally {
      this.discard([jobUrl], headers);
    }
  }

  static fileResult(result) {
    const r = result || {};
    const transcription = r.transcription || {};
    const speakerOf = (u) => (typeof u.speaker === 'number' ? String(u.speaker + 1) : '1');
    const lines = [];
    for (const u of Array.isArray(transcription.utterances) ? transcription.utterances : []) {
      const text = String(u.text || '').trim();
      if (text) lines.push({ speaker: speakerOf(u), text, start: Number(u.start) || 0, end: Number(u.end) || 0 });
    }
    const known = r.metadata && typeof r.metadata.audio_duration === 'number' ? r.metadata.audio_duration : null;
    const full = String(transcription.full_transcript || '').trim();
    if (!lines.length && full) lines.push({ speaker: '1', text: full, start: 0, end: known ?? 0 });
    return { duration: known ?? (lines.length ? lines[lines.length - 1].end : 0), lines };
  }

  sendEnd() {
    this.ws.send(JSON.stringify({ type: 'stop_recording' }));
  }
}

GladiaClient.INIT_URL = 'https://api.gladia.io/v2/live';
// Fixed so that no other script can send the key elsewhere; tests pass `apiBase`.
Object.defineProperty(GladiaClient, 'API_BASE', { value: 'https://api.gladia.io/v2', enumerable: true });
GladiaClient.POLL_MS = 2000;

window.GladiaClient = GladiaClient;
