'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts, plain } = require('./test-support/load.js');

const { VozLive } = loadScripts(['voz-live.js']);
const RATE = 16000;

// Audio whose every sample holds its own index in the session, so the fake
// models know exactly which seconds they were given.
class Session {
  constructor() {
    this.sent = 0;
  }
  chunk(seconds) {
    const n = Math.round(seconds * RATE);
    const out = new Float32Array(n);
    for (let i = 0; i < n; i++) out[i] = this.sent + i;
    this.sent += n;
    return out;
  }
}

const span = (samples) => ({
  from: samples.length ? samples[0] / RATE : 0,
  to: samples.length ? (samples[samples.length - 1] + 1) / RATE : 0,
});

// A transcriber that hears the words of `script` (session times) whose middle
// lies in the samples, and answers in times relative to them.
function hearing(script, calls = []) {
  return async (samples) => {
    const { from, to } = span(samples);
    calls.push({ from, to });
    return script
      .filter((w) => (w.start + w.end) / 2 >= from && (w.start + w.end) / 2 < to)
      .map((w) => ({ text: w.text, start: w.start - from, end: w.end - from }));
  };
}

// Words "w0", "w1" ... every `step` seconds, each `length` long.
function speech(fromSeconds, toSeconds, step, length, prefix = 'w') {
  const words = [];
  for (let t = fromSeconds, i = 0; t + length <= toSeconds; t += step, i++) {
    words.push({ text: `${prefix}${i}`, start: t, end: t + length });
  }
  return words;
}

function recorder(options) {
  const out = { finals: [], interims: [], errors: [] };
  const live = new VozLive({
    onFinal: (speaker, text, times) => out.finals.push({ speaker, text, ...times }),
    onInterim: (speaker, text) => out.interims.push({ speaker, text }),
    onError: (error) => out.errors.push(error),
    ...options,
  });
  return { live, out };
}

async function idle(live) {
  while (live.pass || live.duvRun) await Promise.all([live.pass, live.duvRun]);
}

async function feed(live, session, seconds, chunk) {
  for (let done = 0; done < seconds - 1e-9; done += chunk) {
    live.push(session.chunk(chunk));
    await idle(live);
  }
}

test('16-bit PCM becomes floats divided by 32768', () => {
  const cases = [
    { name: 'zero', bytes: [0, 0], floats: [0] },
    { name: 'lowest', bytes: [0x00, 0x80], floats: [-1] },
    { name: 'highest', bytes: [0xff, 0x7f], floats: [32767 / 32768] },
    { name: 'little-endian', bytes: [0x01, 0x00, 0xff, 0xff], floats: [1 / 32768, -1 / 32768] },
    { name: 'odd byte ignored', bytes: [0x00, 0x40, 0x07], floats: [0.5] },
  ];
  for (const { name, bytes, floats } of cases) {
    assert.deepEqual(Array.from(VozLive.floatsFromPcm16(new Uint8Array(bytes).buffer)), floats, name);
  }
  const padded = new Uint8Array([9, 0x00, 0x40]);
  assert.deepEqual(Array.from(VozLive.floatsFromPcm16(padded.subarray(1))), [0.5], 'a view at an odd offset');
});

test('passes start after passSeconds of new audio and never overlap', async () => {
  const session = new Session();
  let release;
  const calls = [];
  const live = new VozLive({
    transcribe: (samples) => {
      calls.push(span(samples));
      return new Promise((resolve) => {
        release = () => resolve([]);
      });
    },
  });
  live.push(session.chunk(0.5));
  live.push(session.chunk(0.5));
  assert.equal(calls.length, 0, 'no pass after 1 s');
  live.push(session.chunk(0.5));
  assert.equal(calls.length, 1, 'a pass at the third chunk');
  for (let i = 0; i < 4; i++) live.push(session.chunk(0.5));
  assert.equal(calls.length, 1, 'no second pass while one runs');
  release();
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(calls.length, 2, 'the waiting audio starts the next pass at once');
  assert.equal(calls[1].to, 3.5);
  release();
  await idle(live);
  assert.equal(calls.length, 2);
});

