'use strict';

// The setup panel: 14 steps, each drawn from the shell's commands, the
// install events and two routes of the local services. Every value from
// outside (folders, sentences, heard text, addresses) reaches the page as a
// text node; the only elements made around it are bold and code parts.
const Panel = (() => {
  const DEFAULT_BASE = 'http://127.0.0.1:8780';
  const REFRESH_MS = 4000;
  const PHONE_POLL_MS = 1500;
  const NO_SHELL = 'This page works only inside Harlowmere Local. Open it from the tray icon.';
  // Where no tray host shows the icon, the way back is the launcher's entry.
  const LAUNCHER_LEAD =
    'You can open this window again from the application\u2019s menu in your desktop\u2019s launcher (Harlowmere Local, Setup and checks).';

  // ---- Pure pieces (also tested under node) ----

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

  function progressPercent(slot, defaultCount) {
    const of = Number(slot.of) > 0 ? Number(slot.of) : defaultCount;
    const index = Number(slot.index) || 0;
    return Math.max(0, Math.min(100, Math.round((index / of) * 100)));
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

  function plural(n, one, many) {
    return `${n}${n === 1 ? one : many}`;
  }

  // ---- The four engines, one table ----

  const MODEL_NAMES = { voz: 'Vaz + Iru', granite: 'Granite' };

  function vozNames(st) {
    const names = (Array.isArray(st.engines) ? st.engines : []).filter((e) => MODEL_NAMES[e]).map((e) => MODEL_NAMES[e]);
    return names.length ? names.join(' and ') : 'Vaz + Iru';
  }

  const sentTest = (name) => `Making a spoken sentence and sending it through ${name} as a file`;

  const ENGINES = [
    {
      key: 'engine',
      name: 'Parakeet',
      statusKey: 'engine',
      slot: 'install',
      event: 'engine-install',
      steps: 9,
      cmd: { install: 'install_engine', start: 'start_engine', stop: 'stop_engine', log: 'engine_log' },
      selftest: 'engine_selftest',
      cmdReveal: 'reveal_engine',
      cmdRemove: 'remove_engine',
      installLabel: 'Install Parakeet',
      installOnHand: true,
      speakers: true,
      t: {
        installing: (c) =>
          `Installing Parakeet (the speech engine) into ${c.folder}. This downloads about 6 GB (Python, the packages and two models), so it can take a quarter of an hour or more. You can leave this window open and use the computer meanwhile.`,
        notHere: ' Pick a cloud speech service in Harlowmere, Settings, Transcriber.',
        byHand: () =>
          'An engine is already running here (started by hand). The app can use it as it is; installing is only needed to manage it from here.',
        notInstalled: (c) =>
          `Not installed. Everything else works without it; install it for private transcription that never leaves this computer (about 6 GB, kept in ${c.folder}; Remove it here deletes it again).`,
        ready: (c) => `Running${c.dev}: ws://127.0.0.1:${c.port}/asr`,
        starting: () => 'Starting. The first start loads the models and can take a minute.',
        elsewhere: (c) => `An engine started elsewhere is running at ws://127.0.0.1:${c.port}/asr.`,
        stopped: (c) => `Installed${c.dev}, not running.`,
        waiting: () =>
          'Making a spoken sentence and sending it through the engine (the first run loads the models)...',
        heard: () => 'Heard: ',
        working: (c) => `Working. The test sentence came back as: "${c.text}".`,
        didNot: () => 'Did not work: ',
        failed: () => 'The test failed. ',
        removeQuestion: (c) =>
          `Remove Parakeet and its models (about 6 GB)?\n\nThis deletes the folder ${c.folder}. Recordings and your glossary are not touched. You can install Parakeet again later.`,
      },
    },
    {
      key: 'voz',
      name: 'Vaz + Iru and Granite',
      statusKey: 'voz',
      slot: 'vozInstall',
      event: 'voz-install',
      steps: 5,
      cmd: { install: 'install_voz', start: 'start_voz', stop: 'stop_voz', log: 'voz_log' },
      selftest: 'voz_selftest',
      cmdReveal: 'reveal_voz',
      cmdRemove: 'remove_voz',
      installLabel: 'Install',
      installOnHand: false,
      speakers: true,
      t: {
        installing: (c) =>
          `Installing into ${c.folder}. With both models it is about 1.3 GB and usually takes a few minutes.`,
        byHand: () => 'A service is already running here (started by hand). Harlowmere can use it as it is.',
        notInstalled: (c) =>
          `Not installed. Choose one or both, then install. They transcribe recordings and record live on this computer (choose "Vaz + Iru (on this computer)" or "Granite (on this computer)" in Settings, Transcriber), and they label the speakers in seconds for the in-browser versions. Kept in ${c.folder}; Remove it here deletes it again.`,
        ready: (c) =>
          `${c.names}: running${c.dev} at http://127.0.0.1:${c.port}. The models load when the first file arrives.`,
        starting: () => 'Starting.',
        elsewhere: (c) => `A service started elsewhere is running at http://127.0.0.1:${c.port}.`,
        stopped: (c) => `${c.names}: installed${c.dev}, not running.`,
        waiting: (c) => `${sentTest(c.name)} (the first run loads the model)...`,
        heard: (c) => `${c.name} heard: `,
        working: (c) => `${c.name} is working. The test sentence came back as: "${c.text}".`,
        didNot: (c) => `${c.name} did not work: `,
        failed: (c) => `The ${c.name} test failed. `,
        removeQuestion: (c) =>
          `Remove ${c.names} and the models?\n\nThis deletes the folder ${c.folder}. Recordings are not touched. You can install it again later.`,
      },
    },
    {
      key: 'vibevoice',
      name: 'VibeVoice',
      statusKey: 'vibevoice',
      slot: 'vibevoiceInstall',
      event: 'vibevoice-install',
      steps: 6,
      cmd: { install: 'install_vibevoice', start: 'start_vibevoice', stop: 'stop_vibevoice', log: 'vibevoice_log' },
      selftest: 'vibevoice_selftest',
      cmdReveal: 'reveal_vibevoice',
      cmdRemove: 'remove_vibevoice',
      installLabel: 'Install VibeVoice',
      installOnHand: false,
      speakers: true,
      memory: (mac) =>
        Number(mac.memoryGb) < Number(mac.vibevoiceMinMemoryGb)
          ? ` This computer has ${num(mac.memoryGb)} GB of memory and VibeVoice needs about 9 GB of it while it works: it is likely to be slow or fail here, so use Parakeet, Vaz + Iru or Granite instead.`
          : '',
      anyway: 'Install VibeVoice anyway?',
      t: {
        installing: (c) =>
          `Installing VibeVoice into ${c.folder}. This downloads about 6 GB (Python, the packages and the model), so it can take a quarter of an hour or more.`,
        byHand: () =>
          'A VibeVoice service is already running here (started by hand). Harlowmere can use it as it is.',
        notInstalled: (c) =>
          `Not installed. It transcribes recordings you load (and Batch) on this computer with speaker labels: choose "VibeVoice (on this computer)" in Harlowmere, Settings, Transcriber, Recordings you load. Kept in ${c.folder}; Remove it here deletes it again.${c.memory}`,
        ready: (c) =>
          `Running${c.dev} at http://127.0.0.1:${c.port}. The model loads when the first file arrives.${c.memory}`,
        starting: () => 'Starting.',
        elsewhere: (c) => `A VibeVoice service started elsewhere is running at http://127.0.0.1:${c.port}.`,
        stopped: (c) => `Installed${c.dev}, not running.`,
        waiting: () => `${sentTest('VibeVoice')} (the first run loads the model, about 9 GB of memory)...`,
        heard: () => 'VibeVoice heard: ',
        working: (c) => `VibeVoice is working. The test sentence came back as: "${c.text}".`,
        didNot: () => 'VibeVoice did not work: ',
        failed: () => 'The VibeVoice test failed. ',
        removeQuestion: (c) =>
          `Remove VibeVoice and its model (about 6 GB)?\n\nThis deletes the folder ${c.folder}. Recordings are not touched. You can install it again later.`,
      },
    },
    {
      key: 'phonon',
      name: 'Phonon',
      statusKey: 'phonon',
      slot: 'phononInstall',
      event: 'phonon-install',
      steps: 6,
      cmd: { install: 'install_phonon', start: 'start_phonon', stop: 'stop_phonon', log: 'phonon_log' },
      selftest: 'phonon_selftest',
      cmdReveal: 'reveal_phonon',
      cmdRemove: 'remove_phonon',
      installLabel: 'Install Phonon',
      installOnHand: false,
      speakers: false,
      memory: (mac) =>
        Number(mac.memoryGb) < Number(mac.phononMinMemoryGb)
          ? ` This computer has ${num(mac.memoryGb)} GB of memory and Phonon wants at least ${num(mac.phononMinMemoryGb)} GB: it may be slow here.`
          : '',
      anyway: 'Install Phonon anyway?',
      t: {
        installing: (c) =>
          `Installing Phonon into ${c.folder}. This downloads about 2.5 GB (Python, the packages and the model), so it takes several minutes.`,
        byHand: () => 'A Phonon service is already running here (started by hand). Harlowmere can use it as it is.',
        notInstalled: (c) =>
          `Not installed. It transcribes recordings you load (and Batch) on this computer (Duv then labels the speakers): choose "Phonon + Duv (on this computer)" in Harlowmere, Settings, Transcriber, Recordings you load. Kept in ${c.folder}; Remove it here deletes it again.${c.memory}`,
        ready: (c) => `Running${c.dev} at http://127.0.0.1:${c.port}.${c.memory}`,
        starting: () => 'Starting.',
        elsewhere: (c) => `A Phonon service started elsewhere is running at http://127.0.0.1:${c.port}.`,
        stopped: (c) => `Installed${c.dev}, not running.`,
        waiting: () => `${sentTest('Phonon')}...`,
        heard: () => 'Phonon heard: ',
        working: (c) => `Phonon is working. The test sentence came back as: "${c.text}".`,
        didNot: () => 'Phonon did not work: ',
        failed: () => 'The Phonon test failed. ',
        removeQuestion: (c) =>
          `Remove Phonon and its model (about 2.5 GB)?\n\nThis deletes the folder ${c.folder}. Recordings are not touched. You can install it again later.`,
      },
    },
  ];

  // ---- The page ----

  function start(doc, win) {
    const shell = win.hmShell || null;
    const $ = (id) => doc.getElementById(id);
    const records = new Map();
    let status = null;
    // The page's own sentence for the tray, whatever its words.
    const trayLead = $('lead-where').textContent.replace(/\s+/g, ' ').trim();

    function invoke(command, args) {
      if (!shell) return Promise.reject(NO_SHELL);
      return shell.invoke(command, args || {});
    }

    const reason = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));

    function base() {
      return (status && status.services && status.services.base) || DEFAULT_BASE;
    }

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

    const DEFAULT_BADGES = { pass: 'ok', warn: 'check', fail: 'fix', busy: 'working' };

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

    // ---- Dialog: the web view ignores alert() and confirm() ----

    const dialogQueue = [];
    // `destructive`: Cancel is the default button, so Enter never deletes.
    function ask(message, { ok = 'OK', cancel = true, destructive = false } = {}) {
      return new Promise((resolve) => {
        dialogQueue.push({ message, ok, cancel, destructive, resolve });
        if (dialogQueue.length === 1) openDialog();
      });
    }
    const tell = (message) => ask(message, { ok: 'OK', cancel: false });

    function openDialog() {
      const d = dialogQueue[0];
      $('dialog-text').textContent = d.message;
      $('dialog-ok').textContent = d.ok;
      $('dialog-cancel').hidden = !d.cancel;
      const safe = d.destructive && d.cancel;
      $('dialog-ok').classList.toggle('primary', !safe);
      $('dialog-cancel').classList.toggle('primary', safe);
      $('dialog').hidden = false;
      $(safe ? 'dialog-cancel' : 'dialog-ok').focus();
    }
    function closeDialog(answer) {
      const d = dialogQueue.shift();
      if (!d) return;
      $('dialog').hidden = true;
      d.resolve(answer);
      if (dialogQueue.length) openDialog();
    }
    $('dialog-ok').addEventListener('click', () => closeDialog(true));
    $('dialog-cancel').addEventListener('click', () => closeDialog(false));
    doc.addEventListener('keydown', (event) => {
      if (!$('dialog').hidden && event.key === 'Escape') closeDialog(false);
    });

    // ---- Status refresh: at most one `status` call in flight ----
    // `status` runs on the shell's one dispatcher thread and can take seconds;
    // a tick that finds a call running is skipped, and refreshes that actions
    // ask for meanwhile are served by one more call once it ends.

    let statusRunning = false;
    let refreshAgain = false;
    let waiting = [];
    let lastStatusError = null;
    // Install events that arrive while a `status` call is out. The shell sends
    // an engine's event as its slot changes, before any later `status` can read
    // that state, so such an event is never older than the answer's slot: it
    // wins, or a slow answer would put an install's progress back a step.
    let eventsDuringStatus = {};

    function refresh() {
      return new Promise((resolve) => {
        waiting.push(resolve);
        if (statusRunning) refreshAgain = true;
        else runStatus();
      });
    }

    async function runStatus() {
      const served = waiting;
      waiting = [];
      statusRunning = true;
      eventsDuringStatus = {};
      try {
        const answer = await invoke('status');
        status = answer && typeof answer === 'object' ? Object.assign(answer, eventsDuringStatus) : answer;
        lastStatusError = null;
        applyStatus();
      } catch (e) {
        // Said once, not on every tick.
        if (reason(e) !== lastStatusError) {
          lastStatusError = reason(e);
          tell(lastStatusError);
        }
      } finally {
        statusRunning = false;
        for (const resolve of served) resolve();
        if (refreshAgain) {
          refreshAgain = false;
          runStatus();
        }
      }
    }

    function tick() {
      if (doc.visibilityState === 'hidden' || statusRunning) return;
      runStatus();
    }

    // Turns each busy step's spinner a quarter, once a second, while anyone
    // can see it; see --spin-turn in style.css for why not a CSS animation.
    let spinTurn = 0;
    function turnSpinners() {
      const busy = doc.querySelectorAll('.step.busy');
      if (doc.visibilityState === 'hidden' || busy.length === 0) return;
      spinTurn = (spinTurn + 90) % 360;
      for (const li of busy) li.style.setProperty('--spin-turn', `${spinTurn}deg`);
    }

    function applyStatus() {
      const services = status.services || {};
      $('lan-box').checked = !!services.lan;
      $('login-box').checked = !!status.loginItem;
      drawLead(status.menu);
      drawMac();
      drawServices();
      for (const eng of ENGINES) drawEngine(eng);
    }

    function drawLead(place) {
      setText($('lead-where'), leadWhere(place, trayLead));
    }

    // ---- 1. The computer ----

    // What the shell says of this machine, engine by engine: the speech
    // engine decides the step; the others that cannot run here are named.
    function drawMac() {
      const mac = status.mac || {};
      const line = macLine(mac);
      const speech = status.engine || {};
      const others = ENGINES.filter((e) => e.key !== 'engine' && !runsHere(e)).map((e) => e.name);
      const tail = others.length
        ? ` ${others.join(' and ')} cannot run on this computer, so ${others.length === 1 ? 'it is' : 'they are'} not offered below.`
        : '';
      if (!runsHere(ENGINES[0])) {
        show('mac', 'warn', [
          line,
          ` ${speech.whyNot || 'The speech engine cannot run on this computer.'} The services work all the same: use a cloud provider for transcription.`,
        ]);
      } else if (Number(mac.freeDiskGb) < 8 || Number(mac.memoryGb) < 8) {
        show('mac', 'warn', [line, ' The speech engine needs about 6 GB of disk space and 8 GB of memory.', tail]);
      } else {
        show('mac', 'pass', [line, ' This computer can run the speech engine.', tail]);
      }
    }

    // ---- 2. The services ----

    // The test's answer stays in its step while the services run as they did
    // when it was given (the refresh every few seconds would otherwise replace
    // it at once); a change of theirs, or a new test, ends it. Services that
    // are not running are told with their own sentence, which says more.
    let servicesAnswer = null;
    function servicesSignature() {
      const s = (status && status.services) || {};
      return JSON.stringify([!!s.on, s.port, !!s.lan, s.error || null]);
    }

    function portAdvice(port) {
      return port !== 8780 && port != null
        ? ` The web app looks at port 8780 first: in Harlowmere, Settings, Services, choose "This computer" and set the port to ${port}.`
        : '';
    }

    function drawServices() {
      const s = status.services || {};
      const kept = servicesAnswer && (servicesAnswer.sig === null || servicesAnswer.sig === servicesSignature());
      if (kept && s.on) {
        show('services', servicesAnswer.state, servicesAnswer.parts);
        return;
      }
      servicesAnswer = null;
      if (!s.on) {
        show('services', 'fail', [
          s.error || 'The services are not running.',
          ' Quit any older follow-along or helper scripts (follow.sh, token-helper.sh) and open Harlowmere Local again.',
        ]);
        return;
      }
      const parts = [
        'Running on ',
        { code: `http://127.0.0.1:${s.port}` },
        s.lan ? ', and phones on your network can reach it' : ' (this computer only)',
        '.',
      ];
      if (s.port !== 8780) parts.push(portAdvice(s.port));
      show('services', 'pass', parts);
    }

    async function getJson(path) {
      const res = await fetch(base() + path, { cache: 'no-store' });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return res.json();
    }

    function answerServices(state, parts, sig) {
      servicesAnswer = { state, parts, sig };
      show('services', state, parts);
    }

    async function testServices() {
      const at = base();
      answerServices('busy', 'Testing...', null);
      let state;
      let parts;
      try {
        const h = await getJson('/health');
        if (!h || h.ok !== true) throw new Error('it did not say it was ok');
        const g = (h.services && h.services.glossary) || {};
        state = 'pass';
        parts = [
          `Answering. Relay, helper and glossary (${num(g.terms)} terms) are on. Port ${h.port}, ${h.mode} mode.${portAdvice(h.port)}`,
        ];
      } catch (e) {
        state = 'fail';
        parts = [`The services did not answer at ${at} (${reason(e)}). Quit and open Harlowmere Local again.`];
      }
      answerServices(state, parts, servicesSignature());
    }

    async function setLan(on) {
      try {
        const answer = await invoke('set_lan', { on });
        if (answer && answer.ok === false) await tell(answer.error || 'The services could not restart.');
      } catch (e) {
        await tell(reason(e));
      }
      await refresh();
      // The restart gave the services a new relay (and maybe new addresses):
      // a follow address or code already on screen is made again, never left
      // pointing at the server that is gone.
      if (!$('phone-box').hidden) await phoneTest();
    }

    // ---- 3. Chrome ----

    const CHROME_TEXT = [
      'Harlowmere runs in Chrome or Edge. This opens its ',
      { b: 'Check my setup' },
      ' page, which tests the connection from the browser, where problems really show. If Chrome asks to allow access to devices on your network, allow it.',
    ];

    async function openCheckPage() {
      try {
        await invoke('open_in_browser', { path: 'check.html' });
        show(
          'chrome',
          'pass',
          'The check page was opened in your browser. If every line there is green, you are set.',
          'opened'
        );
      } catch (e) {
        show('chrome', 'fail', [reason(e)]);
      }
    }

    async function openHarlowmere() {
      try {
        await invoke('open_in_browser', { path: '' });
      } catch (e) {
        show('chrome', 'fail', [reason(e)]);
      }
    }

    // ---- 4 to 7. The engines ----

    const vozChoice = { voz: true, granite: true };

    function engineContext(eng) {
      const st = (status && status[eng.statusKey]) || {};
      const mac = (status && status.mac) || {};
      return {
        folder: st.folder || '?',
        port: st.port,
        dev: st.dev ? ' (a development copy)' : '',
        names: vozNames(st),
        memory: eng.memory ? eng.memory(mac) : '',
      };
    }

    function engineParts(li) {
      let extra = li.querySelector('.engine-extra');
      if (!extra) {
        extra = doc.createElement('div');
        extra.className = 'engine-extra';
        const buttons = doc.createElement('div');
        buttons.className = 'buttons';
        const result = doc.createElement('div');
        result.className = 'result';
        result.hidden = true;
        const log = doc.createElement('pre');
        log.className = 'log';
        log.hidden = true;
        extra.append(buttons, result, log);
        li.querySelector('.msg').after(extra);
      }
      return {
        buttons: extra.querySelector('.buttons'),
        result: extra.querySelector('.result'),
        log: extra.querySelector('.log'),
      };
    }

    function button(label, onClick) {
      const b = doc.createElement('button');
      b.type = 'button';
      b.textContent = label;
      b.addEventListener('click', onClick);
      return b;
    }

    function vozBoxes() {
      const wrap = doc.createElement('div');
      wrap.className = 'choices';
      for (const key of ['voz', 'granite']) {
        const label = doc.createElement('label');
        label.className = 'check';
        const box = doc.createElement('input');
        box.type = 'checkbox';
        box.checked = vozChoice[key];
        box.dataset.engine = key;
        box.addEventListener('change', () => {
          vozChoice[key] = box.checked;
        });
        label.append(box, ` ${MODEL_NAMES[key]}`);
        wrap.appendChild(label);
      }
      return wrap;
    }

    // The shell's word on whether the engine can run on this machine.
    function runsHere(eng) {
      const st = (status && status[eng.statusKey]) || {};
      return st.runsHere === true;
    }

    const cancelling = {};
    async function cancelInstall(eng) {
      cancelling[eng.key] = true;
      drawEngine(eng);
      try {
        await invoke('cancel_install', { engine: eng.key });
      } catch (e) {
        delete cancelling[eng.key];
        drawEngine(eng);
        await tell(reason(e));
      }
    }

    function drawEngine(eng) {
      const li = $(`s-${eng.key}`);
      const st = (status && status[eng.statusKey]) || {};
      const slot = (status && status[eng.slot]) || {};
      const c = engineContext(eng);
      const { buttons } = engineParts(li);
      const items = [];
      let bar = li.querySelector('.progress');

      if (slot.running) {
        if (!bar) {
          bar = doc.createElement('div');
          bar.className = 'progress';
          const track = doc.createElement('div');
          track.className = 'bar';
          const fill = doc.createElement('div');
          fill.className = 'fill';
          track.appendChild(fill);
          const line = doc.createElement('div');
          line.className = 'progress-line';
          bar.append(track, line);
          li.querySelector('.msg').after(bar);
        }
        const fill = bar.querySelector('.fill');
        const width = `${progressPercent(slot, eng.steps)}%`;
        if (fill.style.width !== width) fill.style.width = width;
        const of = Number(slot.of) > 0 ? slot.of : eng.steps;
        setText(bar.querySelector('.progress-line'), `Step ${slot.index || 0} of ${of}: ${slot.message || ''}`);
        show(eng.key, 'busy', [eng.t.installing(c)]);
        const stop = button(cancelling[eng.key] ? 'Cancelling...' : 'Cancel', () => cancelInstall(eng));
        stop.disabled = !!cancelling[eng.key];
        setChildren(buttons, [stop]);
        return;
      }
      if (bar) bar.remove();
      delete cancelling[eng.key];

      if (!runsHere(eng)) {
        // Nothing to do here, and nothing offered: informative, not a warning.
        show(eng.key, '', [st.whyNot || `${eng.name} cannot run on this computer.`, eng.t.notHere || ''], 'not here');
      } else if (slot.error) {
        show(eng.key, 'fail', [`The install stopped: ${slot.error}`]);
        if (eng.key === 'voz') items.push(vozBoxes());
        items.push(button('Try again', () => install(eng)));
      } else if (!st.installed) {
        if (st.listening) {
          show(eng.key, 'warn', [eng.t.byHand(c)]);
          if (eng.installOnHand) items.push(button(eng.installLabel, () => install(eng)));
        } else {
          // Every engine is optional: one not installed yet is no fault.
          show(eng.key, '', [eng.t.notInstalled(c)], 'optional');
          if (eng.key === 'voz') items.push(vozBoxes());
          items.push(button(eng.installLabel, () => install(eng)));
        }
      } else {
        const running = st.run === 'ready' || st.run === 'starting';
        const outcome = testOutcome(eng, st);
        if (outcome) show(eng.key, outcome.state, outcome.parts);
        else if (st.run === 'ready') show(eng.key, c.memory ? 'warn' : 'pass', [eng.t.ready(c)]);
        else if (st.run === 'starting') show(eng.key, 'busy', [eng.t.starting(c)]);
        else if (st.listening) show(eng.key, 'pass', [eng.t.elsewhere(c)]);
        else show(eng.key, 'warn', [eng.t.stopped(c)]);

        if (!running && !st.listening) items.push(button('Start', () => act(eng.cmd.start)));
        if (running) items.push(button('Stop', () => act(eng.cmd.stop)));
        if (eng.key === 'voz') {
          const installed = (Array.isArray(st.engines) ? st.engines : []).filter((e) => MODEL_NAMES[e]);
          for (const model of installed) {
            const label = installed.length === 1 ? 'Test it with a spoken sentence' : `Test ${MODEL_NAMES[model]}`;
            items.push(button(label, () => selftest(eng, model)));
          }
          if (!st.dev) {
            for (const model of ['voz', 'granite']) {
              if (!installed.includes(model)) {
                items.push(button(`Add ${MODEL_NAMES[model]}`, () => addModel(eng, model)));
              }
            }
          }
        } else {
          items.push(button('Test it with a spoken sentence', () => selftest(eng)));
        }
        items.push(button('Show the log', () => showLog(eng)));
        if (!st.dev) {
          items.push(button('Show the folder', () => act(eng.cmdReveal, {}, false)));
          items.push(button('Remove it', () => remove(eng)));
        }
      }
      setChildren(buttons, items);
    }

    // A self-test's outcome stays in its step across the refreshes that
    // follow it, until the engine's state changes (or it is removed or
    // reinstalled): otherwise the refresh after every test would wipe it at once.
    const outcomes = {};
    function testOutcome(eng, st) {
      const o = outcomes[eng.key];
      if (!o) return null;
      if (o.running) return o;
      const sig = `${st.run}/${st.listening}`;
      if (o.sig === null) o.sig = sig;
      if (o.sig === sig) return o;
      delete outcomes[eng.key];
      return null;
    }
    function setOutcome(eng, state, parts, running = false) {
      outcomes[eng.key] = { state, parts, running, sig: null };
      show(eng.key, state, parts);
    }

    // A command whose refusal is told in the dialog, then the status refreshed.
    async function act(command, args = {}, refreshAfter = true) {
      try {
        await invoke(command, args);
      } catch (e) {
        await tell(reason(e));
      }
      if (refreshAfter) await refresh();
    }

    async function install(eng, models) {
      const args = {};
      if (eng.key === 'voz') {
        const chosen = models || ['voz', 'granite'].filter((m) => vozChoice[m]);
        if (!chosen.length) {
          await tell('Choose Vaz + Iru, Granite, or both.');
          return;
        }
        args.engines = chosen;
      }
      delete outcomes[eng.key];
      if (eng.memory) {
        const memory = eng.memory((status && status.mac) || {});
        if (memory && !(await ask(eng.anyway + memory, { ok: 'Install it' }))) return;
      }
      await act(eng.cmd.install, args);
    }

    async function addModel(eng, model) {
      const download =
        model === 'voz' ? 'about 450 MB' : 'about 320 MB. Granite reports nothing to anyone';
      const yes = await ask(`Add ${MODEL_NAMES[model]}? It downloads ${download}.`, { ok: 'Add it' });
      if (yes) await install(eng, [model]);
    }

    async function remove(eng) {
      const yes = await ask(eng.t.removeQuestion(engineContext(eng)), { ok: 'Remove it', destructive: true });
      if (!yes) return;
      delete outcomes[eng.key];
      try {
        await invoke(eng.cmdRemove);
      } catch (e) {
        await tell(reason(e));
      }
      engineParts($(`s-${eng.key}`)).result.hidden = true;
      await refresh();
    }

    async function showLog(eng) {
      const { log } = engineParts($(`s-${eng.key}`));
      try {
        const lines = await invoke(eng.cmd.log);
        log.textContent = Array.isArray(lines) && lines.length ? lines.join('\n') : 'Nothing logged yet.';
        log.hidden = false;
        log.scrollTop = log.scrollHeight;
      } catch (e) {
        await tell(reason(e));
      }
    }

    async function selftest(eng, model) {
      const c = { ...engineContext(eng), name: model ? MODEL_NAMES[model] : '' };
      const { result } = engineParts($(`s-${eng.key}`));
      result.hidden = false;
      result.replaceChildren(rich(eng.t.waiting(c)));
      setOutcome(eng, 'busy', [eng.t.waiting(c)], true);
      try {
        const r = await invoke(eng.selftest, model ? { engine: model } : {});
        const text = r && typeof r.text === 'string' ? r.text : '';
        const heard = { ...c, text };
        if (r && r.ok) {
          const parts = [eng.t.heard(c), { b: text }];
          const withSpeakers = eng.speakers && (eng.key !== 'voz' || model === 'voz');
          if (withSpeakers) {
            const speakers = Array.isArray(r.speakers) && r.speakers.length ? r.speakers.join(', ') : 'none labelled';
            parts.push({ br: true }, `Speakers: ${speakers}`);
          }
          parts.push({ br: true }, `Took ${secs(r.seconds)} s.`);
          result.replaceChildren(rich(parts));
          setOutcome(eng, 'pass', [eng.t.working(heard)]);
        } else {
          const error = r && r.error;
          result.replaceChildren(rich([eng.t.didNot(c), error ? error : `it heard "${text}"`]));
          setOutcome(eng, 'fail', [
            eng.t.failed(c),
            error ? `${error} ` : `It heard "${text}". `,
            'Show the log for details.',
          ]);
        }
      } catch (e) {
        result.replaceChildren(rich([eng.t.didNot(c), reason(e)]));
        setOutcome(eng, 'fail', [eng.t.failed(c), `${reason(e)} `, 'Show the log for details.']);
      }
      await refresh();
    }

    function secs(value) {
      return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(1) : '?';
    }

    function onInstallEvent(eng, payload) {
      if (!status) status = {};
      status[eng.slot] = payload || {};
      if (statusRunning) eventsDuringStatus[eng.slot] = status[eng.slot];
      if (payload && payload.running) drawEngine(eng);
      else refresh();
    }

    // ---- 8. Other engines ----

    async function probeOthers() {
      try {
        const r = (await invoke('probe_others')) || {};
        show('others', r.qwen || r.wlk ? 'pass' : 'warn', [
          r.qwen
            ? 'Qwen3-ASR: answering on port 8790 (files only; choose it in Settings, Transcriber).'
            : 'Qwen3-ASR: not running. Files only. Install mlx-qwen3-asr with pip, then run local-engine/qwen-spike/run.sh.',
          { br: true },
          ...(r.wlk
            ? ['WhisperLiveKit: answering on port 8000 (live; choose it in Settings, Transcriber).']
            : ['WhisperLiveKit: not running. Install it with pip, then run ', { code: 'wlk --pcm-input' }, '.']),
        ]);
      } catch (e) {
        show('others', 'fail', [`The check did not run: ${reason(e)}`]);
      }
    }

    // ---- 9. Phones ----

    let phoneRun = 0; // bumps with each test, so an older poll ends itself
    let viewersRunning = false;

    function stopPhonePoll() {
      phoneRun++;
    }

    function setPhoneButtons(extra) {
      const items = [$('phone-test')];
      if (extra) items.push(extra);
      $('phone-buttons').replaceChildren(...items);
    }

    async function phoneTest() {
      stopPhonePoll();
      const run = phoneRun;
      show('phones', 'busy', 'Testing...');
      setPhoneButtons(null);
      const lan = !!(status && status.services && status.services.lan);
      if (!lan) {
        $('phone-box').hidden = true;
        show('phones', 'warn', [
          'Phones cannot reach the app yet: it is only answering this computer. Turn on sharing on your network, then the address and code will work from a phone.',
        ]);
        setPhoneButtons(
          button('Turn on sharing on my network', async () => {
            await setLan(true);
            await phoneTest();
          })
        );
        return;
      }
      let r;
      try {
        r = (await invoke('phone_test')) || {};
      } catch (e) {
        if (run === phoneRun) show('phones', 'fail', [reason(e)]);
        return;
      }
      if (run !== phoneRun) return;
      const url = Array.isArray(r.urls) && r.urls.length ? r.urls[0] : `${base()}/follow/${r.room}`;
      if (loopback(url)) {
        // Only this computer can open such an address: a code of it would
        // send a phone nowhere.
        $('phone-box').hidden = true;
        show('phones', 'warn', [
          'No network address was found for this computer, so no phone can open the test address. Check that this computer is connected to your network (Wi-Fi or a cable) and has an address on it, then send a test caption again.',
        ]);
        return;
      }
      $('phone-url').textContent = url;
      $('phone-qr').src = qrDataUrl(url);
      $('phone-count').textContent = 'No phone connected yet.';
      $('phone-box').hidden = false;
      show(
        'phones',
        'busy',
        r.directLink
          ? `Waiting for a phone to open the address... ${new URL(url).hostname} is this computer's address on a direct link, with no way out to other networks: the phone must be connected to that same link (the same cable or Wi-Fi).`
          : 'Waiting for a phone to open the address... (the phone must be on the same Wi-Fi as this computer)',
        'waiting'
      );
      pollViewers(run);
    }

    function pollViewers(run) {
      const timer = win.setInterval(async () => {
        if (run !== phoneRun) {
          win.clearInterval(timer);
          return;
        }
        // A phone that comes while the panel is closed is counted once it is shown again.
        if (viewersRunning || doc.visibilityState === 'hidden') return;
        viewersRunning = true;
        let n;
        try {
          n = Number(await invoke('phone_viewers')) || 0;
        } catch (e) {
          n = null;
        } finally {
          viewersRunning = false;
        }
        if (run !== phoneRun || n === null) return;
        // Written only when it changes: a page that is written to is drawn again.
        const count = n > 0 ? plural(n, ' phone connected.', ' phones connected.') : 'No phone connected yet.';
        if ($('phone-count').textContent !== count) $('phone-count').textContent = count;
        if (n > 0) {
          win.clearInterval(timer);
          stopPhonePoll();
          show('phones', 'pass', [
            plural(n, ' phone', ' phones') + ' connected and the test caption was sent. Following along works.',
          ]);
        }
      }, PHONE_POLL_MS);
    }

    function loopback(url) {
      let host;
      try {
        host = new URL(url).hostname;
      } catch (e) {
        return true;
      }
      return host === 'localhost' || host === '[::1]' || host === '0.0.0.0' || /^127\./.test(host);
    }

    function qrDataUrl(text) {
      const qr = win.qrcode(0, 'M');
      qr.addData(text);
      qr.make();
      return qr.createDataURL(5, 4);
    }

    // ---- 10. Summaries ----

    async function checkOllama() {
      try {
        const r = (await invoke('ollama_check')) || {};
        const models = Array.isArray(r.models) ? r.models : [];
        if (!r.ok) {
          show('ollama', 'warn', [
            'Ollama did not answer. Install it from the Ollama web site, then run ',
            { code: 'ollama pull gemma3' },
            '; or choose OpenAI or Gemini for summaries in Harlowmere, Settings, Summary.',
          ]);
        } else if (!models.length) {
          show('ollama', 'warn', ['Ollama is running but has no models. Run ', { code: 'ollama pull gemma3' }, '.']);
        } else {
          show('ollama', 'pass', [
            `Ollama is running with ${plural(models.length, ' model', ' models')}: ${models.slice(0, 5).join(', ')}.`,
          ]);
        }
      } catch (e) {
        await tell(reason(e));
      }
    }

    // ---- 11. AssemblyAI ----

    async function checkAssembly() {
      try {
        const h = await getJson('/health');
        if (h && h.features && h.features.assemblyai_token === true) {
          show('assembly', 'pass', [
            'The helper is ready. Add your AssemblyAI key in Harlowmere, Settings, Transcriber, and live AssemblyAI will work.',
          ]);
        } else {
          show('assembly', 'warn', ['The services answer, but without the AssemblyAI helper.']);
        }
      } catch (e) {
        show('assembly', 'fail', [`The helper did not answer (${reason(e)}).`]);
      }
    }

    // ---- 12. Assistants ----

    async function copyAssistant(kind) {
      $('claude-copy').hidden = true;
      let info;
      try {
        info = (await invoke('mcp_info')) || {};
      } catch (e) {
        await tell(reason(e));
        return;
      }
      if (!info.path) {
        show('claude', 'warn', [
          'The assistant connector is not part of this build of the app.',
          { br: true },
          'Build it with ',
          { code: 'scripts/build build' },
          ', which puts harlowmere-mcp beside harlowmere.',
        ]);
        return;
      }
      const folder = $('claude-folder').value.trim();
      if (!folder) {
        show('claude', 'warn', [
          'Type the folder your recordings are saved in first (the one you chose in Harlowmere, Settings, Saving).',
        ]);
        $('claude-folder').focus();
        return;
      }
      const desktop = kind === 'desktop';
      const text = desktop ? desktopConfig(info.path, folder) : claudeCommand(info.path, folder);
      const then = desktop
        ? 'Open Claude Desktop, Settings, Developer, Edit config, and merge this into the file; then restart Claude Desktop.'
        : 'Paste it into Terminal.';
      try {
        await win.navigator.clipboard.writeText(text);
        show('claude', 'pass', [`Copied. ${then}`]);
      } catch (e) {
        const box = $('claude-copy-text');
        box.value = text;
        $('claude-copy').hidden = false;
        box.focus();
        box.select();
        show('claude', 'warn', [`Copy the text below yourself. ${then}`]);
      }
    }

    // ---- 13. Glossary ----

    async function testGlossary() {
      try {
        const g = await getJson('/abbr/');
        const terms = Array.isArray(g.terms) ? g.terms : [];
        if (g.error) {
          show('glossary', 'warn', [`${g.error} The last good terms keep working.`]);
        } else if (terms.length) {
          show('glossary', 'pass', [
            `${terms.length} terms: ${terms.slice(0, 6).join(', ')}${terms.length > 6 ? '...' : ''}.`,
          ]);
        } else {
          show('glossary', 'warn', ['The glossary file is empty.']);
        }
      } catch (e) {
        show('glossary', 'fail', [`The glossary did not answer (${reason(e)}).`]);
      }
    }

    // ---- 14. Finish ----

    async function setLoginItem(box) {
      const on = box.checked;
      try {
        await invoke('set_login_item', { on });
      } catch (e) {
        box.checked = !on;
        await tell(reason(e));
      }
    }

    async function copyReport() {
      const b = $('report-copy');
      const text = reportText([...records.values()], status, new Date());
      try {
        await win.navigator.clipboard.writeText(text);
        b.textContent = 'Copied';
      } catch (e) {
        b.textContent = 'Not allowed';
      }
      win.setTimeout(() => {
        b.textContent = 'Copy a report';
      }, 2000);
    }

    // ---- Wiring ----

    $('services-test').addEventListener('click', testServices);
    $('lan-box').addEventListener('change', () => setLan($('lan-box').checked));
    $('chrome-check').addEventListener('click', openCheckPage);
    $('chrome-open').addEventListener('click', openHarlowmere);
    $('others-probe').addEventListener('click', probeOthers);
    $('phone-test').addEventListener('click', phoneTest);
    $('ollama-check').addEventListener('click', checkOllama);
    $('assembly-check').addEventListener('click', checkAssembly);
    $('claude-desktop').addEventListener('click', () => copyAssistant('desktop'));
    $('claude-code').addEventListener('click', () => copyAssistant('code'));
    $('glossary-show').addEventListener('click', () => act('reveal_glossary', {}, false));
    $('glossary-test').addEventListener('click', testGlossary);
    $('login-box').addEventListener('change', () => setLoginItem($('login-box')));
    $('report-copy').addEventListener('click', copyReport);
    $('done').addEventListener('click', () => {
      if (shell) shell.window.hide().catch((e) => tell(reason(e)));
    });

    // Starting badges, in this order, so their report lines come first.
    show('chrome', '', CHROME_TEXT, 'manual');
    show('phones', '', 'Send a test caption, then open the address or scan the code with a phone on the same network.', 'test');
    show('others', '', 'Engines you install and run yourself: this looks whether they answer on their usual ports.', 'optional');
    show('ollama', '', 'Summaries can use Ollama, a local model server, so the transcript stays on this computer.', 'optional');
    show('assembly', '', [
      'Live AssemblyAI needs the services\u2019 small helper that fetches short-lived tokens. Nothing is entered here: your keys stay in Harlowmere\u2019s own settings.',
    ], 'optional');
    show('claude', '', [
      'Lets an AI assistant search your saved meeting transcripts. The link is read-only and runs on this computer; it never reads private notes, actions or pictures. What the assistant asks for is sent to that assistant.',
    ], 'optional');
    show('glossary', '', 'Your company\u2019s terms and abbreviations, explained on a click in the transcript.', 'optional');
    show('finish', '', 'When the steps above look right, you are done. Copy a report if you need help.', '');

    if (shell) {
      shell.listen('menu-place', (payload) => drawLead(payload && payload.place)).catch((e) => tell(reason(e)));
      for (const eng of ENGINES) {
        shell.listen(eng.event, (payload) => onInstallEvent(eng, payload)).catch((e) => tell(reason(e)));
      }
    }
    refresh().then(testServices);
    win.setInterval(tick, REFRESH_MS);
    win.setInterval(turnSpinners, 1000);
    const markHidden = () => doc.documentElement.classList.toggle('page-hidden', doc.visibilityState === 'hidden');
    markHidden();
    doc.addEventListener('visibilitychange', markHidden);
  }

  return {
    shellQuote,
    claudeCommand,
    desktopConfig,
    osName,
    macLine,
    progressPercent,
    leadWhere,
    reportText,
    ENGINES,
    start,
  };
})();

if (typeof document !== 'undefined' && document.getElementById('s-mac')) Panel.start(document, window);
if (typeof module !== 'undefined') module.exports = Panel;
