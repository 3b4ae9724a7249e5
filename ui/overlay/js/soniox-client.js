'use strict';

// Soniox's real-time socket: one JSON config frame, then raw audio; the
// service answers with tokens, final or not, each with an optional speaker.
class SonioxClient extends SttClientBase {
  constructor(options) {
    const o = options || {};
    super(o);
    this.endpoint = o.endpoint || SonioxClient.ENDPOINT;
    this.model = o.model || 'stt-rt-v5';
    this.enableEndpointDetection = o.enableEndpointDetection !== false;
    this.apiBase = o.apiBase || SonioxClient.API_BASE;
    this.providerName = 'Soniox';
    this.held = [];
    this.finalTokens = 0;
  }

  async prepare() {
    this.held = [];
    this.finalTokens = 0;
    return { url: this.endpoint };
  }

  // The key goes in the first frame, and audio may follow it at once.
  socketOpened(ready) {
    const config = {
      api_key: String(this.apiKey).trim(),
      model: this.model,
      audio_format: 'pcm_s16le',
      sample_rate: 16000,
      num_channels: 1,
      enable_speaker_diarization: this.enableSpeakerDiarization,
      enable_endpoint_detection: this.enableEndpointDetection,
    };
    if (this.language) config.language_hints = [this.language];
    this.ws.send(JSON.stringify(config));
    ready();
  }

  openFailedMessage() {
    return 'Could not connect to Soniox (code 0).';
  }

  socketErrorMessage() {
    return 'WebSocket connection error with Soniox API.';
  }

  describeClose(code, reason) {
    if (reason) return `Soniox closed the connection (${code}): ${reason}`;
    return `Could not connect to Soniox (code ${code}). Check the network connection, then press Start again.`;
  }

  // The key travels after the open, so a close before it is the network or
  // the service, never the key.
  async describeFailedStart(url, code, reason) {
    if (code === 1006 && !reason && (await SttClientBase.reachable(url)) === false) return SttClientBase.unreachable('Soniox');
    return this.describeClose(code, reason);
  }

  handleMessage(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (error) {
      console.warn('Soniox sent a message that is not JSON.');
      return;
    }
    if (!message || typeof message !== 'object') return;
    if (message.error || message.error_code || message.error_message) {
      this.reportError(
        new Error(
          message.error_message || message.error || `Soniox Error (Code ${message.error_code}): ${message.error_type}`,
        ),
      );
      return;
    }
    if (!Array.isArray(message.tokens) || !message.tokens.length) return;
    let provisional = '';
    let provisionalSpeaker = null;
    for (const token of message.tokens) {
      const said = String(token.text ?? '');
      const speaker =
        token.speaker !== undefined && token.speaker !== null ? String(token.speaker) : this.currentSpeaker;
      if (said.startsWith('<') && said.endsWith('>')) {
        if (said === '<end>' || said === '<fin>') this.flush();
        continue;
      }
      if (token.is_final) {
        this.finalTokens += 1;
        if (this.held.length && speaker !== this.currentSpeaker) this.flush();
        this.currentSpeaker = speaker;
        this.held.push({
          text: said,
          confidence: typeof token.confidence === 'number' ? token.confidence : 0.95,
          at: Date.now(),
        });
        if (this.onSpeakerChange) this.onSpeakerChange(speaker);
        if (/[.?!]\s*$/.test(said)) this.flush();
      } else {
        provisional += said;
        provisionalSpeaker = speaker;
      }
    }
    const heldText = this.held.map((t) => t.text).join('');
    const shown = (provisional && provisionalSpeaker !== this.currentSpeaker ? provisional : heldText + provisional).trim();
    if (shown && this.onInterim) this.onInterim(provisional ? provisionalSpeaker : this.currentSpeaker, shown);
    this.confirmedWords = this.finalTokens;
    if (this.onStatsUpdate) this.onStatsUpdate({ tokensCount: this.finalTokens, activeSpeaker: this.currentSpeaker });
  }

  flush() {
    const held = this.held;
    this.held = [];
    const said = held
      .map((t) => t.text)
      .join('')
      .trim();
    if (!said) return;
    const confidence = held.reduce((sum, t) => sum + t.confidence, 0) / held.length;
    if (this.onUtterance) this.onUtterance(this.currentSpeaker, said, new Date(), confidence);
  }

  // Forces endpointing on all audio so far.
  finalize() {
    if (this.ws && this.ws.readyState === 1) this.ws.send(JSON.stringify({ type: 'finalize' }));
  }

