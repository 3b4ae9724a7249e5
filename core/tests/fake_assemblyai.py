"""A stand-in for AssemblyAI's token and transcript endpoints, for tests.

Prints "PORT <n>" once it listens on 127.0.0.1. Control routes:
  POST /_script  {"status": 200, "body": "...", "hold": false} sets the answer
                 every later call gets; a held answer waits for /_release;
  POST /_release lets the held calls have their answers;
  GET  /_log     the calls received since the last /_log, then forgets them.
Every other request is recorded and answered with the script.
"""

import argparse
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
script = {"status": 200, "body": '{"token": "fake-token"}', "hold": False}
calls = []
released = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def scripted(self):
        body = self.read_body()
        with lock:
            calls.append({
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })
            current = dict(script)
        if current["hold"]:
            released.wait()
        try:
            self.reply(current["status"], current["body"])
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_GET(self):
        if self.path == "/_log":
            with lock:
                taken = list(calls)
                calls.clear()
            return self.reply(200, json.dumps(taken))
        self.scripted()

    def do_POST(self):
        if self.path == "/_script":
            update = json.loads(self.read_body())
            with lock:
                script.update(update)
                if script["hold"]:
                    released.clear()
            return self.reply(200, "{}")
        if self.path == "/_release":
            released.set()
            return self.reply(200, "{}")
        self.scripted()

    def do_DELETE(self):
        self.scripted()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
