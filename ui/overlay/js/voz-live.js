'use strict';

// Live captions from models that only take whole stretches of audio. The loop
// keeps the session's audio, transcribes what is not final yet again whenever
// enough new audio has come, makes the words that have settled final, and gives
// each final word a speaker from the diarizer's turns, keeping every voice's
// number steady from run to run. Every time inside is in seconds from the
// start of the session's audio.
//
// The owner supplies transcribe(samples) -> [{text, start, end}] and,
// optionally, diarize(samples) -> [{speaker, start, end}], both relative to
// the samples given and both may be asynchronous.
class VozLive {
  constructor(options) {
    const o = options || {};
    if (typeof o.transcribe !== 'function') throw new TypeError('VozLive needs a transcribe function.');
    this.transcribe = o.transcribe;
    this.diarize = typeof o.diarize === 'function' ? o.diarize : null;
    this.diarizeAside = o.diarizeAside === true;
    this.diarizeEvery = VozLive.number(o.diarizeEvery, 8);
    this.diarizeSpan = VozLive.number(o.diarizeSpan, 120);
    this.waitForSpeakers = VozLive.number(o.waitForSpeakers, 12);
    this.passSeconds = VozLive.number(o.passSeconds, VozLive.PASS_SECONDS);
    this.holdSeconds = VozLive.number(o.holdSeconds, VozLive.HOLD_SECONDS);
    this.onInterim = o.onInterim || null;
    this.onFinal = o.onFinal || null;
    this.onError = o.onError || null;

    // Audio still readable by a pass or a diarizer run: chunks[i] starts at
    // sample base + (sum of the lengths before it).
    this.chunks = [];
    this.base = 0;
    this.length = 0;

    this.committedAt = 0;
    this.turns = [];
    this.labelledUntil = 0;
    this.trustedUntil = 0;
    this.lastWord = null;
    this.lastSpeaker = null;
    this.speakers = 0;
    this.shownAs = new Map();
    this.passAt = 0;
    this.diarizedAt = 0;
    this.pass = null;
    this.duvRun = null;
    this.finishing = false;
    this.stopped = false;
  }

  get now() {
    return this.length / VozLive.RATE;
  }

  // Samples the loop still holds in memory.
  get held() {
    return this.length - this.base;
  }

  push(samples) {
    if (this.stopped || !samples || !samples.length) return;
    this.chunks.push(samples instanceof Float32Array ? samples : Float32Array.from(samples));
    this.length += samples.length;
    this.maybeStartPass();
  }

  async finish() {
    if (this.stopped) return;
    this.finishing = true;
    while (this.pass) await this.pass;
    if (!this.stopped && this.now > this.committedAt) await this.startPass(true);
    this.stopped = true;
  }

  stop() {
    this.stopped = true;
  }

  maybeStartPass() {
    if (this.stopped || this.finishing || this.pass) return;
    if (this.length - this.passAt >= this.passSeconds * VozLive.RATE) this.startPass(false);
  }

  startPass(final) {
    const pass = this.runPass(final).catch((error) => this.report(error));
    this.pass = pass;
    pass.then(() => {
      if (this.pass === pass) this.pass = null;
      if (!final) this.maybeStartPass();
    });
    return pass;
  }

  async runPass(final) {
    this.passAt = this.length;
    const nowSamples = this.length;
    const now = nowSamples / VozLive.RATE;
    if (final && this.duvRun) await this.duvRun;
    if (this.diarize && !this.duvRun) {
      const due = final || (nowSamples - this.diarizedAt) / VozLive.RATE >= this.diarizeEvery;
      if (due) {
        this.diarizedAt = nowSamples;
        const run = this.startDiarize(nowSamples);
        if (final || !this.diarizeAside) await run;
      }
    }

    const from = Math.max(0, this.committedAt - VozLive.OVERLAP_SECONDS);
    const fromSample = Math.min(nowSamples, Math.round(from * VozLive.RATE));
    const heard = await this.transcribe(this.read(fromSample, nowSamples));
    const start = fromSample / VozLive.RATE;
    const words = [];
    for (const w of Array.isArray(heard) ? heard : []) {
      const text = String((w && w.text) ?? '').trim();
      const ws = start + Number(w.start);
      const we = start + Number(w.end);
      if (!text || !Number.isFinite(ws) || !Number.isFinite(we)) continue;
      if ((ws + we) / 2 >= this.committedAt) words.push({ text, start: ws, end: we });
    }
    if (
      words.length &&
      this.lastWord !== null &&
      VozLive.plain(words[0].text) === VozLive.plain(this.lastWord) &&
      words[0].start - this.committedAt < 0.3
    ) {
      words.shift();
    }
    this.commit(words, now, final);
    this.release();
  }

