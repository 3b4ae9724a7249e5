"""The words live captions give under each schedule of the passes, on the stand-in model.

    /usr/bin/python3 words_bench.py COSTS.json [--streams 50]

Streams the random spoken sentences of the live server's tests (the test
audio code: one word a run of one sample value) through parakeet_server's
handler with the onnxruntime stand-in, once per schedule: the look-back of a
pass, each pass taking on the server's clock the median wall time COSTS.json
(from speech_bench.py costs) gives for its window. Prints, per schedule, the
words of the finals against the words spoken: lost, added, changed.

The stand-in hears each word on its own, whatever the audio around it: this
shows what the schedule itself loses (a word cut by the window's start, a
word confirmed twice), not what a shorter look-back costs a real model that
hears words in their context.
"""

import argparse
import asyncio
import difflib
import json
import os
import random
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "engine", "scripts", "tests")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TESTS, "fakes"))

# Imported first: it puts the joined speech scripts on the path.
from speech_bench import CHUNK  # noqa: E402
import fake_audio_code as code  # noqa: E402
import parakeet_server as ps  # noqa: E402
import speech_model  # noqa: E402


class FakeSocket:
    def __init__(self, audio):
        data = audio.astype("<i2").tobytes()
        self.messages = [data[i:i + 2 * CHUNK] for i in range(0, len(data), 2 * CHUNK)] + ["stop"]
        self.sent = []

    def __aiter__(self):
        return self.each()

    async def each(self):
        for message in self.messages:
            yield message

    async def send(self, text):
        self.sent.append(json.loads(text))


def stream(seed):
    """The tests' random stream: words of 0.12 to 1.3 s, pauses up to 2 s."""
    rng = random.Random(seed)
    items, truth, index = [], [], 0
    for _ in range(rng.randint(5, 60)):
        index += rng.randint(1, 3)
        end = rng.random() < 0.15
        items.append((index, rng.uniform(0.12, 1.3), 0, end))
        truth.append("w%d%s" % (index, "." if end else ""))
        items.append(("silence", rng.choice([0.02, 0.05, 0.1, 0.3, 0.8, 2.0])))
    return code.render(items), truth


def heard(audio, model, cost):
    now = {"t": 0.0}
    inner = ps.transcribe_window

    def timed(m, samples, offset):
        now["t"] += cost(len(samples) / code.SR)
        return inner(m, samples, offset)

    ps.clock = lambda: now["t"]
    ps.transcribe_window = timed
    ps._model = model
    socket = FakeSocket(audio)
    try:
        asyncio.run(ps.handler(socket, "/asr?diarize=0"))
    finally:
        ps.transcribe_window = inner
    return [w for m in socket.sent if m["type"] == "final" for w in m["text"].split()]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("costs")
    parser.add_argument("--streams", type=int, default=50)
    args = parser.parse_args(argv)
    with open(args.costs) as f:
        measured = sorted((float(w), statistics.median(r[0] for r in runs))
                          for w, runs in json.load(f)["windows"].items())

    def cost(seconds):
        return next((c for w, c in measured if w >= seconds - 1e-6), measured[-1][1])

    os.environ["HF_HUB_OFFLINE"] = "1"
    speech_model.runtime_name = lambda: "onnx_asr"
    model = speech_model.load()
    ps.log = lambda line: None
    streams = [stream(seed) for seed in range(args.streams)]
    spoken = sum(len(truth) for _, truth in streams)
    print("| look-back | words spoken | lost | added | changed | streams word for word |")
    print("|---|---|---|---|---|---|")
    for window in (20.0, 10.0, 8.0, 6.0):
        model.live_window = window
        lost = added = changed = exact = 0
        for audio, truth in streams:
            said = heard(audio, model, cost)
            exact += said == truth
            for op, a, b, c, d in difflib.SequenceMatcher(a=truth, b=said, autojunk=False).get_opcodes():
                if op == "delete":
                    lost += b - a
                elif op == "insert":
                    added += d - c
                elif op == "replace":
                    changed += max(b - a, d - c)
        print("| {:.0f} s | {} | {} | {} | {} | {} of {} |".format(window, spoken, lost, added, changed, exact,
                                                                 len(streams)))


if __name__ == "__main__":
    main(sys.argv[1:])
