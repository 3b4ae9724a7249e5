"""Stand-in for the speech model package: hears the test audio code."""

import os
import wave

import numpy as np

import fake_audio_code


class Token:
    def __init__(self, text, start, end):
        self.text, self.start, self.end = text, start, end


class Sentence:
    def __init__(self, tokens):
        self.tokens = tokens


class Result:
    def __init__(self, tokens):
        self.sentences = [Sentence([Token(*t) for t in tokens])] if tokens else []


class Model:
    preprocessor_config = object()

    def generate(self, mel):
        return [Result(fake_audio_code.decode_tokens(np.asarray(mel)))]

    def transcribe(self, path, chunk_duration=None, overlap_duration=None, chunk_callback=None):
        with wave.open(path, "rb") as w:
            frames = w.getnframes()
            data = np.frombuffer(w.readframes(frames), dtype="<i2")
        step = int(fake_audio_code.SR * (chunk_duration - overlap_duration))
        for position in range(0, max(frames, 1), max(step, 1)):
            if chunk_callback:
                chunk_callback(min(position + step, frames), frames)
        return Result(fake_audio_code.decode_tokens(data.astype(np.float32) / 32768.0))


def from_pretrained(name):
    home = os.environ.get("HF_HOME")
    if home and os.environ.get("HF_HUB_OFFLINE") != "1":
        os.makedirs(home, exist_ok=True)
        with open(os.path.join(home, "downloads.txt"), "a") as f:
            f.write(name + "\n")
    if os.environ.get("FAKE_MODEL_FAIL"):
        raise RuntimeError("fake model refused to load")
    return Model()
