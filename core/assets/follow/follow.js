'use strict';

// The follow page: joins a relay room as a viewer and shows its captions as a
// scrolling list or as rolling live captions. Everything that comes from the
// relay is put on screen as text, never as markup.
const FollowPage = (() => {
  const KEY_PREFIX = 'hx_follow_';
  const SIZE_DEFAULT = 1.25;
  const SIZE_MIN = 0.8;
  const SIZE_MAX = 3.2;
  const SIZE_STEP = 0.15;
  const FADE_MS = 8000;
  const VIEW_WORDS = 60;
  const FRAME_MS = 80;
  const SLIDE_MS = 380;
  const SLIDE_DONE_MS = 420;
  const FOLLOW_SLACK_PX = 80;
  const TEXTS = {
    waiting: 'Waiting for the presenter to start...',
    reconnecting: 'Reconnecting...',
    ended: 'The session has ended.',
    noRoom: 'This link has no session in it.',
    pinNeeded: 'This session needs a PIN.',
    pinWrong: 'That PIN is not right. Try again.',
  };

  // ---- pure helpers ----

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

  // ---- the page ----

  function start(win) {
    const doc = win.document;
    const $ = (id) => doc.getElementById(id);
    const storage = () => win.localStorage;
    const get = (key) => storageGet(storage, KEY_PREFIX + key);
    const set = (key, value) => storageSet(storage, KEY_PREFIX + key, value);
    const el = {
      title: $('title'),
      state: $('state'),
      smaller: $('smaller'),
      larger: $('larger'),
      theme: $('theme'),
      modeScroll: $('mode-scroll'),
      modeCaptions: $('mode-captions'),
      history: $('opt-history'),
      smooth: $('opt-smooth'),
      confirmed: $('opt-confirmed'),
      banner: $('banner'),
      pinPanel: $('pin-panel'),
      pinText: $('pin-text'),
      pin: $('pin'),
      list: $('list'),
      placeholder: $('placeholder'),
      area: $('caption-area'),
      box: $('caption-box'),
      speaker: $('caption-speaker'),
      text: $('caption-text'),
      wordsBox: $('caption-words'),
      measure: $('caption-measure'),
      latest: $('latest'),
    };

    const room = roomFromPath(win.location.pathname);
    const query = new win.URLSearchParams(win.location.search);
    const page = {
      pin: query.get('pin') || get(`pin_${room}`) || '',
      socket: null,
      retries: 0,
      retryTimer: null,
      stopped: false,
      ended: false,
      cards: new Map(),
      newest: null,
      live: null,
      liveCard: null,
      following: true,
      mode: 'scroll',
      history: false,
      smooth: false,
      confirmed: false,
      size: SIZE_DEFAULT,
      theme: 'dark',
      captionKey: null,
      wakeLock: null,
    };
    const feed = new CaptionFeed();

    // -- banner, badge, PIN --

    function showBanner(text) {
      el.banner.textContent = text;
      el.banner.hidden = text === '';
    }

    function setBadge(state) {
      const badge = { live: ['LIVE', 'live'], paused: ['paused', 'paused'] }[state] || [
        'not live',
        'off',
      ];
      el.state.textContent = badge[0];
      el.state.className = `badge ${badge[1]}`;
    }

    function showPinPanel(bad) {
      el.pinText.textContent = bad ? TEXTS.pinWrong : TEXTS.pinNeeded;
      el.pinPanel.hidden = false;
      el.pin.value = '';
      el.pin.focus();
    }

    // -- size, theme, mode --

    function applySize() {
      doc.documentElement.style.setProperty('--size', `${page.size}rem`);
    }

    function changeSize(step) {
      page.size = clampSize(page.size + step);
      set('size', String(page.size));
      applySize();
      if (page.following) scrollToBottom();
      roll.lastSignature = null;
    }

    function applyTheme() {
      doc.documentElement.dataset.theme = page.theme;
    }

    function press(button, on) {
      button.setAttribute('aria-pressed', on ? 'true' : 'false');
    }

    function applyMode() {
      const captions = page.mode === 'captions';
      doc.body.classList.toggle('captions', captions);
      doc.body.classList.toggle('history', captions && page.history);
      doc.body.classList.toggle('smooth', captions && page.smooth);
      press(el.modeScroll, !captions);
      press(el.modeCaptions, captions);
      press(el.history, page.history);
      press(el.smooth, page.smooth);
      press(el.confirmed, page.confirmed);
      el.area.hidden = !captions;
      if (!captions || page.history) {
        page.following = true;
        scrollToBottom();
      }
      updateLatest();
    }

    function setMode(mode) {
      page.mode = mode;
      set('mode', mode);
      applyMode();
      if (mode === 'captions') {
        updateCaption();
        roll.lastSignature = null;
        draw();
      }
    }

    function toggle(option) {
      page[option] = !page[option];
      set(option, page[option] ? '1' : '0');
      if (option === 'smooth' && !page.smooth) finishSlide();
      applyMode();
      roll.lastSignature = null;
      if (page.mode === 'captions') draw();
    }

    // -- scroll list --

    function listIsFollowed() {
      const list = el.list;
      return list.scrollHeight - list.scrollTop - list.clientHeight <= FOLLOW_SLACK_PX;
    }

    function scrollToBottom() {
      el.list.scrollTop = el.list.scrollHeight;
    }

    function updateLatest() {
      const listHidden = page.mode === 'captions' && !page.history;
      el.latest.hidden = listHidden || page.following;
    }

    function paintCard(card, msg) {
      const color = speakerColor(msg.color);
      card.style.borderLeftColor = color;
      card.firstChild.textContent = speakerLine(msg);
      card.firstChild.style.color = color;
      card.lastChild.textContent = typeof msg.text === 'string' ? msg.text : '';
    }

    function makeCard(live) {
      const card = doc.createElement('article');
      card.className = live ? 'card live' : 'card';
      const who = doc.createElement('div');
      who.className = 'who';
      const text = doc.createElement('div');
      text.className = 'text';
      card.append(who, text);
      return card;
    }

    function afterChange() {
      el.placeholder.hidden = true;
      if (page.following) scrollToBottom();
      updateCaption();
    }

    function addBubble(msg) {
      if (typeof msg.id !== 'string') return;
      let card = page.cards.get(msg.id);
      if (!card) {
        card = makeCard(false);
        page.cards.set(msg.id, card);
        el.list.insertBefore(card, page.liveCard);
      }
      paintCard(card, msg);
      page.newest = msg;
    }

    function setLive(msg) {
      if (!msg || typeof msg.text !== 'string' || msg.text === '') {
        if (page.liveCard) page.liveCard.remove();
        page.liveCard = null;
        page.live = null;
        return;
      }
      page.live = msg;
      if (!page.liveCard) page.liveCard = makeCard(true);
      paintCard(page.liveCard, msg);
      el.list.appendChild(page.liveCard);
    }

    function removeAllCards() {
      for (const card of page.cards.values()) card.remove();
      page.cards.clear();
      setLive(null);
      page.newest = null;
    }

    function applyMeta(meta) {
      if (typeof meta.title === 'string' && meta.title !== '') {
        el.title.textContent = meta.title;
        doc.title = meta.title;
      }
      setBadge(meta.state);
    }

    function handle(msg) {
      switch (msg.t) {
        case 'snapshot': {
          removeAllCards();
          const bubbles = Array.isArray(msg.bubbles) ? msg.bubbles : [];
          for (const bubble of bubbles) {
            if (bubble && typeof bubble === 'object') addBubble(bubble);
          }
          setLive(msg.live && typeof msg.live === 'object' ? msg.live : null);
          applyMeta(msg.meta && typeof msg.meta === 'object' ? msg.meta : {});
          afterChange();
          el.placeholder.hidden = page.cards.size > 0 || page.live !== null;
          break;
        }
        case 'bubble':
          addBubble(msg);
          if (page.liveCard && speakerLine(page.live) === speakerLine(msg)) setLive(null);
          afterChange();
          break;
        case 'live':
          setLive(msg);
          afterChange();
          break;
        case 'delete': {
          const card = page.cards.get(msg.id);
          if (card) {
            card.remove();
            page.cards.delete(msg.id);
          }
          afterChange();
          break;
        }
        case 'clear':
          removeAllCards();
          afterChange();
          el.placeholder.hidden = false;
          break;
        case 'meta':
          applyMeta(msg);
          break;
        default:
          break;
      }
    }

    // -- connection --

    function connect() {
      if (page.ended) return;
      win.clearTimeout(page.retryTimer);
      page.retryTimer = null;
      let socket;
      try {
        socket = new win.WebSocket(socketUrl(win.location, room, page.pin));
      } catch (_) {
        scheduleRetry(true);
        return;
      }
      page.socket = socket;
      socket.onopen = () => {
        if (socket !== page.socket) return;
        page.retries = 0;
        showBanner('');
      };
      socket.onmessage = (event) => {
        if (socket !== page.socket) return;
        let msg;
        try {
          msg = JSON.parse(event.data);
        } catch (_) {
          return;
        }
        if (!msg || typeof msg !== 'object') return;
        if (msg.t === 'wait') {
          showBanner(TEXTS.waiting);
        } else if (msg.t === 'auth') {
          page.stopped = true;
          showPinPanel(msg.bad === true);
        } else {
          showBanner('');
          el.pinPanel.hidden = true;
          handle(msg);
        }
      };
      socket.onerror = () => {
        try {
          socket.close();
        } catch (_) {
          // Already closing: the close handler decides.
        }
      };
      socket.onclose = (event) => {
        if (socket !== page.socket || page.stopped) return;
        if (event.code === 4410) {
          page.ended = true;
          showBanner(TEXTS.ended);
          setBadge('stopped');
          return;
        }
        scheduleRetry(event.code !== 4404);
      };
    }

    function scheduleRetry(showReconnecting) {
      if (showReconnecting) showBanner(TEXTS.reconnecting);
      const delay = reconnectDelay(page.retries);
      page.retries += 1;
      win.clearTimeout(page.retryTimer);
      page.retryTimer = win.setTimeout(connect, delay);
    }

    function socketIsGone() {
      const s = page.socket;
      return !s || s.readyState === s.CLOSING || s.readyState === s.CLOSED;
    }

    // -- screen wake lock --

    async function keepScreenOn() {
      if (page.wakeLock || !win.navigator.wakeLock) return;
      try {
        const lock = await win.navigator.wakeLock.request('screen');
        page.wakeLock = lock;
        lock.addEventListener('release', () => {
          if (page.wakeLock === lock) page.wakeLock = null;
        });
      } catch (_) {
        // Not allowed or not offered: the screen may dim.
      }
    }

    // -- live captions --

    function updateCaption() {
      const source = page.live || page.newest;
      const live = source !== null && source === page.live;
      const text = source && typeof source.text === 'string' ? source.text.trim() : '';
      const who = source ? source.name || source.speaker || '' : '';
      const key = JSON.stringify([text, live, who]);
      if (key === page.captionKey) return;
      page.captionKey = key;
      if (text === '') {
        feed.reset();
        return;
      }
      feed.push(Date.now(), text, live, speakerLine(source), source.color);
    }

    const roll = {
      spans: new Map(), // word number -> element on screen
      firstWord: null, // number of the first word shown
      shown: [], // [{n, line}] of the last layout shown
      lastSignature: null,
      dots: null,
      fadeTimer: null,
      slide: null, // {timer, leaving: [elements]}
    };

    function wordSpan(word, newLine) {
      let span = roll.spans.get(word.n);
      if (!span) {
        span = doc.createElement('span');
        span.className = 'word in';
        span.addEventListener('animationend', () => span.classList.remove('in'), { once: true });
        roll.spans.set(word.n, span);
      }
      const text = `${word.text} `;
      if (span.textContent !== text) span.textContent = text;
      span.classList.toggle('tentative', word.tentative);
      span.classList.toggle('nl', newLine);
      return span;
    }

    function dotsSpan() {
      if (!roll.dots) {
        roll.dots = doc.createElement('span');
        roll.dots.className = 'more';
        roll.dots.textContent = '\u2026';
      }
      return roll.dots;
    }

    // Line index of each word laid out from `from`, in the hidden copy.
    function layout(words, from, more) {
      const box = el.measure;
      box.style.width = `${el.text.clientWidth}px`;
      box.replaceChildren();
      const spans = [];
      for (let i = from; i < words.length; i++) {
        const span = doc.createElement('span');
        span.className = 'word';
        if (i > from && words[i].utt !== words[i - 1].utt) span.classList.add('nl');
        span.textContent = `${words[i].text} `;
        spans.push(span);
        box.appendChild(span);
      }
      if (more) {
        const dots = doc.createElement('span');
        dots.className = 'more';
        dots.textContent = '\u2026';
        box.appendChild(dots);
      }
      const lines = [];
      let top = null;
      let line = -1;
      for (const span of spans) {
        const t = span.getBoundingClientRect().top;
        if (top === null || t > top + 1) {
          line += 1;
          top = t;
        }
        lines.push(line);
      }
      box.replaceChildren();
      return lines;
    }

    function finishSlide() {
      if (!roll.slide) return;
      win.clearTimeout(roll.slide.timer);
      for (const span of roll.slide.leaving) span.remove();
      el.wordsBox.style.transition = 'none';
      el.wordsBox.style.transform = '';
      roll.slide = null;
    }

    function draw() {
      const view = feed.view(Date.now(), VIEW_WORDS, page.confirmed);
      const signature = JSON.stringify([
        view.words.map((w) => [w.n, w.tentative, w.text]),
        view.more,
        view.speaker,
        view.color,
        el.text.clientWidth,
      ]);
      if (signature === roll.lastSignature) return;
      roll.lastSignature = signature;

      if (view.words.length === 0) {
        finishSlide();
        el.wordsBox.replaceChildren();
        roll.spans.clear();
        roll.firstWord = null;
        roll.shown = [];
        el.speaker.textContent = '';
        el.box.classList.remove('shown');
        return;
      }

      const maxLines = page.history ? 3 : 2;
      const words = view.words;
      let from = Math.max(0, words.findIndex((w) => w.n === roll.firstWord));
      let lines = layout(words, from, view.more);
      for (let pass = 0; pass < 4 && lines[lines.length - 1] >= maxLines; pass++) {
        const target = lines[lines.length - 1] - (maxLines - 1);
        from += lines.indexOf(target);
        lines = layout(words, from, view.more);
      }
      const firstWord = words[from].n;

      // A new first line that was the second line last time slides in.
      let slideOut = [];
      if (page.smooth) {
        const k = roll.shown.findIndex((s) => s.n === firstWord);
        if (k >= 1 && roll.shown[k].line === 1) {
          finishSlide();
          slideOut = roll.shown.slice(0, k).map((s) => roll.spans.get(s.n)).filter(Boolean);
        } else if (k !== 0) {
          finishSlide();
        }
      }

      const shownSet = new Set();
      const wanted = [...slideOut];
      for (let i = from; i < words.length; i++) {
        const newLine = i > from && words[i].utt !== words[i - 1].utt;
        wanted.push(wordSpan(words[i], newLine));
        shownSet.add(words[i].n);
      }
      if (view.more) wanted.push(dotsSpan());
      const leaving = new Set(slideOut);
      if (roll.slide) for (const span of roll.slide.leaving) leaving.add(span);
      for (const [n, span] of roll.spans) {
        if (!shownSet.has(n)) {
          if (!leaving.has(span)) span.remove();
          roll.spans.delete(n);
        }
      }
      if (!view.more && roll.dots) roll.dots.remove();
      // Move only what is out of place, so words on screen are never re-created.
      let cursor = el.wordsBox.firstChild;
      if (roll.slide) {
        while (cursor && roll.slide.leaving.includes(cursor)) cursor = cursor.nextSibling;
      }
      for (const node of wanted) {
        if (cursor === node) {
          cursor = cursor.nextSibling;
        } else {
          el.wordsBox.insertBefore(node, cursor);
        }
      }
      while (cursor) {
        const next = cursor.nextSibling;
        if (!roll.slide || !roll.slide.leaving.includes(cursor)) cursor.remove();
        cursor = next;
      }

      if (slideOut.length > 0) {
        const box = el.wordsBox;
        const lineHeight = Number.parseFloat(win.getComputedStyle(box).lineHeight);
        const height = Number.isFinite(lineHeight)
          ? lineHeight
          : slideOut[0].getBoundingClientRect().height;
        box.style.transition = 'none';
        box.style.transform = 'translateY(0)';
        void box.offsetHeight;
        box.style.transition = `transform ${SLIDE_MS}ms cubic-bezier(0.4, 0, 0.2, 1)`;
        box.style.transform = `translateY(-${height}px)`;
        const slide = { leaving: slideOut, timer: null };
        slide.timer = win.setTimeout(() => {
          if (roll.slide === slide) finishSlide();
        }, SLIDE_DONE_MS);
        roll.slide = slide;
      }

      roll.firstWord = firstWord;
      roll.shown = words.slice(from).map((w, i) => ({ n: w.n, line: lines[i] }));
      const color = speakerColor(view.color);
      el.box.style.borderColor = color;
      el.speaker.style.color = color;
      el.speaker.textContent = view.speaker;
      el.box.classList.add('shown');
      win.clearTimeout(roll.fadeTimer);
      roll.fadeTimer = win.setTimeout(() => el.box.classList.remove('shown'), FADE_MS);
    }

    function frame() {
      if (page.mode !== 'captions') return;
      feed.tick(Date.now());
      draw();
    }

    // -- start --

    page.size = parseSize(get('size'));
    applySize();
    const storedTheme = get('theme');
    if (storedTheme === 'light' || storedTheme === 'dark') {
      page.theme = storedTheme;
    } else {
      const light = win.matchMedia && win.matchMedia('(prefers-color-scheme: light)').matches;
      page.theme = light ? 'light' : 'dark';
    }
    applyTheme();
    page.mode = get('mode') === 'captions' ? 'captions' : 'scroll';
    page.history = get('history') === '1';
    page.smooth = get('smooth') === '1';
    page.confirmed = get('confirmed') === '1';
    applyMode();

    el.smaller.addEventListener('click', () => changeSize(-SIZE_STEP));
    el.larger.addEventListener('click', () => changeSize(SIZE_STEP));
    el.theme.addEventListener('click', () => {
      page.theme = page.theme === 'dark' ? 'light' : 'dark';
      set('theme', page.theme);
      applyTheme();
    });
    el.modeScroll.addEventListener('click', () => setMode('scroll'));
    el.modeCaptions.addEventListener('click', () => setMode('captions'));
    el.history.addEventListener('click', () => toggle('history'));
    el.smooth.addEventListener('click', () => toggle('smooth'));
    el.confirmed.addEventListener('click', () => toggle('confirmed'));
    el.list.addEventListener('scroll', () => {
      page.following = listIsFollowed();
      updateLatest();
    });
    el.latest.addEventListener('click', () => {
      page.following = true;
      scrollToBottom();
      updateLatest();
    });
    el.pinPanel.addEventListener('submit', (event) => {
      event.preventDefault();
      page.pin = el.pin.value.trim();
      set(`pin_${room}`, page.pin);
      page.stopped = false;
      connect();
    });
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState !== 'visible') return;
      keepScreenOn();
      if (!page.stopped && !page.ended && room !== '' && socketIsGone()) connect();
    });
    win.setInterval(frame, FRAME_MS);

    if (room === '') {
      showBanner(TEXTS.noRoom);
    } else {
      connect();
    }
    keepScreenOn();
  }

  return {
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
    SIZE_STEP,
    start,
  };
})();

if (typeof module === 'object' && module.exports) {
  module.exports = FollowPage;
} else {
  FollowPage.start(window);
}
