"""Company glossary lookups for the speech engine's ports.

Runs as joined by join_scripts.py (its "# @shared" lines written in), as
the build embeds it.

The glossary is one JSON object in a file the user edits by hand: each key is
a term, its value says what the term means (a text, a list of meanings, an
object with "senses", or a complete answer with "entries"). It is read again
whenever the file's modification time changes; after a bad edit the last good
terms keep answering and the error is reported alongside them.

Imported by parakeet_server.py (port 8765, through the WebSocket server's
request hook) and file_api.py (port 8766). Also runs on its own:

    python3 glossary_service.py [--host H] [--port P] [--file F] [--cert C --key K]

Web pages may only use these ports when their origin is listed in the
ALLOWED_ORIGINS environment variable (comma-separated, as the application
hands it over); requests without an Origin header come from local programs
and are served.
"""

import json
import os
import sys
import threading
import urllib.parse

TOP_LEVEL_REASON = 'the top level must be an object: {"TERM": ...}'


def send_answer(handler, status, headers, body, with_body=True):
    """Writes a whole answer on an http.server handler; the length is always
    the body's own, whatever the headers said."""
    handler.send_response(status)
    for name, value in headers:
        if name.lower() != "content-length":
            handler.send_header(name, value)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    if with_body and body:
        handler.wfile.write(body)


def default_path():
    given = os.environ.get("GLOSSARY_FILE")
    if given:
        return given
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "glossary.json")


# --- origins ---------------------------------------------------------------


# @shared origins.py


def refusal_headers_and_body():
    body = json.dumps({"error": ORIGIN_REFUSED}).encode("utf-8")
    return 403, [("Content-Type", "application/json"), ("Content-Length", str(len(body)))], body


# --- the glossary ----------------------------------------------------------


class Glossary:
    def __init__(self, path=None):
        self.path = path or default_path()
        self.mtime = None
        self.terms = {}
        self.error = None
        self._lock = threading.Lock()

    def _refresh(self):
        try:
            mtime = os.stat(self.path).st_mtime_ns
        except OSError as e:
            self.terms = {}
            self.mtime = None
            self.error = "The glossary file {} could not be read: {}".format(self.path, e.strerror or e)
            return
        if self.mtime is not None and self.mtime == mtime:
            return
        name = os.path.basename(self.path) or "glossary.json"
        try:
            with open(self.path, "r", encoding="utf-8") as f:
                data = json.load(f)
            if not isinstance(data, dict):
                raise ValueError(TOP_LEVEL_REASON)
        except (OSError, ValueError) as e:
            self.error = "The glossary file {} is not valid JSON: {}".format(name, e)
        else:
            terms = {}
            for key, value in data.items():
                if key.startswith("_"):
                    continue
                index = key.strip().lower()
                if index:
                    terms[index] = value
            self.terms = terms
            self.error = None
        self.mtime = mtime

    def snapshot(self):
        """(terms, error) after refreshing; terms is the index's own dict."""
        with self._lock:
            self._refresh()
            return self.terms, self.error

    def term_list(self):
        terms, error = self.snapshot()
        return sorted(terms), error

    def lookup(self, term):
        """(status, answer object) for a term already trimmed."""
        with self._lock:
            self._refresh()
            key = term.lower()
            found = key in self.terms
            if not found and key.endswith("s") and key[:-1] in self.terms:
                key, found = key[:-1], True
            value = self.terms.get(key) if found else None
            error = self.error
        if not found:
            if error:
                return 500, {"title": "The glossary file has a problem", "message": error}
            return 404, {"title": "No Definitions Found", "message": "The glossary has nothing for {}".format(term)}
        return 200, build_answer(term, value)


def build_answer(term, value):
    if isinstance(value, dict) and isinstance(value.get("entries"), list):
        answer = {"word": term}
        answer.update(value)
        return answer
    obj = value if isinstance(value, dict) else None
    if obj is not None:
        raw = obj["senses"] if isinstance(obj.get("senses"), list) else [obj]
    elif isinstance(value, str):
        raw = [value]
    elif isinstance(value, list):
        raw = value
    else:
        raw = []
    part = obj.get("partOfSpeech") if obj is not None else None
    if not isinstance(part, str) or not part:
        part = "abbreviation"
    senses = []
    for item in raw:
        if isinstance(item, str):
            sense = {"definition": item}
        elif isinstance(item, dict):
            sense = dict(item)
            if "definition" not in sense and "text" in sense:
                sense["definition"] = sense.pop("text")
        else:
            continue
        if sense.get("definition"):
            senses.append(sense)
    answer = {"word": term, "entries": [{"partOfSpeech": part, "senses": senses}] if senses else []}
    if obj is not None and obj.get("source"):
        answer["source"] = obj["source"]
    return answer


