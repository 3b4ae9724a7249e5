// Test stand-in for the Duv speaker package: tone bursts alternate between
// two speakers, named the way the real package names them.
import { bursts, maybeFail, note } from '@desert-ant-labs/core';

class Turn {
  #speaker;
  #start;
  #end;
  constructor(speaker, start, end) {
    this.#speaker = speaker;
    this.#start = start;
    this.#end = end;
  }
  toJSON() {
    return { speaker: this.#speaker, start: this.#start, end: this.#end };
  }
}

export class Duv {
  static async load() {
    maybeFail('duv');
    note('duv load');
    return new Duv();
  }

  async diarize(samples, rate) {
    if (rate !== 16000) throw new Error(`Duv expects 16000 Hz, not ${rate}.`);
    const turns = bursts(samples).map(([start, end], i) => new Turn(`SPEAKER_0${i % 2 ? 7 : 3}`, start, end));
    return { speakerCount: new Set(turns.map((t) => t.toJSON().speaker)).size, turns };
  }

  dispose() {
    note('duv dispose');
  }
}
