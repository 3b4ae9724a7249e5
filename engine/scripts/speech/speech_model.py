"""The speech model (Parakeet TDT 0.6B v3) on the runtime the words Python has.

The installer puts one runtime into that Python, chosen by platform: MLX
(parakeet_mlx) on Apple silicon, onnxruntime (onnx_asr, CPU) on Linux. Both
are seen through the same two calls, so the live server and the file service
never ask which one runs:

    model = load()
    model.tokens(samples)             live passes: float32 16 kHz mono samples
    model.file_tokens(path, on_piece) a whole 16 kHz mono 16-bit WAVE file,
                                      read a piece at a time

Each gives the tokens [(text, start, end)] in order, times in seconds from
the first sample, a token that begins a word starting with a space. Only the
model thread calls them.
"""

import contextlib
import ctypes
import ctypes.util
import functools
import importlib.util
import os
import sys
import wave

import numpy as np

SR = 16000
MLX_MODEL = "mlx-community/parakeet-tdt-0.6b-v3"
ONNX_MODEL = "nemo-parakeet-tdt-0.6b-v3"
# int8 weights: a quarter of the download and half the memory (1.3 GB against
# 2.6 GB in a live session), and on a processor without VNNI about as fast as
# float32: faster over the short windows live passes read (0.57 s against
# 0.72 s for 4 s on two threads), 4 % slower over 10 s (bench/README.md).
ONNX_QUANTIZATION = "int8"
# On a CPU the model gets at most two threads: live captions then keep at
# most two cores busy and leave the rest to the meeting itself, and a file
# job takes longer instead of stalling the computer. (onnxruntime's default
# is one thread per core of the machine, whatever cores this process may use.)
ONNX_THREADS = 2
# Threads that wait for work do not spin: spinning bought no shorter pass and
# cost CPU time, and live captions keep the threads busy anyway.
ONNX_SPINNING = False
# A whole file goes to the model in pieces: the encoder's memory grows with the
# square of its input. Pieces overlap, and each word is taken from the piece in
# which it lies farther from the edge.
PIECE = 60.0
OVERLAP = 10.0
# onnx_asr gives when each token starts, not when it ends. A token ends where
# its sound does: at the first pause (QUIET_RUN quiet 20 ms frames) after its
# first loud frame, else at its last loud frame, before the next token starts
# and no later than TOKEN_MAX after its own start. Pauses between words, which
# place speaker changes, stay pauses; the next word's start, on the model's
# 80 ms grid, may lie a little inside its sound.
TOKEN_MAX = 1.0
FRAME = 0.02
QUIET_RMS = 0.004
QUIET_RUN = 4


def runtime_name():
    """The runtime package this Python has, the platform's own first."""
    order = ("parakeet_mlx", "onnx_asr") if sys.platform == "darwin" else ("onnx_asr", "parakeet_mlx")
    for name in order:
        if importlib.util.find_spec(name) is not None:
            return name
    raise ImportError("neither onnx_asr nor parakeet_mlx is installed in this Python: install the speech "
                      "engine again from the setup panel")


class ModelMissing(Exception):
    """The model's files are not in the cache and may not be fetched: the
    engine is served offline, from what its install downloaded."""


def missing_sentence():
    # What to do comes before the folder: the overlay shows the first 160
    # characters of the engine's last line.
    return ("The speech model is missing from the engine's folder, so the engine cannot start: in Setup and "
            "Checks, remove Parakeet and install it again ({}).".format(os.environ.get("HF_HOME") or "no HF_HOME"))


def load():
    """The speech model, downloaded or taken from the cache. With downloads
    turned off (HF_HUB_OFFLINE=1) and the model not in the cache, both
    runtimes' loaders raise a FileNotFoundError; that is ModelMissing here."""
    try:
        if runtime_name() == "onnx_asr":
            import onnx_asr

            model = onnx_asr.load_model(ONNX_MODEL, quantization=ONNX_QUANTIZATION, sess_options=session_options())
            # Loading the int8 weights leaves about 440 MB freed but still
            # held by the allocator.
            release_memory()
            return OnnxParakeet(model.with_timestamps())
        from parakeet_mlx import from_pretrained

        return MlxParakeet(from_pretrained(MLX_MODEL))
    except FileNotFoundError as e:
        raise ModelMissing(missing_sentence()) from e


