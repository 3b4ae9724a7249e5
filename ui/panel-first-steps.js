'use strict';

// The setup panel's first three steps: 1. the computer, 2. the services
// (their test and whether phones on the network may reach them) and
// 3. Chrome, where the web app runs.
const PanelFirstSteps = (() => {
  const { macLine, num } = PanelText;
  const { ENGINES, runsHere } = PanelEngines;

  const CHROME_TEXT = [
    'Harlowmere runs in Chrome or Edge. This opens its ',
    { b: 'Check my setup' },
    ' page, which tests the connection from the browser, where problems really show. If Chrome asks to allow access to devices on your network, allow it.',
  ];

  // ---- 1. The computer ----

  // What the shell says of this machine, engine by engine: the speech
  // engine decides the step; the others that cannot run here are named.
  function computer({ view, source }) {
    function draw() {
      const status = source.current();
      const mac = status.mac || {};
      const line = macLine(mac);
      const speech = status.engine || {};
      const others = ENGINES.filter((e) => e.key !== 'engine' && !runsHere(e, status)).map((e) => e.name);
      const steps = others.length === 1 ? 'its step below says' : 'their steps below say';
      const tail = others.length
        ? ` ${others.join(' and ')} cannot run on this computer: ${steps} why, with nothing to install.`
        : '';
      if (!runsHere(ENGINES[0], status)) {
        view.show('mac', 'warn', [
          line,
          ` ${speech.whyNot || 'The speech engine cannot run on this computer.'} The services work all the same: use a cloud provider for transcription.`,
        ]);
      } else if (Number(mac.freeDiskGb) < 10 || Number(mac.memoryGb) < 8) {
        view.show('mac', 'warn', [line, ' The speech engine needs about 8.5 GB of disk space and 8 GB of memory.', tail]);
      } else {
        view.show('mac', 'pass', [line, ' This computer can run the speech engine.', tail]);
      }
    }

    return { draw };
  }

  // ---- 2. The services ----

  function portAdvice(port) {
    return port !== 8780 && port != null
      ? ` The web app looks at port 8780 first: in Harlowmere, Settings, Services, choose "This computer" and set the port to ${port}.`
      : '';
  }

  // `steps.phones`: the phones step, whose address is made again after a restart.
  function services({ view, source, invoke, tell, reason, getJson }, steps) {
    const { $ } = view;
    // The test's answer stays in its step while the services run as they did
    // when it was given (the refresh every few seconds would otherwise replace
    // it at once); a change of theirs, or a new test, ends it. Services that
    // are not running are told with their own sentence, which says more.
    let servicesAnswer = null;
    function servicesSignature() {
      const s = source.part('services');
      return JSON.stringify([!!s.on, s.port, !!s.lan, s.error || null]);
    }

    function draw() {
      const status = source.current();
      const s = status.services || {};
      $('lan-box').checked = !!s.lan;
      const kept = servicesAnswer && (servicesAnswer.sig === null || servicesAnswer.sig === servicesSignature());
      if (kept && s.on) {
        view.show('services', servicesAnswer.state, servicesAnswer.parts);
        return;
      }
      servicesAnswer = null;
      if (!s.on) {
        view.show('services', 'fail', [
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
      view.show('services', 'pass', parts);
    }

    function answerServices(state, parts, sig) {
      servicesAnswer = { state, parts, sig };
      view.show('services', state, parts);
    }

    async function test() {
      const at = source.base();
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
      await source.refresh();
      // The restart gave the services a new relay (and maybe new addresses):
      // a follow address or code already on screen is made again, never left
      // pointing at the server that is gone.
      if (!$('phone-box').hidden) await steps.phones.test();
    }

    $('services-test').addEventListener('click', test);
    $('lan-box').addEventListener('change', () => setLan($('lan-box').checked));

    return { draw, test, setLan };
  }

  // ---- 3. Chrome ----

  function chrome({ view, invoke, reason }) {
    async function openCheckPage() {
      try {
        await invoke('open_in_browser', { path: 'check.html' });
        view.show(
          'chrome',
          'pass',
          'The check page was opened in your browser. If every line there is green, you are set.',
          'opened'
        );
      } catch (e) {
        view.show('chrome', 'fail', [reason(e)]);
      }
    }

    async function openHarlowmere() {
      try {
        await invoke('open_in_browser', { path: '' });
      } catch (e) {
        view.show('chrome', 'fail', [reason(e)]);
      }
    }

    view.$('chrome-check').addEventListener('click', openCheckPage);
    view.$('chrome-open').addEventListener('click', openHarlowmere);

    // Its starting badge: the step is done in the browser.
    const start = () => view.show('chrome', '', CHROME_TEXT, 'manual');
    return { start };
  }

  return Object.freeze({ computer, services, chrome });
})();

window.PanelFirstSteps = PanelFirstSteps;
