'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts, plain } = require('./test-support/load.js');

const CHROME = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36';

class FakeTrack {
  constructor(kind, label, settings = {}) {
    this.kind = kind;
    this.label = label;
    this.readyState = 'live';
    this.stopped = false;
    this.listeners = {};
    this.settings = settings;
  }
  stop() {
    this.stopped = true;
    this.readyState = 'ended';
  }
  addEventListener(event, fn) {
    (this.listeners[event] = this.listeners[event] || []).push(fn);
  }
  getSettings() {
    return this.settings;
  }
  end() {
    this.stop();
    for (const fn of this.listeners.ended || []) fn();
  }
}

class FakeStream {
  constructor(tracks) {
    this.tracks = tracks;
  }
  getTracks() {
    return this.tracks;
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === 'audio');
  }
  getVideoTracks() {
    return this.tracks.filter((t) => t.kind === 'video');
  }
}

const failure = (name) => Object.assign(new Error(name), { name });

// A page with scripted media devices. `mic` and `display` are lists of
// answers, one per call: a stream-making function or an error name.
function sourcePage({ mic = [], display = [], agent = CHROME, devices = [], native } = {}) {
  const log = [];
  const made = [];
  const answer = (list, kind, constraints) => {
    log.push({ kind, constraints: plain(constraints) });
    const next = list.shift();
    if (typeof next === 'string') return Promise.reject(failure(next));
    const stream = next();
    made.push(stream);
    return Promise.resolve(stream);
  };
  const nativeCalls = [];
  const nativeStream = new FakeStream([new FakeTrack('audio', 'player')]);
  const nativeSamples = { rate: 16000, listen: () => () => {} };
  let nativeStops = 0;
  const NativeAudio = native || {
    open: async (bundle, label) => {
      nativeCalls.push([bundle, label]);
      return {
        stream: nativeStream,
        samples: nativeSamples,
        label: label || 'system audio',
        stop: () => (nativeStops += 1),
      };
    },
  };
  const window = loadScripts(['audio-source.js'], {
    navigator: {
      userAgent: agent,
      mediaDevices: {
        getUserMedia: (c) => answer(mic, 'mic', c),
        getDisplayMedia: (c) => answer(display, 'display', c),
        enumerateDevices: async () => devices,
      },
    },
    NativeAudio,
    MediaStream: class {},
    document: { createElement: () => ({ play: async () => {}, getContext: () => ({}) }) },
  });
  return { AudioSource: window.AudioSource, log, made, nativeCalls, nativeStops: () => nativeStops };
}

const micStream = (label = 'Built-in Microphone') => () => new FakeStream([new FakeTrack('audio', label)]);
const tabStream = (surface = 'browser', audio = true) => () =>
  new FakeStream([
    new FakeTrack('video', 'screen', { displaySurface: surface }),
    ...(audio ? [new FakeTrack('audio', 'Tab audio')] : []),
  ]);
const allStopped = (made) => made.every((s) => s.tracks.every((t) => t.stopped));

test('a microphone: the chosen device, then the default, then any audio', async () => {
  const raw = { channelCount: 1, echoCancellation: false, autoGainControl: false, noiseSuppression: false };
  const cases = [
    ['default microphone', { mode: 'mic' }, [micStream()], [{ audio: raw }]],
    ['noise suppression when asked', { deviceId: 'default', denoise: true }, [micStream()], [{ audio: { ...raw, noiseSuppression: true } }]],
    [
      'unplugged device falls back to the default',
      { deviceId: 'usb-1' },
      ['OverconstrainedError', micStream()],
      [{ audio: { ...raw, deviceId: { exact: 'usb-1' } } }, { audio: raw }],
    ],
    ['then any audio', {}, ['NotReadableError', micStream()], [{ audio: raw }, { audio: true }]],
  ];
  for (const [name, choice, answers, calls] of cases) {
    const page = sourcePage({ mic: answers });
    const source = await page.AudioSource.open(choice);
    assert.deepEqual(page.log.map((l) => l.constraints), calls, name);
    assert.equal(source.label, 'Built-in Microphone', name);
    assert.equal(source.streams.length, 1, name);
    assert.equal(source.snapshot, null, name);
  }
});

