'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts, plain } = require('./test-support/load.js');
const { fakeAudioContext, runProcessor } = require('./test-support/fake-audio.js');

// The shell's page bridge as pages see it: invoke resolves with the answer
// or rejects with the sentence; a Channel is passed as an argument value.
function fakeShell(answers = {}) {
  const calls = [];
  const channels = [];
  return {
    calls,
    channels,
    invoke(command, args = {}) {
      calls.push({ command, args });
      const answer = answers[command];
      if (typeof answer === 'function') return answer(args);
      return Promise.resolve(answer === undefined ? null : answer);
    },
    Channel: class {
      constructor() {
        this.onmessage = null;
        channels.push(this);
      }
    },
  };
}

function nativePage({ rate = 48000, shell } = {}) {
  const audio = fakeAudioContext(rate);
  const window = loadScripts(['native-audio.js'], { AudioContext: audio.AudioContext, hmShell: shell });
  return { NativeAudio: window.NativeAudio, audio };
}

// 16 kHz float32 bytes whose every sample holds `value`.
function chunkBytes(samples, value) {
  return new Float32Array(samples).fill(value).buffer;
}

test('interpolation from 16 kHz to the context rate', () => {
  const { NativeAudio } = nativePage();
  const input = Float32Array.from([0, 3, 6, 9]);
  const cases = [
    ['same rate', 16000, [0, 3, 6, 9]],
    ['48 kHz', 48000, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9]],
    ['24 kHz', 24000, [0, 2, 4, 6, 8, 9]],
    ['44.1 kHz length rounded down', 44100, null],
  ];
  for (const [name, rate, want] of cases) {
    const out = Array.from(NativeAudio.interpolate(input, 16000, rate), (v) => Math.round(v * 1e6) / 1e6);
    assert.equal(out.length, Math.floor((4 * rate) / 16000), name);
    if (want) assert.deepEqual(out, want, name);
  }
});

test('the player keeps about the last two seconds', () => {
  const { NativeAudio, audio } = nativePage({ rate: 48000 });
  const player = NativeAudio.player();
  const context = audio.made[0];
  assert.equal(context.options.sampleRate, 16000);
  const processor = context.processor();
  assert.equal(processor.bufferSize, 2048);
  assert.equal(processor.connections[0].stream, player.stream);

  // Five seconds at once, in quarter-second chunks numbered 1 to 20.
  for (let i = 1; i <= 20; i += 1) player.push(chunkBytes(4000, i));
  const played = [];
  for (let block = 0; block < 100; block += 1) played.push(...runProcessor(processor, null));
  const heard = played.filter((v) => v !== 0);
  assert.equal(heard.length, 8 * 12000, 'eight whole chunks: two seconds at 48 kHz');
  assert.equal(heard[0], 13, 'the oldest chunks were dropped');
  assert.equal(heard[heard.length - 1], 20);
  assert.ok(played.slice(heard.length).every((v) => v === 0), 'then silence');

  player.push(chunkBytes(16000 * 3, 0.5));
  const long = [];
  for (let block = 0; block < 80; block += 1) long.push(...runProcessor(processor, null));
  assert.equal(long.filter((v) => v === 0.5).length, 3 * 48000, 'one chunk is always kept, however long');

  player.close();
  assert.equal(context.state, 'closed');
  assert.ok(processor.disconnected);
});

test('channel messages of every form reach the player', () => {
  const { NativeAudio, audio } = nativePage({ rate: 16000 });
  const player = NativeAudio.player();
  const processor = audio.made[0].processor();
  const bytes = new Uint8Array(new Float32Array([0.25, 0.5]).buffer);
  const padded = new Uint8Array(11);
  padded.set(bytes, 3);
  player.push(bytes.buffer);
  player.push(padded.subarray(3)); // a view that does not start its buffer; the odd bytes dropped
  player.push(Array.from(bytes));
  const out = runProcessor(processor, null);
  assert.deepEqual(Array.from(out.subarray(0, 7)), [0.25, 0.5, 0.25, 0.5, 0.25, 0.5, 0]);
});

