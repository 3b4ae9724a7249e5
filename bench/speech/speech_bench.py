"""What live captions and whole-file jobs cost on a CPU, through the real onnx_asr.

    speech_bench.py costs MODEL OUT.json [--threads N] [--windows 2,4,...] [--reps N]
    speech_bench.py simulate COSTS.json... [--minutes 10]
    speech_bench.py file MODEL [--minutes 5] [--threads N]
    speech_bench.py realtime MODEL [--minutes 10] [--threads N] [--window S]

MODEL is a folder as engine/scripts/runtime_tests/made_parakeet.py builds it. Run each under `taskset -c`
on the cores to measure; onnxruntime's default thread count does not follow
the affinity mask, so --threads (the live server's own rule when absent) says
how many threads each session gets.

costs     times the live server's pass (speech_model.OnnxParakeet.tokens, the
          call parakeet_server makes) on windows of each length, on the
          model thread as the server runs it: wall and process CPU seconds.
simulate  plays ten minutes of speech through the live loop in virtual time,
          each pass taking a cost measured by `costs` for its window, under
          each schedule: the lag of the captions, the cores kept busy.
file      a whole-file job (file_tokens: 60 s pieces overlapping 10 s).
realtime  streams speech in real time through parakeet_server's own handler
          (a socket stand-in in the process), timing every pass: checks the
          simulation. The look-back is the server's own fit to this computer,
          or --window S seconds throughout. Cores busy is the whole process's
          CPU time over the run; the lag's growth is the slope of a line
          fitted to the median lag of each minute.

The audio is made: voiced sound in syllables and words with short pauses, no
pause long enough for the server to skip a pass (the costliest case: someone
talking the whole time).
"""

import argparse
import asyncio
import itertools
import json
import os
import resource
import statistics
import sys
import tempfile
import time
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "engine", "scripts")


def joined_speech_scripts():
    """The speech scripts as the build ships them (shared code joined in), in
    a temporary folder put first on the import path."""
    import atexit
    import importlib.util
    import shutil

    spec = importlib.util.spec_from_file_location("join_scripts", os.path.join(SCRIPTS, "join_scripts.py"))
    joiner = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(joiner)
    source = os.path.join(SCRIPTS, "speech")
    root = tempfile.mkdtemp(prefix="speech-bench-")
    atexit.register(shutil.rmtree, root, True)
    names = sorted(n for n in os.listdir(source) if os.path.isfile(os.path.join(source, n)))
    joiner.join_folder(source, os.path.join(root, "speech"), names)
    sys.path.insert(0, os.path.join(root, "speech"))


joined_speech_scripts()
import parakeet_server  # noqa: E402
import speech_model  # noqa: E402

SR = speech_model.SR
# What the panel's audio streamer sends: blocks of 4096 samples at 48 kHz.
CHUNK = 4096 * SR // 48000


def speech_like(seconds, seed=0):
    """Made speech: harmonics of a moving pitch and some noise, in syllables
    of 120 to 300 ms, words of one to three syllables, pauses of 0.1 to 0.8 s."""
    rng = np.random.default_rng(seed)
    total = int(seconds * SR)
    out = np.zeros(total, dtype=np.float32)
    at = 0
    while at < total:
        for _ in range(rng.integers(1, 4)):
            n = int(rng.uniform(0.12, 0.3) * SR)
            t = np.arange(n) / SR
            pitch = rng.uniform(100, 220) * (1 + 0.1 * np.sin(2 * np.pi * 3 * t))
            phase = 2 * np.pi * np.cumsum(pitch) / SR
            voice = sum(np.sin(k * phase) / k for k in range(1, 8)) + 0.3 * rng.standard_normal(n)
            envelope = np.sin(np.pi * np.arange(n) / n) * rng.uniform(0.05, 0.2)
            piece = (voice * envelope).astype(np.float32)[:max(0, total - at)]
            out[at:at + len(piece)] = piece
            at += n
        at += int(rng.uniform(0.1, 0.8) * SR)
    return out


