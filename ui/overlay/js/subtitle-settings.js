'use strict';

// The subtitles page's Settings card: the provider and its key or address,
// the language, the audio source (a microphone, a tab, the whole computer or
// one application) and where the keys are kept. Save refuses an empty field
// it needs and keeps the rest as it was.
const SubtitleSettings = (() => {
  const { K, el, show, store, inOverlay, say } = SubtitleContext;

  function option(select, value, text) {
    const node = document.createElement('option');
    node.value = value;
    node.textContent = text;
    select.appendChild(node);
    return node;
  }

  function showAudioRows() {
    const mode = el.audioSourceSelect.value;
    const native = mode === 'system' || mode === 'app';
    show(el.appRow, mode === 'app');
    show(el.withMicRow, native);
    show(el.micRow, mode !== 'tab' && (!native || el.withMicCheck.checked));
  }

  function settingsError(text) {
    el.settingsError.textContent = text;
    show(el.settingsError, Boolean(text));
  }

  // The page this part works over, set once by create(): its state (`providers`,
  // `providerId`, `clients`, `registry`, `keyStore`, `language`, `live`) and its
  // notices, listen and window parts.
  let page = null;

  const pending = {};
  let shownProvider = null;
  let nativeAvailable = false;
  let audioFill = 0;

  function fillProviders() {
    const { notHere } = page;
    if (el.providerNotHere) {
      el.providerNotHere.textContent = notHere.join(' ');
      show(el.providerNotHere, notHere.length > 0);
    }
    el.providerSelect.textContent = '';
    for (const p of page.providers) option(el.providerSelect, p.id, p.name);
    el.providerSelect.value = page.providerId;
  }

  function showProviderFields() {
    const { keyStore } = page;
    if (shownProvider !== null) pending[shownProvider] = el.keyInput.value;
    const id = el.providerSelect.value;
    const p = page.providerOf(id);
    shownProvider = id;
    el.keyInput.value = pending[id] || '';
    el.keyInput.placeholder = (p && p.placeholder) || '';
    show(el.keyRow, !(p && p.noKey));
    el.keyLabel.textContent = p && p.server ? `${p.name} address (leave empty for the usual one)` : `${(p && p.name) || id} API key`;
    if (keyStore && keyStore.locked) {
      el.keyHint.textContent =
        'Your keys are locked with a passphrase in the main app. Unlock them there, or use the main app instead.';
    } else if (id === 'follow') {
      el.keyHint.textContent =
        'Shows the captions of the recording Harlowmere is sharing (press Share there). No key, no second microphone.';
    } else {
      // A provider without a key page (a local one) shows its note alone.
      const keyPage = (p && p.keyUrl) || '';
      el.keyHint.textContent = keyPage ? `Get a key: ${keyPage}` : (p && p.note) || '';
    }
    show(el.azureRow, id === 'azure');
  }

  async function fillApps(fill, choice) {
    el.appSelect.textContent = '';
    try {
      const apps = await window.NativeAudio.listApps();
      if (fill !== audioFill) return;
      const list = Array.isArray(apps) ? apps : [];
      el.appSelect.textContent = '';
      option(el.appSelect, '', list.length ? 'Choose an application...' : 'No applications found');
      for (const app of list) {
        const id = String(app.bundle || app.bundleId || app.id || '');
        option(el.appSelect, id, String(app.name || id));
      }
      el.appSelect.value = list.some((a) => String(a.bundle || a.bundleId || a.id) === choice.app) ? choice.app : '';
    } catch (error) {
      if (fill !== audioFill) return;
      el.appSelect.textContent = '';
      option(el.appSelect, '', '(permission needed)');
      el.audioHint.textContent = say(error);
    }
  }

  async function fillAudio() {
    const fill = (audioFill += 1);
    const choice = SubtitleListen.audioChoice();
    const displayAudio =
      !inOverlay && window.AudioSource && typeof window.AudioSource.canCaptureDisplayAudio === 'function'
        ? window.AudioSource.canCaptureDisplayAudio()
        : false;
    const allowed = { mic: true, tab: displayAudio, both: displayAudio, system: nativeAvailable, app: nativeAvailable };
    for (const node of el.audioSourceSelect.options) {
      node.disabled = !allowed[node.value];
      node.hidden = !allowed[node.value];
    }
    el.audioSourceSelect.value = allowed[choice.mode] ? choice.mode : 'mic';
    el.withMicCheck.checked = choice.withMic;
    el.audioHint.textContent = '';
    showAudioRows();
    const mics = window.AudioSource && window.AudioSource.listMics ? await window.AudioSource.listMics() : [];
    if (fill !== audioFill) return;
    el.micDeviceSelect.textContent = '';
    option(el.micDeviceSelect, '', 'Default microphone');
    for (const mic of mics) option(el.micDeviceSelect, mic.id, mic.label);
    el.micDeviceSelect.value = mics.some((m) => m.id === choice.deviceId) ? choice.deviceId : '';
    if (!nativeAvailable) return;
    await fillApps(fill, choice);
  }

  const isOpen = () => !el.settings.hidden;

  function open() {
    const { keyStore } = page;
    fillAudio();
    for (const p of page.providers) {
      const client = page.clients[p.id];
      // A server provider's client holds the usual address in place of an
      // empty one; its field shows what the user typed, so an empty field
      // still means the usual address after a Save.
      if (p.server) pending[p.id] = page.keyFor(p.id);
      else pending[p.id] = client ? String(client.apiKey || '') : '';
    }
    fillProviders();
    el.languageSelect.value = page.language;
    el.rememberSelect.value = keyStore && keyStore.mode === 'session' ? 'session' : 'device';
    try {
      el.azureRegionInput.value = window.AzureSpeechClient ? window.AzureSpeechClient.region() || '' : '';
    } catch (_) {
      el.azureRegionInput.value = '';
    }
    shownProvider = null;
    settingsError('');
    showProviderFields();
    el.keyInput.disabled = Boolean(keyStore && keyStore.locked);
    show(el.settings, true);
    page.window.settingsShown();
  }

  function close() {
    if (!isOpen()) return;
    show(el.settings, false);
    page.window.restoreWindow();
  }

  // The sentence that refuses a Save, naming the empty field, or none.
  function missingField(id) {
    const p = page.providerOf(id);
    if (id === 'azure' && !el.azureRegionInput.value.trim()) {
      return 'Fill in "Azure region or endpoint" to use Azure: a region such as westeurope, or your resource endpoint such as https://my-resource.cognitiveservices.azure.com.';
    }
    if (page.needsKey(p) && !(page.keyStore && page.keyStore.locked) && !el.keyInput.value.trim()) {
      return `Fill in "${el.keyLabel.textContent}" to use ${p.name}, or choose another provider.`;
    }
    return '';
  }

  function storeAudio() {
    store(K.source, el.audioSourceSelect.value);
    store(K.mic, el.micDeviceSelect.value);
    store(K.withMic, el.withMicCheck.checked ? '1' : '0');
    if (!el.appRow.hidden) {
      const chosen = el.appSelect.value;
      const node = el.appSelect.selectedOptions[0];
      store(K.app, chosen);
      store(K.appName, chosen && node ? node.textContent : '');
    }
  }

  // Whether the keys were kept (or are locked and left as they are).
  async function storeKeys() {
    const { keyStore } = page;
    if (!keyStore || keyStore.locked) return true;
    const keys = {};
    for (const p of page.registry) {
      const saved = keyStore.keyFor(p.id);
      if (saved) keys[p.id] = saved;
    }
    for (const p of page.providers) if (p.id !== 'follow') keys[p.id] = String(pending[p.id] || '').trim();
    try {
      await keyStore.save(keys, el.rememberSelect.value);
      return true;
    } catch (error) {
      page.notices.hint(`Could not save keys: ${say(error)}`, 5000);
      return false;
    }
  }

  async function save() {
    const id = el.providerSelect.value;
    const missing = missingField(id);
    settingsError(missing);
    if (missing) return;
    pending[id] = el.keyInput.value;
    if (!el.azureRow.hidden && window.AzureSpeechClient) window.AzureSpeechClient.saveRegion(el.azureRegionInput.value);
    storeAudio();
    if (!(await storeKeys())) return;
    const changed = id !== page.providerId;
    if (changed && page.live) page.listen.stop();
    // The line left by the provider before is no longer about this one.
    if (changed && !page.live) page.notices.waiting('');
    page.providerId = id;
    page.language = el.languageSelect.value;
    store(K.provider, page.providerId);
    store(K.language, page.language);
    for (const [pid, client] of Object.entries(page.clients)) {
      client.setApiKey(pending[pid] || '');
      client.setLanguage(page.language);
    }
    close();
    if (!page.live) page.notices.setStatus(page.listen.readyText());
    page.notices.hint('Settings saved', 1800);
  }

  // Capturing the computer's or an application's sound becomes possible
  // once the application has said so.
  function setNativeAvailable(yes) {
    nativeAvailable = yes;
    if (isOpen()) fillAudio();
  }

  function create(shared) {
    page = shared;
    el.settingsBtn.addEventListener('click', open);
    el.providerSelect.addEventListener('change', showProviderFields);
    el.audioSourceSelect.addEventListener('change', showAudioRows);
    el.withMicCheck.addEventListener('change', showAudioRows);
    el.settingsCancel.addEventListener('click', close);
    el.settingsSave.addEventListener('click', () => {
      save();
    });
    return { fillProviders, open, close, isOpen, setNativeAvailable };
  }

  return Object.freeze({ create });
})();

window.SubtitleSettings = SubtitleSettings;