# --- HTTP ------------------------------------------------------------------


def _headers(origin):
    return [
        ("Access-Control-Allow-Origin", cors_origin(origin)),
        ("Vary", "Origin"),
        ("Access-Control-Allow-Methods", "GET, OPTIONS"),
        ("Access-Control-Allow-Headers", "Accept, Content-Type"),
        ("Access-Control-Allow-Private-Network", "true"),
        ("Access-Control-Max-Age", "600"),
    ]


def is_glossary_path(target):
    path = urllib.parse.unquote(target.split("?", 1)[0])
    return path == "/abbr" or path.startswith("/abbr/")


def handle_http(glossary, method, target, origin=None, allowed=None):
    """None when the target is not a glossary address, else (status, headers, body).
    `origin` is the request's Origin header (None when absent); `allowed`
    defaults to ALLOWED_ORIGINS."""
    path = urllib.parse.unquote(target.split("?", 1)[0])
    if path != "/abbr" and not path.startswith("/abbr/"):
        return None
    if origin is not None and not origin_allowed(origin, allowed_origins() if allowed is None else allowed):
        return refusal_headers_and_body()
    headers = _headers(origin)
    if method == "OPTIONS":
        return 204, headers, b""
    if method not in ("GET", "HEAD"):
        return 405, headers, b""
    term = path[len("/abbr/"):].strip() if path.startswith("/abbr/") else ""
    if not term:
        terms, error = glossary.term_list()
        status, answer = 200, {"terms": terms, "error": error}
    else:
        status, answer = glossary.lookup(term)
    body = json.dumps(answer, ensure_ascii=False).encode("utf-8")
    headers.append(("Content-Type", "application/json; charset=utf-8"))
    return status, headers, body


def websocket_hook(glossary):
    """The WebSocket server's request hook: glossary addresses are answered as
    plain HTTP, web pages that are not allowed are refused, everything else
    goes on to the upgrade. The hook takes the request's path and a function
    that gives one of its headers (None when absent)."""
    allowed = allowed_origins()

    def hook(path, get_header):
        origin = get_header("Origin")
        if origin is not None and not origin_allowed(origin, allowed):
            return refusal_headers_and_body()
        answer = handle_http(glossary, "GET", path, origin, allowed)
        if answer is None:
            return None
        status, headers, body = answer
        return status, headers + [("Content-Length", str(len(body)))], body

    return hook


def _run(argv):
    import argparse
    import ssl
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    parser = argparse.ArgumentParser(description="Serve the company glossary over HTTP.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8767)
    parser.add_argument("--file", default=None)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args(argv)
    glossary = Glossary(args.file or default_path())
    allowed = allowed_origins()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _answer(self, with_body):
            origin = self.headers.get("Origin")
            answer = handle_http(glossary, self.command, self.path, origin, allowed)
            if answer is None:
                if origin is not None and not origin_allowed(origin, allowed):
                    answer = refusal_headers_and_body()
                else:
                    body = json.dumps({"title": "Not found", "message": "Ask /abbr/{keywords}"}).encode("utf-8")
                    answer = 404, _headers(origin) + [("Content-Type", "application/json; charset=utf-8")], body
            status, headers, body = answer
            send_answer(self, status, headers, body, with_body)

        def do_GET(self):
            self._answer(True)

        def do_HEAD(self):
            self._answer(False)

        def do_OPTIONS(self):
            self._answer(True)

        def do_POST(self):
            self._answer(True)

        def log_message(self, fmt, *a):
            sys.stderr.write("glossary: " + (fmt % a) + "\n")

    terms, error = glossary.term_list()
    print("Glossary: {} terms from {}".format(len(terms), glossary.path), flush=True)
    if error:
        print("Warning: " + error, flush=True)
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    scheme = "http"
    if args.cert and args.key:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    print("Serving {}://{}:{}/abbr/{{keywords}}".format(scheme, args.host, server.server_address[1]), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    _run(sys.argv[1:])
