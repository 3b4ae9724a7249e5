'use strict';

// The JavaScript lint (`scripts/lint js`, run by scripts/test): the
// recommended rules and undefined names, with each folder's own globals, and
// a bound on the length of the pages' functions.
// The pages' plain scripts share one scope in their page, so each script
// sees the globals the others of its page define, and not its own: it must
// define that one itself. Vendored code is not ours to lint.
const js = require('@eslint/js');
const globals = require('globals');

// What each of the overlay's scripts defines, in the order
// ui/overlay/index.html loads them.
const OVERLAY = {
  'stored.js': ['Stored'],
  'dialog.js': ['Dialog'],
  'key-store.js': ['KeyStore'],
  'native-audio.js': ['NativeAudio'],
  'audio-source.js': ['AudioSource'],
  'audio-streamer.js': ['AudioStreamer'],
  'stt-base.js': ['SttClientBase'],
  'soniox-client.js': ['SonioxClient'],
  'modulate-client.js': ['ModulateClient'],
  'deepgram-client.js': ['DeepgramClient'],
  'speechmatics-client.js': ['SpeechmaticsClient'],
  'gladia-client.js': ['GladiaClient'],
  'azure-client.js': ['AzureSpeechClient'],
  'local-client.js': ['LocalClient', 'LOCAL_ENGINE_URL'],
  'voz-live.js': ['VozLive'],
  'voz-client.js': ['VozClient', 'VozLocalClient'],
  'granite-client.js': ['GraniteClient', 'GraniteLocalClient'],
  'engine-costs.js': ['EngineCosts'],
  'providers.js': ['PROVIDERS'],
  'speaker-palette.js': ['SPEAKER_PALETTE'],
  'name-detect.js': ['NameDetect'],
  'corrections.js': ['Corrections'],
  'cleanup.js': ['Cleanup'],
  'subtitle-context.js': ['SubtitleContext'],
  'subtitle-notices.js': ['SubtitleNotices'],
  'subtitle-captions.js': ['SubtitleCaptions'],
  'subtitle-listen.js': ['SubtitleListen'],
  'subtitle-follow.js': ['SubtitleFollow'],
  'subtitle-settings.js': ['SubtitleSettings'],
  'subtitle-controls.js': ['SubtitleControls'],
  'subtitle-window.js': ['SubtitleWindow'],
  'subtitle.js': ['Subtitle'],
};
// The setup panel's scripts, in the order ui/index.html loads them after the
// QR code library and the overlay's engine costs, which both pages say.
const PANEL = {
  'panel-text.js': ['PanelText'],
  'panel-engines.js': ['PanelEngines'],
  'panel-view.js': ['PanelView'],
  'panel-dialog.js': ['PanelDialog'],
  'panel-status.js': ['PanelStatus'],
  'panel-first-steps.js': ['PanelFirstSteps'],
  'panel-engine-steps.js': ['PanelEngineSteps'],
  'panel-phones.js': ['PanelPhones'],
  'panel-checks.js': ['PanelChecks'],
  'app.js': ['Panel'],
};
// The follow page's scripts, in the order core/CMakeLists.txt inlines them.
const FOLLOW = {
  'caption_feed.js': ['CaptionFeed'],
  'follow_rules.js': ['FollowRules'],
  'follow_list.js': ['FollowList'],
  'follow_captions.js': ['FollowCaptions'],
  'follow_socket.js': ['FollowSocket'],
  'follow.js': ['FollowPage'],
};

const readonly = (names) => Object.fromEntries(names.map((name) => [name, 'readonly']));
const all = (scripts) => Object.values(scripts).flat();
// A page script also exports itself when node's tests load it.
const pageScript = (names) => ({
  sourceType: 'script',
  globals: { ...globals.browser, ...readonly(names), module: 'readonly' },
});
// One entry per script of a page: every global of the page but its own, and
// those of the `shared` scripts that another page's folder holds.
const pageScripts = (folder, scripts, shared = []) =>
  Object.entries(scripts).map(([file, own]) => ({
    files: [`${folder}/${file}`],
    languageOptions: pageScript([...all(scripts), ...shared].filter((name) => !own.includes(name))),
  }));

module.exports = [
  { ignores: ['ui/vendor/**', 'ui/overlay/vendor/**', 'build*/**', '**/node_modules/**'] },
  js.configs.recommended,
  {
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      'no-undef': 'error',
      // A caught error is often dropped on purpose; `_` marks an unused argument.
      'no-unused-vars': ['error', { caughtErrors: 'none', argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
      'no-empty': ['error', { allowEmptyCatch: true }],
      // The sentence thrown for a person replaces the browser's error on
      // purpose: that error's text may hold an address, and with it a key.
      'preserve-caught-error': 'off',
      // A variable set before a `try` that may not set it is the style here.
      'no-useless-assignment': 'off',
    },
  },
  { files: ['**/*.js'], languageOptions: { sourceType: 'commonjs', globals: { ...globals.node } } },
  {
    files: ['**/*.mjs', 'engine/scripts/tests/voz/fake_modules/**/*.js'],
    languageOptions: { sourceType: 'module', globals: { ...globals.node } },
  },
  // A page's functions, and the Voz service's, stay short enough to read in
  // one pass: a longer one is split into parts named for what they do. Blank lines and comments do
  // not count; a module's wrapping function is not a function in this sense.
  {
    files: ['ui/**/*.js', 'core/assets/**/*.js', 'engine/scripts/voz/**/*.js', 'engine/scripts/voz/**/*.mjs'],
    ignores: ['**/*.test.js', '**/test-support/**'],
    rules: { 'max-lines-per-function': ['error', { max: 100, skipBlankLines: true, skipComments: true, IIFEs: false }] },
  },
  ...pageScripts('ui/overlay/js', OVERLAY),
  ...pageScripts('core/assets/follow', FOLLOW),
  ...pageScripts('ui', PANEL, OVERLAY['engine-costs.js']),
  { files: ['ui/toast.js'], languageOptions: pageScript([]) },
  // Test pages of the window shell, which gives them `hmShell`.
  { files: ['tests/gtk/pages/*.js'], languageOptions: pageScript(['hmShell']) },
  // The speech models' scripts run in the page's worker with ONNX Runtime's `ort`.
  {
    files: ['engine/scripts/voz/granite-*.js'],
    languageOptions: { sourceType: 'script', globals: { ...globals.worker, ort: 'readonly' } },
  },
  // Page tests hand functions to the browser, which run beside the pages' globals.
  {
    files: ['tests/browser/**/*.js', 'tests/e2e/*.js'],
    languageOptions: { globals: { ...globals.browser, ...readonly(all(OVERLAY)), ...readonly(all(FOLLOW)) } },
  },
];
