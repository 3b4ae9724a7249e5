"""The Phonon and VibeVoice services as children, with their fakes."""

import http.client
import io
import json
import os
import queue
import re
import socket
import subprocess
import threading
import time
import wave

import numpy as np

from joined import PHONON, VIBEVOICE

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "fakes")
TOOLS = os.path.join(HERE, "fake_tools")
LAUNCHER = os.path.join(HERE, "launch_service.py")
PYTHON = "/usr/bin/python3"
ALLOWED = "https://allowed.example, http://localhost:*"
LISTENING = re.compile(r"listening on http://127\.0\.0\.1:(\d+)")


def make_venv(root):
    """A real virtual environment whose bin holds the fake fermion."""
    subprocess.run([PYTHON, "-m", "venv", "--without-pip", root], check=True)
    write_tool(os.path.join(root, "bin", "fermion"), "fake_fermion.py")
    return root


def write_tool(path, script):
    """An executable at `path` that runs one of the fake tools."""
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec {} {} "$@"\n'.format(PYTHON, os.path.join(TOOLS, script)))
    os.chmod(path, 0o755)
    return path


def tone(seconds, rate=16000):
    """A WAV file of a steady tone, as bytes."""
    t = np.arange(int(seconds * rate)) / rate
    samples = (0.3 * 32767 * np.sin(2 * np.pi * 440 * t)).astype("<i2")
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())
    return out.getvalue()


def alive(pid):
    """Whether a process runs (a zombie counts as gone)."""
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def eventually(predicate, timeout=10.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Phonon:
    name = "phonon"
    script = os.path.join(PHONON, "phonon_server.py")
    prefix = "phonon-job-"

    @staticmethod
    def answer(service, **script):
        """What the fake fermion does on its next runs."""
        with open(service.file("fermion.json"), "w") as f:
            json.dump(script, f)

    @classmethod
    def normal(cls, service):
        cls.answer(service)

    @classmethod
    def slow(cls, service, seconds):
        cls.answer(service, sleep=seconds)

    @staticmethod
    def env(service):
        return {"FAKE_FERMION_SCRIPT": service.file("fermion.json"), "FAKE_FERMION_LOG": service.file("fermion.log"),
                "FERMION_CACHE_DIR": service.file("models")}


SEGMENTS = '[{"Start": 0.0, "End": 0.5, "Speaker": 0, "Content": "Hello there."}]'


class VibeVoice:
    name = "vibevoice"
    script = os.path.join(VIBEVOICE, "vibevoice_server.py")
    prefix = "vibevoice-job-"

    @staticmethod
    def answer(service, answers=(SEGMENTS,), **script):
        """What the fake model writes next (one answer per piece) and how."""
        script["answers"] = list(answers)
        with open(service.file("mlx.json"), "w") as f:
            json.dump(script, f)

    @classmethod
    def normal(cls, service):
        cls.answer(service)

    @classmethod
    def slow(cls, service, seconds):
        cls.answer(service, delay=seconds / len(SEGMENTS))

    @staticmethod
    def env(service):
        return {"FAKE_MLX_SCRIPT": service.file("mlx.json"), "FAKE_MLX_LOG": service.file("mlx.log")}


KINDS = {"phonon": Phonon, "vibevoice": VibeVoice}


class Service:
    """One service as a child on a port of its own choosing, with its own
    temporary folder (also its TMPDIR, where the job folders go)."""

    def __init__(self, kind, folder, python=PYTHON, env=None, sets=None, clock=None, args=()):
        self.kind = kind
        self.folder = folder
        self.tmp = self.file("tmp")
        os.makedirs(self.tmp, exist_ok=True)
        self.lines = queue.Queue()
        self.log = []
        child_env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_")}
        child_env.update(PYTHONPATH=FAKES, PYTHONUNBUFFERED="1", TMPDIR=self.tmp, ALLOWED_ORIGINS=ALLOWED)
        child_env.update(kind.env(self))
        child_env.update(env or {})
        command = [python, LAUNCHER, kind.script]
        for name, value in (sets or {}).items():
            command += ["--set", "{}={}".format(name, json.dumps(value))]
        if clock is not None:
            self.set_clock(clock)
            command += ["--clock", self.file("clock")]
        command += ["--", "--port", "0"] + list(args)
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=child_env,
                                     cwd=folder)
        threading.Thread(target=self._read, daemon=True).start()
        line = self.wait_for("listening on http://", 20)
        if not line:
            self.stop()
            raise RuntimeError("the service did not start:\n" + "\n".join(self.log))
        self.port = int(LISTENING.search(line).group(1))

    def file(self, name):
        return os.path.join(self.folder, name)

    def set_clock(self, seconds):
        with open(self.file("clock.part"), "w") as f:
            f.write(repr(float(seconds)))
        os.replace(self.file("clock.part"), self.file("clock"))

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.log.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            if line is None:
                return None
            if text in line:
                return line
        return None

    def saw(self, text, timeout=10):
        return any(text in line for line in list(self.log)) or bool(self.wait_for(text, timeout))

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            data = res.read()
        finally:
            conn.close()
        answer = json.loads(data) if data and "json" in (res.getheader("Content-Type") or "") else data
        return res.status, dict(res.getheaders()), answer

    def raw(self, data):
        """The answer to a request written as it is, the sending side then shut."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return b"".join(chunks)
                chunks.append(chunk)

    def upload(self, body, query="name=talk.wav", headers=None):
        status, _, answer = self.request("POST", "/jobs?" + query, body, headers)
        assert status == 202, answer
        return answer["id"]

    def job(self, job_id):
        return self.request("GET", "/jobs/" + job_id)[2]

    def wait(self, job_id, timeout=20):
        answer = eventually(lambda: self._ended(job_id), timeout)
        assert answer, "job %s did not end: %r" % (job_id, self.job(job_id))
        return answer

    def _ended(self, job_id):
        answer = self.job(job_id)
        return answer if answer.get("status") in ("done", "error") else None

    def job_folders(self):
        return sorted(name for name in os.listdir(self.tmp) if name.startswith(self.kind.prefix))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
