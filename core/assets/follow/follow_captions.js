'use strict';

// The follow page's live captions: the newest words on two lines (three with
// the history above them), which roll up a line at a time as speech goes
// on, optionally with a slide, and fade when nothing new comes.
const FollowCaptions = (() => {
  const FADE_MS = 8000;
  const VIEW_WORDS = 60;
  const SLIDE_MS = 380;
  const SLIDE_DONE_MS = 420;

  // The captions' own state beside the page's: what is on screen and what
  // is under way.
  function newRoll() {
    return {
      spans: new Map(), // word number -> element on screen
      firstWord: null, // number of the first word shown
      shown: [], // [{n, line}] of the last layout shown
      lastSignature: null,
      dots: null,
      fadeTimer: null,
      slide: null, // {timer, leaving: [elements]}
    };
  }

  function dotsElement(doc) {
    const dots = doc.createElement('span');
    dots.className = 'more';
    dots.textContent = '\u2026';
    return dots;
  }

  // Line index of each word laid out from `from`, in the hidden copy.
  function layout(doc, el, words, from, more) {
    const box = el.measure;
    box.style.width = `${el.text.clientWidth}px`;
    box.replaceChildren();
    const spans = [];
    for (let i = from; i < words.length; i++) {
      const span = doc.createElement('span');
      span.className = 'word';
      if (i > from && words[i].utt !== words[i - 1].utt) span.classList.add('nl');
      span.textContent = `${words[i].text} `;
      spans.push(span);
      box.appendChild(span);
    }
    if (more) box.appendChild(dotsElement(doc));
    const lines = [];
    let top = null;
    let line = -1;
    for (const span of spans) {
      const t = span.getBoundingClientRect().top;
      if (top === null || t > top + 1) {
        line += 1;
        top = t;
      }
      lines.push(line);
    }
    box.replaceChildren();
    return lines;
  }

  // The first word to show, starting at the one shown first last time, so
  // that the words fit `maxLines`; and each shown word's line.
  function fitLines(doc, el, view, firstWord, maxLines) {
    const words = view.words;
    let from = Math.max(0, words.findIndex((w) => w.n === firstWord));
    let lines = layout(doc, el, words, from, view.more);
    for (let pass = 0; pass < 4 && lines[lines.length - 1] >= maxLines; pass++) {
      const target = lines[lines.length - 1] - (maxLines - 1);
      from += lines.indexOf(target);
      lines = layout(doc, el, words, from, view.more);
    }
    return { from, lines };
  }

  // Puts `wanted` in the words' box in order, moving only what is out of
  // place, so words on screen are never re-created; words still sliding out
  // stay where they are.
  function placeInOrder(box, wanted, sliding) {
    const leaving = (node) => sliding !== null && sliding.includes(node);
    let cursor = box.firstChild;
    while (cursor && leaving(cursor)) cursor = cursor.nextSibling;
    for (const node of wanted) {
      if (cursor === node) {
        cursor = cursor.nextSibling;
      } else {
        box.insertBefore(node, cursor);
      }
    }
    while (cursor) {
      const next = cursor.nextSibling;
      if (!leaving(cursor)) cursor.remove();
      cursor = next;
    }
  }

  // `c` below is one page's captions: its window, elements, state and roll.

  function wordSpan(c, word, newLine) {
    let span = c.roll.spans.get(word.n);
    if (!span) {
      span = c.doc.createElement('span');
      span.className = 'word in';
      span.addEventListener('animationend', () => span.classList.remove('in'), { once: true });
      c.roll.spans.set(word.n, span);
    }
    const text = `${word.text} `;
    if (span.textContent !== text) span.textContent = text;
    span.classList.toggle('tentative', word.tentative);
    span.classList.toggle('nl', newLine);
    return span;
  }

  function finishSlide(c) {
    const { roll, el } = c;
    if (!roll.slide) return;
    c.win.clearTimeout(roll.slide.timer);
    for (const span of roll.slide.leaving) span.remove();
    el.wordsBox.style.transition = 'none';
    el.wordsBox.style.transform = '';
    roll.slide = null;
  }

  // The words that leave as the old first line when the second line last
  // time becomes the first one now and slides in; none without a slide.
  function slidingOut(c, firstWord) {
    const { roll } = c;
    if (!c.page.smooth) return [];
    const k = roll.shown.findIndex((s) => s.n === firstWord);
    if (k >= 1 && roll.shown[k].line === 1) {
      finishSlide(c);
      return roll.shown.slice(0, k).map((s) => roll.spans.get(s.n)).filter(Boolean);
    }
    if (k !== 0) finishSlide(c);
    return [];
  }

  // Drops the spans of words no longer shown; those sliding out leave the
  // screen when their slide ends.
  function dropHidden(c, shown, slideOut) {
    const { roll } = c;
    const leaving = new Set(slideOut);
    if (roll.slide) for (const span of roll.slide.leaving) leaving.add(span);
    for (const [n, span] of roll.spans) {
      if (!shown.has(n)) {
        if (!leaving.has(span)) span.remove();
        roll.spans.delete(n);
      }
    }
  }

  function startSlide(c, slideOut) {
    const { win, roll } = c;
    const box = c.el.wordsBox;
    const lineHeight = Number.parseFloat(win.getComputedStyle(box).lineHeight);
    const height = Number.isFinite(lineHeight) ? lineHeight : slideOut[0].getBoundingClientRect().height;
    box.style.transition = 'none';
    box.style.transform = 'translateY(0)';
    void box.offsetHeight;
    box.style.transition = `transform ${SLIDE_MS}ms cubic-bezier(0.4, 0, 0.2, 1)`;
    box.style.transform = `translateY(-${height}px)`;
    const slide = { leaving: slideOut, timer: null };
    slide.timer = win.setTimeout(() => {
      if (roll.slide === slide) finishSlide(c);
    }, SLIDE_DONE_MS);
    roll.slide = slide;
  }

  function clear(c) {
    const { roll, el } = c;
    finishSlide(c);
    el.wordsBox.replaceChildren();
    roll.spans.clear();
    roll.firstWord = null;
    roll.shown = [];
    el.speaker.textContent = '';
    el.box.classList.remove('shown');
  }

  // The speaker over the words, in their colour, until the words fade.
  function showSpeaker(c, view) {
    const { win, roll, el } = c;
    const color = FollowRules.speakerColor(view.color);
    el.box.style.borderColor = color;
    el.speaker.style.color = color;
    el.speaker.textContent = view.speaker;
    el.box.classList.add('shown');
    win.clearTimeout(roll.fadeTimer);
    roll.fadeTimer = win.setTimeout(() => el.box.classList.remove('shown'), FADE_MS);
  }

  // Shows `view`, the feed's words now, unless it is what is shown already.
  function draw(c, view) {
    const { roll, el } = c;
    const signature = JSON.stringify([
      view.words.map((w) => [w.n, w.tentative, w.text]),
      view.more,
      view.speaker,
      view.color,
      el.text.clientWidth,
    ]);
    if (signature === roll.lastSignature) return;
    roll.lastSignature = signature;
    if (view.words.length === 0) {
      clear(c);
      return;
    }

    const words = view.words;
    const { from, lines } = fitLines(c.doc, el, view, roll.firstWord, c.page.history ? 3 : 2);
    const firstWord = words[from].n;
    const slideOut = slidingOut(c, firstWord);
    const shown = new Set();
    const wanted = [...slideOut];
    for (let i = from; i < words.length; i++) {
      wanted.push(wordSpan(c, words[i], i > from && words[i].utt !== words[i - 1].utt));
      shown.add(words[i].n);
    }
    if (view.more) {
      if (!roll.dots) roll.dots = dotsElement(c.doc);
      wanted.push(roll.dots);
    }
    dropHidden(c, shown, slideOut);
    if (!view.more && roll.dots) roll.dots.remove();
    placeInOrder(el.wordsBox, wanted, roll.slide ? roll.slide.leaving : null);
    if (slideOut.length > 0) startSlide(c, slideOut);

    roll.firstWord = firstWord;
    roll.shown = words.slice(from).map((w, i) => ({ n: w.n, line: lines[i] }));
    showSpeaker(c, view);
  }

  // Over the page's elements and its state (`live`, `newest`, `mode`,
  // `history`, `smooth`, `confirmed`, `captionKey`).
  function create(win, el, page) {
    const c = { win, doc: win.document, el, page, roll: newRoll() };
    const feed = new CaptionFeed();

    // Hands the feed what the page shows now: the unfinished line, else the
    // newest bubble.
    function update() {
      const source = page.live || page.newest;
      const live = source !== null && source === page.live;
      const text = source && typeof source.text === 'string' ? source.text.trim() : '';
      const who = source ? source.name || source.speaker || '' : '';
      const key = JSON.stringify([text, live, who]);
      if (key === page.captionKey) return;
      page.captionKey = key;
      if (text === '') {
        feed.reset();
        return;
      }
      feed.push(Date.now(), text, live, FollowRules.speakerLine(source), source.color);
    }

    return {
      update,
      // The next draw lays the words out again even when they did not change.
      invalidate: () => {
        c.roll.lastSignature = null;
      },
      draw: () => draw(c, feed.view(Date.now(), VIEW_WORDS, page.confirmed)),
      // One animation frame: the feed moves on with time, then the captions.
      frame: () => {
        if (page.mode !== 'captions') return;
        feed.tick(Date.now());
        draw(c, feed.view(Date.now(), VIEW_WORDS, page.confirmed));
      },
      finishSlide: () => finishSlide(c),
    };
  }

  return Object.freeze({ create });
})();

if (typeof module === 'object' && module.exports) module.exports = FollowCaptions;
