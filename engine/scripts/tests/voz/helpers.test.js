// The Voz service's pure rules: Granite's word timing and piecing, the lines
// rule, the WAV chunk walk, origins, arguments and the Granite engine module.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { before, describe, test } = require('node:test');
const os = require('node:os');
const fs = require('node:fs');

const { importService, serviceFolder } = require('./harness.js');

let service;
let words;
let ctc;

before(async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'voz-helpers-'));
  process.on('exit', () => fs.rmSync(root, { recursive: true, force: true }));
  const app = serviceFolder(root);
  service = await importService(app);
  words = service.loadEngineScript(path.join(app, 'granite-words.js')).GraniteWords;
  ctc = service.loadEngineScript(path.join(app, 'granite-ctc.js')).GraniteCtc;
});

const close = (a, b) => Math.abs(a - b) < 1e-9;

describe('fromFrames', () => {
  // Ids 0-3 are special; ids 4.. map to these pieces (numbers are bytes).
  const PIECES = [' hel', 'lo', ' world', '.', 0xc3, 0xa9, ' caf', ' '];
  const decode = (ids) => ids.map((id) => PIECES[id - 4]).map((p) => (typeof p === 'number' ? `<${p}>` : p)).join('');
  const cases = [
    { name: 'a repeated id counts once', ids: [4, 4, 5, 0], want: [['hello', 0, 0.24]] },
    { name: 'a blank between equal ids keeps both', ids: [4, 5, 0, 5], want: [['hellolo', 0, 0.32]] },
    { name: 'a full stop adds text but not time', ids: [4, 5, 0, 7], want: [['hello.', 0, 0.16]] },
    { name: 'a leading space starts a new word', ids: [4, 0, 6, 6, 0], want: [['hel', 0, 0.08], ['world', 0.16, 0.24]] },
    { name: 'byte pieces count for time', ids: [10, 8, 0, 9], want: [['caf<195><169>', 0, 0.32]] },
    { name: 'special ids and blanks are skipped', ids: [1, 2, 0, 5], want: [['lo', 0.24, 0.32]] },
    { name: 'only the first n frames are read', ids: [4, 0, 6], n: 2, want: [['hel', 0, 0.08]] },
    { name: 'the offset moves every time', ids: [0, 4], offset: 10, want: [['hel', 10.08, 10.16]] },
    { name: 'a word of white space is dropped', ids: [11, 0, 4], want: [['hel', 0.16, 0.24]] },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const got = words.fromFrames(c.ids, c.n ?? c.ids.length, PIECES, decode, 0, 4, c.offset ?? 0);
      assert.deepEqual(
        got.map((w) => w.text),
        c.want.map((w) => w[0]),
      );
      got.forEach((w, i) => {
        assert.ok(close(w.start, c.want[i][1]), `start ${w.start}`);
        assert.ok(close(w.end, c.want[i][2]), `end ${w.end}`);
      });
    });
  }

  test('defaults: blank 0, 255 special ids, offset 0', () => {
    const pieces = [];
    pieces[300 - 255] = ' x';
    const got = words.fromFrames([0, 300], 2, pieces, () => 'x');
    assert.deepEqual(got, [{ text: 'x', start: 0.08, end: 0.16 }]);
  });
});

describe('pieces and keep', () => {
  const cases = [
    { name: 'no audio is one empty piece', duration: 0, want: [[0, 0, 0, 0]] },
    { name: 'a short file is one piece', duration: 100, want: [[0, 100, 0, 100]] },
    { name: 'an exact multiple has no empty tail', duration: 240, want: [[0, 120, 0, 123], [120, 240, 117, 240]] },
    {
      name: 'pieces hear three seconds on each side',
      duration: 250,
      want: [[0, 120, 0, 123], [120, 240, 117, 243], [240, 250, 237, 250]],
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      assert.deepEqual(
        words.pieces(c.duration, 120, 3).map((p) => [p.start, p.end, p.from, p.to]),
        c.want,
      );
    });
  }

  const piece = { start: 120, end: 240 };
  const word = (middle) => ({ text: String(middle), start: middle - 0.1, end: middle + 0.1 });
  const keepCases = [
    { name: 'a middle on the start belongs here', middle: 120, last: false, kept: true },
    { name: 'a middle before the start belongs to the previous piece', middle: 119.95, last: false, kept: false },
    { name: 'a middle on the end belongs to the next piece', middle: 240, last: false, kept: false },
    { name: 'the last piece keeps a middle on its end', middle: 240, last: true, kept: true },
    { name: 'the last piece keeps a middle past its end', middle: 245, last: true, kept: true },
  ];
  for (const c of keepCases) {
    test(`keep: ${c.name}`, () => {
      assert.equal(words.keep([word(c.middle)], piece, c.last).length, c.kept ? 1 : 0);
    });
  }
});

