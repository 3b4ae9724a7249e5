'use strict';

// The common streaming speech client: one WebSocket session at a time, audio
// in as 16 kHz mono 16-bit chunks, words out as interims and held finals.
// Subclasses supply four steps: prepare() -> {url, protocols}; socketOpened
// (ready), which sends any setup frame and calls ready() when audio may start;
// handleMessage(text, ready); sendEnd(). Optional: canSendAudio() and
// audioSent(). Speakers are decimal strings counted from "1".
class SttClientBase {
  constructor(options) {
    const o = options || {};
    this.apiKey = o.apiKey || '';
    this.language = o.language || '';
    this.enableSpeakerDiarization = o.enableSpeakerDiarization !== false;
    this.providerName = 'STT';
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
    this.pending = null;
    this.startAbort = null;
  }

  setApiKey(key) {
    this.apiKey = key || '';
  }

  setLanguage(language) {
    this.language = language || '';
  }

  // ---- steps for subclasses ----

  async prepare() {
    throw new Error(`${this.providerName} has no address to connect to.`);
  }

  socketOpened(ready) {
    ready();
  }

  handleMessage() {}

  sendEnd() {
    this.close();
  }

  canSendAudio() {
    return true;
  }

  audioSent() {}

  missingKeyMessage() {
    return `${this.providerName} API key is missing. Please enter your API key.`;
  }

  // When the browser will not even make the socket.
  openFailedMessage() {
    return `Could not open a connection to ${this.providerName}.`;
  }

  // A socket error once the stream runs (before, the close says more).
  socketErrorMessage() {
    return `WebSocket connection error with ${this.providerName}.`;
  }

  // A close once the stream ran; the client has already let go of the socket.
  closedAfterStart() {}

  describeClose(code, reason) {
    if (reason) return `${this.providerName} connection closed (${code}): ${reason}`;
    return `Could not connect to ${this.providerName} (code ${code}). Check your API key.`;
  }

  // Whether a refused start asks the server apart (cloud services); a
  // client that words its own refusals says no.
  get probesRefusals() {
    return true;
  }

  // A socket refused before it opened closes with 1006 and no reason, be it
  // the network or the provider refusing the key: a plain request to the
  // same server tells the two apart.
  async describeFailedStart(url, code, reason) {
    if (code === 1006 && !reason) {
      const reachable = await SttClientBase.reachable(url);
      if (reachable === false) return SttClientBase.unreachable(this.providerName);
      if (reachable === true) return `${this.providerName} refused the connection (code 1006). Check your API key.`;
    }
    return this.describeClose(code, reason);
  }

  // ---- the common surface ----

  // Refuses a missing key with its sentence, then ends the last session and
  // forgets its words: what every client's connect starts with.
  beginConnect() {
    if (!String(this.apiKey || '').trim()) {
      const error = new Error(this.missingKeyMessage());
      this.reportError(error);
      throw error;
    }
    this.close();
    this.confirmedWords = 0;
    this.pending = null;
  }

  async connect() {
    this.beginConnect();
    const attempt = {};
    this.startAbort = attempt;
    let target;
    try {
      target = await this.prepare();
    } catch (error) {
      this.reportError(error);
      throw error;
    }
    if (this.startAbort !== attempt) throw SttClientBase.abortError();
    return new Promise((resolve, reject) => {
      let ws;
      try {
        ws = target.protocols ? new WebSocket(target.url, target.protocols) : new WebSocket(target.url);
      } catch (cause) {
        // The browser's own text may hold the address, and with it a key.
        const error = new Error(this.openFailedMessage());
        this.reportError(error);
        reject(error);
        return;
      }
      ws.binaryType = 'arraybuffer';
      this.ws = ws;
      let isReady = false;
      attempt.reject = (error) => {
        if (!isReady) reject(error);
      };
      const ready = () => {
        if (isReady || this.ws !== ws) return;
        isReady = true;
        this.isConnected = true;
        this.isStreaming = true;
        if (this.onOpen) this.onOpen();
        resolve();
      };
      ws.onopen = () => {
        if (this.ws === ws) this.socketOpened(ready);
      };
      ws.onmessage = (event) => {
        if (this.ws !== ws) return;
        this.messageCount += 1;
        this.lastMessageAt = Date.now();
        if (typeof event.data === 'string') this.handleMessage(event.data, ready);
      };
      ws.onerror = () => {
        console.error(`${this.providerName}: WebSocket error`);
        if (isReady && this.ws === ws) this.reportError(this.socketErrorMessage());
      };
      ws.onclose = (event) => {
        if (this.ws !== ws) return;
        this.clearCloseTimer();
        this.ws = null;
        this.isConnected = false;
        this.isStreaming = false;
        this.flush();
        if (!isReady) {
          const fail = (text) => {
            const error = new Error(text);
            this.reportError(error);
            reject(error);
          };
          if (event.code === 1006 && !event.reason && this.probesRefusals) this.describeFailedStart(target.url, event.code, event.reason).then(fail);
          else fail(this.describeClose(event.code, event.reason));
        } else {
          this.closedAfterStart(event.code, event.reason);
        }
        if (this.onClose) this.onClose(event.code, event.reason);
      };
    });
  }

