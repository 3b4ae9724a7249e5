'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const CaptionFeed = require('./caption_feed.js');

const words = (n, prefix = 'w') => Array.from({ length: n }, (_, i) => `${prefix}${i}`).join(' ');
const shownText = (feed, time, confirmedOnly = false) =>
  feed
    .view(time, 60, confirmedOnly)
    .words.map((w) => w.text)
    .join(' ');

// Ticks every 80 ms from `from` to `to` (inclusive of `from`).
function run(feed, from, to) {
  for (let t = from; t <= to; t += 80) feed.tick(t);
}

test('word helpers', async (t) => {
  await t.test('plain form keeps lower-case letters, digits and apostrophes', () => {
    const cases = [
      ['Hello,', 'hello'],
      ["Don't", "don't"],
      ['Don\u2019t', "don't"],
      ['(42)', '42'],
      ['Ärger!', 'ärger'],
      ['—', ''],
    ];
    for (const [word, plain] of cases) assert.equal(CaptionFeed.plain(word), plain, word);
  });
  await t.test('a sentence ends with . ! or ? before closing quotes or brackets', () => {
    const cases = [
      ['end.', true],
      ['what?', true],
      ['wow!"', true],
      ['(done.)', true],
      ['\u201cyes.\u201d', true],
      ['e.g', false],
      ['word', false],
      ['3.5', false],
      ['...', true],
    ];
    for (const [word, ends] of cases) assert.equal(CaptionFeed.endsSentence(word), ends, word);
  });
  await t.test('shared beginning and end do not overlap', () => {
    const cases = [
      ['a b c', 'a b c', 3, 0],
      ['a b c', 'a x c', 1, 1],
      ['a a', 'a a a', 2, 0],
      ['a b', 'c d', 0, 0],
      ['x a b', 'a b', 0, 2],
    ];
    for (const [a, b, cp, sp] of cases) {
      assert.deepEqual(CaptionFeed.shared(a.split(' '), b.split(' ')), { cp, sp }, `${a} / ${b}`);
    }
  });
  await t.test('run is the longest, the first among equals', () => {
    const cases = [
      ['a b c d', 'x b c y', { length: 2, a: 1, b: 1 }],
      ['p q r s', 'r s p q', { length: 2, a: 0, b: 2 }],
      ['a b', 'c d', { length: 0, a: 0, b: 0 }],
    ];
    for (const [a, b, expected] of cases) {
      assert.deepEqual(CaptionFeed.run(a.split(' '), b.split(' ')), expected, `${a} / ${b}`);
    }
  });
  await t.test('related texts', () => {
    const cases = [
      ['a b c', 'x y z', true], // three words or fewer always relate
      ['a b c d', 'a b x y', true], // shared beginning is half
      ['a b c d', 'x y z w', false],
      ['a b c d e f g h i j', 'x y b c d e z w v u', true], // run of 4 >= max(3, 4)
      ['a b c d e f g h i j', 'x y b c d z w v u t', false], // run of 3 < 4
    ];
    for (const [a, b, related] of cases) {
      assert.equal(CaptionFeed.related(a.split(' '), b.split(' ')), related, `${a} / ${b}`);
    }
  });
});

