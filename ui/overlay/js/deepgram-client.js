'use strict';

// Deepgram's live listen socket. A page cannot set headers on a WebSocket, so
// the key travels as the subprotocol list ["token", key].
class DeepgramClient extends SttClientBase {
  constructor(options) {
    const o = options || {};
    super(o);
    this.providerName = 'Deepgram';
    this.endpoint = o.endpoint || DeepgramClient.ENDPOINT;
    this.model = o.model || 'nova-3';
    this.apiBase = o.apiBase || DeepgramClient.API_BASE;
  }

  async prepare() {
    const query = new URLSearchParams({
      model: this.model,
      encoding: 'linear16',
      sample_rate: '16000',
      channels: '1',
      diarize: this.enableSpeakerDiarization ? 'true' : 'false',
      interim_results: 'true',
      smart_format: 'true',
      endpointing: '400',
      language: this.language || 'multi',
    });
    return { url: `${this.endpoint}?${query}`, protocols: ['token', String(this.apiKey).trim()] };
  }

  handleMessage(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (error) {
      return;
    }
    if (!message || typeof message !== 'object') return;
    if (message.type === 'Error' || (message.err_code !== undefined && message.err_code !== null)) {
      this.reportError(message.description || message.err_msg || 'Deepgram error');
      return;
    }
    if (message.type !== 'Results') return;
    const alternatives = message.channel && message.channel.alternatives;
    const alt = Array.isArray(alternatives) ? alternatives[0] : null;
    if (!alt) return;
    const words = Array.isArray(alt.words) ? alt.words : [];
    const transcript = String(alt.transcript || '').trim();
    if (message.is_final) {
      const runs = DeepgramClient.runs(words);
      if (!runs.length && transcript) runs.push({ speaker: this.currentSpeaker, text: transcript });
      runs.forEach((run, i) => this.pushFinal(run.speaker, run.text, i === runs.length - 1 && !!message.speech_final));
      if (!runs.length && message.speech_final) this.flush();
    } else if (transcript) {
      const last = words[words.length - 1];
      this.showInterim(last ? DeepgramClient.speakerOf(last) : this.currentSpeaker, transcript);
    }
  }

  sendEnd() {
    this.ws.send(JSON.stringify({ type: 'CloseStream' }));
  }

  // Whole file: one upload of the raw file, the transcript in the answer.
  async transcribeFile(file, { onProgress = null, signal = null } = {}) {
    const key = String(this.apiKey || '').trim();
    if (!key) throw new Error(this.missingKeyMessage());
    const query = new URLSearchParams({ model: this.model, smart_format: 'true', punctuate: 'true', utterances: 'true' });
    if (this.language) query.set('language', this.language);
    else query.set('detect_language', 'true');
    if (this.enableSpeakerDiarization) query.set('diarize_model', 'latest');
    const headers = { Authorization: `Token ${key}`, 'Content-Type': file.type || 'application/octet-stream' };
    const send = () => {
      SttClientBase.tell(onProgress, 'Uploading the file', 0);
      return this.sendWithProgress({
        url: `${this.apiBase}/listen?${query}`,
        headers,
        body: file,
        signal,
        onUploadProgress: SttClientBase.uploadProgress(onProgress),
      });
    };
    let reply = await send();
    // An older account may not know the newer option.
    if (reply.status === 400 && query.has('diarize_model') && /diariz/i.test(reply.text)) {
      query.delete('diarize_model');
      query.set('diarize', 'true');
      reply = await send();
    }
    SttClientBase.tell(onProgress, 'Transcribing');
    return DeepgramClient.fileResult(this.readReply(reply));
  }

  static fileResult(answer) {
    const results = (answer && answer.results) || {};
    const speakerOf = (u) => (typeof u.speaker === 'number' ? String(u.speaker + 1) : '1');
    const lines = [];
    for (const u of Array.isArray(results.utterances) ? results.utterances : []) {
      const text = String(u.transcript || '').trim();
      if (text) lines.push({ speaker: speakerOf(u), text, start: Number(u.start) || 0, end: Number(u.end) || 0 });
    }
    const metadata = (answer && answer.metadata) || {};
    const known = typeof metadata.duration === 'number' ? metadata.duration : null;
    if (!lines.length) {
      const channel = Array.isArray(results.channels) ? results.channels[0] : null;
      const alt = channel && Array.isArray(channel.alternatives) ? channel.alternatives[0] : null;
      const text = String((alt && alt.transcript) || '').trim();
      if (text) lines.push({ speaker: '1', text, start: 0, end: known ?? 0 });
    }
    return { duration: known ?? (lines.length ? lines[lines.length - 1].end : 0), lines };
  }

  static speakerOf(word) {
    return typeof word.speaker === 'number' ? String(word.speaker + 1) : '1';
  }

  // Words split into runs of one speaker.
  static runs(words) {
    const runs = [];
    for (const word of words) {
      const text = String(word.punctuated_word || word.word || '').trim();
      if (!text) continue;
      const speaker = DeepgramClient.speakerOf(word);
      const last = runs[runs.length - 1];
      if (last && last.speaker === speaker) last.text += ` ${text}`;
      else runs.push({ speaker, text });
    }
    return runs;
  }
}

DeepgramClient.ENDPOINT = 'wss://api.deepgram.com/v1/listen';
// Fixed so that no other script can send the key elsewhere; tests pass `apiBase`.
Object.defineProperty(DeepgramClient, 'API_BASE', { value: 'https://api.deepgram.com/v1', enumerable: true });

window.DeepgramClient = DeepgramClient;
