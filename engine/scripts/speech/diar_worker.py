"""Speaker labels for a stream of audio, run with the speaker Python.

    python diar_worker.py < raw 16 kHz mono 16-bit little-endian audio

Prints one JSON object per line: {"ready": true} once the model is loaded,
then {"speaker": 0, "start": 12.3, "end": 14.1} for every segment as soon as
the streaming model gives it (speakers counted from 0, at most four). Ends
when its input ends.

When it cannot go on it writes why to its standard error, the last line a
sentence that says what to do, and exits with status 1.
"""

import asyncio
import json
import logging
import os
import sys
import traceback
import warnings

import numpy as np

SR = 16000
BLOCK = 2 * SR  # one second of 16-bit samples
SPEAKER_MODEL = "nvidia/diar_streaming_sortformer_4spk-v2"
MAX_SPEAKERS = 4
REINSTALL = "install the speech engine again from the setup panel"
# The engine's log keeps its last few hundred lines: a failure's account there
# is where it happened (the innermost frames), not the libraries' whole chain.
TRACE_FRAMES = 3


class WorkerError(Exception):
    """A failure the worker can put in words for the engine's log."""


def open_sortformer():
    """Sortformer's streaming diarisation, one stream of it."""
    try:
        from whisperlivekit.diarization.sortformer_backend import SortformerDiarization, SortformerDiarizationOnline
    except (ImportError, SystemExit) as e:
        # The backend exits, rather than raising, when NeMo is missing.
        raise WorkerError("The speaker Python cannot load the speaker model's packages ({}): {}."
                          .format(str(e).strip() or type(e).__name__, REINSTALL)) from e
    try:
        shared = SortformerDiarization(model_name=SPEAKER_MODEL)
    except Exception as e:
        raise WorkerError("The speaker model {} could not be loaded ({}: {}): {}."
                          .format(SPEAKER_MODEL, type(e).__name__, e, REINSTALL)) from e
    return SortformerDiarizationOnline(shared_model=shared, max_speakers=MAX_SPEAKERS)


async def new_segments(online, samples):
    """The segments `samples` complete. The model takes its audio in chunks of
    its own length, one chunk per diarize(), which answers [] until a whole
    chunk is buffered."""
    online.insert_audio_chunk(samples)
    found = []
    while True:
        segments = await online.diarize()
        if not segments:
            return [(int(s.speaker), float(s.start), float(s.end)) for s in found]
        found.extend(segments)


def quiet_libraries():
    logging.disable(logging.CRITICAL)
    warnings.filterwarnings("ignore")
    os.environ.setdefault("TQDM_DISABLE", "1")


async def label(source, out):
    online = open_sortformer()
    try:
        out.write(json.dumps({"ready": True}) + "\n")
        out.flush()
        pending = b""
        while True:
            # Nothing else runs on this loop: the read may block it.
            block = source.read(BLOCK)
            if not block:
                break
            block = pending + block
            whole = len(block) - len(block) % 2
            block, pending = block[:whole], block[whole:]
            samples = np.frombuffer(block, dtype="<i2").astype(np.float32) / 32768.0
            for speaker, start, end in await new_segments(online, samples):
                out.write(json.dumps({"speaker": speaker, "start": round(start, 3), "end": round(end, 3)}) + "\n")
            out.flush()
    finally:
        online.close()


def main():
    quiet_libraries()
    try:
        asyncio.run(label(sys.stdin.buffer, sys.stdout))
    except (KeyboardInterrupt, BrokenPipeError):
        return 0
    except WorkerError as e:
        if e.__cause__ is not None:
            traceback.print_exception(e.__cause__, limit=-TRACE_FRAMES, chain=False, file=sys.stderr)
        print(e, file=sys.stderr, flush=True)
        return 1
    except Exception as e:
        traceback.print_exception(e, limit=-TRACE_FRAMES, chain=False, file=sys.stderr)
        print("Speaker labelling failed ({}: {}): if it happens again, {}.".format(type(e).__name__, e, REINSTALL),
              file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
