'use strict';

// The setup panel's one status source: the shell's `status` answer, asked
// for on a timer and after actions, with the install events laid over it.
// Each answer is handed to `draw`; a refusal is told once, not on every tick.
const PanelStatus = (() => {
  const DEFAULT_BASE = 'http://127.0.0.1:8780';

  // `invoke(command)`, `tell(sentence)`, `reason(error)`, `draw()`.
  function create(doc, { invoke, tell, reason, draw }) {
    let status = null;

    // At most one `status` call in flight: it runs on the shell's one
    // dispatcher thread and can take seconds; a tick that finds a call
    // running is skipped, and refreshes that actions ask for meanwhile are
    // served by one more call once it ends.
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
        draw();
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

    // An install event: the engine's slot as the shell has it now.
    function setSlot(slot, payload) {
      if (!status) status = {};
      status[slot] = payload || {};
      if (statusRunning) eventsDuringStatus[slot] = status[slot];
    }

    return {
      current: () => status,
      // One part of the status, or an empty one when there is none yet.
      part: (key) => (status && status[key]) || {},
      base: () => (status && status.services && status.services.base) || DEFAULT_BASE,
      refresh,
      tick,
      setSlot,
    };
  }

  return Object.freeze({ create });
})();

window.PanelStatus = PanelStatus;