  startDiarize(nowSamples) {
    const spanSamples = Math.round(this.diarizeSpan * VozLive.RATE);
    const fromSample = Math.max(0, nowSamples - spanSamples);
    const from = fromSample / VozLive.RATE;
    const to = nowSamples / VozLive.RATE;
    const samples = this.read(fromSample, nowSamples);
    const run = (async () => {
      const turns = await this.diarize(samples);
      const shifted = [];
      for (const t of Array.isArray(turns) ? turns : []) {
        const s = from + Number(t.start);
        const e = from + Number(t.end);
        if (t && t.speaker !== undefined && t.speaker !== null && Number.isFinite(s) && Number.isFinite(e)) {
          shifted.push({ speaker: String(t.speaker), start: s, end: e });
        }
      }
      this.merge(shifted, from, to);
    })().catch((error) => this.report(error));
    this.duvRun = run;
    run.then(() => {
      if (this.duvRun === run) this.duvRun = null;
    });
    return run;
  }

  // Folds one diarizer run over [from, to] into the session's turns: each of
  // its voices takes the session number it overlaps most (no two alike), the
  // others become new voices.
  merge(duvTurns, from, to) {
    const known = this.turns.filter((t) => t.end > from);
    const seconds = new Map();
    for (const d of duvTurns) {
      for (const k of known) {
        const o = VozLive.overlap(d, k);
        if (o <= 0) continue;
        const key = `${d.speaker}\u0000${k.speaker}`;
        const entry = seconds.get(key) || { duv: d.speaker, session: k.speaker, seconds: 0 };
        entry.seconds += o;
        seconds.set(key, entry);
      }
    }
    const mapping = new Map();
    const taken = new Set();
    const ranked = [...seconds.values()].sort((a, b) => b.seconds - a.seconds);
    for (const { duv, session, seconds: s } of ranked) {
      if (s >= VozLive.MATCH_SECONDS && !mapping.has(duv) && !taken.has(session)) {
        mapping.set(duv, session);
        taken.add(session);
      }
    }
    const firstStart = new Map();
    for (const d of duvTurns) {
      if (!firstStart.has(d.speaker) || d.start < firstStart.get(d.speaker)) firstStart.set(d.speaker, d.start);
    }
    const fresh = new Set();
    for (const [duv] of [...firstStart].sort((a, b) => a[1] - b[1])) {
      if (mapping.has(duv)) continue;
      this.speakers += 1;
      mapping.set(duv, String(this.speakers));
      fresh.add(duv);
    }

    const turns = [];
    for (const t of this.turns) {
      if (t.start < from) turns.push({ speaker: t.speaker, start: t.start, end: Math.min(t.end, from) });
    }
    let freshStart = Infinity;
    for (const d of duvTurns) {
      const start = Math.max(d.start, from);
      turns.push({ speaker: mapping.get(d.speaker), start, end: d.end });
      if (fresh.has(d.speaker)) freshStart = Math.min(freshStart, start);
    }
    this.turns = turns.filter((t) => t.end > t.start).sort((a, b) => a.start - b.start);
    this.labelledUntil = Math.max(this.labelledUntil, to);
    this.trustedUntil = Math.min(this.labelledUntil, freshStart);
  }

  // The session speaker of the turn a word overlaps most, else of the nearest
  // turn (the first of equal gaps), else null.
  speakerOf(word) {
    let best = null;
    let most = 0;
    for (const t of this.turns) {
      const o = VozLive.overlap(word, t);
      if (o > most) {
        most = o;
        best = t;
      }
    }
    if (best) return best.speaker;
    let nearest = null;
    let gap = Infinity;
    for (const t of this.turns) {
      const g = Math.max(t.start - word.end, word.start - t.end, 0);
      if (g < gap) {
        gap = g;
        nearest = t;
      }
    }
    return nearest ? nearest.speaker : null;
  }

  shownNumber(session) {
    if (!this.shownAs.has(session)) this.shownAs.set(session, String(this.shownAs.size + 1));
    return this.shownAs.get(session);
  }

