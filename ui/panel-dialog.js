'use strict';

// The setup panel's own dialog, since the web view ignores alert() and
// confirm(): one question at a time, the others wait their turn.
const PanelDialog = (() => {
  function create(doc) {
    const $ = (id) => doc.getElementById(id);
    const queue = [];

    // `destructive`: Cancel is the default button, so Enter never deletes.
    function ask(message, { ok = 'OK', cancel = true, destructive = false } = {}) {
      return new Promise((resolve) => {
        queue.push({ message, ok, cancel, destructive, resolve });
        if (queue.length === 1) open();
      });
    }
    const tell = (message) => ask(message, { ok: 'OK', cancel: false });

    function open() {
      const d = queue[0];
      $('dialog-text').textContent = d.message;
      $('dialog-ok').textContent = d.ok;
      $('dialog-cancel').hidden = !d.cancel;
      const safe = d.destructive && d.cancel;
      $('dialog-ok').classList.toggle('primary', !safe);
      $('dialog-cancel').classList.toggle('primary', safe);
      $('dialog').hidden = false;
      $(safe ? 'dialog-cancel' : 'dialog-ok').focus();
    }

    function close(answer) {
      const d = queue.shift();
      if (!d) return;
      $('dialog').hidden = true;
      d.resolve(answer);
      if (queue.length) open();
    }

    $('dialog-ok').addEventListener('click', () => close(true));
    $('dialog-cancel').addEventListener('click', () => close(false));
    doc.addEventListener('keydown', (event) => {
      if (!$('dialog').hidden && event.key === 'Escape') close(false);
    });

    return { ask, tell };
  }

  return Object.freeze({ create });
})();

window.PanelDialog = PanelDialog;
