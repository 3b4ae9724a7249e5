'use strict';

// Other applications' sound, captured by the application and delivered over
// a channel of the shell's page bridge as 16 kHz mono float32 chunks. The
// samples go straight to whoever listens; only a page that mixes them with a
// microphone asks for a media stream, and only then is an audio context made
// to play them into one.
const NativeAudio = (() => {
  const CAPTURE_RATE = 16000;
  const PLAYER_BLOCK = 2048;
  // At most about this much audio waits in the player, so the captions never
  // fall further behind the sound.
  const MAX_QUEUED_SECONDS = 2;

  let availability = null;

  function shell() {
    try {
      return window.hmShell || null;
    } catch (_) {
      return null;
    }
  }

  function isAvailable() {
    const bridge = shell();
    if (!bridge) return Promise.resolve(false);
    if (!availability) {
      availability = Promise.resolve()
        .then(() => bridge.invoke('audio_capture_supported'))
        .then(
          (answer) => answer === true,
          () => false,
        );
    }
    return availability;
  }

  async function listApps() {
    const bridge = shell();
    if (!bridge) throw new Error('Listening to other applications needs the Harlowmere app.');
    const answer = await bridge.invoke('list_audio_apps');
    return typeof answer === 'string' ? JSON.parse(answer) : answer;
  }

  // Linear interpolation from `fromRate` to `toRate`: output sample i reads
  // input position i * fromRate / toRate between its two nearest samples.
  function interpolate(input, fromRate, toRate) {
    if (fromRate === toRate) return Float32Array.from(input);
    const length = Math.floor((input.length * toRate) / fromRate);
    const out = new Float32Array(length);
    const step = fromRate / toRate;
    const last = input.length - 1;
    for (let i = 0; i < length; i += 1) {
      const position = i * step;
      const j = Math.floor(position);
      const a = input[j];
      const b = input[j < last ? j + 1 : last];
      out[i] = a + (b - a) * (position - j);
    }
    return out;
  }

  function isArrayBuffer(value) {
    return Object.prototype.toString.call(value) === '[object ArrayBuffer]';
  }

  // A channel message as bytes: an ArrayBuffer as it is, a typed view as its
  // bytes, anything else (a plain array of byte values) copied.
  function bytesOf(message) {
    if (isArrayBuffer(message)) return new Uint8Array(message);
    if (ArrayBuffer.isView(message)) return new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
    return Uint8Array.from(Array.isArray(message) ? message : []);
  }

  const LITTLE_ENDIAN = new Uint8Array(new Float32Array([1]).buffer)[3] === 0x3f;

  // Little-endian float32 samples; a trailing partial sample is dropped.
  function floatsOf(bytes) {
    const count = Math.floor(bytes.length / 4);
    if (LITTLE_ENDIAN) {
      // One copy of the bytes, read as they are: no per-sample conversion.
      return new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + count * 4));
    }
    const view = new DataView(bytes.buffer, bytes.byteOffset, count * 4);
    const out = new Float32Array(count);
    for (let i = 0; i < count; i += 1) out[i] = view.getFloat32(i * 4, true);
    return out;
  }

  function newContext() {
    const Context = window.AudioContext || window.webkitAudioContext;
    try {
      return new Context({ sampleRate: CAPTURE_RATE });
    } catch (_) {
      return new Context();
    }
  }

  // Plays pushed chunks into a media stream. The queue holds at most about
  // two seconds (always at least one chunk): older chunks are dropped.
  function player() {
    const context = newContext();
    if (context.state === 'suspended' && context.resume) context.resume().catch(() => {});
    const rate = context.sampleRate;
    const limit = rate * MAX_QUEUED_SECONDS;
    const queue = [];
    let head = 0; // samples of queue[0] already played
    let queued = 0;
    let closed = false;

    const processor = context.createScriptProcessor(PLAYER_BLOCK, 1, 1);
    const destination = context.createMediaStreamDestination();
    const mute = context.createGain();
    mute.gain.value = 0;
    processor.onaudioprocess = (event) => {
      const out = event.outputBuffer.getChannelData(0);
      let filled = 0;
      while (filled < out.length && queue.length) {
        const chunk = queue[0];
        const take = Math.min(out.length - filled, chunk.length - head);
        out.set(chunk.subarray(head, head + take), filled);
        filled += take;
        head += take;
        queued -= take;
        if (head >= chunk.length) {
          queue.shift();
          head = 0;
        }
      }
      out.fill(0, filled);
    };
    processor.connect(destination);
    // Through a silent gain to the speakers, so every browser keeps calling
    // the processor.
    processor.connect(mute);
    mute.connect(context.destination);

    const pushSamples = (floats) => {
      if (closed) return;
      const samples = interpolate(floats, CAPTURE_RATE, rate);
      if (!samples.length) return;
      queue.push(samples);
      queued += samples.length;
      while (queued > limit && queue.length > 1) {
        queued -= queue[0].length - head;
        queue.shift();
        head = 0;
      }
    };

    return {
      stream: destination.stream,
      pushSamples,
      push(message) {
        pushSamples(floatsOf(bytesOf(message)));
      },
      close() {
        if (closed) return;
        closed = true;
        queue.length = 0;
        queued = 0;
        processor.onaudioprocess = null;
        try {
          processor.disconnect();
          mute.disconnect();
        } catch (_) {
          // Already disconnected.
        }
        try {
          Promise.resolve(context.close()).catch(() => {});
        } catch (_) {
          // Already closed.
        }
      },
    };
  }

  function sentence(error) {
    if (typeof error === 'string' && error) return error;
    if (error && typeof error.message === 'string' && error.message) return error.message;
    return 'Could not start audio capture.';
  }

  // Starts capturing `bundle` (null: everything the computer plays) and
  // gives {samples, stream, label, stop}: `samples.listen(callback)` hands
  // each chunk to `callback` as 16 kHz float32 samples (`samples.rate`) and
  // gives a function that stops it; `stream`, a media stream of the same
  // sound, is made when first asked for. Only one capture runs at a time:
  // the shell stops an earlier one when a new one starts.
  async function open(bundle, label) {
    const bridge = shell();
    if (!bridge) throw new Error('Listening to other applications needs the Harlowmere app.');
    const listeners = new Set();
    let audio = null;
    let live = true;
    try {
      const channel = new bridge.Channel();
      channel.onmessage = (message) => {
        if (!live) return;
        const floats = floatsOf(bytesOf(message));
        for (const listener of [...listeners]) listener(floats);
        if (audio) audio.pushSamples(floats);
      };
      await bridge.invoke('start_audio_capture', { bundle: bundle || null, onAudio: channel });
    } catch (error) {
      live = false;
      throw new Error(sentence(error));
    }
    return {
      samples: Object.freeze({
        rate: CAPTURE_RATE,
        listen(callback) {
          const entry = (floats) => callback(floats);
          listeners.add(entry);
          return () => listeners.delete(entry);
        },
      }),
      get stream() {
        if (!audio && live) audio = player();
        return audio ? audio.stream : null;
      },
      label: label || 'system audio',
      stop() {
        if (!live) return;
        live = false;
        listeners.clear();
        Promise.resolve()
          .then(() => bridge.invoke('stop_audio_capture'))
          .catch(() => {});
        if (audio) audio.close();
      },
    };
  }

  return Object.freeze({ isAvailable, listApps, open, player, interpolate });
})();

window.NativeAudio = NativeAudio;
