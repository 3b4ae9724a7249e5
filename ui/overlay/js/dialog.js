'use strict';

// Promise-based stand-ins for alert, confirm and prompt, styled like the
// page's own modals (the application's web view ignores the browser's boxes).
const Dialog = (() => {
  // Open dialogs, the topmost last: only it handles keys, so one key press
  // never acts on two dialogs; closing it hands the keys to the one below.
  const stack = [];
  let lastId = 0;

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  function focusables(card) {
    return Array.from(card.querySelectorAll('summary, input, button')).filter((node) => !node.disabled);
  }

  // The message, the technical details and the text field the options ask for.
  function buildBody(opts) {
    const body = element('div', 'modal-body');
    if (opts.message) body.appendChild(element('p', 'modal-info', opts.message));
    if (opts.details) {
      const details = element('details', 'modal-details');
      details.appendChild(element('summary', '', 'Technical details'));
      details.appendChild(element('pre', '', opts.details));
      body.appendChild(details);
    }
    let field = null;
    if (opts.input) {
      const input = opts.input === true ? {} : opts.input;
      field = element('input', 'form-input');
      field.type = input.type || 'text';
      field.setAttribute('autocomplete', 'off');
      field.value = input.value == null ? '' : String(input.value);
      if (input.placeholder) field.placeholder = String(input.placeholder);
      field.maxLength = Number.isInteger(input.maxLength) && input.maxLength > 0 ? input.maxLength : 40;
      body.appendChild(field);
    }
    return { body, field };
  }

  // The buttons: the caller's choices, or Cancel and the confirming one; and
  // the one focused first.
  function buildFooter(opts, custom, confirmText, { close, accept, cancel }) {
    const footer = element('div', opts.stacked ? 'modal-footer stacked' : 'modal-footer');
    let firstFocus = null;
    if (custom) {
      for (const spec of custom) {
        const variant = spec.variant || 'primary';
        const button = element('button', variant === 'text' ? 'btn-text' : `btn btn-${variant}`, spec.label);
        button.type = 'button';
        button.addEventListener('click', () => close(spec.value));
        footer.appendChild(button);
        if (!firstFocus && variant === 'primary') firstFocus = button;
      }
      return { footer, firstFocus: firstFocus || footer.firstChild };
    }
    let cancelButton = null;
    if (opts.showCancel !== false) {
      cancelButton = element('button', 'btn-text', opts.cancelText || 'Cancel');
      cancelButton.type = 'button';
      cancelButton.addEventListener('click', cancel);
      footer.appendChild(cancelButton);
    }
    const confirmButton = element('button', opts.danger ? 'btn btn-danger' : 'btn btn-primary', confirmText);
    confirmButton.type = 'button';
    confirmButton.addEventListener('click', accept);
    footer.appendChild(confirmButton);
    // A dangerous question starts on Cancel, so a stray Enter cannot
    // wipe data.
    return { footer, firstFocus: opts.danger && cancelButton ? cancelButton : confirmButton };
  }

  // Escape cancels, Enter accepts (a focused button acts by itself), Tab
  // keeps the focus inside the card; only the topmost dialog listens.
  function keyHandler(entry, card, custom, { accept, cancel }) {
    return (event) => {
      if (stack[stack.length - 1] !== entry) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        cancel();
      } else if (event.key === 'Enter') {
        const active = document.activeElement;
        // A focused button acts by itself; in a list of choices, Enter
        // elsewhere picks nothing.
        if (active && active.tagName === 'BUTTON' && card.contains(active)) return;
        event.preventDefault();
        event.stopPropagation();
        if (!custom) accept();
      } else if (event.key === 'Tab') {
        const list = focusables(card);
        if (!list.length) return;
        const active = document.activeElement;
        const at = list.indexOf(active);
        let next = null;
        if (event.shiftKey && at <= 0) next = list[list.length - 1];
        else if (!event.shiftKey && (at === -1 || at === list.length - 1)) next = list[0];
        event.stopPropagation();
        if (next) {
          event.preventDefault();
          next.focus();
        }
      }
    };
  }

  function open(options, defaults) {
    const opts = { ...(options || {}) };
    const confirmText = opts.confirmText || defaults.confirmText;
    const showCancel = opts.showCancel !== false;
    const custom = Array.isArray(opts.buttons) && opts.buttons.length ? opts.buttons : null;
    const cancelValue = custom || opts.input ? null : false;

    return new Promise((resolve) => {
      const previous = document.activeElement;
      const id = `dialog-title-${(lastId += 1)}`;
      const overlay = element('div', 'modal-overlay dialog-overlay');
      const card = element('div', 'modal-card dialog-card');
      card.setAttribute('role', 'dialog');
      card.setAttribute('aria-modal', 'true');
      card.setAttribute('aria-labelledby', id);

      const header = element('div', 'modal-header');
      const title = element('h2', 'modal-title', opts.title || '');
      title.id = id;
      header.appendChild(title);
      card.appendChild(header);
      const { body, field } = buildBody(opts);
      card.appendChild(body);

      let settled = false;
      const entry = { card, onKey: null };
      function close(value) {
        if (settled) return;
        settled = true;
        document.removeEventListener('keydown', entry.onKey, true);
        const at = stack.indexOf(entry);
        if (at >= 0) stack.splice(at, 1);
        overlay.remove();
        if (previous && typeof previous.focus === 'function' && previous.isConnected) previous.focus();
        resolve(value);
      }
      const accept = () => close(field ? field.value : true);
      const cancel = () => close(cancelValue);

      const { footer, firstFocus } = buildFooter(opts, custom, confirmText, { close, accept, cancel });
      card.appendChild(footer);
      overlay.appendChild(card);
      entry.onKey = keyHandler(entry, card, custom, { accept, cancel });
      overlay.addEventListener('mousedown', (event) => {
        if (event.target === overlay && showCancel) cancel();
      });

      stack.push(entry);
      document.addEventListener('keydown', entry.onKey, true);
      document.body.appendChild(overlay);
      if (field) {
        field.focus();
        field.select();
      } else if (firstFocus) firstFocus.focus();
    });
  }

  return Object.freeze({
    confirm: (options) => open(options, { confirmText: 'Confirm' }),
    alert: (options) =>
      open({ ...(options || {}), showCancel: false, buttons: null, input: null }, { confirmText: 'OK' }).then(
        () => undefined,
      ),
    choice: (options) => open(options, { confirmText: 'OK' }),
    prompt: (options) => open({ ...(options || {}), input: (options && options.input) || {} }, { confirmText: 'Save' }),
  });
})();

window.Dialog = Dialog;
