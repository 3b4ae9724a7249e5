'use strict';

// One set-up for the speech clients' tests: their scripts in the page's order
// (ui/overlay/index.html) and a page with what they use.
const { loadScripts, MapStorage } = require('./load.js');
const { WebSocket } = require('./fakes.js');

const CLOUD_SCRIPTS = [
  'stt-base.js',
  'soniox-client.js',
  'modulate-client.js',
  'deepgram-client.js',
  'speechmatics-client.js',
  'gladia-client.js',
  'azure-client.js',
];
const LOCAL_SCRIPTS = ['stt-base.js', 'local-client.js', 'voz-live.js', 'voz-client.js', 'granite-client.js'];
// Every client, then the list of transcribers that makes them.
const CLIENT_SCRIPTS = [...CLOUD_SCRIPTS, ...LOCAL_SCRIPTS.slice(1), 'engine-costs.js', 'providers.js'];

// The page's global object with `scripts` loaded, over the fake WebSocket,
// node's fetch and an empty Map-backed local storage; `globals` adds to them
// or replaces them.
function loadClients(scripts, globals = {}) {
  return loadScripts(scripts, { WebSocket, fetch, localStorage: new MapStorage(), ...globals });
}

module.exports = { CLOUD_SCRIPTS, LOCAL_SCRIPTS, CLIENT_SCRIPTS, loadClients };
