"""What the speech model's stand-ins of the end-to-end scenes hear: the
self-test's spoken sentence, and nothing else.

It speaks the sentence itself with the tools the program uses (espeak-ng, then
sox to 16 kHz mono 16-bit) and spreads the sentence's words over the voiced
part of that reference in proportion to their letters. A window of audio is
placed on the reference by cross-correlation; when it matches, the words that
lie wholly inside the window are heard, timed within it. Audio that is not
that sentence (silence, another clip) matches nothing and is heard as
nothing, so a self-test over a broken clip fails as it should.
"""

import os
import subprocess
import tempfile
import wave

import numpy as np

SR = 16000
SENTENCE = "Hello. This is a test of the speech engine."
VOICED = 0.02  # what counts as sound in the reference, in full scale
MATCH = 0.8  # normalised correlation a window needs to be that sentence


def spoken_reference():
    with tempfile.TemporaryDirectory() as folder:
        raw, wav = os.path.join(folder, "raw.wav"), os.path.join(folder, "ref.wav")
        subprocess.run(["espeak-ng", "-w", raw, SENTENCE], check=True, capture_output=True)
        subprocess.run(["sox", raw, "-r", str(SR), "-c", "1", "-b", "16", "-e", "signed-integer", wav],
                       check=True, capture_output=True)
        with wave.open(wav, "rb") as w:
            return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0


def word_spans(reference):
    """(text, first, stop) in reference samples for each word of the sentence."""
    loud = np.flatnonzero(np.abs(reference) > VOICED)
    first, stop = int(loud[0]), int(loud[-1]) + 1
    words = SENTENCE.split()
    letters = np.cumsum([0] + [len(w) for w in words])
    edges = first + (stop - first) * letters / letters[-1]
    return [(w, int(edges[i]), int(edges[i + 1])) for i, w in enumerate(words)]


class Listener:
    def __init__(self):
        self.reference = spoken_reference()
        self.words = word_spans(self.reference)

    def place(self, samples):
        """Where samples[0] lies in the reference, or None when they are not it."""
        samples = np.asarray(samples, dtype=np.float64)
        if len(samples) == 0 or np.max(np.abs(samples)) <= VOICED:
            return None
        ref = self.reference.astype(np.float64)
        size = 1 << int(np.ceil(np.log2(len(ref) + len(samples))))
        corr = np.fft.irfft(np.fft.rfft(ref, size) * np.conj(np.fft.rfft(samples, size)), size)
        best = int(np.argmax(corr))
        lag = best if best < len(ref) else best - size
        a, b = max(lag, 0), min(len(ref), lag + len(samples))
        if b - a < SR // 10:
            return None
        part, heard = ref[a:b], samples[a - lag:b - lag]
        scale = np.sqrt(np.sum(part * part) * np.sum(heard * heard))
        if scale == 0 or np.sum(part * heard) / scale < MATCH:
            return None
        return lag

    def hear(self, samples):
        lag = self.place(samples)
        if lag is None:
            return []
        end = lag + len(samples)
        return [(" " + text, (first - lag) / SR, (stop - lag) / SR)
                for text, first, stop in self.words if first >= lag and stop <= end]
