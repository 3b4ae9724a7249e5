'use strict';

// The setup panel's pure pieces, also tested under node: the assistant
// texts, the computer's line, where the lead says the menu is, the install
// progress and the report.
const PanelText = (() => {
  // Where no tray host shows the icon, the way back is the launcher's entry.
  const LAUNCHER_LEAD =
    'You can open this window again from the application\u2019s menu in your desktop\u2019s launcher (Harlowmere Local, Setup and checks).';

  // A word for an interactive POSIX shell: single quotes keep everything
  // literal, history expansion ("!") included; a quote is closed, escaped and reopened.
  function shellQuote(text) {
    return `'${String(text).replace(/'/g, `'\\''`)}'`;
  }

  function claudeCommand(path, folder) {
    return `claude mcp add harlowmere -- ${shellQuote(path)} --folder ${shellQuote(folder)}`;
  }

  function desktopConfig(path, folder) {
    return JSON.stringify({ mcpServers: { harlowmere: { command: path, args: ['--folder', folder] } } }, null, 2);
  }

  // "Linux 12" for a bare version (or "Linux ?" when unknown); a system that
  // names itself (the release name the machine reports) is shown as given.
  function osName(os) {
    const text = String(os == null ? '' : os).trim();
    if (text === '') return 'Linux ?';
    return /^\d+(\.\d+)*$/.test(text) ? `Linux ${text}` : text;
  }

  function macLine(mac) {
    const chip = mac.chip || mac.arch || '?';
    return `${osName(mac.os)}, ${chip}, ${num(mac.memoryGb)} GB of memory, ${num(mac.freeDiskGb)} GB free on the disk.`;
  }

  // The lead's last sentence for where the shell says the menu is ("tray",
  // "launcher", or not known yet): the page's own tray sentence unless the
  // launcher is the only way.
  function leadWhere(place, trayText) {
    return place === 'launcher' ? LAUNCHER_LEAD : trayText;
  }

  function num(value) {
    return typeof value === 'number' && Number.isFinite(value) ? String(value) : '?';
  }

  function secs(value) {
    return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(1) : '?';
  }

  function plural(n, one, many) {
    return `${n}${n === 1 ? one : many}`;
  }

  function progressPercent(slot, defaultCount) {
    const of = Number(slot.of) > 0 ? Number(slot.of) : defaultCount;
    const index = Number(slot.index) || 0;
    return Math.max(0, Math.min(100, Math.round((index / of) * 100)));
  }

  // The time of day on this computer's clock, as "14:03:09".
  function clockTime(date) {
    const two = (n) => String(n).padStart(2, '0');
    return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
  }

  const MARKS = { pass: 'OK  ', warn: 'WARN', fail: 'FAIL', busy: '... ' };
  const REPORT_NAMES = {
    mac: 'Your computer',
    services: 'Services',
    chrome: 'Chrome',
    engine: 'Parakeet',
    others: 'Other engines',
    voz: 'Vaz + Iru and Granite',
    vibevoice: 'VibeVoice',
    phonon: 'Phonon',
    phones: 'Phones',
    ollama: 'Summaries',
    assembly: 'AssemblyAI',
    claude: 'Assistants',
    glossary: 'Glossary',
  };

  // records: [{key, state, text}] in record order.
  function reportText(records, status, now) {
    const version = status && status.version ? status.version : '?';
    const port = status && status.services && status.services.port != null ? status.services.port : '?';
    const lines = ['Harlowmere Local setup report', `App ${version}, port ${port}`, `When: ${now.toISOString()}`, ''];
    for (const r of records) {
      lines.push(`${MARKS[r.state] || '-   '} ${REPORT_NAMES[r.key] || r.key}: ${r.text}`);
    }
    return lines.join('\n');
  }

  return Object.freeze({
    shellQuote,
    claudeCommand,
    desktopConfig,
    osName,
    macLine,
    leadWhere,
    num,
    secs,
    plural,
    progressPercent,
    clockTime,
    reportText,
  });
})();

if (typeof module !== 'undefined') module.exports = PanelText;
