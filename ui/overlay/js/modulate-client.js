'use strict';

// Modulate's streaming speech-to-text. The raw audio format and the key go in
// the socket address's query, so that address is never shown or logged.
// Partials carry the whole utterance so far and may rewrite it; smoothing
// shows only words two partials agree on and holds the speaker steady.
class ModulateClient extends SttClientBase {
  constructor(options) {
    const o = options || {};
    super(o);
    this.endpoint = o.endpoint || ModulateClient.ENDPOINT;
    this.englishEndpoint = o.englishEndpoint || ModulateClient.ENGLISH_ENDPOINT;
    this.batchEndpoint = o.batchEndpoint || ModulateClient.BATCH_ENDPOINT;
    this.liveModel = o.liveModel === 'english-fast' ? 'english-fast' : 'multilingual';
    this.smoothing = o.smoothing !== false;
    this.providerName = 'Modulate';
    this.onDebug = null;
    this.streamStartedAt = 0;
    this.streamGapMs = 0;
    this.resetSmoothing();
  }

  get englishFast() {
    return this.liveModel === 'english-fast';
  }

  socketAddress(key) {
    const query = new URLSearchParams({
      api_key: key,
      audio_format: 's16le',
      sample_rate: '16000',
      num_channels: '1',
    });
    if (this.englishFast) {
      query.set('endpointing', 'true');
      query.set('diarize', this.enableSpeakerDiarization ? 'true' : 'false');
    } else {
      query.set('speaker_diarization', this.enableSpeakerDiarization ? 'true' : 'false');
      query.set('partial_results', 'true');
      if (this.language) query.set('language', this.language);
    }
    return `${this.englishFast ? this.englishEndpoint : this.endpoint}?${query}`;
  }

  async prepare() {
    this.resetSmoothing();
    return { url: this.socketAddress(String(this.apiKey).trim()) };
  }

  socketOpened(ready) {
    this.streamStartedAt = Date.now();
    this.streamGapMs = 0;
    ready();
  }

  openFailedMessage() {
    return 'Could not connect to Modulate. Check your API key.';
  }

  socketErrorMessage() {
    return 'WebSocket connection error with Modulate API.';
  }

  // A browser sees only 1006 before the open, so nothing is worth asking
  // apart; the service's own codes come after it and are described whenever
  // they come.
  get probesRefusals() {
    return false;
  }

  closedAfterStart(code, reason) {
    if (ModulateClient.describedCode(code)) this.reportError(new Error(this.describeClose(code, reason)));
  }

  static describedCode(code) {
    return [1003, 1013, 4001, 4002, 4029, 4030, 4031].includes(code);
  }

  describeClose(code, reason) {
    if (reason) return `Modulate connection closed (${code}): ${reason}`;
    const fast = this.englishFast;
    switch (code) {
      case 1003:
        return fast
          ? 'Modulate rejected a setting, or speaker labels are not enabled for this key. Turn off speaker labels in Settings, or use the multilingual model.'
          : 'Modulate rejected a parameter (language, format or diarization value).';
      case 1013:
        return fast
          ? 'Modulate is at capacity (connections with speaker labels have a lower limit). Try again, or turn off speaker labels.'
          : 'Modulate refused the connection: concurrency limit reached.';
      case 4001:
        return 'Modulate did not accept the API key.';
      case 4002:
        return 'Modulate received container bytes for a raw PCM stream.';
      case 4029:
        return 'Modulate says there are not enough credits.';
      case 4030:
        return 'Modulate refused the connection: too many at once on this account.';
      case 4031:
        return 'Modulate says the monthly usage limit has been reached.';
      default:
        return `Could not connect to Modulate (code ${code}). Check your API key.`;
    }
  }

  // The service's speaker label as our numbering, or null when it gave none.
  speakerLabel(raw) {
    if (raw === undefined || raw === null || raw === '') return null;
    if (this.englishFast && Number.isFinite(Number(raw))) return String(Number(raw) + 1);
    return String(raw);
  }