test('reveal pace', async (t) => {
  const cases = [
    // [what, pushes, ticks until, expected revealed]
    ['a finished caption on an empty feed shows at once', [[0, words(10), false]], 0, 10],
    ['a single live word shows at once', [[0, 'hello', true]], 0, 1],
    ['a small backlog goes at 3.5 words a second', [[0, words(10), true]], 1040, 1 + 3],
    ['100 words at once: 60 roll past, the first of 40 shows', [[0, words(100), true]], 0, 61],
  ];
  for (const [what, pushes, until, expected] of cases) {
    await t.test(what, () => {
      const feed = new CaptionFeed();
      for (const [time, text, live] of pushes) feed.push(time, text, live, 'A', 0);
      run(feed, 0, until);
      assert.equal(feed.revealed, expected);
    });
  }

  await t.test('the last 40 of 100 words come in at about 16 a second', () => {
    const feed = new CaptionFeed();
    feed.push(0, words(100), true, 'A', 0);
    run(feed, 0, 1000);
    const first = feed.revealed - 61;
    assert.ok(first >= 12 && first <= 17, `revealed ${first} in the first second`);
    // The pace eases to 3.5 words a second as the backlog shrinks.
    run(feed, 1080, 8000);
    assert.equal(feed.revealed, 100);
  });

  await t.test('a long gap between ticks counts as 500 ms at most', () => {
    const feed = new CaptionFeed();
    feed.push(0, words(10), true, 'A', 0);
    feed.tick(0); // 1 shown at once
    feed.tick(10000); // 3.5 wps * 0.5 s = 1.75
    assert.equal(feed.revealed, 2);
  });

  await t.test('after a quiet spell the next word shows at once', () => {
    const feed = new CaptionFeed();
    feed.push(0, 'one two', true, 'A', 0);
    run(feed, 0, 2000);
    assert.equal(feed.revealed, 2);
    assert.equal(feed.idle, true);
    feed.push(5000, 'one two three', true, 'A', 0);
    feed.tick(5000);
    assert.equal(feed.revealed, 3);
  });
});

test('utterances', async (t) => {
  // Each case pushes texts and expects how many utterances hold the words.
  const cases = [
    ['live text that grows stays one utterance', [[0, 'the cat sat', true], [500, 'the cat sat on the mat', true]], 1],
    ['unfinished text rewritten within 6 s stays one', [[0, 'I think we should go', true], [5000, 'maybe we ought to leave now', true]], 1],
    ['unfinished text rewritten after 6 s starts anew', [[0, 'I think we should go', true], [6500, 'maybe we ought to leave now', true]], 2],
    ['a finished sentence rewritten starts anew', [[0, 'I think we should go.', true], [1000, 'maybe we ought to leave now', true]], 2],
    ['live words resume a caption finished under 3 s ago', [[0, 'good morning to you', false], [2000, 'good morning to you all', true]], 1],
    ['live words after 3 s begin a new utterance', [[0, 'we will see tomorrow', false], [3500, 'we will see tomorrow then', true]], 2],
    ['a different finished caption replaces live words under 8 s', [[0, 'I scream for ice', true], [7000, 'Ice cream is what I want', false]], 1],
    ['a different finished caption after 8 s is a new utterance', [[0, 'I scream for ice', true], [9000, 'Ice cream is what I want', false]], 2],
  ];
  for (const [what, pushes, count] of cases) {
    await t.test(what, () => {
      const feed = new CaptionFeed();
      for (const [time, text, live] of pushes) feed.push(time, text, live, 'A', 0);
      assert.equal(new Set(feed.words.map((w) => w.utt)).size, count);
      const last = pushes[pushes.length - 1][1];
      assert.equal(feed.currentWords().map((w) => w.text).join(' '), last);
    });
  }

  await t.test('a finished caption that ends with the live words does not show them twice', () => {
    const feed = new CaptionFeed();
    feed.push(0, 'and then we left', true, 'A', 0);
    run(feed, 0, 3000);
    feed.push(3100, 'Yesterday after lunch and then we left', false, 'A', 0);
    run(feed, 3100, 6000);
    assert.equal(shownText(feed, 6000), 'and then we left');
    assert.equal(feed.view(6000).more, false);
  });

  await t.test('the same words finished take the new spellings', () => {
    const feed = new CaptionFeed();
    feed.push(0, 'hello there how are you', true, 'A', 0);
    const numbers = feed.words.map((w) => w.n);
    feed.push(900, 'Hello there, how are you?', false, 'A', 0);
    assert.deepEqual(feed.words.map((w) => w.n), numbers);
    assert.equal(feed.words.map((w) => w.text).join(' '), 'Hello there, how are you?');
    assert.equal(feed.utterances.get(feed.current.id).final, true);
  });

  await t.test('a rewrite keeps the numbers of the words that stayed', () => {
    const feed = new CaptionFeed();
    feed.push(0, 'we should meet on monday at noon', true, 'A', 0);
    const before = feed.words.map((w) => w.n);
    feed.push(300, 'we should meet on tuesday at noon', true, 'A', 0);
    const after = feed.words.map((w) => w.n);
    assert.deepEqual(after.slice(0, 4), before.slice(0, 4));
    assert.deepEqual(after.slice(5), before.slice(5));
    assert.ok(after[4] > Math.max(...before));
  });
});