def load(folder, threads):
    """The model as the live server holds it, from `folder` (with `threads`
    threads when given; SPIN=1 or 0 in the environment sets the threads'
    spinning)."""
    if os.environ.get("SPIN") in ("0", "1"):
        speech_model.ONNX_SPINNING = os.environ["SPIN"] == "1"
    import onnx_asr

    options = speech_model.session_options(threads or None)
    model = onnx_asr.load_model(speech_model.ONNX_MODEL, folder, quantization=speech_model.ONNX_QUANTIZATION,
                                sess_options=options)
    return speech_model.OnnxParakeet(model.with_timestamps())


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def load_line():
    return "load average {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


# --- pass costs --------------------------------------------------------------------------


def costs(args):
    model = load(args.model, args.threads)
    audio = speech_like(60, seed=1)
    model.tokens(audio[:2 * SR])
    result = {"cores": sorted(os.sched_getaffinity(0)), "threads": args.threads, "load_before": os.getloadavg(),
              "windows": {}}
    for window in [float(w) for w in args.windows.split(",")]:
        runs = []
        for rep in range(args.reps):
            end = int((window + 1 + rep * 2.3) * SR) % (len(audio) - int(window * SR)) + int(window * SR)
            samples = audio[end - int(window * SR):end]
            wall, cpu = time.perf_counter(), time.process_time()
            tokens = model.tokens(samples)
            runs.append((time.perf_counter() - wall, time.process_time() - cpu, len(tokens)))
        result["windows"][str(window)] = runs
        walls = [r[0] for r in runs]
        print("window {:5.1f} s: wall {:.2f} s (median of {}), CPU {:.2f} s, {} tokens".format(
            window, statistics.median(walls), len(runs), statistics.median(r[1] for r in runs),
            statistics.median(r[2] for r in runs)), flush=True)
    result["load_after"] = os.getloadavg()
    result["peak_mb"] = peak_mb()
    with open(args.out, "w") as f:
        json.dump(result, f)
    print("peak memory {:.0f} MB; {}".format(result["peak_mb"], load_line()))


# --- the live loop in virtual time ---------------------------------------------------------


class CostTable:
    """Measured (wall, cpu) per window length; a window between two measured
    lengths takes the costs of the next longer one, cycling through its runs."""

    def __init__(self, windows):
        self.windows = sorted((float(w), runs) for w, runs in windows.items())
        self.turn = 0

    def __call__(self, seconds):
        runs = next((r for w, r in self.windows if w >= seconds - 1e-6), self.windows[-1][1])
        self.turn += 1
        wall, cpu = runs[self.turn % len(runs)][:2]
        return wall, cpu


