'use strict';

// The subtitles page following a session that Harlowmere on this computer
// shares: it finds the room through the application, joins the relay, moves
// to another room that goes live, and shows the room's captions.
const SubtitleFollow = (() => {
  const { invoke, say } = SubtitleContext;
  const FOLLOW_TEXT_MAX = 240;
  const WAIT_TEXT =
    'Waiting for Harlowmere: record there and press Share (or turn on automatic sharing in its Settings, Sharing).';
  const NOT_RECORDING =
    'Harlowmere is not recording. Press Record there to see its captions here, or choose a transcriber in Settings for this window to listen by itself.';
  const TYPES = ['meta', 'snapshot', 'bubble', 'live', 'delete', 'clear'];

  // Only rooms presented from this computer: a server-mode relay admits other
  // computers' presenters, whose captions and PIN must not reach this screen.
  const usable = (rooms) => (Array.isArray(rooms) ? rooms : []).filter((r) => r && r.presenter === true && r.local === true);

  // A followed text keeps its last 240 characters, counted in code points so
  // no character is split, starting at a whole word.
  function cutFollowed(text) {
    const chars = Array.from(String(text || ''));
    if (chars.length <= FOLLOW_TEXT_MAX) return chars.join('');
    return `...${chars.slice(-FOLLOW_TEXT_MAX).join('').replace(/^\S*\s/u, '')}`;
  }

  // The page this part works over, set once by create(): its state (`live`,
  // `startSeq`, `providerId`, `finals`, `interim`, `speakers`, `names`) and its
  // notices, captions and listen parts.
  let page = null;

  const follow = { ws: null, timer: null, check: null, state: 'stopped', room: null };
  const following = () => page.live && page.providerId === 'follow';

  function start() {
    page.captions.resetCaptions();
    page.startSeq += 1;
    page.live = true;
    page.listen.setButton();
    page.captions.render();
    connect();
  }

  function stop() {
    clearTimeout(follow.timer);
    follow.timer = null;
    clearInterval(follow.check);
    follow.check = null;
    const ws = follow.ws;
    follow.ws = null;
    follow.state = 'stopped';
    if (ws) ws.close();
  }

  async function connect() {
    follow.timer = null;
    if (!following()) return;
    const seq = page.startSeq;
    let rooms = [];
    try {
      rooms = await invoke('overlay_rooms');
    } catch (error) {
      page.notices.setStatus('Error', 'error');
      page.notices.hint(say(error), 6000);
      rooms = [];
    }
    if (!following() || page.startSeq !== seq || follow.ws || follow.timer) return;
    const list = usable(rooms);
    const room = list.find((r) => r.state !== 'stopped') || list[0];
    if (!room) {
      page.notices.setStatus('Waiting for Harlowmere');
      page.notices.waiting(WAIT_TEXT);
      follow.timer = setTimeout(connect, 3000);
      return;
    }
    page.notices.setStatus('Connecting...');
    page.notices.waiting('Connecting to Harlowmere...');
    const url = `ws://127.0.0.1:${Number(room.port)}/ws/${encodeURIComponent(room.room)}?pin=${encodeURIComponent(room.pin || '')}`;
    let ws;
    try {
      ws = new WebSocket(url);
    } catch (error) {
      page.notices.hint(say(error), 6000);
      follow.timer = setTimeout(connect, 2000);
      return;
    }
    follow.ws = ws;
    follow.room = room.room;
    follow.state = 'stopped';
    page.notices.setSeeThrough();
    clearInterval(follow.check);
    follow.check = setInterval(() => switchCheck(ws), 3000);
    ws.onopen = () => {
      if (follow.ws === ws) page.notices.setStatus('Connected');
    };
    ws.onmessage = (event) => {
      if (follow.ws === ws) relayMessage(event.data);
    };
    ws.onclose = () => {
      if (follow.ws !== ws) return;
      follow.ws = null;
      clearInterval(follow.check);
      follow.check = null;
      follow.state = 'stopped';
      page.notices.setSeeThrough();
      if (!following()) return;
      page.notices.staleCaptions(true);
      page.notices.setStatus('Waiting for Harlowmere');
      page.notices.waiting('Lost Harlowmere (the page closed or stopped sharing): waiting for it...', 'warn');
      follow.timer = setTimeout(connect, 2000);
    };
  }

  async function switchCheck(ws) {
    if (follow.ws !== ws) {
      clearInterval(follow.check === null ? undefined : follow.check);
      return;
    }
    if (follow.state === 'live') return;
    let rooms;
    try {
      rooms = await invoke('overlay_rooms');
    } catch (_) {
      return;
    }
    if (follow.ws !== ws || follow.state === 'live') return;
    const other = usable(rooms).find((r) => r.room !== follow.room && r.state === 'live');
    if (!other) return;
    follow.ws = null;
    clearInterval(follow.check);
    follow.check = null;
    ws.close();
    connect();
  }

  function relayRow(m) {
    const speaker = SubtitleCaptions.speakerOf(m.speaker);
    if (speaker) page.speakers.add(speaker);
    if (speaker && typeof m.name === 'string' && m.name !== '') page.names[speaker] = m.name;
    return { id: m.id, speaker, color: m.color, text: cutFollowed(m.text) };
  }

  function applyMeta(meta) {
    const state = meta && typeof meta.state === 'string' ? meta.state : 'stopped';
    follow.state = state;
    const title = meta && meta.title ? `: ${meta.title}` : '';
    const service = meta && meta.service ? ` - ${meta.service}` : '';
    if (state === 'live') page.notices.setStatus(`Following${title}${service}`, 'live');
    else if (state === 'paused') page.notices.setStatus(`Paused in Harlowmere${title}${service}`);
    else page.notices.setStatus('Not recording in Harlowmere');
    if (state === 'live') {
      if (!page.finals.length && !page.interim) {
        page.notices.waiting(`Following Harlowmere${title}: the captions appear here when someone speaks`, 'listening');
      }
    } else if (state === 'paused') {
      page.notices.waiting(`Paused in Harlowmere${title}`, 'warn');
    } else {
      page.notices.waiting(NOT_RECORDING, 'warn');
    }
    page.notices.setSeeThrough();
  }

  // The room's captions as the page keeps them: the last two bubbles and
  // the unfinished line, none while Harlowmere is not recording.
  function applyCaptions(type, m) {
    if (type === 'clear') {
      page.finals = [];
      page.interim = null;
    } else if (follow.state === 'stopped') {
      if (type === 'snapshot') {
        page.finals = [];
        page.interim = null;
      }
    } else if (type === 'snapshot') {
      const bubbles = Array.isArray(m.bubbles) ? m.bubbles.filter((b) => b && typeof b === 'object') : [];
      page.finals = bubbles.slice(-2).map(relayRow);
      page.interim = m.live && typeof m.live === 'object' && m.live.text ? relayRow(m.live) : null;
    } else if (type === 'bubble') {
      const row = relayRow(m);
      const i = page.finals.findIndex((r) => r.id === row.id);
      if (i >= 0) page.finals[i] = row;
      else page.finals.push(row);
      page.finals = page.finals.slice(-2);
      if (page.interim && page.interim.speaker === row.speaker) page.interim = null;
    } else if (type === 'live') {
      page.interim = m.text ? relayRow(m) : null;
    } else if (type === 'delete') {
      page.finals = page.finals.filter((r) => r.id !== m.id);
    }
  }

  function relayMessage(data) {
    let m;
    try {
      m = JSON.parse(data);
    } catch (_) {
      return;
    }
    if (!m || typeof m !== 'object') return;
    const type = m.t;
    if (!TYPES.includes(type)) return;
    page.notices.staleCaptions(false);
    if (type === 'meta') {
      applyMeta(m);
      page.captions.render();
      return;
    }
    if (type === 'snapshot') applyMeta(m.meta && typeof m.meta === 'object' ? m.meta : {});
    applyCaptions(type, m);
    page.captions.render();
  }

  function create(shared) {
    page = shared;
    return {
      start,
      stop,
      // Whether a room is joined or about to be tried again.
      running: () => Boolean(follow.ws || follow.timer),
      state: () => follow.state,
    };
  }

  return Object.freeze({ create });
})();

window.SubtitleFollow = SubtitleFollow;
