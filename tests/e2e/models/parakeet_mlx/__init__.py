"""Stands in for the MLX speech package in the end-to-end scenes: it hears the
self-test's spoken sentence (spoken_sentence.py), and nothing else."""

import wave

import numpy as np

from spoken_sentence import Listener


class Token:
    def __init__(self, text, start, end):
        self.text, self.start, self.end = text, start, end


class Sentence:
    def __init__(self, tokens):
        self.tokens = tokens


class Result:
    def __init__(self, tokens):
        self.sentences = [Sentence([Token(*t) for t in tokens])] if tokens else []


class Model(Listener):
    preprocessor_config = object()

    def generate(self, mel):
        return [Result(self.hear(mel))]

    def transcribe(self, path, chunk_duration=None, overlap_duration=None, chunk_callback=None):
        with wave.open(path, "rb") as w:
            frames = w.getnframes()
            data = np.frombuffer(w.readframes(frames), dtype="<i2").astype(np.float32) / 32768.0
        if chunk_callback:
            chunk_callback(frames, frames)
        return Result(self.hear(data))


def from_pretrained(name):
    return Model()
