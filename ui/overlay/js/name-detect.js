'use strict';

// Spots a speaker introducing themselves ("my name is Alex", "I'm Dr. Sam
// Lee") so the page can offer to name that speaker.
const NameDetect = (() => {
  // Words that follow "I'm" or "my name is" without being a name; speech
  // services capitalise some of them at the start of a sentence.
  const NOT_NAMES = new Set(
    (
      'a an the not no yes just so very really quite too also still now here there back home done fine ' +
      'good great ok okay well sorry glad happy sad angry upset tired hungry thirsty bored busy sure ready ' +
      'afraid scared worried excited nervous sick confused curious interested available calling looking ' +
      'trying going getting coming wondering thinking hoping wanting having being doing waiting working ' +
      'talking speaking listening about in on at from with for to of by as if and but or american british ' +
      'english canadian australian indian irish scottish european african asian important nothing ' +
      'something anything'
    ).split(' '),
  );

  const WORD = "\\p{Lu}[\\p{L}'\u2019-]+";
  // The consumed first group stands in for a lookbehind, which older WebKit
  // lacks: the phrase must not continue a word ("Liam am").
  const INTRO = new RegExp(
    "(?:^|[^\\p{L}\\p{N}'\u2019])" +
      "(?:[Mm]y name is|[Mm]y name['\u2019]s|[Cc]all me|I am|I['\u2019]m)[ \\t]+" +
      '((?:(?:Dr|Mr|Mrs|Ms|Mx|Prof)\\.?[ \\t]+)?)' +
      `(${WORD})(?:[ \\t]+(${WORD}))?`,
    'u',
  );

  function bare(word) {
    return word.replace(/['\u2019-]+$/u, '');
  }

  // The name introduced in `text`, or null.
  function detect(text) {
    const match = INTRO.exec(String(text || ''));
    if (!match) return null;
    const title = match[1].trim();
    const words = [match[2], match[3]].filter(Boolean).map(bare);
    if (words[0] === '' || NOT_NAMES.has(words[0].toLowerCase())) return null;
    if (words.length > 1 && (words[1] === '' || NOT_NAMES.has(words[1].toLowerCase()))) words.pop();
    return (title ? [title, ...words] : words).join(' ');
  }

  return Object.freeze({ detect });
})();

window.NameDetect = NameDetect;
