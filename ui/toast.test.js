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
