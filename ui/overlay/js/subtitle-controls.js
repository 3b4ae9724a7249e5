'use strict';

// The subtitles page's control strip: the captions' size, backdrop and
// speaker names, and hiding the strip to keep only the captions (a button,
// a double-click, a right-click or the keyboard bring it back).
const SubtitleControls = (() => {
  const { K, BACKDROPS, BAR_KEYS, el, root, show, store } = SubtitleContext;

  const inside = (target, selector) => Boolean(target && target.closest && target.closest(selector));

  // The page this part works over, set once by create(): its state (`prefs`,
  // `locked`, `barHidden`) and its notices, captions and settings parts.
  let page = null;

  // ---- appearance ----

  function applyPrefs() {
    const { prefs } = page;
    root.style.setProperty('--caption-size', `${prefs.size}rem`);
    root.style.setProperty('--line-bg', BACKDROPS[prefs.backdrop]);
    el.backdropBtn.classList.toggle('on', prefs.backdrop !== 0);
    el.namesBtn.classList.toggle('on', prefs.labels);
  }

  function changePrefs(change) {
    change(page.prefs);
    store(K.prefs, JSON.stringify(page.prefs));
    applyPrefs();
    page.captions.render();
  }

  // ---- the strip ----

  function setBarHidden(hidden) {
    page.barHidden = hidden;
    document.body.classList.toggle('bar-hidden', hidden);
    show(el.revealBtn, hidden);
    if (hidden) {
      page.settings.close();
      page.notices.hint(
        `Controls hidden - double-click or right-click the captions, or press ${BAR_KEYS}, to bring them back`,
        4500,
      );
    }
  }

  // Locked, clicks belong to what lies behind the window.
  function onDoubleClick(event) {
    if (page.locked) return;
    const t = event.target;
    if (inside(t, 'button, input, select, textarea, #settings, .name-tag, .dialog-overlay, .modal-overlay')) return;
    if (inside(t, '#captions') || inside(t, '#bar')) setBarHidden(!page.barHidden);
  }

  function onContextMenu(event) {
    if (!page.barHidden || page.locked) return;
    if (inside(event.target, 'input, select, textarea, #settings, .dialog-overlay, .modal-overlay')) return;
    event.preventDefault();
    setBarHidden(false);
  }

  function onKey(event) {
    if (event.key === 'Escape' && page.settings.isOpen() && !inside(event.target, '.dialog-overlay, .modal-overlay')) {
      page.settings.close();
      return;
    }
    if ((event.ctrlKey || event.metaKey) && event.shiftKey && event.key.toLowerCase() === 'b') {
      event.preventDefault();
      setBarHidden(!page.barHidden);
    }
  }

  function create(shared) {
    page = shared;
    el.smallerBtn.addEventListener('click', () =>
      changePrefs((prefs) => {
        prefs.size = Math.max(1, Math.round((prefs.size - 0.3) * 100) / 100);
      }),
    );
    el.biggerBtn.addEventListener('click', () =>
      changePrefs((prefs) => {
        prefs.size = Math.min(9, Math.round((prefs.size + 0.3) * 100) / 100);
      }),
    );
    el.backdropBtn.addEventListener('click', () =>
      changePrefs((prefs) => {
        prefs.backdrop = (prefs.backdrop + 1) % 3;
      }),
    );
    el.namesBtn.addEventListener('click', () =>
      changePrefs((prefs) => {
        prefs.labels = !prefs.labels;
      }),
    );
    el.hideBarBtn.addEventListener('click', () => setBarHidden(true));
    el.revealBtn.addEventListener('click', () => setBarHidden(false));
    document.addEventListener('dblclick', onDoubleClick);
    document.addEventListener('contextmenu', onContextMenu);
    document.addEventListener('keydown', onKey);
    return { applyPrefs, setBarHidden };
  }

  return Object.freeze({ create });
})();

window.SubtitleControls = SubtitleControls;
