'use strict';

// The follow page's live captions: the newest words on two lines (three with
// the history above them), which roll up a line at a time as speech goes
// on, optionally with a slide, and fade when nothing new comes.
const FollowCaptions = (() => {
  const FADE_MS = 8000;
  const VIEW_WORDS = 60;
  const SLIDE_MS = 380;
  const SLIDE_DONE_MS = 420;

  // Over the page's elements and its state (`live`, `newest`, `mode`,
  // `history`, `smooth`, `confirmed`, `captionKey`).
  function create(win, el, page) {
    const doc = win.document;
    const feed = new CaptionFeed();
    const roll = {
      spans: new Map(), // word number -> element on screen
      firstWord: null, // number of the first word shown
      shown: [], // [{n, line}] of the last layout shown
      lastSignature: null,
      dots: null,
      fadeTimer: null,
      slide: null, // {timer, leaving: [elements]}
    };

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

    // The next draw lays the words out again even when they did not change.
    function invalidate() {
      roll.lastSignature = null;
    }

    function wordSpan(word, newLine) {
      let span = roll.spans.get(word.n);
      if (!span) {
        span = doc.createElement('span');
        span.className = 'word in';
        span.addEventListener('animationend', () => span.classList.remove('in'), { once: true });
        roll.spans.set(word.n, span);
      }
      const text = `${word.text} `;
      if (span.textContent !== text) span.textContent = text;
      span.classList.toggle('tentative', word.tentative);
      span.classList.toggle('nl', newLine);
      return span;
    }

    function dotsSpan() {
      if (!roll.dots) {
        roll.dots = doc.createElement('span');
        roll.dots.className = 'more';
        roll.dots.textContent = '\u2026';
      }
      return roll.dots;
    }

    // Line index of each word laid out from `from`, in the hidden copy.
    function layout(words, from, more) {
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
      if (more) {
        const dots = doc.createElement('span');
        dots.className = 'more';
        dots.textContent = '\u2026';
        box.appendChild(dots);
      }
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

    function finishSlide() {
      if (!roll.slide) return;
      win.clearTimeout(roll.slide.timer);
      for (const span of roll.slide.leaving) span.remove();
      el.wordsBox.style.transition = 'none';
      el.wordsBox.style.transform = '';
      roll.slide = null;
    }

    function draw() {
      const view = feed.view(Date.now(), VIEW_WORDS, page.confirmed);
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
        finishSlide();
        el.wordsBox.replaceChildren();
        roll.spans.clear();
        roll.firstWord = null;
        roll.shown = [];
        el.speaker.textContent = '';
        el.box.classList.remove('shown');
        return;
      }

      const maxLines = page.history ? 3 : 2;
      const words = view.words;
      let from = Math.max(0, words.findIndex((w) => w.n === roll.firstWord));
      let lines = layout(words, from, view.more);
      for (let pass = 0; pass < 4 && lines[lines.length - 1] >= maxLines; pass++) {
        const target = lines[lines.length - 1] - (maxLines - 1);
        from += lines.indexOf(target);
        lines = layout(words, from, view.more);
      }
      const firstWord = words[from].n;

      // A new first line that was the second line last time slides in.
      let slideOut = [];
      if (page.smooth) {
        const k = roll.shown.findIndex((s) => s.n === firstWord);
        if (k >= 1 && roll.shown[k].line === 1) {
          finishSlide();
          slideOut = roll.shown.slice(0, k).map((s) => roll.spans.get(s.n)).filter(Boolean);
        } else if (k !== 0) {
          finishSlide();
        }
      }

      const shownSet = new Set();
      const wanted = [...slideOut];
      for (let i = from; i < words.length; i++) {
        const newLine = i > from && words[i].utt !== words[i - 1].utt;
        wanted.push(wordSpan(words[i], newLine));
        shownSet.add(words[i].n);
      }
      if (view.more) wanted.push(dotsSpan());
      const leaving = new Set(slideOut);
      if (roll.slide) for (const span of roll.slide.leaving) leaving.add(span);
      for (const [n, span] of roll.spans) {
        if (!shownSet.has(n)) {
          if (!leaving.has(span)) span.remove();
          roll.spans.delete(n);
        }
      }
      if (!view.more && roll.dots) roll.dots.remove();
      // Move only what is out of place, so words on screen are never re-created.
      let cursor = el.wordsBox.firstChild;
      if (roll.slide) {
        while (cursor && roll.slide.leaving.includes(cursor)) cursor = cursor.nextSibling;
      }
      for (const node of wanted) {
        if (cursor === node) {
          cursor = cursor.nextSibling;
        } else {
          el.wordsBox.insertBefore(node, cursor);
        }
      }
      while (cursor) {
        const next = cursor.nextSibling;
        if (!roll.slide || !roll.slide.leaving.includes(cursor)) cursor.remove();
        cursor = next;
      }

      if (slideOut.length > 0) {
        const box = el.wordsBox;
        const lineHeight = Number.parseFloat(win.getComputedStyle(box).lineHeight);
        const height = Number.isFinite(lineHeight)
          ? lineHeight
          : slideOut[0].getBoundingClientRect().height;
        box.style.transition = 'none';
        box.style.transform = 'translateY(0)';
        void box.offsetHeight;
        box.style.transition = `transform ${SLIDE_MS}ms cubic-bezier(0.4, 0, 0.2, 1)`;
        box.style.transform = `translateY(-${height}px)`;
        const slide = { leaving: slideOut, timer: null };
        slide.timer = win.setTimeout(() => {
          if (roll.slide === slide) finishSlide();
        }, SLIDE_DONE_MS);
        roll.slide = slide;
      }

      roll.firstWord = firstWord;
      roll.shown = words.slice(from).map((w, i) => ({ n: w.n, line: lines[i] }));
      const color = FollowRules.speakerColor(view.color);
      el.box.style.borderColor = color;
      el.speaker.style.color = color;
      el.speaker.textContent = view.speaker;
      el.box.classList.add('shown');
      win.clearTimeout(roll.fadeTimer);
      roll.fadeTimer = win.setTimeout(() => el.box.classList.remove('shown'), FADE_MS);
    }

    // One animation frame: the feed moves on with time, then the captions.
    function frame() {
      if (page.mode !== 'captions') return;
      feed.tick(Date.now());
      draw();
    }

    return { update, invalidate, draw, frame, finishSlide };
  }

  return Object.freeze({ create });
})();

if (typeof module === 'object' && module.exports) module.exports = FollowCaptions;