  sendAudio(chunk) {
    const ws = this.ws;
    if (!ws || ws.readyState !== 1 || !this.canSendAudio()) return;
    try {
      ws.send(chunk);
      this.audioSent();
    } catch (error) {
      console.warn(`${this.providerName}: could not send audio`, error && error.message);
    }
  }

  finish() {
    SttClientBase.finishSocket(this, () => this.sendEnd());
  }

  close() {
    this.clearCloseTimer();
    this.flush();
    const attempt = this.startAbort;
    this.startAbort = null;
    const ws = this.ws;
    this.ws = null;
    this.isConnected = false;
    this.isStreaming = false;
    if (attempt && attempt.reject) attempt.reject(SttClientBase.abortError());
    if (ws) SttClientBase.releaseSocket(this, ws);
  }

  clearCloseTimer() {
    if (this.closeTimer) clearTimeout(this.closeTimer);
    this.closeTimer = null;
  }

  // ---- helpers for subclasses ----

  reportError(error) {
    const e = error instanceof Error || (error && error.name) ? error : new Error(String(error));
    if (this.onError) this.onError(e);
  }

  setSpeaker(speaker) {
    const s = String(speaker);
    if (s === this.currentSpeaker) return;
    this.currentSpeaker = s;
    if (this.onSpeakerChange) this.onSpeakerChange(s);
  }

  // Final text is held until a sentence ends, the speaker changes or the turn
  // ends, so a caption holds whole sentences.
  pushFinal(speaker, text, endOfTurn) {
    const t = String(text ?? '').trim();
    if (!t) {
      if (endOfTurn) this.flush();
      return;
    }
    const s = String(speaker ?? this.currentSpeaker);
    this.setSpeaker(s);
    if (this.pending && this.pending.speaker !== s) this.flush();
    if (this.pending) this.pending.text += ` ${t}`;
    else this.pending = { speaker: s, text: t };
    this.confirmedWords += t.split(/\s+/).length;
    if (endOfTurn || SttClientBase.endsSentence(t)) this.flush();
    else this.showInterim(s, '');
  }

  showInterim(speaker, text) {
    const s = String(speaker ?? this.currentSpeaker);
    const parts = [];
    if (this.pending && this.pending.speaker === s) parts.push(this.pending.text);
    const t = String(text ?? '').trim();
    if (t) parts.push(t);
    if (!parts.length) return;
    this.setSpeaker(s);
    if (this.onInterim) this.onInterim(s, parts.join(' '));
  }

  flush() {
    const held = this.pending;
    if (!held) return;
    this.pending = null;
    if (this.onUtterance) this.onUtterance(held.speaker, held.text, new Date(), 0.95);
    if (this.onStatsUpdate) this.onStatsUpdate({ tokensCount: this.confirmedWords, activeSpeaker: held.speaker });
  }

  // ---- whole-file helpers ----

  // The request object behind sendWithProgress; tests replace it.
  makeRequest() {
    return new XMLHttpRequest();
  }

