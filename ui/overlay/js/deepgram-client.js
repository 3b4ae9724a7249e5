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

window.DeepgramClient = DeepgramClient;
