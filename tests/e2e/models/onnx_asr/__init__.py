"""Stands in for the onnxruntime speech package in the end-to-end scenes: it
hears the self-test's spoken sentence (spoken_sentence.py), and nothing else,
in the package's shape (fake_onnx_asr.py of the engine tests' stand-ins)."""

from fake_onnx_asr import Model, TimestampedResult, fetch, timestamped  # noqa: F401
from spoken_sentence import Listener


def load_model(model, path=None, *, quantization=None, providers=None, **kwargs):
    fetch(model, quantization)
    listener = Listener()
    return Model(lambda samples: timestamped(listener.hear(samples)))