test('a refused permission is not retried; other failures raise the last error', async () => {
  const refused = sourcePage({ mic: ['NotAllowedError', micStream()] });
  await assert.rejects(refused.AudioSource.open({ deviceId: 'usb-1' }), { name: 'NotAllowedError' });
  assert.equal(refused.log.length, 1);

  const missing = sourcePage({ mic: ['OverconstrainedError', 'NotFoundError', 'NotReadableError'] });
  await assert.rejects(missing.AudioSource.open({ deviceId: 'usb-1' }), { name: 'NotReadableError' });
  assert.equal(missing.log.length, 3);

  const bare = loadScripts(['audio-source.js'], { navigator: {} });
  await assert.rejects(bare.AudioSource.open({}), {
    message: 'This browser cannot access a microphone (it needs HTTPS or localhost).',
  });
});

test('"both" opens the share picker first and mixes the two', async () => {
  const page = sourcePage({ display: [tabStream('window')], mic: [micStream('Desk mic')] });
  const source = await page.AudioSource.open({ mode: 'both' });
  assert.deepEqual(page.log.map((l) => l.kind), ['display', 'mic']);
  assert.equal(source.label, 'shared audio (Tab audio) + Desk mic');
  assert.equal(source.pictureName, 'Window');
  assert.equal(typeof source.snapshot, 'function');
  assert.equal(typeof source.signature, 'function');
  const display = page.log[0].constraints;
  assert.deepEqual(display.video.frameRate, { ideal: 1, max: 2 });
  assert.equal(display.systemAudio, 'include');

  const ended = [];
  source.onEnded((label) => ended.push(label));
  page.made[1].tracks[0].end();
  assert.deepEqual(ended, ['Desk mic']);
  source.stop();
  assert.ok(allStopped(page.made));
});

test('failures stop what was opened and say what to do', async () => {
  const cancelled = sourcePage({ display: ['NotAllowedError'], mic: [micStream()] });
  await assert.rejects(cancelled.AudioSource.open({ mode: 'both' }), { name: 'NotAllowedError' });
  assert.deepEqual(cancelled.log.map((l) => l.kind), ['display'], 'no microphone after a cancelled picker');

  const silent = sourcePage({ display: [tabStream('browser', false)] });
  await assert.rejects(silent.AudioSource.open({ mode: 'tab' }), /^Error: No audio was shared\. .*Also share tab audio/);
  assert.ok(allStopped(silent.made), 'the video track is stopped too');

  const micFails = sourcePage({ display: [tabStream()], mic: ['NotAllowedError'] });
  await assert.rejects(micFails.AudioSource.open({ mode: 'both' }), { name: 'NotAllowedError' });
  assert.ok(allStopped(micFails.made), 'the share is stopped when the microphone fails');

  const noApp = sourcePage();
  await assert.rejects(noApp.AudioSource.open({ mode: 'app' }), { message: 'Pick an application to listen to.' });
  assert.deepEqual(noApp.nativeCalls, [], 'the application is asked nothing');

  const firefox = sourcePage({ agent: 'Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0' });
  await assert.rejects(firefox.AudioSource.open({ mode: 'tab' }), {
    message: 'Capturing tab or screen audio needs Chrome or Edge on a computer.',
  });

  const nativeFails = sourcePage({
    mic: [micStream()],
    native: { open: () => Promise.reject(new Error('That app is not running. Start it, then pick it again.')) },
  });
  await assert.rejects(nativeFails.AudioSource.open({ mode: 'app', app: 'com.x', withMic: true }), /not running/);
  assert.equal(nativeFails.log.length, 0);

  for (const mode of ['macapp', 'macappmic', 'phone']) {
    await assert.rejects(sourcePage().AudioSource.open({ mode }), /not available on this page/);
  }
});

