'use strict';

// The subtitles page listening by itself: Start opens the chosen audio and
// the chosen speech client (starting the application's own speech engine
// first where that is the one), a watch says what is heard until words come,
// and Stop ends it all.
const SubtitleListen = (() => {
  const { K, el, load, inApp, invoke, say, capital, microphoneSentence } = SubtitleContext;

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function hasMediaDevices() {
    return Boolean(window.navigator && window.navigator.mediaDevices);
  }

  // ---- names of what is heard ----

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

  // The page this part works over, set once by create(): its state (`live`,
  // `starting`, `startSeq`, `heardWords`, `providerId`, `clients`) and its
  // notices, captions, follow and settings parts.
  let page = null;

  let source = null;
  let streamer = null;
  let wakeLock = null;
  let watch = null;

  const readyText = () =>
    page.providerId === 'follow' ? 'Ready to follow Harlowmere' : `Ready: ${sourceName()} - ${page.providerName()}`;
  const listeningText = () => `${capital((source && source.label) || sourceName())} - ${page.providerName()}`;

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
      if (!page.live || page.heardWords) return stopWatch();
      const now = Date.now();
      const level = streamer && streamer.level;
      const fresh = level && level.at > began && now - level.at < 1500;
      if (fresh) {
        loudest = Math.max(loudest, level.peak);
        if (level.peak >= 0.05 && !spokeAt) spokeAt = level.at;
      }
      if (now - began > 3000 && !fresh) {
        page.notices.waiting(`No audio is arriving from ${heard}. Press Stop and Start again, or pick another source in Settings.`, 'warn');
      } else if (now - began > 6000 && loudest < 0.003) {
        page.notices.waiting(`Listening, but there is no sound from ${heard}. Is it muted? Or pick another source in Settings.`, 'warn');
      } else if (spokeAt && now - spokeAt > 5000) {
        page.notices.waiting(`Hearing sound from ${heard}, no words yet...`, 'listening');
      } else {
        page.notices.waiting(`Listening to ${heard}: the captions appear here when someone speaks`, 'listening');
      }
    };
    tick();
    watch = setInterval(tick, 500);
  }

  // ---- start and stop ----

  function setButton() {
    const busy = page.live || page.starting;
    el.startBtn.textContent = busy ? 'Stop' : 'Start';
    el.startBtn.classList.toggle('live', busy);
  }

  function toggleListen() {
    if (page.live || page.starting) stop();
    else start();
  }

  // The engine's last line, whole as a rule: its sentences end with what to
  // do and often the folder to look in, which the notice wraps. Only a line
  // past any sentence's length loses its middle, marked, so that its
  // beginning and its end (the folder) still show.
  const ENGINE_LINE_MAX = 600;
  function engineLine(text) {
    const chars = Array.from(String(text));
    if (chars.length <= ENGINE_LINE_MAX) return chars.join('');
    const keep = (ENGINE_LINE_MAX - 3) / 2;
    return `${chars.slice(0, Math.ceil(keep)).join('')} \u2026 ${chars.slice(-Math.floor(keep)).join('')}`;
  }

  // Resolves to true when the start may go on, false when Stop came meanwhile.
  async function ensureEngine(seq) {
    let answer;
    try {
      answer = await invoke('overlay_engine', { start: true });
    } catch (_) {
      return page.startSeq === seq;
    }
    const began = Date.now();
    while (answer && answer.listening === false) {
      if (page.startSeq !== seq) return false;
      if (answer.installed === false) {
        throw new Error(
          'The speech engine is not installed yet. Open Harlowmere Local, Setup and Checks, to install it (once, a download of about 5 GB).',
        );
      }
      if (answer.error) throw new Error(String(answer.error));
      if (answer.run === 'stopped') {
        const last = answer.last ? ` (${engineLine(answer.last)})` : '';
        throw new Error(`The speech engine stopped while starting${last}. Setup and Checks shows its log.`);
      }
      const s = Math.round((Date.now() - began) / 1000);
      if (s > 120) {
        throw new Error(
          'The speech engine has not started after 2 minutes. Setup and Checks shows its log; stop and start it there.',
        );
      }
      page.notices.setStatus('Starting the speech engine...');
      page.notices.waiting(
        s < 2
          ? 'Starting the speech engine...'
          : `Loading the speech model into memory... ${s} s${s >= 30 ? ' (slower than usual: the computer may be busy)' : ''}`,
      );
      await sleep(500);
      if (page.startSeq !== seq) return false;
      try {
        answer = await invoke('overlay_engine', { start: false });
      } catch (_) {
        break;
      }
    }
    return page.startSeq === seq;
  }

  // Whether Start may go on with the chosen client; says why not otherwise.
  function ready(provider, client) {
    if (!provider || !client) {
      page.notices.hint('Choose a transcriber in Settings first.', 5000);
      page.settings.open();
      return false;
    }
    if (page.needsKey(provider) && !String(client.apiKey || '').trim()) {
      page.notices.hint(`Add your ${page.providerName()} API key in Settings first.`, 5000);
      page.settings.open();
      return false;
    }
    if (!hasMediaDevices()) {
      page.notices.setStatus('No microphone access', 'error');
      page.notices.hint('This window cannot access the microphone.', 6000);
      return false;
    }
    return true;
  }

  async function start() {
    if (page.providerId === 'follow') return page.follow.start();
    const providerId = page.providerId;
    const client = page.clients[providerId];
    if (!ready(page.providerOf(providerId), client)) return;
    page.captions.resetCaptions();
    stopWatch();
    page.captions.render();
    const seq = (page.startSeq += 1);
    page.starting = true;
    setButton();
    let opened = null;
    try {
      const usual = window.LOCAL_ENGINE_URL;
      if (inApp && (providerId === 'local' || providerId === 'local-who') && usual && client.apiKey === usual) {
        if (!(await ensureEngine(seq))) return;
      }
      page.notices.setStatus('Opening audio...');
      page.notices.waiting(`Opening the audio (${sourceName()})...`);
      opened = await window.AudioSource.open(audioChoice());
      if (page.startSeq !== seq) {
        opened.stop();
        return;
      }
      source = opened;
      page.notices.setStatus('Connecting...');
      page.notices.waiting(`Connecting to ${page.providerName()}...`);
      await client.connect();
      if (page.startSeq !== seq) {
        opened.stop();
        client.close();
        return;
      }
      page.starting = false;
      streamer = new window.AudioStreamer();
      const current = opened;
      current.onEnded((label) => {
        if (source === current && page.live) {
          page.notices.hint(`Audio stopped: ${label}`, 5000);
          stop();
        }
      });
      await streamer.start((chunk) => client.sendAudio(chunk), null, current.streams, current.samples);
      if (page.startSeq !== seq) return;
      page.live = true;
      page.notices.setSeeThrough();
      setButton();
      if (!page.heardWords) startWatch();
      askWakeLock();
    } catch (error) {
      console.error(error);
      if (opened) opened.stop();
      if (page.startSeq !== seq) return;
      stop();
      page.notices.setStatus('Error', 'error');
      const message = microphoneSentence(error) || say(error);
      page.notices.hint(message, 6000);
      page.notices.waiting(message, 'error');
    } finally {
      if (page.startSeq === seq) {
        page.starting = false;
        setButton();
      }
    }
  }

  function stop() {
    if (page.providerId === 'follow' || page.follow.running()) page.follow.stop();
    page.startSeq += 1;
    page.starting = false;
    stopWatch();
    page.notices.waiting('');
    page.live = false;
    page.notices.setSeeThrough();
    if (streamer) streamer.stop();
    streamer = null;
    if (source) source.stop();
    source = null;
    const client = page.clients[page.providerId];
    if (client) {
      try {
        client.finish();
      } catch (_) {
        // Nothing was connected.
      }
    }
    setButton();
    page.notices.setStatus(readyText());
    releaseWakeLock();
  }

  // ---- the screen stays on while listening ----

  function askWakeLock() {
    try {
      if (!window.navigator.wakeLock || wakeLock) return;
      window.navigator.wakeLock.request('screen').then(
        (lock) => {
          if (page.live) wakeLock = lock;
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

  function create(shared) {
    page = shared;
    markHidden();
    document.addEventListener('visibilitychange', () => {
      markHidden();
      if (document.visibilityState === 'visible' && page.live) {
        wakeLock = null;
        askWakeLock();
      }
    });
    return { readyText, listeningText, stopWatch, setButton, toggleListen, start, stop };
  }

  return Object.freeze({ create, audioChoice, sourceName });
})();

window.SubtitleListen = SubtitleListen;
