'use strict';

// What the follow page decides without a page: its sentences and text sizes,
// speaker colours and lines, the room in its address, the relay's address,
// the pauses before trying again, and storage that may throw.
const FollowRules = (() => {
  const KEY_PREFIX = 'hx_follow_';
  const SIZE_DEFAULT = 1.25;
  const SIZE_MIN = 0.8;
  const SIZE_MAX = 3.2;
  const SIZE_STEP = 0.15;
  const TEXTS = {
    waiting: 'Waiting for the presenter to start...',
    reconnecting: 'Reconnecting...',
    ended: 'The session has ended.',
    noRoom: 'This link has no session in it.',
    pinNeeded: 'This session needs a PIN.',
    pinWrong: 'That PIN is not right. Try again.',
  };

  function speakerHue(color) {
    const n = Math.abs(Math.trunc(Number(color) || 0));
    return (n * 67 + 210) % 360;
  }

  function speakerColor(color) {
    return `hsl(${speakerHue(color)}, 70%, 62%)`;
  }

  function speakerLine(msg) {
    if (!msg) return '';
    if (typeof msg.name === 'string' && msg.name !== '') return msg.name;
    if (typeof msg.speaker === 'string' && msg.speaker !== '') return `Voice ${msg.speaker}`;
    return '';
  }

  function reconnectDelay(retries) {
    return Math.min(15000, 1000 * 1.6 ** retries);
  }

  // The room id of a page address path: the first segment after "/follow/".
  function roomFromPath(path) {
    const match = /^\/follow\/([^/]*)/.exec(path || '');
    if (!match) return '';
    try {
      return decodeURIComponent(match[1]);
    } catch (_) {
      return match[1];
    }
  }

  function socketUrl(location, room, pin) {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    let url = `${scheme}//${location.host}/ws/${encodeURIComponent(room)}?role=viewer`;
    if (pin) url += `&pin=${encodeURIComponent(pin)}`;
    return url;
  }

  function clampSize(size) {
    const rounded = Math.round(size * 100) / 100;
    return Math.min(SIZE_MAX, Math.max(SIZE_MIN, rounded));
  }

  function parseSize(text) {
    const n = Number.parseFloat(text);
    return Number.isFinite(n) ? clampSize(n) : SIZE_DEFAULT;
  }

  // Storage that throws (private browsing, blocked cookies) counts as empty.
  function storageGet(storage, key) {
    try {
      return storage().getItem(key);
    } catch (_) {
      return null;
    }
  }

  function storageSet(storage, key, value) {
    try {
      storage().setItem(key, value);
    } catch (_) {
      // Nothing to do: the choice lasts for this visit only.
    }
  }

  return Object.freeze({
    KEY_PREFIX,
    SIZE_DEFAULT,
    SIZE_STEP,
    TEXTS,
    speakerHue,
    speakerColor,
    speakerLine,
    reconnectDelay,
    roomFromPath,
    socketUrl,
    parseSize,
    clampSize,
    storageGet,
    storageSet,
  });
})();

if (typeof module === 'object' && module.exports) module.exports = FollowRules;
