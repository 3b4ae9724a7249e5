'use strict';

// The setup panel's step 9, phones: a test caption in a room of the relay,
// its follow address as text and as a code, and the count of phones that
// open it, asked for until one comes.
const PanelPhones = (() => {
  const { plural } = PanelText;
  const POLL_MS = 1500;

  function loopback(url) {
    let host;
    try {
      host = new URL(url).hostname;
    } catch (e) {
      return true;
    }
    return host === 'localhost' || host === '[::1]' || host === '0.0.0.0' || /^127\./.test(host);
  }

  function qrDataUrl(win, text) {
    const qr = win.qrcode(0, 'M');
    qr.addData(text);
    qr.make();
    return qr.createDataURL(5, 4);
  }

  // What the step says while it waits for a phone to open `url`.
  function waitingText(url, directLink) {
    return directLink
      ? `Waiting for a phone to open the address... ${new URL(url).hostname} is this computer's address on a direct link, with no way out to other networks: the phone must be connected to that same link (the same cable or Wi-Fi).`
      : 'Waiting for a phone to open the address... (the phone must be on the same Wi-Fi as this computer)';
  }

  // `steps.services`: the services step, which turns sharing on the network on.
  function create({ view, source, invoke, reason, win, doc }, steps) {
    const { $, show, button } = view;
    let phoneRun = 0; // bumps with each test, so an older poll ends itself
    let viewersRunning = false;

    function stopPoll() {
      phoneRun++;
    }

    function setButtons(extra) {
      const items = [$('phone-test')];
      if (extra) items.push(extra);
      $('phone-buttons').replaceChildren(...items);
    }

    // Phones cannot come while the services answer only this computer.
    function offerSharing() {
      $('phone-box').hidden = true;
      show('phones', 'warn', [
        'Phones cannot reach the app yet: it is only answering this computer. Turn on sharing on your network, then the address and code will work from a phone.',
      ]);
      setButtons(
        button('Turn on sharing on my network', async () => {
          await steps.services.setLan(true);
          await test();
        })
      );
    }

    async function test() {
      stopPoll();
      const run = phoneRun;
      show('phones', 'busy', 'Testing...');
      setButtons(null);
      const status = source.current();
      const lan = !!(status && status.services && status.services.lan);
      if (!lan) {
        offerSharing();
        return;
      }
      let r;
      try {
        r = (await invoke('phone_test')) || {};
      } catch (e) {
        if (run === phoneRun) show('phones', 'fail', [reason(e)]);
        return;
      }
      if (run !== phoneRun) return;
      const url = Array.isArray(r.urls) && r.urls.length ? r.urls[0] : `${source.base()}/follow/${r.room}`;
      if (loopback(url)) {
        // Only this computer can open such an address: a code of it would
        // send a phone nowhere.
        $('phone-box').hidden = true;
        show('phones', 'warn', [
          'No network address was found for this computer, so no phone can open the test address. Check that this computer is connected to your network (Wi-Fi or a cable) and has an address on it, then send a test caption again.',
        ]);
        return;
      }
      $('phone-url').textContent = url;
      $('phone-qr').src = qrDataUrl(win, url);
      $('phone-count').textContent = 'No phone connected yet.';
      $('phone-box').hidden = false;
      show('phones', 'busy', waitingText(url, r.directLink), 'waiting');
      pollViewers(run);
    }

    function pollViewers(run) {
      const timer = win.setInterval(async () => {
        if (run !== phoneRun) {
          win.clearInterval(timer);
          return;
        }
        // A phone that comes while the panel is closed is counted once it is shown again.
        if (viewersRunning || doc.visibilityState === 'hidden') return;
        viewersRunning = true;
        let n;
        try {
          n = Number(await invoke('phone_viewers')) || 0;
        } catch (e) {
          n = null;
        } finally {
          viewersRunning = false;
        }
        if (run !== phoneRun || n === null) return;
        // Written only when it changes: a page that is written to is drawn again.
        const count = n > 0 ? plural(n, ' phone connected.', ' phones connected.') : 'No phone connected yet.';
        if ($('phone-count').textContent !== count) $('phone-count').textContent = count;
        if (n > 0) {
          win.clearInterval(timer);
          stopPoll();
          show('phones', 'pass', [
            plural(n, ' phone', ' phones') + ' connected and the test caption was sent. Following along works.',
          ]);
        }
      }, POLL_MS);
    }

    $('phone-test').addEventListener('click', test);

    const start = () =>
      show('phones', '', 'Send a test caption, then open the address or scan the code with a phone on the same network.', 'test');
    return { start, test };
  }

  return Object.freeze({ create });
})();

window.PanelPhones = PanelPhones;
