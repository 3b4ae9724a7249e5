'use strict';

// What the subtitles page learns once at load and every part of it shares:
// where it runs (a browser with no page bridge, the application's overlay
// window with the bridge and the in-app flag, or a bridge without the flag),
// its stored choices' keys, its elements and the sentences it makes of errors.
const SubtitleContext = (() => {
  const K = {
    provider: 'veruro_dodivurire_provider',
    language: 'veruro_dodivurire_language',
    model: 'veruro_dodivurire_model',
    prefs: 'veruro_dodivurire_subtitle',
    source: 'veruro_dodivurire_audio_source',
    mic: 'veruro_dodivurire_mic_device',
    app: 'veruro_dodivurire_native_app',
    appName: 'veruro_dodivurire_native_app_name',
    withMic: 'veruro_dodivurire_with_mic',
  };
  const BACKDROPS = ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0.45)', 'rgba(0, 0, 0, 0.78)'];
  // The dark backdrop: over a white slide the light one leaves white text and
  // the first speaker colours too faint to read.
  const DEFAULT_PREFS = { size: 2.4, backdrop: 2, labels: true };

  // ---- context ----

  const bridge = (() => {
    try {
      return window.hmShell || null;
    } catch (_) {
      return null;
    }
  })();
  const inOverlay = Boolean(bridge);
  const inApp = inOverlay && window.__HARLOWMERE_APP__ === true;
  const isMac = /mac/i.test(String((window.navigator && window.navigator.platform) || ''));
  // In the overlay the texts name the shortcuts the shell registers.
  const LOCK_KEYS = isMac ? '⌘⇧L' : inOverlay ? 'Super+Shift+L' : 'Ctrl+Shift+L';
  const BAR_KEYS = isMac ? '⌘⇧B' : inOverlay ? 'Super+Shift+B' : 'Ctrl+Shift+B';

  const invoke = (command, args) => Promise.resolve().then(() => bridge.invoke(command, args || {}));
  const say = (error) => {
    if (typeof error === 'string' && error) return error;
    if (error && typeof error.message === 'string' && error.message) return error.message;
    return String(error);
  };

  // The browser names why a microphone would not open but says little more
  // (WebKit's "Invalid constraint"): the page says what to check. Other
  // failures of the audio source are sentences already.
  const MICROPHONE_FAILURES = ['OverconstrainedError', 'NotFoundError', 'NotReadableError', 'AbortError'];
  function microphoneSentence(error) {
    if (!error || typeof error !== 'object') return '';
    if (error.name === 'NotAllowedError') {
      return inApp
        ? 'This window may not use the microphone. Check that a microphone is connected and not muted in your desktop\u2019s sound settings, then press Start again.'
        : 'This page may not use the microphone. Allow it (the icon at the left of the address bar), then press Start again.';
    }
    if (!MICROPHONE_FAILURES.includes(error.name)) return '';
    const cause = (typeof error.message === 'string' && error.message) || error.name;
    const where = inApp
      ? 'chosen as the input and not muted in your desktop\u2019s sound settings, and that the sound server (PulseAudio or PipeWire) is running'
      : 'chosen as the input and not muted in the sound settings, and not in use by another program';
    return `The microphone could not be opened (${cause}). Check that a microphone is connected, ${where}, then press Start again.`;
  }

  // ---- storage ----

  const { read: load, write: store } = Stored;

  function readPrefs() {
    const prefs = { ...DEFAULT_PREFS };
    let saved = null;
    try {
      saved = JSON.parse(load(K.prefs) || 'null');
    } catch (_) {
      saved = null;
    }
    if (!saved || typeof saved !== 'object') return prefs;
    if (typeof saved.size === 'number' && saved.size >= 1 && saved.size <= 9) prefs.size = saved.size;
    if ([0, 1, 2].includes(saved.backdrop)) prefs.backdrop = saved.backdrop;
    if (typeof saved.labels === 'boolean') prefs.labels = saved.labels;
    return prefs;
  }

  // ---- elements ----

  const $ = (id) => document.getElementById(id);
  const el = {};
  for (const id of [
    'bar', 'statusDot', 'statusText', 'startBtn', 'smallerBtn', 'biggerBtn', 'backdropBtn', 'namesBtn',
    'settingsBtn', 'hideBarBtn', 'lockBtn', 'closeBtn', 'captions', 'waiting', 'waitingText', 'hint', 'revealBtn',
    'grip', 'settings', 'settingsCard', 'providerSelect', 'providerNotHere', 'keyRow', 'keyLabel', 'keyInput', 'keyHint', 'azureRow',
    'azureRegionInput', 'languageSelect', 'audioSourceSelect', 'appRow', 'appSelect', 'micRow', 'micDeviceSelect',
    'withMicRow', 'withMicCheck', 'audioHint', 'rememberSelect', 'settingsError', 'settingsCancel', 'settingsSave',
  ]) {
    el[id] = $(id);
  }
  const root = document.documentElement;
  const show = (node, on) => {
    if (node) node.hidden = !on;
  };
  const capital = (text) => text.charAt(0).toUpperCase() + text.slice(1);

  return Object.freeze({
    K,
    BACKDROPS,
    bridge,
    inOverlay,
    inApp,
    LOCK_KEYS,
    BAR_KEYS,
    invoke,
    say,
    microphoneSentence,
    load,
    store,
    readPrefs,
    el,
    root,
    show,
    capital,
  });
})();

window.SubtitleContext = SubtitleContext;