def session_options(threads=None):
    """onnxruntime's options for the speech model's sessions: ONNX_THREADS
    threads (or `threads`), fewer when this process may use fewer cores."""
    import onnxruntime

    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = threads or max(1, min(ONNX_THREADS, len(os.sched_getaffinity(0))))
    options.add_session_config_entry("session.intra_op.allow_spinning", "1" if ONNX_SPINNING else "0")
    return options


def release_memory():
    """Hands the C allocator's free memory back to the system. glibc keeps
    what a large job freed for the process's later use, so the engine would
    stay at a file job's size through the hours of captioning after it."""
    name = ctypes.util.find_library("c")
    try:
        trim = ctypes.CDLL(name).malloc_trim if name else None
    except (OSError, AttributeError):
        # Another C library: its allocator returns large blocks by itself.
        return
    if trim is not None:
        trim(0)


# --- MLX ---------------------------------------------------------------------------


class MlxParakeet:
    # Seconds of audio each live pass recognises again: the GPU does a pass
    # over 20 s in a fraction of a second.
    live_window = 20.0

    def __init__(self, model):
        self.model = model

    def tokens(self, samples):
        import mlx.core as mx
        from parakeet_mlx.audio import get_logmel

        mel = get_logmel(mx.array(samples), self.model.preprocessor_config)
        return mlx_tokens(self.model.generate(mel)[0])

    def file_tokens(self, path, on_piece):
        result = self.model.transcribe(path, chunk_duration=120.0, overlap_duration=15.0, chunk_callback=on_piece)
        return mlx_tokens(result)


def mlx_tokens(result):
    return [(tok.text, tok.start, tok.end) for sentence in result.sentences for tok in sentence.tokens]


# --- onnxruntime ---------------------------------------------------------------------


class OnnxParakeet:
    # The longest look-back of a live pass: on a CPU a pass over 20 s takes
    # longer than the second between passes. The server shortens it to what
    # keeps the captions within about two seconds on this processor.
    live_window = 10.0

    def __init__(self, model):
        self.model = model

    def tokens(self, samples):
        samples = np.ascontiguousarray(samples, dtype=np.float32)
        result = self.model.recognize(samples, sample_rate=SR)
        return timed_tokens(result.tokens, result.timestamps, samples)

    def file_tokens(self, path, on_piece):
        # Only a piece of the file is in memory at a time: read whole, an
        # hour of audio took several hundred MB (its 16-bit samples and
        # their floats), nine hours some GB.
        with wave.open(path, "rb") as w, self.file_runs():
            total = w.getnframes()
            pieces = piece_bounds(total)
            chosen = []
            for i, (first, stop) in enumerate(pieces):
                offset = first / SR
                words = token_words(self.tokens(read_piece(w, first, stop))) if stop > first else []
                # A word belongs to this piece when it starts after the middle of
                # the overlap with the piece before and before the middle of the
                # overlap with the piece after.
                low = (first + pieces[i - 1][1]) / 2 / SR if i > 0 else float("-inf")
                high = (pieces[i + 1][0] + stop) / 2 / SR if i + 1 < len(pieces) else float("inf")
                for word in words:
                    if low <= word[0][1] + offset < high:
                        chosen.extend((text, start + offset, end + offset) for text, start, end in word)
                if on_piece:
                    on_piece(stop, total)
        return chosen

    @contextlib.contextmanager
    def file_runs(self):
        """While it lasts, every run of the model's sessions ends by handing
        its memory arena's unused blocks back (onnxruntime's arena
        shrinkage). A file's 60 s pieces take several hundred MB more than a
        live pass; kept in the arena, they would stay with the engine after
        the job. Live passes keep their arena between runs as before: they
        run every second and all take about the same memory."""
        import onnxruntime

        sessions = onnx_sessions(self.model, onnxruntime)
        if sessions:
            shrink = onnxruntime.RunOptions()
            shrink.add_run_config_entry("memory.enable_memory_arena_shrinkage", "cpu:0")
            for session in sessions:
                session.run = functools.partial(type(session).run, session, run_options=shrink)
        try:
            yield
        finally:
            for session in sessions:
                vars(session).pop("run", None)
            release_memory()


