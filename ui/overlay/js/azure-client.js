'use strict';

// Azure Speech through Microsoft's Speech SDK (the global `SpeechSDK`, loaded
// from the page's own assets on first use). The SDK's conversation
// transcriber labels speakers as it goes; the page's audio is pushed into it,
// so the SDK never opens the microphone itself.
class AzureSpeechClient extends SttClientBase {
  constructor(options) {
    const o = options || {};
    super(o);
    this.providerName = 'Azure Speech';
    this.keyTerms = [];
    this.transcriber = null;
    this.pushStream = null;
    this.speakerMap = new Map();
    this.startFail = null;
  }

  static region() {
    return String(Stored.read(AzureSpeechClient.REGION_KEY) || '').trim();
  }

  // Not kept, the region lasts for this page only.
  static saveRegion(value) {
    Stored.write(AzureSpeechClient.REGION_KEY, String(value || '').trim());
  }

  // {endpoint: "wss://host[:port]/stt/speech/universal/v2", base} for a
  // resource endpoint, {region, base} for a region, else null.
  static address(value) {
    const typed = String(value || '').trim();
    const endpoint = /^https:\/\/([A-Za-z0-9.-]+)(:\d{1,5})?\/?$/.exec(typed);
    if (endpoint) {
      const host = endpoint[1] + (endpoint[2] || '');
      return { endpoint: `wss://${host}/stt/speech/universal/v2`, base: `https://${host}` };
    }
    if (/^[A-Za-z0-9]{3,30}$/.test(typed)) {
      const region = typed.toLowerCase();
      return { region, base: `https://${region}.api.cognitive.microsoft.com` };
    }
    return null;
  }

  static locale(language) {
    const l = String(language || '').trim();
    if (!l || l.toLowerCase() === 'auto') return '';
    if (/^[a-z]{2,3}-[A-Za-z]{2,4}$/.test(l)) return l;
    return AzureSpeechClient.LOCALES[l.toLowerCase()] || '';
  }

  // Loads the SDK once; a failed load is forgotten so the next connect tries again.
  static loadSdk() {
    if (window.SpeechSDK) return Promise.resolve(window.SpeechSDK);
    if (!AzureSpeechClient.loading) {
      AzureSpeechClient.loading = new Promise((resolve, reject) => {
        const script = document.createElement('script');
        script.src = AzureSpeechClient.SDK_PATH;
        script.onload = () => {
          if (window.SpeechSDK) resolve(window.SpeechSDK);
          else reject(new Error("Microsoft's Speech SDK did not load."));
        };
        script.onerror = () => {
          script.remove();
          reject(new Error("Could not load Microsoft's Speech SDK (js/vendor/azure-speech). Reload the page and try again."));
        };
        document.head.appendChild(script);
      });
      AzureSpeechClient.loading.catch(() => {
        AzureSpeechClient.loading = null;
      });
    }
    return AzureSpeechClient.loading;
  }

  missingKeyMessage() {
    return 'Azure Speech API key is missing. Please enter your API key.';
  }

  mapSpeaker(id) {
    const s = String(id || '').trim();
    if (!s || s.toLowerCase() === 'unknown') return this.currentSpeaker;
    if (!this.speakerMap.has(s)) this.speakerMap.set(s, String(this.speakerMap.size + 1));
    return this.speakerMap.get(s);
  }

  describeCancellation(sdk, code, details) {
    const names = (sdk && sdk.CancellationErrorCode) || {};
    const name = typeof code === 'number' ? names[code] || '' : String(code || '');
    // The SDK's details may quote the socket address, which carries the key.
    const d = String(details || '')
      .replace(/\b(?:wss?|https?):\/\/\S+/gi, '')
      .trim();
    const address = AzureSpeechClient.region() || 'not set';
    if (name === 'AuthenticationFailure' || /401|authenticat|unauthori/i.test(d)) {
      return `Azure Speech did not accept the key (401). Check the key, and that the region or endpoint (${address}) is the resource it belongs to.`;
    }
    if (name === 'Forbidden' || /403/.test(d)) {
      return `Azure Speech refused (403): the key is not allowed to do this, or the region does not match it. ${d}`.trim();
    }
    if (name === 'TooManyRequests' || /429|quota|too many/i.test(d)) {
      return `Azure Speech refused: too many requests or the quota is used up (429). ${d}`.trim();
    }
    if (name === 'BadRequestParameters') {
      return `Azure Speech did not accept the settings: ${d || 'check the language and the region or endpoint'}.`;
    }
    if (name === 'ConnectionFailure' || /1006|unable to contact|connection/i.test(d)) {
      return `Could not connect to Azure Speech (code 1006). The key may have been refused (a browser is not told which), or the region or endpoint (${address}) is not the key's, or the network is blocking it.`;
    }
    return `Azure Speech stopped: ${d || 'no reason given'}`;
  }

