'use strict';

// The setup panel's steps 4 to 7, one for each local engine of the table in
// panel-engines.js: install it (with its progress), start and stop it, test
// it with a spoken sentence, show its log and folder, remove it.
const PanelEngineSteps = (() => {
  const { progressPercent, secs, clockTime } = PanelText;
  // An install pressed here shows as working at least this long, so that an
  // attempt that ends at once (offline, say) is still seen to have been made.
  const MIN_WORKING_MS = 1500;
  const { MODEL_NAMES, vozNames, runsHere } = PanelEngines;

  // `who` ("Parakeet stopped by itself") and the engine's last line, if any.
  const endedSentence = (who, last) =>
    last ? `${who}: ${last}` : `${who} without saying why. Press Start to try again.`;

  // The message of an install slot that is being cancelled.
  const CANCELLING = 'Cancelling';
  const CANCELLING_SENTENCE =
    'Cancelling the install: its tools are being stopped. What was here before stays as it was, and the models downloaded so far are kept for the next install.';
  const removingSentence = (c) =>
    `Removing: deleting what was in ${c.folder}. This can take a minute; everything else works meanwhile.`;

  // The kinds of computer each recorded runtime is made for.
  const RUNTIME_COMPUTERS = { mlx: 'a Mac with Apple silicon', onnxruntime: 'Linux' };

  // What an install does to a copy in the folder made for another kind of
  // computer (the runtime its marker records), which does not count here.
  function otherCopy(runtime) {
    if (typeof runtime !== 'string' || !runtime) return '';
    const kind = Object.hasOwn(RUNTIME_COMPUTERS, runtime) ? ` (${RUNTIME_COMPUTERS[runtime]})` : '';
    return ` The folder holds a copy made for another kind of computer${kind}, which cannot run on this one; installing replaces it.`;
  }

  // One step: `eng` of the table, over the panel's view, dialog and status source.
  class EngineStep {
    constructor(panel, eng) {
      this.panel = panel;
      this.eng = eng;
      this.key = eng.key;
      this.event = eng.event;
      this.li = panel.view.$(`s-${eng.key}`);
      // The models the Vaz + Iru step installs, as its boxes are ticked.
      this.vozChoice = { voz: true, granite: true };
      // A self-test's outcome stays in its step across the refreshes that
      // follow it, until the engine's state changes (or it is removed or
      // reinstalled): otherwise the refresh after every test would wipe it at once.
      this.outcome = null;
      // Cancel was pressed and the install has not ended yet.
      this.cancelling = false;
      // The install pressed here and not yet over: when it was pressed, whether
      // it tried again after a failure, whether the shell has answered the
      // press, and whether it has been shown as working long enough.
      this.attempt = null;
      // When the failure now shown was tried again from here.
      this.triedAgainAt = null;
    }

    context() {
      const { source } = this.panel;
      const st = source.part(this.eng.statusKey);
      const mac = source.part('mac');
      return {
        folder: st.folder || '?',
        port: st.port,
        dev: st.dev ? ' (a development copy)' : '',
        names: vozNames(st),
        memory: this.eng.memory ? this.eng.memory(mac) : '',
        otherCopy: otherCopy(st.otherRuntime),
      };
    }

    parts() {
      const { doc } = this.panel;
      let extra = this.li.querySelector('.engine-extra');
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
        this.li.querySelector('.msg').after(extra);
      }
      return {
        buttons: extra.querySelector('.buttons'),
        result: extra.querySelector('.result'),
        log: extra.querySelector('.log'),
      };
    }

    vozBoxes() {
      const { doc } = this.panel;
      const wrap = doc.createElement('div');
      wrap.className = 'choices';
      for (const key of ['voz', 'granite']) {
        const label = doc.createElement('label');
        label.className = 'check';
        const box = doc.createElement('input');
        box.type = 'checkbox';
        box.checked = this.vozChoice[key];
        box.dataset.engine = key;
        box.addEventListener('change', () => {
          this.vozChoice[key] = box.checked;
        });
        label.append(box, ` ${MODEL_NAMES[key]}`);
        wrap.appendChild(label);
      }
      return wrap;
    }

    button(label, onClick) {
      return this.panel.view.button(label, onClick);
    }

    show(state, shown, badge) {
      this.panel.view.show(this.eng.key, state, shown, badge);
    }

    // The install's progress bar and line; true while an install runs.
    drawProgress(slot, c) {
      const { doc, view } = this.panel;
      const { eng } = this;
      let bar = this.li.querySelector('.progress');
      if (!slot.running) {
        if (bar) bar.remove();
        this.cancelling = false;
        return false;
      }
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
        this.li.querySelector('.msg').after(bar);
      }
      const fill = bar.querySelector('.fill');
      const width = `${progressPercent(slot, eng.steps)}%`;
      if (fill.style.width !== width) fill.style.width = width;
      const of = Number(slot.of) > 0 ? slot.of : eng.steps;
      view.setText(bar.querySelector('.progress-line'), `Step ${slot.index || 0} of ${of}: ${slot.message || ''}`);
      // The shell says so too, also to a panel opened after the press.
      const cancelling = this.cancelling || slot.message === CANCELLING;
      this.show('busy', [cancelling ? CANCELLING_SENTENCE : eng.t.installing(c)]);
      const stop = this.button(cancelling ? 'Cancelling...' : 'Cancel', () => this.cancelInstall());
      stop.disabled = cancelling;
      view.setChildren(this.parts().buttons, [stop]);
      return true;
    }

    // An install pressed here that has not started running yet, or has
    // already ended: working, until the shell has answered the press (a slot
    // read before that is the last install's) and the least time is up.
    drawAttempt(slot, c) {
      const attempt = this.attempt;
      if (!attempt) return false;
      if (!attempt.answered || !attempt.seen) {
        this.show('busy', [this.eng.t.installing(c)]);
        this.panel.view.setChildren(this.parts().buttons, []);
        return true;
      }
      this.attempt = null;
      this.triedAgainAt = attempt.again && slot.error ? attempt.at : null;
      return false;
    }

    async cancelInstall() {
      const { invoke, tell, reason } = this.panel;
      this.cancelling = true;
      this.draw();
      try {
        await invoke('cancel_install', { engine: this.eng.key });
      } catch (e) {
        this.cancelling = false;
        this.draw();
        await tell(reason(e));
      }
    }

    // An engine not installed: why, and what may be done.
    drawAbsent(st, c, items) {
      const { eng } = this;
      if (st.listening) {
        this.show('warn', [eng.t.byHand(c), eng.installOnHand ? c.otherCopy : '']);
        if (eng.installOnHand) items.push(this.button(eng.installLabel, () => this.install()));
      } else if (typeof st.removeError === 'string') {
        // The last removal left part of the folder: said until one succeeds.
        this.show('warn', [eng.t.notInstalled(c), ` ${st.removeError}`]);
        if (eng.key === 'voz') items.push(this.vozBoxes());
        items.push(this.button(eng.installLabel, () => this.install()));
      } else {
        // Every engine is optional: one not installed yet is no fault.
        this.show('', [eng.t.notInstalled(c), c.otherCopy], 'optional');
        if (eng.key === 'voz') items.push(this.vozBoxes());
        items.push(this.button(eng.installLabel, () => this.install()));
      }
    }

    // An installed engine: its state, or the last test's outcome, and its buttons.
    drawInstalled(st, c, items) {
      const { eng } = this;
      const { act } = this.panel;
      const running = st.run === 'ready' || st.run === 'starting';
      const kept = this.keptOutcome(st);
      if (kept) this.show(kept.state, kept.parts);
      else if (st.run === 'ready') this.show(c.memory ? 'warn' : 'pass', [eng.t.ready(c)]);
      else if (st.run === 'starting') this.show('busy', [eng.t.starting(c)]);
      else if (st.listening) this.show('pass', [eng.t.elsewhere(c)]);
      // The shell gives an engine's last line only when it ended by itself:
      // its own sentence says what went wrong and what to do.
      else if (typeof st.last === 'string') this.show('fail', [endedSentence(eng.t.ended(c), st.last)]);
      else this.show('warn', [eng.t.stopped(c)]);

      if (!running && !st.listening) items.push(this.button('Start', () => act(eng.cmd.start)));
      if (running) items.push(this.button('Stop', () => act(eng.cmd.stop)));
      if (eng.key === 'voz') {
        const installed = (Array.isArray(st.engines) ? st.engines : []).filter((e) => MODEL_NAMES[e]);
        for (const model of installed) {
          const label = installed.length === 1 ? 'Test it with a spoken sentence' : `Test ${MODEL_NAMES[model]}`;
          items.push(this.button(label, () => this.selftest(model)));
        }
        if (!st.dev) {
          for (const model of ['voz', 'granite']) {
            if (!installed.includes(model)) {
              items.push(this.button(`Add ${MODEL_NAMES[model]}`, () => this.addModel(model)));
            }
          }
        }
      } else {
        items.push(this.button('Test it with a spoken sentence', () => this.selftest()));
      }
      items.push(this.button('Show the log', () => this.showLog()));
      if (!st.dev) {
        items.push(this.button('Show the folder', () => act(eng.cmdReveal, {}, false)));
        items.push(this.button('Remove it', () => this.remove()));
      }
    }

    draw() {
      const { source, view } = this.panel;
      const st = source.part(this.eng.statusKey);
      const slot = source.part(this.eng.slot);
      const c = this.context();
      const { buttons } = this.parts();
      const items = [];
      const here = runsHere(this.eng, source.current());
      // Words of the heading that are true only where the engine runs.
      for (const part of this.li.querySelectorAll('[data-where-it-runs]')) part.hidden = !here;
      if (this.drawProgress(slot, c)) return;
      if (this.drawAttempt(slot, c)) return;
      if (st.removing) {
        // The folder is gone from its place; only the deleting goes on.
        this.show('busy', [removingSentence(c)]);
        view.setChildren(buttons, []);
        return;
      }
      if (!slot.error) this.triedAgainAt = null;
      if (!here) {
        // Nothing to do here, and nothing offered: informative, not a warning.
        const why = st.whyNot || `${this.eng.name} cannot run on this computer.`;
        this.show('', [why, this.eng.t.notHere || ''], 'not here');
      } else if (slot.error) {
        const tried = this.triedAgainAt ? ` Tried again at ${clockTime(this.triedAgainAt)}.` : '';
        this.show('fail', [`The install stopped: ${slot.error}${tried}`]);
        if (this.eng.key === 'voz') items.push(this.vozBoxes());
        items.push(this.button('Try again', () => this.install()));
      } else if (!st.installed) {
        this.drawAbsent(st, c, items);
      } else {
        this.drawInstalled(st, c, items);
      }
      view.setChildren(buttons, items);
    }

    keptOutcome(st) {
      const o = this.outcome;
      if (!o) return null;
      if (o.running) return o;
      const sig = `${st.run}/${st.listening}`;
      if (o.sig === null) o.sig = sig;
      if (o.sig === sig) return o;
      this.outcome = null;
      return null;
    }

    setOutcome(state, shown, running = false) {
      this.outcome = { state, parts: shown, running, sig: null };
      this.show(state, shown);
    }

    async install(models) {
      const { eng } = this;
      const { tell, ask, invoke, reason, source, win } = this.panel;
      const args = {};
      if (eng.key === 'voz') {
        const chosen = models || ['voz', 'granite'].filter((m) => this.vozChoice[m]);
        if (!chosen.length) {
          await tell('Choose Vaz + Iru, Granite, or both.');
          return;
        }
        args.engines = chosen;
      }
      this.outcome = null;
      if (eng.memory) {
        const memory = eng.memory(source.part('mac'));
        if (memory && !(await ask(eng.anyway + memory, { ok: 'Install it' }))) return;
      }
      const attempt = { at: new Date(), again: Boolean(source.part(eng.slot).error), answered: false, seen: false };
      this.attempt = attempt;
      this.draw();
      win.setTimeout(() => {
        attempt.seen = true;
        if (this.attempt === attempt) this.draw();
      }, MIN_WORKING_MS);
      try {
        await invoke(eng.cmd.install, args);
      } catch (e) {
        // Refused: nothing was tried.
        if (this.attempt === attempt) this.attempt = null;
        this.draw();
        await tell(reason(e));
      }
      attempt.answered = true;
      await source.refresh();
    }

    async addModel(model) {
      const download =
        model === 'voz' ? 'about 450 MB' : 'about 320 MB. Granite reports nothing to anyone';
      const yes = await this.panel.ask(`Add ${MODEL_NAMES[model]}? It downloads ${download}.`, { ok: 'Add it' });
      if (yes) await this.install([model]);
    }

    async remove() {
      const { ask, invoke, tell, reason, source } = this.panel;
      const yes = await ask(this.eng.t.removeQuestion(this.context()), { ok: 'Remove it', destructive: true });
      if (!yes) return;
      this.outcome = null;
      try {
        await invoke(this.eng.cmdRemove);
      } catch (e) {
        await tell(reason(e));
      }
      this.parts().result.hidden = true;
      await source.refresh();
    }

    async showLog() {
      const { invoke, tell, reason } = this.panel;
      const { log } = this.parts();
      try {
        const lines = await invoke(this.eng.cmd.log);
        log.textContent = Array.isArray(lines) && lines.length ? lines.join('\n') : 'Nothing logged yet.';
        log.hidden = false;
        log.scrollTop = log.scrollHeight;
      } catch (e) {
        await tell(reason(e));
      }
    }

    // What the test heard, in the step's result box and in its message.
    heardBack(r, c, model, result) {
      const { eng } = this;
      const { rich } = this.panel.view;
      const text = r && typeof r.text === 'string' ? r.text : '';
      if (r && r.ok) {
        const shown = [eng.t.heard(c), { b: text }];
        const withSpeakers = eng.speakers && (eng.key !== 'voz' || model === 'voz');
        if (withSpeakers) {
          const speakers = Array.isArray(r.speakers) && r.speakers.length ? r.speakers.join(', ') : 'none labelled';
          shown.push({ br: true }, `Speakers: ${speakers}`);
        }
        shown.push({ br: true }, `Took ${secs(r.seconds)} s.`);
        result.replaceChildren(rich(shown));
        const lag = typeof r.lag === 'number' && r.lag > 0 ? r.lag.toFixed(1) : null;
        this.setOutcome('pass', [eng.t.working({ ...c, text, lag })]);
        return;
      }
      const error = r && r.error;
      result.replaceChildren(rich([eng.t.didNot(c), error ? error : `it heard "${text}"`]));
      this.setOutcome('fail', [eng.t.failed(c), error ? `${error} ` : `It heard "${text}". `, 'Show the log for details.']);
    }

    async selftest(model) {
      const { eng } = this;
      const { invoke, reason, source } = this.panel;
      const { rich } = this.panel.view;
      const c = { ...this.context(), name: model ? MODEL_NAMES[model] : '' };
      const { result } = this.parts();
      result.hidden = false;
      result.replaceChildren(rich(eng.t.waiting(c)));
      this.setOutcome('busy', [eng.t.waiting(c)], true);
      try {
        const r = await invoke(eng.selftest, model ? { engine: model } : {});
        this.heardBack(r, c, model, result);
      } catch (e) {
        result.replaceChildren(rich([eng.t.didNot(c), reason(e)]));
        this.setOutcome('fail', [eng.t.failed(c), `${reason(e)} `, 'Show the log for details.']);
      }
      await source.refresh();
    }

    // An install event: a running install is drawn at once, an ended one
    // asks for the whole status.
    onInstallEvent(payload) {
      this.panel.source.setSlot(this.eng.slot, payload);
      if (payload && payload.running) this.draw();
      else this.panel.source.refresh();
    }
  }

  const create = (panel, eng) => new EngineStep(panel, eng);

  return Object.freeze({ create });
})();

window.PanelEngineSteps = PanelEngineSteps;
