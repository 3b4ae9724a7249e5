"""Stand-in for the streaming speaker model: hears the test audio code.

Takes its audio in chunks of the model's chunk_len (a second unless the
worker sets another), one chunk per diarize(), which
answers [] until a whole chunk is buffered and otherwise gives at least one
segment, up to the end of the chunk. Silence keeps the current speaker, the
first of them speaker 0 until someone speaks.
FAKE_DIAR_DELAY (seconds) slows every chunk down; FAKE_DIAR_LOAD_DELAY
(seconds) is how long the model takes to load. FAKE_DIAR_READY_FILE, when
set, gets a line with the process id once a stream's model is ready, so a
test can speak only to a worker that listens, and tell workers apart. FAKE_DIAR_FAIL_AT (a chunk number, from 0) makes that
chunk fail; FAKE_DIAR_LOAD_FAIL makes loading fail as a missing model does.
"""

import os
import threading
import time
from typing import List, Optional

import numpy as np

import fake_audio_code
from whisperlivekit.timed_objects import SpeakerSegment


def _seconds(name):
    return float(os.environ.get(name, "0") or 0)


class _FakeModules:
    """The streaming settings of NeMo's Sortformer, as the real backend sets
    them; a chunk lasts chunk_len * subsampling_factor * 10 ms."""

    def __init__(self, n_spk):
        self.n_spk = n_spk
        self.chunk_len = 10
        self.subsampling_factor = 10
        self.spkcache_len = 188
        self.fifo_len = 188
        self.spkcache_update_period = 144

    def _check_streaming_parameters(self):
        if self.chunk_len < 1 or self.spkcache_len < 4 * self.n_spk or self.fifo_len < 0:
            raise ValueError("illegal streaming parameters")


class _FakeModel:
    def __init__(self, n_spk):
        self.n_spk = n_spk
        self.sortformer_modules = _FakeModules(n_spk)


class SortformerDiarization:
    def __init__(
        self,
        model_name: str = "nvidia/diar_streaming_sortformer_4spk-v2",
        model_path: Optional[str] = None,
    ):
        if _seconds("FAKE_DIAR_LOAD_DELAY"):
            time.sleep(_seconds("FAKE_DIAR_LOAD_DELAY"))
        if os.environ.get("FAKE_DIAR_LOAD_FAIL"):
            raise OSError("We couldn't connect to the model host to load {}".format(model_path or model_name))
        self.diar_model = _FakeModel(4)


class SortformerDiarizationOnline:
    def __init__(
        self,
        shared_model,
        sample_rate: int = 16000,
        max_speakers: Optional[int] = None,
    ):
        self.sample_rate = sample_rate
        self.diarization_segments = []
        self.buffer_audio = np.array([], dtype=np.float32)
        self.segment_lock = threading.Lock()
        self.global_time_offset = 0.0
        self.diar_model = shared_model.diar_model
        self.max_speakers = max_speakers or self.diar_model.n_spk
        if not 1 <= self.max_speakers <= self.diar_model.n_spk:
            raise ValueError("max_speakers must be between 1 and {} for the loaded Sortformer checkpoint."
                             .format(self.diar_model.n_spk))
        modules = self.diar_model.sortformer_modules
        self.chunk_duration_seconds = modules.chunk_len * modules.subsampling_factor * 0.01
        self._chunk_index = 0
        self._current = 0
        self._delay = _seconds("FAKE_DIAR_DELAY")
        self._fail_at = os.environ.get("FAKE_DIAR_FAIL_AT")
        ready = os.environ.get("FAKE_DIAR_READY_FILE")
        if ready:
            with open(ready, "a") as marker:
                marker.write("{}\n".format(os.getpid()))

    def insert_silence(self, silence_duration: Optional[float]):
        with self.segment_lock:
            self.global_time_offset += silence_duration

    def insert_audio_chunk(self, pcm_array: np.ndarray):
        self.buffer_audio = np.concatenate([self.buffer_audio, pcm_array.copy()])

    async def diarize(self):
        threshold = int(self.chunk_duration_seconds * self.sample_rate)
        if not len(self.buffer_audio) >= threshold:
            return []
        if self._fail_at is not None and self._chunk_index == int(self._fail_at):
            raise RuntimeError("fake speaker model failed on chunk {}".format(self._chunk_index))
        if self._delay:
            time.sleep(self._delay)
        chunk, self.buffer_audio = self.buffer_audio[:threshold], self.buffer_audio[threshold:]
        base = self._chunk_index * threshold + self.global_time_offset * self.sample_rate
        segments = []
        start = 0
        for i, value in enumerate(fake_audio_code.to_ints(chunk).tolist()):
            speaker = fake_audio_code.speaker_of(value)
            if speaker is None or speaker == self._current or speaker >= self.max_speakers:
                continue
            if i > start:
                segments.append(SpeakerSegment(speaker=self._current, start=(base + start) / self.sample_rate,
                                               end=(base + i) / self.sample_rate))
            self._current, start = speaker, i
        segments.append(SpeakerSegment(speaker=self._current, start=(base + start) / self.sample_rate,
                                        end=(base + len(chunk)) / self.sample_rate))
        self._chunk_index += 1
        return segments

    def get_segments(self) -> List[SpeakerSegment]:
        with self.segment_lock:
            return self.diarization_segments.copy()

    def close(self):
        with self.segment_lock:
            self.diarization_segments.clear()
