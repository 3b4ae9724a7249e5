'use strict';

// The subtitles page's captions: the last lines heard, each speaker in a
// colour with a name tag that a click renames, cleared after a quiet spell;
// and what a speech client hands the page as it hears.
const SubtitleCaptions = (() => {
  const { el, say } = SubtitleContext;
  const NAME_MAX = 40;
  const CLEAR_MS = 9000;

  const speakerOf = (s) => (s === undefined || s === null || s === '' ? '' : String(s));

  function speakerColor(id) {
    const palette = Array.isArray(window.SPEAKER_PALETTE) ? window.SPEAKER_PALETTE : ['#ffffff'];
    const n = /^-?\d+$/.test(String(id).trim()) ? parseInt(id, 10) : NaN;
    if (!Number.isFinite(n)) return palette[0];
    const len = palette.length;
    return palette[((((n - 1) % len) + len) % len)];
  }

  // The page this part works over, set once by create(): its state (`prefs`,
  // `finals`, `interim`, `speakers`, `names`, `heardWords`, `live`,
  // `providerId`) and its notices and listen parts.
  let page = null;

  let editing = null;
  let clearTimer = null;

  function nameTag(row, color) {
    const tag = document.createElement('span');
    tag.className = 'name-tag';
    tag.textContent = page.names[row.speaker] || `Speaker ${row.speaker}`;
    tag.title = 'Click to name this speaker';
    tag.style.borderColor = color;
    tag.dataset.speaker = row.speaker;
    tag.addEventListener('click', (event) => {
      event.stopPropagation();
      openNameBox(tag, row.speaker);
    });
    return tag;
  }

  function render() {
    if (editing) return;
    const area = el.captions;
    area.textContent = '';
    const labelled = page.prefs.labels && page.speakers.size > 1;
    const rows = page.finals.map((r) => ({ ...r, interim: false }));
    if (page.interim) rows.push({ ...page.interim, interim: true });
    if (rows.length && !page.heardWords) {
      page.heardWords = true;
      page.listen.stopWatch();
    }
    if (rows.length) page.notices.waiting('');
    let above = null;
    for (const row of rows) {
      const line = document.createElement('div');
      line.className = row.interim ? 'line interim' : 'line';
      const hasSpeaker = row.speaker !== undefined && row.speaker !== null && row.speaker !== '';
      if (labelled && hasSpeaker) {
        const color = speakerColor(row.color !== undefined && row.color !== null ? row.color : row.speaker);
        line.style.color = color;
        if (row.speaker !== above) line.appendChild(nameTag(row, color));
      }
      above = hasSpeaker ? row.speaker : above;
      const text = document.createElement('span');
      text.className = 'text';
      text.textContent = row.text;
      line.appendChild(text);
      area.appendChild(line);
    }
    clearTimeout(clearTimer);
    clearTimer = null;
    if (rows.length) {
      clearTimer = setTimeout(() => {
        if (editing) return;
        page.finals = [];
        page.interim = null;
        render();
      }, CLEAR_MS);
    }
  }

  function openNameBox(tag, speaker) {
    if (editing) return;
    const field = document.createElement('input');
    field.type = 'text';
    field.className = 'name-box';
    field.maxLength = NAME_MAX;
    field.placeholder = `Speaker ${speaker}`;
    field.value = page.names[speaker] || '';
    const size = () => {
      field.size = Math.max(8, field.value.length + 2);
    };
    size();
    let idle = null;
    const finish = (keep) => {
      if (!editing || editing.field !== field) return;
      clearTimeout(idle);
      document.removeEventListener('mousedown', outside, true);
      editing = null;
      if (keep) {
        const name = Array.from(field.value.trim()).slice(0, NAME_MAX).join('');
        if (name) page.names[speaker] = name;
        else delete page.names[speaker];
      }
      render();
    };
    const restartIdle = () => {
      clearTimeout(idle);
      idle = setTimeout(() => finish(true), 10000);
    };
    const outside = (event) => {
      if (event.target !== field) finish(true);
    };
    field.addEventListener('keydown', (event) => {
      event.stopPropagation();
      restartIdle();
      if (event.key === 'Enter') finish(true);
      else if (event.key === 'Escape') finish(false);
    });
    field.addEventListener('input', size);
    field.addEventListener('click', (event) => event.stopPropagation());
    field.addEventListener('dblclick', (event) => event.stopPropagation());
    editing = { field, speaker };
    tag.textContent = '';
    tag.appendChild(field);
    document.addEventListener('mousedown', outside, true);
    restartIdle();
    field.focus();
    field.select();
  }

  function resetCaptions() {
    page.notices.staleCaptions(false);
    page.speakers = new Set();
    page.names = {};
    page.finals = [];
    page.interim = null;
    page.heardWords = false;
  }

  // ---- client callbacks ----

  const fix = (text) => (window.Corrections ? window.Corrections.apply(String(text || '')) : String(text || ''));
  const tidy = (text) => (window.Cleanup ? window.Cleanup.show(text) : text);

  function bindClient(id, client) {
    client.onOpen = () => {
      if (id !== page.providerId) return;
      page.notices.setStatus(page.listen.listeningText(), 'live');
      if (client.lag) {
        page.notices.hint(`Live captions on this computer show each word about ${client.lag.toFixed(1)} seconds after it is said.`, 6000);
      }
    };
    client.onClose = () => {
      if (!page.live || id !== page.providerId) return;
      page.notices.staleCaptions(true);
      page.notices.setStatus('Disconnected', 'error');
      page.listen.stopWatch();
      page.notices.waiting(`Lost the connection to ${page.providerName(id)}. Press Stop, then Start to try again.`, 'error');
    };
    client.onError = (error) => {
      if (id !== page.providerId) return;
      page.notices.setStatus('Error', 'error');
      page.notices.hint(say(error), 6000);
      if (page.live) {
        page.listen.stopWatch();
        page.notices.waiting(say(error), 'error');
      }
    };
    client.onInterim = (speaker, text) => {
      if (id !== page.providerId) return;
      page.notices.staleCaptions(false);
      const who = speakerOf(speaker);
      if (who) page.speakers.add(who);
      page.interim = { speaker: who, text: tidy(fix(text)) };
      render();
    };
    client.onUtterance = (speaker, text) => {
      if (id !== page.providerId) return;
      page.notices.staleCaptions(false);
      const who = speakerOf(speaker);
      const corrected = fix(text);
      if (who) page.speakers.add(who);
      const name = window.NameDetect ? window.NameDetect.detect(corrected) : null;
      if (name && who) page.names[who] = name;
      page.interim = null;
      const shown = tidy(corrected);
      if (shown) {
        page.finals.push({ speaker: who, text: shown });
        page.finals = page.finals.slice(-6);
      }
      render();
    };
  }

  function create(shared) {
    page = shared;
    return { render, resetCaptions, bindClient };
  }

  return Object.freeze({ create, speakerOf });
})();

window.SubtitleCaptions = SubtitleCaptions;