test('application sound through the app, with or without the microphone', async () => {
  const page = sourcePage({ mic: [micStream('Desk mic')] });
  const system = await page.AudioSource.open({ mode: 'system', withMic: true });
  assert.deepEqual(page.nativeCalls, [[null, 'all system audio']]);
  assert.equal(system.label, 'all system audio + Desk mic');
  assert.equal(system.streams.length, 2);
  system.stop();
  system.stop();
  assert.equal(page.nativeStops(), 1);
  assert.ok(allStopped(page.made));

  const app = await page.AudioSource.open({ mode: 'app', app: 'com.example.player' });
  assert.deepEqual(page.nativeCalls[1], ['com.example.player', 'com.example.player']);
  assert.equal(app.label, 'com.example.player');
  // Heard alone, the sound comes as samples: no stream, so no audio context
  // plays it only to be read back.
  assert.equal(app.streams.length, 0);
  assert.equal(app.samples.rate, 16000);
  assert.equal(system.samples, null, 'mixed with the microphone it is a stream');
  await page.AudioSource.open({ mode: 'app', app: 'com.example.player', appName: 'Player' });
  assert.deepEqual(page.nativeCalls[2], ['com.example.player', 'Player']);
  assert.equal(page.log.length, 1, 'no microphone unless asked');
});

test('pictures are named after the shared surface', async () => {
  const cases = [
    ['browser', 'Tab'],
    ['window', 'Window'],
    ['monitor', 'Screen'],
    [null, 'Shared screen'],
  ];
  for (const [surface, name] of cases) {
    const source = await sourcePage({ display: [tabStream(surface)] }).AudioSource.open({ mode: 'tab' });
    assert.equal(source.pictureName, name, String(surface));
    assert.equal(source.label, 'shared audio (Tab audio)');
  }
});

test('which browsers can share tab audio', () => {
  const cases = [
    ['Chrome on Linux', CHROME, true],
    ['Edge', `${CHROME} Edg/126.0.0.0`, true],
    ['Chromium', 'Mozilla/5.0 (X11; Linux x86_64) Chromium/120.0 Safari/537.36', true],
    ['Opera', `${CHROME} OPR/110.0.0.0`, false],
    ['Chrome on Android', 'Mozilla/5.0 (Linux; Android 14) Chrome/126.0.0.0 Mobile Safari/537.36', false],
    ['Chrome on iPad', 'Mozilla/5.0 (iPad; CPU OS 17_0) CriOS/126 Chrome/126 Mobile', false],
    ['Firefox', 'Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0', false],
    ['Safari', 'Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15', false],
  ];
  for (const [name, agent, want] of cases) {
    assert.equal(sourcePage({ agent }).AudioSource.canCaptureDisplayAudio(), want, name);
  }
  const noPicker = loadScripts(['audio-source.js'], { navigator: { userAgent: CHROME, mediaDevices: {} } });
  assert.equal(noPicker.AudioSource.canCaptureDisplayAudio(), false, 'no share picker');
});

test('listing microphones', async () => {
  const devices = [
    { kind: 'audioinput', deviceId: 'default', label: '' },
    { kind: 'audioinput', deviceId: 'communications', label: 'Communications' },
    { kind: 'videoinput', deviceId: 'cam', label: 'Camera' },
    { kind: 'audioinput', deviceId: 'usb-1', label: 'USB mic' },
  ];
  assert.deepEqual(plain(await sourcePage({ devices }).AudioSource.listMics()), [
    { id: 'default', label: 'Microphone 1' },
    { id: 'usb-1', label: 'USB mic' },
  ]);
  const broken = loadScripts(['audio-source.js'], { navigator: {} });
  assert.deepEqual(plain(await broken.AudioSource.listMics()), []);
});
