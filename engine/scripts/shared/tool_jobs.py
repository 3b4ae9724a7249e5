# The job table, its one worker and the tool runs of the whole-file services
# that run outside programs (phonon_server.py, vibevoice_server.py). Not run
# on its own: join_scripts.py writes it into each of them after the parts
# named on the next line.
# @after origins.py routes.py jobs.py job_work.py

import json
import math
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from http.server import ThreadingHTTPServer

JOB_KEEP_SECONDS = 3600
MAX_LINE_WORDS = 60
DECODE_LIMIT = 1800
TICK_SECONDS = 1.0
STOP_GRACE = 2.0
SENTENCE_SPLIT = re.compile(r"(?<=[.!?])\s+")
READ_FAILED = "Could not read that audio file ({}). Installing ffmpeg (sudo apt install ffmpeg) lets it read more kinds."

# Wall-clock time of job creation, for expiry; tests move it.
clock = time.time


def log(message):
    print(time.strftime("%H:%M:%S") + " " + message, flush=True)


def parse_command_line(argv, port, model, usage):
    """(port, model, warm) from --port, --model and --warm; exits with the
    usage line on anything else."""
    warm = False
    i = 0
    try:
        while i < len(argv):
            if argv[i] == "--port" and i + 1 < len(argv):
                port, i = int(argv[i + 1]), i + 2
            elif argv[i] == "--model" and i + 1 < len(argv):
                model, i = argv[i + 1], i + 2
            elif argv[i] == "--warm":
                warm, i = True, i + 1
            else:
                raise ValueError(argv[i])
    except ValueError:
        print(usage, file=sys.stderr, flush=True)
        sys.exit(2)
    return port, model, warm


def find_ffmpeg():
    found = shutil.which("ffmpeg")
    if found:
        return found
    for path in ("/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg"):
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def parse_hotwords(text, limit):
    """Names and terms from the query: a JSON list (or one JSON value), else
    text split at commas; trimmed, without empty, overlong or repeated items."""
    if not text:
        return []
    try:
        value = json.loads(text)
    except ValueError:
        items = text.split(",")
    else:
        items = value if isinstance(value, list) else [value]
    words = []
    for item in items:
        if item is None:
            continue
        word = str(item).strip()
        if word and len(word) <= 100 and word not in words:
            words.append(word)
    return words[:limit]


def as_number(value):
    """A finite number from a number or numeric text; None for anything else."""
    if isinstance(value, bool):
        return None
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return number if math.isfinite(number) else None


def segment_lines(text, start, end):
    """[(text, start, end)] of one segment: itself when it has at most
    MAX_LINE_WORDS words, else its sentences packed into parts of at most that
    many words, sharing the time span by their lengths in characters."""
    if len(text.split()) <= MAX_LINE_WORDS:
        return [(text, start, end)]
    parts, current, count = [], [], 0
    for sentence in SENTENCE_SPLIT.split(text):
        words = len(sentence.split())
        if current and count + words > MAX_LINE_WORDS:
            parts.append(" ".join(current))
            current, count = [], 0
        current.append(sentence)
        count += words
    parts.append(" ".join(current))
    total = sum(len(part) for part in parts)
    lines, at = [], start
    for i, part in enumerate(parts):
        stop = end if i == len(parts) - 1 else at + (end - start) * len(part) / total
        lines.append((part, at, stop))
        at = stop
    return lines


def last_line(output):
    lines = [line.strip() for line in output.decode("utf-8", "replace").splitlines() if line.strip()]
    return lines[-1] if lines else ""


class ToolTimeout(Exception):
    """A tool ran past its time limit; the text is the elapsed seconds."""


def stop_tool(proc):
    """SIGTERM to the tool's whole process group, SIGKILL STOP_GRACE seconds
    later; returns at once, from any thread."""
    if getattr(proc, "stop_sent", False):
        return
    proc.stop_sent = True
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except OSError:
        return

    def kill():
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass

    timer = threading.Timer(STOP_GRACE, kill)
    timer.daemon = True
    timer.start()


