"""The speech model: it writes the scripted answer one token per character."""

import time

import numpy as np

from mlx_audio._record import next_answer, record, script


class Tokenizer:
    def decode(self, ids, skip_special_tokens=False):
        return "".join(chr(i) for i in ids)


class Model:
    def __init__(self, name):
        self.name = name
        self.tokenizer = Tokenizer()

    def _preprocess_audio(self, samples, sampling_rate):
        samples = np.asarray(samples, dtype=np.float32)
        record("preprocess", samples=len(samples), sampling_rate=sampling_rate)
        return samples.reshape(1, -1)

    def encode_speech(self, audio):
        return audio * 2

    def _build_prompt_tokens(self, features, seconds, hotwords):
        record("prompt", seconds=seconds, hotwords=hotwords)
        length = script().get("prompt_length", 100)
        return np.zeros((1, length), dtype=np.int32), np.ones((1, length), dtype=bool)

    def stream_generate(self, prompt_ids, features, mask, max_tokens, sampler, logits_processors):
        record("generate", max_tokens=max_tokens, sampler=sampler, logits_processors=logits_processors,
               prompt=int(prompt_ids.shape[-1]))
        answer = next_answer()
        delay = script().get("delay", 0)
        given = 0
        try:
            for ch in answer[:max_tokens]:
                if delay:
                    time.sleep(delay)
                given += 1
                yield ord(ch)
        finally:
            record("generated", tokens=given, of=len(answer))


def load(name):
    current = script()
    time.sleep(current.get("load_delay", 0))
    record("load", name=name)
    if current.get("fail_load"):
        raise RuntimeError(current["fail_load"])
    return Model(name)
