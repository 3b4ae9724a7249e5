# Routing of the engine services' HTTP requests: a table of (method, path
# pattern, function) read top to bottom, and the request body helpers the
# routes share. Written into each script that serves /jobs (join_scripts.py).

import re

JOB_PATH = re.compile(r"^/jobs/([0-9a-f]+)$")
PARTIAL_PATH = re.compile(r"^/jobs/([0-9a-f]+)/partial$")
CANCEL_PATH = re.compile(r"^/jobs/([0-9a-f]+)/cancel$")
JOBS_PATH = re.compile(r"^/jobs$")
HEALTH_PATH = re.compile(r"^/health$")
ANY_PATH = re.compile(r"")


def dispatch(request, routes, path):
    """Calls route(request, match) for the first row of `routes` whose method
    is the request's and whose pattern matches `path`; False when none does."""
    for method, pattern, route in routes:
        if method != request.command:
            continue
        match = pattern.match(path)
        if match:
            route(request, match)
            return True
    return False


def body_length(request):
    """The request's Content-Length; 0 when it has none or it is not a number."""
    try:
        return int(request.headers.get("Content-Length", ""))
    except ValueError:
        return 0


def skip_body(request, limit):
    """Reads and drops a body of up to `limit` bytes; a longer one closes the
    connection instead, so its bytes are never taken for the next request."""
    length = body_length(request)
    if 0 < length <= limit:
        request.rfile.read(length)
    elif length:
        request.close_connection = True
