"""The words live captions give under each schedule of the passes.

    words_bench.py COSTS.json [--streams 50] [--runtime stand-in|real]

Streams the random spoken sentences of the live server's tests through
parakeet_server's handler, once per schedule: the look-back of a pass, and
whether a pass that took longer than a second makes the next wait for as much
audio (skip) or not, each pass taking on the server's clock the median wall
time COSTS.json (from speech_bench.py costs) gives for its window. Prints, per
schedule, the words of the finals against the words spoken: lost, added,
changed.

--runtime stand-in (under /usr/bin/python3): the onnxruntime stand-in on the
test audio code (one word a run of one sample value). It hears each word on
its own, whatever the audio around it.

--runtime real (under the Python scripts/speech-runtime prints): the real
onnx_asr and onnxruntime on the small model of
engine/scripts/runtime_tests/made_parakeet.py with --weights words, which hears
the same words in the same order, on the 80 ms grid, from a chord at each
word's start (its words_audio). Through the real runtime the features are
normalised over each window, the decoding loop runs as on the real model and
a word cut by the window's start is not heard; but the made weights hear each
word from its own first frame, not from the words around it as a trained
model does, so neither runtime shows what less context costs the real
model's accuracy.
"""

import argparse
import asyncio
import difflib
import json
import multiprocessing
import os
import random
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "engine", "scripts")
sys.path.insert(0, HERE)

# Imported first: it puts the joined speech scripts on the path.
from speech_bench import CHUNK, SR, load  # noqa: E402
import parakeet_server as ps  # noqa: E402
import speech_model  # noqa: E402

sys.path.insert(0, os.path.join(SCRIPTS, "tests"))
from fake_socket import FakeWS  # noqa: E402

GRID = 0.08
SCHEDULES = [(window, skip) for window in (20.0, 10.0, 8.0, 6.0, 4.0) for skip in (False, True)]


def stream(seed):
    """The tests' random stream: words of 0.12 to 1.3 s, pauses up to 2 s, as
    [(number, seconds, ends_sentence) or ("silence", seconds)], and its words."""
    rng = random.Random(seed)
    items, truth, index = [], [], 0
    for _ in range(rng.randint(5, 60)):
        index += rng.randint(1, 3)
        end = rng.random() < 0.15
        items.append((index, rng.uniform(0.12, 1.3), end))
        truth.append("w%d%s" % (index, "." if end else ""))
        items.append(("silence", rng.choice([0.02, 0.05, 0.1, 0.3, 0.8, 2.0])))
    return items, truth


def stand_in_runtime(folder):
    """The stand-in model and how it renders a stream: int16 samples."""
    sys.path.insert(0, os.path.join(SCRIPTS, "tests", "fakes"))
    import fake_audio_code as code
    import fake_onnx_asr

    os.environ["HF_HOME"] = fake_onnx_asr.fill_cache(folder) or folder
    os.environ["HF_HUB_OFFLINE"] = "1"
    speech_model.runtime_name = lambda: "onnx_asr"

    def render(items):
        return code.render([item if item[0] == "silence" else (item[0], item[1], 0, item[2]) for item in items])

    return speech_model.load, render


def real_runtime(folder):
    """The small model of known words on the real runtime, and how it renders
    a stream: each word and pause on the 80 ms grid (a word one frame at the
    least, a pause of under 40 ms none)."""
    sys.path.insert(0, os.path.join(SCRIPTS, "runtime_tests"))
    import numpy as np
    import made_parakeet

    made_parakeet.build(folder, weights="words")

    def render(items):
        grid = [("silence", round(item[1] / GRID)) if item[0] == "silence"
                else (item[0], max(1, round(item[1] / GRID)), item[2]) for item in items]
        samples = made_parakeet.words_audio(grid)
        return np.rint(np.clip(samples, -1, 1) * 32767).astype(np.int16)

    return lambda: load(folder, 1), render


def heard(audio, model, cost, skip):
    now = {"t": 0.0}
    inner = ps.transcribe_window
    live_pass = ps.Session.live_pass

    def timed(m, samples, offset):
        now["t"] += cost(len(samples) / SR)
        return inner(m, samples, offset)

    async def every_second(session):
        await live_pass(session)
        session.hop = ps.HOP

    ps.clock = lambda: now["t"]
    ps.transcribe_window = timed
    if not skip:
        ps.Session.live_pass = every_second
    ps._model = model
    # The schedule's look-back, whatever the passes cost.
    ps.look_back = ps.LookBack(model.live_window, floor=model.live_window)
    data = audio.astype("<i2").tobytes()
    socket = FakeWS([data[i:i + 2 * CHUNK] for i in range(0, len(data), 2 * CHUNK)] + ["stop"])
    try:
        asyncio.run(ps.handler(socket, "/asr?diarize=0"))
    finally:
        ps.transcribe_window = inner
        ps.Session.live_pass = live_pass
    return [w for m in socket.sent if m["type"] == "final" for w in m["text"].split()]


def compare(truth, said):
    """(lost, added, changed) words of `said` against `truth`."""
    lost = added = changed = 0
    for op, a, b, c, d in difflib.SequenceMatcher(a=truth, b=said, autojunk=False).get_opcodes():
        if op == "delete":
            lost += b - a
        elif op == "insert":
            added += d - c
        elif op == "replace":
            changed += max(b - a, d - c)
    return lost, added, changed


def words_of(job):
    """Totals of one schedule over all the streams, in a process of its own
    (which opens the model itself: onnxruntime's sessions do not survive a
    fork)."""
    window, skip = job
    if "model" not in CONTEXT:
        CONTEXT["model"] = CONTEXT["load"]()
    CONTEXT["model"].live_window = window
    totals = [0, 0, 0, 0]
    for audio, truth in CONTEXT["streams"]:
        said = heard(audio, CONTEXT["model"], CONTEXT["cost"], skip)
        totals = [x + y for x, y in zip(totals, compare(truth, said) + (int(said == truth),))]
    return totals


# What the schedules' processes share, set before they start.
CONTEXT = {}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("costs")
    parser.add_argument("--streams", type=int, default=50)
    parser.add_argument("--runtime", choices=["stand-in", "real"], default="stand-in")
    parser.add_argument("--jobs", type=int, default=4, help="schedules run at once, one thread each")
    args = parser.parse_args(argv)
    with open(args.costs) as f:
        measured = sorted((float(w), statistics.median(r[0] for r in runs))
                          for w, runs in json.load(f)["windows"].items())

    def cost(seconds):
        return next((c for w, c in measured if w >= seconds - 1e-6), measured[-1][1])

    ps.log = lambda line: None
    with tempfile.TemporaryDirectory() as folder:
        opener, render = stand_in_runtime(folder) if args.runtime == "stand-in" else real_runtime(folder)
        streams = [(render(items), truth) for items, truth in map(stream, range(args.streams))]
        CONTEXT.update(load=opener, streams=streams, cost=cost)
        with multiprocessing.get_context("fork").Pool(args.jobs) as pool:
            results = pool.map(words_of, SCHEDULES, chunksize=1)
    spoken = sum(len(truth) for _, truth in streams)
    print("| runtime | look-back | late pass | words spoken | lost | added | changed | streams word for word |")
    print("|---|---|---|---|---|---|---|---|")
    for (window, skip), (lost, added, changed, exact) in zip(SCHEDULES, results):
        print("| {} | {:.0f} s | {} | {} | {} | {} | {} | {} of {} |".format(
            args.runtime, window, "skips the next" if skip else "every second", spoken, lost, added, changed,
            exact, len(streams)))


if __name__ == "__main__":
    main(sys.argv[1:])
