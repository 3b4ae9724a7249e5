'use strict';

// The subtitles page: live captions from a speech client or from a relayed
// session, its Settings, and the overlay window's controls. It runs in three
// contexts, told once at load: a browser (no page bridge), the application's
// overlay window (bridge and in-app flag), and a bridge without the flag.
const Subtitle = (() => {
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
  const FOLLOW_TEXT_MAX = 240;
  const NAME_MAX = 40;
  const WAIT_TEXT =
    'Waiting for Harlowmere: record there and press Share (or turn on automatic sharing in its Settings, Sharing).';
  const NOT_RECORDING =
    'Harlowmere is not recording. Press Record there to see its captions here, or choose a transcriber in Settings for this window to listen by itself.';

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

  // ---- state ----

  const prefs = readPrefs();
  const registry = Array.isArray(window.PROVIDERS) ? window.PROVIDERS : [];
  const keyStore = (() => {
    try {
      return typeof window.KeyStore === 'function' ? new window.KeyStore(registry) : null;
    } catch (_) {
      return null;
    }
  })();
  const keyFor = (id) => (keyStore ? keyStore.keyFor(id) : '');
  const storedLanguage = load(K.language);
  let language = storedLanguage === null ? 'en' : storedLanguage;

  const FOLLOW = {
    id: 'follow',
    name: 'Follow this session (Harlowmere on this computer)',
    noKey: true,
    facts: { live: true, where: 'mac' },
  };
  // What the application says of its own engines on this computer (its
  // window's initialisation script): {id: {runsHere, whyNot}}.
  const engineReach = (() => {
    const reach = inApp ? window.__HARLOWMERE_ENGINES__ : null;
    return reach && typeof reach === 'object' ? reach : {};
  })();
  const cannotRun = (p) => Boolean(p.engine && engineReach[p.engine] && engineReach[p.engine].runsHere === false);
  let providers = registry.filter(
    (p) =>
      p &&
      p.facts &&
      p.facts.live === true &&
      p.facts.where !== 'phone' &&
      !(inOverlay && p.facts.where === 'browser') &&
      !cannotRun(p),
  );
  // One sentence for each of the application's engines left out here.
  const notHere = [
    ...new Set(registry.filter((p) => p && cannotRun(p)).map((p) => String(engineReach[p.engine].whyNot || ''))),
  ].filter(Boolean);
  if (inApp) providers = [FOLLOW, ...providers];
  const storedProvider = load(K.provider);
  let providerId = providers.some((p) => p.id === storedProvider) ? storedProvider : inApp ? 'follow' : 'soniox';

  const clients = {};
  providers = providers.filter((p) => {
    if (p.id === 'follow') return true;
    try {
      clients[p.id] = p.create({ language, apiKey: keyFor(p.id), enableSpeakerDiarization: true });
      return Boolean(clients[p.id]);
    } catch (_) {
      return false;
    }
  });
  if (!providers.some((p) => p.id === providerId)) providerId = providers.length ? providers[0].id : '';
  if (clients.soniox) clients.soniox.model = load(K.model) || 'stt-rt-v5';

  const providerOf = (id) => providers.find((p) => p.id === id) || null;
  const providerName = (id = providerId) => {
    const p = providerOf(id);
    return (p && p.name) || id;
  };
  const needsKey = (p) => Boolean(p && !p.noKey && !p.server);

  let finals = [];
  let interim = null;
  let speakers = new Set();
  let names = {};
  let heardWords = false;
  let live = false;
  let starting = false;
  let startSeq = 0;
  let source = null;
  let streamer = null;
  let wakeLock = null;
  let editing = null;
  let clearTimer = null;
  let watch = null;
  let lastTold = null;
  let locked = false;
  let barHidden = false;
  const follow = { ws: null, timer: null, check: null, state: 'stopped', room: null };

  // ---- status, hint, waiting box ----

  let statusNow = 'Ready';
  function setStatus(text, state) {
    statusNow = text;
    el.statusText.textContent = text;
    el.statusText.title = text;
    el.statusDot.className = `dot${state ? ` ${state}` : ''}`;
    tellApp();
  }

  // A message shows in one place: what the waiting box already says is not
  // hinted again.
  let hintTimer = null;
  function hint(text, ms = 4000) {
    clearTimeout(hintTimer);
    if (!el.waiting.hidden && el.waitingText.textContent === text) {
      show(el.hint, false);
      return;
    }
    el.hint.textContent = text;
    show(el.hint, true);
    hintTimer = setTimeout(() => show(el.hint, false), ms);
  }

  function waiting(text, kind) {
    el.waitingText.textContent = text || '';
    el.waiting.className = `waiting${kind ? ` ${kind}` : ''}`;
    show(el.waiting, Boolean(text));
    document.body.classList.toggle('waiting-shown', Boolean(text));
    if (text && !el.hint.hidden && el.hint.textContent === text) {
      clearTimeout(hintTimer);
      show(el.hint, false);
    }
  }

  // Captions left from a connection that is gone are greyed until new ones come.
  function staleCaptions(on) {
    el.captions.classList.toggle('stale', on);
  }

  // ---- names of what is heard ----

  const capital = (text) => text.charAt(0).toUpperCase() + text.slice(1);

  function audioChoice() {
    return {
      mode: load(K.source) || 'mic',
      deviceId: load(K.mic) || '',
      app: load(K.app) || '',
      appName: load(K.appName) || '',
      withMic: load(K.withMic) === '1',
    };
  }

  function sourceName() {
    const c = audioChoice();
    const parts = [];
    if (c.mode === 'tab' || c.mode === 'both') parts.push('tab or screen sound');
    if (c.mode === 'system') parts.push("all the computer's sound");
    if (c.mode === 'app') parts.push(c.appName || 'one app');
    if (c.mode === 'mic' || c.mode === 'both' || c.withMic) parts.push('microphone');
    return capital(parts.join(' + '));
  }

  const readyText = () => (providerId === 'follow' ? 'Ready to follow Harlowmere' : `Ready: ${sourceName()} - ${providerName()}`);
  const listeningText = () => `${capital((source && source.label) || sourceName())} - ${providerName()}`;

  // ---- see-through state and the tray icon ----

  function captioning() {
    return live && (providerId !== 'follow' || follow.state === 'live' || follow.state === 'paused');
  }

  function setSeeThrough() {
    root.classList.toggle('idle', !captioning());
    tellApp();
  }

  function tellApp() {
    if (!inApp) return;
    const listening = !root.classList.contains('idle');
    const pair = `${listening}\n${listening ? statusNow : ''}`;
    if (pair === lastTold) return;
    lastTold = pair;
    invoke('overlay_listening', { listening, what: listening ? statusNow : '' }).catch(() => {});
  }

  // ---- captions ----

  function speakerColor(id) {
    const palette = Array.isArray(window.SPEAKER_PALETTE) ? window.SPEAKER_PALETTE : ['#ffffff'];
    const n = /^-?\d+$/.test(String(id).trim()) ? parseInt(id, 10) : NaN;
    if (!Number.isFinite(n)) return palette[0];
    const len = palette.length;
    return palette[((((n - 1) % len) + len) % len)];
  }

  function render() {
    if (editing) return;
    const area = el.captions;
    area.textContent = '';
    const labelled = prefs.labels && speakers.size > 1;
    const rows = finals.map((r) => ({ ...r, interim: false }));
    if (interim) rows.push({ ...interim, interim: true });
    if (rows.length && !heardWords) {
      heardWords = true;
      stopWatch();
    }
    if (rows.length) waiting('');
    let above = null;
    for (const row of rows) {
      const line = document.createElement('div');
      line.className = row.interim ? 'line interim' : 'line';
      const hasSpeaker = row.speaker !== undefined && row.speaker !== null && row.speaker !== '';
      if (labelled && hasSpeaker) {
        const color = speakerColor(row.color !== undefined && row.color !== null ? row.color : row.speaker);
        line.style.color = color;
        if (row.speaker !== above) {
          const tag = document.createElement('span');
          tag.className = 'name-tag';
          tag.textContent = names[row.speaker] || `Speaker ${row.speaker}`;
          tag.title = 'Click to name this speaker';
          tag.style.borderColor = color;
          tag.dataset.speaker = row.speaker;
          tag.addEventListener('click', (event) => {
            event.stopPropagation();
            openNameBox(tag, row.speaker);
          });
          line.appendChild(tag);
        }
      }
      above = hasSpeaker ? row.speaker : above;
      const text = document.createElement('span');
      text.className = 'text';
      text.textContent = row.text;
      line.appendChild(text);
      area.appendChild(line);
    }
    clearTimeout(clearTimer);
    clearTimer = null;
    if (rows.length) {
      clearTimer = setTimeout(() => {
        if (editing) return;
        finals = [];
        interim = null;
        render();
      }, 9000);
    }
  }

  function openNameBox(tag, speaker) {
    if (editing) return;
    const field = document.createElement('input');
    field.type = 'text';
    field.className = 'name-box';
    field.maxLength = NAME_MAX;
    field.placeholder = `Speaker ${speaker}`;
    field.value = names[speaker] || '';
    const size = () => {
      field.size = Math.max(8, field.value.length + 2);
    };
    size();
    let idle = null;
    const finish = (keep) => {
      if (!editing || editing.field !== field) return;
      clearTimeout(idle);
      document.removeEventListener('mousedown', outside, true);
      editing = null;
      if (keep) {
        const name = Array.from(field.value.trim()).slice(0, NAME_MAX).join('');
        if (name) names[speaker] = name;
        else delete names[speaker];
      }
      render();
    };
    const restartIdle = () => {
      clearTimeout(idle);
      idle = setTimeout(() => finish(true), 10000);
    };
    const outside = (event) => {
      if (event.target !== field) finish(true);
    };
    field.addEventListener('keydown', (event) => {
      event.stopPropagation();
      restartIdle();
      if (event.key === 'Enter') finish(true);
      else if (event.key === 'Escape') finish(false);
    });
    field.addEventListener('input', size);
    field.addEventListener('click', (event) => event.stopPropagation());
    field.addEventListener('dblclick', (event) => event.stopPropagation());
    editing = { field, speaker };
    tag.textContent = '';
    tag.appendChild(field);
    document.addEventListener('mousedown', outside, true);
    restartIdle();
    field.focus();
    field.select();
  }

  function resetCaptions() {
    staleCaptions(false);
    speakers = new Set();
    names = {};
    finals = [];
    interim = null;
    heardWords = false;
  }

  // ---- client callbacks ----

  const fix = (text) => (window.Corrections ? window.Corrections.apply(String(text || '')) : String(text || ''));
  const tidy = (text) => (window.Cleanup ? window.Cleanup.show(text) : text);
  const speakerOf = (s) => (s === undefined || s === null || s === '' ? '' : String(s));

  function bindClient(id, client) {
    client.onOpen = () => {
      if (id === providerId) setStatus(listeningText(), 'live');
    };
    client.onClose = () => {
      if (!live || id !== providerId) return;
      staleCaptions(true);
      setStatus('Disconnected', 'error');
      stopWatch();
      waiting(`Lost the connection to ${providerName(id)}. Press Stop, then Start to try again.`, 'error');
    };
    client.onError = (error) => {
      if (id !== providerId) return;
      setStatus('Error', 'error');
      hint(say(error), 6000);
      if (live) {
        stopWatch();
        waiting(say(error), 'error');
      }
    };
    client.onInterim = (speaker, text) => {
      if (id !== providerId) return;
      staleCaptions(false);
      const who = speakerOf(speaker);
      if (who) speakers.add(who);
      interim = { speaker: who, text: tidy(fix(text)) };
      render();
    };
    client.onUtterance = (speaker, text) => {
      if (id !== providerId) return;
      staleCaptions(false);
      const who = speakerOf(speaker);
      const corrected = fix(text);
      if (who) speakers.add(who);
      const name = window.NameDetect ? window.NameDetect.detect(corrected) : null;
      if (name && who) names[who] = name;
      interim = null;
      const shown = tidy(corrected);
      if (shown) {
        finals.push({ speaker: who, text: shown });
        finals = finals.slice(-6);
      }
      render();
    };
  }
  for (const [id, client] of Object.entries(clients)) bindClient(id, client);

  // ---- the listening watch ----

  function stopWatch() {
    clearInterval(watch);
    watch = null;
  }

  function startWatch() {
    stopWatch();
    const began = Date.now();
    let loudest = -1;
    let spokeAt = 0;
    const heard = (source && source.label) || sourceName();
    const tick = () => {
      if (!live || heardWords) return stopWatch();
      const now = Date.now();
      const level = streamer && streamer.level;
      const fresh = level && level.at > began && now - level.at < 1500;
      if (fresh) {
        loudest = Math.max(loudest, level.peak);
        if (level.peak >= 0.05 && !spokeAt) spokeAt = level.at;
      }
      if (now - began > 3000 && !fresh) {
        waiting(`No audio is arriving from ${heard}. Press Stop and Start again, or pick another source in Settings.`, 'warn');
      } else if (now - began > 6000 && loudest < 0.003) {
        waiting(`Listening, but there is no sound from ${heard}. Is it muted? Or pick another source in Settings.`, 'warn');
      } else if (spokeAt && now - spokeAt > 5000) {
        waiting(`Hearing sound from ${heard}, no words yet...`, 'listening');
      } else {
        waiting(`Listening to ${heard}: the captions appear here when someone speaks`, 'listening');
      }
    };
    tick();
    watch = setInterval(tick, 500);
  }

  // ---- start and stop ----

  function setButton() {
    const busy = live || starting;
    el.startBtn.textContent = busy ? 'Stop' : 'Start';
    el.startBtn.classList.toggle('live', busy);
  }

  function toggleListen() {
    if (live || starting) stop();
    else start();
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // Resolves to true when the start may go on, false when Stop came meanwhile.
  async function ensureEngine(seq) {
    let answer;
    try {
      answer = await invoke('overlay_engine', { start: true });
    } catch (_) {
      return startSeq === seq;
    }
    const began = Date.now();
    while (answer && answer.listening === false) {
      if (startSeq !== seq) return false;
      if (answer.installed === false) {
        throw new Error(
          'The speech engine is not installed yet. Open Harlowmere Local, Setup and Checks, to install it (once, about 6 GB).',
        );
      }
      if (answer.error) throw new Error(String(answer.error));
      if (answer.run === 'stopped') {
        const last = answer.last ? ` (${Array.from(String(answer.last)).slice(0, 160).join('')})` : '';
        throw new Error(`The speech engine stopped while starting${last}. Setup and Checks shows its log.`);
      }
      const s = Math.round((Date.now() - began) / 1000);
      if (s > 120) {
        throw new Error(
          'The speech engine has not started after 2 minutes. Setup and Checks shows its log; stop and start it there.',
        );
      }
      setStatus('Starting the speech engine...');
      waiting(
        s < 2
          ? 'Starting the speech engine...'
          : `Loading the speech model into memory... ${s} s${s >= 30 ? ' (slower than usual: the computer may be busy)' : ''}`,
      );
      await sleep(500);
      if (startSeq !== seq) return false;
      try {
        answer = await invoke('overlay_engine', { start: false });
      } catch (_) {
        break;
      }
    }
    return startSeq === seq;
  }

  function hasMediaDevices() {
    return Boolean(window.navigator && window.navigator.mediaDevices);
  }

  async function start() {
    if (providerId === 'follow') return startFollowing();
    const provider = providerOf(providerId);
    const client = clients[providerId];
    if (!provider || !client) {
      hint('Choose a transcriber in Settings first.', 5000);
      openSettings();
      return;
    }
    if (needsKey(provider) && !String(client.apiKey || '').trim()) {
      hint(`Add your ${providerName()} API key in Settings first.`, 5000);
      openSettings();
      return;
    }
    if (!hasMediaDevices()) {
      setStatus('No microphone access', 'error');
      hint('This window cannot access the microphone.', 6000);
      return;
    }
    resetCaptions();
    stopWatch();
    render();
    const seq = (startSeq += 1);
    starting = true;
    setButton();
    let opened = null;
    try {
      const usual = window.LOCAL_ENGINE_URL;
      if (inApp && (providerId === 'local' || providerId === 'local-who') && usual && client.apiKey === usual) {
        if (!(await ensureEngine(seq))) return;
      }
      setStatus('Opening audio...');
      waiting(`Opening the audio (${sourceName()})...`);
      opened = await window.AudioSource.open(audioChoice());
      if (startSeq !== seq) {
        opened.stop();
        return;
      }
      source = opened;
      setStatus('Connecting...');
      waiting(`Connecting to ${providerName()}...`);
      await client.connect();
      if (startSeq !== seq) {
        opened.stop();
        client.close();
        return;
      }
      starting = false;
      streamer = new window.AudioStreamer();
      const current = opened;
      current.onEnded((label) => {
        if (source === current && live) {
          hint(`Audio stopped: ${label}`, 5000);
          stop();
        }
      });
      await streamer.start((chunk) => client.sendAudio(chunk), null, current.streams, current.samples);
      if (startSeq !== seq) return;
      live = true;
      setSeeThrough();
      setButton();
      if (!heardWords) startWatch();
      askWakeLock();
    } catch (error) {
      console.error(error);
      if (opened) opened.stop();
      if (startSeq !== seq) return;
      stop();
      setStatus('Error', 'error');
      const message = microphoneSentence(error) || say(error);
      hint(message, 6000);
      waiting(message, 'error');
    } finally {
      if (startSeq === seq) {
        starting = false;
        setButton();
      }
    }
  }

  function stop() {
    if (providerId === 'follow' || follow.ws || follow.timer) stopFollowing();
    startSeq += 1;
    starting = false;
    stopWatch();
    waiting('');
    live = false;
    setSeeThrough();
    if (streamer) streamer.stop();
    streamer = null;
    if (source) source.stop();
    source = null;
    const client = clients[providerId];
    if (client) {
      try {
        client.finish();
      } catch (_) {
        // Nothing was connected.
      }
    }
    setButton();
    setStatus(readyText());
    releaseWakeLock();
  }

  function askWakeLock() {
    try {
      if (!window.navigator.wakeLock || wakeLock) return;
      window.navigator.wakeLock.request('screen').then(
        (lock) => {
          if (live) wakeLock = lock;
          else lock.release().catch(() => {});
        },
        () => {},
      );
    } catch (_) {
      // No wake locks here.
    }
  }

  function releaseWakeLock() {
    const lock = wakeLock;
    wakeLock = null;
    if (lock) lock.release().catch(() => {});
  }

  const markHidden = () => document.documentElement.classList.toggle('page-hidden', document.visibilityState === 'hidden');
  markHidden();
  document.addEventListener('visibilitychange', () => {
    markHidden();
    if (document.visibilityState === 'visible' && live) {
      wakeLock = null;
      askWakeLock();
    }
  });

  // ---- following a relayed session ----

  function startFollowing() {
    resetCaptions();
    startSeq += 1;
    live = true;
    setButton();
    render();
    connectFollow();
  }

  function stopFollowing() {
    clearTimeout(follow.timer);
    follow.timer = null;
    clearInterval(follow.check);
    follow.check = null;
    const ws = follow.ws;
    follow.ws = null;
    follow.state = 'stopped';
    if (ws) ws.close();
  }

  const following = () => live && providerId === 'follow';
  // Only rooms presented from this computer: a server-mode relay admits other
  // computers' presenters, whose captions and PIN must not reach this screen.
  const usable = (rooms) => (Array.isArray(rooms) ? rooms : []).filter((r) => r && r.presenter === true && r.local === true);

  async function connectFollow() {
    follow.timer = null;
    if (!following()) return;
    const seq = startSeq;
    let rooms = [];
    try {
      rooms = await invoke('overlay_rooms');
    } catch (error) {
      setStatus('Error', 'error');
      hint(say(error), 6000);
      rooms = [];
    }
    if (!following() || startSeq !== seq || follow.ws || follow.timer) return;
    const list = usable(rooms);
    const room = list.find((r) => r.state !== 'stopped') || list[0];
    if (!room) {
      setStatus('Waiting for Harlowmere');
      waiting(WAIT_TEXT);
      follow.timer = setTimeout(connectFollow, 3000);
      return;
    }
    setStatus('Connecting...');
    waiting('Connecting to Harlowmere...');
    const url = `ws://127.0.0.1:${Number(room.port)}/ws/${encodeURIComponent(room.room)}?pin=${encodeURIComponent(room.pin || '')}`;
    let ws;
    try {
      ws = new WebSocket(url);
    } catch (error) {
      hint(say(error), 6000);
      follow.timer = setTimeout(connectFollow, 2000);
      return;
    }
    follow.ws = ws;
    follow.room = room.room;
    follow.state = 'stopped';
    setSeeThrough();
    clearInterval(follow.check);
    follow.check = setInterval(() => switchCheck(ws), 3000);
    ws.onopen = () => {
      if (follow.ws === ws) setStatus('Connected');
    };
    ws.onmessage = (event) => {
      if (follow.ws === ws) relayMessage(event.data);
    };
    ws.onclose = () => {
      if (follow.ws !== ws) return;
      follow.ws = null;
      clearInterval(follow.check);
      follow.check = null;
      follow.state = 'stopped';
      setSeeThrough();
      if (!following()) return;
      staleCaptions(true);
      setStatus('Waiting for Harlowmere');
      waiting('Lost Harlowmere (the page closed or stopped sharing): waiting for it...', 'warn');
      follow.timer = setTimeout(connectFollow, 2000);
    };
  }

  async function switchCheck(ws) {
    if (follow.ws !== ws) {
      clearInterval(follow.check === null ? undefined : follow.check);
      return;
    }
    if (follow.state === 'live') return;
    let rooms;
    try {
      rooms = await invoke('overlay_rooms');
    } catch (_) {
      return;
    }
    if (follow.ws !== ws || follow.state === 'live') return;
    const other = usable(rooms).find((r) => r.room !== follow.room && r.state === 'live');
    if (!other) return;
    follow.ws = null;
    clearInterval(follow.check);
    follow.check = null;
    ws.close();
    connectFollow();
  }

  // A followed text keeps its last 240 characters, counted in code points so
  // no character is split, starting at a whole word.
  function cutFollowed(text) {
    const chars = Array.from(String(text || ''));
    if (chars.length <= FOLLOW_TEXT_MAX) return chars.join('');
    return `...${chars.slice(-FOLLOW_TEXT_MAX).join('').replace(/^\S*\s/u, '')}`;
  }

  function relayRow(m) {
    const speaker = speakerOf(m.speaker);
    if (speaker) speakers.add(speaker);
    if (speaker && typeof m.name === 'string' && m.name !== '') names[speaker] = m.name;
    return { id: m.id, speaker, color: m.color, text: cutFollowed(m.text) };
  }

  function applyMeta(meta) {
    const state = meta && typeof meta.state === 'string' ? meta.state : 'stopped';
    follow.state = state;
    const title = meta && meta.title ? `: ${meta.title}` : '';
    const service = meta && meta.service ? ` - ${meta.service}` : '';
    if (state === 'live') setStatus(`Following${title}${service}`, 'live');
    else if (state === 'paused') setStatus(`Paused in Harlowmere${title}${service}`);
    else setStatus('Not recording in Harlowmere');
    if (state === 'live') {
      if (!finals.length && !interim) waiting(`Following Harlowmere${title}: the captions appear here when someone speaks`, 'listening');
    } else if (state === 'paused') {
      waiting(`Paused in Harlowmere${title}`, 'warn');
    } else {
      waiting(NOT_RECORDING, 'warn');
    }
    setSeeThrough();
  }

  function relayMessage(data) {
    let m;
    try {
      m = JSON.parse(data);
    } catch (_) {
      return;
    }
    if (!m || typeof m !== 'object') return;
    const type = m.t;
    if (!['meta', 'snapshot', 'bubble', 'live', 'delete', 'clear'].includes(type)) return;
    staleCaptions(false);
    if (type === 'meta') {
      applyMeta(m);
      render();
      return;
    }
    if (type === 'snapshot') applyMeta(m.meta && typeof m.meta === 'object' ? m.meta : {});
    if (type === 'clear') {
      finals = [];
      interim = null;
    } else if (follow.state === 'stopped') {
      if (type === 'snapshot') {
        finals = [];
        interim = null;
      }
    } else if (type === 'snapshot') {
      const bubbles = Array.isArray(m.bubbles) ? m.bubbles.filter((b) => b && typeof b === 'object') : [];
      finals = bubbles.slice(-2).map(relayRow);
      interim = m.live && typeof m.live === 'object' && m.live.text ? relayRow(m.live) : null;
    } else if (type === 'bubble') {
      const row = relayRow(m);
      const i = finals.findIndex((r) => r.id === row.id);
      if (i >= 0) finals[i] = row;
      else finals.push(row);
      finals = finals.slice(-2);
      if (interim && interim.speaker === row.speaker) interim = null;
    } else if (type === 'live') {
      interim = m.text ? relayRow(m) : null;
    } else if (type === 'delete') {
      finals = finals.filter((r) => r.id !== m.id);
    }
    render();
  }

  // ---- appearance ----

  function applyPrefs() {
    root.style.setProperty('--caption-size', `${prefs.size}rem`);
    root.style.setProperty('--line-bg', BACKDROPS[prefs.backdrop]);
    el.backdropBtn.classList.toggle('on', prefs.backdrop !== 0);
    el.namesBtn.classList.toggle('on', prefs.labels);
  }

  function changePrefs(change) {
    change();
    store(K.prefs, JSON.stringify(prefs));
    applyPrefs();
    render();
  }

  el.smallerBtn.addEventListener('click', () =>
    changePrefs(() => {
      prefs.size = Math.max(1, Math.round((prefs.size - 0.3) * 100) / 100);
    }),
  );
  el.biggerBtn.addEventListener('click', () =>
    changePrefs(() => {
      prefs.size = Math.min(9, Math.round((prefs.size + 0.3) * 100) / 100);
    }),
  );
  el.backdropBtn.addEventListener('click', () =>
    changePrefs(() => {
      prefs.backdrop = (prefs.backdrop + 1) % 3;
    }),
  );
  el.namesBtn.addEventListener('click', () =>
    changePrefs(() => {
      prefs.labels = !prefs.labels;
    }),
  );

  // ---- Settings ----

  const pending = {};
  let shownProvider = null;

  function fillProviders() {
    if (el.providerNotHere) {
      el.providerNotHere.textContent = notHere.join(' ');
      show(el.providerNotHere, notHere.length > 0);
    }
    el.providerSelect.textContent = '';
    for (const p of providers) {
      const option = document.createElement('option');
      option.value = p.id;
      option.textContent = p.name;
      el.providerSelect.appendChild(option);
    }
    el.providerSelect.value = providerId;
  }

  function showProviderFields() {
    if (shownProvider !== null) pending[shownProvider] = el.keyInput.value;
    const id = el.providerSelect.value;
    const p = providerOf(id);
    shownProvider = id;
    el.keyInput.value = pending[id] || '';
    el.keyInput.placeholder = (p && p.placeholder) || '';
    show(el.keyRow, !(p && p.noKey));
    el.keyLabel.textContent = p && p.server ? `${p.name} address (leave empty for the usual one)` : `${(p && p.name) || id} API key`;
    if (keyStore && keyStore.locked) {
      el.keyHint.textContent =
        'Your keys are locked with a passphrase in the main app. Unlock them there, or use the main app instead.';
    } else if (id === 'follow') {
      el.keyHint.textContent =
        'Shows the captions of the recording Harlowmere is sharing (press Share there). No key, no second microphone.';
    } else {
      // A provider without a key page (a local one) shows its note alone.
      const page = (p && p.keyUrl) || '';
      el.keyHint.textContent = page ? `Get a key: ${page}` : (p && p.note) || '';
    }
    show(el.azureRow, id === 'azure');
  }

  function option(select, value, text) {
    const node = document.createElement('option');
    node.value = value;
    node.textContent = text;
    select.appendChild(node);
    return node;
  }

  let nativeAvailable = false;
  let audioFill = 0;

  function showAudioRows() {
    const mode = el.audioSourceSelect.value;
    const native = mode === 'system' || mode === 'app';
    show(el.appRow, mode === 'app');
    show(el.withMicRow, native);
    show(el.micRow, mode !== 'tab' && (!native || el.withMicCheck.checked));
  }

  async function fillAudio() {
    const fill = (audioFill += 1);
    const choice = audioChoice();
    const displayAudio =
      !inOverlay && window.AudioSource && typeof window.AudioSource.canCaptureDisplayAudio === 'function'
        ? window.AudioSource.canCaptureDisplayAudio()
        : false;
    const allowed = { mic: true, tab: displayAudio, both: displayAudio, system: nativeAvailable, app: nativeAvailable };
    for (const node of el.audioSourceSelect.options) {
      node.disabled = !allowed[node.value];
      node.hidden = !allowed[node.value];
    }
    el.audioSourceSelect.value = allowed[choice.mode] ? choice.mode : 'mic';
    el.withMicCheck.checked = choice.withMic;
    el.audioHint.textContent = '';
    showAudioRows();
    const mics = window.AudioSource && window.AudioSource.listMics ? await window.AudioSource.listMics() : [];
    if (fill !== audioFill) return;
    el.micDeviceSelect.textContent = '';
    option(el.micDeviceSelect, '', 'Default microphone');
    for (const mic of mics) option(el.micDeviceSelect, mic.id, mic.label);
    el.micDeviceSelect.value = mics.some((m) => m.id === choice.deviceId) ? choice.deviceId : '';
    if (!nativeAvailable) return;
    el.appSelect.textContent = '';
    try {
      const apps = await window.NativeAudio.listApps();
      if (fill !== audioFill) return;
      const list = Array.isArray(apps) ? apps : [];
      el.appSelect.textContent = '';
      option(el.appSelect, '', list.length ? 'Choose an application...' : 'No applications found');
      for (const app of list) {
        const id = String(app.bundle || app.bundleId || app.id || '');
        option(el.appSelect, id, String(app.name || id));
      }
      el.appSelect.value = list.some((a) => String(a.bundle || a.bundleId || a.id) === choice.app) ? choice.app : '';
    } catch (error) {
      if (fill !== audioFill) return;
      el.appSelect.textContent = '';
      option(el.appSelect, '', '(permission needed)');
      el.audioHint.textContent = say(error);
    }
  }

  const settingsOpen = () => !el.settings.hidden;

  function openSettings() {
    fillAudio();
    for (const p of providers) {
      const client = clients[p.id];
      // A server provider's client holds the usual address in place of an
      // empty one; its field shows what the user typed, so an empty field
      // still means the usual address after a Save.
      if (p.server) pending[p.id] = keyFor(p.id);
      else pending[p.id] = client ? String(client.apiKey || '') : '';
    }
    fillProviders();
    el.languageSelect.value = language;
    el.rememberSelect.value = keyStore && keyStore.mode === 'session' ? 'session' : 'device';
    try {
      el.azureRegionInput.value = window.AzureSpeechClient ? window.AzureSpeechClient.region() || '' : '';
    } catch (_) {
      el.azureRegionInput.value = '';
    }
    shownProvider = null;
    settingsError('');
    showProviderFields();
    el.keyInput.disabled = Boolean(keyStore && keyStore.locked);
    show(el.settings, true);
    settingsShown();
  }

  function closeSettings() {
    if (!settingsOpen()) return;
    show(el.settings, false);
    restoreWindow();
  }

  // The sentence that refuses a Save, naming the empty field, or none.
  function missingField(id) {
    const p = providerOf(id);
    if (id === 'azure' && !el.azureRegionInput.value.trim()) {
      return 'Fill in "Azure region or endpoint" to use Azure: a region such as westeurope, or your resource endpoint such as https://my-resource.cognitiveservices.azure.com.';
    }
    if (needsKey(p) && !(keyStore && keyStore.locked) && !el.keyInput.value.trim()) {
      return `Fill in "${el.keyLabel.textContent}" to use ${p.name}, or choose another provider.`;
    }
    return '';
  }

  function settingsError(text) {
    el.settingsError.textContent = text;
    show(el.settingsError, Boolean(text));
  }

  async function saveSettings() {
    const id = el.providerSelect.value;
    const missing = missingField(id);
    settingsError(missing);
    if (missing) return;
    pending[id] = el.keyInput.value;
    if (!el.azureRow.hidden && window.AzureSpeechClient) window.AzureSpeechClient.saveRegion(el.azureRegionInput.value);
    store(K.source, el.audioSourceSelect.value);
    store(K.mic, el.micDeviceSelect.value);
    store(K.withMic, el.withMicCheck.checked ? '1' : '0');
    if (!el.appRow.hidden) {
      const chosen = el.appSelect.value;
      const node = el.appSelect.selectedOptions[0];
      store(K.app, chosen);
      store(K.appName, chosen && node ? node.textContent : '');
    }
    if (keyStore && !keyStore.locked) {
      const keys = {};
      for (const p of registry) {
        const saved = keyStore.keyFor(p.id);
        if (saved) keys[p.id] = saved;
      }
      for (const p of providers) if (p.id !== 'follow') keys[p.id] = String(pending[p.id] || '').trim();
      try {
        await keyStore.save(keys, el.rememberSelect.value);
      } catch (error) {
        hint(`Could not save keys: ${say(error)}`, 5000);
        return;
      }
    }
    const changed = id !== providerId;
    if (changed && live) stop();
    // The line left by the provider before is no longer about this one.
    if (changed && !live) waiting('');
    providerId = id;
    language = el.languageSelect.value;
    store(K.provider, providerId);
    store(K.language, language);
    for (const [pid, client] of Object.entries(clients)) {
      client.setApiKey(pending[pid] || '');
      client.setLanguage(language);
    }
    closeSettings();
    if (!live) setStatus(readyText());
    hint('Settings saved', 1800);
  }

  el.settingsBtn.addEventListener('click', openSettings);
  el.providerSelect.addEventListener('change', showProviderFields);
  el.audioSourceSelect.addEventListener('change', showAudioRows);
  el.withMicCheck.addEventListener('change', showAudioRows);
  el.settingsCancel.addEventListener('click', closeSettings);
  el.settingsSave.addEventListener('click', () => {
    saveSettings();
  });

  // ---- the control strip ----

  function setBarHidden(hidden) {
    barHidden = hidden;
    document.body.classList.toggle('bar-hidden', hidden);
    show(el.revealBtn, hidden);
    if (hidden) {
      closeSettings();
      hint(`Controls hidden - double-click or right-click the captions, or press ${BAR_KEYS}, to bring them back`, 4500);
    }
  }

  el.hideBarBtn.addEventListener('click', () => setBarHidden(true));
  el.revealBtn.addEventListener('click', () => setBarHidden(false));

  const inside = (target, selector) => Boolean(target && target.closest && target.closest(selector));
  // Locked, clicks belong to what lies behind the window.
  document.addEventListener('dblclick', (event) => {
    if (locked) return;
    const t = event.target;
    if (inside(t, 'button, input, select, textarea, #settings, .name-tag, .dialog-overlay, .modal-overlay')) return;
    if (inside(t, '#captions') || inside(t, '#bar')) setBarHidden(!barHidden);
  });
  document.addEventListener('contextmenu', (event) => {
    if (!barHidden || locked) return;
    if (inside(event.target, 'input, select, textarea, #settings, .dialog-overlay, .modal-overlay')) return;
    event.preventDefault();
    setBarHidden(false);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && settingsOpen() && !inside(event.target, '.dialog-overlay, .modal-overlay')) {
      closeSettings();
      return;
    }
    if ((event.ctrlKey || event.metaKey) && event.shiftKey && event.key.toLowerCase() === 'b') {
      event.preventDefault();
      setBarHidden(!barHidden);
    }
  });

  // ---- the overlay window ----

  const win = bridge && bridge.window ? bridge.window : null;

  function setLocked(on) {
    locked = on;
    document.body.classList.toggle('locked', on);
    if (on) closeSettings();
    invoke('set_click_through', { enabled: on }).catch((error) => console.error('Could not change click-through:', error));
    if (on) {
      hint(`Locked - press ${LOCK_KEYS} to move or resize`, 4000);
    } else {
      show(el.revealBtn, barHidden);
      hint('Move mode', 1500);
    }
  }

  let before = null;
  let fitLater = null;

  async function fitWindow() {
    if (!win || !settingsOpen()) return;
    try {
      const scale = Number(await win.scaleFactor()) || 1;
      const inner = await win.innerSize();
      const width = inner.width / scale;
      const height = inner.height / scale;
      const card = el.settingsCard;
      const monitor = await win.currentMonitor();
      const known = Boolean(monitor && monitor.position && monitor.size);
      const needW = Math.max(width, 480);
      // Never taller than the monitor: the buttons stay in view at the
      // layer's bottom and the rest scrolls.
      let needH = Math.max(height, Math.ceil(card.scrollHeight) + 40);
      if (known) needH = Math.max(height, Math.min(needH, Math.floor(monitor.size.height / scale)));
      if (needW <= width && needH <= height) return;
      const position = await win.outerPosition();
      if (!before) before = { width, height, x: position.x, y: position.y };
      let y = position.y;
      if (known) {
        const bottom = monitor.position.y + monitor.size.height;
        const overflow = position.y + needH * scale - bottom;
        if (overflow > 0) y = Math.max(monitor.position.y, position.y - overflow - 16 * scale);
      }
      await win.setSize({ width: needW, height: needH });
      if (y !== position.y) await win.setPosition({ x: position.x, y });
    } catch (error) {
      console.error('Could not make room for Settings', error);
      hint(
        `Could not make the window taller for Settings (${say(error)}). Scroll them, or drag the corner to resize.`,
        8000,
      );
    }
  }

  function settingsShown() {
    if (!inOverlay) return;
    fitWindow();
    clearTimeout(fitLater);
    fitLater = setTimeout(fitWindow, 400);
  }

  // The card grows while Settings are open (a provider with a key or an
  // address row, the audio rows): the window grows with it.
  if (inOverlay && typeof window.ResizeObserver === 'function') {
    let seen = 0;
    new window.ResizeObserver(() => {
      const height = Math.ceil(el.settingsCard.scrollHeight);
      if (height === seen) return;
      seen = height;
      if (settingsOpen()) fitWindow();
    }).observe(el.settingsCard);
  }

  function restoreWindow() {
    clearTimeout(fitLater);
    if (!win || !before) return;
    const saved = before;
    before = null;
    Promise.resolve()
      .then(() => win.setSize({ width: saved.width, height: saved.height }))
      .then(() => win.setPosition({ x: saved.x, y: saved.y }))
      .catch((error) => console.error('Could not restore the window size', error));
  }

  function closeWindow() {
    // Both overlay contexts may close only their own window.
    invoke('overlay_close').catch((error) => {
      console.error('Could not close the window:', error);
      hint(`Could not close this window (${say(error)}). Turn the subtitles off in the tray icon's menu.`, 6000);
    });
  }

  // ---- load ----

  if (inOverlay) root.classList.add('overlay');
  applyPrefs();
  fillProviders();
  if (window.NativeAudio && typeof window.NativeAudio.isAvailable === 'function') {
    window.NativeAudio.isAvailable().then((yes) => {
      nativeAvailable = yes === true;
      if (settingsOpen()) fillAudio();
    });
  }
  el.startBtn.addEventListener('click', toggleListen);
  if (inOverlay) {
    show(el.lockBtn, true);
    show(el.closeBtn, true);
    show(el.grip, true);
    el.lockBtn.title = `Lock: clicks pass through to the slides (${LOCK_KEYS} to unlock)`;
    el.lockBtn.addEventListener('click', () => setLocked(true));
    el.closeBtn.addEventListener('click', closeWindow);
    el.grip.addEventListener('mousedown', (event) => {
      if (event.button !== 0 || !win) return;
      event.preventDefault();
      Promise.resolve()
        .then(() => win.startResizeDragging('SouthEast'))
        .catch((error) => console.error('Could not resize the window:', error));
    });
    const listen = (event, handler) =>
      Promise.resolve()
        .then(() => bridge.listen(event, handler))
        .catch((error) => console.error(`Could not listen to ${event}:`, error));
    listen('toggle-lock', () => setLocked(!locked));
    listen('toggle-bar', () => setBarHidden(!barHidden));
    listen('toggle-listen', toggleListen);
    hint(`Drag the bar to move, then Lock. ${LOCK_KEYS} unlocks.`, 6000);
  } else {
    show(el.lockBtn, false);
    show(el.closeBtn, false);
    show(el.grip, false);
  }
  setSeeThrough();
  setStatus(readyText());

  return Object.freeze({ LOCK_KEYS, BAR_KEYS });
})();

window.Subtitle = Subtitle;
