"""What the speaker labels cost beside the words, through the real packages.

    speaker_bench.py live PARAKEET SPEAKER_PYTHON HF_HOME [--minutes 10] [--warm 60]
    speaker_bench.py file PARAKEET SPEAKER_PYTHON HF_HOME [--minutes 5]

Run under the words Python (onnx-asr and onnxruntime: scripts/speech-runtime
prints one) and `taskset -c` on the cores to measure. PARAKEET is a folder
from made_parakeet.py --preset real; SPEAKER_PYTHON a speaker Python (the
whole diar-linux.txt: scripts/speaker-runtime prints one); HF_HOME a model
cache holding made_sortformer.py --preset real. The engine's joined scripts
run as the engine runs them, the worker as the engine starts it, with the
user's defaults (labels on, the words' own thread count).

live  starts the speaker worker as the engine does when it starts, waits
      --warm seconds (its model loads meanwhile), then streams made speech in
      real time through parakeet_server's own handler with speaker labels on
      (the panel's blocks of 4096 samples at 48 kHz). Prints, over the whole
      stream and minute by minute: the words' cores (this process) and the
      labels' (the worker's CPU from /proc), the words' lag (from a word's end
      to the end of the first pass that holds it) and the labels' (from a
      segment's end in the stream to its arrival), and the memory of each:
      the worker idle with its model loaded, and both while captioning.
file  a whole-file job with labels through file_api's own FileService (ffmpeg
      decodes the file; the words and the labels run side by side): its
      wall time, the words' part and the labels' part, the worker's start
      (from its start to its first segment) and peak memory.
"""

import argparse
import asyncio
import os
import resource
import shutil
import statistics
import sys
import tempfile
import threading
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import speech_bench  # noqa: E402  (joins the engine's scripts, first on the path)
import numpy as np  # noqa: E402
import file_api  # noqa: E402
import parakeet_server  # noqa: E402

SR = speech_bench.SR
TICK = os.sysconf("SC_CLK_TCK")


def use_speaker_python(python, hf_home):
    """The joined scripts' speaker Python (.venv beside them), and its model cache."""
    folder = parakeet_server.HERE
    link = os.path.join(folder, ".venv")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.path.dirname(os.path.dirname(os.path.abspath(python))), link)
    os.environ["HF_HOME"] = hf_home
    os.environ["HF_HUB_OFFLINE"] = "1"


def proc_cpu(pid):
    """CPU seconds (user+system) of a process, or None once it is gone."""
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICK


def proc_rss_mb(pid, field="VmRSS"):
    try:
        with open("/proc/{}/status".format(pid)) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        return None
    return None


def self_rss_mb():
    return proc_rss_mb(os.getpid())


# --- live captions with labels -----------------------------------------------------------


class Watch:
    """Samples, every TICK_S, the session's new segments (their lag), the
    worker's CPU and both processes' memory."""

    TICK_S = 0.1

    def __init__(self):
        self.session = None
        self.began = None
        self.seen = 0
        self.labels = []  # (stream time of the segment's end, lag)
        self.behind = []  # (stream time, how far the labelled audio's end is behind it)
        self.worker_cpu = []  # (wall since began, CPU seconds)
        self.worker_rss = 0.0
        self.words_rss = 0.0

    async def run(self):
        while True:
            await asyncio.sleep(self.TICK_S)
            session = self.session
            if session is None or self.began is None:
                continue
            now = time.monotonic() - self.began
            for _, _, end in session.segments[self.seen:]:
                self.labels.append((end, now - end))
            self.seen = len(session.segments)
            if session.segments and now < session.total / SR + 1:
                self.behind.append((now, now - session.horizon()))
            if session.proc is not None:
                cpu = proc_cpu(session.proc.pid)
                if cpu is not None:
                    self.worker_cpu.append((now, cpu))
                self.worker_rss = max(self.worker_rss, proc_rss_mb(session.proc.pid) or 0.0)
            self.words_rss = max(self.words_rss, self_rss_mb() or 0.0)


