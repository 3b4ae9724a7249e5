'use strict';

// The word store behind the "Live captions" mode: it takes whole caption texts
// as they are rewritten, keeps every word under a stable number, decides which
// texts continue the same utterance, and lets words through at an even pace.
// Time is always passed in (milliseconds), so tests drive it with a fake clock.
class CaptionFeed {
  constructor() {
    this.reset();
  }

  reset() {
    this.words = []; // {n, text, plain, utt, at, settled}
    this.revealed = 0;
    this.current = null; // {id, start, changedAt}
    this.utterances = new Map(); // id -> {name, color, final, finalAt}
    this.acc = 0;
    this.idle = true;
    this.lastTick = null;
    this.nextWord = 1;
    this.nextUtterance = 1;
  }

  get waiting() {
    return this.words.length - this.revealed;
  }

  // One caption text: `live` for words still being spoken, otherwise a
  // finished caption. `name` is the speaker line, `color` the colour number.
  push(time, text, live, name, color) {
    const spellings = CaptionFeed.split(text);
    if (spellings.length === 0) return;
    if (!this.current) {
      this.begin(time, spellings, !live, name, color);
      if (!live) this.revealed = this.words.length;
      return;
    }
    const cur = this.utterances.get(this.current.id);
    const oldPlain = this.currentWords().map((w) => w.plain);
    const newPlain = spellings.map(CaptionFeed.plain);
    const shorter = Math.min(oldPlain.length, newPlain.length);
    const { cp, sp } = CaptionFeed.shared(oldPlain, newPlain);

    if (live) {
      const lastWord = this.words[this.words.length - 1].text;
      const resumes =
        cur.final &&
        time - cur.finalAt < CaptionFeed.RESUME_MS &&
        cp + sp > 0 &&
        cp + sp >= Math.ceil(shorter / 2);
      const continues =
        !cur.final &&
        (CaptionFeed.related(oldPlain, newPlain) ||
          (!CaptionFeed.endsSentence(lastWord) &&
            time - this.current.changedAt < CaptionFeed.REWRITE_MS));
      if (resumes || continues) {
        cur.final = false;
        this.revise(time, spellings, false, name, color);
      } else {
        this.begin(time, spellings, false, name, color);
      }
      return;
    }

    if (CaptionFeed.sameList(oldPlain, newPlain)) {
      this.currentWords().forEach((w, i) => {
        w.text = spellings[i];
      });
      this.finish(cur, time, name, color);
      return;
    }
    const tail = oldPlain.slice(-3);
    if (
      newPlain.length > oldPlain.length &&
      newPlain[0] !== oldPlain[0] &&
      CaptionFeed.sameList(newPlain.slice(-tail.length), tail)
    ) {
      // The finished caption took the live words in: they are on screen
      // already, so showing the caption again would double them.
      this.finish(cur, time, cur.name, cur.color);
      return;
    }
    if (
      CaptionFeed.related(oldPlain, newPlain) ||
      (!cur.final && time - this.current.changedAt < CaptionFeed.CORRECT_MS)
    ) {
      this.revise(time, spellings, true, name, color);
    } else {
      this.begin(time, spellings, true, name, color);
    }
  }

  currentWords() {
    return this.current ? this.words.slice(this.current.start) : [];
  }

  finish(utt, time, name, color) {
    if (name) utt.name = name;
    utt.color = color;
    if (!utt.final) {
      utt.final = true;
      utt.finalAt = time;
    }
  }

  begin(time, spellings, final, name, color) {
    if (this.current) {
      const cur = this.utterances.get(this.current.id);
      if (!cur.final) {
        cur.final = true;
        cur.finalAt = time;
      }
    }
    const id = this.nextUtterance++;
    this.utterances.set(id, { name: name || '', color, final, finalAt: final ? time : null });
    this.current = { id, start: this.words.length, changedAt: time };
    for (const text of spellings) this.words.push(this.newWord(text, id, time));
    if (this.words.length > CaptionFeed.KEEP) {
      const drop = Math.min(CaptionFeed.TRIM, this.current.start, this.revealed);
      this.words.splice(0, drop);
      this.revealed -= drop;
      this.current.start -= drop;
      const used = new Set(this.words.map((w) => w.utt));
      for (const key of [...this.utterances.keys()]) {
        if (!used.has(key)) this.utterances.delete(key);
      }
    }
  }