  handleMessage(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (error) {
      console.warn('Modulate sent a message that is not JSON.');
      return;
    }
    if (!message || typeof message !== 'object') return;
    switch (message.type) {
      case 'partial_utterance':
        this.handlePartial(message.partial_utterance || message.utterance || {});
        break;
      case 'utterance':
        this.handleUtterance(message.utterance || {});
        break;
      case 'done':
        this.close();
        break;
      case 'error':
        this.reportError(new Error(message.error || 'Modulate error'));
        break;
      default:
        break;
    }
  }

  resetSmoothing() {
    this.previousWords = null;
    this.previousAt = 0;
    this.shownCount = 0;
    this.steadySpeaker = null;
    this.challenger = null;
    this.challengerCount = 0;
  }

  static plainWord(word) {
    return String(word)
      .toLowerCase()
      .replace(/[^\p{L}\p{N}'\u2019]/gu, '');
  }

  // How many leading words two lists share.
  static agree(a, b) {
    let n = 0;
    while (n < a.length && n < b.length && ModulateClient.plainWord(a[n]) === ModulateClient.plainWord(b[n])) n += 1;
    return n;
  }

  handlePartial(partial) {
    const said = String(partial.text || '').trim();
    const label = this.speakerLabel(partial.speaker);
    if (!this.smoothing) {
      if (said && this.onInterim) this.onInterim(label, said);
      return;
    }
    const words = said ? said.split(/\s+/) : [];
    const now = Date.now();
    if (this.previousWords) {
      const n = ModulateClient.agree(this.previousWords, words);
      const fresh = n < 2 && n < this.previousWords.length && n < words.length;
      if (now - this.previousAt > 2500 || fresh) this.resetSmoothing();
    }
    if (label !== null) {
      if (this.steadySpeaker === null || label === this.steadySpeaker) {
        this.steadySpeaker = this.steadySpeaker ?? label;
        this.challenger = null;
        this.challengerCount = 0;
      } else if (label === this.challenger) {
        this.challengerCount += 1;
        if (this.challengerCount >= 2) {
          this.steadySpeaker = label;
          this.challenger = null;
          this.challengerCount = 0;
        }
      } else {
        this.challenger = label;
        this.challengerCount = 1;
      }
    }
    const speaker = label === null ? null : this.steadySpeaker;
    const agreed = this.previousWords ? ModulateClient.agree(this.previousWords, words) : 0;
    if (agreed > this.shownCount) {
      this.shownCount = agreed;
      if (this.onInterim) this.onInterim(speaker, words.slice(0, agreed).join(' '));
    } else if (this.onDebug) {
      this.onDebug({ kind: 'HELD', speaker: this.steadySpeaker, label, text: said });
    }
    this.previousWords = words;
    this.previousAt = now;
  }

  handleUtterance(utterance) {
    const said = String(utterance.text || '').trim();
    if (!said) return;
    const label = this.speakerLabel(utterance.speaker);
    const speaker = label === null ? this.currentSpeaker : label;
    this.resetSmoothing();
    if (speaker !== this.currentSpeaker) {
      this.currentSpeaker = speaker;
      if (this.onSpeakerChange) this.onSpeakerChange(speaker);
    }
    this.confirmedWords += said.split(/\s+/).length;
    const timed = typeof utterance.start_ms === 'number' && typeof utterance.duration_ms === 'number';
    const atMs = timed
      ? this.streamStartedAt + this.streamGapMs + utterance.start_ms + utterance.duration_ms
      : null;
    if (this.onUtterance) {
      this.onUtterance(speaker, said, timed ? new Date(atMs) : new Date(), 0.95, {
        atMs,
        startMs: utterance.start_ms,
        durationMs: utterance.duration_ms,
        purity: utterance.speaker_purity,
        nSpeakers: utterance.n_speakers,
        capped: utterance.speakers_capped,
        rawSpeaker: utterance.speaker,
      });
    }
    if (this.onStatsUpdate) this.onStatsUpdate({ tokensCount: this.confirmedWords, activeSpeaker: this.currentSpeaker });
  }

  // An empty text frame asks Modulate for what it still holds and "done".
  sendEnd() {
    this.ws.send('');
  }

  // Whole file: one upload to the batch endpoint, the transcript in the answer.
  async transcribeFile(file, { onProgress = null, signal = null } = {}) {
    const key = String(this.apiKey || '').trim();
    if (!key) throw new Error('Modulate API key is missing. Please enter your API key.');
    if (file.size > ModulateClient.MAX_FILE_BYTES) {
      const mb = Math.round(file.size / (1024 * 1024));
      throw new Error(
        `Modulate accepts files up to 100 MB; "${file.name}" is ${mb} MB. Use a shorter or smaller recording (an mp3 or m4a is much smaller than a video).`,
      );
    }
    const form = new FormData();
    form.append('upload_file', file, file.name);
    form.append('speaker_diarization', this.enableSpeakerDiarization ? 'true' : 'false');
    SttClientBase.tell(onProgress, 'Uploading the file', 0);
    let reply;
    try {
      reply = await this.sendWithProgress({
        url: this.batchEndpoint,
        headers: { 'X-API-Key': key },
        body: form,
        signal,
        onUploadProgress: SttClientBase.uploadProgress(onProgress),
      });
    } catch (error) {
      if (error && error.name === 'AbortError') throw error;
      throw new Error(
        'Could not reach Modulate. Check the connection, and that the API key is for the Modulate Platform speech-to-text API.',
      );
    }
    SttClientBase.tell(onProgress, 'Transcribing');
    if (reply.status < 200 || reply.status > 299) {
      throw this.describeHttpFailure(reply.status, ModulateClient.failureDetail(reply.text), ModulateClient.HTTP_HINTS);
    }
    return ModulateClient.fileResult(this.readReply(reply));
  }

  // The detail of a refusal: the JSON answer's `detail` or `message`, else the text.
  static failureDetail(text) {
    try {
      const answer = JSON.parse(text);
      const detail = answer && (answer.detail ?? answer.message);
      if (detail !== undefined && detail !== null) return typeof detail === 'string' ? detail : JSON.stringify(detail);
    } catch (error) {
      // Not JSON: the text itself.
    }
    return String(text ?? '');
  }

  static fileResult(answer) {
    const a = answer || {};
    const lines = [];
    for (const u of Array.isArray(a.utterances) ? a.utterances : []) {
      const text = String(u.text || '').trim();
      if (!text) continue;
      const start = (Number(u.start_ms) || 0) / 1000;
      const speaker = u.speaker !== undefined && u.speaker !== null && u.speaker !== '' ? String(u.speaker) : '1';
      lines.push({ speaker, text, start, end: start + (Number(u.duration_ms) || 0) / 1000 });
    }
    const known = typeof a.duration_ms === 'number' ? a.duration_ms / 1000 : null;
    const plainText = String(a.text || '').trim();
    if (!lines.length && plainText) lines.push({ speaker: '1', text: plainText, start: 0, end: known ?? 0 });
    return { duration: known ?? (lines.length ? lines[lines.length - 1].end : 0), lines };
  }
}

ModulateClient.ENDPOINT = 'wss://modulate-developer-apis.com/api/velma-2-stt-streaming';
ModulateClient.ENGLISH_ENDPOINT = 'wss://modulate-developer-apis.com/api/velma-2-stt-streaming-english-v2';
// Fixed so that no other script can send the key elsewhere; tests pass `batchEndpoint`.
Object.defineProperty(ModulateClient, 'BATCH_ENDPOINT', {
  value: 'https://modulate-developer-apis.com/api/velma-2-stt-batch',
  enumerable: true,
});
// The batch endpoint answers 413 above this size.
ModulateClient.MAX_FILE_BYTES = 104857600;
ModulateClient.HTTP_HINTS = {
  400: ' (the file may be empty or not audio)',
  403: '',
  413: ' (the file is over 100 MB)',
  429: '',
};

window.ModulateClient = ModulateClient;