  // The SDK's transcriber for `key` at `address`, fed by a push stream of
  // 16 kHz mono PCM, with the key terms as its phrase list.
  makeTranscriber(sdk, key, address) {
    const config = address.endpoint
      ? sdk.SpeechConfig.fromEndpoint(new URL(address.endpoint), key)
      : sdk.SpeechConfig.fromSubscription(key, address.region);
    const locale = AzureSpeechClient.locale(this.language);
    config.speechRecognitionLanguage = locale || 'en-US';
    if (this.enableSpeakerDiarization) {
      config.setProperty(sdk.PropertyId.SpeechServiceResponse_DiarizeIntermediateResults, 'true');
    }
    const pushStream = sdk.AudioInputStream.createPushStream(sdk.AudioStreamFormat.getWaveFormatPCM(16000, 16, 1));
    const audioConfig = sdk.AudioConfig.fromStreamInput(pushStream);
    const transcriber =
      !locale && sdk.AutoDetectSourceLanguageConfig && sdk.ConversationTranscriber.FromConfig
        ? sdk.ConversationTranscriber.FromConfig(
            config,
            sdk.AutoDetectSourceLanguageConfig.fromLanguages(AzureSpeechClient.DETECT),
            audioConfig,
          )
        : new sdk.ConversationTranscriber(config, audioConfig);
    const terms = (this.keyTerms || [])
      .map((t) => String(t).trim())
      .filter(Boolean)
      .slice(0, 500);
    if (terms.length) {
      try {
        const phrases = sdk.PhraseListGrammar.fromRecognizer(transcriber);
        for (const term of terms) phrases.addPhrase(term);
      } catch (error) {
        console.warn('Azure Speech: the phrase list was not accepted.');
      }
    }
    return { transcriber, pushStream };
  }

  async connect() {
    this.beginConnect();
    const key = String(this.apiKey).trim();
    this.currentSpeaker = '1';
    this.speakerMap = new Map();
    const address = AzureSpeechClient.address(AzureSpeechClient.region());
    if (!address) {
      const error = new Error(AzureSpeechClient.ADDRESS_MISSING);
      this.reportError(error);
      throw error;
    }
    let sdk;
    try {
      sdk = await AzureSpeechClient.loadSdk();
    } catch (error) {
      this.reportError(error);
      throw error;
    }
    const { transcriber, pushStream } = this.makeTranscriber(sdk, key, address);
    this.transcriber = transcriber;
    this.pushStream = pushStream;
    return this.startTranscribing(sdk, transcriber);
  }

  // Starts `transcriber` and settles when it is connected, or fails; its
  // events go to this client while it is still the current one.
  startTranscribing(sdk, transcriber) {
    return new Promise((resolve, reject) => {
      let isReady = false;
      const current = () => this.transcriber === transcriber;
      const fail = (message) => {
        if (!current()) return;
        const error = new Error(message);
        this.startFail = null;
        this.close();
        this.reportError(error);
        if (!isReady) reject(error);
      };
      this.startFail = (error) => {
        if (!isReady) reject(error);
      };
      const connection = sdk.Connection.fromRecognizer(transcriber);
      connection.connected = () => {
        if (!current() || isReady) return;
        isReady = true;
        this.isConnected = true;
        this.isStreaming = true;
        if (this.onOpen) this.onOpen();
        resolve();
      };
      connection.disconnected = () => {
        if (!current()) return;
        this.isConnected = false;
        this.isStreaming = false;
        this.flush();
        if (isReady && this.onClose) this.onClose(1006, 'Azure Speech disconnected');
      };
      transcriber.transcribing = (sender, event) => {
        if (!current()) return;
        this.countReply();
        const result = event && event.result;
        if (result && result.text) this.showInterim(this.mapSpeaker(result.speakerId), result.text);
      };
      transcriber.transcribed = (sender, event) => {
        if (!current()) return;
        this.countReply();
        const result = event && event.result;
        if (result && result.reason === sdk.ResultReason.RecognizedSpeech) {
          this.pushFinal(this.mapSpeaker(result.speakerId), result.text, true);
        }
      };
      transcriber.canceled = (sender, event) => {
        if (!current() || !event || event.reason !== sdk.CancellationReason.Error) return;
        fail(this.describeCancellation(sdk, event.errorCode, event.errorDetails));
      };
      transcriber.sessionStopped = () => {
        if (current()) this.flush();
      };
      transcriber.startTranscribingAsync(
        () => {},
        (error) => fail(this.describeCancellation(sdk, undefined, String(error))),
      );
    });
  }

