'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./test-support/load.js');
const { fakeAudioContext, runProcessor } = require('./test-support/fake-audio.js');

function streamerPage(rate = 16000, extra = {}) {
  const audio = fakeAudioContext(rate);
  const frames = [];
  const window = loadScripts(['audio-streamer.js'], {
    AudioContext: audio.AudioContext,
    requestAnimationFrame: (fn) => frames.push(fn),
    cancelAnimationFrame: () => {},
    Date,
    ...extra,
  });
  return { AudioStreamer: window.AudioStreamer, audio, frames };
}

const { AudioStreamer } = streamerPage();

function fakeStream(name) {
  const tracks = [{ stopped: false, stop() { this.stopped = true; } }];
  return { name, tracks, getTracks: () => tracks };
}

function pcm(bytes) {
  return Array.from(new Int16Array(bytes));
}

test('resampling to 16 kHz', () => {
  const ramp = Float32Array.from({ length: 4096 }, (_, i) => i);
  const ones = new Float32Array(4096).fill(1);
  const cases = [
    // [name, rate, input, length, check]
    ['16 kHz: the block as it is', 16000, ramp, 4096, (out) => assert.deepEqual(Array.from(out), Array.from(ramp))],
    ['48 kHz: averages of three', 48000, ramp, 1365, (out) => assert.equal(out[10], 31)],
    ['24 kHz: never past the block', 24000, ones, 2731, (out) => assert.ok(out.every((v) => v === 1))],
    ['96 kHz: never past the block', 96000, ones, 683, (out) => assert.ok(out.every((v) => v === 1))],
    ['44.1 kHz', 44100, ones, 1486, (out) => assert.ok(out.every((v) => v === 1))],
    ['8 kHz: repeats rather than silence', 8000, ones.subarray(0, 100), 200, (out) => assert.ok(out.every((v) => v === 1))],
    ['an empty block', 48000, new Float32Array(0), 0, () => {}],
  ];
  for (const [name, rate, input, length, check] of cases) {
    const out = AudioStreamer.resample(input, rate);
    assert.equal(out.length, length, name);
    check(out);
  }
});

test('16-bit conversion', () => {
  const cases = [
    [1, 32767],
    [-1, -32768],
    [0, 0],
    [0.5, 16383],
    [-0.5, -16384],
    [2, 32767],
    [-3, -32768],
    [1e-6, 0],
    [NaN, 0],
  ];
  const bytes = AudioStreamer.toPcm16(Float32Array.from(cases.map(([input]) => input)));
  assert.equal(bytes.byteLength, cases.length * 2);
  const view = new DataView(bytes);
  cases.forEach(([input, want], i) => assert.equal(view.getInt16(i * 2, true), want, `sample ${input}`));
  assert.equal(new Uint8Array(bytes)[0], 0xff, 'little-endian');
});

test('boost steps', () => {
  // [name, peaks fed one block after another, envelope and gain after the last]
  const cases = [
    ['quiet speech lifts the gain a quarter of the way', [0.05], 0.05, 1 + (10 - 1) / 4],
    ['silence is lifted to at most 16', [0], 0, 1 + (16 - 1) / 4],
    ['loud speech keeps the gain at 1', [0.8], 0.8, 1],
    ['the envelope falls slowly', [0.25, 0], 0.25 * 0.97, 1.25 + (0.5 / 0.2425 - 1.25) / 4],
    ['a peak that is not a number counts as silence', [NaN], 0, 4.75],
  ];
  for (const [name, peaks, envelope, gain] of cases) {
    const state = { envelope: 0, gain: 1 };
    for (const peak of peaks) AudioStreamer.applyBoost(new Float32Array(1), peak, state);
    assert.ok(Math.abs(state.envelope - envelope) < 1e-9, `${name}: envelope ${state.envelope}`);
    assert.ok(Math.abs(state.gain - gain) < 1e-9, `${name}: gain ${state.gain}`);
  }
  const state = { envelope: 0, gain: 1 };
  const samples = AudioStreamer.applyBoost(Float32Array.from([0.01, -0.01, 0.5, -0.5]), 0.01, state);
  assert.deepEqual(Array.from(samples, (v) => Math.round(v * 1e4) / 1e4), [0.0475, -0.0475, 1, -1], 'scaled and clipped');
});

test('a stream at 24 or 96 kHz with boost on gives clean chunks block after block', async () => {
  for (const rate of [24000, 48000, 96000]) {
    const page = streamerPage(rate);
    const streamer = new page.AudioStreamer();
    streamer.boost = true;
    const chunks = [];
    await streamer.start((chunk) => chunks.push(chunk), null, [fakeStream('mic')]);
    const processor = page.audio.made[0].processor();
    const block = Float32Array.from({ length: 4096 }, (_, i) => 0.02 * Math.sin(i / 5));
    for (let i = 0; i < 40; i += 1) runProcessor(processor, block);
    assert.equal(chunks.length, 40, `${rate}`);
    assert.equal(chunks[0].byteLength, Math.round(4096 / (rate / 16000)) * 2, `${rate}: chunk size`);
    const last = pcm(chunks[39]);
    assert.ok(last.some((v) => Math.abs(v) > 5000), `${rate}: the quiet input was lifted (${Math.max(...last)})`);
    assert.ok(Number.isFinite(streamer.level.peak) && Math.abs(streamer.level.peak - 0.02) < 1e-3, `${rate}: level`);
    streamer.stop();
  }
});

