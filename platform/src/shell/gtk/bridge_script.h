#pragma once

namespace harlowmere::platform::gtk {

// The page side of the bridge, run at document start in the top frame of our
// own pages: `window.hmShell` as tests/README.md describes it. Every message
// to the shell is JSON text posted to the "hmShell" script message handler;
// its reply is JSON text too, so that `null` stays null and an unanswered
// message (WebKit resolves it with undefined) can be told apart and rejected.
// The shell calls back through the hidden `__hmShellReceive`.
inline constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  const port = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.hmShell;
  if (!port || window.hmShell) return;

  const sentence = (error) =>
      (error && typeof error.message === 'string') ? error.message : String(error);
  const send = (message) => port.postMessage(JSON.stringify(message)).then(
      (text) => {
        if (typeof text !== 'string') {
          throw 'Harlowmere Local ended the call without an answer.';
        }
        return JSON.parse(text);
      },
      (error) => { throw sentence(error); });
  const operation = (op, args = {}) => send({op, args});

  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;

  class Channel {
    constructor() {
      Object.defineProperty(this, 'id', {value: nextChannel++, enumerable: true});
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() { return {__channel: this.id}; }
  }

  const receive = Object.freeze({
    event(name, text) {
      const handlers = listeners.get(name);
      if (!handlers) return;
      const payload = JSON.parse(text);
      for (const handler of [...handlers]) {
        try { handler(payload); } catch (error) { console.error(error); }
      }
    },
    channel(id, base64) {
      const channel = channels.get(id);
      if (!channel || typeof channel.onmessage !== 'function') return;
      const binary = atob(base64);
      const bytes = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
      channel.onmessage(bytes.buffer);
    },
  });

  const shellWindow = Object.freeze({
    hide: () => operation('window.hide'),
    startDragging: () => operation('window.startDragging'),
    startResizeDragging: (direction) =>
        operation('window.startResizeDragging', {direction: String(direction)}),
    scaleFactor: () => operation('window.scaleFactor'),
    innerSize: () => operation('window.innerSize'),
    outerPosition: () => operation('window.outerPosition'),
    currentMonitor: () => operation('window.currentMonitor'),
    setSize: ({width, height}) => operation('window.setSize', {width, height}),
    setPosition: ({x, y}) => operation('window.setPosition', {x, y}),
  });

  const hmShell = Object.freeze({
    invoke: (command, args = {}) => send({invoke: String(command), args}),
    async listen(event, handler) {
      const name = String(event);
      await operation('event.listen', {event: name});
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      return () => {
        const handlers = listeners.get(name);
        if (handlers) handlers.delete(entry);
        operation('event.unlisten', {event: name}).catch(() => {});
      };
    },
    emit: (event, payload = null) =>
        operation('event.emit', {event: String(event), payload: payload === undefined ? null : payload}),
    emitTo: (label, event, payload = null) => operation('event.emitTo',
        {label: String(label), event: String(event), payload: payload === undefined ? null : payload}),
    Channel,
    window: shellWindow,
  });

  Object.defineProperty(window, 'hmShell', {value: hmShell, enumerable: false});
  Object.defineProperty(window, '__hmShellReceive', {value: receive, enumerable: false});

  // A press on an element that itself carries data-drag-region moves the
  // window; presses on its children (buttons) stay theirs.
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.hasAttribute('data-drag-region')) return;
    shellWindow.startDragging().catch(() => {});
  }, true);
})();
)JS";

}  // namespace harlowmere::platform::gtk
