'use strict';

// Fake services on 127.0.0.1 (port 0) that record what they receive.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');
const { until } = require('../../../../tests/support/wait-until.js');

// A WebSocket server. `onConnection(peer)` scripts each connection; a peer
// records {url, protocol, texts, binaries} and can send and close.
function socketServer(onConnection, { protocol = null } = {}) {
  return new Promise((resolve) => {
    const peers = [];
    const server = new WebSocket.Server({
      host: '127.0.0.1',
      port: 0,
      handleProtocols: (offered) => (protocol && offered.has(protocol) ? protocol : false),
    });
    server.on('connection', (socket, request) => {
      const peer = {
        socket,
        url: new URL(request.url, 'ws://127.0.0.1'),
        protocols: String(request.headers['sec-websocket-protocol'] || '')
          .split(',')
          .map((p) => p.trim())
          .filter(Boolean),
        texts: [],
        binaries: [],
        closed: new Promise((done) => socket.once('close', done)),
        send: (value) => socket.send(typeof value === 'string' ? value : JSON.stringify(value)),
        close: (code, reason) => socket.close(code, reason),
      };
      socket.on('message', (data, isBinary) => {
        if (isBinary) peer.binaries.push(Buffer.from(data));
        else peer.texts.push(data.toString());
        if (peer.onMessage) peer.onMessage(isBinary ? data : data.toString(), isBinary);
      });
      peers.push(peer);
      if (onConnection) onConnection(peer, request);
    });
    server.on('listening', () => {
      const { port } = server.address();
      resolve({
        server,
        peers,
        url: `ws://127.0.0.1:${port}`,
        port,
        stop: () =>
          new Promise((done) => {
            for (const client of server.clients) client.terminate();
            server.close(done);
          }),
      });
    });
  });
}

// A certificate for 127.0.0.1 made by openssl for this run: {key, cert}.
function certificate() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hm-cert-'));
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  const pair = { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
  fs.rmSync(dir, { recursive: true, force: true });
  return pair;
}

// An HTTP server whose handler gets (request record, response). With `cors`
// it answers preflights and lets any page origin read its answers; with
// `tls` ({key, cert}) it speaks HTTPS.
function httpServer(handler, { cors = false, tls = null } = {}) {
  return new Promise((resolve) => {
    const requests = [];
    const serve = (request, response) => {
      if (cors) {
        response.setHeader('Access-Control-Allow-Origin', '*');
        if (request.method === 'OPTIONS') {
          response.writeHead(204, {
            'Access-Control-Allow-Methods': 'GET, POST, DELETE',
            'Access-Control-Allow-Headers': String(request.headers['access-control-request-headers'] || ''),
          });
          response.end();
          return;
        }
      }
      const chunks = [];
      request.on('data', (c) => chunks.push(c));
      request.on('end', () => {
        const body = Buffer.concat(chunks);
        const record = { method: request.method, url: new URL(request.url, 'http://127.0.0.1'), headers: request.headers, body };
        requests.push(record);
        handler(record, response);
      });
    };
    const server = tls ? https.createServer(tls, serve) : http.createServer(serve);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        server,
        requests,
        port,
        url: `${tls ? 'https' : 'http'}://127.0.0.1:${port}`,
        stop: () =>
          new Promise((done) => {
            server.closeAllConnections();
            server.close(done);
          }),
      });
    });
  });
}

function sendJson(response, status, value) {
  response.writeHead(status, { 'Content-Type': 'application/json' });
  response.end(typeof value === 'string' ? value : JSON.stringify(value));
}

// A port that nothing listens on.
async function closedPort() {
  const s = await httpServer(() => {});
  const { port } = s;
  await s.stop();
  return port;
}

// Records every callback of a speech client in one ordered list.
function listen(client) {
  const events = [];
  client.onOpen = () => events.push(['open']);
  client.onClose = (code, reason) => events.push(['close', code, reason]);
  client.onError = (error) => events.push(['error', error.message]);
  client.onInterim = (speaker, text) => events.push(['interim', speaker, text]);
  client.onUtterance = (speaker, text) => events.push(['final', speaker, text]);
  return events;
}

module.exports = { socketServer, httpServer, certificate, sendJson, closedPort, until, listen, WebSocket };
