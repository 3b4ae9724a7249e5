'use strict';

// Mixes the opened streams into one mono feed, resamples it to 16 kHz,
// measures its level and hands out 16-bit PCM chunks to a speech client.
class AudioStreamer {
  constructor() {
    this.level = { peak: 0, at: 0 };
    // Automatic gain for quiet, far-away speech; off unless a page turns it on.
    this.boost = false;
    this._boostState = { envelope: 0, gain: 1 };
    this._streaming = false;
    this._context = null;
    this._nodes = [];
    this._streams = [];
    this._frame = 0;
    this._unlisten = null;
  }

  // Downsamples a block to `toRate` by averaging: output sample k is the mean
  // of the input from round(k * ratio) up to round((k + 1) * ratio). Ranges are
  // clamped to the block, so the rounded output length never reads past its
  // end.
  static resample(input, fromRate, toRate = AudioStreamer.TARGET_RATE) {
    if (fromRate === toRate) return Float32Array.from(input);
    const ratio = fromRate / toRate;
    const n = input.length;
    const out = new Float32Array(Math.round(n / ratio));
    for (let k = 0; k < out.length; k += 1) {
      const from = Math.min(Math.round(k * ratio), n);
      const to = Math.min(Math.round((k + 1) * ratio), n);
      if (to > from) {
        let sum = 0;
        for (let i = from; i < to; i += 1) sum += input[i];
        out[k] = sum / (to - from);
      } else if (n > 0) {
        // Only when the context runs below the target rate: repeat the
        // nearest sample rather than insert silence.
        out[k] = input[Math.min(from, n - 1)];
      }
    }
    return out;
  }

  // The largest absolute sample; samples that are not numbers count as 0.
  static peak(samples) {
    let peak = 0;
    for (let i = 0; i < samples.length; i += 1) {
      const value = Math.abs(samples[i]);
      if (value > peak) peak = value;
    }
    return Math.min(peak, 1);
  }

  // One block of automatic gain: the envelope rises at once and falls
  // slowly, the wanted gain is 0.5 / envelope (floored at 0.03 so a silent
  // room is not lifted by the full amount) kept within 1..16, and the gain
  // moves a quarter of the way there. Scales `samples` in place, clipped.
  static applyBoost(samples, peak, state) {
    const level = Number.isFinite(peak) ? peak : 0;
    state.envelope = Math.max(level, state.envelope * 0.97);
    const wanted = Math.min(16, Math.max(1, 0.5 / Math.max(state.envelope, 0.03)));
    state.gain += (wanted - state.gain) / 4;
    for (let i = 0; i < samples.length; i += 1) {
      const value = samples[i] * state.gain;
      samples[i] = value > 1 ? 1 : value < -1 ? -1 : value;
    }
    return samples;
  }

  // Signed 16-bit little-endian: negative samples * 32768, others * 32767,
  // truncated, after clipping to -1..1.
  static toPcm16(samples) {
    const bytes = new ArrayBuffer(samples.length * 2);
    const view = new DataView(bytes);
    for (let i = 0; i < samples.length; i += 1) {
      let value = samples[i];
      if (!(value >= -1)) value = value > 0 ? 1 : value < 0 ? -1 : 0;
      else if (value > 1) value = 1;
      view.setInt16(i * 2, Math.trunc(value < 0 ? value * 32768 : value * 32767), true);
    }
    return bytes;
  }

  // One processing block at the context's rate, to a chunk of 16 kHz PCM.
  _process(block, rate) {
    const peak = AudioStreamer.peak(block);
    this.level = { peak, at: Date.now() };
    const samples = AudioStreamer.resample(block, rate);
    if (this.boost) AudioStreamer.applyBoost(samples, peak, this._boostState);
    else this._boostState = { envelope: 0, gain: 1 };
    return AudioStreamer.toPcm16(samples);
  }

  // Resolves once running. Without streams, `samples` (a source of float
  // samples: {rate, listen(callback) giving a stop function}) is read
  // directly, in blocks as from a stream but with no audio context and no
  // spectrum; without either the default microphone is opened with the raw
  // constraints, falling back to any audio.
  async start(onAudioChunk, onSpectrumFrame, streams, samples) {
    if (this._streaming) return;
    this._streaming = true;
    try {
      const inputs = Array.isArray(streams) ? streams.filter(Boolean) : [];
      if (!inputs.length && samples && typeof samples.listen === 'function') {
        this._listen(onAudioChunk, samples);
      } else {
        await this._start(onAudioChunk, onSpectrumFrame, inputs);
      }
    } catch (error) {
      this.stop();
      throw error;
    }
  }