  commit(words, now, final) {
    let count = words.length;
    if (!final) {
      const limit = now - this.holdSeconds;
      const forced = now - this.committedAt > VozLive.MAX_WINDOW;
      count = 0;
      for (let i = 0; i < words.length; i++) {
        const w = words[i];
        if (w.end > limit) break;
        const next = words[i + 1];
        if (forced || VozLive.endsSentence(w.text) || !next || next.start - w.end >= VozLive.PAUSE_SECONDS) {
          count = i + 1;
        }
      }
      if (this.diarize) {
        while (
          count > 0 &&
          words[count - 1].end > this.trustedUntil &&
          now - words[count - 1].end < this.waitForSpeakers
        ) {
          count -= 1;
        }
      }
    }

    let run = null;
    const emit = () => {
      if (run && this.onFinal) this.onFinal(run.speaker, run.texts.join(' '), { start: run.start, end: run.end });
      run = null;
    };
    for (const w of words.slice(0, count)) {
      let speaker = null;
      if (this.diarize) {
        const session = this.speakerOf(w);
        if (session !== null) speaker = this.shownNumber(session);
      }
      speaker = speaker || this.lastSpeaker || '1';
      if (run && run.speaker !== speaker) emit();
      this.lastSpeaker = speaker;
      if (!run) run = { speaker, texts: [], start: w.start, end: w.end };
      run.texts.push(w.text);
      run.end = w.end;
      if (VozLive.endsSentence(w.text)) emit();
    }
    emit();
    if (count > 0) {
      this.committedAt = words[count - 1].end;
      this.lastWord = words[count - 1].text;
    }
    if (words.length === 0 && now - this.committedAt > VozLive.MAX_WINDOW) {
      this.committedAt = now - this.holdSeconds;
    }

    const rest = words.slice(count);
    if (!this.onInterim) return;
    if (!rest.length) {
      this.onInterim(null, '');
      return;
    }
    let speaker = this.lastSpeaker;
    if (this.diarize) {
      const session = this.speakerOf(rest[0]);
      if (session !== null && this.shownAs.has(session)) speaker = this.shownAs.get(session);
    }
    this.onInterim(speaker, rest.map((w) => w.text).join(' '));
  }

  // Copies samples [from, to) out of the held chunks.
  read(from, to) {
    const out = new Float32Array(Math.max(0, to - from));
    let at = this.base;
    for (const chunk of this.chunks) {
      const end = at + chunk.length;
      if (end > from && at < to) {
        const s = Math.max(from, at);
        const e = Math.min(to, end);
        out.set(chunk.subarray(s - at, e - at), s - from);
      }
      if (end >= to) break;
      at = end;
    }
    return out;
  }

  // Drops whole chunks that no later pass (from committedAt - 1 s) and no
  // diarizer run (from now - diarizeSpan) can read again.
  release() {
    let keepFrom = Math.max(0, this.committedAt - VozLive.OVERLAP_SECONDS);
    if (this.diarize) keepFrom = Math.min(keepFrom, Math.max(0, this.now - this.diarizeSpan));
    const keepSample = Math.floor(keepFrom * VozLive.RATE);
    while (this.chunks.length && this.base + this.chunks[0].length <= keepSample) {
      this.base += this.chunks[0].length;
      this.chunks.shift();
    }
  }

  report(error) {
    if (this.onError) this.onError(error);
  }

  static number(value, fallback) {
    return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
  }

  static overlap(a, b) {
    return Math.min(a.end, b.end) - Math.max(a.start, b.start);
  }

  static plain(text) {
    return String(text)
      .toLowerCase()
      .replace(/[^\p{L}\p{N}'\u2019]/gu, '');
  }

  static endsSentence(text) {
    return /[.?!]$/.test(text);
  }

  // 16-bit little-endian PCM bytes (an ArrayBuffer or a view) as floats.
  static floatsFromPcm16(data) {
    const view = ArrayBuffer.isView(data)
      ? new DataView(data.buffer, data.byteOffset, data.byteLength)
      : new DataView(data);
    const out = new Float32Array(view.byteLength >> 1);
    for (let i = 0; i < out.length; i++) out[i] = view.getInt16(i * 2, true) / 32768;
    return out;
  }
}

VozLive.RATE = 16000;
VozLive.PASS_SECONDS = 1.5;
VozLive.HOLD_SECONDS = 1.2;
VozLive.PAUSE_SECONDS = 0.35;
VozLive.MAX_WINDOW = 20;
VozLive.MATCH_SECONDS = 0.5;
VozLive.OVERLAP_SECONDS = 1;

window.VozLive = VozLive;
