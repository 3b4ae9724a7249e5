'use strict';

// Other applications' sound in Chromium: a stand-in for the shell's page
// bridge feeds 16 kHz float32 chunks into the capture channel, as the app
// does, and the page hears them through NativeAudio, AudioSource and the
// streamer like a microphone.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { launchBrowser, serveFiles } = require('./harness.js');

const JS_DIR = path.resolve(__dirname, '..', '..', 'ui', 'overlay', 'js');
const TONE_HZ = 660;

let server;

test.before(async () => {
  server = await serveFiles(JS_DIR);
});

test.after(async () => {
  await server.close();
});

// The bridge as pages see it. `start_audio_capture` feeds the channel in
// real time (100 ms chunks of a tone) until `stop_audio_capture`;
// `window.burst(seconds)` pushes that much at once.
function installBridge({ tone, rate }) {
  const Native = window.AudioContext;
  window.contextsMade = 0;
  window.AudioContext = class extends Native {
    constructor(options) {
      super(rate ? { ...(options || {}), sampleRate: rate } : options);
      window.contextsMade += 1;
    }
  };
  let phase = 0;
  const chunk = (samples, amplitude) => {
    const out = new Float32Array(samples);
    for (let i = 0; i < samples; i += 1) {
      out[i] = amplitude * Math.sin((2 * Math.PI * tone * phase) / 16000);
      phase += 1;
    }
    return out.buffer;
  };
  let timer = null;
  let channel = null;
  window.bridgeCalls = [];
  // Each 100 ms chunk of a burst is a little louder than the one before
  // (`burstLevel`), so what is heard tells which chunks were played.
  window.burstLevel = (index) => 0.1 + 0.008 * index;
  window.burst = (seconds) => {
    for (let i = 0; i < seconds * 10; i += 1) channel.onmessage(chunk(1600, window.burstLevel(i)));
  };
  window.hmShell = {
    Channel: class {
      constructor() {
        this.onmessage = null;
      }
    },
    invoke(command, args = {}) {
      window.bridgeCalls.push(command);
      if (command === 'audio_capture_supported') return Promise.resolve(true);
      if (command === 'start_audio_capture') {
        channel = args.onAudio;
        if (window.feedLive !== false) timer = setInterval(() => channel.onmessage(chunk(1600, 0.5)), 100);
        return Promise.resolve(null);
      }
      if (command === 'stop_audio_capture') {
        clearInterval(timer);
        return Promise.resolve(null);
      }
      return Promise.reject(`Unknown command ${command}.`);
    },
  };
}

// Keeps the page's first audio context (the player's) from running until
// `ms` after it is made, whatever the page asks: a machine too busy to start
// its audio device at once.
function holdFirstContext(ms) {
  const Native = window.AudioContext;
  let first = true;
  window.AudioContext = class extends Native {
    constructor(options) {
      super(options);
      if (!first) return;
      first = false;
      const start = Native.prototype.resume.bind(this);
      const running = new Promise((resolve) => setTimeout(resolve, ms)).then(start);
      this.suspend();
      this.resume = () => running;
    }
  };
}

async function appPage(rate, feedLive = true, playerLateMs = 0) {
  const browser = await launchBrowser({ extraArgs: ['--autoplay-policy=no-user-gesture-required'] });
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.addInitScript(installBridge, { tone: TONE_HZ, rate });
  await page.addInitScript((live) => {
    window.feedLive = live;
  }, feedLive);
  if (playerLateMs) await page.addInitScript(holdFirstContext, playerLateMs);
  await page.goto(`${server.base}/`);
  for (const script of ['native-audio.js', 'audio-source.js', 'audio-streamer.js']) {
    await page.addScriptTag({ url: `${server.base}/${script}` });
  }
  return { browser, page, errors };
}

// The strongest frequency between 200 and 1000 Hz of 16 kHz samples.
function toneOf(samples) {
  let best = 0;
  let bestPower = -1;
  for (let f = 200; f <= 1000; f += 2) {
    let re = 0;
    let im = 0;
    const w = (2 * Math.PI * f) / 16000;
    for (let i = 0; i < samples.length; i += 1) {
      re += samples[i] * Math.cos(w * i);
      im += samples[i] * Math.sin(w * i);
    }
    if (re * re + im * im > bestPower) {
      bestPower = re * re + im * im;
      best = f;
    }
  }
  return best;
}

