"""The words server's memory: loaded, captioning, during whole-file jobs of
each length, and after them.

    file_memory.py MODEL [--hours 1,9:300,3] [--caption 60] [--keep FOLDER [--make]]

MODEL is a folder as engine/scripts/runtime_tests/made_parakeet.py builds it
(--preset real for the published size). Runs parakeet_server.py as the engine
starts it (the speech scripts joined as the build ships them, the model in an
HF_HOME cache, downloads off, no speaker Python: the words alone), with the
Python this runs under, which needs the words runtime (scripts/speech-runtime
prints one). Run it under `taskset -c` on the cores to measure.

It streams --caption seconds of made speech in real time to the live
WebSocket (no speaker labels), then sends one file a length of --hours to the
file service and waits for its end, then streams again; the server's resident
memory (VmRSS of /proc/PID/status, read every 0.2 s, and its peak VmHWM,
which is reset at the start of each step) is printed for each step. The
files are made speech (speech_bench.speech_like) looped and encoded as Opus
at 24 kbit/s by ffmpeg, so a nine-hour file stays near 100 MB.

A length written HOURS:S is cancelled once it has transcribed for S
seconds: the decoding and the first pieces, for files too long to wait for.
--keep keeps the made files in a folder for the next run; with --make, only
the files are made there.
"""

import argparse
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# Imported first: it puts the joined speech scripts on the path.
from speech_bench import CHUNK, SR, load_line, speech_like  # noqa: E402
import speech_model  # noqa: E402

SCRIPTS = os.path.join(HERE, "..", "..", "engine", "scripts")
sys.path.insert(0, os.path.join(SCRIPTS, "tests"))
from ports import free_port_pair  # noqa: E402
import http_json  # noqa: E402

REPOSITORY = "istupakov/parakeet-tdt-0.6b-v3-onnx"
REVISION = "0" * 40


def hub_cache(model, hf_home):
    """HF_HOME whose cache holds MODEL's files (linked), as the install's
    download leaves them."""
    repo = os.path.join(hf_home, "hub", "models--" + REPOSITORY.replace("/", "--"))
    snapshot = os.path.join(repo, "snapshots", REVISION)
    os.makedirs(snapshot)
    for name in os.listdir(model):
        if name.endswith(".int8.onnx") or name in ("vocab.txt", "config.json"):
            os.symlink(os.path.abspath(os.path.join(model, name)), os.path.join(snapshot, name))
    os.makedirs(os.path.join(repo, "refs"))
    with open(os.path.join(repo, "refs", "main"), "w") as f:
        f.write(REVISION)


def made_file(folder, hours):
    """An Opus file of `hours` of made speech (a two-minute clip looped)."""
    clip = os.path.join(folder, "clip.wav")
    if not os.path.exists(clip):
        with wave.open(clip, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(SR)
            w.writeframes((speech_like(120, seed=3) * 32767).astype("<i2").tobytes())
    out = os.path.join(folder, "talk-{}h.opus".format(hours))
    if not os.path.exists(out):
        subprocess.run(["ffmpeg", "-y", "-v", "error", "-stream_loop", "-1", "-i", clip, "-t", str(hours * 3600),
                        "-ac", "1", "-c:a", "libopus", "-b:a", "24k", out], check=True)
    return out


class Memory:
    """The server's VmRSS, sampled on a thread, and its VmHWM; step() starts
    a new step (the peak reset) and gives the last one's figures."""

    def __init__(self, pid):
        self.pid = pid
        self.highest = 0
        self.stop = threading.Event()
        self.lock = threading.Lock()
        threading.Thread(target=self.sample, daemon=True).start()

    def read(self):
        values = {}
        with open("/proc/{}/status".format(self.pid)) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0]) / 1024
        return values

    def sample(self):
        while not self.stop.wait(0.2):
            try:
                rss = self.read()["VmRSS"]
            except (OSError, KeyError):
                return
            with self.lock:
                self.highest = max(self.highest, rss)

    def step(self):
        """(VmRSS now, the step's peak) in MB, then a new step begins."""
        values = self.read()
        with self.lock:
            peak = max(self.highest, values["VmHWM"], values["VmRSS"])
            self.highest = values["VmRSS"]
        try:
            # 5 resets the peak (VmHWM) to the present size.
            with open("/proc/{}/clear_refs".format(self.pid), "w") as f:
                f.write("5")
        except OSError:
            pass
        return values["VmRSS"], peak


async def caption(port, seconds):
    """Streams `seconds` of made speech in real time; the finals' count."""
    import websockets

    audio = (speech_like(seconds, seed=5) * 32767).astype("<i2")
    finals = 0
    async with websockets.connect("ws://127.0.0.1:{}/asr?diarize=0".format(port), max_size=2 ** 22) as ws:
        assert json.loads(await ws.recv())["type"] == "ready"

        async def read():
            nonlocal finals
            async for message in ws:
                item = json.loads(message)
                finals += item["type"] == "final"
                if item["type"] == "done":
                    return

        reader = asyncio.ensure_future(read())
        began = time.monotonic()
        for i in range(0, len(audio), CHUNK):
            await ws.send(audio[i:i + CHUNK].tobytes())
            await asyncio.sleep(max(0.0, began + (i + CHUNK) / SR - time.monotonic()))
        await ws.send("stop")
        await asyncio.wait_for(reader, 120)
    return finals


