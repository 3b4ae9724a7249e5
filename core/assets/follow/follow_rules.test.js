'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const FollowRules = require('./follow_rules.js');

test('speaker hue: (|color| * 67 + 210) mod 360', () => {
  const cases = [
    [0, 210],
    [1, 277],
    [-1, 277],
    [2, 344],
    [3, 51],
    [undefined, 210],
    ['x', 210],
    [2.9, 344],
  ];
  for (const [color, hue] of cases) assert.equal(FollowRules.speakerHue(color), hue, String(color));
  assert.equal(FollowRules.speakerColor(1), 'hsl(277, 70%, 62%)');
});

test('speaker line: name, else "Voice " and the speaker, else empty', () => {
  const cases = [
    [{ name: 'Ada', speaker: '2' }, 'Ada'],
    [{ name: '', speaker: '2' }, 'Voice 2'],
    [{ speaker: '2' }, 'Voice 2'],
    [{ name: '', speaker: '' }, ''],
    [{}, ''],
    [null, ''],
  ];
  for (const [msg, line] of cases) assert.equal(FollowRules.speakerLine(msg), line, JSON.stringify(msg));
});

test('reconnect delays grow by 1.6 up to 15 s', () => {
  const delays = [0, 1, 2, 3, 4, 5, 6, 7, 20].map((n) => Math.round(FollowRules.reconnectDelay(n)));
  assert.deepEqual(delays, [1000, 1600, 2560, 4096, 6554, 10486, 15000, 15000, 15000]);
});

test('room id from the page address', () => {
  const cases = [
    ['/follow/abc', 'abc'],
    ['/follow/abc/', 'abc'],
    ['/follow/abc-DEF_12/extra', 'abc-DEF_12'],
    ['/follow/a%20b', 'a b'],
    ['/follow/%E0%A4%A', '%E0%A4%A'],
    ['/follow/', ''],
    ['/other/abc', ''],
  ];
  for (const [path, room] of cases) assert.equal(FollowRules.roomFromPath(path), room, path);
});

test('socket address follows the page scheme and encodes room and PIN', () => {
  const http = { protocol: 'http:', host: '192.168.1.5:8780' };
  const https = { protocol: 'https:', host: 'example.test' };
  const cases = [
    [http, 'room-0001', '', 'ws://192.168.1.5:8780/ws/room-0001?role=viewer'],
    [https, 'room-0001', '12 34', 'wss://example.test/ws/room-0001?role=viewer&pin=12%2034'],
    [http, 'a/b', '&x=1', 'ws://192.168.1.5:8780/ws/a%2Fb?role=viewer&pin=%26x%3D1'],
  ];
  for (const [location, room, pin, url] of cases) {
    assert.equal(FollowRules.socketUrl(location, room, pin), url);
  }
});

test('text size stays within 0.8 and 3.2 rem', () => {
  const cases = [
    [null, 1.25],
    ['', 1.25],
    ['abc', 1.25],
    ['2', 2],
    ['0.1', 0.8],
    ['9', 3.2],
  ];
  for (const [stored, size] of cases) assert.equal(FollowRules.parseSize(stored), size, String(stored));
  let size = 1.25;
  for (let i = 0; i < 20; i++) size = FollowRules.clampSize(size + FollowRules.SIZE_STEP);
  assert.equal(size, 3.2);
  for (let i = 0; i < 30; i++) size = FollowRules.clampSize(size - FollowRules.SIZE_STEP);
  assert.equal(size, 0.8);
});

test('storage that throws reads as empty and ignores writes', () => {
  const throwingGetter = () => {
    throw new Error('SecurityError');
  };
  const throwingStorage = () => ({
    getItem() {
      throw new Error('denied');
    },
    setItem() {
      throw new Error('QuotaExceededError');
    },
  });
  for (const storage of [throwingGetter, throwingStorage]) {
    assert.equal(FollowRules.storageGet(storage, 'hx_follow_size'), null);
    assert.doesNotThrow(() => FollowRules.storageSet(storage, 'hx_follow_size', '2'));
  }
  const map = new Map();
  const memory = () => ({ getItem: (k) => map.get(k) ?? null, setItem: (k, v) => map.set(k, v) });
  FollowRules.storageSet(memory, 'hx_follow_theme', 'light');
  assert.equal(FollowRules.storageGet(memory, 'hx_follow_theme'), 'light');
});