test('app audio alone reaches the streamer as 16 kHz chunks of its tone, with no audio context', async () => {
  for (const rate of [null, 48000]) {
    const { browser, page, errors } = await appPage(rate);
    try {
      const result = await page.evaluate(async () => {
        const available = await NativeAudio.isAvailable();
        const source = await AudioSource.open({ mode: 'app', app: 'com.example.player', appName: 'Player' });
        const streamer = new AudioStreamer();
        const chunks = [];
        await new Promise((resolve) => {
          streamer.start(
            (chunk) => {
              chunks.push(new Int16Array(chunk.slice(0)));
              if (chunks.length === 12) resolve();
            },
            null,
            source.streams,
            source.samples,
          );
        });
        streamer.stop();
        source.stop();
        source.stop();
        await new Promise((resolve) => setTimeout(resolve, 50));
        const tail = [];
        for (const c of chunks.slice(-4)) for (const v of c) tail.push(v / 32768);
        return {
          available,
          label: source.label,
          sizes: chunks.map((c) => c.byteLength),
          tail,
          calls: window.bridgeCalls,
          contexts: window.contextsMade,
        };
      });
      const name = rate ? `${rate} Hz context` : 'asked-for context';
      assert.equal(result.available, true, name);
      assert.equal(result.label, 'Player', name);
      assert.ok(result.sizes.every((s) => s === 8192), `${name}: chunk sizes ${result.sizes}`);
      assert.equal(result.contexts, 0, `${name}: audio contexts made`);
      const tone = toneOf(result.tail);
      assert.ok(Math.abs(tone - TONE_HZ) < 10, `${name}: the tone is ${tone} Hz`);
      assert.ok(Math.max(...result.tail.map(Math.abs)) > 0.3, `${name}: the tone is audible`);
      assert.deepEqual(result.calls, ['audio_capture_supported', 'start_audio_capture', 'stop_audio_capture'], name);
      assert.deepEqual(errors, [], name);
    } finally {
      await browser.close();
    }
  }
});

async function playBurst(name, lateMs) {
  const { browser, page, errors } = await appPage(null, false, lateMs);
  try {
    const result = await page.evaluate(async () => {
      const source = await NativeAudio.open('com.example.player', 'Player');
      const streamer = new AudioStreamer();
      // Which burst chunks were heard, told by their level. A busy machine
      // starves Chromium's audio threads: the stream then carries silence it
      // was not given (an underrun, before the burst or within it) and drops
      // blocks its processors had no time for. Neither is the player's doing,
      // so the level of whole tone periods (no sample of silence among them)
      // says what the player played, and the wait is for the stream's own
      // time after the tone, not a fixed span from the push.
      const PERIOD = 25; // samples: one period of the tone and a little more
      const heard = new Map();
      let time = 0; // samples of stream since the burst
      let lastTone = -1;
      let finished;
      const done = new Promise((resolve) => {
        finished = resolve;
      });
      await streamer.start(
        (chunk) => {
          const samples = new Int16Array(chunk);
          for (let from = 0; from + PERIOD <= samples.length; from += PERIOD) {
            let peak = 0;
            let whole = true;
            for (let i = from; i < from + PERIOD; i += 1) {
              const value = Math.abs(samples[i]) / 32768;
              if (value === 0) whole = false;
              peak = Math.max(peak, value);
            }
            if (!whole) continue;
            // The largest sample of a whole period is 99.16 % to 100 % of
            // the tone's level; a step between chunks is 1.6 % or more.
            const index = Math.round((peak / 0.9958 - window.burstLevel(0)) / 0.008);
            heard.set(index, (heard.get(index) || 0) + 1);
            lastTone = time + from;
          }
          time += samples.length;
          // A second of silence after the tone, or 12 s of stream with none.
          if ((lastTone >= 0 && time - lastTone > 16000) || time > 12 * 16000) finished();
        },
        null,
        [source.stream],
      );
      heard.clear();
      time = 0;
      window.burst(5);
      await done;
      streamer.stop();
      source.stop();
      return [...heard.entries()].sort((a, b) => a[0] - b[0]);
    });
    // The queue keeps the last 20 chunks (indices 30 to 49): none of the
    // first three seconds is heard, and the last two are, from about their
    // start to their end. A block dropped by a starved processor may hide a
    // few chunks, never an older one.
    const indices = result.map(([index]) => index);
    const summary = result.map(([index, periods]) => `${index}:${periods}`).join(' ');
    assert.ok(indices.length > 0, `${name}: the burst was heard`);
    const first = indices[0];
    const last = indices[indices.length - 1];
    assert.ok(first >= 29 && first <= 33, `${name}: the first chunk heard is ${first} (index:periods ${summary})`);
    assert.ok(last >= 48 && last <= 50, `${name}: the last chunk heard is ${last} (index:periods ${summary})`);
    assert.ok(indices.length >= 14, `${name}: ${indices.length} of the last 20 chunks heard (index:periods ${summary})`);
    assert.deepEqual(errors, [], name);
  } finally {
    await browser.close();
  }
}

test('five seconds pushed at once play only about the last two', async () => {
  // Also when the player's audio starts late, as a busy machine makes it:
  // the burst then waits in its queue and the stream carries silence first.
  for (const [name, lateMs] of [
    ['a running player', 0],
    ['a player whose audio starts 2.5 s late', 2500],
  ]) {
    await playBurst(name, lateMs);
  }
});
