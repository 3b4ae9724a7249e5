// Granite's word timing and piecing. Run by voz_server.mjs inside a function
// that receives a private object as `self`; everything lands on
// self.GraniteWords.
'use strict';

(function (self) {
  // Seconds of audio per output frame of the CTC model.
  const FRAME_SEC = 0.08;

  const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;

  // Words from the model's per-frame ids. `pieces[id - specialCount]` is a
  // text piece (a leading space starts a word) or a byte value; `decode`
  // turns a word's ids into its text. Repeats collapse against the previous
  // raw id, blanks included, so a blank between two equal ids keeps both.
  function fromFrames(ids, n, pieces, decode, blankId = 0, specialCount = 255, offset = 0) {
    const words = [];
    let current = null;
    let previous = null;
    const count = Math.min(n, ids.length);
    for (let frame = 0; frame < count; frame++) {
      const id = Number(ids[frame]);
      const counted = id !== previous && id !== blankId && id >= specialCount;
      previous = id;
      if (!counted) continue;
      const piece = pieces[id - specialCount];
      const isText = typeof piece === 'string';
      if (current === null || (isText && piece.startsWith(' '))) {
        current = { tokens: [], first: frame, last: frame };
        words.push(current);
      }
      current.tokens.push(id);
      // Punctuation alone adds to the text but not to the word's time.
      if (!isText || LETTER_OR_DIGIT.test(piece)) current.last = frame;
    }
    const out = [];
    for (const word of words) {
      const text = String(decode(word.tokens)).trim();
      if (!text) continue;
      out.push({ text, start: offset + word.first * FRAME_SEC, end: offset + (word.last + 1) * FRAME_SEC });
    }
    return out;
  }

  // Cuts `duration` seconds into pieces of `length` seconds, each heard with
  // `overlap` seconds of audio on both sides.
  function pieces(duration, length, overlap) {
    const count = Math.max(1, Math.ceil(duration / length));
    const out = [];
    for (let i = 0; i < count; i++) {
      const start = i * length;
      const end = Math.min(duration, start + length);
      out.push({ start, end, from: Math.max(0, start - overlap), to: Math.min(duration, end + overlap) });
    }
    return out;
  }

  // The words that belong to `piece`: those whose middle lies inside it (the
  // last piece also takes those at or past its end).
  function keep(words, piece, isLast) {
    return words.filter((word) => {
      const middle = (word.start + word.end) / 2;
      return middle >= piece.start && (middle < piece.end || isLast);
    });
  }

  self.GraniteWords = { FRAME_SEC, fromFrames, pieces, keep };
})(self);