  // Gathers the source's chunks into blocks of BLOCK samples and processes
  // each as a stream's block would be.
  _listen(onAudioChunk, samples) {
    const rate = samples.rate || AudioStreamer.TARGET_RATE;
    const block = new Float32Array(AudioStreamer.BLOCK);
    let filled = 0;
    this._unlisten = samples.listen((chunk) => {
      let at = 0;
      while (this._streaming && at < chunk.length) {
        const take = Math.min(chunk.length - at, block.length - filled);
        block.set(chunk.subarray(at, at + take), filled);
        filled += take;
        at += take;
        if (filled < block.length) break;
        filled = 0;
        const pcm = this._process(block, rate);
        if (pcm.byteLength && typeof onAudioChunk === 'function') onAudioChunk(pcm);
      }
    });
  }

  async _start(onAudioChunk, onSpectrumFrame, streams) {
    let inputs = streams;
    if (!inputs.length) inputs = [await AudioStreamer._defaultMicrophone()];
    this._streams = inputs;

    const Context = window.AudioContext || window.webkitAudioContext;
    let context;
    try {
      context = new Context({ sampleRate: AudioStreamer.TARGET_RATE });
    } catch (_) {
      // The resampler handles whatever rate the browser insists on.
      context = new Context();
    }
    this._context = context;
    if (context.state === 'suspended') await context.resume();

    const mix = context.createGain();
    // Headroom, so two sources together do not clip.
    mix.gain.value = inputs.length >= 2 ? 0.7 : 1;
    const sources = inputs.map((stream) => {
      const source = context.createMediaStreamSource(stream);
      source.connect(mix);
      return source;
    });
    const analyser = context.createAnalyser();
    analyser.fftSize = 512;
    analyser.smoothingTimeConstant = 0.5;
    const processor = context.createScriptProcessor(AudioStreamer.BLOCK, 1, 1);
    const mute = context.createGain();
    mute.gain.value = 0;
    mix.connect(analyser);
    mix.connect(processor);
    // Through a silent gain to the speakers, so every browser keeps calling
    // the processor.
    processor.connect(mute);
    mute.connect(context.destination);
    this._nodes = [processor, mix, ...sources, analyser, mute];

    processor.onaudioprocess = (event) => {
      if (!this._streaming) return;
      const chunk = this._process(event.inputBuffer.getChannelData(0), context.sampleRate);
      if (chunk.byteLength && typeof onAudioChunk === 'function') onAudioChunk(chunk);
    };

    if (typeof onSpectrumFrame === 'function' && typeof window.requestAnimationFrame === 'function') {
      const bins = new Uint8Array(analyser.frequencyBinCount);
      const frame = () => {
        if (!this._streaming) return;
        analyser.getByteFrequencyData(bins);
        onSpectrumFrame(bins);
        this._frame = window.requestAnimationFrame(frame);
      };
      this._frame = window.requestAnimationFrame(frame);
    }
  }

  static async _defaultMicrophone() {
    const devices = window.navigator && window.navigator.mediaDevices;
    if (!devices || typeof devices.getUserMedia !== 'function') {
      throw new Error('This browser cannot access a microphone (it needs HTTPS or localhost).');
    }
    try {
      return await devices.getUserMedia({ audio: AudioStreamer.RAW_MICROPHONE });
    } catch (error) {
      if (error && error.name === 'NotAllowedError') throw error;
      return devices.getUserMedia({ audio: true });
    }
  }

  stop() {
    this._streaming = false;
    if (this._unlisten) this._unlisten();
    this._unlisten = null;
    if (this._frame && typeof window.cancelAnimationFrame === 'function') window.cancelAnimationFrame(this._frame);
    this._frame = 0;
    for (const node of this._nodes) {
      try {
        if (node.onaudioprocess) node.onaudioprocess = null;
        node.disconnect();
      } catch (_) {
        // Already disconnected.
      }
    }
    this._nodes = [];
    for (const stream of this._streams) for (const track of stream.getTracks()) track.stop();
    this._streams = [];
    const context = this._context;
    this._context = null;
    if (context && context.state !== 'closed') {
      try {
        Promise.resolve(context.close()).catch(() => {});
      } catch (_) {
        // Already closed.
      }
    }
  }
}

AudioStreamer.TARGET_RATE = 16000;
AudioStreamer.BLOCK = 4096;
// One channel, and none of the browser's processing: echo cancellation,
// automatic gain and noise suppression all change what the transcriber hears.
AudioStreamer.RAW_MICROPHONE = Object.freeze({
  channelCount: 1,
  echoCancellation: false,
  autoGainControl: false,
  noiseSuppression: false,
});

window.AudioStreamer = AudioStreamer;
