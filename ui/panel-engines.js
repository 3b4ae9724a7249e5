'use strict';

// The setup panel's four local engines, one table: what the shell calls
// each one's commands, install slot and event, and what the panel says of it.
const PanelEngines = (() => {
  const { num } = PanelText;

  const MODEL_NAMES = { voz: 'Vaz + Iru', granite: 'Granite' };

  function vozNames(st) {
    const names = (Array.isArray(st.engines) ? st.engines : []).filter((e) => MODEL_NAMES[e]).map((e) => MODEL_NAMES[e]);
    return names.length ? names.join(' and ') : 'Vaz + Iru';
  }

  const sentTest = (name) => `Making a spoken sentence and sending it through ${name} as a file`;

  const ENGINES = [
    {
      key: 'engine',
      name: 'Parakeet',
      statusKey: 'engine',
      slot: 'install',
      event: 'engine-install',
      steps: 9,
      cmd: { install: 'install_engine', start: 'start_engine', stop: 'stop_engine', log: 'engine_log' },
      selftest: 'engine_selftest',
      cmdReveal: 'reveal_engine',
      cmdRemove: 'remove_engine',
      installLabel: 'Install Parakeet',
      installOnHand: true,
      speakers: true,
      t: {
        installing: (c) =>
          `Installing Parakeet (the speech engine) into ${c.folder}. This downloads about 5 GB (Python, the packages and two models), so it can take a quarter of an hour or more. You can leave this window open and use the computer meanwhile.`,
        notHere: ' Pick a cloud speech service in Harlowmere, Settings, Transcriber.',
        byHand: () =>
          'An engine is already running here (started by hand). The app can use it as it is; installing is only needed to manage it from here.',
        notInstalled: (c) =>
          `Not installed. Everything else works without it; install it for private transcription that never leaves this computer (${EngineCosts.parakeet.size}, kept in ${c.folder}; Remove it here deletes it again). ${EngineCosts.parakeet.use}`,
        ready: (c) => `Running${c.dev}: ws://127.0.0.1:${c.port}/asr`,
        starting: () => 'Starting. The first start loads the models and can take a minute.',
        elsewhere: (c) => `An engine started elsewhere is running at ws://127.0.0.1:${c.port}/asr.`,
        stopped: (c) => `Installed${c.dev}, not running.`,
        ended: () => 'Parakeet stopped by itself',
        waiting: () =>
          'Making a spoken sentence and sending it through the engine (the first run loads the models)...',
        heard: () => 'Heard: ',
        working: (c) =>
          `Working. The test sentence came back as: "${c.text}".` +
          (c.lag ? ` Live captions on this computer show each word about ${c.lag} seconds after it is said.` : ''),
        didNot: () => 'Did not work: ',
        failed: () => 'The test failed. ',
        removeQuestion: (c) =>
          `Remove Parakeet and its models (about 8.5 GB)?\n\nThis deletes the folder ${c.folder}. Recordings and your glossary are not touched. You can install Parakeet again later.`,
      },
    },
    {
      key: 'voz',
      name: 'Vaz + Iru and Granite',
      statusKey: 'voz',
      slot: 'vozInstall',
      event: 'voz-install',
      steps: 5,
      cmd: { install: 'install_voz', start: 'start_voz', stop: 'stop_voz', log: 'voz_log' },
      selftest: 'voz_selftest',
      cmdReveal: 'reveal_voz',
      cmdRemove: 'remove_voz',
      installLabel: 'Install',
      installOnHand: false,
      speakers: true,
      t: {
        installing: (c) =>
          `Installing into ${c.folder}. With both models it is about 1.3 GB and usually takes a few minutes.`,
        byHand: () => 'A service is already running here (started by hand). Harlowmere can use it as it is.',
        notInstalled: (c) =>
          `Not installed. Choose one or both, then install. They transcribe recordings and record live on this computer (choose "Vaz + Iru (on this computer)" or "Granite (on this computer)" in Settings, Transcriber), and they label the speakers in seconds for the in-browser versions. Kept in ${c.folder}; Remove it here deletes it again.`,
        ready: (c) =>
          `${c.names}: running${c.dev} at http://127.0.0.1:${c.port}. The models load when the first file arrives.`,
        starting: () => 'Starting.',
        elsewhere: (c) => `A service started elsewhere is running at http://127.0.0.1:${c.port}.`,
        stopped: (c) => `${c.names}: installed${c.dev}, not running.`,
        ended: (c) => `${c.names} stopped by itself`,
        waiting: (c) => `${sentTest(c.name)} (the first run loads the model)...`,
        heard: (c) => `${c.name} heard: `,
        working: (c) => `${c.name} is working. The test sentence came back as: "${c.text}".`,
        didNot: (c) => `${c.name} did not work: `,
        failed: (c) => `The ${c.name} test failed. `,
        removeQuestion: (c) =>
          `Remove ${c.names} and the models?\n\nThis deletes the folder ${c.folder}. Recordings are not touched. You can install it again later.`,
      },
    },
    {
      key: 'vibevoice',
      name: 'VibeVoice',
      statusKey: 'vibevoice',
      slot: 'vibevoiceInstall',
      event: 'vibevoice-install',
      steps: 6,
      cmd: { install: 'install_vibevoice', start: 'start_vibevoice', stop: 'stop_vibevoice', log: 'vibevoice_log' },
      selftest: 'vibevoice_selftest',
      cmdReveal: 'reveal_vibevoice',
      cmdRemove: 'remove_vibevoice',
      installLabel: 'Install VibeVoice',
      installOnHand: false,
      speakers: true,
      memory: (mac) =>
        Number(mac.memoryGb) < Number(mac.vibevoiceMinMemoryGb)
          ? ` This computer has ${num(mac.memoryGb)} GB of memory and VibeVoice needs about 9 GB of it while it works: it is likely to be slow or fail here, so use Parakeet, Vaz + Iru or Granite instead.`
          : '',
      anyway: 'Install VibeVoice anyway?',
      t: {
        installing: (c) =>
          `Installing VibeVoice into ${c.folder}. This downloads about 6 GB (Python, the packages and the model), so it can take a quarter of an hour or more.`,
        byHand: () =>
          'A VibeVoice service is already running here (started by hand). Harlowmere can use it as it is.',
        notInstalled: (c) =>
          `Not installed. It transcribes recordings you load (and Batch) on this computer with speaker labels: choose "VibeVoice (on this computer)" in Harlowmere, Settings, Transcriber, Recordings you load. Kept in ${c.folder}; Remove it here deletes it again.${c.memory}`,
        ready: (c) =>
          `Running${c.dev} at http://127.0.0.1:${c.port}. The model loads when the first file arrives.${c.memory}`,
        starting: () => 'Starting.',
        elsewhere: (c) => `A VibeVoice service started elsewhere is running at http://127.0.0.1:${c.port}.`,
        stopped: (c) => `Installed${c.dev}, not running.`,
        ended: () => 'VibeVoice stopped by itself',
        waiting: () => `${sentTest('VibeVoice')} (the first run loads the model, about 9 GB of memory)...`,
        heard: () => 'VibeVoice heard: ',
        working: (c) => `VibeVoice is working. The test sentence came back as: "${c.text}".`,
        didNot: () => 'VibeVoice did not work: ',
        failed: () => 'The VibeVoice test failed. ',
        removeQuestion: (c) =>
          `Remove VibeVoice and its model (about 6 GB)?\n\nThis deletes the folder ${c.folder}. Recordings are not touched. You can install it again later.`,
      },
    },
    {
      key: 'phonon',
      name: 'Phonon',
      statusKey: 'phonon',
      slot: 'phononInstall',
      event: 'phonon-install',
      steps: 6,
      cmd: { install: 'install_phonon', start: 'start_phonon', stop: 'stop_phonon', log: 'phonon_log' },
      selftest: 'phonon_selftest',
      cmdReveal: 'reveal_phonon',
      cmdRemove: 'remove_phonon',
      installLabel: 'Install Phonon',
      installOnHand: false,
      speakers: false,
      memory: (mac) =>
        Number(mac.memoryGb) < Number(mac.phononMinMemoryGb)
          ? ` This computer has ${num(mac.memoryGb)} GB of memory and Phonon wants at least ${num(mac.phononMinMemoryGb)} GB: it may be slow here.`
          : '',
      anyway: 'Install Phonon anyway?',
      t: {
        installing: (c) =>
          `Installing Phonon into ${c.folder}. This downloads about 2.5 GB (Python, the packages and the model), so it takes several minutes.`,
        byHand: () => 'A Phonon service is already running here (started by hand). Harlowmere can use it as it is.',
        notInstalled: (c) =>
          `Not installed. It transcribes recordings you load (and Batch) on this computer (Duv then labels the speakers): choose "Phonon + Duv (on this computer)" in Harlowmere, Settings, Transcriber, Recordings you load. Kept in ${c.folder}; Remove it here deletes it again.${c.memory}`,
        ready: (c) => `Running${c.dev} at http://127.0.0.1:${c.port}.${c.memory}`,
        starting: () => 'Starting.',
        elsewhere: (c) => `A Phonon service started elsewhere is running at http://127.0.0.1:${c.port}.`,
        stopped: (c) => `Installed${c.dev}, not running.`,
        ended: () => 'Phonon stopped by itself',
        waiting: () => `${sentTest('Phonon')}...`,
        heard: () => 'Phonon heard: ',
        working: (c) => `Phonon is working. The test sentence came back as: "${c.text}".`,
        didNot: () => 'Phonon did not work: ',
        failed: () => 'The Phonon test failed. ',
        removeQuestion: (c) =>
          `Remove Phonon and its model (about 2.5 GB)?\n\nThis deletes the folder ${c.folder}. Recordings are not touched. You can install it again later.`,
      },
    },
  ];

  // The shell's word on whether the engine can run on this machine.
  function runsHere(eng, status) {
    const st = (status && status[eng.statusKey]) || {};
    return st.runsHere === true;
  }

  return Object.freeze({ ENGINES, MODEL_NAMES, vozNames, runsHere });
})();

window.PanelEngines = PanelEngines;
