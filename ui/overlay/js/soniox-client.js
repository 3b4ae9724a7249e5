'use strict';

// Soniox's real-time socket: one JSON config frame, then raw audio; the
// service answers with tokens, final or not, each with an optional speaker.
class SonioxClient {
  constructor(options) {
    const o = options || {};
    this.apiKey = o.apiKey || '';
    this.language = o.language || '';
    this.enableSpeakerDiarization = o.enableSpeakerDiarization !== false;
    this.endpoint = o.endpoint || SonioxClient.ENDPOINT;
    this.model = o.model || 'stt-rt-v5';
    this.enableEndpointDetection = o.enableEndpointDetection !== false;
    this.providerName = 'Soniox';
    this.ws = null;
    this.isConnected = false;
    this.isStreaming = false;
    this.closeTimer = null;
    this.onOpen = null;
    this.onClose = null;
    this.onError = null;
    this.onInterim = null;
    this.onUtterance = null;
    this.onSpeakerChange = null;
    this.onStatsUpdate = null;
    this.currentSpeaker = '1';
    this.confirmedWords = 0;
    this.messageCount = 0;
    this.lastMessageAt = 0;
    this.held = [];
    this.finalTokens = 0;
    this.startReject = null;
  }

  setApiKey(key) {
    this.apiKey = key || '';
  }

  setLanguage(language) {
    this.language = language || '';
  }

  connect() {
    const key = String(this.apiKey || '').trim();
    if (!key) {
      const error = new Error('Soniox API key is missing. Please enter your API key.');
      this.report(error);
      return Promise.reject(error);
    }
    this.close();
    this.held = [];
    this.finalTokens = 0;
    return new Promise((resolve, reject) => {
      let ws;
      try {
        ws = new WebSocket(this.endpoint);
      } catch (cause) {
        const error = new Error('Could not connect to Soniox (code 0).');
        this.report(error);
        reject(error);
        return;
      }
      ws.binaryType = 'arraybuffer';
      this.ws = ws;
      let opened = false;
      this.startReject = (error) => {
        if (!opened) reject(error);
      };
      ws.onopen = () => {
        if (this.ws !== ws) return;
        const config = {
          api_key: key,
          model: this.model,
          audio_format: 'pcm_s16le',
          sample_rate: 16000,
          num_channels: 1,
          enable_speaker_diarization: this.enableSpeakerDiarization,
          enable_endpoint_detection: this.enableEndpointDetection,
        };
        if (this.language) config.language_hints = [this.language];
        ws.send(JSON.stringify(config));
        opened = true;
        this.isConnected = true;
        this.isStreaming = true;
        if (this.onOpen) this.onOpen();
        resolve();
      };
      ws.onmessage = (event) => {
        if (this.ws !== ws) return;
        this.messageCount += 1;
        this.lastMessageAt = Date.now();
        if (typeof event.data === 'string') this.handleMessage(event.data);
      };
      ws.onerror = () => {
        if (this.ws === ws) this.report(new Error('WebSocket connection error with Soniox API.'));
      };
      ws.onclose = (event) => {
        if (this.ws !== ws) return;
        this.clearCloseTimer();
        this.ws = null;
        this.isConnected = false;
        this.isStreaming = false;
        this.flushHeld();
        if (!opened) {
          const error = new Error(
            event.reason
              ? `Soniox closed the connection (${event.code}): ${event.reason}`
              : `Could not connect to Soniox (code ${event.code}).`,
          );
          this.report(error);
          reject(error);
        }
        if (this.onClose) this.onClose(event.code, event.reason);
      };
    });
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
      this.report(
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
        if (said === '<end>' || said === '<fin>') this.flushHeld();
        continue;
      }
      if (token.is_final) {
        this.finalTokens += 1;
        if (this.held.length && speaker !== this.currentSpeaker) this.flushHeld();
        this.currentSpeaker = speaker;
        this.held.push({
          text: said,
          confidence: typeof token.confidence === 'number' ? token.confidence : 0.95,
          at: Date.now(),
        });
        if (this.onSpeakerChange) this.onSpeakerChange(speaker);
        if (/[.?!]\s*$/.test(said)) this.flushHeld();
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

  flushHeld() {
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

  sendAudio(chunk) {
    const ws = this.ws;
    if (!ws || ws.readyState !== 1) return;
    try {
      ws.send(chunk);
    } catch (error) {
      console.warn('Soniox: could not send audio', error && error.message);
    }
  }

  // Forces endpointing on all audio so far.
  finalize() {
    if (this.ws && this.ws.readyState === 1) this.ws.send(JSON.stringify({ type: 'finalize' }));
  }

  finish() {
    const ws = this.ws;
    if (!ws || ws.readyState !== 1) {
      this.close();
      return;
    }
    try {
      this.finalize();
    } catch (error) {
      this.close();
      return;
    }
    this.clearCloseTimer();
    this.closeTimer = setTimeout(() => {
      if (this.ws === ws) this.close();
    }, 4000);
  }

  close() {
    this.clearCloseTimer();
    this.flushHeld();
    const reject = this.startReject;
    this.startReject = null;
    const ws = this.ws;
    this.ws = null;
    this.isConnected = false;
    this.isStreaming = false;
    if (reject) reject(new DOMException('Cancelled', 'AbortError'));
    if (!ws) return;
    ws.onopen = null;
    ws.onmessage = null;
    ws.onerror = null;
    ws.onclose = () => {
      if (this.onClose) this.onClose(1000, '');
    };
    if (ws.readyState === 0 || ws.readyState === 1) {
      try {
        ws.close();
      } catch (error) {
        // Already closing.
      }
    }
  }

  clearCloseTimer() {
    if (this.closeTimer) clearTimeout(this.closeTimer);
    this.closeTimer = null;
  }

  report(error) {
    if (this.onError) this.onError(error);
  }
}

SonioxClient.ENDPOINT = 'wss://stt-rt.soniox.com/transcribe-websocket';

window.SonioxClient = SonioxClient;
