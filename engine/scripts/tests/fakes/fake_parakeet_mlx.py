"""The MLX speech package's (parakeet_mlx's) classes, for its stand-ins,
which offer them under the package's own names.

from_pretrained(name) gives a ParakeetTDT: generate(mel) gives one
AlignedResult per input, transcribe(path, chunk_duration=...,
overlap_duration=..., chunk_callback=...) one for a whole WAVE file, its
AlignedSentences' AlignedTokens timed in seconds, a word's first token
starting with a space. A stand-in's ParakeetTDT sets what its model hears
as self._hear(samples) -> [(text, start, end)] (an attribute, as the real
class has no such method); the stand-in's get_logmel gives the
samples themselves.
"""

import wave
from dataclasses import dataclass

import numpy as np

SR = 16000


@dataclass
class AlignedToken:
    id: int
    text: str
    start: float
    duration: float
    confidence: float = 1.0
    end: float = 0.0

    def __post_init__(self):
        self.end = self.start + self.duration


@dataclass
class AlignedSentence:
    text: str
    tokens: list
    start: float = 0.0
    end: float = 0.0
    duration: float = 0.0
    confidence: float = 1.0

    def __post_init__(self):
        self.start = self.tokens[0].start
        self.end = self.tokens[-1].end
        self.duration = self.end - self.start


@dataclass
class AlignedResult:
    text: str
    sentences: list

    @property
    def tokens(self):
        return [token for sentence in self.sentences for token in sentence.tokens]


def result_of(heard):
    """The AlignedResult of [(text, start, end)] tokens."""
    tokens = [AlignedToken(0, text, start, end - start) for text, start, end in heard]
    text = "".join(t.text for t in tokens)
    return AlignedResult(text.strip(), [AlignedSentence(text, tokens)] if tokens else [])


class BaseParakeet:
    def __init__(self, preprocess_args, encoder_args):
        self.preprocessor_config = preprocess_args
        self.encoder_config = encoder_args

    def generate(self, mel, *, decoding_config=None):
        return [result_of(self._hear(np.asarray(mel)))]

    def transcribe(self, path, *, dtype=None, decoding_config=None, chunk_duration=None, overlap_duration=15.0,
                   chunk_callback=None):
        with wave.open(str(path), "rb") as w:
            frames = w.getnframes()
            samples = np.frombuffer(w.readframes(frames), dtype="<i2").astype(np.float32) / 32768.0
        if chunk_callback and chunk_duration:
            step = max(int(SR * (chunk_duration - overlap_duration)), 1)
            for position in range(0, max(frames, 1), step):
                chunk_callback(min(position + step, frames), frames)
        return result_of(self._hear(samples))