def live(args):
    use_speaker_python(args.speaker_python, args.hf_home)
    parakeet_server._model = speech_bench.load(args.parakeet, 0)
    parakeet_server.transcribe_window(parakeet_server._model, np.zeros(2 * SR, dtype=np.float32), 0.0)
    # The engine's first fit of the look-back, as at its start.
    parakeet_server.measure_look_back()
    told = parakeet_server.look_back.lag()
    passes = speech_bench.record_passes()
    watch = Watch()
    original_init = parakeet_server.Session.__init__

    def init(session, *a, **k):
        original_init(session, *a, **k)
        watch.session = session

    parakeet_server.Session.__init__ = init
    socket = speech_bench.StreamSocket(speech_bench.speech_like(args.minutes * 60, seed=3))

    async def main():
        parakeet_server.keep_standby = True
        await parakeet_server.start_standby()
        # One recording: no worker for a next one.
        parakeet_server.keep_standby = False
        pid = parakeet_server._standby[0].pid
        await asyncio.sleep(args.warm)
        idle = proc_rss_mb(pid)
        print("worker idle after {:.0f} s, its model loaded: {:.0f} MB resident; words server {:.0f} MB".format(
            args.warm, idle or 0, self_rss_mb()), flush=True)
        watcher = asyncio.ensure_future(watch.run())
        cpu0 = time.process_time()
        handler = asyncio.ensure_future(parakeet_server.handler(socket, "/asr"))
        while not hasattr(socket, "began"):
            await asyncio.sleep(0.01)
        watch.began = socket.began
        worker_cpu0 = proc_cpu(pid)
        await handler
        words_cpu = time.process_time() - cpu0
        watcher.cancel()
        return worker_cpu0, words_cpu

    worker_cpu0, words_cpu = asyncio.run(main())
    span = args.minutes * 60
    began = socket.began
    windows = [end - offset for end, _, _, _, offset in passes[:-1]]
    passes = [(end, start - began, stop - began, cpu) for end, start, stop, cpu, _ in passes[:-1]]
    words = speech_bench.summary(passes, args.minutes)
    worker_cpu = watch.worker_cpu[-1][1] - worker_cpu0
    lags = [lag for _, lag in watch.labels]
    print("{} min streamed, labels on: words {:.2f} cores (this process: passes {:.2f}), labels {:.2f} cores, "
          "{:.2f} in all".format(args.minutes, words_cpu / span, words["cores_busy"], worker_cpu / span,
                                 (words_cpu + worker_cpu) / span))
    print("words: look-back {:.1f} s at the median ({:.1f} to {:.1f} s), lag told at start {} s; median lag {:.2f} s, "
          "p90 {:.2f} s, first minute {:.2f} s, last minute {:.2f} s, growth {:+.3f} s a minute".format(
              statistics.median(windows), min(windows), max(windows), told, words["median_lag"], words["p90_lag"],
              words["first_minute"], words["last_minute"], words["growth"]))
    if lags:
        print("labels: {} segments, median lag {:.2f} s, p90 {:.2f} s, labelled up to {:.1f} s of {:.0f}".format(
            len(lags), statistics.median(lags), sorted(lags)[int(0.9 * len(lags))], watch.labels[-1][0], span))
    behind = [b for _, b in watch.behind]
    if behind:
        print("labelled audio behind the stream: median {:.2f} s, p90 {:.2f} s, most {:.2f} s, growth {:+.3f} s a "
              "minute".format(statistics.median(behind), sorted(behind)[int(0.9 * len(behind))], max(behind),
                              speech_bench.growth(watch.behind, args.minutes)))
    print("| minute | labels' cores | labels' median lag | labelled audio behind, median |")
    print("|---|---|---|---|")
    for minute in range(int(args.minutes)):
        cpu = [c for t, c in watch.worker_cpu if minute * 60 <= t < (minute + 1) * 60]
        minute_lags = [lag for end, lag in watch.labels if minute * 60 <= end < (minute + 1) * 60]
        minute_behind = [b for t, b in watch.behind if minute * 60 <= t < (minute + 1) * 60]
        print("| {} | {} | {} | {} |".format(
            minute + 1, "{:.2f}".format((cpu[-1] - cpu[0]) / 60) if len(cpu) > 1 else "-",
            "{:.2f} s".format(statistics.median(minute_lags)) if minute_lags else "-",
            "{:.2f} s".format(statistics.median(minute_behind)) if minute_behind else "-"))
    print("memory while captioning: words server {:.0f} MB, worker {:.0f} MB (resident, peak of samples); "
          "{}".format(watch.words_rss, watch.worker_rss, speech_bench.load_line()))


