// Test stand-in shared by the Voz and Duv stand-ins: finds the tone bursts of
// 16 kHz samples, and lets a test script the packages through FAKE_* variables.
import fs from 'node:fs';

/** [start, end] seconds of each stretch louder than the threshold. */
export function bursts(samples, rate = 16000) {
  const window = Math.round(rate * 0.01);
  const out = [];
  let start = null;
  for (let i = 0; i < samples.length; i += window) {
    let sum = 0;
    const end = Math.min(samples.length, i + window);
    for (let j = i; j < end; j++) sum += samples[j] * samples[j];
    const loud = Math.sqrt(sum / (end - i)) > 0.02;
    if (loud && start === null) start = i / rate;
    if (!loud && start !== null) {
      out.push([start, i / rate]);
      start = null;
    }
  }
  if (start !== null) out.push([start, samples.length / rate]);
  return out;
}

/** Appends one line to the file named by FAKE_EVENTS, so tests see what ran. */
export function note(line) {
  if (process.env.FAKE_EVENTS) fs.appendFileSync(process.env.FAKE_EVENTS, `${line}\n`);
}

/** Fails the first N loads of `name`, counted in a file so that N survives restarts. */
export function maybeFail(name) {
  const counter = process.env[`FAKE_${name.toUpperCase()}_FAILS`];
  if (!counter) return;
  const left = Number(fs.existsSync(counter) ? fs.readFileSync(counter, 'utf8') : '0');
  if (left > 0) {
    fs.writeFileSync(counter, String(left - 1));
    throw new Error(`The fake ${name} model could not load.`);
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
