// The Granite speech CTC engine: automatic gain, the log-mel front end, the
// tokenizer and the ONNX session wrapper. Run by voz_server.mjs inside a
// function that receives a private object as `self` and ONNX Runtime as
// `ort`; everything lands on self.GraniteCtc.
'use strict';

(function (self, ort) {
  // Where the model files are published, pinned to one commit.
  const COMMIT = 'b347f5c68221aaef9cc4b6b8f85f71b8b61cc1e1';
  const SOURCE = Object.freeze({
    model: 'ibm-granite/granite-speech-5.0-470m-turboctc',
    base: `https://huggingface.co/spaces/ibm-granite/granite-speech-streaming-webgpu/resolve/${COMMIT}/onnx-ctc/`,
    file: 'ctc_conformer_q4f16.onnx',
    commit: COMMIT,
  });

  // Automatic gain: a gain that follows the moving RMS of 150 ms windows
  // towards 0.12, smoothed between windows and capped at 20; the result is
  // scaled down as a whole when its peak passes 0.97.
  function agc(samples, options = {}) {
    const rate = options.sampleRate || 16000;
    const target = 0.12;
    const maxGain = 20;
    const win = Math.max(1, Math.round(rate * 0.15));
    const out = new Float32Array(samples.length);
    let gain = 1;
    let peak = 0;
    for (let start = 0; start < samples.length; start += win) {
      const end = Math.min(samples.length, start + win);
      let sum = 0;
      for (let i = start; i < end; i++) sum += samples[i] * samples[i];
      const rms = Math.sqrt(sum / (end - start));
      const wanted = rms > 1e-9 ? Math.min(maxGain, target / rms) : gain;
      const next = gain + (wanted - gain) * 0.5;
      // Ramp within the window so the gain has no steps.
      for (let i = start; i < end; i++) {
        const g = gain + ((next - gain) * (i - start + 1)) / (end - start);
        const v = samples[i] * g;
        out[i] = v;
        if (Math.abs(v) > peak) peak = Math.abs(v);
      }
      gain = next;
    }
    if (peak > 0.97) {
      const scale = 0.97 / peak;
      for (let i = 0; i < out.length; i++) out[i] *= scale;
    }
    return out;
  }

  // In-place radix-2 FFT over re/im of a power-of-two length.
  function fft(re, im) {
    const n = re.length;
    for (let i = 1, j = 0; i < n; i++) {
      let bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) {
        [re[i], re[j]] = [re[j], re[i]];
        [im[i], im[j]] = [im[j], im[i]];
      }
    }
    for (let size = 2; size <= n; size <<= 1) {
      const step = (-2 * Math.PI) / size;
      for (let start = 0; start < n; start += size) {
        for (let k = 0; k < size / 2; k++) {
          const wr = Math.cos(step * k);
          const wi = Math.sin(step * k);
          const a = start + k;
          const b = a + size / 2;
          const tr = re[b] * wr - im[b] * wi;
          const ti = re[b] * wi + im[b] * wr;
          re[b] = re[a] - tr;
          im[b] = im[a] - ti;
          re[a] += tr;
          im[a] += ti;
        }
      }
    }
  }

  // Power spectrum |X[k]|² for k = 0 .. n/2 of one real frame.
  function powerSpectrum(frame) {
    const n = frame.length;
    const bins = (n >> 1) + 1;
    const out = new Float64Array(bins);
    if ((n & (n - 1)) === 0) {
      const re = Float64Array.from(frame);
      const im = new Float64Array(n);
      fft(re, im);
      for (let k = 0; k < bins; k++) out[k] = re[k] * re[k] + im[k] * im[k];
      return out;
    }
    for (let k = 0; k < bins; k++) {
      let r = 0;
      let i = 0;
      for (let t = 0; t < n; t++) {
        const angle = (-2 * Math.PI * k * t) / n;
        r += frame[t] * Math.cos(angle);
        i += frame[t] * Math.sin(angle);
      }
      out[k] = r * r + i * i;
    }
    return out;
  }

  // Mirror index into [0, length) without repeating the edge sample.
  function reflect(index, length) {
    if (length === 1) return 0;
    const period = 2 * (length - 1);
    let i = ((index % period) + period) % period;
    if (i >= length) i = period - i;
    return i;
  }

  // Log-mel features with deltas and frame stacking. `melFilters` is
  // [n_mels × (n_fft/2 + 1)] row-major; `window` has n_fft values (a shorter
  // one is centred in zeros).
  class CtcFrontend {
    constructor(config, melFilters, window) {
      this.hop = config.hop_length;
      this.nFft = config.n_fft;
      this.nMels = config.n_mels;
      this.stack = config.stack_factor || 1;
      this.floorDb = config.logmel_floor_db;
      this.deltas = Boolean(config.deltas);
      this.bins = (this.nFft >> 1) + 1;
      this.inputDim = config.input_dim || this.nMels * (this.deltas ? 2 : 1) * this.stack;
      if (melFilters.length !== this.nMels * this.bins) {
        throw new Error(`Granite's mel filters hold ${melFilters.length} values, not ${this.nMels * this.bins}.`);
      }
      if (this.inputDim !== this.nMels * (this.deltas ? 2 : 1) * this.stack) {
        throw new Error(`Granite's input_dim ${this.inputDim} does not fit its mel and stacking settings.`);
      }
      this.filters = melFilters;
      this.window = new Float64Array(this.nFft);
      const lead = Math.max(0, (this.nFft - window.length) >> 1);
      for (let i = 0; i < Math.min(window.length, this.nFft); i++) this.window[lead + i] = window[i];
    }

    compute(samples) {
      const { hop, nFft, nMels, stack, bins } = this;
      let melFrames = Math.floor(samples.length / hop);
      melFrames = Math.ceil(melFrames / stack) * stack;
      const dim = this.inputDim;
      if (melFrames === 0) return { data: new Float32Array(0), frames: 0, dim };

      const padded = new Float64Array((melFrames - 1) * hop + 1);
      padded.set(samples.subarray(0, Math.min(samples.length, padded.length)));
      const half = nFft >> 1;
      const mel = new Float64Array(melFrames * nMels);
      const frame = new Float64Array(nFft);
      for (let t = 0; t < melFrames; t++) {
        const origin = t * hop - half;
        for (let i = 0; i < nFft; i++) frame[i] = padded[reflect(origin + i, padded.length)] * this.window[i];
        const power = powerSpectrum(frame);
        for (let m = 0; m < nMels; m++) {
          let sum = 0;
          const row = m * bins;
          for (let k = 0; k < bins; k++) sum += this.filters[row + k] * power[k];
          mel[t * nMels + m] = Math.log10(Math.max(sum, 1e-10));
        }
      }
      let max = -Infinity;
      for (let i = 0; i < mel.length; i++) if (mel[i] > max) max = mel[i];
      const floor = max - this.floorDb;
      for (let i = 0; i < mel.length; i++) mel[i] = Math.max(mel[i], floor) / 4 + 1;

      const perFrame = nMels * (this.deltas ? 2 : 1);
      const features = new Float64Array(melFrames * perFrame);
      for (let t = 0; t < melFrames; t++) {
        const prev = Math.max(0, t - 1);
        const next = Math.min(melFrames - 1, t + 1);
        for (let m = 0; m < nMels; m++) {
          features[t * perFrame + m] = mel[t * nMels + m];
          if (this.deltas) features[t * perFrame + nMels + m] = (mel[next * nMels + m] - mel[prev * nMels + m]) / 2;
        }
      }
      // Stacking `stack` consecutive frames is a reshape of the row-major array.
      return { data: Float32Array.from(features), frames: melFrames / stack, dim };
    }
  }

  const BYTE_PIECE = /^<0x([0-9A-Fa-f]{2})>$/;

  // The vocabulary is {piece: id} (ids below the special-token count are
  // left out) or an array of the pieces that follow the special tokens.
  class CtcDecoder {
    constructor(vocab, specialCount) {
      this.specialCount = specialCount;
      const raw = [];
      if (Array.isArray(vocab)) {
        vocab.forEach((piece, i) => (raw[i] = piece));
      } else {
        for (const [piece, id] of Object.entries(vocab)) {
          if (Number.isInteger(id) && id >= specialCount) raw[id - specialCount] = piece;
        }
      }
      this.pieces = Array.from(raw, (piece) => {
        if (typeof piece !== 'string') return '';
        const byte = BYTE_PIECE.exec(piece);
        return byte ? parseInt(byte[1], 16) : piece.replace(/\u2581/g, ' ');
      });
      this.decode = this.decode.bind(this);
    }

    decode(ids) {
      let text = '';
      let bytes = [];
      const flush = () => {
        if (!bytes.length) return;
        const run = Uint8Array.from(bytes);
        try {
          text += new TextDecoder('utf-8', { fatal: true }).decode(run);
        } catch {
          text += '\uFFFD'.repeat(run.length);
        }
        bytes = [];
      };
      for (const id of ids) {
        const piece = this.pieces[Number(id) - this.specialCount];
        if (typeof piece === 'number') {
          bytes.push(piece);
        } else if (typeof piece === 'string') {
          flush();
          text += piece;
        }
      }
      flush();
      return text.startsWith(' ') ? text.slice(1) : text;
    }
  }

  // An input tensor of 0/1 values in whatever type the model declares.
  function flagTensor(session, name, values, dims) {
    const meta = (session.inputMetadata || []).find((m) => m && m.name === name);
    switch (meta && meta.type) {
      case 'int64':
        return new ort.Tensor('int64', BigInt64Array.from(values, (v) => BigInt(v)), dims);
      case 'int32':
        return new ort.Tensor('int32', Int32Array.from(values), dims);
      case 'float32':
        return new ort.Tensor('float32', Float32Array.from(values), dims);
      default:
        return new ort.Tensor('bool', Uint8Array.from(values), dims);
    }
  }

  class CtcEngine {
    constructor({ session, frontend, decoder, config, device }) {
      this.session = session;
      this.frontend = frontend;
      this.decoder = decoder;
      this.config = config;
      this.device = device;
    }

    // Model ids for `frames` rows of features padded to `padded` rows.
    async run(data, frames, padded) {
      const dim = this.frontend.inputDim;
      const features = new Float32Array(padded * dim);
      features.set(data.subarray(0, frames * dim));
      const mask = new Uint8Array(padded);
      mask.fill(1, frames);
      const outputs = await this.session.run({
        input_features: new ort.Tensor('float32', features, [1, padded, dim]),
        padding_mask: flagTensor(this.session, 'padding_mask', mask, [1, padded]),
      });
      const ids = outputs.ids;
      if (!ids) throw new Error("Granite's model gave no ids output.");
      return Array.from(ids.data, Number);
    }

    // One pass over silence; null when it worked, else the error's text.
    async warmup() {
      const rows = this.config.pad_multiple || 1;
      try {
        await this.run(new Float32Array(rows * this.frontend.inputDim), 0, rows);
        return null;
      } catch (err) {
        return err && err.message ? err.message : String(err);
      }
    }

    realOutFrames(frames) {
      return Math.floor(Math.floor(frames / 2) / 2);
    }
  }

  self.GraniteCtc = { agc, CtcFrontend, CtcDecoder, CtcEngine, SOURCE };
})(self, ort);