def run_tool(job, argv, limit=None, tick=None):
    """(exit code, output, error output) of a tool run for a job in a process
    group of its own, so that a cancel (JobTable.cancel) or the time limit
    stops whatever it started too. tick(seconds) is called after every second
    without an end; past `limit` seconds it raises ToolTimeout."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    job.proc = proc
    try:
        if job.cancelled:
            stop_tool(proc)
        began = time.monotonic()
        while True:
            try:
                out, err = proc.communicate(timeout=TICK_SECONDS)
                return proc.returncode, out, err
            except subprocess.TimeoutExpired:
                pass
            elapsed = time.monotonic() - began
            if job.cancelled:
                stop_tool(proc)
                continue
            if tick is not None:
                tick(elapsed)
            if limit is not None and elapsed > limit:
                stop_tool(proc)
                proc.communicate()
                raise ToolTimeout("{} seconds".format(int(elapsed)))
    finally:
        job.proc = None


def convert_audio(job, wav, rate, tick=None, afconvert_reason="unknown format"):
    """Decodes the job's upload into a mono 16-bit WAVE file at `rate`, with
    ffmpeg or else afconvert, under the decoding time limit. None once `wav`
    is written, else the reason it could not be; Cancelled when the job was
    cancelled meanwhile."""
    ffmpeg = find_ffmpeg()
    if ffmpeg:
        argv = [ffmpeg, "-y", "-v", "error", "-i", job.path, "-vn", "-ac", "1", "-ar", str(rate),
                "-c:a", "pcm_s16le", wav]
        reason = "unknown format"
    else:
        argv = ["afconvert", "-f", "WAVE", "-d", "LEI16@{}".format(rate), "-c", "1", job.path, wav]
        reason = afconvert_reason
    try:
        code, _, err = run_tool(job, argv, DECODE_LIMIT, tick)
    except OSError:
        code, err = None, b""
    check(job)
    if code == 0 and os.path.exists(wav):
        return None
    return last_line(err) or reason


def raise_progress(job, value):
    """Progress never goes down."""
    job.progress = max(job.progress, min(1.0, value))


class Job:
    def __init__(self, job_id, folder, path, name, hotwords):
        self.id = job_id
        self.dir = folder
        self.path = path
        self.name = name
        self.hotwords = hotwords
        self.status = "queued"
        self.stage = "Waiting"
        self.progress = 0.0
        self.result = None
        self.error = None
        self.cancelled = False
        self.proc = None
        self.created = clock()

    def public(self):
        out = {"id": self.id, "status": self.status, "stage": self.stage,
               "progress": 1.0 if self.status == "done" else round(self.progress, 3), "has_partial": False}
        if self.status == "done":
            out["result"] = self.result
        if self.status == "error":
            out["error"] = self.error
        return out


class JobTable:
    """The jobs by id and the queue of the one worker. Single look-ups and
    removals are atomic dictionary operations; registering and expiring take
    the lock."""

    def __init__(self):
        self.jobs = {}
        self.lock = threading.Lock()
        self.queue = queue.Queue()

    def add(self, job):
        now = clock()
        with self.lock:
            # A job still queued or working never expires, however old.
            for old in [j for j in self.jobs.values()
                        if j.status in ("done", "error") and now - j.created > JOB_KEEP_SECONDS]:
                del self.jobs[old.id]
                shutil.rmtree(old.dir, ignore_errors=True)
            self.jobs[job.id] = job
        self.queue.put(job)

    def get(self, job_id):
        return self.jobs.get(job_id)

    def cancel(self, job_id):
        job = self.jobs.pop(job_id, None)
        if job is None:
            return
        job.cancelled = True
        proc = job.proc
        if proc is not None:
            stop_tool(proc)
        # A working job removes its folder itself once it notices.
        if job.status != "working":
            shutil.rmtree(job.dir, ignore_errors=True)

    def busy(self):
        return any(job.status in ("queued", "working") for job in list(self.jobs.values()))


def run_job(job, work):
    """Runs work(job) on the worker thread and records how it ended."""
    try:
        work(job)
    except Cancelled:
        pass
    except Exception as e:
        if not job.cancelled:
            job.error = str(e) or type(e).__name__
            job.status = "error"
            log("file job {} failed: {}".format(job.id, job.error))
    finally:
        remove_job_files(job)


class JobService:
    """The /jobs handler's service over a job table: health() for the /health
    answer, the start of each job's scratch folder name, the most names and
    terms a job takes, and the origins that may use it. These services have
    no partial result."""

    def __init__(self, table, health, prefix, max_hotwords, allowed):
        self.table = table
        self.health = health
        self.prefix = prefix
        self.max_hotwords = max_hotwords
        self.allowed = allowed

    def get(self, job_id):
        return self.table.get(job_id)

    def cancel(self, job_id):
        self.table.cancel(job_id)

    def partial(self, job):
        return None

    def start_job(self, job_id, folder, path, name, query, length):
        hotwords = parse_hotwords(query.get("hotwords", [""])[0], self.max_hotwords)
        self.table.add(Job(job_id, folder, path, name, hotwords))
        log("file job {} started: {:.1f} MB, {} names and terms".format(job_id, length / 1e6, len(hotwords)))


def make_handler(table, health, prefix, max_hotwords):
    """The HTTP handler class of a service's /jobs protocol; health() gives
    the /health answer and `prefix` starts the name of each job's scratch
    folder."""
    service = JobService(table, health, prefix, max_hotwords, allowed_origins())
    return type("Handler", (JobRequest,), {"service": service})


def serve(port, handler):
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    return server
