'use strict';

// Opens what the user chose to listen to (a microphone, a shared tab or
// screen, both mixed, or other applications' sound through the app) as media
// streams, and a recording as a live source.
const AudioSource = (() => {
  const NO_MICROPHONE = 'This browser cannot access a microphone (it needs HTTPS or localhost).';
  const NO_DISPLAY_AUDIO = 'Capturing tab or screen audio needs Chrome or Edge on a computer.';
  const NOTHING_SHARED =
    'No audio was shared. Choose a Chrome tab and tick "Also share tab audio" in the picker ' +
    '(or share the screen with system audio on Windows), then try again.';
  const PICK_APP = 'Pick an application to listen to.';
  const NOT_ON_THIS_PAGE = 'That audio source is not available on this page.';
  const GRAB_TIMEOUT_MS = 3000;
  const VIDEO_TIMEOUT_MS = 4000;
  const SIGNATURE_EDGE = 240;

  function mediaDevices() {
    const nav = window.navigator;
    return nav && nav.mediaDevices ? nav.mediaDevices : null;
  }

  // Tab or screen audio: Chrome, Chromium or Edge (not Opera) on a computer.
  // Firefox and Safari share video only.
  function canCaptureDisplayAudio() {
    const devices = mediaDevices();
    if (!devices || typeof devices.getDisplayMedia !== 'function') return false;
    const agent = String((window.navigator && window.navigator.userAgent) || '');
    if (!/Chrome|Chromium|Edg/.test(agent) || /OPR\/|Opera/.test(agent)) return false;
    return !/Android|Mobile|iPhone|iPad/.test(agent);
  }

  async function listMics() {
    try {
      const devices = await mediaDevices().enumerateDevices();
      return devices
        .filter((device) => device.kind === 'audioinput' && device.deviceId !== 'communications')
        .map((device, i) => ({ id: device.deviceId, label: device.label || `Microphone ${i + 1}` }));
    } catch (_) {
      return [];
    }
  }

  // Tries the exact device, then the default, then any audio; a refused
  // permission ends the tries at once.
  async function openMicrophone(deviceId, denoise) {
    const devices = mediaDevices();
    if (!devices || typeof devices.getUserMedia !== 'function') throw new Error(NO_MICROPHONE);
    const raw = {
      channelCount: 1,
      echoCancellation: false,
      autoGainControl: false,
      noiseSuppression: Boolean(denoise),
    };
    const tries = [];
    if (deviceId && deviceId !== 'default') tries.push({ audio: { ...raw, deviceId: { exact: deviceId } } });
    tries.push({ audio: raw }, { audio: true });
    let last = null;
    for (const constraints of tries) {
      try {
        return await devices.getUserMedia(constraints);
      } catch (error) {
        if (error && error.name === 'NotAllowedError') throw error;
        last = error;
      }
    }
    throw last;
  }

  async function openDisplay() {
    if (!canCaptureDisplayAudio()) throw new Error(NO_DISPLAY_AUDIO);
    const stream = await mediaDevices().getDisplayMedia({
      // The picker needs a video track: kept slow but full size for snapshots.
      video: {
        width: { ideal: 1920, max: 2560 },
        height: { ideal: 1080, max: 1600 },
        frameRate: { ideal: 1, max: 2 },
      },
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
      systemAudio: 'include',
    });
    if (!stream.getAudioTracks().length) {
      for (const track of stream.getTracks()) track.stop();
      throw new Error(NOTHING_SHARED);
    }
    return stream;
  }

  function surfaceName(track) {
    const settings = track && typeof track.getSettings === 'function' ? track.getSettings() : {};
    const names = { browser: 'Tab', window: 'Window', monitor: 'Screen' };
    return names[settings.displaySurface] || 'Shared screen';
  }

  function timeout(ms) {
    return new Promise((resolve) => setTimeout(() => resolve(timeout.EXPIRED), ms));
  }
  timeout.EXPIRED = Symbol('expired');

  // Pictures of one shared video track: one grabber and one hidden, muted
  // video element for the whole share, so looks never pile them up.
  function pictureSource(track) {
    const makeGrabber = () => (typeof window.ImageCapture === 'function' ? new window.ImageCapture(track) : null);
    let grabber = makeGrabber();
    const video = document.createElement('video');
    video.muted = true;
    video.playsInline = true;
    video.srcObject = new window.MediaStream([track]);
    Promise.resolve()
      .then(() => video.play())
      .catch(() => {});
    const canvases = { small: document.createElement('canvas'), full: document.createElement('canvas') };

    async function videoFrame() {
      const end = Date.now() + VIDEO_TIMEOUT_MS;
      while (video.readyState < 2 || !video.videoWidth) {
        if (Date.now() >= end) {
          throw new Error('The shared tab is not sending pictures (is it hidden, minimised or finished?).');
        }
        await timeout(100);
      }
      return { image: video, width: video.videoWidth, height: video.videoHeight };
    }

    async function frame() {
      if (track.readyState !== 'live') throw new Error('The tab is no longer shared.');
      if (grabber) {
        const grab = grabber.grabFrame().catch(() => null);
        const bitmap = await Promise.race([grab, timeout(GRAB_TIMEOUT_MS)]);
        if (bitmap === timeout.EXPIRED) {
          // A grab that never answers would freeze every later look.
          console.warn('Snapshot: grabFrame() gave no picture in 3 s; using the video');
          grabber = makeGrabber();
        } else if (bitmap) {
          return { image: bitmap, width: bitmap.width, height: bitmap.height };
        }
      }
      return videoFrame();
    }

    async function draw(canvas, edge) {
      const { image, width, height } = await frame();
      const scale = edge ? Math.min(1, edge / Math.max(width, height)) : 1;
      canvas.width = Math.max(1, Math.round(width * scale));
      canvas.height = Math.max(1, Math.round(height * scale));
      canvas.getContext('2d').drawImage(image, 0, 0, canvas.width, canvas.height);
      if (image !== video && typeof image.close === 'function') image.close();
      return canvas;
    }

    return {
      async snapshot() {
        const canvas = await draw(canvases.full, 0);
        const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.88));
        if (!blob) throw new Error('The picture could not be made.');
        return { blob, width: canvas.width, height: canvas.height };
      },
      async signature() {
        const canvas = await draw(canvases.small, SIGNATURE_EDGE);
        const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
        const rgb = new Uint8Array((data.length / 4) * 3);
        for (let i = 0, j = 0; i < data.length; i += 4, j += 3) {
          rgb[j] = data[i];
          rgb[j + 1] = data[i + 1];
          rgb[j + 2] = data[i + 2];
        }
        return { width: canvas.width, height: canvas.height, rgb };
      },
      close() {
        video.srcObject = null;
      },
    };
  }

  function stopStream(stream) {
    for (const track of stream.getTracks()) track.stop();
  }

  // Opens the chosen source: {streams, samples, label, stop, onEnded,
  // snapshot, pictureName, signature}. Other applications' sound heard alone
  // comes as `samples` (see NativeAudio) and no stream, so no audio context
  // plays it only to be read back; mixed with a microphone it is a stream
  // like the others. The share picker comes first, since it needs the
  // user's fresh click; any failure stops what was already opened.
  async function open(choice = {}) {
    const mode = choice.mode || 'mic';
    const streams = [];
    let samples = null;
    const labels = [];
    const stops = [];
    const endedCallbacks = [];
    let pictures = null;
    let pictureName = null;
    let stopped = false;

    const stop = () => {
      if (stopped) return;
      stopped = true;
      for (const fn of stops.splice(0).reverse()) {
        try {
          fn();
        } catch (_) {
          // Keep stopping the rest.
        }
      }
    };
    const watchEnd = (stream, label) => {
      for (const track of stream.getAudioTracks()) {
        track.addEventListener('ended', () => {
          for (const callback of endedCallbacks.slice()) callback(label);
        });
      }
    };

    try {
      if (['macapp', 'macappmic', 'phone'].includes(mode)) throw new Error(NOT_ON_THIS_PAGE);
      if (mode === 'tab' || mode === 'both') {
        const display = await openDisplay();
        stops.push(() => stopStream(display));
        const audioTrack = display.getAudioTracks()[0];
        const label = audioTrack.label ? `shared audio (${audioTrack.label})` : 'shared audio';
        streams.push(display);
        labels.push(label);
        watchEnd(display, label);
        const videoTrack = display.getVideoTracks()[0];
        if (videoTrack) {
          pictureName = surfaceName(videoTrack);
          pictures = pictureSource(videoTrack);
          stops.push(() => pictures.close());
        }
      }
      if (mode === 'system' || mode === 'app') {
        if (mode === 'app' && !choice.app) throw new Error(PICK_APP);
        const label = mode === 'app' ? choice.appName || choice.app : 'all system audio';
        const native = await window.NativeAudio.open(mode === 'app' ? choice.app : null, label);
        stops.push(() => native.stop());
        labels.push(native.label);
        if (choice.withMic) {
          streams.push(native.stream);
          watchEnd(native.stream, native.label);
        } else {
          samples = native.samples;
        }
      }
      if (mode === 'mic' || mode === 'both' || ((mode === 'system' || mode === 'app') && choice.withMic)) {
        const mic = await openMicrophone(choice.deviceId || '', choice.denoise);
        stops.push(() => stopStream(mic));
        const track = mic.getAudioTracks()[0];
        const label = (track && track.label) || 'microphone';
        streams.push(mic);
        labels.push(label);
        watchEnd(mic, label);
      }
      if (!streams.length && !samples) throw new Error(`Unknown audio source "${mode}". Pick another one in Settings.`);
    } catch (error) {
      stop();
      throw error;
    }

    return {
      streams,
      samples,
      label: labels.join(' + '),
      stop,
      onEnded(callback) {
        if (typeof callback === 'function') endedCallbacks.push(callback);
      },
      snapshot: pictures ? pictures.snapshot : null,
      pictureName,
      signature: pictures ? pictures.signature : null,
    };
  }

  function metadata(media) {
    return new Promise((resolve, reject) => {
      media.addEventListener('loadedmetadata', resolve, { once: true });
      media.addEventListener('error', reject, { once: true });
    });
  }

  // A recording played at normal speed as if it were live. The media
  // element decodes it gradually, so even a very long file is not held in
  // memory.
  async function openFile(file, audible) {
    const Context = window.AudioContext || window.webkitAudioContext;
    if (!Context) throw new Error('Web Audio is not supported in this browser.');
    const name = (file && file.name) || 'recording';
    const url = URL.createObjectURL(file);
    const media = document.createElement('audio');
    media.preload = 'auto';
    const loaded = metadata(media);
    media.src = url;
    try {
      await loaded;
    } catch (_) {
      URL.revokeObjectURL(url);
      throw new Error(`This browser cannot read "${name}". Try an mp3, m4a or wav file.`);
    }
    const context = new Context();
    const source = context.createMediaElementSource(media);
    const destination = context.createMediaStreamDestination();
    const gain = context.createGain();
    let audibleNow = Boolean(audible);
    gain.gain.value = audibleNow ? 1 : 0;
    source.connect(destination);
    source.connect(gain);
    gain.connect(context.destination);

    const finished = [];
    media.addEventListener('ended', () => {
      for (const callback of finished.slice()) callback();
    });
    const play = () => {
      if (context.state === 'suspended') context.resume().catch(() => {});
      return media.play();
    };
    let stopped = false;

    return {
      streams: [destination.stream],
      label: `the file "${name}"`,
      isFile: true,
      file: {
        name,
        duration: Number.isFinite(media.duration) ? media.duration : 0,
        get position() {
          return media.currentTime;
        },
      },
      begin: play,
      pause: () => media.pause(),
      resume: play,
      setAudible(on) {
        audibleNow = Boolean(on);
        gain.gain.value = audibleNow ? 1 : 0;
      },
      isAudible: () => audibleNow,
      stop() {
        if (stopped) return;
        stopped = true;
        media.pause();
        URL.revokeObjectURL(url);
        context.close().catch(() => {});
      },
      // A file has no device to unplug.
      onEnded() {},
      onFinished(callback) {
        if (typeof callback === 'function') finished.push(callback);
      },
    };
  }

  return Object.freeze({ open, openFile, listMics, canCaptureDisplayAudio });
})();

window.AudioSource = AudioSource;
