'use strict';

// The setup panel's optional checks and its last step: 8. other engines
// one runs oneself, 10. summaries with Ollama, 11. the AssemblyAI helper,
// 12. the assistants' connector, 13. the glossary and 14. finish (the login
// item and the report).
const PanelChecks = (() => {
  const { plural, claudeCommand, desktopConfig, reportText } = PanelText;

  // ---- 8. Other engines ----

  function others({ view, invoke, reason }) {
    async function probe() {
      try {
        const r = (await invoke('probe_others')) || {};
        view.show('others', r.qwen || r.wlk ? 'pass' : 'warn', [
          r.qwen
            ? 'Qwen3-ASR: answering on port 8790 (files only; choose it in Settings, Transcriber).'
            : 'Qwen3-ASR: not running. Files only. Install mlx-qwen3-asr with pip, then run local-engine/qwen-spike/run.sh.',
          { br: true },
          ...(r.wlk
            ? ['WhisperLiveKit: answering on port 8000 (live; choose it in Settings, Transcriber).']
            : ['WhisperLiveKit: not running. Install it with pip, then run ', { code: 'wlk --pcm-input' }, '.']),
        ]);
      } catch (e) {
        view.show('others', 'fail', [`The check did not run: ${reason(e)}`]);
      }
    }

    view.$('others-probe').addEventListener('click', probe);
    const start = () =>
      view.show('others', '', 'Engines you install and run yourself: this looks whether they answer on their usual ports.', 'optional');
    return { start };
  }

  // ---- 10. Summaries ----

  function ollama({ view, invoke, tell, reason }) {
    async function check() {
      try {
        const r = (await invoke('ollama_check')) || {};
        const models = Array.isArray(r.models) ? r.models : [];
        if (!r.ok) {
          view.show('ollama', 'warn', [
            'Ollama did not answer. Install it from the Ollama web site, then run ',
            { code: 'ollama pull gemma3' },
            '; or choose OpenAI or Gemini for summaries in Harlowmere, Settings, Summary.',
          ]);
        } else if (!models.length) {
          view.show('ollama', 'warn', ['Ollama is running but has no models. Run ', { code: 'ollama pull gemma3' }, '.']);
        } else {
          view.show('ollama', 'pass', [
            `Ollama is running with ${plural(models.length, ' model', ' models')}: ${models.slice(0, 5).join(', ')}.`,
          ]);
        }
      } catch (e) {
        await tell(reason(e));
      }
    }

    view.$('ollama-check').addEventListener('click', check);
    const start = () =>
      view.show('ollama', '', 'Summaries can use Ollama, a local model server, so the transcript stays on this computer.', 'optional');
    return { start };
  }

  // ---- 11. AssemblyAI ----

  function assembly({ view, reason, getJson }) {
    async function check() {
      try {
        const h = await getJson('/health');
        if (h && h.features && h.features.assemblyai_token === true) {
          view.show('assembly', 'pass', [
            'The helper is ready. Add your AssemblyAI key in Harlowmere, Settings, Transcriber, and live AssemblyAI will work.',
          ]);
        } else {
          view.show('assembly', 'warn', ['The services answer, but without the AssemblyAI helper.']);
        }
      } catch (e) {
        view.show('assembly', 'fail', [`The helper did not answer (${reason(e)}).`]);
      }
    }

    view.$('assembly-check').addEventListener('click', check);
    const start = () =>
      view.show('assembly', '', [
        'Live AssemblyAI needs the services\u2019 small helper that fetches short-lived tokens. Nothing is entered here: your keys stay in Harlowmere\u2019s own settings.',
      ], 'optional');
    return { start };
  }

  // ---- 12. Assistants ----

  function assistants({ view, invoke, tell, reason, win }) {
    const { $, show } = view;

    // The connector's path and the recordings' folder, or null after saying
    // what is missing.
    async function where() {
      let info;
      try {
        info = (await invoke('mcp_info')) || {};
      } catch (e) {
        await tell(reason(e));
        return null;
      }
      if (!info.path) {
        show('claude', 'warn', [
          'The assistant connector is not part of this build of the app.',
          { br: true },
          'Build it with ',
          { code: 'scripts/build build' },
          ', which puts harlowmere-mcp beside harlowmere.',
        ]);
        return null;
      }
      const folder = $('claude-folder').value.trim();
      if (!folder) {
        show('claude', 'warn', [
          'Type the folder your recordings are saved in first (the one you chose in Harlowmere, Settings, Saving).',
        ]);
        $('claude-folder').focus();
        return null;
      }
      return { path: info.path, folder };
    }

    async function copy(kind) {
      $('claude-copy').hidden = true;
      const found = await where();
      if (!found) return;
      const desktop = kind === 'desktop';
      const text = desktop ? desktopConfig(found.path, found.folder) : claudeCommand(found.path, found.folder);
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

    $('claude-desktop').addEventListener('click', () => copy('desktop'));
    $('claude-code').addEventListener('click', () => copy('code'));
    const start = () =>
      show('claude', '', [
        'Lets an AI assistant search your saved meeting transcripts. The link is read-only and runs on this computer; it never reads private notes, actions or pictures. What the assistant asks for is sent to that assistant.',
      ], 'optional');
    return { start };
  }

  // ---- 13. Glossary ----

  function glossary({ view, reason, getJson, act }) {
    async function test() {
      try {
        const g = await getJson('/abbr/');
        const terms = Array.isArray(g.terms) ? g.terms : [];
        if (g.error) {
          view.show('glossary', 'warn', [`${g.error} The last good terms keep working.`]);
        } else if (terms.length) {
          view.show('glossary', 'pass', [
            `${terms.length} terms: ${terms.slice(0, 6).join(', ')}${terms.length > 6 ? '...' : ''}.`,
          ]);
        } else {
          view.show('glossary', 'warn', ['The glossary file is empty.']);
        }
      } catch (e) {
        view.show('glossary', 'fail', [`The glossary did not answer (${reason(e)}).`]);
      }
    }

    view.$('glossary-show').addEventListener('click', () => act('reveal_glossary', {}, false));
    view.$('glossary-test').addEventListener('click', test);
    const start = () =>
      view.show('glossary', '', 'Your company\u2019s terms and abbreviations, explained on a click in the transcript.', 'optional');
    return { start };
  }

  // ---- 14. Finish ----

  function finish({ view, source, invoke, tell, reason, win, shell }) {
    const { $ } = view;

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
      const text = reportText([...view.records.values()], source.current(), new Date());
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

    function draw() {
      $('login-box').checked = !!source.current().loginItem;
    }

    $('login-box').addEventListener('change', () => setLoginItem($('login-box')));
    $('report-copy').addEventListener('click', copyReport);
    $('done').addEventListener('click', () => {
      if (shell) shell.window.hide().catch((e) => tell(reason(e)));
    });
    const start = () =>
      view.show('finish', '', 'When the steps above look right, you are done. Copy a report if you need help.', '');
    return { start, draw };
  }

  return Object.freeze({ others, ollama, assembly, assistants, glossary, finish });
})();

window.PanelChecks = PanelChecks;
