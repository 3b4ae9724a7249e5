'use strict';

// Runs in the windows "panel", "overlay" and "toast" of the bridge test. It
// reports through a command its window is granted (`reporter`); the test
// program's recording dispatcher keeps the reports.
const config = window.testConfig;
const reporter = {panel: 'mcp_info', overlay: 'overlay_rooms', toast: 'toast_open'}[config.label];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const outcome = (promise) => promise.then(
    (value) => ({ok: value}),
    (error) => ({error: typeof error === 'string' ? error : `not a string: ${error}`}));
const withTimeout = (promise, ms) =>
    Promise.race([promise, sleep(ms).then(() => ({error: 'timed out'}))]);

const greetings = [];
let done = false;
const channelMessages = [];

function loadImage(src) {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve('loaded');
    image.onerror = () => resolve('failed');
    image.src = src;
  });
}

function loadScript(src) {
  return new Promise((resolve) => {
    const script = document.createElement('script');
    script.onload = () => resolve('loaded');
    script.onerror = () => resolve('failed');
    script.src = src;
    document.body.appendChild(script);
  });
}

async function userMedia() {
  if (!navigator.mediaDevices) return 'no mediaDevices';
  try {
    const stream = await navigator.mediaDevices.getUserMedia({audio: true});
    stream.getTracks().forEach((track) => track.stop());
    return 'granted';
  } catch (error) {
    return error.name;
  }
}

// The local services from this page's origin: the request guard must let the
// scheme's Origin through, for a plain request and for a relay viewer socket.
async function localServices(port) {
  const found = {};
  try {
    const response = await fetch(`http://127.0.0.1:${port}/health`);
    found.health = response.status;
    found.healthOk = (await response.json()).ok;
  } catch (error) {
    found.health = String(error);
  }
  found.viewer = await withTimeout(new Promise((resolve) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/ws/bridge-test-room?role=viewer`);
    socket.onopen = () => { socket.close(); resolve('open'); };
    socket.onclose = (event) => resolve(`closed ${event.code}`);
  }), 10000);
  return found;
}

async function phaseOne() {
  const results = {label: config.label, bridge: typeof window.hmShell};
  results.secure = window.isSecureContext;
  results.subtle = typeof crypto.subtle;
  results.styleSheet = getComputedStyle(document.getElementById('styled')).paddingTop;
  results.styleAttribute = getComputedStyle(document.getElementById('inline')).marginLeft;
  results.dataImage = await loadImage(
      'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=');
  results.unknownAsset = await loadScript('/not-embedded.js');
  try {
    results.eval = String(eval('6 * 7'));
  } catch (error) {
    results.eval = error.name;
  }
  window.injectedRan = false;
  const inline = document.createElement('script');
  inline.textContent = 'window.injectedRan = true;';
  document.body.appendChild(inline);
  await sleep(50);
  results.injectedInline = window.injectedRan;

  results.commands = {};
  for (const command of config.commands) {
    results.commands[command] = await outcome(hmShell.invoke(command, {probe: true}));
  }
  results.unknown = await outcome(hmShell.invoke('no_such_command'));
  results.notObject = await outcome(hmShell.invoke(reporter, [1, 2]));
  const args = {probe: true, nested: {list: [1, 'two', {three: 3}], empty: {}}, text: 'Grüße, 世界 🎙',
    nothing: null, yes: true};
  results.args = await outcome(hmShell.invoke(reporter, args));
  results.argsSent = args;

  const ops = {
    hide: () => hmShell.window.hide(),
    setSize: () => hmShell.window.setSize({width: 400, height: 300}),
    setPosition: () => hmShell.window.setPosition({x: 20, y: 30}),
    scaleFactor: () => hmShell.window.scaleFactor(),
    innerSize: () => hmShell.window.innerSize(),
  };
  results.ops = {};
  for (const [name, run] of Object.entries(ops)) {
    if (name === 'hide' && config.label === 'panel') continue;
    results.ops[name] = await outcome(run());
  }

  if (config.label === 'panel') {
    const started = performance.now();
    results.late = await outcome(hmShell.invoke('status', {probe: true, delay_ms: 1000}));
    results.lateMs = performance.now() - started;
    const alertStart = performance.now();
    alert('ignored');
    results.alertMs = performance.now() - alertStart;
  }
  if (config.label === 'overlay') {
    const channel = new hmShell.Channel();
    channel.onmessage = (buffer) => {
      channelMessages.push(Array.from(new Uint8Array(buffer)));
    };
    results.channel = await outcome(hmShell.invoke('start_audio_capture', {probe: true, channel}));
  }
  results.media = await withTimeout(userMedia(), 20000);
  if (config.label === 'panel') results.services = await localServices(config.services);

  results.listen = await outcome(hmShell.listen('greet', (payload) => greetings.push(payload)));
  await hmShell.listen('done', () => { done = true; });
  await hmShell.listen('go', () => { phaseTwo(); });
  await hmShell.invoke(reporter, {report: {phase: 1, results}});
}

// Waits until `test` holds, checking every 50 ms, for at most `ms`.
async function until(test, ms) {
  for (let waited = 0; !test() && waited < ms; waited += 50) await sleep(50);
}

async function phaseTwo() {
  const results = {};
  if (config.label === 'panel') {
    results.emitTo = await outcome(hmShell.emitTo('overlay', 'greet', {from: 'panel', text: 'ça va'}));
    // Sent after the greeting: a window that sees "done" has seen any
    // greeting meant for it.
    await hmShell.emit('done', null);
    const before = location.href;
    location.href = 'https://example.invalid/elsewhere';
    await sleep(700);
    results.stayed = location.href === before;
  }
  await until(() => done && (config.label !== 'overlay' || greetings.length > 0), 20000);
  results.greetings = greetings;
  results.channelMessages = channelMessages;
  await hmShell.invoke(reporter, {report: {phase: 2, results}});
}

phaseOne().catch((error) => hmShell.invoke(reporter, {report: {phase: 1, crash: String(error)}}));
