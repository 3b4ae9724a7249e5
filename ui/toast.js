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

  function start(doc, shell, platform) {
    const card = doc.getElementById('toast');
    doc.getElementById('hotkey').textContent = hotKeyLabel(platform);
    if (!shell) return;
    card.addEventListener('click', () => {
      // The shell closes the toast itself; a refusal has nowhere to be shown.
      shell.invoke('toast_open').catch(() => {});
    });
    shell
      .listen('toast-leaving', () => card.classList.add('out'))
      .catch(() => {});
  }

  return { hotKeyLabel, start };
})();

if (typeof document !== 'undefined') {
  Toast.start(document, window.hmShell, navigator.platform);
}
if (typeof module !== 'undefined') module.exports = Toast;
