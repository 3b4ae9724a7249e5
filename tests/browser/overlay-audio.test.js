'use strict';

// The overlay's audio modules in Chromium with a fake microphone that plays a
// tone from a WAV file the test writes: 16 kHz chunks carry the tone at any
// context rate, boost on or off.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchBrowser, serveFiles } = require('./harness.js');

const JS_DIR = path.resolve(__dirname, '..', '..', 'ui', 'overlay', 'js');
const TONE_HZ = 440;

// One second of a mono 16-bit tone at 48 kHz: a whole number of periods, so
// the fake device loops it without a seam.
function writeToneWav(file, amplitude) {
  const rate = 48000;
  const samples = rate;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i += 1) {
    data.writeInt16LE(Math.round(amplitude * 32767 * Math.sin((2 * Math.PI * TONE_HZ * i) / rate)), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([header, data]));
}

let server;
let folder;

test.before(async () => {
  server = await serveFiles(JS_DIR);
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'harlowmere-tone-'));
});

test.after(async () => {
  await server.close();
  fs.rmSync(folder, { recursive: true, force: true });
});

// Opens a page whose microphone plays the tone, with the audio context
// forced to `rate` (null: the rate the streamer asks for).
async function tonePage(amplitude, rate) {
  const wav = path.join(folder, `tone-${amplitude}.wav`);
  if (!fs.existsSync(wav)) writeToneWav(wav, amplitude);
  const browser = await launchBrowser({
    extraArgs: [
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      `--use-file-for-fake-audio-capture=${wav}`,
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  if (rate) {
    await page.addInitScript((forced) => {
      const Native = window.AudioContext;
      window.AudioContext = class extends Native {
        constructor(options) {
          super({ ...(options || {}), sampleRate: forced });
        }
      };
    }, rate);
  }
  await page.goto(`${server.base}/`);
  await page.addScriptTag({ url: `${server.base}/audio-streamer.js` });
  return { browser, page, errors };
}

// Streams until `count` chunks carried the microphone's tone (of level
// `amplitude`) and reports what the test checks, measured in the page: sizes,
// the context's rate, the level, per chunk the input's peak (before any gain)
// and whether it reached half the tone's level, the peak and the step into its
// last sample, and the last `keep` samples of sound as numbers. The fake
// microphone never stops its tone, so a block of silence, or of a scrap of the
// tone fading into it, is Chromium's capture starved on a busy machine (an
// underrun), not the streamer's doing: such blocks are kept but not counted,
// up to four times `count` blocks in all.
// With `muteAt`, the microphone is muted from that block until three silent
// blocks have come: the same silence, made on purpose. (Counting blocks from
// the mute would not do: on a busy machine the page hears of several blocks at
// once, and the microphone was unmuted before the audio thread saw it muted.)
async function stream(page, { count, boost, amplitude, keep = 8192, muteAt = 0 }) {
  return page.evaluate(
    async ({ count, boost, amplitude, keep, muteAt }) => {
      const streamer = new AudioStreamer();
      const microphones = [];
      const getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = async (constraints) => {
        const opened = await getUserMedia(constraints);
        microphones.push(opened);
        return opened;
      };
      const mute = (on) => {
        for (const opened of microphones) for (const track of opened.getAudioTracks()) track.enabled = !on;
      };
      streamer.boost = boost;
      const chunks = [];
      let rate = 0;
      const NativeContext = window.AudioContext;
      window.AudioContext = class extends NativeContext {
        constructor(options) {
          super(options);
          rate = this.sampleRate;
        }
      };
      let sounding = 0;
      let silentWhileMuted = -1;
      await new Promise((resolve) => {
        streamer.start(
          (chunk) => {
            // The level is the input peak of the block this chunk came from.
            const input = streamer.level.peak;
            const tone = input >= amplitude / 2;
            chunks.push({ samples: new Int16Array(chunk.slice(0)), input, tone });
            if (tone) sounding += 1;
            if (muteAt && chunks.length === muteAt) {
              mute(true);
              silentWhileMuted = 0;
            } else if (silentWhileMuted >= 0 && !tone && ++silentWhileMuted === 3) {
              mute(false);
              silentWhileMuted = -1;
            }
            if ((sounding >= count && silentWhileMuted < 0) || chunks.length === 4 * count) resolve();
          },
          null,
        );
      });
      const level = { ...streamer.level };
      streamer.stop();
      window.AudioContext = NativeContext;
      const all = [];
      for (const { samples, tone } of chunks) if (tone) for (const v of samples) all.push(v / 32768);
      return {
        rate,
        level,
        ageMs: Date.now() - level.at,
        tail: all.slice(-keep),
        chunks: chunks.map(({ samples, input, tone }) => {
          let peak = 0;
          for (const v of samples) peak = Math.max(peak, Math.abs(v) / 32768);
          const n = samples.length;
          const endStep = n > 1 ? Math.abs(samples[n - 1] - samples[n - 2]) / 32768 : 0;
          return { bytes: n * 2, input, tone, peak, endStep };
        }),
      };
    },
    { count, boost, amplitude, keep, muteAt },
  );
}

// The strongest frequency between 200 and 800 Hz of 16 kHz samples.
function toneOf(samples) {
  let best = 0;
  let bestPower = -1;
  for (let f = 200; f <= 800; f += 2) {
    let re = 0;
    let im = 0;
    const w = (2 * Math.PI * f) / 16000;
    for (let i = 0; i < samples.length; i += 1) {
      re += samples[i] * Math.cos(w * i);
      im += samples[i] * Math.sin(w * i);
    }
    const power = re * re + im * im;
    if (power > bestPower) {
      bestPower = power;
      best = f;
    }
  }
  return best;
}

test('a fake microphone gives 8192-byte chunks of its tone at 16 kHz', async () => {
  const { browser, page, errors } = await tonePage(0.5, null);
  try {
    const result = await stream(page, { count: 12, boost: false, amplitude: 0.5 });
    assert.equal(result.rate, 16000);
    assert.ok(result.chunks.every((c) => c.bytes === 8192), 'every chunk is 4096 samples');
    const tone = toneOf(result.tail);
    assert.ok(Math.abs(tone - TONE_HZ) < 10, `the tone is ${tone} Hz`);
    assert.ok(result.level.peak > 0.4 && result.level.peak <= 1, `level ${result.level.peak}`);
    assert.ok(result.ageMs >= 0 && result.ageMs < 2000, 'the level is fresh');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});

test('contexts at 24, 48 and 96 kHz give clean 16 kHz chunks with boost on', async () => {
  for (const rate of [24000, 48000, 96000]) {
    const { browser, page, errors } = await tonePage(0.05, rate);
    try {
      // The microphone goes silent for a moment after the gain has settled:
      // speech after it is lifted as before.
      const result = await stream(page, { count: 30, boost: true, amplitude: 0.05, muteAt: 22 });
      assert.equal(result.rate, rate);
      const size = Math.round(4096 / (rate / 16000)) * 2;
      assert.ok(result.chunks.every((c) => c.bytes === size), `${rate}: chunks of ${size} bytes`);
      // Once the gain has settled, a quiet tone is lifted about tenfold, and
      // no block ends in a click (its last sample read past the block as
      // silence). A 440 Hz tone at 16 kHz moves at most 0.17 of its peak a
      // sample. Chromium's own resampling glitches now and then mid-block
      // on a busy machine, so only block ends are checked, and the blocks
      // judged are those the microphone gave its tone to.
      const sounding = result.chunks.filter((c) => c.tone);
      assert.equal(sounding.length, 30, `${rate}: only ${sounding.length} of ${result.chunks.length} blocks had the tone`);
      assert.ok(result.chunks.length >= 33, `${rate}: the muted microphone gave fewer than three silent blocks`);
      const settled = sounding.slice(20);
      for (const chunk of settled) {
        assert.ok(chunk.peak > 0.3, `${rate}: boosted peak ${chunk.peak} of a block whose input peaked at ${chunk.input}`);
        assert.ok(chunk.endStep < 0.3 * chunk.peak, `${rate}: a click of ${chunk.endStep} in a tone of ${chunk.peak}`);
      }
      const tone = toneOf(result.tail);
      assert.ok(Math.abs(tone - TONE_HZ) < 10, `${rate}: the tone is ${tone} Hz`);
      assert.ok(result.level.peak > 0.03 && result.level.peak < 0.08, `${rate}: level before gain ${result.level.peak}`);
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
    }
  }
});

test('a share without audio fails with the no-audio sentence and leaves nothing running', async () => {
  const { browser, page, errors } = await tonePage(0.5, null);
  try {
    await page.addScriptTag({ url: `${server.base}/native-audio.js` });
    await page.addScriptTag({ url: `${server.base}/audio-source.js` });
    const result = await page.evaluate(async () => {
      // Chromium's fake picker always shares audio: take it out, as a user
      // who leaves "Also share tab audio" unticked would.
      const shared = [];
      const original = navigator.mediaDevices.getDisplayMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getDisplayMedia = async (constraints) => {
        const stream = await original(constraints);
        for (const track of stream.getAudioTracks()) {
          track.stop();
          stream.removeTrack(track);
        }
        shared.push(stream);
        return stream;
      };
      const asked = [];
      const getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = (constraints) => {
        asked.push(constraints);
        return getUserMedia(constraints);
      };
      let message = null;
      try {
        await AudioSource.open({ mode: 'both' });
      } catch (error) {
        message = error.message;
      }
      return {
        message,
        microphoneAsked: asked.length,
        tracks: shared.flatMap((stream) => stream.getTracks().map((track) => track.readyState)),
      };
    });
    assert.match(result.message, /^No audio was shared\. Choose a Chrome tab and tick "Also share tab audio"/);
    assert.deepEqual(result.tracks, ['ended'], 'the shared video is stopped');
    assert.equal(result.microphoneAsked, 0, 'no microphone is opened');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});

test('a shared screen gives snapshots and small signatures', async () => {
  const { browser, page, errors } = await tonePage(0.5, null);
  try {
    await page.addScriptTag({ url: `${server.base}/native-audio.js` });
    await page.addScriptTag({ url: `${server.base}/audio-source.js` });
    const result = await page.evaluate(async () => {
      const source = await AudioSource.open({ mode: 'tab' });
      const shot = await source.snapshot();
      const again = await source.snapshot();
      const mark = await source.signature();
      const head = new Uint8Array(await shot.blob.slice(0, 3).arrayBuffer());
      source.stop();
      let ended = null;
      try {
        await source.snapshot();
      } catch (error) {
        ended = error.message;
      }
      return {
        label: source.label,
        pictureName: source.pictureName,
        type: shot.blob.type,
        jpeg: Array.from(head),
        size: [shot.width, shot.height],
        againSize: [again.width, again.height],
        mark: { width: mark.width, height: mark.height, bytes: mark.rgb.length },
        ended,
      };
    });
    assert.equal(result.type, 'image/jpeg');
    assert.deepEqual(result.jpeg, [0xff, 0xd8, 0xff]);
    assert.ok(result.size[0] > 0 && result.size[1] > 0, `snapshot of ${result.size}`);
    assert.deepEqual(result.againSize, result.size, 'a second look works too');
    assert.equal(Math.max(result.mark.width, result.mark.height), 240);
    assert.equal(result.mark.bytes, result.mark.width * result.mark.height * 3, 'red, green and blue per pixel');
    assert.equal(result.ended, 'The tab is no longer shared.');
    assert.ok(['Tab', 'Window', 'Screen', 'Shared screen'].includes(result.pictureName));
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});