  // One request with upload progress (fetch cannot report it). Resolves with
  // {status, text}; rejects on a network failure or a cancel.
  sendWithProgress({ method = 'POST', url, headers = {}, body = null, signal = null, onUploadProgress = null }) {
    return new Promise((resolve, reject) => {
      if (signal && signal.aborted) {
        reject(SttClientBase.abortError());
        return;
      }
      const request = this.makeRequest();
      const onAbort = () => {
        try {
          request.abort();
        } catch (error) {
          // Already finished.
        }
        reject(SttClientBase.abortError());
      };
      const done = () => {
        if (signal) signal.removeEventListener('abort', onAbort);
      };
      request.open(method, url);
      for (const [name, value] of Object.entries(headers)) request.setRequestHeader(name, value);
      if (onUploadProgress && request.upload) {
        request.upload.onprogress = (event) => {
          if (event.lengthComputable && event.total > 0) onUploadProgress(event.loaded / event.total);
        };
      }
      request.onload = () => {
        done();
        resolve({ status: request.status, text: request.responseText || '' });
      };
      request.onerror = () => {
        done();
        reject(new Error(`Could not reach ${this.providerName}. Check the connection and the API key.`));
      };
      request.onabort = () => {
        done();
        reject(SttClientBase.abortError());
      };
      if (signal) signal.addEventListener('abort', onAbort);
      request.send(body);
    });
  }

  describeHttpFailure(status, text, hints) {
    const allHints = { ...SttClientBase.HTTP_HINTS, ...(hints || {}) };
    let detail = String(text ?? '').slice(0, 300);
    let parsed = null;
    try {
      parsed = JSON.parse(text);
    } catch (error) {
      parsed = null;
    }
    if (parsed && typeof parsed === 'object') {
      for (const key of ['err_msg', 'error', 'detail', 'message', 'reason']) {
        if (parsed[key] === undefined || parsed[key] === null) continue;
        detail = typeof parsed[key] === 'string' ? parsed[key] : JSON.stringify(parsed[key]);
        break;
      }
    }
    if (detail.trim().startsWith('<')) {
      const title = /<title[^>]*>([^<]*)<\/title>/i.exec(String(text));
      detail = title && title[1].trim() ? title[1].trim() : 'the service refused the request';
    }
    return new Error(`${this.providerName} ${status}${allHints[status] || ''}: ${detail.slice(0, 200)}`);
  }

  async jsonRequest(url, { method = 'GET', headers, body, signal, hints } = {}) {
    let response;
    try {
      response = await fetch(url, { method, headers, body, signal });
    } catch (error) {
      if (error && error.name === 'AbortError') throw SttClientBase.abortError();
      throw new Error(`Could not reach ${this.providerName}. Check the connection and the API key.`);
    }
    return this.readReply({ status: response.status, text: await response.text() }, hints);
  }

  // A reply ({status, text}) as JSON: a failed status is the described
  // error, an empty answer an empty object.
  readReply({ status, text }, hints) {
    if (status < 200 || status > 299) throw this.describeHttpFailure(status, text, hints);
    if (!String(text).trim()) return {};
    try {
      return JSON.parse(text);
    } catch (error) {
      throw new Error(`${this.providerName} sent a reply this page could not read.`);
    }
  }

  // DELETEs sent one after the other, each allowed to outlive the page;
  // failures are ignored (they only leave the provider's account untidy).
  discard(urls, headers) {
    let chain = Promise.resolve();
    for (const url of urls) {
      chain = chain.then(() => fetch(url, { method: 'DELETE', headers, keepalive: true })).catch(() => {});
    }
    return chain;
  }

  // Reports a progress stage when the caller asked for them.
  static tell(onProgress, stage, progress = null) {
    if (onProgress) onProgress({ stage, progress });
  }

  // An upload-progress callback: "Uploading the file" with the fraction sent,
  // then `next` (with no fraction) once all of it is sent.
  static uploadProgress(onProgress, next = 'Transcribing') {
    return (fraction) => {
      if (fraction < 1) SttClientBase.tell(onProgress, 'Uploading the file', fraction);
      else SttClientBase.tell(onProgress, next);
    };
  }

  // Sleeps `every` ms, then asks check(); repeats until it answers anything
  // but undefined. The services give no percentage, so the stage counts the
  // seconds since polling began.
  static async poll(check, { every, signal = null, onProgress = null }) {
    const began = Date.now();
    for (;;) {
      SttClientBase.tell(onProgress, `Transcribing (${Math.round((Date.now() - began) / 1000)}s)`);
      await SttClientBase.sleep(every, signal);
      const outcome = await check();
      if (outcome !== undefined) return outcome;
    }
  }

  static sleep(ms, signal) {
    return new Promise((resolve, reject) => {
      if (signal && signal.aborted) {
        reject(SttClientBase.abortError());
        return;
      }
      const onAbort = () => {
        clearTimeout(timer);
        reject(SttClientBase.abortError());
      };
      const timer = setTimeout(() => {
        if (signal) signal.removeEventListener('abort', onAbort);
        resolve();
      }, ms);
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
    });
  }