describe('linesFromWordsAndTurns', () => {
  const w = (text, start, end) => ({ text, start, end });
  const t = (speaker, start, end) => ({ speaker, start, end });
  const cases = [
    {
      name: 'no turns: one speaker, lines end after a sentence end',
      words: [w('Hi', 0, 1), w('there.', 1, 2), w('Yes?', 2, 3), w('ok', 3, 4)],
      turns: [],
      want: [['1', 'Hi there.', 0, 2], ['1', 'Yes?', 2, 3], ['1', 'ok', 3, 4]],
    },
    {
      name: 'the largest overlap wins and speakers are renumbered by first use',
      words: [w('a', 0, 2), w('b', 2, 4)],
      turns: [t('S9', 0, 1.5), t('S2', 1.5, 3.5), t('S9', 3.5, 9)],
      want: [['1', 'a', 0, 2], ['2', 'b', 2, 4]],
    },
    {
      name: 'a tie goes to the first turn',
      words: [w('a', 0, 2)],
      turns: [t('X', 0, 1), t('Y', 1, 2)],
      want: [['1', 'a', 0, 2]],
    },
    {
      name: 'without overlap the nearest turn wins; touching counts as zero gap',
      words: [w('a', 0, 1), w('b', 5, 6)],
      turns: [t('X', 1, 2), t('Y', 7, 8)],
      want: [['1', 'a', 0, 1], ['2', 'b', 5, 6]],
    },
    {
      name: 'a speaker change closes the line',
      words: [w('a', 0, 1), w('b', 1, 2)],
      turns: [t('X', 0, 1), t('Y', 1, 2)],
      want: [['1', 'a', 0, 1], ['2', 'b', 1, 2]],
    },
    {
      name: 'blank words are skipped and times that are not numbers read as 0',
      words: [w('  ', 0, 1), w(' a ', '1', null), w('', 2, 3)],
      turns: [],
      want: [['1', 'a', 0, 0]],
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const got = service.linesFromWordsAndTurns(c.words, c.turns);
      assert.deepEqual(
        got.map((l) => [l.speaker, l.text, l.start, l.end]),
        c.want,
      );
    });
  }

  test('a line is closed before the next word once it passes 400 characters', () => {
    const many = Array.from({ length: 100 }, (_, i) => w('abcd', i, i + 1));
    const lines = service.linesFromWordsAndTurns(many, []);
    assert.equal(lines.length, 2);
    assert.equal(lines[0].text.length, 81 * 5 - 1);
    assert.equal(lines[1].start, 81);
  });
});

describe('readWav', () => {
  function chunk(id, body, { size } = {}) {
    const head = Buffer.alloc(8);
    head.write(id, 0, 'latin1');
    head.writeUInt32LE(size ?? body.length, 4);
    const pad = body.length % 2 ? Buffer.alloc(1) : Buffer.alloc(0);
    return Buffer.concat([head, body, pad]);
  }
  function fmt(channels = 1, rate = 16000, bits = 16) {
    const b = Buffer.alloc(16);
    b.writeUInt16LE(1, 0);
    b.writeUInt16LE(channels, 2);
    b.writeUInt32LE(rate, 4);
    b.writeUInt32LE((rate * channels * bits) / 8, 8);
    b.writeUInt16LE((channels * bits) / 8, 12);
    b.writeUInt16LE(bits, 14);
    return chunk('fmt ', b);
  }
  const samples = Buffer.alloc(6);
  samples.writeInt16LE(16384, 0);
  samples.writeInt16LE(-32768, 2);
  samples.writeInt16LE(1, 4);
  const wav = (...chunks) => Buffer.concat([Buffer.from('RIFF\0\0\0\0WAVE', 'latin1'), ...chunks]);

  const cases = [
    { name: 'plain', bytes: wav(fmt(), chunk('data', samples)), want: [0.5, -1, 1 / 32768] },
    {
      name: 'a LIST chunk before the data',
      bytes: wav(fmt(), chunk('LIST', Buffer.from('INFOISFT')), chunk('data', samples)),
      want: [0.5, -1, 1 / 32768],
    },
    {
      name: 'an odd-sized chunk is followed by its pad byte',
      bytes: wav(chunk('junk', Buffer.from('abc')), fmt(), chunk('data', samples)),
      want: [0.5, -1, 1 / 32768],
    },
    { name: 'a data size past the end reads what is there', bytes: wav(fmt(), chunk('data', samples, { size: 1000 })), want: [0.5, -1, 1 / 32768] },
    { name: 'an odd last byte is left out', bytes: wav(fmt(), chunk('data', samples.subarray(0, 5))), want: [0.5, -1] },
    { name: 'stereo is refused', bytes: wav(fmt(2), chunk('data', samples)), error: 'The converted audio is not 16 kHz mono 16-bit.' },
    { name: '44.1 kHz is refused', bytes: wav(fmt(1, 44100), chunk('data', samples)), error: 'The converted audio is not 16 kHz mono 16-bit.' },
    { name: '8-bit is refused', bytes: wav(fmt(1, 16000, 8), chunk('data', samples)), error: 'The converted audio is not 16 kHz mono 16-bit.' },
    { name: 'data before fmt is refused', bytes: wav(chunk('data', samples), fmt()), error: 'The converted audio is not 16 kHz mono 16-bit.' },
    { name: 'no data chunk', bytes: wav(fmt()), error: 'The converted audio has no sound in it.' },
  ];
  for (const c of cases) {
    test(c.name, () => {
      if (c.error) {
        assert.throws(() => service.readWav(c.bytes), { message: c.error });
      } else {
        assert.deepEqual(Array.from(service.readWav(c.bytes)), c.want);
      }
    });
  }
});

