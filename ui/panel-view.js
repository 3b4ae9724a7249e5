'use strict';

// How the setup panel writes to its page. Every value from outside (folders,
// sentences, heard text, addresses) reaches the page as a text node; the only
// elements made around it are bold and code parts. Each step's look is kept
// as a record for the report.
const PanelView = (() => {
  const DEFAULT_BADGES = { pass: 'ok', warn: 'check', fail: 'fix', busy: 'working' };

  // The message as one line of the report: a line break becomes a space, so
  // two lines never run into each other.
  function plainText(parts) {
    const words = [].concat(parts).map((part) => {
      if (part == null) return '';
      if (typeof part === 'string') return part;
      if (part.br) return ' ';
      const text = part.b !== undefined ? part.b : part.code;
      return text == null ? '' : String(text);
    });
    return words.join('').replace(/\s+/g, ' ').trim();
  }

  function create(doc) {
    const $ = (id) => doc.getElementById(id);
    const records = new Map();

    // Rich text: strings, {b}, {code} and {br} parts, all as text nodes.
    function rich(parts) {
      const frag = doc.createDocumentFragment();
      for (const part of [].concat(parts)) {
        if (part == null) continue;
        if (typeof part === 'string') {
          frag.appendChild(doc.createTextNode(part));
        } else if (part.br) {
          frag.appendChild(doc.createElement('br'));
        } else {
          const el = doc.createElement(part.b !== undefined ? 'strong' : 'code');
          el.textContent = part.b !== undefined ? part.b : part.code;
          frag.appendChild(el);
        }
      }
      return frag;
    }

    // Every write to the page is drawn again, and without a graphics card a
    // drawing costs the processor; the refresh every few seconds mostly finds
    // nothing changed, so what is already shown is not written again.
    const shownAs = new WeakMap();
    function changed(el, look) {
      if (shownAs.get(el) === look) return false;
      shownAs.set(el, look);
      return true;
    }
    function setText(el, text) {
      if (el.textContent !== text) el.textContent = text;
    }
    // Buttons are made anew on every refresh; the ones shown stay while the
    // same ones would come (which also keeps the keyboard's focus on them).
    function setChildren(box, items) {
      if (changed(box, items.map((item) => item.outerHTML).join('\n'))) box.replaceChildren(...items);
    }

    // Shows a step and keeps its record for the report.
    function show(key, state, parts, badge) {
      const li = $(`s-${key}`);
      const shownBadge = badge !== undefined ? badge : DEFAULT_BADGES[state] || '';
      if (changed(li, JSON.stringify([state || '', shownBadge, parts]))) {
        li.classList.remove('pass', 'warn', 'fail', 'busy');
        if (state) li.classList.add(state);
        li.querySelector('.msg').replaceChildren(rich(parts));
        li.querySelector('.badge').textContent = shownBadge;
      }
      const record = records.get(key) || { key };
      record.state = state || '';
      record.text = plainText(parts);
      records.set(key, record);
    }

    function button(label, onClick) {
      const b = doc.createElement('button');
      b.type = 'button';
      b.textContent = label;
      b.addEventListener('click', onClick);
      return b;
    }

    return { $, records, rich, setText, setChildren, show, button };
  }

  return Object.freeze({ create });
})();

window.PanelView = PanelView;
