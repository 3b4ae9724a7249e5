"""The onnxruntime speech package's (onnx_asr's) classes, for its stand-ins,
which offer them under the package's own module names.

load_model(name, quantization=...) fetches the model's repository through
huggingface_hub (from the cache; offline and not cached, huggingface_hub's
LocalEntryNotFoundError, a FileNotFoundError) and gives a
TextResultsAsrAdapter, whose recognize() takes a WAVE path or a mono float32
array and gives the text; with_timestamps() gives a
TimestampedResultsAsrAdapter, whose recognize() gives a TimestampedResult of
the text, each token's start (whole 80 ms encoder frames) and the tokens, a
word's first token starting with a space. A stand-in gives the adapter, as
its `asr`, what its model hears: hear(samples) -> TimestampedResult.
"""

import os
import wave
from dataclasses import dataclass

import numpy as np

REPOSITORIES = {"nemo-parakeet-tdt-0.6b-v3": "istupakov/parakeet-tdt-0.6b-v3-onnx",
                "nemo-parakeet-tdt-0.6b-v2": "istupakov/parakeet-tdt-0.6b-v2-onnx"}
FRAME = 0.08
SR = 16000


@dataclass
class TimestampedResult:
    text: str
    timestamps: list = None
    tokens: list = None
    logprobs: list = None


def timestamped(tokens):
    """(text, start, end) tokens as the package gives them."""
    return TimestampedResult("".join(t[0] for t in tokens).strip(),
                             [round(t[1] / FRAME) * FRAME for t in tokens],
                             [t[0] for t in tokens])


def samples_of(waveform, sample_rate):
    if isinstance(waveform, str):
        with wave.open(waveform, "rb") as w:
            return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
    if not isinstance(waveform, np.ndarray) or waveform.ndim != 1 or waveform.dtype != np.float32:
        raise TypeError("a waveform is a path or a one-dimensional float32 array")
    if sample_rate != SR:
        raise ValueError("the stand-in hears 16 kHz only")
    return waveform


class AsrAdapter:
    # Whether it gives only the text of what the model heard (a value: the
    # real classes have no private method for it).
    _text_only = False

    def __init__(self, asr, resampler):
        self.asr = asr
        self.resampler = resampler

    def recognize(self, waveform, *, sample_rate=16_000, channel=None, **kwargs):
        if isinstance(waveform, list):
            return [self.recognize(w, sample_rate=sample_rate) for w in waveform]
        heard = self.asr(samples_of(waveform, sample_rate))
        return heard.text if self._text_only else heard


class TimestampedResultsAsrAdapter(AsrAdapter):
    pass


class TextResultsAsrAdapter(AsrAdapter):
    _text_only = True

    def with_timestamps(self):
        return TimestampedResultsAsrAdapter(self.asr, self.resampler)


def fetch(model, quantization):
    """What the package does before it opens a model: take its repository
    from the model cache, else download it (which fails when downloads are
    turned off)."""
    if model not in REPOSITORIES:
        raise ValueError("Model '{}' not supported!".format(model))
    from huggingface_hub import snapshot_download

    patterns = ["*.{}.onnx".format(quantization or "*"), "*.txt", "*.json"]
    try:
        snapshot_download(REPOSITORIES[model], local_files_only=True, allow_patterns=patterns)
    except FileNotFoundError:
        snapshot_download(REPOSITORIES[model], local_files_only=False, allow_patterns=patterns)
    if os.environ.get("FAKE_MODEL_FAIL"):
        raise RuntimeError("fake model refused to load")


def fill_cache(hf_home, model="nemo-parakeet-tdt-0.6b-v3"):
    """HF_HOME as the install's model step leaves it for `model`."""
    from huggingface_hub import _snapshot

    os.makedirs(_snapshot(hf_home, REPOSITORIES[model]), exist_ok=True)
    return hf_home