describe('origins', () => {
  // The same cases as the other implementations of the rule read.
  const file = path.join(__dirname, '..', '..', '..', '..', 'tests', 'support', 'origin_cases.json');
  const { cases } = JSON.parse(fs.readFileSync(file, 'utf8'));
  for (const c of cases) {
    const want = c.except?.voz ?? c.expect;
    test(`${c.origin} with ${JSON.stringify(c.allowed)} is ${want ? 'allowed' : 'refused'}`, () => {
      assert.equal(service.originAllowed(c.origin, c.allowed), want);
    });
  }

  test('the list is read from ALLOWED_ORIGINS, blanks dropped', () => {
    assert.deepEqual(service.allowedOrigins({ ALLOWED_ORIGINS: ' https://a.example , ,http://b:* ' }), [
      'https://a.example',
      'http://b:*',
    ]);
    assert.deepEqual(service.allowedOrigins({}), []);
  });
});

describe('parseArgs', () => {
  const cases = [
    { name: 'defaults', argv: [], env: {}, want: { port: 8768, warm: null } },
    { name: 'PORT from the environment', argv: [], env: { PORT: '9001' }, want: { port: 9001, warm: null } },
    { name: 'an empty --port value is ignored', argv: ['--port', ''], env: {}, want: { port: 8768, warm: null } },
    { name: '--warm as the last argument warms Voz', argv: ['--port', '1', '--warm'], env: {}, want: { port: 1, warm: ['voz'] } },
    { name: '--warm before another option warms Voz', argv: ['--warm', '--port', '2'], env: {}, want: { port: 2, warm: ['voz'] } },
    { name: '--warm with names', argv: ['--warm', 'voz,granite'], env: {}, want: { port: 8768, warm: ['voz', 'granite'] } },
    { name: '--warm granite alone', argv: ['--warm', 'granite'], env: {}, want: { port: 8768, warm: ['granite'] } },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const got = service.parseArgs(c.argv, c.env);
      assert.deepEqual({ port: got.port, warm: got.warm }, c.want);
    });
  }

  test('--data, else the Application Support folder', () => {
    assert.equal(service.parseArgs(['--data', '/x/data'], {}).data, '/x/data');
    assert.equal(
      service.parseArgs([], {}).data,
      path.join(os.homedir(), 'Library', 'Application Support', 'Harlowmere', 'voz'),
    );
  });
});

test('upload names keep a short plain extension only', () => {
  const cases = [
    ['talk.m4a', '.m4a'],
    ['talk.MP3', '.MP3'],
    ['x.abcdefghij', '.abcdefg'],
    ['noext', '.bin'],
    ['a.b c', '.bin'],
    ['..', '.bin'],
  ];
  for (const [name, want] of cases) assert.equal(service.uploadExtension(name), want, name);
});

