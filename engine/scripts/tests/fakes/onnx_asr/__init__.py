"""Stand-in for the onnxruntime speech package: hears the test audio code."""

import fake_audio_code
import fake_onnx_asr


def load_model(model, path=None, *, quantization=None, sess_options=None, providers=None, provider_options=None,
               cpu_preprocessing=None, asr_config=None, preprocessor_config=None, resampler_config=None):
    fake_onnx_asr.fetch(model, quantization)
    return fake_onnx_asr.TextResultsAsrAdapter(
        lambda samples: fake_onnx_asr.timestamped(fake_audio_code.decode_tokens(samples)), None)