def simulate_live(cost, window, skip, minutes):
    """Passes [(audio_end, started, finished, cpu)] over `minutes` of speech
    arriving in CHUNK blocks in real time, through the server's loop: each
    block is read once the pass before it is over, and a pass runs on the
    newest audio once HOP of audio has been read since the last one. With
    `skip` (the server's rule now), a pass that took longer than HOP makes
    the next wait for as much audio as it took time."""
    step = parakeet_server.MODEL_STEP
    passes = []
    clock = 0.0
    last = 0
    hop = parakeet_server.HOP
    for i in range(int(minutes * 60 * SR) // CHUNK):
        total = (i + 1) * CHUNK
        clock = max(clock, total / SR)
        if total - last >= hop * SR:
            last = total
            first = -(-max(0, total - int(window * SR)) // step) * step
            wall, cpu = cost((total - first) / SR)
            passes.append((total / SR, clock, clock + wall, cpu))
            clock += wall
            if skip:
                hop = max(parakeet_server.HOP, wall)
    return passes


def caption_lags(passes, grid=0.05):
    """For words ending every `grid` seconds: how long after its end each is
    first shown, i.e. when the first pass whose audio holds it ends."""
    lags = []
    before = 0.0
    for audio_end, _, finished, _ in passes:
        u = before + grid
        while u <= audio_end + 1e-9:
            lags.append((u, finished - u))
            u += grid
        before = u - grid
    return lags


def growth(lags, minutes):
    """Seconds of lag gained a minute: the slope of a least-squares line
    through each whole minute's median lag (one minute's median moves with
    the machine's load; a lag that grows without end shows in the slope)."""
    medians = []
    for minute in range(int(minutes)):
        values = [lag for u, lag in lags if minute * 60 <= u < (minute + 1) * 60]
        if values:
            medians.append((minute + 0.5, statistics.median(values)))
    if len(medians) < 2:
        return 0.0
    return float(np.polyfit([m for m, _ in medians], [v for _, v in medians], 1)[0])


def summary(passes, minutes, cpu=None):
    """The lag of the captions over `passes`; cores busy from the passes'
    CPU time, or from `cpu`, the process's over the run, when given."""
    lags = caption_lags(passes)
    values = [lag for _, lag in lags]
    first = [lag for u, lag in lags if u < 60]
    last = [lag for u, lag in lags if u >= minutes * 60 - 60]
    span = max(minutes * 60, passes[-1][2])
    return {
        "growth": growth(lags, minutes),
        "passes": len(passes),
        "median_lag": statistics.median(values),
        "p90_lag": sorted(values)[int(0.9 * len(values))],
        "first_minute": statistics.median(first),
        "last_minute": statistics.median(last),
        "cores_busy": (sum(p[3] for p in passes) if cpu is None else cpu) / span,
    }


SCHEDULES = [
    # (name, window seconds, skip a pass while the last runs)
    ("20 s every second", 20.0, False),
    ("20 s, skip while busy", 20.0, True),
    ("10 s every second", 10.0, False),
    ("10 s, skip while busy", 10.0, True),
    ("8 s, skip while busy", 8.0, True),
    ("6 s, skip while busy", 6.0, True),
    ("4 s, skip while busy", 4.0, True),
]


def own_cores(measured):
    """The runs as they would time if the pass's threads had their cores to
    themselves: its CPU time spread over its threads."""
    threads = measured["threads"] or len(measured["cores"])
    return {w: [(cpu / threads, cpu) for _, cpu, _ in runs] for w, runs in measured["windows"].items()}


def simulate(args):
    print("| costs | threads | wall times | schedule | passes | median lag | p90 lag | lag, 1st min | lag, last min "
          "| cores busy |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for path in args.costs:
        with open(path) as f:
            measured = json.load(f)
        for walls, windows in (("measured", measured["windows"]), ("CPU / threads", own_cores(measured))):
            for name, window, skip in SCHEDULES:
                if window > max(float(w) for w in windows) + 1e-6:
                    continue
                s = summary(simulate_live(CostTable(windows), window, skip, args.minutes), args.minutes)
                print("| {} | {} | {} | {} | {} | {:.2f} s | {:.2f} s | {:.2f} s | {:.2f} s | {:.2f} |".format(
                    os.path.basename(path), measured["threads"] or "default", walls, name, s["passes"],
                    s["median_lag"], s["p90_lag"], s["first_minute"], s["last_minute"], s["cores_busy"]))


# --- a whole-file job ----------------------------------------------------------------------


def file_job(args):
    model = load(args.model, args.threads)
    model.tokens(np.zeros(2 * SR, dtype=np.float32))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "talk.wav")
        with wave.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(SR)
            w.writeframes((np.clip(speech_like(args.minutes * 60, seed=2), -1, 1) * 32767).astype("<i2").tobytes())
        wall, cpu = time.perf_counter(), time.process_time()
        tokens = model.file_tokens(path, None)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    audio = args.minutes * 60
    print("file of {} min in {} pieces: wall {:.1f} s ({:.3f} s a second of audio), CPU {:.1f} s ({:.3f}), "
          "{} tokens, peak memory {:.0f} MB; {}".format(
              args.minutes, len(speech_model.piece_bounds(audio * SR)), wall, wall / audio, cpu, cpu / audio,
              len(tokens), peak_mb(), load_line()))


# --- the real loop in real time --------------------------------------------------------------


class StreamSocket:
    """The socket parakeet_server's handler reads: blocks of speech in real
    time, then "stop". What the server sends is kept with its time."""

    def __init__(self, audio):
        self.audio = audio
        self.sent = []

    async def send(self, text):
        self.sent.append((time.monotonic(), json.loads(text)))

    def __aiter__(self):
        return self.blocks()

    async def blocks(self):
        pcm = (np.clip(self.audio, -1, 1) * 32767).astype("<i2").tobytes()
        self.began = time.monotonic()
        for i in range(len(self.audio) // CHUNK):
            due = self.began + (i + 1) * CHUNK / SR
            await asyncio.sleep(max(0.0, due - time.monotonic()))
            yield pcm[2 * i * CHUNK:2 * (i + 1) * CHUNK]
        yield "stop"


def record_passes():
    """Has the server's passes recorded as they run: (audio end, started,
    ended, CPU seconds, window start) each, in the list returned."""
    passes = []
    inner = parakeet_server.transcribe_window

    def timed(model, samples, offset):
        started, cpu = time.monotonic(), time.process_time()
        words = inner(model, samples, offset)
        passes.append((offset + len(samples) / SR, started, time.monotonic(), time.process_time() - cpu, offset))
        return words

    parakeet_server.transcribe_window = timed
    return passes


def realtime(args):
    parakeet_server._model = load(args.model, args.threads)
    parakeet_server.transcribe_window(parakeet_server._model, np.zeros(2 * SR, dtype=np.float32), 0.0)
    if args.window:
        parakeet_server.look_back = parakeet_server.LookBack(args.window, floor=args.window)
    else:
        parakeet_server.measure_look_back()
    told = parakeet_server.look_back.lag()
    passes = record_passes()
    socket = StreamSocket(speech_like(args.minutes * 60, seed=3))
    cpu = time.process_time()
    asyncio.run(parakeet_server.handler(socket, "/asr?diarize=0"))
    cpu = time.process_time() - cpu
    began = socket.began
    windows = [end - offset for end, _, _, _, offset in passes[:-1]]
    passes = [(end, start - began, stop - began, cpu) for end, start, stop, cpu, _ in passes[:-1]]
    window = statistics.median(windows)
    real = summary(passes, args.minutes, cpu)
    # The same passes' costs, in their order, through the simulated loop.
    replay = itertools.cycle([(stop - start, cpu) for _, start, stop, cpu in passes])
    simulated = summary(simulate_live(lambda seconds: next(replay), window, True, args.minutes), args.minutes)
    print("look-back {:.1f} s at the median ({:.1f} to {:.1f} s); lag told at start {} s, at the end {} s".format(
        window, min(windows), max(windows), told, parakeet_server.look_back.lag()))
    for name, s in (("real time", real), ("simulated", simulated)):
        print("{}, {} min: {} passes, median lag {:.2f} s, p90 {:.2f} s, first minute {:.2f} s, "
              "last minute {:.2f} s, growth {:+.3f} s a minute, cores busy {:.2f} ({})".format(
                  name, args.minutes, s["passes"], s["median_lag"], s["p90_lag"], s["first_minute"],
                  s["last_minute"], s["growth"], s["cores_busy"],
                  "the whole process" if name == "real time" else "the passes"))
    print("peak memory {:.0f} MB; {}".format(peak_mb(), load_line()))
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"passes": passes}, f)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("costs")
    p.add_argument("model")
    p.add_argument("out")
    p.add_argument("--threads", type=int, default=0)
    p.add_argument("--windows", default="2,4,6,8,10,15,20")
    p.add_argument("--reps", type=int, default=3)
    p = sub.add_parser("simulate")
    p.add_argument("costs", nargs="+")
    p.add_argument("--minutes", type=float, default=10)
    p = sub.add_parser("file")
    p.add_argument("model")
    p.add_argument("--minutes", type=int, default=5)
    p.add_argument("--threads", type=int, default=0)
    p = sub.add_parser("realtime")
    p.add_argument("model")
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--threads", type=int, default=0)
    p.add_argument("--window", type=float, default=0)
    p.add_argument("--out")
    args = parser.parse_args(argv)
    {"costs": costs, "simulate": simulate, "file": file_job, "realtime": realtime}[args.command](args)


if __name__ == "__main__":
    main(sys.argv[1:])
