'use strict';

// The follow page's connection to its room: joins the relay as a viewer,
// tries again with growing pauses, and hands each message on. `on` has
// banner(text), auth(bad) for a PIN asked for or refused, ended() when the
// session is over, and message(msg) for every message of the room.
const FollowSocket = (() => {
  // Over the page's state (`pin`, `socket`, `retries`, `retryTimer`,
  // `stopped`, `ended`).
  function create(win, room, page, on) {
    function connect() {
      if (page.ended) return;
      win.clearTimeout(page.retryTimer);
      page.retryTimer = null;
      let socket;
      try {
        socket = new win.WebSocket(FollowRules.socketUrl(win.location, room, page.pin));
      } catch (_) {
        scheduleRetry(true);
        return;
      }
      page.socket = socket;
      socket.onopen = () => {
        if (socket !== page.socket) return;
        page.retries = 0;
        on.banner('');
      };
      socket.onmessage = (event) => {
        if (socket !== page.socket) return;
        let msg;
        try {
          msg = JSON.parse(event.data);
        } catch (_) {
          return;
        }
        if (!msg || typeof msg !== 'object') return;
        if (msg.t === 'wait') {
          on.banner(FollowRules.TEXTS.waiting);
        } else if (msg.t === 'auth') {
          page.stopped = true;
          on.auth(msg.bad === true);
        } else {
          on.banner('');
          on.message(msg);
        }
      };
      socket.onerror = () => {
        try {
          socket.close();
        } catch (_) {
          // Already closing: the close handler decides.
        }
      };
      socket.onclose = (event) => {
        if (socket !== page.socket || page.stopped) return;
        if (event.code === 4410) {
          page.ended = true;
          on.banner(FollowRules.TEXTS.ended);
          on.ended();
          return;
        }
        scheduleRetry(event.code !== 4404);
      };
    }

    function scheduleRetry(showReconnecting) {
      if (showReconnecting) on.banner(FollowRules.TEXTS.reconnecting);
      const delay = FollowRules.reconnectDelay(page.retries);
      page.retries += 1;
      win.clearTimeout(page.retryTimer);
      page.retryTimer = win.setTimeout(connect, delay);
    }

    function isGone() {
      const s = page.socket;
      return !s || s.readyState === s.CLOSING || s.readyState === s.CLOSED;
    }

    return { connect, isGone };
  }

  return Object.freeze({ create });
})();

if (typeof module === 'object' && module.exports) module.exports = FollowSocket;