# --- a whole-file job with labels ----------------------------------------------------------


def file_job(args):
    use_speaker_python(args.speaker_python, args.hf_home)
    model = speech_bench.load(args.parakeet, 0)
    model.tokens(np.zeros(2 * SR, dtype=np.float32))
    logged = []
    service = file_api.FileService(parakeet_server.submit, lambda: model, logged.append)
    seconds = args.minutes * 60
    folder = tempfile.mkdtemp(prefix="speaker-bench-")
    try:
        upload = os.path.join(folder, "talk.wav")
        with wave.open(upload, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(SR)
            w.writeframes((np.clip(speech_bench.speech_like(seconds, seed=2), -1, 1) * 32767)
                          .astype("<i2").tobytes())
        job = file_api.Job("bench", folder, upload, "talk.wav", True)
        marks = {}

        def follow():
            while job.ended is None:
                if job.stage == "Labelling speakers" and "words" not in marks:
                    marks["words"] = time.monotonic()
                # The pipe holds 2 s: past 5 s of audio fed, the worker reads.
                if job.diar_frac * seconds > 5 and "ready" not in marks:
                    marks["ready"] = time.monotonic()
                time.sleep(0.05)

        follower = threading.Thread(target=follow, daemon=True)
        children0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        began, cpu0 = time.monotonic(), time.process_time()
        follower.start()
        service.run_job(job)
        wall = time.monotonic() - began
        follower.join()
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        words_cpu = time.process_time() - cpu0
        worker_cpu = children.ru_utime + children.ru_stime - children0.ru_utime - children0.ru_stime
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    # The made words model says no words: the job's result has no lines.
    if job.status != "done" or logged:
        raise SystemExit("the job did not end well: {} {} {}".format(job.status, job.error, logged))
    words_wall = marks.get("words", began + wall) - began
    ready = marks.get("ready", began) - began
    print("file of {} min with labels: whole job {:.1f} s ({:.3f} s a second of audio); words done after "
          "{:.1f} s ({:.3f}); the worker read its input {:.1f} s after the start, labels after that {:.3f} s a "
          "second of audio; CPU: words {:.1f} s, labels and decoding {:.1f} s ({:.3f} a second of audio); "
          "peak memory: words server {:.0f} MB, largest child (the worker) {:.0f} MB; {}".format(
              args.minutes, wall, wall / seconds, words_wall, words_wall / seconds, ready,
              (wall - ready) / seconds, words_cpu, worker_cpu,
              worker_cpu / seconds, speech_bench.peak_mb(), children.ru_maxrss / 1024, speech_bench.load_line()))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("live", "file"):
        p = sub.add_parser(name)
        p.add_argument("parakeet")
        p.add_argument("speaker_python")
        p.add_argument("hf_home")
        p.add_argument("--minutes", type=float, default=10 if name == "live" else 5)
        if name == "live":
            p.add_argument("--warm", type=float, default=60)
    args = parser.parse_args(argv)
    {"live": live, "file": file_job}[args.command](args)


if __name__ == "__main__":
    main(sys.argv[1:])
