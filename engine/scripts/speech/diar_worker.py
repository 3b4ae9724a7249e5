"""Speaker labels for a stream of audio, run with the speaker Python.

    python diar_worker.py [--file] < raw 16 kHz mono 16-bit little-endian audio

Prints one JSON object per line: {"ready": true} once the model is loaded,
then {"speaker": 0, "start": 12.3, "end": 14.1} for every segment as soon as
the streaming model gives it (speakers counted from 0, at most four). Ends
when its input ends, once the audio left over (less than a chunk) is labelled
too.

Live audio (the default) goes through the model in chunks of LIVE_CHUNK
seconds, a file (--file) in chunks of FILE_CHUNK: each chunk runs the model
over the speaker cache and FIFO as well as the chunk itself, so short chunks
cost nearly what long ones do. Torch is held to THREADS threads, whoever
starts the worker: the words have their own.

When it cannot go on it writes one line to its standard error, a sentence
that says what to do, and exits with status 1. Everything else the worker or
its libraries write there (a failure's traceback among it) goes to
diar_worker.log beside this script, for whoever looks into a failure.
"""

import os
import sys

THREADS = 2
# Torch's and its libraries' pools read these when torch is imported.
for _name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ[_name] = str(THREADS)

import asyncio  # noqa: E402
import json  # noqa: E402
import logging  # noqa: E402
import traceback  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402

SR = 16000
BLOCK = 2 * SR  # one second of 16-bit samples
SPEAKER_MODEL = "nvidia/diar_streaming_sortformer_4spk-v2"
MAX_SPEAKERS = 4
REINSTALL = "install the speech engine again from the setup panel"
HERE = os.path.dirname(os.path.abspath(__file__))
DEBUG_LOG = os.path.join(HERE, "diar_worker.log")
# The debug file is started afresh once it holds this much.
DEBUG_LOG_LIMIT = 1 << 20
# Streaming settings in the model's frames (whisperlivekit counts a tenth of a
# second a frame): the chunk, the FIFO of recent frames and the speaker cache
# the encoder runs over with each chunk. Live: 4 s chunks and a short FIFO
# keep the labels about one core busy, at most a chunk and a pass behind the
# audio. A file: 30 s chunks, a pass every 30 s of audio.
LIVE_CHUNK = 40
LIVE_FIFO = 40
FILE_CHUNK = 300
FILE_FIFO = 40
SPEAKER_CACHE = 188


class WorkerError(Exception):
    """A failure the worker can put in words for the engine's log."""


def hold_threads():
    """Torch's threads, set once the backend has brought torch in and before
    the model loads."""
    torch = sys.modules.get("torch")
    if torch is None:
        return
    torch.set_num_threads(THREADS)
    try:
        torch.set_num_interop_threads(1)
    except RuntimeError:
        # Only possible before the first parallel work; a second stream in
        # this process finds it done.
        pass


def set_streaming(model, chunk, fifo):
    modules = model.sortformer_modules
    modules.chunk_len = chunk
    modules.fifo_len = fifo
    modules.spkcache_len = SPEAKER_CACHE
    # Within chunk..fifo+chunk, as the model wants it.
    modules.spkcache_update_period = chunk + fifo
    modules._check_streaming_parameters()


def open_sortformer(whole_file):
    """Sortformer's streaming diarisation, one stream of it."""
    try:
        from whisperlivekit.diarization.sortformer_backend import SortformerDiarization, SortformerDiarizationOnline
    except (ImportError, SystemExit) as e:
        # The backend exits, rather than raising, when NeMo is missing.
        raise WorkerError("The speaker Python cannot load the speaker model's packages ({}): {}."
                          .format(str(e).strip() or type(e).__name__, REINSTALL)) from e
    hold_threads()
    try:
        shared = SortformerDiarization(model_name=SPEAKER_MODEL)
    except Exception as e:
        raise WorkerError("The speaker model {} could not be loaded ({}: {}): {}."
                          .format(SPEAKER_MODEL, type(e).__name__, e, REINSTALL)) from e
    if whole_file:
        set_streaming(shared.diar_model, FILE_CHUNK, FILE_FIFO)
    else:
        set_streaming(shared.diar_model, LIVE_CHUNK, LIVE_FIFO)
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


async def last_segments(online, end):
    """The segments of the audio left over at the end (less than a chunk):
    the chunk is filled up with silence, and what the model says of the
    silence is dropped, so every part of the audio, a stream shorter than a
    chunk included, has its label."""
    left = len(online.buffer_audio)
    if left == 0:
        return []
    chunk = int(online.chunk_duration_seconds * SR)
    found = await new_segments(online, np.zeros(chunk - left % chunk, dtype=np.float32))
    return [(speaker, start, min(stop, end)) for speaker, start, stop in found if start < end]


def quiet_libraries():
    logging.disable(logging.CRITICAL)
    warnings.filterwarnings("ignore")
    os.environ.setdefault("TQDM_DISABLE", "1")


def write_segments(out, segments):
    for speaker, start, end in segments:
        out.write(json.dumps({"speaker": speaker, "start": round(start, 3), "end": round(end, 3)}) + "\n")
    out.flush()


async def label(source, out, whole_file):
    online = open_sortformer(whole_file)
    try:
        out.write(json.dumps({"ready": True}) + "\n")
        out.flush()
        pending = b""
        fed = 0
        while True:
            # Nothing else runs on this loop: the read may block it.
            block = source.read(BLOCK)
            if not block:
                break
            block = pending + block
            whole = len(block) - len(block) % 2
            block, pending = block[:whole], block[whole:]
            fed += whole // 2
            samples = np.frombuffer(block, dtype="<i2").astype(np.float32) / 32768.0
            write_segments(out, await new_segments(online, samples))
        write_segments(out, await last_segments(online, fed / SR))
    finally:
        online.close()


def open_debug_log():
    """The debug file, appended to, or None where it cannot be written."""
    try:
        if os.path.getsize(DEBUG_LOG) > DEBUG_LOG_LIMIT:
            os.remove(DEBUG_LOG)
    except OSError:
        pass
    try:
        return open(DEBUG_LOG, "a", buffering=1, encoding="utf-8", errors="replace")
    except OSError:
        return None


def keep_errors_apart():
    """Sends this process's standard error (the libraries' own writes too) to
    the debug file; returns the stream the one sentence goes to."""
    said = os.fdopen(os.dup(2), "w", buffering=1, encoding="utf-8", errors="replace")
    debug = open_debug_log()
    if debug is not None:
        os.dup2(debug.fileno(), 2)
        sys.stderr = debug
    return said


def fail(said, sentence, error):
    traceback.print_exception(error, file=sys.stderr)
    print(sentence, file=sys.stderr, flush=True)
    print(sentence, file=said, flush=True)
    return 1


def main(argv):
    whole_file = "--file" in argv
    said = keep_errors_apart()
    quiet_libraries()
    try:
        asyncio.run(label(sys.stdin.buffer, sys.stdout, whole_file))
    except (KeyboardInterrupt, BrokenPipeError):
        return 0
    except WorkerError as e:
        return fail(said, str(e), e)
    except Exception as e:
        return fail(said, "Speaker labelling failed ({}: {}): if it happens again, {}."
                    .format(type(e).__name__, e, REINSTALL), e)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
