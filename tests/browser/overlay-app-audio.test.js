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
  if (rate) {
    const Native = window.AudioContext;
    window.AudioContext = class extends Native {
      constructor(options) {
        super({ ...(options || {}), sampleRate: rate });
      }
    };
  }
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
  window.burst = (seconds) => {
    for (let i = 0; i < seconds * 10; i += 1) channel.onmessage(chunk(1600, 0.5));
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

async function appPage(rate, feedLive = true) {
  const browser = await launchBrowser({ extraArgs: ['--autoplay-policy=no-user-gesture-required'] });
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.addInitScript(installBridge, { tone: TONE_HZ, rate });
  await page.addInitScript((live) => {
    window.feedLive = live;
  }, feedLive);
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

test('app audio reaches the streamer as 16 kHz chunks of its tone, at any context rate', async () => {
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
          );
        });
        streamer.stop();
        source.stop();
        source.stop();
        await new Promise((resolve) => setTimeout(resolve, 50));
        const tail = [];
        for (const c of chunks.slice(-4)) for (const v of c) tail.push(v / 32768);
        return { available, label: source.label, sizes: chunks.map((c) => c.byteLength), tail, calls: window.bridgeCalls };
      });
      const name = rate ? `${rate} Hz context` : 'asked-for context';
      assert.equal(result.available, true, name);
      assert.equal(result.label, 'Player', name);
      const size = rate ? 1365 * 2 : 8192;
      assert.ok(result.sizes.every((s) => s === size), `${name}: chunk sizes ${result.sizes}`);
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

test('five seconds pushed at once play only about the last two', async () => {
  const { browser, page, errors } = await appPage(null, false);
  try {
    const heardSeconds = await page.evaluate(async () => {
      const source = await NativeAudio.open('com.example.player', 'Player');
      const streamer = new AudioStreamer();
      let loud = 0;
      let heard = 0;
      // 3.5 s of the stream's own time, however long a busy machine takes to
      // play it: a wall-clock wait there cut the burst short.
      let played;
      const enough = new Promise((resolve) => {
        played = resolve;
      });
      await streamer.start(
        (chunk) => {
          const samples = new Int16Array(chunk);
          for (const v of samples) if (Math.abs(v) > 320) loud += 1;
          heard += samples.length;
          if (heard >= 3.5 * 16000) played();
        },
        null,
        [source.stream],
      );
      heard = 0;
      window.burst(5);
      await enough;
      streamer.stop();
      source.stop();
      return loud / 16000;
    });
    // Two seconds of a 0.5 tone, less the few samples near each zero crossing.
    assert.ok(heardSeconds > 1.7 && heardSeconds < 2.3, `heard ${heardSeconds} s`);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});
