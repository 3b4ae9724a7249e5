'use strict';

// The setup panel: 14 steps, each drawn from the shell's commands, the
// install events and two routes of the local services. This script puts the
// page together: one status source, the steps (the panel-*.js scripts,
// loaded before it) as small objects over it, and the timers.
const Panel = (() => {
  const REFRESH_MS = 4000;
  const NO_SHELL = 'This page works only inside Harlowmere Local. Open it from the tray icon.';
  const { ENGINES } = PanelEngines;

  // What every step is given: the page, the shell's commands, the view, the
  // dialog and the one status source.
  function panelOf(doc, win) {
    const shell = win.hmShell || null;
    const view = PanelView.create(doc);
    const { ask, tell } = PanelDialog.create(doc);
    const reason = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));
    function invoke(command, args) {
      if (!shell) return Promise.reject(NO_SHELL);
      return shell.invoke(command, args || {});
    }
    const panel = { doc, win, shell, view, ask, tell, reason, invoke };
    panel.source = PanelStatus.create(doc, { invoke, tell, reason, draw: () => panel.draw() });
    panel.getJson = async (path) => {
      const res = await fetch(panel.source.base() + path, { cache: 'no-store' });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return res.json();
    };
    // A command whose refusal is told in the dialog, then the status refreshed.
    panel.act = async (command, args = {}, refreshAfter = true) => {
      try {
        await invoke(command, args);
      } catch (e) {
        await tell(reason(e));
      }
      if (refreshAfter) await panel.source.refresh();
    };
    return panel;
  }

  // Turns each busy step's spinner a quarter, once a second, while anyone
  // can see it; see --spin-turn in style.css for why not a CSS animation.
  function spinner(doc) {
    let spinTurn = 0;
    return () => {
      const busy = doc.querySelectorAll('.step.busy');
      if (doc.visibilityState === 'hidden' || busy.length === 0) return;
      spinTurn = (spinTurn + 90) % 360;
      for (const li of busy) li.style.setProperty('--spin-turn', `${spinTurn}deg`);
    };
  }

  function start(doc, win) {
    const panel = panelOf(doc, win);
    const { view, source, shell, tell, reason } = panel;
    // The page's own sentence for the tray, whatever its words.
    const trayLead = view.$('lead-where').textContent.replace(/\s+/g, ' ').trim();
    const drawLead = (place) => view.setText(view.$('lead-where'), PanelText.leadWhere(place, trayLead));

    const steps = {};
    steps.computer = PanelFirstSteps.computer(panel);
    steps.services = PanelFirstSteps.services(panel, steps);
    steps.chrome = PanelFirstSteps.chrome(panel);
    steps.engines = ENGINES.map((eng) => PanelEngineSteps.create(panel, eng));
    steps.others = PanelChecks.others(panel);
    steps.phones = PanelPhones.create(panel, steps);
    steps.ollama = PanelChecks.ollama(panel);
    steps.assembly = PanelChecks.assembly(panel);
    steps.assistants = PanelChecks.assistants(panel);
    steps.glossary = PanelChecks.glossary(panel);
    steps.finish = PanelChecks.finish(panel);

    // Each status is drawn by the steps it speaks of, in the page's order.
    panel.draw = () => {
      steps.finish.draw();
      drawLead(source.current().menu);
      steps.computer.draw();
      steps.services.draw();
      for (const step of steps.engines) step.draw();
    };

    // Starting badges, in this order, so their report lines come first.
    for (const step of ['chrome', 'phones', 'others', 'ollama', 'assembly', 'assistants', 'glossary', 'finish']) {
      steps[step].start();
    }

    if (shell) {
      shell.listen('menu-place', (payload) => drawLead(payload && payload.place)).catch((e) => tell(reason(e)));
      for (const step of steps.engines) {
        shell.listen(step.event, (payload) => step.onInstallEvent(payload)).catch((e) => tell(reason(e)));
      }
    }
    source.refresh().then(steps.services.test);
    win.setInterval(source.tick, REFRESH_MS);
    win.setInterval(spinner(doc), 1000);
    const markHidden = () => doc.documentElement.classList.toggle('page-hidden', doc.visibilityState === 'hidden');
    markHidden();
    doc.addEventListener('visibilitychange', markHidden);
  }

  return Object.freeze({ start });
})();

if (typeof document !== 'undefined' && document.getElementById('s-mac')) Panel.start(document, window);
