"""The test audio code shared by the fake models and the tests.

A word is a run of identical 16-bit samples whose value says what the fake
models hear: 1024 + 8 * index + 4 * (ends a sentence) + speaker, so the fake
speech model hears "w<index>" (with a full stop when it ends a sentence) and
the fake speaker model hears speaker 0 to 3. Silence is zero.
"""

import wave

import numpy as np

SR = 16000
BASE = 1024
MIN_RUN = 160  # shorter runs are noise, as after a lossy codec


def code(index, speaker=0, end=False):
    return BASE + 8 * index + 4 * int(bool(end)) + speaker


def render(items, sr=SR):
    """int16 samples for items: ("silence", seconds) or (index, seconds,
    speaker, ends_sentence)."""
    parts = []
    for item in items:
        if item[0] == "silence":
            parts.append(np.zeros(int(round(item[1] * sr)), dtype=np.int16))
        else:
            index, seconds, speaker, end = (tuple(item) + (0, False))[:4]
            parts.append(np.full(int(round(seconds * sr)), code(index, speaker, end), dtype=np.int16))
    return np.concatenate(parts) if parts else np.zeros(0, dtype=np.int16)


def write_wav(path, samples, sr=SR):
    """Writes int16 samples to a mono WAVE file; returns its path as text."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(sr)
        w.writeframes(samples.astype("<i2").tobytes())
    return str(path)


def word_text(value):
    index, rest = divmod(value - BASE, 8)
    return "w{}{}".format(index, "." if rest & 4 else "")


def runs(ints):
    """[(value, first, stop)] of runs of equal non-zero values of MIN_RUN or more."""
    ints = np.asarray(ints)
    if len(ints) == 0:
        return []
    change = np.flatnonzero(np.diff(ints)) + 1
    starts = np.concatenate([[0], change])
    stops = np.concatenate([change, [len(ints)]])
    return [(int(ints[a]), int(a), int(b)) for a, b in zip(starts, stops)
            if ints[a] >= BASE and b - a >= MIN_RUN]


def to_ints(floats):
    return np.rint(np.asarray(floats, dtype=np.float64) * 32768.0).astype(np.int64)


def decode_tokens(floats, sr=SR):
    """The fake speech model's tokens: each word as " w" and its number."""
    tokens = []
    for value, a, b in runs(to_ints(floats)):
        text = word_text(value)
        middle = (a + b) / 2
        tokens.append((" " + text[:1], a / sr, middle / sr))
        tokens.append((text[1:], middle / sr, b / sr))
    return tokens


def speaker_of(value):
    return (value - BASE) % 4 if value >= BASE else None
