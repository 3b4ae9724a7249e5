'use strict';

// Changes what readers see without changing what was said: swear words
// masked, filler words taken out. Both are off until the user turns them on.
const Cleanup = (() => {
  const STORAGE_KEY = 'harlowmere_cleanup';
  // An entry ending in "*" also matches longer words that begin with it.
  const MASK_WORDS = Object.freeze(
    (
      'fuck* motherfuck* shit* bullshit cunt* bitch* bastard* wanker* twat* prick* dick dicks dickhead* ' +
      'cock cocks piss pissed pissing bollocks arse arses arsehole* asshole*'
    ).split(' '),
  );
  const FILLER_WORDS = Object.freeze('um umm uh uhh er erm ah hmm mm'.split(' '));

  // Word characters: Unicode letters and digits, with the marks that
  // decomposed letters carry, and both apostrophes.
  const LETTER = "\\p{L}\\p{M}\\p{N}'\u2019";
  const LETTER_RE = new RegExp(`^[${LETTER}]$`, 'u');
  const LETTER_OR_HYPHEN_RE = new RegExp(`^[${LETTER}-]$`, 'u');
  const LETTER_OR_DIGIT_RE = /^[\p{L}\p{N}]$/u;
  const SENTENCE_END_BEFORE = /[.?!]["'\u2019\u201D)\]\u00BB]*\s+$/u;

  let settings = load();
  let compiled = null;
  const listeners = [];

  function wordList(value, fallback) {
    if (!Array.isArray(value)) return fallback.slice();
    return value.filter((word) => typeof word === 'string' && word.trim()).map((word) => word.trim());
  }

  function normalise(raw) {
    const value = raw && typeof raw === 'object' ? raw : {};
    return {
      mask: value.mask === true,
      fillers: value.fillers === true,
      maskWords: wordList(value.maskWords, MASK_WORDS),
      fillerWords: wordList(value.fillerWords, FILLER_WORDS),
    };
  }

  function load() {
    return normalise(Stored.readJson(STORAGE_KEY));
  }

  function escapeRegExp(text) {
    return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
  }

  function compile() {
    if (compiled) return compiled;
    compiled = { mask: null, fillers: null };
    if (settings.mask && settings.maskWords.length) {
      const words = settings.maskWords.map((word) =>
        word.endsWith('*') ? `${escapeRegExp(word.replace(/\*+$/, ''))}[${LETTER}]*` : escapeRegExp(word),
      );
      compiled.mask = new RegExp(`(?:${words.join('|')})(?![${LETTER}])`, 'giu');
    }
    const fillers = settings.fillerWords.map((word) => word.replace(/\*/g, '')).filter(Boolean);
    if (settings.fillers && fillers.length) {
      // Groups: the comma before, the filler, trailing dots, a comma or
      // semicolon after, the spaces after.
      compiled.fillers = new RegExp(
        `(,[ \\t]*)?(${fillers.map(escapeRegExp).join('|')})(?![${LETTER}-])` +
          '([ \\t]*(?:\\.\\.\\.|\u2026))?([,;])?([ \\t]*)',
        'giu',
      );
    }
    return compiled;
  }

  // The whole character (a surrogate pair counts as one) before index i.
  function charBefore(text, i) {
    if (i <= 0) return '';
    const low = text.charCodeAt(i - 1);
    if (low >= 0xdc00 && low <= 0xdfff && i >= 2) {
      const high = text.charCodeAt(i - 2);
      if (high >= 0xd800 && high <= 0xdbff) return text.slice(i - 2, i);
    }
    return text[i - 1];
  }

  // Every match of `re` whose word (at `wordStart(match)`) does not continue
  // the character before it. Checked by hand: older WebKit has no lookbehind,
  // and a consumed boundary character would hide the next of two adjacent
  // words.
  function matches(re, text, blocksBefore, wordStart) {
    const found = [];
    re.lastIndex = 0;
    let match;
    while ((match = re.exec(text))) {
      if (blocksBefore.test(charBefore(text, wordStart(match)))) {
        re.lastIndex = match.index + 1;
        continue;
      }
      found.push(match);
      if (match[0] === '') re.lastIndex += 1;
    }
    return found;
  }

  function masked(word) {
    const chars = Array.from(String(word));
    if (chars.length <= 2) return String(word);
    return chars[0] + '*'.repeat(chars.length - 2) + chars[chars.length - 1];
  }

  function startsSentence(before) {
    return /^\s*$/u.test(before) || SENTENCE_END_BEFORE.test(before);
  }

  // `floor`: where the previous filler's hit ends; reaching back over spaces
  // stops there, so two fillers in a row both go.
  function fillerHit(text, match, floor) {
    const [whole, comma, , dots, , trailing] = match;
    const start = match.index;
    const end = start + whole.length;
    const next = end < text.length ? text[end] : undefined;
    const ends = next === undefined || '.?!'.includes(next);
    const sentence = startsSentence(text.slice(0, start));
    if (ends && sentence && next !== undefined) {
      // A sentence of nothing but the filler ("Er. Honestly."): it goes with
      // its full stops.
      const tail = /^[.?!]+\s*/u.exec(text.slice(end))[0];
      return { start, end: end + tail.length, gone: true, sentence };
    }
    let hitStart = start;
    let hitEnd = end;
    if (comma && !dots && !ends) hitStart = start + comma.length;
    if (ends) {
      while (hitStart > floor && (text[hitStart - 1] === ' ' || text[hitStart - 1] === '\t')) hitStart -= 1;
    } else if (trailing && LETTER_OR_DIGIT_RE.test(charBefore(text, hitStart))) {
      hitEnd -= trailing.length;
    }
    return { start: hitStart, end: hitEnd, gone: true, sentence };
  }

  function upperFirst(text) {
    const first = String.fromCodePoint(text.codePointAt(0));
    return first.toUpperCase() + text.slice(first.length);
  }

  function pieces(text) {
    const source = text == null ? '' : String(text);
    const { mask, fillers } = compile();
    if (!mask && !fillers) return [{ text: source }];

    const hidden = [];
    if (fillers) {
      for (const m of matches(fillers, source, LETTER_OR_HYPHEN_RE, (found) => found.index + (found[1] || '').length)) {
        hidden.push(fillerHit(source, m, hidden.length ? hidden[hidden.length - 1].end : 0));
      }
    }
    const hits = hidden.slice();
    if (mask) {
      for (const m of matches(mask, source, LETTER_RE, (match) => match.index)) {
        const start = m.index;
        const end = start + m[0].length;
        if (masked(m[0]) === m[0]) continue;
        if (hidden.some((hit) => start < hit.end && hit.start < end)) continue;
        hits.push({ start, end, shown: masked(m[0]) });
      }
    }
    hits.sort((a, b) => a.start - b.start);

    const out = [];
    let pos = 0;
    let capital = false;
    const keep = (part) => {
      if (!part) return;
      if (capital) {
        const lead = /^\s*/u.exec(part)[0];
        const rest = part.slice(lead.length);
        if (!rest) {
          out.push({ text: lead, gone: true });
          return;
        }
        capital = false;
        const first = String.fromCodePoint(rest.codePointAt(0));
        if (/^\p{Ll}$/u.test(first)) {
          if (lead) out.push({ text: lead, gone: true });
          out.push({ text: first, cap: true });
          if (rest.length > first.length) out.push({ text: rest.slice(first.length) });
          return;
        }
      }
      out.push({ text: part });
    };
    for (const hit of hits) {
      if (hit.start < pos) continue;
      keep(source.slice(pos, hit.start));
      const part = source.slice(hit.start, hit.end);
      if (hit.gone) {
        if (part) out.push({ text: part, gone: true });
        if (hit.sentence) capital = true;
      } else {
        out.push({ text: part, shown: capital ? upperFirst(hit.shown) : hit.shown });
        capital = false;
      }
      pos = hit.end;
    }
    keep(source.slice(pos));
    return out;
  }

  function hasLetterOrDigit(text) {
    return /[\p{L}\p{N}]/u.test(text);
  }

  function show(text) {
    const source = text == null ? '' : String(text);
    if (!source || !(settings.mask || settings.fillers)) return source;
    const joined = pieces(source)
      .map((piece) => {
        if (piece.gone) return '';
        if (piece.cap) return piece.text.toUpperCase();
        return piece.shown !== undefined ? piece.shown : piece.text;
      })
      .join('');
    const tidy = joined
      .replace(/[ \t]+([,.;!?])/g, '$1')
      .replace(/,([.!?])/g, '$1')
      .replace(/^[ \t]*[,;][ \t]*/, '')
      .replace(/[ \t]{2,}/g, ' ')
      .replace(/^[ \t]+|[ \t]+$/g, '');
    return hasLetterOrDigit(tidy) ? tidy : '';
  }

  function isEmpty(text) {
    const source = text == null ? '' : String(text);
    return hasLetterOrDigit(source) && show(source) === '';
  }

  // Rewrites a bubble's text element: the real words stay in it, wrapped in
  // spans the style sheet hides or masks. Any spans already there (ours or
  // the glossary's) are flattened first; the caller puts its own back.
  function decorate(element) {
    if (!element) return;
    const text = element.textContent;
    const list = pieces(text);
    while (element.firstChild) element.removeChild(element.firstChild);
    if (list.every((piece) => !piece.gone && !piece.cap && piece.shown === undefined)) {
      element.textContent = text;
      return;
    }
    const doc = element.ownerDocument;
    const span = (className, content) => {
      const node = doc.createElement('span');
      node.className = className;
      node.textContent = content;
      return node;
    };
    for (const piece of list) {
      if (piece.gone) element.appendChild(span('cleanup-gone', piece.text));
      else if (piece.cap) element.appendChild(span('cleanup-cap', piece.text));
      else if (piece.shown !== undefined) {
        const mask = doc.createElement('span');
        mask.className = 'cleanup-mask';
        mask.setAttribute('data-shown', piece.shown);
        mask.appendChild(span('cleanup-real', piece.text));
        element.appendChild(mask);
      } else element.appendChild(doc.createTextNode(piece.text));
    }
  }

  // Hides a finished bubble's row (class "cleanup-empty") when fillers are
  // on and nothing would be left to read. The live row (class "live") and a
  // row that carries a picture (an img) or a note (class "note") stay.
  function markRow(row, text) {
    if (!row || !row.classList) return;
    const empty =
      settings.fillers && !row.classList.contains('live') && !row.querySelector('img, .note') && isEmpty(text);
    if (empty) row.classList.add('cleanup-empty');
    else row.classList.remove('cleanup-empty');
  }

  function copy() {
    return {
      mask: settings.mask,
      fillers: settings.fillers,
      maskWords: settings.maskWords.slice(),
      fillerWords: settings.fillerWords.slice(),
    };
  }

  function set(changes) {
    settings = normalise({ ...settings, ...(changes && typeof changes === 'object' ? changes : {}) });
    compiled = null;
    // Not kept, the settings last for this page only.
    Stored.writeJson(STORAGE_KEY, settings);
    for (const listener of listeners.slice()) {
      try {
        listener(copy());
      } catch (_) {
        // One broken listener must not stop the others.
      }
    }
  }

  function onChange(listener) {
    if (typeof listener === 'function') listeners.push(listener);
  }

  return Object.freeze({
    show,
    pieces,
    isEmpty,
    decorate,
    markRow,
    get: copy,
    set,
    defaults: () => ({ maskWords: MASK_WORDS.slice(), fillerWords: FILLER_WORDS.slice() }),
    onChange,
    active: () => settings.mask || settings.fillers,
    masked,
  });
})();

window.Cleanup = Cleanup;
