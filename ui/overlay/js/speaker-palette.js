'use strict';

// One colour per speaker: speaker N takes entry (N - 1) mod 10. The first
// colours differ most, since most sessions have two or three speakers.
const SPEAKER_PALETTE = Object.freeze([
  '#34d399', // emerald
  '#38bdf8', // sky
  '#f59e0b', // amber
  '#f472b6', // pink
  '#a78bfa', // violet
  '#fb923c', // orange
  '#2dd4bf', // teal
  '#f87171', // red
  '#a3e635', // lime
  '#60a5fa', // blue
]);

window.SPEAKER_PALETTE = SPEAKER_PALETTE;