test('start mixes, measures and stops', async () => {
  const clock = { now: () => 1234 };
  const page = streamerPage(16000, { Date: clock });
  const streamer = new page.AudioStreamer();
  assert.deepEqual({ ...streamer.level }, { peak: 0, at: 0 });
  assert.equal(streamer.boost, false);
  const chunks = [];
  const spectra = [];
  const streams = [fakeStream('tab'), fakeStream('mic')];
  await streamer.start((chunk) => chunks.push(chunk), (bins) => spectra.push(bins.length), streams);
  await streamer.start(() => assert.fail('a second start does nothing'), null, streams);
  assert.equal(page.audio.made.length, 1);

  const context = page.audio.made[0];
  assert.equal(context.options.sampleRate, 16000);
  const mix = context.nodes.find((n) => n.kind === 'gain' && n.connections.some((c) => c.kind === 'processor'));
  assert.equal(mix.gain.value, 0.7, 'two streams get headroom');
  assert.equal(context.nodes.filter((n) => n.kind === 'source' && n.connections[0] === mix).length, 2);
  const analyser = context.nodes.find((n) => n.kind === 'analyser');
  assert.deepEqual([analyser.fftSize, analyser.smoothingTimeConstant], [512, 0.5]);
  const processor = context.processor();
  assert.deepEqual([processor.bufferSize, processor.inputs, processor.outputs], [4096, 1, 1]);
  const mute = processor.connections[0];
  assert.deepEqual([mute.gain.value, mute.connections[0]], [0, context.destination]);

  runProcessor(processor, Float32Array.from({ length: 4096 }, (_, i) => (i === 9 ? -0.75 : 0.25)));
  assert.equal(chunks.length, 1);
  assert.equal(chunks[0].byteLength, 8192);
  assert.deepEqual({ ...streamer.level }, { peak: 0.75, at: 1234 });
  assert.equal(pcm(chunks[0])[9], -24576);
  page.frames.shift()();
  assert.deepEqual(spectra, [256]);

  streamer.stop();
  assert.equal(context.state, 'closed');
  assert.ok(streams.every((s) => s.tracks[0].stopped));
  assert.ok(context.nodes.filter((n) => n.kind !== 'streamDestination').every((n) => n.disconnected));
  assert.equal(processor.onaudioprocess, null, 'nothing after stop');

  const single = streamerPage();
  const one = new single.AudioStreamer();
  await one.start(() => {}, null, [fakeStream('mic')]);
  const oneMix = single.audio.made[0].nodes.find((n) => n.kind === 'gain');
  assert.equal(oneMix.gain.value, 1, 'one stream at full level');
});

test('samples without streams are read in blocks with no audio context', async () => {
  const clock = { now: () => 99 };
  const page = streamerPage(48000, { Date: clock });
  const streamer = new page.AudioStreamer();
  let listener = null;
  let stopped = 0;
  const samples = {
    rate: 16000,
    listen(callback) {
      listener = callback;
      return () => (stopped += 1);
    },
  };
  const chunks = [];
  await streamer.start((chunk) => chunks.push(pcm(chunk)), null, [], samples);
  assert.equal(page.audio.made.length, 0, 'no audio context');

  // Chunks of 320 samples whose values count up: a block is 4096 of them,
  // cut across chunks, in order.
  let next = 0;
  const chunk = (n) => Float32Array.from({ length: n }, () => ((next++ % 1000) + 0.5) / 32767);
  for (let i = 0; i < 12; i += 1) listener(chunk(320));
  assert.equal(chunks.length, 0, '3840 samples: not yet a block');
  listener(chunk(320));
  assert.equal(chunks.length, 1);
  assert.equal(chunks[0].length, 4096);
  assert.deepEqual(chunks[0].slice(0, 3), [0, 1, 2]);
  assert.equal(chunks[0][4095], 95, 'the last sample of the block');
  listener(chunk(8192 - 4160 + 5));
  assert.equal(chunks.length, 2, 'a chunk that ends a block and starts the next');
  assert.equal(chunks[1][0], 96);
  assert.equal(streamer.level.at, 99);

  streamer.stop();
  assert.equal(stopped, 1);
  listener(chunk(8192));
  assert.equal(chunks.length, 2, 'nothing after stop');
});

test('without streams the default microphone is opened raw, then any audio', async () => {
  const calls = [];
  const navigator = {
    mediaDevices: {
      getUserMedia: async (constraints) => {
        calls.push(constraints);
        if (calls.length === 1) throw Object.assign(new Error('no'), { name: 'OverconstrainedError' });
        return fakeStream('mic');
      },
    },
  };
  const page = streamerPage(16000, { navigator });
  await new page.AudioStreamer().start(() => {}, null);
  assert.deepEqual(JSON.parse(JSON.stringify(calls)), [
    { audio: { channelCount: 1, echoCancellation: false, autoGainControl: false, noiseSuppression: false } },
    { audio: true },
  ]);
});
