'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts, MapStorage, throwingStorage, plain } = require('./test-support/load.js');

const KEY = 'harlowmere_cleanup';

function cleanup(settings, storage = new MapStorage()) {
  const window = loadScripts(['cleanup.js'], { localStorage: storage });
  if (settings) window.Cleanup.set(settings);
  return window.Cleanup;
}

test('fillers taken out', () => {
  const Cleanup = cleanup({ fillers: true });
  const cases = [
    ['fillers around a clause', 'Um, I think, er, we should.', 'I think, we should.'],
    ['a sentence of only a filler', 'Er. Honestly.', 'Honestly.'],
    ['nothing left to read', 'Um.', ''],
    ['only a filler with a question mark', 'Hmm?', ''],
    ['a word that starts like a filler', 'umbrella', 'umbrella'],
    ['a word that ends like a filler', 'Sum of it', 'Sum of it'],
    ['hyphenated', 'um-hmm yes', 'um-hmm yes'],
    ['with an apostrophe', "um's fine", "um's fine"],
    ['dots after, space kept between words', 'We, um... should', 'We should'],
    ['ellipsis character', 'We um\u2026 should', 'We should'],
    ['comma before stays', 'So, er, we go.', 'So, we go.'],
    ['before the full stop', 'I think um.', 'I think.'],
    ['capital for the new sentence start', 'Um, we should.', 'We should.'],
    ['after a full stop', 'Done. Uh, next one.', 'Done. Next one.'],
    ['after a closing quote', 'He said "no." um, maybe.', 'He said "no." Maybe.'],
    ['adjacent fillers', 'um um we go', 'We go'],
    ['any case', 'UM, HMM, yes', 'Yes'],
    ['at the end of the text', 'Fine. Um', 'Fine.'],
    ['curly apostrophe kept in words', 'Uh, it\u2019s fine', 'It\u2019s fine'],
    ['non-Latin letter before', '\u00e9um yes', '\u00e9um yes'],
  ];
  for (const [name, input, want] of cases) assert.equal(Cleanup.show(input), want, name);
});

test('swear words masked', () => {
  const Cleanup = cleanup({ mask: true });
  const cases = [
    ['whole word', 'bullshit', 'b******t'],
    ['prefix entry', 'fucked', 'f****d'],
    ['prefix entry, any case', 'What the FUCKING hell', 'What the F*****G hell'],
    ['not inside a name', 'Dickens', 'Dickens'],
    ['exact entry, not its longer form', 'dicky', 'dicky'],
    ['adjacent matches', 'shit shit,shit', 's**t s**t,s**t'],
    ['letter before', 'oshit', 'oshit'],
    ['accented letter after', 'bullshit\u00e9', 'bullshit\u00e9'],
    ['prefix entry takes accented letters', 'shit\u00e9', 's***\u00e9'],
  ];
  for (const [name, input, want] of cases) assert.equal(Cleanup.show(input), want, name);
  assert.equal(Cleanup.masked('ab'), 'ab', 'two letters stay');
  assert.equal(Cleanup.masked('fucking'), 'f*****g');
});

test('both at once: a masked word that starts the sentence takes a capital', () => {
  const Cleanup = cleanup({ mask: true, fillers: true });
  assert.equal(Cleanup.show('Um, shit happens.'), 'S**t happens.');
  assert.equal(Cleanup.show('uh, um, well'), 'Well');
  const joined = plain(Cleanup.pieces('Um, we should. Er. bullshit'));
  assert.equal(joined.map((p) => p.text).join(''), 'Um, we should. Er. bullshit', 'the pieces give back the text');
  assert.deepEqual(joined, [
    { text: 'Um, ', gone: true },
    { text: 'w', cap: true },
    { text: 'e should. ' },
    { text: 'Er. ', gone: true },
    { text: 'bullshit', shown: 'B******t' },
  ]);
});

test('both off: the text as it is', () => {
  const Cleanup = cleanup();
  const text = 'Um, shit \u2014 ,  er.';
  assert.equal(Cleanup.show(text), text);
  assert.deepEqual(plain(Cleanup.pieces(text)), [{ text }]);
  assert.equal(Cleanup.active(), false);
  assert.equal(Cleanup.isEmpty('Um.'), false);
});