  newWord(text, utt, time) {
    return { n: this.nextWord++, text, plain: CaptionFeed.plain(text), utt, at: time, settled: false };
  }

  // Rewrites the current utterance to `spellings`, keeping the numbers of
  // words that stayed, so what is on screen does not flicker.
  revise(time, spellings, final, name, color) {
    const utt = this.utterances.get(this.current.id);
    if (name) utt.name = name;
    utt.color = color;
    if (final && !utt.final) {
      utt.final = true;
      utt.finalAt = time;
    }
    const start = this.current.start;
    const old = this.words.slice(start);
    const oldPlain = old.map((w) => w.plain);
    const newPlain = spellings.map(CaptionFeed.plain);
    const la = old.length;
    const lb = spellings.length;
    const { cp, sp } = CaptionFeed.shared(oldPlain, newPlain);
    let slide = null;
    const mid = CaptionFeed.run(oldPlain.slice(cp, la - sp), newPlain.slice(cp, lb - sp));
    if (mid.length >= 3) slide = mid;

    const reusedFrom = []; // new index -> old index or -1
    const next = spellings.map((text, j) => {
      let i = -1;
      if (j < cp) i = j;
      else if (j >= lb - sp) i = la - (lb - j);
      else if (slide && j - cp >= slide.b && j - cp < slide.b + slide.length) {
        i = cp + slide.a + (j - cp - slide.b);
      }
      reusedFrom.push(i);
      if (i < 0) return this.newWord(text, this.current.id, time);
      const word = old[i];
      word.text = text;
      word.plain = newPlain[j];
      return word;
    });

    const r = this.revealed - start;
    if (r > 0) {
      let moved = r;
      if (slide && r > cp) {
        moved = cp;
        reusedFrom.forEach((i, j) => {
          if (i >= 0 && i < r) moved = Math.max(moved, j + 1);
        });
      } else if (r <= cp) {
        moved = r;
      } else if (r > la - sp) {
        moved = r + (lb - la);
      } else {
        moved = cp + Math.min(r - cp, lb - cp - sp);
      }
      this.revealed = start + Math.max(0, moved);
    }
    this.words.splice(start, la, ...next);
    this.revealed = Math.min(this.revealed, this.words.length);
    this.current.changedAt = time;
  }

  tick(time) {
    const elapsed =
      this.lastTick === null ? 0 : Math.min(500, Math.max(0, time - this.lastTick));
    this.lastTick = time;
    if (this.waiting <= 0) {
      this.acc = 0;
      this.idle = true;
      return;
    }
    if (this.idle) {
      // The first word after a pause shows at once.
      this.idle = false;
      this.acc = 1;
    }
    if (this.waiting > CaptionFeed.MAX_BACKLOG) {
      this.revealed = this.words.length - CaptionFeed.MAX_BACKLOG;
    }
    const waiting = this.waiting;
    this.acc += (Math.max(CaptionFeed.BASE_WPS, waiting / CaptionFeed.DRAIN_S) * elapsed) / 1000;
    const step = Math.min(Math.floor(this.acc), waiting);
    this.revealed += step;
    this.acc -= step;
  }

