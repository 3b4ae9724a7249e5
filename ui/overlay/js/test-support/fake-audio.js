'use strict';

// Just enough of Web Audio for the streamer and the player: nodes record what
// they connect to, a script processor is driven by the test through its
// `onaudioprocess`, and the context runs at the rate the test chooses (as a
// browser that ignores the asked-for rate would).
class FakeNode {
  constructor(context, kind, extra = {}) {
    this.context = context;
    this.kind = kind;
    this.connections = [];
    this.disconnected = false;
    this.gain = { value: 1 };
    Object.assign(this, extra);
    context.nodes.push(this);
  }
  connect(node) {
    this.connections.push(node);
    return node;
  }
  disconnect() {
    this.connections = [];
    this.disconnected = true;
  }
}

function fakeAudioContext(rate) {
  const made = [];
  class AudioContext {
    constructor(options) {
      this.options = options;
      this.sampleRate = rate;
      this.state = 'running';
      this.nodes = [];
      this.destination = { kind: 'destination' };
      made.push(this);
    }
    createGain() {
      return new FakeNode(this, 'gain');
    }
    createAnalyser() {
      const node = new FakeNode(this, 'analyser', { fftSize: 2048, smoothingTimeConstant: 0.8 });
      Object.defineProperty(node, 'frequencyBinCount', { get: () => node.fftSize / 2 });
      node.getByteFrequencyData = (bins) => bins.fill(7);
      return node;
    }
    createScriptProcessor(bufferSize, inputs, outputs) {
      return new FakeNode(this, 'processor', { bufferSize, inputs, outputs, onaudioprocess: null });
    }
    createMediaStreamSource(stream) {
      return new FakeNode(this, 'source', { stream });
    }
    createMediaStreamDestination() {
      return new FakeNode(this, 'streamDestination', { stream: { id: 'player-stream' } });
    }
    resume() {
      this.state = 'running';
      return Promise.resolve();
    }
    close() {
      this.state = 'closed';
      return Promise.resolve();
    }
    processor() {
      return this.nodes.find((node) => node.kind === 'processor');
    }
  }
  return { AudioContext, made };
}

// Runs one processing block through a script processor, as the browser would.
function runProcessor(processor, input) {
  const output = new Float32Array(processor.bufferSize);
  processor.onaudioprocess({
    inputBuffer: { getChannelData: () => input },
    outputBuffer: { getChannelData: () => output },
  });
  return output;
}

module.exports = { fakeAudioContext, runProcessor };
