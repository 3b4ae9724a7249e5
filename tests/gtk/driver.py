"""The gtk_shell_driver program as a Python object: requests in, answers and
events out, one JSON object per line."""

import collections
import json
import os
import queue
import subprocess
import sys
import threading
import time

DRIVER = os.environ.get("HARLOWMERE_GTK_DRIVER", "build/tests/gtk/gtk_shell_driver")


class Driver:
    def __init__(self, env=None):
        self.proc = subprocess.Popen([DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        self.events = []
        # Drained all along: a full stderr pipe would stall the driver's main loop.
        self.log = collections.deque(maxlen=200)
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_log, daemon=True).start()
        self.expect(lambda m: m.get("ready"), "the driver to start")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def _read_log(self):
        for line in self.proc.stderr:
            self.log.append(line.rstrip("\n"))
            sys.stderr.write(line)

    def log_tail(self, count=30):
        return "\n".join(list(self.log)[-count:])

    def expect(self, predicate, what, timeout=30):
        """The first message (seen before or arriving now) that matches."""
        for message in self.events:
            if predicate(message):
                self.events.remove(message)
                return message
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {what}; seen {self.events}")
            try:
                message = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if predicate(message):
                return message
            self.events.append(message)

    def request(self, body):
        self.proc.stdin.write(json.dumps(body) + "\n")
        self.proc.stdin.flush()
        return self.expect(lambda m: "ok" in m or "error" in m, f"the answer to {body}")

    def clear(self):
        while not self.lines.empty():
            self.events.append(self.lines.get())
        self.events.clear()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write('{"quit": true}\n')
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def call_from(window, key):
    return lambda m: "call" in m and m["call"]["window"] == window and key in m["call"]["args"]
