// Test stand-in for the Voz speech package: one word per tone burst.
import { bursts, maybeFail, note, sleep } from '@desert-ant-labs/core';
import * as plainRuntime from 'onnxruntime-node';

const NAMES = ['one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight'];

export class Voz {
  /** With FAKE_VOZ_REFUSE_GPU set, refuses any runtime other than the plain
   * one, as the real package does where the graphics path cannot start. */
  static async load(ort, progress) {
    if (!ort || typeof ort.InferenceSession?.create !== 'function') throw new Error('Voz.load needs ONNX Runtime.');
    maybeFail('voz');
    if (process.env.FAKE_VOZ_REFUSE_GPU && ort !== plainRuntime) throw new Error('The fake Voz has no GPU.');
    for (const fraction of [0, 0.5, 1]) progress?.(fraction);
    note('voz load');
    return new Voz();
  }

  async transcribe(samples, progress) {
    note('voz transcribe start');
    if (process.env.FAKE_VOZ_DELAY_MS) await sleep(Number(process.env.FAKE_VOZ_DELAY_MS));
    progress?.(0.5);
    const words = bursts(samples).map(([start, end], i) => ({
      text: NAMES[i % NAMES.length] + (i % 2 === 1 ? '.' : ''),
      start: Math.round(start * 100) / 100,
      end: Math.round(end * 100) / 100,
      confidence: 0.9,
    }));
    progress?.(1);
    note('voz transcribe end');
    return { duration: samples.length / 16000, words };
  }
}
