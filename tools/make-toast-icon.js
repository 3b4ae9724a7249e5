'use strict';

// Draws ui/toast-icon.png once: a 128 by 128 blue rounded square with three
// white horizontal bars, the middle one shorter, on a transparent ground.
// Run with `node tools/make-toast-icon.js` (pngjs comes from npm ci).
const fs = require('node:fs');
const path = require('node:path');
const { PNG } = require('pngjs');

const SIZE = 128;
const SAMPLES = 4; // per axis, for smooth edges

// Signed distance to a rounded rectangle: negative inside.
function roundedRect(x, y, left, top, right, bottom, radius) {
  const cx = Math.max(left + radius - x, 0, x - (right - radius));
  const cy = Math.max(top + radius - y, 0, y - (bottom - radius));
  return Math.hypot(cx, cy) - radius;
}

const square = (x, y) => roundedRect(x, y, 4, 4, 124, 124, 28) <= 0;
const bars = [
  [30, 38, 98, 50],
  [30, 58, 80, 70],
  [30, 78, 98, 90],
];
const bar = (x, y) => bars.some(([l, t, r, b]) => roundedRect(x, y, l, t, r, b, 6) <= 0);

const png = new PNG({ width: SIZE, height: SIZE });
for (let py = 0; py < SIZE; py++) {
  for (let px = 0; px < SIZE; px++) {
    let cover = 0;
    let white = 0;
    for (let sy = 0; sy < SAMPLES; sy++) {
      for (let sx = 0; sx < SAMPLES; sx++) {
        const x = px + (sx + 0.5) / SAMPLES;
        const y = py + (sy + 0.5) / SAMPLES;
        if (!square(x, y)) continue;
        cover++;
        if (bar(x, y)) white++;
      }
    }
    const n = SAMPLES * SAMPLES;
    const i = (py * SIZE + px) * 4;
    const w = cover ? white / cover : 0;
    // Accent blue #2f7cf6 mixed with white where the bars are.
    png.data[i] = Math.round(0x2f + (255 - 0x2f) * w);
    png.data[i + 1] = Math.round(0x7c + (255 - 0x7c) * w);
    png.data[i + 2] = Math.round(0xf6 + (255 - 0xf6) * w);
    png.data[i + 3] = Math.round((255 * cover) / n);
  }
}
const out = path.join(__dirname, '..', 'ui', 'toast-icon.png');
fs.writeFileSync(out, PNG.sync.write(png));
console.log(out);