def onnx_sessions(root, onnxruntime, depth=6):
    """The onnxruntime sessions `root` holds, looked for among its attributes
    and theirs: onnx_asr keeps them in the objects its adapter holds (the
    encoder and the decoder-joint; the preprocessor too where it runs on
    onnxruntime)."""
    kind = getattr(onnxruntime, "InferenceSession", None)
    found, seen, level = [], set(), [root]
    for _ in range(depth):
        following = []
        for obj in level:
            if id(obj) in seen or not hasattr(obj, "__dict__"):
                continue
            seen.add(id(obj))
            if kind is not None and isinstance(obj, kind):
                found.append(obj)
                continue
            following.extend(v for v in vars(obj).values() if not isinstance(v, (str, bytes, int, float, dict)))
        level = following
    return found


def read_piece(w, first, stop):
    """Samples `first` to `stop` of the open 16-bit WAVE file `w`, as floats."""
    w.setpos(first)
    return np.frombuffer(w.readframes(stop - first), dtype="<i2").astype(np.float32) / 32768.0


def timed_tokens(tokens, starts, samples):
    """onnx_asr's tokens and start times over `samples` as (text, start, end).
    Its NeMo vocabularies mark a word's start with a space, as SentencePiece's
    "\u2581" would; both are taken."""
    size = int(FRAME * SR)
    frames = len(samples) // size
    loud = np.sqrt(np.mean(np.square(samples[:frames * size].reshape(frames, size)), axis=1)) >= QUIET_RMS
    duration = len(samples) / SR
    out = []
    for i, (text, start) in enumerate(zip(tokens, starts)):
        start = float(start)
        limit = min(float(starts[i + 1]) if i + 1 < len(starts) else duration, start + TOKEN_MAX)
        first, stop = int(start / FRAME), int(np.ceil(limit / FRAME))
        end = (first + sound_frames(loud[first:stop])) * FRAME if stop > first else start + FRAME
        out.append((text.replace("\u2581", " "), start, max(start, min(end, limit))))
    return out


def sound_frames(loud):
    """How many of the frames `loud` (True: loud) a token's sound lasts: up to
    the first pause after its first loud frame, else its last loud frame; at
    least one."""
    voiced = np.flatnonzero(loud)
    if len(voiced) == 0:
        return 1
    quiet = np.concatenate([~loud[voiced[0]:], np.zeros(1, dtype=bool)]).astype(np.int8)
    # Runs of quiet frames: where each begins and ends.
    edges = np.flatnonzero(np.diff(np.concatenate([[0], quiet])))
    for begin, stop in zip(edges[::2], edges[1::2]):
        if stop - begin >= QUIET_RUN:
            return voiced[0] + begin
    return voiced[-1] + 1


def token_words(tokens):
    """Tokens grouped into words: each group starts with a token that begins
    with a space (or is the first)."""
    words = []
    for token in tokens:
        if not words or token[0].startswith(" "):
            words.append([token])
        else:
            words[-1].append(token)
    return words


def piece_bounds(total):
    """[(first, stop)] sample ranges of the pieces a file of `total` samples is
    read in: PIECE long, each starting OVERLAP before the end of the last."""
    size, step = int(PIECE * SR), int((PIECE - OVERLAP) * SR)
    bounds = [(0, min(size, total))]
    while bounds[-1][1] < total:
        first = bounds[-1][0] + step
        bounds.append((first, min(first + size, total)))
    return bounds
