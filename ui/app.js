'use strict';

// The setup panel's first page: the version and the local services' state,
// from the status command.
const Panel = (() => {
  function servicesLine(services) {
    if (services && services.on) {
      const where = services.lan ? 'on the local network' : 'on this computer only';
      return `Local services run at ${services.base} (${where}).`;
    }
    if (services && services.error) return services.error;
    return 'The local services are not running.';
  }

  function show(status) {
    document.getElementById('version').textContent = `Version ${status.version}`;
    const line = document.getElementById('services');
    line.textContent = servicesLine(status.services);
    line.classList.toggle('error', !(status.services && status.services.on));
  }

  function showSentence(sentence) {
    const line = document.getElementById('services');
    line.textContent = String(sentence);
    line.classList.add('error');
  }

  async function load() {
    if (!window.hmShell) {
      showSentence('Open this page from the Harlowmere Local app to see its status.');
      return;
    }
    try {
      show(await window.hmShell.invoke('status'));
    } catch (sentence) {
      showSentence(sentence);
    }
  }

  return {servicesLine, load};
})();

window.addEventListener('DOMContentLoaded', () => { Panel.load(); });
