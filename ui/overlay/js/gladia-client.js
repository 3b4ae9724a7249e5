'use strict';

// Gladia's live API: a session is opened over HTTP and the answer gives a
// one-off socket address. Gladia labels no speakers live: everything is "1".
class GladiaClient extends SttClientBase {
  constructor(options) {
    const o = options || {};
    super(o);
    this.providerName = 'Gladia';
    this.initUrl = o.initUrl || GladiaClient.INIT_URL;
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

  sendEnd() {
    this.ws.send(JSON.stringify({ type: 'stop_recording' }));
  }
}

GladiaClient.INIT_URL = 'https://api.gladia.io/v2/live';

window.GladiaClient = GladiaClient;
