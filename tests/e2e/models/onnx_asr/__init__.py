"""Stands in for the onnxruntime speech package in the end-to-end scenes: it
hears the self-test's spoken sentence (spoken_sentence.py), and nothing else,
in the package's shape (fake_onnx_asr.py of the engine tests' stand-ins)."""

import fake_onnx_asr
import spoken_sentence


def load_model(model, path=None, *, quantization=None, sess_options=None, providers=None, provider_options=None,
               cpu_preprocessing=None, asr_config=None, preprocessor_config=None, resampler_config=None):
    fake_onnx_asr.fetch(model, quantization)
    listener = spoken_sentence.Listener()
    return fake_onnx_asr.TextResultsAsrAdapter(
        lambda samples: fake_onnx_asr.timestamped(listener.hear(samples)), None)
