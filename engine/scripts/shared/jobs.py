# The /jobs protocol, its job table and worker, and the tool runs of the
# whole-file services (phonon_server.py, vibevoice_server.py). Written into each
# of them (join_scripts.py) after shared/origins.py and shared/routes.py.

import json
import math
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NO_BODY = "Send the audio file as the request body"
JOB_KEEP_SECONDS = 3600
MAX_UPLOAD = 4 * 1024 ** 3
MAX_LINE_WORDS = 60
PIECE = 1024 * 1024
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


class Cancelled(Exception):
    pass


class JobError(Exception):
    pass


class ToolTimeout(Exception):
    """A tool ran past its time limit; the text is the elapsed seconds."""


def check(job):
    if job.cancelled:
        raise Cancelled()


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
        for path in (job.path, os.path.join(job.dir, "audio.wav")):
            try:
                os.remove(path)
            except OSError:
                pass
        if job.cancelled:
            shutil.rmtree(job.dir, ignore_errors=True)


_EXTENSION = re.compile(r"^\.[A-Za-z0-9]{1,7}$")


def upload_extension(name):
    # Only letters and digits reach the file name: the name comes from a web page.
    ext = os.path.splitext(name)[1][:8]
    return ext if _EXTENSION.match(ext) else ".bin"


class JobService:
    """What a service's requests need: its job table, health() for the /health
    answer, the start of each job's scratch folder name, the most names and
    terms a job takes, and the origins that may use it."""

    def __init__(self, table, health, prefix, max_hotwords, allowed):
        self.table = table
        self.health = health
        self.prefix = prefix
        self.max_hotwords = max_hotwords
        self.allowed = allowed


def answer_preflight(request, match):
    skip_body(request, PIECE)
    request.send(204, request.cors() + [
        ("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS"),
        ("Access-Control-Allow-Headers", "Content-Type"),
        ("Access-Control-Max-Age", "600"),
    ], b"")


def answer_health(request, match):
    request.json(200, request.service.health())


def answer_partial(request, match):
    # These services have no partial result: only whether the job exists differs.
    known = request.service.table.get(match.group(1)) is not None
    request.json(404, {"error": "Not ready" if known else "No such job"})


def answer_job(request, match):
    job = request.service.table.get(match.group(1))
    if job is None:
        request.json(404, {"error": "No such job"})
    else:
        request.json(200, job.public())


def answer_no_such_job(request, match):
    request.json(404, {"error": "No such job"})


def answer_not_found(request, match):
    skip_body(request, PIECE)
    request.json(404, {"error": "Not found"})


def cancel_job(request, match):
    skip_body(request, PIECE)
    request.service.table.cancel(match.group(1))
    request.json(200, {"ok": True})


def upload_job(request, match):
    service = request.service
    length = body_length(request)
    if length < 1 or length > MAX_UPLOAD:
        request.close_connection = True
        request.json(400, {"error": NO_BODY})
        return
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(request.path).query, keep_blank_values=True)
    name = (query.get("name", [""])[0] or "audio")[:120]
    hotwords = parse_hotwords(query.get("hotwords", [""])[0], service.max_hotwords)
    folder = tempfile.mkdtemp(prefix=service.prefix)
    path = os.path.join(folder, "upload" + upload_extension(name))
    left = length
    try:
        with open(path, "wb") as f:
            while left > 0:
                piece = request.rfile.read(min(PIECE, left))
                if not piece:
                    break
                f.write(piece)
                left -= len(piece)
    except OSError:
        left = -1
    if left != 0:
        # A cut-short file would only hold the worker for nothing.
        shutil.rmtree(folder, ignore_errors=True)
        request.close_connection = True
        if left > 0:
            request.json(400, {"error": NO_BODY})
        return
    job = Job(uuid.uuid4().hex[:12], folder, path, name, hotwords)
    service.table.add(job)
    log("file job {} started: {:.1f} MB, {} names and terms".format(job.id, length / 1e6, len(hotwords)))
    request.json(202, {"id": job.id})


JOB_ROUTES = (
    ("GET", HEALTH_PATH, answer_health),
    ("GET", PARTIAL_PATH, answer_partial),
    ("GET", JOB_PATH, answer_job),
    ("GET", ANY_PATH, answer_no_such_job),
    ("POST", CANCEL_PATH, cancel_job),
    ("POST", JOBS_PATH, upload_job),
    ("POST", ANY_PATH, answer_not_found),
    ("DELETE", JOB_PATH, cancel_job),
    ("DELETE", ANY_PATH, answer_not_found),
    ("OPTIONS", ANY_PATH, answer_preflight),
)


class JobRequest(BaseHTTPRequestHandler):
    """One request of the /jobs protocol, answered by its row of JOB_ROUTES;
    make_handler gives the class its `service`."""

    protocol_version = "HTTP/1.1"
    service = None

    def log_message(self, fmt, *args):
        pass

    def send(self, status, headers, body):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def admit(self):
        """Whether the request may be served; a page whose origin is not
        allowed gets 403 without CORS headers."""
        self.origin = self.headers.get("Origin")
        if self.origin is None or origin_allowed(self.origin, self.service.allowed):
            return True
        self.close_connection = True
        self.send(403, [("Content-Type", "application/json")], json.dumps({"error": ORIGIN_REFUSED}).encode("utf-8"))
        return False

    def cors(self):
        return [("Access-Control-Allow-Origin", cors_origin(self.origin)), ("Vary", "Origin"),
                ("Access-Control-Allow-Private-Network", "true")]

    def json(self, status, obj):
        body = json.dumps(obj, sort_keys=True).encode("utf-8")
        self.send(status, [("Content-Type", "application/json")] + self.cors(), body)

    def serve_route(self):
        if self.admit():
            dispatch(self, JOB_ROUTES, urllib.parse.urlsplit(self.path).path)

    do_GET = do_POST = do_DELETE = do_OPTIONS = serve_route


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