test('commit rules without speakers', async () => {
  // One pass at now = 5 s over these words.
  const cases = [
    { name: 'a word 1.0 s before now waits', words: [['a', 3.5, 4.0]], finals: [], interim: 'a' },
    {
      name: 'a word 1.3 s before now and a 0.4 s gap is final',
      words: [['a', 3.0, 3.7], ['b', 4.1, 4.6]],
      finals: ['a'],
      interim: 'b',
    },
    { name: 'no pause, no sentence end: both wait', words: [['a', 3.0, 3.7], ['b', 3.8, 4.6]], finals: [], interim: 'a b' },
    {
      name: 'a sentence end settles without a pause',
      words: [['Yes.', 3.0, 3.7], ['b', 3.8, 4.6]],
      finals: ['Yes.'],
      interim: 'b',
    },
    { name: 'the last word inside the hold is settled', words: [['a', 1.0, 3.0]], finals: ['a'], interim: '' },
  ];
  for (const c of cases) {
    const script = c.words.map(([text, start, end]) => ({ text, start, end }));
    const { live, out } = recorder({ transcribe: hearing(script), passSeconds: 5 });
    live.push(new Session().chunk(5));
    await idle(live);
    assert.deepEqual(
      out.finals.map((f) => f.text),
      c.finals,
      c.name,
    );
    assert.equal(out.interims.at(-1).text, c.interim, c.name);
  }
});

test('finals are grouped into runs that end at sentence ends', async () => {
  const script = [
    { text: 'Hello', start: 0.0, end: 0.4 },
    { text: 'there.', start: 0.5, end: 0.9 },
    { text: 'How', start: 1.0, end: 1.3 },
    { text: 'are', start: 1.35, end: 1.6 },
  ];
  const { live, out } = recorder({ transcribe: hearing(script), passSeconds: 3 });
  live.push(new Session().chunk(3));
  await idle(live);
  assert.deepEqual(plain(out.finals), [
    { speaker: '1', text: 'Hello there.', start: 0, end: 0.9 },
    { speaker: '1', text: 'How are', start: 1.0, end: 1.6 },
  ]);
});

test('25 s of speech without a pause is made final once the window passes 20 s', async () => {
  const script = speech(0, 26, 0.3, 0.28);
  const { live, out } = recorder({ transcribe: hearing(script) });
  const session = new Session();
  let firstFinalAt = null;
  for (let t = 0.5; t <= 25; t += 0.5) {
    live.push(session.chunk(0.5));
    await idle(live);
    if (firstFinalAt === null && out.finals.length) firstFinalAt = t;
  }
  assert.ok(firstFinalAt > 20 && firstFinalAt <= 21.5, `first final at ${firstFinalAt}`);
  const last = out.finals.at(-1);
  assert.ok(last.end <= firstFinalAt - 1.2, 'nothing inside the hold is final');
  assert.ok(last.end > firstFinalAt - 1.2 - 0.3, 'every word older than the hold is final');
  assert.equal(out.finals.length, 1, 'one run: no sentence end, one speaker');
});

test('25 s of silence moves committedAt to now minus the hold', async () => {
  const calls = [];
  const { live } = recorder({ transcribe: hearing([], calls) });
  const session = new Session();
  await feed(live, session, 19.5, 0.5);
  assert.equal(live.committedAt, 0, 'within the window nothing moves');
  await feed(live, session, 1.5, 0.5);
  assert.equal(calls.at(-1).to, 21);
  assert.ok(Math.abs(live.committedAt - (21 - 1.2)) < 1e-9, `committedAt ${live.committedAt}`);
  await feed(live, session, 1.5, 1.5);
  assert.ok(Math.abs(calls.at(-1).from - (21 - 1.2 - 1)) < 1e-3, 'the next pass starts one second before it');
});

test('a pass that hears the last final word again at the join does not repeat it', async () => {
  let pass = 0;
  const transcribe = async (samples) => {
    pass += 1;
    const { from } = span(samples);
    if (pass === 1) return [{ text: 'Hello', start: 0.2, end: 0.8 }];
    // The model places the repeated word just after the join.
    return [
      { text: 'hello,', start: 0.85 - from, end: 1.1 - from },
      { text: 'world', start: 1.5 - from, end: 1.9 - from },
    ];
  };
  const { live, out } = recorder({ transcribe, passSeconds: 2 });
  const session = new Session();
  live.push(session.chunk(2));
  await idle(live);
  assert.deepEqual(
    out.finals.map((f) => f.text),
    ['Hello'],
  );
  live.push(session.chunk(2));
  await idle(live);
  await live.finish();
  assert.deepEqual(
    out.finals.map((f) => f.text),
    ['Hello', 'world'],
  );
});

