'use strict';

// Shared pieces of the browser tests: a real harlowmere on a free port with a
// temporary data folder, Debian's Chromium through playwright-core (never a
// downloaded browser), and a presenter that publishes over the relay.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const WebSocket = require('ws');

const ROOT = path.resolve(__dirname, '..', '..');
const PROGRAM = process.env.HARLOWMERE_BIN || path.join(ROOT, 'build', 'bin', 'harlowmere');
const CHROMIUM = '/usr/bin/chromium';
const ARTIFACTS = path.join(ROOT, 'tests', 'artifacts');

// Flags that keep the browser off the network and quiet. Playwright adds
// --headless itself, and the profile folder through launchPersistentContext.
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts the program and resolves once it says where it listens.
async function startServices(extraEnv = {}) {
  if (!fs.existsSync(PROGRAM)) throw new Error(`Build the program first: ${PROGRAM} is missing.`);
  const dataDir = tempDir('harlowmere-browser-');
  const port = await freePort();
  const child = spawn(PROGRAM, [], {
    env: { ...process.env, HARLOWMERE_PORT: String(port), HARLOWMERE_DATA_DIR: dataDir, ...extraEnv },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stderr.on('data', (chunk) => {
    output += chunk;
  });
  await new Promise((resolve, reject) => {
    // A bound, not a pause: a busy machine has taken more than ten seconds.
    const timer = setTimeout(() => reject(new Error(`harlowmere did not start:\n${output}`)), 60000);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (output.includes('listen on')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`harlowmere exited with ${code}:\n${output}`));
    });
  });
  return {
    port,
    dataDir,
    base: `http://127.0.0.1:${port}`,
    ws: `ws://127.0.0.1:${port}`,
    log: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// A fresh browser profile each time, so stored choices never leak between tests.
// `extraArgs` go after the usual flags (a fake microphone, for instance).
async function launchBrowser({ extraArgs = [], ...options } = {}) {
  const profile = tempDir('harlowmere-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    ...options,
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// A presenter publishing to a room over the relay, as the product's
// presenter pages do.
async function connectPresenter(server, room, { key = 'presenter-key-0123456789', pin = '' } = {}) {
  let url = `${server.ws}/ws/${encodeURIComponent(room)}?role=publisher&key=${encodeURIComponent(key)}`;
  if (pin) url += `&pin=${encodeURIComponent(pin)}`;
  const socket = new WebSocket(url);
  const received = [];
  const waiters = [];
  let closed = null;
  socket.on('message', (data) => {
    const msg = JSON.parse(String(data));
    received.push(msg);
    for (const w of [...waiters]) {
      if (w.test(msg)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(msg);
      }
    }
  });
  socket.on('close', (code, reason) => {
    closed = { code, reason: String(reason) };
  });
  const next = (test, what) =>
    new Promise((resolve, reject) => {
      const found = received.find(test);
      if (found) return resolve(found);
      // A bound on a wait for a message, not a pause: a busy machine may take
      // seconds to pass one on.
      const timer = setTimeout(() => {
        const end = closed ? ` (its socket was closed: ${closed.code} ${closed.reason})` : '';
        reject(new Error(`the presenter got no ${what}${end}`));
      }, 30000);
      waiters.push({
        test,
        resolve: (msg) => {
          clearTimeout(timer);
          resolve(msg);
        },
      });
    });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  await next((m) => m.t === 'info', 'info message');
  return {
    received,
    closed: () => closed,
    send: (msg) =>
      new Promise((resolve, reject) => socket.send(JSON.stringify(msg), (err) => (err ? reject(err) : resolve()))),
    // Resolves once the room has `n` viewers.
    viewers: (n) => next((m) => m.t === 'viewers' && m.n === n, `viewer count ${n}`),
    close: () =>
      new Promise((resolve) => {
        if (socket.readyState === WebSocket.CLOSED) return resolve();
        socket.once('close', resolve);
        socket.close();
      }),
  };
}

// Records the relay sockets a page opens: [{url, at}] with `at` in ms.
function countSockets(page) {
  const sockets = [];
  page.on('websocket', (ws) => sockets.push({ url: ws.url(), at: Date.now() }));
  return sockets;
}

// Waits until `sockets` holds `n` entries and returns the pauses between them.
async function socketGaps(sockets, n, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  while (sockets.length < n) {
    if (Date.now() > end) throw new Error(`only ${sockets.length} of ${n} connections came`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return sockets.slice(1, n).map((s, i) => s.at - sockets[i].at);
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// The content security policy that the window shell sets on every embedded
// page: no inline or evaluated scripts, inline styles allowed, images from
// the page and data addresses, and the local services on any loopback port.
// Pages under test are served with it, so a page that breaks it fails here.
const PAGE_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  "media-src 'self' blob:",
  'connect-src http://127.0.0.1:* ws://127.0.0.1:* https: wss:',
].join('; ');

// Serves the files under `root` on 127.0.0.1 (a secure context, as pages
// that use the microphone or web cryptography need), and `/` as an empty
// page. With `policy` (PAGE_POLICY for the application's own pages) every
// answer carries it as its Content-Security-Policy. Resolves to {base, close()}.
function serveFiles(root, { policy = null } = {}) {
  const types = {
    '.js': 'text/javascript',
    '.html': 'text/html; charset=utf-8',
    '.css': 'text/css',
    '.wav': 'audio/wav',
    '.png': 'image/png',
    '.txt': 'text/plain',
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const headers = policy ? { 'Content-Security-Policy': policy } : {};
    if (url.pathname === '/') {
      res.writeHead(200, { ...headers, 'Content-Type': 'text/html' });
      res.end('<!doctype html><html><head><meta charset="utf-8"></head><body></body></html>');
      return;
    }
    const file = path.join(root, path.normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, ''));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, headers);
      res.end();
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({
        base: `http://127.0.0.1:${server.address().port}`,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

module.exports = {
  PAGE_POLICY,
  serveFiles,
  startServices,
  launchBrowser,
  connectPresenter,
  countSockets,
  socketGaps,
  screenshot,
  freePort,
  ARTIFACTS,
};