test('tidying after the pieces are joined', () => {
  const Cleanup = cleanup({ fillers: true, fillerWords: ['zz'] });
  const cases = [
    ['space before punctuation', 'a , b ; c !', 'a, b; c!'],
    ['comma before a full stop', 'end,.', 'end.'],
    ['comma at the start', ' , start', 'start'],
    ['runs of spaces', 'a  \t b', 'a b'],
    ['no letters', ' ... ', ''],
  ];
  for (const [name, input, want] of cases) assert.equal(Cleanup.show(input), want, name);
  assert.equal(Cleanup.show('Um.'), 'Um.', 'own word list replaces the defaults');
});

test('isEmpty', () => {
  const Cleanup = cleanup({ fillers: true });
  assert.equal(Cleanup.isEmpty('Um.'), true);
  assert.equal(Cleanup.isEmpty('Um, er'), true);
  assert.equal(Cleanup.isEmpty('...'), false, 'nothing to read was there before');
  assert.equal(Cleanup.isEmpty('Um, yes'), false);
});

test('settings: stored, read leniently, copied, announced', () => {
  const storage = new MapStorage();
  const Cleanup = cleanup(null, storage);
  assert.deepEqual(plain(Cleanup.get()), {
    mask: false,
    fillers: false,
    maskWords: plain(Cleanup.defaults().maskWords),
    fillerWords: ['um', 'umm', 'uh', 'uhh', 'er', 'erm', 'ah', 'hmm', 'mm'],
  });
  assert.equal(Cleanup.defaults().maskWords.length, 23);
  const seen = [];
  Cleanup.onChange(() => {
    throw new Error('a broken listener');
  });
  Cleanup.onChange((settings) => seen.push(plain(settings)));
  Cleanup.set({ fillers: true, fillerWords: [' so ', '', 3] });
  assert.equal(seen.length, 1);
  assert.deepEqual(seen[0].fillerWords, ['so']);
  assert.equal(Cleanup.active(), true);
  assert.deepEqual(JSON.parse(storage.getItem(KEY)).fillerWords, ['so']);
  Cleanup.get().fillerWords.push('changed');
  assert.deepEqual(plain(Cleanup.get().fillerWords), ['so']);

  const cases = [
    ['unreadable', '{', { mask: false, fillers: false, maskWords: 23, fillerWords: 9 }],
    ['truthy but not true', '{"mask":1,"fillers":"yes"}', { mask: false, fillers: false, maskWords: 23, fillerWords: 9 }],
    ['own lists', '{"mask":true,"maskWords":["heck"],"fillerWords":[]}', { mask: true, fillers: false, maskWords: 1, fillerWords: 0 }],
  ];
  for (const [name, stored, want] of cases) {
    const got = cleanup(null, new MapStorage({ [KEY]: stored })).get();
    const summary = { mask: got.mask, fillers: got.fillers, maskWords: got.maskWords.length, fillerWords: got.fillerWords.length };
    assert.deepEqual(summary, want, name);
  }
  const blocked = cleanup({ mask: true }, throwingStorage);
  assert.equal(blocked.show('shit'), 's**t', 'works for the page without storage');
});

test('names from self-introductions', () => {
  const { NameDetect } = loadScripts(['name-detect.js']);
  const cases = [
    ["I'm Sorry", null],
    ["I'm hungry", null],
    ["Hi, I'm Dr. Sam Lee.", 'Dr. Sam Lee'],
    ['call me Jo', 'Jo'],
    ['Call me Jo', 'Jo'],
    ['My name is Alex Smith and', 'Alex Smith'],
    ['my name\u2019s Alex', 'Alex'],
    ['I\u2019m Prof Ada', 'Prof Ada'],
    ["I'm Alex Sorry", 'Alex'],
    ["I am O'Neil-", "O'Neil"],
    ['I am \u00c9lodie', '\u00c9lodie'],
    ["I'm A", null],
    ['Liam am Bob', null],
    ["I'm tired, my name is Kim", 'Kim'],
    ['nothing here', null],
    ['', null],
  ];
  for (const [text, want] of cases) assert.equal(NameDetect.detect(text), want, text);
});

test('speaker palette', () => {
  const { SPEAKER_PALETTE } = loadScripts(['speaker-palette.js']);
  assert.equal(SPEAKER_PALETTE.length, 10);
  assert.equal(SPEAKER_PALETTE[0], '#34d399');
  assert.equal(SPEAKER_PALETTE[9], '#60a5fa');
  assert.ok(Object.isFrozen(SPEAKER_PALETTE));
});
