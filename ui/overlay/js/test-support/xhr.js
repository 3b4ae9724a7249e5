'use strict';

// The part of a browser's XMLHttpRequest that the whole-file clients use, over
// Node's http and https: the body (a File, FormData, text or bytes) is encoded
// as a browser would (FormData as multipart with its boundary), written in
// pieces with an upload progress event after each, and the answer read as
// text. `ca` trusts a test-made certificate for https.
const http = require('node:http');
const https = require('node:https');

const PIECE = 64 * 1024;

function xhrClass({ ca = null } = {}) {
  return class XMLHttpRequest {
    constructor() {
      this.upload = {};
      this.status = 0;
      this.responseText = '';
      this.headers = {};
      this.finished = false;
      this.request = null;
    }

    open(method, url) {
      this.method = method;
      this.url = new URL(url);
    }

    setRequestHeader(name, value) {
      this.headers[name] = String(value);
    }

    end(handler) {
      if (this.finished) return;
      this.finished = true;
      if (handler) handler();
    }

    abort() {
      if (this.finished) return;
      if (this.request) this.request.destroy();
      this.end(this.onabort);
    }

    async send(body) {
      const encoded = new Request('http://body.invalid/', { method: 'POST', body });
      const bytes = Buffer.from(await encoded.arrayBuffer());
      if (this.finished) return;
      const headers = { ...this.headers, 'Content-Length': String(bytes.length) };
      const type = encoded.headers.get('content-type');
      if (type && !Object.keys(headers).some((n) => n.toLowerCase() === 'content-type')) headers['Content-Type'] = type;
      const transport = this.url.protocol === 'https:' ? https : http;
      const request = transport.request(this.url, { method: this.method, headers, ca: ca || undefined }, (response) => {
        const chunks = [];
        response.on('data', (c) => chunks.push(c));
        response.on('end', () => {
          this.status = response.statusCode;
          this.responseText = Buffer.concat(chunks).toString('utf8');
          this.end(this.onload);
        });
        response.on('error', () => this.end(this.onerror));
      });
      this.request = request;
      request.on('error', () => this.end(this.onerror));
      let sent = 0;
      const next = () => {
        if (this.finished) return;
        if (sent >= bytes.length) {
          request.end();
          return;
        }
        const piece = bytes.subarray(sent, sent + PIECE);
        sent += piece.length;
        request.write(piece, () => {
          if (this.finished) return;
          if (this.upload.onprogress) this.upload.onprogress({ lengthComputable: true, loaded: sent, total: bytes.length });
          next();
        });
      };
      next();
    }
  };
}

module.exports = { xhrClass };