test('reveal position follows a rewrite', async (t) => {
  // The old text is revealed up to `shown` words; then the live text changes.
  const cases = [
    ['at most the shared beginning shown: it stays', 'a b c d e f', 2, 'a b c x y z', 2],
    ['the shared end reached: shifts with the length', 'a b c d e f', 6, 'a b x y c d e f', 8],
    ['inside the change: capped by the new middle', 'a b c d e f g', 4, 'a b q f g', 3],
    ['a slide: just after the last revealed word reused', 'a b c d e f g h', 6, 'z a b c d e f g h i', 7],
  ];
  for (const [what, oldText, shown, newText, expected] of cases) {
    await t.test(what, () => {
      const feed = new CaptionFeed();
      feed.push(0, oldText, true, 'A', 0);
      feed.revealed = shown;
      feed.push(100, newText, true, 'A', 0);
      assert.equal(feed.revealed, expected);
    });
  }
});

test('tentative words', async (t) => {
  await t.test('the last three live words and young words are tentative', () => {
    const feed = new CaptionFeed();
    feed.push(0, 'one two three four five six', true, 'A', 0);
    feed.revealed = 6;
    const marks = (time) => feed.view(time).words.map((w) => w.tentative);
    assert.deepEqual(marks(100), [true, true, true, true, true, true]);
    assert.deepEqual(marks(1000), [false, false, false, true, true, true]);
  });

  await t.test('a sentence end settles the words before it', () => {
    const feed = new CaptionFeed();
    feed.push(0, 'Stop. and go on', true, 'A', 0);
    feed.revealed = 4;
    assert.deepEqual(feed.view(10).words.map((w) => w.tentative), [false, true, true, true]);
  });

  await t.test('confirmed only leaves tentative words out', () => {
    const feed = new CaptionFeed();
    feed.push(0, 'one two three four five six', true, 'A', 0);
    feed.revealed = 6;
    assert.equal(shownText(feed, 100, true), '');
    assert.equal(shownText(feed, 1000, true), 'one two three');
    feed.push(1200, 'one two three four five six.', false, 'A', 0);
    assert.equal(shownText(feed, 1200, true), 'one two three four five six.');
  });

  await t.test('a settled word never goes back to tentative', () => {
    const feed = new CaptionFeed();
    feed.push(0, 'one two three four five six', true, 'A', 0);
    feed.revealed = 6;
    feed.view(1000);
    feed.push(1100, 'one two three', true, 'A', 0);
    assert.deepEqual(feed.view(1100).words.map((w) => w.tentative), [false, false, false]);
  });

  await t.test('more is set while words wait or the utterance is unfinished', () => {
    const feed = new CaptionFeed();
    feed.push(0, 'one two', true, 'A', 0);
    feed.revealed = 2;
    assert.equal(feed.view(0).more, true);
    feed.push(10, 'one two', false, 'A', 0);
    assert.equal(feed.view(10).more, false);
  });
});

test('the feed keeps at most about KEEP words', () => {
  const feed = new CaptionFeed();
  let time = 0;
  for (let i = 0; i < 20; i++) {
    time += 20000; // far apart, each its own utterance
    feed.push(time, words(100, `u${i}w`), false, `S${i}`, i);
    run(feed, time, time + 15000);
    assert.ok(feed.words.length <= CaptionFeed.KEEP + 100, `${feed.words.length} words kept`);
  }
  assert.ok(feed.words.length <= CaptionFeed.KEEP);
  assert.equal(feed.revealed, feed.words.length);
  const used = new Set(feed.words.map((w) => w.utt));
  assert.deepEqual([...feed.utterances.keys()].sort(), [...used].sort());
  const view = feed.view(time + 15000);
  assert.equal(view.words.length, 60);
  assert.equal(view.words[59].text, 'u19w99');
  assert.equal(view.speaker, 'S19');
  assert.equal(view.color, 19);
});
