"""Stand-in for the streaming speaker model: hears the test audio code.

Works in chunks of one second; silence keeps the current speaker, so the
segments reach the end of each chunk once someone has spoken.
FAKE_DIAR_DELAY (seconds) slows every chunk down; FAKE_DIAR_LOAD_DELAY
(seconds) is how long the model takes to load. FAKE_DIAR_READY_FILE, when
set, is written once a stream's model is ready, so a test can speak only to a
worker that listens.
"""

import os
import time

import numpy as np

import fake_audio_code

CHUNK = fake_audio_code.SR


class Segment:
    def __init__(self, speaker, start, end):
        self.speaker, self.start, self.end = speaker, start, end


class SortformerDiarization:
    def __init__(self, model_name=None):
        self.model_name = model_name
        load = float(os.environ.get("FAKE_DIAR_LOAD_DELAY", "0") or 0)
        if load:
            time.sleep(load)


class SortformerDiarizationOnline:
    def __init__(self, shared_model=None):
        self.buffer = np.zeros(0, dtype=np.float32)
        self.done = 0
        self.current = None
        self.delay = float(os.environ.get("FAKE_DIAR_DELAY", "0") or 0)
        ready = os.environ.get("FAKE_DIAR_READY_FILE")
        if ready:
            with open(ready, "w") as marker:
                marker.write("ready\n")

    def insert_audio_chunk(self, samples):
        self.buffer = np.concatenate([self.buffer, np.asarray(samples, dtype=np.float32)])

    def has_chunk(self):
        return len(self.buffer) >= CHUNK

    def diarize(self):
        if self.delay:
            time.sleep(self.delay)
        chunk, self.buffer = self.buffer[:CHUNK], self.buffer[CHUNK:]
        ints = fake_audio_code.to_ints(chunk)
        segments = []
        start = 0 if self.current is not None else None
        for i, value in enumerate(ints.tolist()):
            speaker = fake_audio_code.speaker_of(value)
            if speaker is None or speaker == self.current:
                continue
            if self.current is not None and i > start:
                segments.append(Segment(self.current, (self.done + start) / CHUNK, (self.done + i) / CHUNK))
            self.current, start = speaker, i
        if self.current is not None:
            segments.append(Segment(self.current, (self.done + start) / CHUNK, (self.done + len(chunk)) / CHUNK))
        self.done += len(chunk)
        return segments
