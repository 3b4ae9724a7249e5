'use strict';

// The follow page: joins a relay room as a viewer and shows its captions as a
// scrolling list or as rolling live captions. Everything that comes from the
// relay is put on screen as text, never as markup. Its parts load first, in
// this order: caption_feed.js, follow_rules.js, follow_list.js,
// follow_captions.js, follow_socket.js.
const FollowPage = (() => {
  const FRAME_MS = 80;

  function elements(doc) {
    const $ = (id) => doc.getElementById(id);
    return {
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
  }

  // The page's state, shared by its parts.
  function newPage(pin) {
    return {
      pin,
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
      size: FollowRules.SIZE_DEFAULT,
      theme: 'dark',
      captionKey: null,
      wakeLock: null,
    };
  }

  // The banner, the badge and the PIN panel.
  function createNotices(el) {
    function showBanner(text) {
      el.banner.textContent = text;
      el.banner.hidden = text === '';
    }

    function setBadge(state) {
      const badge = { live: ['LIVE', 'live'], paused: ['paused', 'paused'] }[state] || ['not live', 'off'];
      el.state.textContent = badge[0];
      el.state.className = `badge ${badge[1]}`;
    }

    function showPinPanel(bad) {
      el.pinText.textContent = bad ? FollowRules.TEXTS.pinWrong : FollowRules.TEXTS.pinNeeded;
      el.pinPanel.hidden = false;
      el.pin.value = '';
      el.pin.focus();
    }

    return { showBanner, setBadge, showPinPanel };
  }

  // Size, theme and mode: the reader's choices, kept with `set`.
  function createLook(doc, el, page, parts, set) {
    const { list, captions } = parts;

    function applySize() {
      doc.documentElement.style.setProperty('--size', `${page.size}rem`);
    }

    function changeSize(step) {
      page.size = FollowRules.clampSize(page.size + step);
      set('size', String(page.size));
      applySize();
      if (page.following) list.scrollToBottom();
      captions.invalidate();
    }

    function applyTheme() {
      doc.documentElement.dataset.theme = page.theme;
    }

    function press(button, on) {
      button.setAttribute('aria-pressed', on ? 'true' : 'false');
    }

    function applyMode() {
      const captionsShown = page.mode === 'captions';
      doc.body.classList.toggle('captions', captionsShown);
      doc.body.classList.toggle('history', captionsShown && page.history);
      doc.body.classList.toggle('smooth', captionsShown && page.smooth);
      press(el.modeScroll, !captionsShown);
      press(el.modeCaptions, captionsShown);
      press(el.history, page.history);
      press(el.smooth, page.smooth);
      press(el.confirmed, page.confirmed);
      el.area.hidden = !captionsShown;
      if (!captionsShown || page.history) {
        page.following = true;
        list.scrollToBottom();
      }
      list.updateLatest();
    }

    function setMode(mode) {
      page.mode = mode;
      set('mode', mode);
      applyMode();
      if (mode === 'captions') {
        captions.update();
        captions.invalidate();
        captions.draw();
      }
    }

    function toggle(option) {
      page[option] = !page[option];
      set(option, page[option] ? '1' : '0');
      if (option === 'smooth' && !page.smooth) captions.finishSlide();
      applyMode();
      captions.invalidate();
      if (page.mode === 'captions') captions.draw();
    }

    function switchTheme() {
      page.theme = page.theme === 'dark' ? 'light' : 'dark';
      set('theme', page.theme);
      applyTheme();
    }

    return { applySize, changeSize, applyTheme, applyMode, setMode, toggle, switchTheme };
  }

  // The room's messages, put on the list and in the captions.
  function createMessages(doc, el, page, parts) {
    const { list, captions, notices } = parts;

    function afterChange() {
      el.placeholder.hidden = true;
      if (page.following) list.scrollToBottom();
      captions.update();
    }

    function applyMeta(meta) {
      if (typeof meta.title === 'string' && meta.title !== '') {
        el.title.textContent = meta.title;
        doc.title = meta.title;
      }
      notices.setBadge(meta.state);
    }

    function snapshot(msg) {
      list.removeAll();
      const bubbles = Array.isArray(msg.bubbles) ? msg.bubbles : [];
      for (const bubble of bubbles) {
        if (bubble && typeof bubble === 'object') list.addBubble(bubble);
      }
      list.setLive(msg.live && typeof msg.live === 'object' ? msg.live : null);
      applyMeta(msg.meta && typeof msg.meta === 'object' ? msg.meta : {});
      afterChange();
      el.placeholder.hidden = page.cards.size > 0 || page.live !== null;
    }

    function handle(msg) {
      switch (msg.t) {
        case 'snapshot':
          snapshot(msg);
          break;
        case 'bubble':
          list.addBubble(msg);
          if (page.liveCard && FollowRules.speakerLine(page.live) === FollowRules.speakerLine(msg)) {
            list.setLive(null);
          }
          afterChange();
          break;
        case 'live':
          list.setLive(msg);
          afterChange();
          break;
        case 'delete':
          list.removeBubble(msg.id);
          afterChange();
          break;
        case 'clear':
          list.removeAll();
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

    return { handle };
  }

  // The screen stays on while the page is shown, where the browser allows it.
  async function keepScreenOn(win, page) {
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

  // The reader's earlier choices, or the system's colour scheme.
  function restore(win, page, get) {
    page.size = FollowRules.parseSize(get('size'));
    const storedTheme = get('theme');
    if (storedTheme === 'light' || storedTheme === 'dark') {
      page.theme = storedTheme;
    } else {
      const light = win.matchMedia && win.matchMedia('(prefers-color-scheme: light)').matches;
      page.theme = light ? 'light' : 'dark';
    }
    page.mode = get('mode') === 'captions' ? 'captions' : 'scroll';
    page.history = get('history') === '1';
    page.smooth = get('smooth') === '1';
    page.confirmed = get('confirmed') === '1';
  }

  function listen(win, el, page, parts, room, set) {
    const { list, look, socket } = parts;
    const doc = win.document;
    el.smaller.addEventListener('click', () => look.changeSize(-FollowRules.SIZE_STEP));
    el.larger.addEventListener('click', () => look.changeSize(FollowRules.SIZE_STEP));
    el.theme.addEventListener('click', look.switchTheme);
    el.modeScroll.addEventListener('click', () => look.setMode('scroll'));
    el.modeCaptions.addEventListener('click', () => look.setMode('captions'));
    el.history.addEventListener('click', () => look.toggle('history'));
    el.smooth.addEventListener('click', () => look.toggle('smooth'));
    el.confirmed.addEventListener('click', () => look.toggle('confirmed'));
    el.list.addEventListener('scroll', () => {
      page.following = list.isFollowed();
      list.updateLatest();
    });
    el.latest.addEventListener('click', () => {
      page.following = true;
      list.scrollToBottom();
      list.updateLatest();
    });
    el.pinPanel.addEventListener('submit', (event) => {
      event.preventDefault();
      page.pin = el.pin.value.trim();
      set(`pin_${room}`, page.pin);
      page.stopped = false;
      socket.connect();
    });
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState !== 'visible') return;
      keepScreenOn(win, page);
      if (!page.stopped && !page.ended && room !== '' && socket.isGone()) socket.connect();
    });
  }

  function start(win) {
    const doc = win.document;
    const storage = () => win.localStorage;
    const get = (key) => FollowRules.storageGet(storage, FollowRules.KEY_PREFIX + key);
    const set = (key, value) => FollowRules.storageSet(storage, FollowRules.KEY_PREFIX + key, value);
    const el = elements(doc);
    const room = FollowRules.roomFromPath(win.location.pathname);
    const query = new win.URLSearchParams(win.location.search);
    const page = newPage(query.get('pin') || get(`pin_${room}`) || '');

    const list = FollowList.create(doc, el, page);
    const captions = FollowCaptions.create(win, el, page);
    const notices = createNotices(el);
    const look = createLook(doc, el, page, { list, captions }, set);
    const messages = createMessages(doc, el, page, { list, captions, notices });
    const socket = FollowSocket.create(win, room, page, {
      banner: notices.showBanner,
      auth: notices.showPinPanel,
      ended: () => notices.setBadge('stopped'),
      message: (msg) => {
        el.pinPanel.hidden = true;
        messages.handle(msg);
      },
    });

    restore(win, page, get);
    look.applySize();
    look.applyTheme();
    look.applyMode();
    listen(win, el, page, { list, look, socket }, room, set);
    win.setInterval(captions.frame, FRAME_MS);

    if (room === '') {
      notices.showBanner(FollowRules.TEXTS.noRoom);
    } else {
      socket.connect();
    }
    keepScreenOn(win, page);
  }

  return Object.freeze({ start });
})();

if (typeof module === 'object' && module.exports) {
  module.exports = FollowPage;
} else {
  FollowPage.start(window);
}
