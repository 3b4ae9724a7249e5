'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const Toast = require('./toast.js');

test('the key cap names the hot key the shell registers on that system', () => {
  const cases = [
    ['MacIntel', '⌃⌥Z'],
    ['Macintosh', '⌃⌥Z'],
    ['Linux x86_64', 'Ctrl+Alt+Z'],
    ['', 'Ctrl+Alt+Z'],
    [undefined, 'Ctrl+Alt+Z'],
  ];
  for (const [platform, want] of cases) assert.equal(Toast.hotKeyLabel(platform), want, String(platform));
});

test('the card names the launcher only where the shell says no tray shows the icon', () => {
  const tray = 'Its icon is in the tray.';
  const cases = [
    ['launcher', /desktop\u2019s launcher\.$/],
    ['tray', /^Its icon is in the tray\.$/],
    ['waiting', /^Its icon is in the tray\.$/],
    [undefined, /^Its icon is in the tray\.$/],
  ];
  for (const [place, want] of cases) assert.match(Toast.whereText(place, tray), want, String(place));
});