test('a voice that the diarizer first hears as new and folds back comes out under its own number', async () => {
  const words = speech(0, 12, 0.5, 0.1);
  const runs = [];
  // Run 1 (0-4): one voice. Run 2 (0-8): 4-8 heard as a new voice.
  // Run 3 (0-12): everything one voice again.
  const diarize = async (samples) => {
    const { from, to } = span(samples);
    runs.push({ from, to });
    const turns =
      runs.length === 2
        ? [
            { speaker: 0, start: 0, end: 4 },
            { speaker: 1, start: 4, end: 8 },
          ]
        : [{ speaker: 0, start: 0, end: to }];
    return turns.map((t) => ({ ...t, start: t.start - from, end: t.end - from }));
  };
  const { live, out } = recorder({
    transcribe: hearing(words),
    diarize,
    diarizeEvery: 4,
    passSeconds: 4,
  });
  const session = new Session();
  live.push(session.chunk(4));
  await idle(live);
  live.push(session.chunk(4));
  await idle(live);
  const afterSecond = plain(out.finals);
  assert.ok(afterSecond.every((f) => f.end <= 4 + 1e-9), 'words from the new voice wait for the next run');
  assert.equal(live.speakers, 2, 'the diarizer did hear a second voice');
  live.push(session.chunk(4));
  await idle(live);
  assert.equal(runs.length, 3);
  assert.ok(out.finals.at(-1).end > 8, 'the waiting words are final after the next run');
  assert.deepEqual(new Set(out.finals.map((f) => f.speaker)), new Set(['1']));
});

test('shown numbers follow the order voices first appear in final text', async () => {
  const words = [
    { text: 'one', start: 1.0, end: 1.4 },
    { text: 'two', start: 5.0, end: 5.4 },
  ];
  // Four voices: the diarizer's own numbers 10..13 become session 1..4 by
  // first start; the text is heard first from session 4, then session 2.
  const diarize = async (samples) => {
    const { from } = span(samples);
    const turns = [
      { speaker: 10, start: 0.0, end: 0.2 },
      { speaker: 11, start: 0.2, end: 0.4 },
      { speaker: 12, start: 0.4, end: 0.6 },
      { speaker: 13, start: 0.6, end: 4.0 },
      { speaker: 11, start: 4.0, end: 8.0 },
    ];
    return turns.map((t) => ({ ...t, start: t.start - from, end: t.end - from }));
  };
  const { live, out } = recorder({ transcribe: hearing(words), diarize, passSeconds: 100 });
  live.push(new Session().chunk(8));
  await live.finish();
  assert.deepEqual(
    plain(out.finals).map((f) => [f.speaker, f.text]),
    [
      ['1', 'one'],
      ['2', 'two'],
    ],
  );
  assert.equal(live.speakers, 4);
});

test('merging keeps each session number for one diarizer voice only', () => {
  const live = new VozLive({ transcribe: async () => [], diarize: async () => [] });
  const turns = () => plain(live.turns).map((t) => [t.speaker, t.start, t.end]);
  live.merge(
    [
      { speaker: 'a', start: 0, end: 4 },
      { speaker: 'b', start: 4, end: 8 },
    ],
    0,
    8,
  );
  assert.deepEqual(turns(), [
    ['1', 0, 4],
    ['2', 4, 8],
  ]);
  assert.equal(live.trustedUntil, 0, 'fresh voices from the start: nothing trusted yet');
  // Each voice takes the session number it overlaps most.
  live.merge(
    [
      { speaker: 'x', start: 0, end: 3 },
      { speaker: 'y', start: 3, end: 8 },
    ],
    0,
    8,
  );
  assert.deepEqual(turns(), [
    ['1', 0, 3],
    ['2', 3, 8],
  ]);
  assert.equal(live.trustedUntil, 8, 'no fresh voice: everything labelled is trusted');
  // Both voices overlap session 2 most; only the larger overlap takes it,
  // the other is a new voice and is not trusted yet.
  live.merge(
    [
      { speaker: 'p', start: 3, end: 7 },
      { speaker: 'q', start: 7, end: 10 },
    ],
    3,
    10,
  );
  assert.deepEqual(turns(), [
    ['1', 0, 3],
    ['2', 3, 7],
    ['3', 7, 10],
  ]);
  assert.equal(live.speakers, 3);
  assert.equal(live.trustedUntil, 7);
});