  // Whole file through fast transcription: one upload, the phrases in the answer.
  async transcribeFile(file, { onProgress = null, signal = null } = {}) {
    const key = String(this.apiKey || '').trim();
    if (!key) throw new Error('Azure Speech key is missing. Please enter your key.');
    const address = AzureSpeechClient.address(AzureSpeechClient.region());
    if (!address) throw new Error(AzureSpeechClient.ADDRESS_MISSING);
    const definition = {};
    const locale = AzureSpeechClient.locale(this.language);
    if (locale) definition.locales = [locale];
    if (this.enableSpeakerDiarization) definition.diarization = { enabled: true, maxSpeakers: 10 };
    const phrases = (this.keyTerms || [])
      .map((t) => String(t).trim())
      .filter(Boolean)
      .slice(0, 200);
    if (phrases.length) definition.phraseList = { phrases };
    const send = (version, withPhrases) => {
      const sent = { ...definition };
      if (!withPhrases) delete sent.phraseList;
      const form = new FormData();
      form.append('audio', file, file.name);
      form.append('definition', JSON.stringify(sent));
      SttClientBase.tell(onProgress, 'Uploading the file', 0);
      return this.sendWithProgress({
        url: `${address.base}/speechtotext/transcriptions:transcribe?api-version=${version}`,
        headers: { 'Ocp-Apim-Subscription-Key': key },
        body: form,
        signal,
        onUploadProgress: SttClientBase.uploadProgress(onProgress),
      });
    };
    let reply = await send(AzureSpeechClient.FILE_API_VERSION, true);
    // An older resource does not know the newer version (nor phrase lists).
    if ((reply.status === 400 || reply.status === 404) && /api-?version|not supported|unsupported/i.test(reply.text)) {
      reply = await send(AzureSpeechClient.OLDER_FILE_API_VERSION, false);
    }
    SttClientBase.tell(onProgress, 'Transcribing');
    if (reply.status < 200 || reply.status > 299) {
      throw this.describeHttpFailure(reply.status, AzureSpeechClient.failureDetail(reply.text), AzureSpeechClient.HTTP_HINTS);
    }
    return AzureSpeechClient.fileResult(this.readReply(reply));
  }

  // The detail of a refusal: the JSON answer's `error.message` or `message`, else the text.
  static failureDetail(text) {
    try {
      const answer = JSON.parse(text);
      const detail = answer && ((answer.error && answer.error.message) ?? answer.message);
      if (typeof detail === 'string' && detail) return detail;
    } catch (error) {
      // Not JSON: the text itself.
    }
    return String(text ?? '');
  }

  static fileResult(answer) {
    const a = answer || {};
    const numbers = new Map();
    const lines = [];
    for (const p of Array.isArray(a.phrases) ? a.phrases : []) {
      const text = String(p.text || '').trim();
      if (!text) continue;
      if (!numbers.has(p.speaker)) numbers.set(p.speaker, String(numbers.size + 1));
      const offset = Number(p.offsetMilliseconds) || 0;
      lines.push({
        speaker: numbers.get(p.speaker),
        text,
        start: offset / 1000,
        end: (offset + (Number(p.durationMilliseconds) || 0)) / 1000,
      });
    }
    const known = typeof a.durationMilliseconds === 'number' ? a.durationMilliseconds / 1000 : null;
    if (!lines.length) {
      const combined = (Array.isArray(a.combinedPhrases) ? a.combinedPhrases : [])
        .map((p) => String((p && p.text) || '').trim())
        .filter(Boolean)
        .join(' ');
      if (combined) lines.push({ speaker: '1', text: combined, start: 0, end: known ?? 0 });
    }
    return { duration: known ?? (lines.length ? lines[lines.length - 1].end : 0), lines };
  }

