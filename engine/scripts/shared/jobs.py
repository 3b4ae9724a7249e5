# The /jobs protocol every whole-file service speaks (file_api.py,
# phonon_server.py, vibevoice_server.py): the upload, the job routes and the
# request handler they run on. Not run on its own: join_scripts.py writes it
# into each of them after the parts named on the next line.
# @after origins.py routes.py
#
# A handler class gets its `service`, which has:
#   prefix, allowed     the start of each job's scratch folder name; the
#                       origins that may use the service
#   get(id)             the job or None; a job answers public()
#   cancel(id)          forgets the job and stops it
#   partial(job)        the answer before the speakers are known, or None
#   health()            the /health answer
#   start_job(id, folder, path, name, query, length)
#                       makes, registers and queues the job of an upload

import json
import os
import re
import shutil
import tempfile
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler

NO_BODY = "Send the audio file as the request body"
MAX_UPLOAD = 4 * 1024 ** 3
PIECE = 1024 * 1024
_EXTENSION = re.compile(r"^\.[A-Za-z0-9]{1,7}$")


def upload_extension(name):
    """The stored upload's extension (the decoders go by it): the name's own,
    cut to 8 characters with the dot, when only letters and digits remain,
    else ".bin". The name comes from a web page."""
    ext = os.path.splitext(name)[1][:8]
    return ext if _EXTENSION.match(ext) else ".bin"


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
    job = request.service.get(match.group(1))
    partial = None if job is None else request.service.partial(job)
    if job is None:
        request.json(404, {"error": "No such job"})
    elif partial is None:
        request.json(404, {"error": "Not ready"})
    else:
        request.json(200, partial)


def answer_job(request, match):
    job = request.service.get(match.group(1))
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
    request.service.cancel(match.group(1))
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
    job_id = uuid.uuid4().hex[:12]
    service.start_job(job_id, folder, path, name, query, length)
    request.json(202, {"id": job_id})


JOB_ROUTES = (
    ("GET", HEALTH_PATH, answer_health),
    ("GET", PARTIAL_PATH, answer_partial),
    ("GET", JOB_PATH, answer_job),
    ("GET", ANY_PATH, answer_no_such_job),
    ("HEAD", ANY_PATH, answer_no_such_job),
    ("POST", CANCEL_PATH, cancel_job),
    ("POST", JOBS_PATH, upload_job),
    ("POST", ANY_PATH, answer_not_found),
    ("DELETE", JOB_PATH, cancel_job),
    ("DELETE", ANY_PATH, answer_not_found),
    ("OPTIONS", ANY_PATH, answer_preflight),
)


class JobRequest(BaseHTTPRequestHandler):
    """One request of the /jobs protocol, answered by its row of JOB_ROUTES."""

    protocol_version = "HTTP/1.1"
    service = None

    def log_message(self, fmt, *args):
        pass

    def send(self, status, headers, body):
        """A whole answer; the length is always the body's own, and an answer
        to HEAD leaves the body out."""
        self.send_response(status)
        for name, value in headers:
            if name.lower() != "content-length":
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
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

    do_GET = do_HEAD = do_POST = do_DELETE = do_OPTIONS = serve_route