  // The last `max` revealed words with their tentative marks, the speaker and
  // colour of the newest one, and whether more is on its way.
  view(time, max = 60, confirmedOnly = false) {
    const from = Math.max(0, this.revealed - max);
    const tentative = new Array(this.words.length).fill(false);
    let utt = null;
    let position = 0; // index from the utterance's end
    let sentenceEnd = false;
    for (let i = this.words.length - 1; i >= from; i--) {
      const word = this.words[i];
      if (word.utt !== utt) {
        utt = word.utt;
        position = 0;
        sentenceEnd = false;
      } else {
        position += 1;
        if (CaptionFeed.endsSentence(word.text)) sentenceEnd = true;
      }
      if (i >= this.revealed) continue;
      const info = this.utterances.get(word.utt);
      const settledByRule = (info && info.final) || sentenceEnd;
      let isTentative = false;
      if (!word.settled && !settledByRule) {
        isTentative =
          position < CaptionFeed.TENTATIVE_TAIL || time - word.at < CaptionFeed.SETTLE_MS;
      }
      if (!isTentative) word.settled = true;
      tentative[i] = isTentative;
    }
    const words = [];
    for (let i = from; i < this.revealed; i++) {
      if (confirmedOnly && tentative[i]) continue;
      const w = this.words[i];
      words.push({ n: w.n, text: w.text, utt: w.utt, tentative: tentative[i] });
    }
    let speaker = '';
    let color = 0;
    if (this.revealed > 0) {
      const info = this.utterances.get(this.words[this.revealed - 1].utt);
      if (info) {
        speaker = info.name;
        color = info.color;
      }
    }
    const cur = this.current && this.utterances.get(this.current.id);
    const more = this.waiting > 0 || Boolean(cur && !cur.final);
    return { words, speaker, color, more };
  }

  static split(text) {
    return String(text || '')
      .split(/\s+/u)
      .filter((w) => w.length > 0);
  }

  // A word's lower-case letters, digits and apostrophes.
  static plain(word) {
    return word
      .toLowerCase()
      .replace(/\u2019/gu, "'")
      .replace(/[^\p{L}\p{N}']/gu, '');
  }

  static endsSentence(word) {
    return /[.!?]["'\u2019\u201d\u00bb)\]}]*$/u.test(word);
  }

  static sameList(a, b) {
    return a.length === b.length && a.every((x, i) => x === b[i]);
  }

  // Lengths of the common beginning and of the common end that does not
  // overlap it.
  static shared(a, b) {
    const limit = Math.min(a.length, b.length);
    let cp = 0;
    while (cp < limit && a[cp] === b[cp]) cp++;
    let sp = 0;
    while (sp < limit - cp && a[a.length - 1 - sp] === b[b.length - 1 - sp]) sp++;
    return { cp, sp };
  }

  // The longest run of consecutive equal words, the first found among equals.
  static run(a, b) {
    let best = { length: 0, a: 0, b: 0 };
    let prev = new Array(b.length + 1).fill(0);
    for (let i = 1; i <= a.length; i++) {
      const row = new Array(b.length + 1).fill(0);
      for (let j = 1; j <= b.length; j++) {
        if (a[i - 1] === b[j - 1]) {
          row[j] = prev[j - 1] + 1;
          if (row[j] > best.length) best = { length: row[j], a: i - row[j], b: j - row[j] };
        }
      }
      prev = row;
    }
    return best;
  }

  static related(a, b) {
    if (a.length <= 3) return true;
    const shorter = Math.min(a.length, b.length);
    const { cp, sp } = CaptionFeed.shared(a, b);
    if (cp + sp >= Math.ceil(shorter / 2)) return true;
    return CaptionFeed.run(a, b).length >= Math.max(3, Math.ceil(shorter * 0.4));
  }
}

CaptionFeed.BASE_WPS = 3.5;
CaptionFeed.DRAIN_S = 2.5;
CaptionFeed.MAX_BACKLOG = 40;
CaptionFeed.SETTLE_MS = 800;
CaptionFeed.TENTATIVE_TAIL = 3;
CaptionFeed.RESUME_MS = 3000;
CaptionFeed.CORRECT_MS = 8000;
CaptionFeed.REWRITE_MS = 6000;
CaptionFeed.KEEP = 600;
CaptionFeed.TRIM = 300;

if (typeof module === 'object' && module.exports) module.exports = CaptionFeed;
