#!/usr/bin/python3
"""Fakes of the engines' test interfaces for the self-test tests.

  fake_engine_services.py jobs SCENARIO --log FILE [--port N] [--delay S]
  fake_engine_services.py asr SCENARIO --log FILE [--port N] [--delay S]

Listens on 127.0.0.1 (port 0: the system's choice) after DELAY seconds and
prints "PORT n". Every request is written to FILE as one JSON line.

jobs scenarios: done, error, error-bare, forgotten, not-json, working, refuse.
asr scenarios: finals (says its lag is 1.9 s when ready, answers three
finals after "stop"), close (closes
before "done"), silent (never says "ready").
"""

import argparse
import asyncio
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

LOG_LOCK = threading.Lock()


def log(path, entry):
    with LOG_LOCK:
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")


DONE_RESULT = {
    "duration": 3.1,
    "lines": [
        {"speaker": "1", "text": "Hello. This is", "start": 0.1, "end": 1.0},
        {"speaker": "2", "text": "a test", "start": 1.1, "end": 1.5},
        {"speaker": 3, "text": 5, "start": 1.6, "end": 1.7},
        {"speaker": "1", "text": "of the speech engine.", "start": 1.8, "end": 3.0},
        {"text": None},
    ],
    "speakers": ["1", "2"],
}


def jobs_handler(scenario, log_path):
    class Handler(BaseHTTPRequestHandler):
        polls = 0

        def log_message(self, *args):
            pass

        def answer(self, status, body):
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            url = urlsplit(self.path)
            log(log_path, {"method": "POST", "path": url.path, "query": url.query,
                           "length": length, "head": body[:44].hex(),
                           "expect": self.headers.get("Expect")})
            if scenario == "refuse":
                self.answer(400, {"error": "Send the audio file as the request body"})
            else:
                self.answer(202, {"id": "0123456789ab"})

        def do_GET(self):
            log(log_path, {"method": "GET", "path": self.path})
            Handler.polls += 1
            if scenario == "done":
                if Handler.polls < 2:
                    self.answer(200, {"id": "0123456789ab", "status": "working"})
                else:
                    self.answer(200, {"id": "0123456789ab", "status": "done", "result": DONE_RESULT})
            elif scenario == "error":
                self.answer(200, {"status": "error", "error": "Could not read that audio file: bad"})
            elif scenario == "error-bare":
                self.answer(200, {"status": "error"})
            elif scenario == "forgotten":
                self.answer(404, {"error": "No such job"})
            elif scenario == "not-json":
                self.answer(200, b"<html>busy</html>")
            else:
                self.answer(200, {"status": "working"})

        def do_DELETE(self):
            log(log_path, {"method": "DELETE", "path": self.path})
            self.answer(200, {"ok": True})

    return Handler


def serve_jobs(args):
    server = ThreadingHTTPServer(("127.0.0.1", args.port), jobs_handler(args.scenario, args.log))
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


async def serve_asr(args):
    import websockets

    async def handler(ws, path="/"):
        path = getattr(ws, "path", path)
        start = time.monotonic()
        entry = {"path": path, "chunks": [], "times": [], "before_ready": 0, "stop": False}
        # Audio sent before "ready" would be counted here.
        try:
            early = await asyncio.wait_for(ws.recv(), 0.3)
            entry["before_ready"] += 1 if early is not None else 0
        except asyncio.TimeoutError:
            pass
        if args.scenario == "silent":
            await asyncio.sleep(3600)
            return
        await ws.send(json.dumps({"type": "ready", "lag": 1.9} if args.scenario == "finals" else {"type": "ready"}))
        async for message in ws:
            if isinstance(message, bytes):
                entry["chunks"].append(len(message))
                entry["times"].append(time.monotonic() - start)
                entry.setdefault("zero", []).append(message.count(0) == len(message))
                if args.scenario == "close" and len(entry["chunks"]) == 3:
                    log(args.log, entry)
                    await ws.close()
                    return
                continue
            if message.strip() == "stop":
                entry["stop"] = True
                break
        log(args.log, entry)
        await ws.send(json.dumps({"type": "interim", "text": "ignored", "speaker": "9"}))
        await ws.send(json.dumps({"type": "final", "text": " Hello this is ", "speaker": 1}))
        await ws.send("not json")
        await ws.send(json.dumps({"type": "final", "text": "a test", "speaker": "A"}))
        await ws.send(json.dumps({"type": "final", "text": "of everything", "speaker": None}))
        await ws.send(json.dumps({"type": "final", "speaker": "1"}))
        await ws.send(json.dumps({"type": "done"}))
        try:
            await ws.recv()
        except Exception:
            pass

    async with websockets.serve(handler, "127.0.0.1", args.port) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print("PORT %d" % port, flush=True)
        await asyncio.Future()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["jobs", "asr"])
    parser.add_argument("scenario")
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--delay", type=float, default=0)
    args = parser.parse_args()
    time.sleep(args.delay)
    if args.kind == "jobs":
        serve_jobs(args)
    else:
        asyncio.run(serve_asr(args))


if __name__ == "__main__":
    sys.exit(main())