test('a word that overlaps no turn takes the nearest turn', () => {
  const live = new VozLive({ transcribe: async () => [] });
  live.turns = [
    { speaker: '1', start: 0, end: 1 },
    { speaker: '2', start: 3, end: 4 },
  ];
  const cases = [
    [{ start: 0.5, end: 0.8 }, '1'],
    [{ start: 1.2, end: 1.5 }, '1'],
    [{ start: 2.3, end: 2.7 }, '2'],
    [{ start: 1.5, end: 2.5 }, '1'],
    [{ start: 0.9, end: 3.2 }, '2'],
  ];
  for (const [word, speaker] of cases) assert.equal(live.speakerOf(word), speaker, JSON.stringify(word));
  live.turns = [];
  assert.equal(live.speakerOf({ start: 0, end: 1 }), null);
});

test('failures are reported and the loop goes on', async () => {
  let fail = true;
  const words = [{ text: 'hi', start: 0.1, end: 0.4 }];
  const inner = hearing(words);
  const { live, out } = recorder({
    transcribe: async (samples) => {
      if (fail) throw new Error('model busy');
      return inner(samples);
    },
    diarize: async () => {
      throw new Error('duv down');
    },
    diarizeEvery: 0,
    waitForSpeakers: 2,
    passSeconds: 3,
  });
  const session = new Session();
  live.push(session.chunk(3));
  await idle(live);
  assert.deepEqual(
    out.errors.map((e) => e.message).sort(),
    ['duv down', 'model busy'],
  );
  fail = false;
  live.push(session.chunk(3));
  await idle(live);
  assert.deepEqual(
    plain(out.finals).map((f) => [f.speaker, f.text]),
    [['1', 'hi']],
    'without turns a word that waited long enough takes the last speaker',
  );
});

test('finish makes everything after the last final word final, then stops', async () => {
  const words = [
    { text: 'early', start: 0.1, end: 0.5 },
    { text: 'late', start: 2.6, end: 2.9 },
  ];
  const calls = [];
  const { live, out } = recorder({ transcribe: hearing(words, calls), passSeconds: 3 });
  const session = new Session();
  live.push(session.chunk(3));
  await idle(live);
  assert.deepEqual(
    out.finals.map((f) => f.text),
    ['early'],
  );
  await live.finish();
  assert.deepEqual(
    out.finals.map((f) => f.text),
    ['early', 'late'],
  );
  const passes = calls.length;
  live.push(session.chunk(3));
  await idle(live);
  assert.equal(calls.length, passes, 'no pass after finish');
});

test('stop lets a running pass end but starts no other', async () => {
  let release;
  const calls = [];
  const live = new VozLive({
    transcribe: (samples) => {
      calls.push(span(samples));
      return new Promise((resolve) => {
        release = resolve;
      });
    },
  });
  const session = new Session();
  live.push(session.chunk(1.5));
  live.push(session.chunk(3));
  live.stop();
  release([]);
  await idle(live);
  assert.equal(calls.length, 1);
});

test('held audio stays bounded over two hours', async () => {
  // A word every 2 s; the diarizer keeps one voice. Samples carry no index
  // here (two hours of indices exceed a float's integers): each pass covers
  // the audio up to what was pushed.
  let pushed = 0;
  const transcribe = async (samples) => {
    const to = pushed;
    const from = to - samples.length / RATE;
    const out = [];
    for (let t = Math.ceil(from / 2) * 2; t + 0.5 <= to; t += 2) out.push({ text: 'w', start: t - from, end: t + 0.5 - from });
    return out;
  };
  const diarize = async (samples) => [{ speaker: 0, start: 0, end: samples.length / RATE }];
  const chunk = new Float32Array(4 * RATE);
  const live = new VozLive({ transcribe, diarize, diarizeSpan: 120, diarizeEvery: 8 });
  let most = 0;
  for (let t = 0; t < 7200; t += 4) {
    pushed += 4;
    live.push(chunk);
    await idle(live);
    most = Math.max(most, live.held);
  }
  assert.ok(live.committedAt > 7190, 'the words kept coming');
  assert.ok(most <= (120 + 8) * RATE, `held ${most / RATE} s`);
});
