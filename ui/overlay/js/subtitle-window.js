'use strict';

// The overlay window around the subtitles page: Lock lets clicks through to
// what lies behind, the window grows while Settings are open and goes back
// after, the corner resizes it, and the shell's shortcuts reach the page.
const SubtitleWindow = (() => {
  const { bridge, inOverlay, LOCK_KEYS, el, show, invoke, say } = SubtitleContext;
  const win = bridge && bridge.window ? bridge.window : null;

  // The page this part works over, set once by create(): its state (`locked`,
  // `barHidden`) and its notices, settings, controls and listen parts.
  let page = null;

  let before = null;
  let fitLater = null;

  function setLocked(on) {
    page.locked = on;
    document.body.classList.toggle('locked', on);
    if (on) page.settings.close();
    invoke('set_click_through', { enabled: on }).catch((error) => console.error('Could not change click-through:', error));
    if (on) {
      page.notices.hint(`Locked - press ${LOCK_KEYS} to move or resize`, 4000);
    } else {
      show(el.revealBtn, page.barHidden);
      page.notices.hint('Move mode', 1500);
    }
  }

  async function fitWindow() {
    if (!win || !page.settings.isOpen()) return;
    try {
      const scale = Number(await win.scaleFactor()) || 1;
      const inner = await win.innerSize();
      const width = inner.width / scale;
      const height = inner.height / scale;
      const card = el.settingsCard;
      const monitor = await win.currentMonitor();
      const known = Boolean(monitor && monitor.position && monitor.size);
      const needW = Math.max(width, 480);
      // Never taller than the monitor: the buttons stay in view at the
      // layer's bottom and the rest scrolls.
      let needH = Math.max(height, Math.ceil(card.scrollHeight) + 40);
      if (known) needH = Math.max(height, Math.min(needH, Math.floor(monitor.size.height / scale)));
      if (needW <= width && needH <= height) return;
      const position = await win.outerPosition();
      if (!before) before = { width, height, x: position.x, y: position.y };
      let y = position.y;
      if (known) {
        const bottom = monitor.position.y + monitor.size.height;
        const overflow = position.y + needH * scale - bottom;
        if (overflow > 0) y = Math.max(monitor.position.y, position.y - overflow - 16 * scale);
      }
      await win.setSize({ width: needW, height: needH });
      if (y !== position.y) await win.setPosition({ x: position.x, y });
    } catch (error) {
      console.error('Could not make room for Settings', error);
      page.notices.hint(
        `Could not make the window taller for Settings (${say(error)}). Scroll them, or drag the corner to resize.`,
        8000,
      );
    }
  }

  function settingsShown() {
    if (!inOverlay) return;
    fitWindow();
    clearTimeout(fitLater);
    fitLater = setTimeout(fitWindow, 400);
  }

  function restoreWindow() {
    clearTimeout(fitLater);
    if (!win || !before) return;
    const saved = before;
    before = null;
    Promise.resolve()
      .then(() => win.setSize({ width: saved.width, height: saved.height }))
      .then(() => win.setPosition({ x: saved.x, y: saved.y }))
      .catch((error) => console.error('Could not restore the window size', error));
  }

  function closeWindow() {
    // Both overlay contexts may close only their own window.
    invoke('overlay_close').catch((error) => {
      console.error('Could not close the window:', error);
      page.notices.hint(`Could not close this window (${say(error)}). Turn the subtitles off in the tray icon's menu.`, 6000);
    });
  }

  // The window's own controls, shown only in the overlay.
  function wire() {
    if (!inOverlay) {
      show(el.lockBtn, false);
      show(el.closeBtn, false);
      show(el.grip, false);
      return;
    }
    show(el.lockBtn, true);
    show(el.closeBtn, true);
    show(el.grip, true);
    el.lockBtn.title = `Lock: clicks pass through to the slides (${LOCK_KEYS} to unlock)`;
    el.lockBtn.addEventListener('click', () => setLocked(true));
    el.closeBtn.addEventListener('click', closeWindow);
    el.grip.addEventListener('mousedown', (event) => {
      if (event.button !== 0 || !win) return;
      event.preventDefault();
      Promise.resolve()
        .then(() => win.startResizeDragging('SouthEast'))
        .catch((error) => console.error('Could not resize the window:', error));
    });
    const listen = (event, handler) =>
      Promise.resolve()
        .then(() => bridge.listen(event, handler))
        .catch((error) => console.error(`Could not listen to ${event}:`, error));
    listen('toggle-lock', () => setLocked(!page.locked));
    listen('toggle-bar', () => page.controls.setBarHidden(!page.barHidden));
    listen('toggle-listen', () => page.listen.toggleListen());
    page.notices.hint(`Drag the bar to move, then Lock. ${LOCK_KEYS} unlocks.`, 6000);
  }

  function create(shared) {
    page = shared;
    // The card grows while Settings are open (a provider with a key or an
    // address row, the audio rows): the window grows with it.
    if (inOverlay && typeof window.ResizeObserver === 'function') {
      let seen = 0;
      new window.ResizeObserver(() => {
        const height = Math.ceil(el.settingsCard.scrollHeight);
        if (height === seen) return;
        seen = height;
        if (page.settings.isOpen()) fitWindow();
      }).observe(el.settingsCard);
    }
    return { settingsShown, restoreWindow, wire };
  }

  return Object.freeze({ create });
})();

window.SubtitleWindow = SubtitleWindow;