describe('Granite engine module', () => {
  test('decode joins pieces, reads byte runs as UTF-8 and drops one leading space', () => {
    const vocab = { '<blank>': 0, '\u2581caf': 2, '<0xC3>': 3, '<0xA9>': 4, '\u2581ok': 5, '<0xFF>': 6, '!': 7 };
    const decoder = new ctc.CtcDecoder(vocab, 2);
    assert.deepEqual(decoder.pieces.slice(0, 6), [' caf', 0xc3, 0xa9, ' ok', 0xff, '!']);
    const cases = [
      [[2, 3, 4], 'café'],
      [[5, 7], 'ok!'],
      [[2, 6, 3], 'caf\uFFFD\uFFFD'],
      [[5, 5], 'ok ok'],
    ];
    for (const [ids, want] of cases) assert.equal(decoder.decode(ids), want, JSON.stringify(ids));
  });

  test('an array vocabulary lists the pieces after the special ids', () => {
    const decoder = new ctc.CtcDecoder(['\u2581a', 'b'], 3);
    assert.equal(decoder.decode([3, 4]), 'ab');
  });

  test('front end: frame count, padding and feature size', () => {
    const config = { hop_length: 160, n_fft: 512, n_mels: 4, stack_factor: 2, logmel_floor_db: 8, deltas: true, input_dim: 16 };
    const bins = 257;
    const filters = new Float32Array(4 * bins).fill(1 / bins);
    const frontend = new ctc.CtcFrontend(config, filters, new Float32Array(512).fill(1));
    const cases = [
      [0, 0],
      [159, 0],
      [160, 1],
      [320, 1],
      [480, 2],
      [16000, 50],
    ];
    for (const [samples, frames] of cases) {
      const got = frontend.compute(new Float32Array(samples).fill(0.1));
      assert.equal(got.frames, frames, `${samples} samples`);
      assert.equal(got.dim, 16);
      assert.equal(got.data.length, frames * 16);
    }
  });

  test('front end: values are floored below the loudest and deltas follow the change', () => {
    const config = { hop_length: 160, n_fft: 512, n_mels: 1, stack_factor: 1, logmel_floor_db: 2, deltas: true, input_dim: 2 };
    const frontend = new ctc.CtcFrontend(config, new Float32Array(257).fill(1), new Float32Array(512).fill(1));
    const samples = new Float32Array(1600);
    for (let i = 800; i < 1600; i++) samples[i] = Math.sin(i);
    const { data, frames } = frontend.compute(samples);
    const mel = Array.from({ length: frames }, (_, t) => data[2 * t]);
    const loudest = Math.max(...mel);
    // Silence is floored at the loudest value minus 2, mapped by v / 4 + 1.
    assert.ok(Math.abs(mel[0] - (loudest - 2 / 4)) < 1e-5, `${mel[0]} vs ${loudest}`);
    assert.ok(Math.abs(data[2 * 3 + 1] - (mel[4] - mel[2]) / 2) < 1e-5);
    assert.ok(Math.abs(data[1] - (mel[1] - mel[0]) / 2) < 1e-5, 'the first frame repeats itself as its previous');
  });

  test('automatic gain raises quiet speech, leaves silence and caps the peak', () => {
    const rms = (a) => Math.sqrt(a.reduce((s, v) => s + v * v, 0) / a.length);
    const tone = (amplitude) => Float32Array.from({ length: 16000 }, (_, i) => amplitude * Math.sin(i / 3));
    const quiet = ctc.agc(tone(0.01), { sampleRate: 16000 });
    assert.ok(Math.abs(rms(quiet.subarray(8000)) - 0.12) < 0.02, `rms ${rms(quiet.subarray(8000))}`);
    assert.deepEqual(Array.from(ctc.agc(new Float32Array(100), { sampleRate: 16000 })), new Array(100).fill(0));
    const spiky = tone(0.01);
    spiky[12000] = 1;
    assert.ok(Math.max(...ctc.agc(spiky, { sampleRate: 16000 }).map(Math.abs)) <= 0.97 + 1e-6);
  });

  test('output frames cover four feature rows and the model file is pinned', () => {
    const engine = new ctc.CtcEngine({ session: null, frontend: null, decoder: null, config: {}, device: 'cpu' });
    assert.deepEqual([0, 3, 4, 7, 8, 9].map((n) => engine.realOutFrames(n)), [0, 0, 1, 1, 2, 2]);
    assert.equal(ctc.SOURCE.file, service.GRANITE_MODEL);
    assert.match(ctc.SOURCE.base, /\/onnx-ctc\/$/);
    assert.ok(ctc.SOURCE.base.includes(ctc.SOURCE.commit));
  });
});

test('the lock file pins what package.json asks for, from the registry', () => {
  const dir = path.join(__dirname, '..', '..', 'voz');
  const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const lock = JSON.parse(fs.readFileSync(path.join(dir, 'package-lock.json'), 'utf8'));
  assert.equal(lock.name, pkg.name);
  assert.equal(lock.lockfileVersion, 3);
  assert.deepEqual(lock.packages[''].dependencies, pkg.dependencies);
  for (const [name, version] of Object.entries(pkg.dependencies)) {
    assert.equal(lock.packages[`node_modules/${name}`].version, version, name);
  }
  for (const [where, entry] of Object.entries(lock.packages)) {
    if (!where) continue;
    const name = where.slice('node_modules/'.length);
    assert.ok(entry.resolved.startsWith('https://'), where);
    assert.ok(entry.resolved.endsWith(`/${name}/-/${name.split('/').pop()}-${entry.version}.tgz`), where);
    // The registry does not serve the @desert-ant-labs packages: their digests are placeholders.
    assert.equal(entry.integrity.startsWith('sha512-PLACEHOLDER'), name.startsWith('@desert-ant-labs/'), where);
    assert.match(entry.integrity, /^sha512-/, where);
  }
});
