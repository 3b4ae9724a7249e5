'use strict';

// Words a transcriber keeps getting wrong: "when the text has FROM, write
// TO", whole words only, for every provider. Em dashes are always replaced,
// so no transcript holds one whichever provider wrote it.
const Corrections = (() => {
  const STORAGE_KEY = 'veruro_dodivurire_corrections';
  const EXPORT_FORMAT = 'harlowmere-corrections';

  // Characters that continue a word: a match must not touch one on either
  // side, so "creation" is found neither in "re-creation" nor in "écreation".
  const WORD_CHAR = "\\p{L}\\p{M}\\p{N}'\u2019\\-";

  let entries = load();
  let patterns = null;
  const listeners = [];

  function normalise(entry) {
    if (!entry || typeof entry !== 'object') return null;
    if (typeof entry.from !== 'string' || typeof entry.to !== 'string') return null;
    const from = entry.from.trim();
    const to = entry.to.trim();
    if (!from) return null;
    return { from, to, on: entry.on !== false };
  }

  function load() {
    const list = Stored.readJson(STORAGE_KEY);
    return Array.isArray(list) ? list.map(normalise).filter(Boolean) : [];
  }

  // Every change goes through here: store, recompile later, tell listeners.
  function changed() {
    // Not kept, the list lasts for this page only.
    Stored.writeJson(STORAGE_KEY, entries);
    patterns = null;
    for (const listener of listeners.slice()) {
      try {
        listener();
      } catch (_) {
        // One broken listener must not stop the others.
      }
    }
  }

  // Only the syntax characters: with the u flag any other escape is an error.
  function escapeRegExp(text) {
    return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
  }

  function compile() {
    if (patterns) return patterns;
    patterns = [];
    for (const entry of entries) {
      if (!entry.on || !entry.from || !entry.to) continue;
      const body = entry.from.split(/\s+/u).map(escapeRegExp).join('\\s+');
      // The first group stands in for a lookbehind (older WebKit has none);
      // it is written back unchanged.
      const re = new RegExp(`(^|[^${WORD_CHAR}])(${body})(?![${WORD_CHAR}])`, 'giu');
      patterns.push({ re, to: entry.to });
    }
    return patterns;
  }

  function shouted(text) {
    return text.length > 1 && text === text.toUpperCase() && text !== text.toLowerCase();
  }

  const DASH = '[\u2014\u2015\u2E3A\u2E3B]+';

  // Em dashes become hyphens; the rules run in this order so that each sees
  // only the dashes the earlier ones left.
  function clean(text) {
    return String(text)
      .replace(new RegExp(`[ \\t]*${DASH}[ \\t]*$`, 'u'), '-')
      .replace(new RegExp(`[ \\t]*${DASH}[ \\t]*(?=[\\r\\n])`, 'gu'), '-')
      .replace(new RegExp(`^[ \\t]*${DASH}[ \\t]*`, 'u'), '- ')
      .replace(new RegExp(`(\\S)${DASH}[ \\t]+(?=\\S)`, 'gu'), '$1- ')
      .replace(new RegExp(`[ \\t]*${DASH}[ \\t]*`, 'gu'), ' - ')
      .replace(/[ \t]+\u2013[ \t]+/g, ' - ')
      .replace(/\u2013/g, '-');
  }

  function apply(text) {
    let out = clean(text);
    for (const { re, to } of compile()) {
      re.lastIndex = 0;
      out = out.replace(re, (_, before, hit) => before + (shouted(hit) ? to.toUpperCase() : to));
    }
    return out;
  }

  function sameFrom(a, b) {
    return a.toLowerCase() === b.toLowerCase();
  }

  function findFrom(list, from) {
    return list.findIndex((entry) => sameFrom(entry.from, from));
  }

  function has(from, to) {
    const f = String(from || '').trim();
    const t = String(to || '').trim();
    return entries.some((entry) => entry.on && sameFrom(entry.from, f) && entry.to === t);
  }

  function put(from, to) {
    const f = String(from || '').trim();
    const t = String(to || '').trim();
    if (!f || !t || f === t) return false;
    const index = findFrom(entries, f);
    if (index >= 0) entries[index] = { from: entries[index].from, to: t, on: true };
    else entries.push({ from: f, to: t, on: true });
    return true;
  }

  function add(from, to) {
    if (!put(from, to)) return false;
    changed();
    return true;
  }

  // Several mishearings of one thing ("Creation" and "Croatia" to "Creatio").
  function addMany(froms, to) {
    let added = 0;
    for (const from of froms || []) if (put(from, to)) added += 1;
    if (added) changed();
    return added;
  }

  function inRange(index) {
    return Number.isInteger(index) && index >= 0 && index < entries.length;
  }

  function remove(index) {
    if (!inRange(index)) return;
    entries.splice(index, 1);
    changed();
  }

  function setEnabled(index, on) {
    if (!inRange(index)) return;
    entries[index] = { ...entries[index], on: on !== false };
    changed();
  }

  function all() {
    return entries.map((entry) => ({ ...entry }));
  }

  function replaceAll(list) {
    entries = (Array.isArray(list) ? list : []).map(normalise).filter((entry) => entry && entry.to);
    changed();
  }

  function subscribe(listener) {
    if (typeof listener === 'function') listeners.push(listener);
  }

  function exportJson() {
    const file = {
      format: EXPORT_FORMAT,
      version: 1,
      exportedAt: new Date().toISOString(),
      corrections: entries.map(({ from, to, on }) => ({ from, to, on })),
    };
    return JSON.stringify(file, null, 2);
  }

  function csvField(text) {
    return `"${text.replace(/"/g, '""')}"`;
  }

  function exportCsv() {
    const lines = ['"heard as","write as"'];
    for (const entry of entries) if (entry.on) lines.push(`${csvField(entry.from)},${csvField(entry.to)}`);
    return lines.map((line) => `${line}\r\n`).join('');
  }

  // One CSV line: fields split at commas or tabs; a field in double quotes
  // may hold both, and "" inside it is one quote.
  function csvFields(line) {
    const fields = [];
    let i = 0;
    for (;;) {
      while (line[i] === ' ') i += 1;
      let field = '';
      if (line[i] === '"') {
        i += 1;
        while (i < line.length) {
          if (line[i] === '"') {
            if (line[i + 1] === '"') {
              field += '"';
              i += 2;
              continue;
            }
            i += 1;
            break;
          }
          field += line[i];
          i += 1;
        }
      }
      while (i < line.length && line[i] !== ',' && line[i] !== '\t') {
        field += line[i];
        i += 1;
      }
      fields.push(field.trim());
      if (i >= line.length) return fields;
      i += 1;
    }
  }

  const ARROW = /->|=>|\u2192/;

  function splitLine(line) {
    const arrow = ARROW.exec(line);
    if (arrow) {
      return { from: line.slice(0, arrow.index).trim(), to: line.slice(arrow.index + arrow[0].length).trim() };
    }
    const [from = '', ...rest] = csvFields(line);
    return { from, to: rest.filter(Boolean).join(', ') };
  }

  function isHeader({ from, to }) {
    const f = from.toLowerCase();
    const t = to.toLowerCase();
    return (f === 'heard as' || f === 'from') && (t === 'write as' || t === 'to');
  }

  function parseJsonImport(data) {
    const rows = Array.isArray(data) ? data : data && Array.isArray(data.corrections) ? data.corrections : null;
    if (!rows) return { entries: [], skipped: 1 };
    const found = [];
    let skipped = 0;
    for (const row of rows) {
      const from = row && typeof row.from === 'string' ? row.from.trim() : '';
      const to = row && typeof row.to === 'string' ? row.to.trim() : '';
      if (from && to && from !== to) found.push({ from, to, on: row.on !== false });
      else skipped += 1;
    }
    return { entries: found, skipped };
  }

  // Reads a corrections file (our JSON export, CSV, or "a -> b" lines)
  // without changing the list.
  function parseImport(text) {
    const body = String(text || '')
      .replace(/^\uFEFF/, '')
      .trim();
    if (!body) return { entries: [], skipped: 0 };
    if (body[0] === '[' || body[0] === '{') {
      let data;
      let parsed = true;
      try {
        data = JSON.parse(body);
      } catch (_) {
        parsed = false;
      }
      if (parsed) return parseJsonImport(data);
    }
    const found = [];
    let skipped = 0;
    body.split(/\r?\n/).forEach((line, index) => {
      const trimmed = line.trim();
      if (!trimmed || trimmed[0] === '#') return;
      const pair = splitLine(trimmed);
      if (index === 0 && isHeader(pair)) return;
      if (pair.from && pair.to && pair.from !== pair.to) found.push({ from: pair.from, to: pair.to, on: true });
      else skipped += 1;
    });
    return { entries: found, skipped };
  }

  function importEntries(parsed, mode = 'merge') {
    const counts = { added: 0, updated: 0, unchanged: 0, skipped: (parsed && parsed.skipped) || 0 };
    const next = mode === 'replace' ? [] : entries.slice();
    for (const raw of (parsed && parsed.entries) || []) {
      const entry = normalise(raw);
      if (!entry || !entry.to) {
        counts.skipped += 1;
        continue;
      }
      const index = findFrom(next, entry.from);
      if (index < 0) {
        next.push(entry);
        counts.added += 1;
      } else if (next[index].to !== entry.to || next[index].on !== entry.on) {
        next[index] = { from: next[index].from, to: entry.to, on: entry.on };
        counts.updated += 1;
      } else {
        counts.unchanged += 1;
      }
    }
    entries = next;
    changed();
    return counts;
  }

  return Object.freeze({
    apply,
    clean,
    has,
    add,
    addMany,
    remove,
    setEnabled,
    all,
    replaceAll,
    subscribe,
    exportJson,
    exportCsv,
    parseImport,
    importEntries,
  });
})();

window.Corrections = Corrections;