  countReply() {
    this.messageCount += 1;
    this.lastMessageAt = Date.now();
  }

  isOpen() {
    return !!this.transcriber;
  }

  sendAudio(chunk) {
    if (!this.isStreaming || !this.pushStream) return;
    try {
      this.pushStream.write(chunk);
    } catch (error) {
      console.warn('Azure Speech: could not send audio', error && error.message);
    }
  }

  finish() {
    const transcriber = this.transcriber;
    if (!transcriber) {
      this.close();
      return;
    }
    try {
      if (this.pushStream) this.pushStream.close();
    } catch (error) {
      // Closed already.
    }
    this.isStreaming = false;
    this.clearCloseTimer();
    this.closeTimer = setTimeout(() => {
      if (this.transcriber === transcriber) this.close();
    }, SttClientBase.CLOSE_AFTER_MS);
    const done = () => {
      if (this.transcriber === transcriber) this.close();
    };
    try {
      transcriber.stopTranscribingAsync(done, done);
    } catch (error) {
      done();
    }
  }

  close() {
    this.clearCloseTimer();
    this.flush();
    const fail = this.startFail;
    this.startFail = null;
    if (fail) fail(SttClientBase.abortError());
    const transcriber = this.transcriber;
    const pushStream = this.pushStream;
    const wasConnected = this.isConnected;
    this.transcriber = null;
    this.pushStream = null;
    this.isConnected = false;
    this.isStreaming = false;
    try {
      if (pushStream) pushStream.close();
    } catch (error) {
      // Closed already.
    }
    try {
      if (transcriber) transcriber.close();
    } catch (error) {
      // Closed already.
    }
    if (wasConnected && this.onClose) this.onClose(1000, '');
  }
}

AzureSpeechClient.REGION_KEY = 'harlowmere_azure_region';
AzureSpeechClient.ADDRESS_MISSING =
  'Fill in "Azure region or endpoint" in Settings, under the key: a region such as westeurope, or your resource endpoint such as https://my-resource.cognitiveservices.azure.com.';
AzureSpeechClient.FILE_API_VERSION = '2025-10-15';
AzureSpeechClient.OLDER_FILE_API_VERSION = '2024-11-15';
AzureSpeechClient.HTTP_HINTS = {
  401: ' (check the key, and that the region or endpoint is the one the key belongs to)',
  403: ' (the key is not allowed here, or the region does not match it)',
  404: ' (check the region or endpoint)',
};
AzureSpeechClient.SDK_PATH = 'js/vendor/azure-speech/speech-sdk-1.52.0.min.js';
AzureSpeechClient.DETECT = ['en-US', 'es-ES', 'fr-FR', 'de-DE'];
AzureSpeechClient.LOCALES = {
  en: 'en-US',
  es: 'es-ES',
  fr: 'fr-FR',
  de: 'de-DE',
  it: 'it-IT',
  pt: 'pt-BR',
  nl: 'nl-NL',
  sv: 'sv-SE',
  da: 'da-DK',
  no: 'nb-NO',
  nb: 'nb-NO',
  fi: 'fi-FI',
  pl: 'pl-PL',
  ru: 'ru-RU',
  tr: 'tr-TR',
  ja: 'ja-JP',
  ko: 'ko-KR',
  zh: 'zh-CN',
  hi: 'hi-IN',
  ar: 'ar-SA',
  cs: 'cs-CZ',
  el: 'el-GR',
  he: 'he-IL',
  id: 'id-ID',
  uk: 'uk-UA',
  vi: 'vi-VN',
  th: 'th-TH',
};
AzureSpeechClient.loading = null;

window.AzureSpeechClient = AzureSpeechClient;