  sendEnd() {
    this.finalize();
  }

  // Whole file: upload, create a job with the file model, poll, read the
  // tokens. The job and the file are deleted whatever happens.
  async transcribeFile(file, { onProgress = null, signal = null } = {}) {
    const key = String(this.apiKey || '').trim();
    if (!key) throw new Error('Soniox API key is missing. Please enter your API key.');
    const headers = { Authorization: `Bearer ${key}` };
    const hints = SonioxClient.HTTP_HINTS;
    let fileId = null;
    let jobId = null;
    try {
      const form = new FormData();
      form.append('file', file, file.name);
      SttClientBase.tell(onProgress, 'Uploading the file', 0);
      const uploaded = this.readReply(
        await this.sendWithProgress({
          url: `${this.apiBase}/files`,
          headers,
          body: form,
          signal,
          onUploadProgress: SttClientBase.uploadProgress(onProgress),
        }),
        hints,
      );
      fileId = uploaded.id || null;
      if (!fileId) throw new Error('Soniox did not accept the file.');
      SttClientBase.tell(onProgress, 'Transcribing');
      const request = { model: SonioxClient.FILE_MODEL, file_id: fileId, enable_speaker_diarization: this.enableSpeakerDiarization };
      if (this.language) request.language_hints = [this.language];
      const job = await this.jsonRequest(`${this.apiBase}/transcriptions`, {
        method: 'POST',
        headers: { ...headers, 'Content-Type': 'application/json' },
        body: JSON.stringify(request),
        signal,
        hints,
      });
      jobId = job.id || null;
      if (!jobId) throw new Error('Soniox did not start a transcription.');
      const jobUrl = `${this.apiBase}/transcriptions/${encodeURIComponent(jobId)}`;
      await SttClientBase.poll(
        async () => {
          const state = await this.jsonRequest(jobUrl, { headers, signal, hints });
          if (state.status === 'error') {
            throw new Error(
              `Soniox could not transcribe the file: ${state.error_message || state.error_type || 'unknown error'}`,
            );
          }
          return state.status === 'completed' ? true : undefined;
        },
        { every: SonioxClient.POLL_MS, signal, onProgress },
      );
      const transcript = await this.jsonRequest(`${jobUrl}/transcript`, { headers, signal, hints });
      return SonioxClient.fileResult(transcript.tokens);
    } finally {
      const leftovers = [];
      if (jobId) leftovers.push(`${this.apiBase}/transcriptions/${encodeURIComponent(jobId)}`);
      if (fileId) leftovers.push(`${this.apiBase}/files/${encodeURIComponent(fileId)}`);
      this.discard(leftovers, headers);
    }
  }

  // Tokens into lines: texts concatenated as they come, a new line at each
  // change of speaker and after each sentence; markers such as <end> skipped.
  static fileResult(tokens) {
    const lines = [];
    let line = null;
    let duration = 0;
    const close = () => {
      const text = line ? line.text.trim() : '';
      if (text) lines.push({ speaker: line.speaker, text, start: line.start, end: line.end });
      line = null;
    };
    for (const token of Array.isArray(tokens) ? tokens : []) {
      const text = String(token.text ?? '');
      if (text.startsWith('<') && text.endsWith('>')) continue;
      const speaker = token.speaker !== undefined && token.speaker !== null && token.speaker !== '' ? String(token.speaker) : '1';
      const start = typeof token.start_ms === 'number' ? token.start_ms / 1000 : null;
      const end = typeof token.end_ms === 'number' ? token.end_ms / 1000 : null;
      if (end !== null) duration = end;
      if (line && line.speaker !== speaker) close();
      if (!line) line = { speaker, text: '', start: start ?? end ?? 0, end: end ?? start ?? 0 };
      line.text += text;
      if (end !== null) line.end = end;
      if (/[.?!]\s*$/.test(text)) close();
    }
    close();
    return { duration, lines };
  }
}

SonioxClient.ENDPOINT = 'wss://stt-rt.soniox.com/transcribe-websocket';
// Fixed so that no other script can send the key elsewhere; tests pass `apiBase`.
Object.defineProperty(SonioxClient, 'API_BASE', { value: 'https://api.soniox.com/v1', enumerable: true });
SonioxClient.FILE_MODEL = 'stt-async-v5';
SonioxClient.POLL_MS = 1500;
// Only a refused key gets a hint.
SonioxClient.HTTP_HINTS = { 403: '', 413: '', 429: '' };

window.SonioxClient = SonioxClient;
