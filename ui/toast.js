'use strict';

// The start-up toast: a click opens the setup panel (the shell then closes
// the toast), and "toast-leaving" starts the fade-out shortly before the
// shell closes the window.
const Toast = (() => {
  // The hot key the shell registers: Ctrl+Alt+Z, or Control+Option+Z where
  // navigator.platform names Apple's system.
  function hotKeyLabel(platform) {
    return /Mac/.test(String(platform || '')) ? '⌃⌥Z' : 'Ctrl+Alt+Z';
  }

  // Where no tray host shows the icon, the way in is the launcher's entry.
  const LAUNCHER_WHERE = 'Its menu is in the application\u2019s menu in your desktop\u2019s launcher.';

  // The sentence for where the shell says the menu is ("tray", "launcher",
  // or unknown): the page's own tray sentence unless the launcher is the only way.
  function whereText(place, trayText) {
    return place === 'launcher' ? LAUNCHER_WHERE : trayText;
  }

  // The network toggle's sentence (phones may follow, at which address)
  // takes the place of the card's usual words.
  function sayLan(doc, text) {
    if (typeof text !== 'string' || text === '') return;
    doc.getElementById('lan').textContent = text;
    doc.getElementById('lan').hidden = false;
    doc.getElementById('about').hidden = true;
  }

  function start(doc, shell, platform, place, lan) {
    const card = doc.getElementById('toast');
    const where = doc.getElementById('where');
    const trayText = where.textContent;
    doc.getElementById('hotkey').textContent = hotKeyLabel(platform);
    where.textContent = whereText(place, trayText);
    sayLan(doc, lan);
    if (!shell) return;
    shell
      .listen('menu-place', (payload) => {
        where.textContent = whereText(payload && payload.place, trayText);
      })
      .catch(() => {});
    shell.listen('lan-follow', (payload) => sayLan(doc, payload && payload.text)).catch(() => {});
    card.addEventListener('click', () => {
      // The shell closes the toast itself; a refusal has nowhere to be shown.
      shell.invoke('toast_open').catch(() => {});
    });
    shell
      .listen('toast-leaving', () => card.classList.add('out'))
      .catch(() => {});
  }

  return { hotKeyLabel, whereText, start };
})();

if (typeof document !== 'undefined') {
  Toast.start(document, window.hmShell, navigator.platform, window.__HARLOWMERE_MENU__, window.__HARLOWMERE_LAN__);
}
if (typeof module !== 'undefined') module.exports = Toast;