def request(port, method, path, body=None):
    return http_json.request(port, method, path, body, timeout=120)


def file_job(port, path, cancel_after=None, tell=None):
    """Sends the file and waits for its job's end, or cancels it once it has
    transcribed for `cancel_after` seconds: (state, seconds). tell(state,
    seconds) is called once a minute meanwhile."""
    with open(path, "rb") as f:
        status, answer = request(port, "POST", "/jobs?name={}&diarize=0".format(os.path.basename(path)), f.read())
    assert status == 202, answer
    began = time.monotonic()
    transcribing = None
    told = began
    while True:
        time.sleep(1.0)
        _, state = request(port, "GET", "/jobs/" + answer["id"])
        if tell and time.monotonic() - told >= 60:
            told = time.monotonic()
            tell(state, told - began)
        if state["status"] in ("done", "error"):
            return state, time.monotonic() - began
        if state["stage"] == "Transcribing" and transcribing is None:
            transcribing = time.monotonic()
        if cancel_after is not None and transcribing and time.monotonic() - transcribing > cancel_after:
            request(port, "DELETE", "/jobs/" + answer["id"])
            state["status"] = "cancelled"
            return state, time.monotonic() - began


def run(args, folder):
    hf_home = os.path.join(folder, "huggingface")
    hub_cache(args.model, hf_home)
    scripts = os.path.dirname(os.path.abspath(speech_model.__file__))
    port = free_port_pair()
    # A temporary folder of its own, so that what its jobs leave is seen.
    scratch = os.path.join(folder, "tmp")
    os.makedirs(scratch)
    env = dict(os.environ, HF_HOME=hf_home, HF_HUB_OFFLINE="1", PYTHONUNBUFFERED="1", ALLOWED_ORIGINS="",
               GLOSSARY_FILE=os.path.join(folder, "glossary.json"), TMPDIR=scratch)
    env.pop("PYTHONPATH", None)
    log = open(os.path.join(folder, "engine.log"), "w+")
    server = subprocess.Popen([sys.executable, os.path.join(scripts, "parakeet_server.py"), "--port", str(port)],
                              cwd=scripts, env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 300
        while "file transcription API on" not in open(log.name).read():
            if server.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the engine did not start:\n" + open(log.name).read())
            time.sleep(0.2)
        memory = Memory(server.pid)
        print("cores {}; {}".format(",".join(map(str, sorted(os.sched_getaffinity(0)))), load_line()), flush=True)

        def report(step, extra=""):
            rss, peak = memory.step()
            print("{:<34} now {:6.0f} MB   peak {:6.0f} MB{}".format(step, rss, peak, extra), flush=True)

        report("loaded (start to ready)")
        finals = asyncio.run(caption(port, args.caption))
        report("captioning {} s".format(args.caption), "   {} finals; {}".format(finals, load_line()))
        for item in args.hours.split(","):
            hours, _, cancel_after = item.partition(":")
            hours = float(hours)
            path = made_file(folder, hours)
            time.sleep(2)
            report("idle before the file")

            def tell(state, seconds):
                with memory.lock:
                    highest = memory.highest
                print("  {:5.0f} s: {} {:.1%}, now {:.0f} MB, highest so far {:.0f} MB".format(
                    seconds, state["stage"], state["progress"], memory.read()["VmRSS"], highest), flush=True)

            state, seconds = file_job(port + 1, path, float(cancel_after) if cancel_after else None, tell)
            if state["status"] == "cancelled":
                report("file job {:g} h, cancelled".format(hours), "   after {:.0f} s, {:.1%} transcribed; {}".format(
                    seconds, state["progress"], load_line()))
            else:
                assert state["status"] == "done", state
                report("file job {:g} h".format(hours), "   {:.0f} s, {:.3f} s a second of audio; {}".format(
                    seconds, seconds / (hours * 3600), load_line()))
            time.sleep(5)
            report("5 s after the file job")
            finals = asyncio.run(caption(port, args.caption))
            report("captioning {} s after".format(args.caption), "   {} finals".format(finals))
        left = sorted(n for n in os.listdir(scratch) if n.startswith("parakeet-job-"))
        print("job scratch folders left: {}".format(", ".join(left) or "none"))
    finally:
        server.terminate()
        server.wait(30)
        log.close()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("model")
    parser.add_argument("--hours", default="1,3")
    parser.add_argument("--caption", type=int, default=60)
    parser.add_argument("--keep", help="a folder that keeps the made files for the next run")
    parser.add_argument("--make", action="store_true", help="only make the files, in --keep")
    args = parser.parse_args(argv)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        if args.make:
            for item in args.hours.split(","):
                print(made_file(args.keep, float(item.partition(":")[0])))
            return
    folder = tempfile.mkdtemp(prefix="file-memory-")
    try:
        if args.keep:
            for name in os.listdir(args.keep):
                os.symlink(os.path.join(os.path.abspath(args.keep), name), os.path.join(folder, name))
        run(args, folder)
        if args.keep:
            for name in os.listdir(folder):
                source = os.path.join(folder, name)
                if name.endswith((".opus", ".wav")) and not os.path.islink(source):
                    shutil.move(source, os.path.join(args.keep, name))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
