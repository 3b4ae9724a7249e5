'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { plain, loadScripts } = require('./test-support/load.js');
const { CLIENT_SCRIPTS, loadClients } = require('./test-support/clients.js');

const w = loadClients(CLIENT_SCRIPTS, { navigator: { userAgent: 'x' } });
const { PROVIDERS } = w;
const byId = (id) => PROVIDERS.find((p) => p.id === id);

test('the registry lists every provider once, in order', () => {
  assert.deepEqual(
    plain(PROVIDERS.map((p) => p.id)),
    [
      'soniox', 'modulate', 'deepgram', 'speechmatics', 'gladia', 'gemini', 'openai', 'elevenlabs', 'voxtral',
      'assemblyai', 'azure', 'voz-browser', 'granite-browser', 'granite-local', 'phonon-who', 'vibevoice-local',
      'voz-local', 'local', 'local-who', 'wlk', 'qwen-asr', 'phone-local',
    ],
  );
});

test('live providers', () => {
  assert.deepEqual(
    plain(PROVIDERS.filter((p) => p.facts.live === true).map((p) => p.id)),
    [
      'soniox', 'modulate', 'deepgram', 'speechmatics', 'gladia', 'azure', 'voz-browser', 'granite-browser',
      'granite-local', 'voz-local', 'local', 'local-who', 'wlk', 'phone-local',
    ],
  );
  assert.equal(byId('assemblyai').facts.live, 'helper');
  assert.equal(byId('phone-local').facts.where, 'phone');
});

test('what each provider needs in its key field', () => {
  const kind = (p) => (p.noKey ? 'none' : p.server ? 'address' : 'key');
  const cases = {
    soniox: 'key',
    azure: 'key',
    gemini: 'key',
    'voz-browser': 'none',
    'granite-browser': 'none',
    local: 'address',
    'local-who': 'address',
    'granite-local': 'address',
    'phone-local': 'address',
  };
  for (const [id, expected] of Object.entries(cases)) assert.equal(kind(byId(id)), expected, id);
  const usual = {
    local: 'ws://127.0.0.1:8765/asr',
    'voz-local': 'http://127.0.0.1:8768',
    'granite-local': 'http://127.0.0.1:8768',
    'phonon-who': 'http://127.0.0.1:8770',
    'vibevoice-local': 'http://127.0.0.1:8769',
    wlk: 'ws://127.0.0.1:8000/asr',
    'qwen-asr': 'http://127.0.0.1:8790',
  };
  for (const [id, address] of Object.entries(usual)) assert.equal(byId(id).placeholder, address, id);
  assert.equal(byId('soniox').legacyKeyStorage, 'veruro_dodivurire_api_key');
  assert.equal(byId('modulate').legacyKeyStorage, 'veruro_dodivurire_modulate_key');
  for (const p of PROVIDERS) {
    if (p.facts.where === 'cloud') assert.equal(p.facts.cost, 'Paid', p.id);
    else assert.equal(p.facts.cost, 'Free', p.id);
    if (!p.keyUrl) assert.ok(p.note, `${p.id} has a note in place of a key link`);
  }
  assert.match(byId('local').note, /^Runs entirely on your computer, nothing is sent anywhere\..* Speaker labels handle up to 4 voices\. Leave the address empty for the usual one\.$/);
});

test('create makes the page\u2019s clients and fails for the others', () => {
  const made = [
    ['soniox', 'SonioxClient'],
    ['modulate', 'ModulateClient'],
    ['deepgram', 'DeepgramClient'],
    ['speechmatics', 'SpeechmaticsClient'],
    ['gladia', 'GladiaClient'],
    ['azure', 'AzureSpeechClient'],
    ['voz-browser', 'VozClient'],
    ['granite-browser', 'GraniteClient'],
    ['granite-local', 'GraniteLocalClient'],
    ['voz-local', 'VozLocalClient'],
    ['local', 'LocalClient'],
    ['local-who', 'LocalClient'],
  ];
  for (const [id, className] of made) {
    const client = byId(id).create({ language: 'en', apiKey: '', enableSpeakerDiarization: true });
    assert.equal(client.constructor.name, className, id);
    for (const method of ['connect', 'sendAudio', 'finish', 'close', 'setApiKey', 'setLanguage']) {
      assert.equal(typeof client[method], 'function', `${id}.${method}`);
    }
  }
  assert.equal(byId('soniox').create({}).enableEndpointDetection, true);
  assert.equal(byId('local').create({ enableSpeakerDiarization: true }).enableSpeakerDiarization, true);
  assert.equal(byId('local-who').create({ enableSpeakerDiarization: true }).enableSpeakerDiarization, false);
  for (const id of ['gemini', 'openai', 'elevenlabs', 'voxtral', 'assemblyai', 'phonon-who', 'vibevoice-local', 'wlk', 'qwen-asr', 'phone-local']) {
    assert.throws(() => byId(id).create({}), /is not available on this page/, id);
  }
});

// The setup panel's step 4 and the overlay's list of engines take what the
// speech engine costs from one script; a page that spelled it out itself
// would drift from the figures the other one is given.
test('the Local (Parakeet) rows say what the engine costs, in the words of the panel\u2019s step 4', () => {
  const panel = loadScripts(['../../panel-text.js', 'engine-costs.js', '../../panel-engines.js']);
  const { size, use } = panel.EngineCosts.parakeet;
  const step4 = panel.PanelEngines.ENGINES.find((e) => e.key === 'engine');
  const notInstalled = step4.t.notInstalled({ folder: '/data/engine' });
  assert.ok(notInstalled.includes(size) && notInstalled.includes(use), notInstalled);
  assert.ok(byId('local').note.includes(`${size}. ${use}`), byId('local').note);
  assert.ok(byId('local-who').note.includes(use), byId('local-who').note);
  const ui = path.resolve(__dirname, '..', '..');
  for (const [page, user] of [
    ['index.html', 'panel-engines.js'],
    ['overlay/index.html', 'js/providers.js'],
  ]) {
    const html = fs.readFileSync(path.join(ui, page), 'utf8');
    const shared = html.search(/<script src="(overlay\/)?js\/engine-costs\.js">/);
    assert.ok(shared >= 0 && shared < html.indexOf(`<script src="${user}">`), `${page} loads the costs before ${user}`);
  }
});