test('open starts the capture over a channel and stop ends it once', async () => {
  const shell = fakeShell();
  const { NativeAudio, audio } = nativePage({ rate: 16000, shell });
  const source = await NativeAudio.open('com.example.player', 'Player');
  assert.equal(source.label, 'Player');
  assert.equal(shell.calls.length, 1);
  const [{ command, args }] = shell.calls;
  assert.equal(command, 'start_audio_capture');
  assert.equal(args.bundle, 'com.example.player');
  assert.equal(args.onAudio, shell.channels[0]);

  // The samples go to every listener as they come; no audio context is
  // made until a stream is asked for.
  assert.equal(source.samples.rate, 16000);
  const heard = [];
  const unlisten = source.samples.listen((floats) => heard.push(Array.from(floats)));
  shell.channels[0].onmessage(chunkBytes(2, 0.25));
  assert.deepEqual(heard, [[0.25, 0.25]]);
  assert.equal(audio.made.length, 0);

  const stream = source.stream;
  const context = audio.made[0];
  assert.equal(stream, context.nodes.find((n) => n.kind === 'streamDestination').stream);
  assert.equal(source.stream, stream, 'one player for the whole capture');
  shell.channels[0].onmessage(chunkBytes(10, 0.125));
  assert.equal(runProcessor(context.processor(), null)[0], 0.125);
  assert.equal(heard.length, 2, 'listeners hear it too');
  unlisten();
  shell.channels[0].onmessage(chunkBytes(2, 0.5));
  assert.equal(heard.length, 2, 'until they stop listening');

  const late = [];
  source.samples.listen((floats) => late.push(floats));
  source.stop();
  source.stop();
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(
    shell.calls.map((c) => c.command),
    ['start_audio_capture', 'stop_audio_capture'],
  );
  assert.equal(context.state, 'closed');
  shell.channels[0].onmessage(chunkBytes(10, 0.5)); // late messages are ignored
  assert.equal(late.length, 0);

  const everything = await NativeAudio.open(null);
  assert.equal(everything.label, 'system audio');
  everything.stop();
  assert.equal(everything.stream, null, 'a stopped capture makes no player');
  assert.equal(audio.made.length, 1);
  assert.equal(shell.calls[2].args.bundle, null);
});

test('a failed start makes no player and carries the sentence', async () => {
  const cases = [
    ['a sentence', 'That app is not running. Start it, then pick it again.', 'That app is not running. Start it, then pick it again.'],
    ['an error', new Error('Screen recording was refused.'), 'Screen recording was refused.'],
    ['nothing useful', { code: 5 }, 'Could not start audio capture.'],
  ];
  for (const [name, failure, sentence] of cases) {
    const shell = fakeShell({ start_audio_capture: () => Promise.reject(failure) });
    const { NativeAudio, audio } = nativePage({ shell });
    await assert.rejects(NativeAudio.open('x'), (error) => error.message === sentence, name);
    assert.equal(audio.made.length, 0, name);
  }
  const failedStop = fakeShell({ stop_audio_capture: () => Promise.reject('gone') });
  const source = await nativePage({ shell: failedStop }).NativeAudio.open('x');
  source.stop();
  await new Promise((resolve) => setImmediate(resolve));
});

test('availability is asked once and a failure counts as false', async () => {
  assert.equal(await nativePage().NativeAudio.isAvailable(), false, 'no bridge');
  const cases = [
    ['supported', () => Promise.resolve(true), true],
    ['not supported', () => Promise.resolve(false), false],
    ['failure', () => Promise.reject('no'), false],
    ['throws at once', () => {
      throw new Error('no');
    }, false],
  ];
  for (const [name, answer, want] of cases) {
    const shell = fakeShell({ audio_capture_supported: answer });
    const { NativeAudio } = nativePage({ shell });
    assert.equal(await NativeAudio.isAvailable(), want, name);
    assert.equal(await NativeAudio.isAvailable(), want, name);
    assert.equal(shell.calls.length, 1, name);
  }
});

test('listApps passes the list on, and its failure', async () => {
  const apps = [{ pid: 7, name: 'Player', bundle: 'com.example.player' }];
  for (const answer of [apps, JSON.stringify(apps)]) {
    const { NativeAudio } = nativePage({ shell: fakeShell({ list_audio_apps: answer }) });
    assert.deepEqual(plain(await NativeAudio.listApps()), apps);
  }
  const refused = fakeShell({ list_audio_apps: () => Promise.reject('Allow screen recording, then try again.') });
  await assert.rejects(nativePage({ shell: refused }).NativeAudio.listApps(), (e) => e === 'Allow screen recording, then try again.');
});
