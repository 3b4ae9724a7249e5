'use strict';

// What the subtitles page tells: the status line, a passing hint, the
// waiting box under the captions, and whether the window is captioning (it
// turns see-through when not, and the tray icon names what it listens to).
const SubtitleNotices = (() => {
  const { el, root, show, inApp, invoke } = SubtitleContext;

  // The page this part works over, set once by create(): its state (`live`,
  // `providerId`) and its follow part.
  let page = null;

  let statusNow = 'Ready';
  let lastTold = null;
  let hintTimer = null;

  // ---- status, hint, waiting box ----

  function setStatus(text, state) {
    statusNow = text;
    el.statusText.textContent = text;
    el.statusText.title = text;
    el.statusDot.className = `dot${state ? ` ${state}` : ''}`;
    tellApp();
  }

  // A message shows in one place: what the waiting box already says is not
  // hinted again.
  function hint(text, ms = 4000) {
    clearTimeout(hintTimer);
    if (!el.waiting.hidden && el.waitingText.textContent === text) {
      show(el.hint, false);
      return;
    }
    el.hint.textContent = text;
    show(el.hint, true);
    hintTimer = setTimeout(() => show(el.hint, false), ms);
  }

  function waiting(text, kind) {
    el.waitingText.textContent = text || '';
    el.waiting.className = `waiting${kind ? ` ${kind}` : ''}`;
    show(el.waiting, Boolean(text));
    document.body.classList.toggle('waiting-shown', Boolean(text));
    if (text && !el.hint.hidden && el.hint.textContent === text) {
      clearTimeout(hintTimer);
      show(el.hint, false);
    }
  }

  // Captions left from a connection that is gone are greyed until new ones come.
  function staleCaptions(on) {
    el.captions.classList.toggle('stale', on);
  }

  // ---- see-through state and the tray icon ----

  function captioning() {
    if (!page.live) return false;
    if (page.providerId !== 'follow') return true;
    const state = page.follow.state();
    return state === 'live' || state === 'paused';
  }

  function setSeeThrough() {
    root.classList.toggle('idle', !captioning());
    tellApp();
  }

  function tellApp() {
    if (!inApp) return;
    const listening = !root.classList.contains('idle');
    const pair = `${listening}\n${listening ? statusNow : ''}`;
    if (pair === lastTold) return;
    lastTold = pair;
    invoke('overlay_listening', { listening, what: listening ? statusNow : '' }).catch(() => {});
  }

  function create(shared) {
    page = shared;
    return { setStatus, hint, waiting, staleCaptions, setSeeThrough };
  }

  return Object.freeze({ create });
})();

window.SubtitleNotices = SubtitleNotices;
