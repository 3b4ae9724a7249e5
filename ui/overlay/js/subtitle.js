'use strict';

// The subtitles page: live captions from a speech client or from a relayed
// session, its Settings, and the overlay window's controls. This script holds
// the page's state and the speech clients it may use, and puts the page
// together from its parts (the subtitle-*.js scripts, loaded before it).
const Subtitle = (() => {
  const { K, load, inApp, inOverlay, readPrefs, el, root, LOCK_KEYS, BAR_KEYS } = SubtitleContext;

  // ---- the providers this page offers ----

  const registry = Array.isArray(window.PROVIDERS) ? window.PROVIDERS : [];
  const keyStore = (() => {
    try {
      return typeof window.KeyStore === 'function' ? new window.KeyStore(registry) : null;
    } catch (_) {
      return null;
    }
  })();
  const keyFor = (id) => (keyStore ? keyStore.keyFor(id) : '');
  const storedLanguage = load(K.language);
  const language = storedLanguage === null ? 'en' : storedLanguage;

  const FOLLOW = {
    id: 'follow',
    name: 'Follow this session (Harlowmere on this computer)',
    noKey: true,
    facts: { live: true, where: 'mac' },
  };
  // What the application says of its own engines on this computer (its
  // window's initialisation script): {id: {runsHere, whyNot}}.
  const engineReach = (() => {
    const reach = inApp ? window.__HARLOWMERE_ENGINES__ : null;
    return reach && typeof reach === 'object' ? reach : {};
  })();
  const cannotRun = (p) => Boolean(p.engine && engineReach[p.engine] && engineReach[p.engine].runsHere === false);
  let providers = registry.filter(
    (p) =>
      p &&
      p.facts &&
      p.facts.live === true &&
      p.facts.where !== 'phone' &&
      !(inOverlay && p.facts.where === 'browser') &&
      !cannotRun(p),
  );
  // One sentence for each of the application's engines left out here.
  const notHere = [
    ...new Set(registry.filter((p) => p && cannotRun(p)).map((p) => String(engineReach[p.engine].whyNot || ''))),
  ].filter(Boolean);
  if (inApp) providers = [FOLLOW, ...providers];
  const storedProvider = load(K.provider);
  let providerId = providers.some((p) => p.id === storedProvider) ? storedProvider : inApp ? 'follow' : 'soniox';

  const clients = {};
  providers = providers.filter((p) => {
    if (p.id === 'follow') return true;
    try {
      clients[p.id] = p.create({ language, apiKey: keyFor(p.id), enableSpeakerDiarization: true });
      return Boolean(clients[p.id]);
    } catch (_) {
      return false;
    }
  });
  if (!providers.some((p) => p.id === providerId)) providerId = providers.length ? providers[0].id : '';
  if (clients.soniox) clients.soniox.model = load(K.model) || 'stt-rt-v5';

  // ---- the page's state, shared by its parts ----

  const page = {
    prefs: readPrefs(),
    registry,
    keyStore,
    keyFor,
    language,
    providers,
    notHere,
    providerId,
    clients,
    // What is on screen.
    finals: [],
    interim: null,
    speakers: new Set(),
    names: {},
    heardWords: false,
    // Listening: `startSeq` moves on with every Start and Stop, so a start
    // still under way learns it was overtaken.
    live: false,
    starting: false,
    startSeq: 0,
    // The window.
    locked: false,
    barHidden: false,
  };
  page.providerOf = (id) => page.providers.find((p) => p.id === id) || null;
  page.providerName = (id = page.providerId) => {
    const p = page.providerOf(id);
    return (p && p.name) || id;
  };
  page.needsKey = (p) => Boolean(p && !p.noKey && !p.server);

  page.notices = SubtitleNotices.create(page);
  page.captions = SubtitleCaptions.create(page);
  page.listen = SubtitleListen.create(page);
  page.follow = SubtitleFollow.create(page);
  page.controls = SubtitleControls.create(page);
  page.settings = SubtitleSettings.create(page);
  page.window = SubtitleWindow.create(page);

  for (const [id, client] of Object.entries(clients)) page.captions.bindClient(id, client);

  // ---- load ----

  if (inOverlay) root.classList.add('overlay');
  page.controls.applyPrefs();
  page.settings.fillProviders();
  if (window.NativeAudio && typeof window.NativeAudio.isAvailable === 'function') {
    window.NativeAudio.isAvailable().then((yes) => page.settings.setNativeAvailable(yes === true));
  }
  el.startBtn.addEventListener('click', page.listen.toggleListen);
  page.window.wire();
  page.notices.setSeeThrough();
  page.notices.setStatus(page.listen.readyText());

  return Object.freeze({ LOCK_KEYS, BAR_KEYS });
})();

window.Subtitle = Subtitle;
