"""Speaker labels for a stream of audio, run with the speaker Python.

    python diar_worker.py < raw 16 kHz mono 16-bit little-endian audio

Prints one JSON object per line: {"ready": true} once the model is loaded,
then {"speaker": 0, "start": 12.3, "end": 14.1} for every segment as soon as
the streaming model gives it (speakers counted from 0, at most four). Ends
when its input ends.
"""

import json
import logging
import os
import sys
import warnings

import numpy as np

SR = 16000
BLOCK = 2 * SR  # one second of 16-bit samples
SPEAKER_MODEL = "nvidia/diar_streaming_sortformer_4spk-v2"
MAX_SPEAKERS = 4


def open_sortformer():
    """Sortformer's streaming diarisation. Gives push(samples) -> the new
    segments [(speaker, start, end)] once its buffer holds a model chunk."""
    from whisperlivekit.diarization.sortformer_backend import SortformerDiarization, SortformerDiarizationOnline

    online = SortformerDiarizationOnline(shared_model=SortformerDiarization(model_name=SPEAKER_MODEL))

    def push(samples):
        online.insert_audio_chunk(samples)
        found = []
        while online.has_chunk():
            found.extend(online.diarize())
        return [(int(s.speaker), float(s.start), float(s.end)) for s in found]

    return push


def quiet_libraries():
    logging.disable(logging.CRITICAL)
    warnings.filterwarnings("ignore")
    os.environ.setdefault("TQDM_DISABLE", "1")


def main():
    quiet_libraries()
    push = open_sortformer()
    out = sys.stdout
    out.write(json.dumps({"ready": True}) + "\n")
    out.flush()
    source = sys.stdin.buffer
    pending = b""
    while True:
        block = source.read(BLOCK)
        if not block:
            break
        block = pending + block
        whole = len(block) - len(block) % 2
        block, pending = block[:whole], block[whole:]
        samples = np.frombuffer(block, dtype="<i2").astype(np.float32) / 32768.0
        for speaker, start, end in push(samples):
            if 0 <= speaker < MAX_SPEAKERS:
                out.write(json.dumps({"speaker": speaker, "start": round(start, 3), "end": round(end, 3)}) + "\n")
        out.flush()


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        pass
