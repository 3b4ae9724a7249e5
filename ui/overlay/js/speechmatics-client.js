'use strict';

// Speechmatics' EU real-time socket. The key is first exchanged for a
// short-lived token made for browser use; audio waits for "RecognitionStarted".
class SpeechmaticsClient extends SttClientBase {
  constructor(options) {
    const o = options || {};
    super(o);
    this.providerName = 'Speechmatics';
    this.endpoint = o.endpoint || SpeechmaticsClient.ENDPOINT;
    this.tokenUrl = o.tokenUrl || SpeechmaticsClient.TOKEN_URL;
    this.operatingPoint = o.operatingPoint || 'enhanced';
    this.apiBase = o.apiBase || SpeechmaticsClient.API_BASE;
    this.seqNo = 0;
    this.started = false;
  }

  async prepare() {
    let response;
    try {
      response = await fetch(this.tokenUrl, {
        method: 'POST',
        headers: { Authorization: `Bearer ${String(this.apiKey).trim()}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ ttl: 3600 }),
      });
    } catch (error) {
      throw new Error('Could not reach Speechmatics to create a session token (network or browser block).');
    }
    if (response.status === 401 || response.status === 403) throw new Error('Speechmatics rejected the API key.');
    if (!response.ok) throw new Error(`Speechmatics token request failed (${response.status}).`);
    let answer = null;
    try {
      answer = await response.json();
    } catch (error) {
      answer = null;
    }
    const token = answer && answer.key_value;
    if (!token || typeof token !== 'string') throw new Error('Speechmatics did not return a session token.');
    return { url: `${this.endpoint}?jwt=${encodeURIComponent(token)}` };
  }

  socketOpened() {
    this.seqNo = 0;
    this.started = false;
    const config = {
      language: this.language || 'en',
      operating_point: this.operatingPoint,
      max_delay: 1.0,
      enable_partials: true,
    };
    if (this.enableSpeakerDiarization) config.diarization = 'speaker';
    this.ws.send(
      JSON.stringify({
        message: 'StartRecognition',
        audio_format: { type: 'raw', encoding: 'pcm_s16le', sample_rate: 16000 },
        transcription_config: config,
      }),
    );
  }

  canSendAudio() {
    return this.started;
  }

  audioSent() {
    this.seqNo += 1;
  }

  handleMessage(text, ready) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (error) {
      return;
    }
    if (!message || typeof message !== 'object') return;
    switch (message.message) {
      case 'RecognitionStarted':
        this.started = true;
        ready();
        break;
      case 'AddPartialTranscript': {
        const runs = this.runs(message.results);
        const last = runs[runs.length - 1];
        if (last) this.showInterim(last.speaker, last.text);
        break;
      }
      case 'AddTranscript':
        for (const run of this.runs(message.results)) this.pushFinal(run.speaker, run.text, false);
        break;
      case 'EndOfTranscript':
        this.flush();
        this.close();
        break;
      case 'Error':
        this.reportError(message.reason || message.type || 'Speechmatics error');
        break;
      default:
        break;
    }
  }

  sendEnd() {
    this.ws.send(JSON.stringify({ message: 'EndOfStream', last_seq_no: this.seqNo }));
  }

  // Whole file: a batch job made with the upload, polled, its transcript
  // read as words. The job is deleted whatever happens.
  async transcribeFile(file, { onProgress = null, signal = null } = {}) {
    const key = String(this.apiKey || '').trim();
    if (!key) throw new Error(this.missingKeyMessage());
    const headers = { Authorization: `Bearer ${key}` };
    const config = { language: this.language || 'en', operating_point: 'enhanced' };
    if (this.enableSpeakerDiarization) config.diarization = 'speaker';
    const form = new FormData();
    form.append('config', JSON.stringify({ type: 'transcription', transcription_config: config }));
    form.append('data_file', file, file.name);
    SttClientBase.tell(onProgress, 'Uploading the file', 0);
    const job = this.readReply(
      await this.sendWithProgress({
        url: `${this.apiBase}/jobs`,
        headers,
        body: form,
        signal,
        onUploadProgress: SttClientBase.uploadProgress(onProgress),
      }),
    );
    if (!job.id) throw new Error('Speechmatics did not start a job.');
    const jobUrl = `${this.apiBase}/jobs/${encodeURIComponent(job.id)}`;
    try {
      SttClientBase.tell(onProgress, 'Transcribing');
      await SttClientBase.poll(
        async () => {
          const answer = await this.jsonRequest(jobUrl, { headers, signal });
          const state = answer.job || answer;
          if (state.status === 'rejected') {
            const first = Array.isArray(state.errors) ? state.errors.find((e) => e && e.message) : null;
            throw new Error(`Speechmatics rejected the file: ${first ? first.message : 'unknown reason'}`);
          }
          if (state.status === 'deleted' || state.status === 'expired') {
            throw new Error(`The Speechmatics job ended early (${state.status}).`);
          }
          return state.status === 'done' ? true : undefined;
        },
        { every: SpeechmaticsClient.POLL_MS, signal, onProgress },
      );
      const transcript = await this.jsonRequest(`${jobUrl}/transcript?format=json-v2`, { headers, signal });
      return SpeechmaticsClient.fileResult(transcript.results);
    } finally {
      this.discard([jobUrl], headers);
    }
  }

  static fileResult(results) {
    const words = [];
    for (const result of Array.isArray(results) ? results : []) {
      const alt = result && Array.isArray(result.alternatives) ? result.alternatives[0] : null;
      if (!alt || typeof alt.content !== 'string' || !alt.content) continue;
      const digits = String(alt.speaker || '').replace(/\D/g, '');
      const punctuation = result.type === 'punctuation';
      words.push({
        speaker: digits || '1',
        text: alt.content,
        start: result.start_time,
        end: result.end_time,
        attachToPrevious: punctuation && result.attaches_to !== 'next',
        endsSentence: !punctuation || !!result.is_eos || /[.?!]/.test(alt.content),
      });
    }
    const lines = SttClientBase.linesFromWords(words);
    return { duration: lines.length ? lines[lines.length - 1].end : 0, lines };
  }

  // Results into runs of one speaker; "UU" (unknown) keeps the speaker before.
  runs(results) {
    const runs = [];
    let speaker = this.currentSpeaker;
    for (const result of Array.isArray(results) ? results : []) {
      const alt = result && Array.isArray(result.alternatives) ? result.alternatives[0] : null;
      if (!alt || typeof alt.content !== 'string' || !alt.content) continue;
      if (alt.speaker && alt.speaker !== 'UU') {
        const digits = String(alt.speaker).replace(/\D/g, '');
        if (digits) speaker = digits;
      }
      const last = runs[runs.length - 1];
      if (last && last.speaker === speaker) {
        last.text += result.type === 'punctuation' ? alt.content : ` ${alt.content}`;
      } else {
        runs.push({ speaker, text: alt.content });
      }
    }
    return runs;
  }
}

SpeechmaticsClient.ENDPOINT = 'wss://eu2.rt.speechmatics.com/v2';
SpeechmaticsClient.TOKEN_URL = 'https://mp.speechmatics.com/v1/api_keys?type=rt';
// Fixed so that no other script can send the key elsewhere; tests pass `apiBase`.
Object.defineProperty(SpeechmaticsClient, 'API_BASE', { value: 'https://eu1.asr.api.speechmatics.com/v2', enumerable: true });
SpeechmaticsClient.POLL_MS = 2000;

window.SpeechmaticsClient = SpeechmaticsClient;
