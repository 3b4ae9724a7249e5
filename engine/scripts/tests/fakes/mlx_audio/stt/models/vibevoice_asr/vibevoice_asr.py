"""The speech model: it writes the scripted answer one token per character."""

import time

import numpy as np

import fake_mlx_audio


class Model:
    def __init__(self, config):
        self.config = config

    def _preprocess_audio(self, audio, *, sampling_rate=None):
        audio = np.asarray(audio, dtype=np.float32)
        fake_mlx_audio.record("preprocess", samples=len(audio), sampling_rate=sampling_rate)
        return audio.reshape(1, -1)

    def encode_speech(self, speech_tensors, verbose=False):
        return speech_tensors * 2

    def _build_prompt_tokens(self, speech_features, audio_duration, context=None):
        fake_mlx_audio.record("prompt", seconds=audio_duration, hotwords=context)
        length = fake_mlx_audio.script().get("prompt_length", 100)
        return np.zeros((1, length), dtype=np.int32), np.ones((1, length), dtype=bool)

    def stream_generate(self, input_ids=None, *, speech_features=None, acoustic_input_mask=None, max_tokens=8192,
                        sampler=None, logits_processors=None, prefill_step_size=2048, generation_stream=False,
                        verbose=False):
        fake_mlx_audio.record("generate", max_tokens=max_tokens, sampler=sampler,
                              logits_processors=logits_processors, prompt=int(input_ids.shape[-1]))
        answer = fake_mlx_audio.next_answer()
        delay = fake_mlx_audio.script().get("delay", 0)
        given = 0
        try:
            for ch in answer[:max_tokens]:
                if delay:
                    time.sleep(delay)
                given += 1
                # A token and its log-probabilities, as the real model yields them.
                yield ord(ch), None
        finally:
            fake_mlx_audio.record("generated", tokens=given, of=len(answer))
