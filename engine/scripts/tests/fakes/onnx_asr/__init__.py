"""Stand-in for the onnxruntime speech package: hears the test audio code."""

import fake_audio_code
from fake_onnx_asr import Model, TimestampedResult, fetch, timestamped  # noqa: F401


def load_model(model, path=None, *, quantization=None, providers=None, **kwargs):
    fetch(model, quantization)
    return Model(lambda samples: timestamped(fake_audio_code.decode_tokens(samples)))