  // Words ({speaker, text, start, end, attachToPrevious?, endsSentence?}) into
  // lines ({speaker, text, start, end}).
  static linesFromWords(words) {
    const lines = [];
    let line = null;
    const close = () => {
      if (line && line.text.trim()) lines.push({ speaker: line.speaker, text: line.text.trim(), start: line.start, end: line.end });
      line = null;
    };
    for (const word of words || []) {
      const text = String(word.text ?? '').trim();
      if (!text) continue;
      const speaker = String(word.speaker ?? '1');
      const attach = word.attachToPrevious === true;
      if (line && !attach && (line.speaker !== speaker || line.text.length > SttClientBase.MAX_LINE)) close();
      if (!line) line = { speaker, text: '', start: Number(word.start) || 0, end: Number(word.start) || 0 };
      line.text = !line.text ? text : attach ? line.text + text : `${line.text} ${text}`;
      if (typeof word.end === 'number' && Number.isFinite(word.end)) line.end = word.end;
      if (/[.?!]$/.test(text) && word.endsSentence !== false) close();
    }
    close();
    return lines;
  }

  // A ".", "?" or "!" followed only by closing quotes, apostrophes, brackets
  // or parentheses.
  static endsSentence(text) {
    return /[.?!]["'\u2019\u201d\u00bb)\]}]*$/.test(String(text).trim());
  }

  // True when the server behind a socket address answers a plain request,
  // false when the network does not reach it, null when this page cannot ask.
  static async reachable(url, ms = 5000) {
    let origin;
    try {
      const u = new URL(url);
      origin = `${u.protocol === 'wss:' ? 'https:' : u.protocol === 'ws:' ? 'http:' : u.protocol}//${u.host}/`;
    } catch (_) {
      return null;
    }
    if (typeof fetch !== 'function') return null;
    const abort = typeof AbortController === 'function' ? new AbortController() : null;
    const timer = abort ? setTimeout(() => abort.abort(), ms) : null;
    try {
      await fetch(origin, { mode: 'no-cors', cache: 'no-store', signal: abort ? abort.signal : undefined });
      return true;
    } catch (_) {
      return false;
    } finally {
      clearTimeout(timer);
    }
  }

  static unreachable(providerName) {
    return `Could not reach ${providerName}: the network did not answer, so the key was not checked. Check this computer's network connection (or a firewall or proxy in the way), then press Start again.`;
  }

  static abortError() {
    return new DOMException('Cancelled', 'AbortError');
  }

  // The end of a stream, shared by every socket client (`ws`, `close`,
  // `closeTimer`, `clearCloseTimer`): send the end with `sendEnd`, then close
  // once the service has answered or after `afterMs` (CLOSE_AFTER_MS) at the
  // latest. A socket that is not open, or an end that cannot be sent, closes
  // at once.
  static finishSocket(client, sendEnd, afterMs = SttClientBase.CLOSE_AFTER_MS) {
    const ws = client.ws;
    if (!ws || ws.readyState !== 1) {
      client.close();
      return;
    }
    try {
      sendEnd();
    } catch (error) {
      client.close();
      return;
    }
    client.clearCloseTimer();
    if (client.ws === ws) {
      client.closeTimer = setTimeout(() => {
        if (client.ws === ws) client.close();
      }, afterMs);
    }
  }

  // Lets go of a socket the client no longer holds: none of its events reach
  // the client but its close, reported once as a normal end.
  static releaseSocket(client, ws) {
    ws.onopen = null;
    ws.onmessage = null;
    ws.onerror = null;
    ws.onclose = () => {
      if (client.onClose) client.onClose(1000, '');
    };
    if (ws.readyState === 0 || ws.readyState === 1) {
      try {
        ws.close();
      } catch (error) {
        // Already closing: its close event still reports.
      }
    }
  }
}

SttClientBase.CLOSE_AFTER_MS = 4000;
SttClientBase.MAX_LINE = 400;
SttClientBase.HTTP_HINTS = {
  401: ' (check the API key)',
  403: ' (the key is not allowed to do this)',
  413: ' (the file is too large)',
  429: ' (too many requests, try again shortly)',
};

window.SttClientBase = SttClientBase;
