import asyncio
import atexit
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from joined import PHONON, SPEECH, VIBEVOICE
from ports import free_port_pair  # noqa: F401 (tests take it from here)

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "fakes")
PYTHON = "/usr/bin/python3"
SCRIPTS = ("parakeet_server.py", "diar_worker.py", "file_api.py", "glossary_service.py", "speech_model.py")

# The tests' one wait (wait_until.py).
SUPPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "tests", "support")

for path in (SPEECH, FAKES, PHONON, VIBEVOICE, SUPPORT):
    if path not in sys.path:
        sys.path.insert(0, path)


# The speech model's runtimes: onnxruntime's (Linux, the default here) and
# MLX's (Apple silicon), each with its stand-in package among the fakes.
ONNX, MLX = "onnx_asr", "parakeet_mlx"


def model_cache(hf_home):
    """HF_HOME as the install's model step leaves it, for both runtimes."""
    import fake_onnx_asr
    from huggingface_hub import _snapshot
    from speech_model import MLX_MODEL

    os.makedirs(_snapshot(hf_home, MLX_MODEL), exist_ok=True)
    return fake_onnx_asr.fill_cache(hf_home)


MODEL_HOME = model_cache(tempfile.mkdtemp(prefix="hf-home-"))
atexit.register(shutil.rmtree, MODEL_HOME, True)


def stand_in_speech_model(runtime):
    """The speech model on `runtime`'s stand-in, opened as the server opens
    it: offline, from the model cache an install filled."""
    import speech_model

    saved = {name: os.environ.get(name) for name in ("HF_HOME", "HF_HUB_OFFLINE")}
    before = speech_model.runtime_name
    speech_model.runtime_name = lambda: runtime
    os.environ.update(HF_HOME=MODEL_HOME, HF_HUB_OFFLINE="1")
    try:
        return speech_model.load()
    finally:
        speech_model.runtime_name = before
        for name, value in saved.items():
            if value is None:
                del os.environ[name]
            else:
                os.environ[name] = value


def fakes_without(tmp_path, *names):
    """A PYTHONPATH folder that sees the fakes less `names`: a Python with one
    runtime's package only, as the installer makes it."""
    folder = os.path.join(str(tmp_path), "fakes-without-" + "-".join(names))
    os.makedirs(folder)
    for entry in os.listdir(FAKES):
        if entry not in names and entry != "__pycache__":
            os.symlink(os.path.join(FAKES, entry), os.path.join(folder, entry))
    return folder


def make_script_dir(root, speaker_python=True, fakes=FAKES):
    """The engine's script folder as the installer lays it out, with a speaker
    Python (.venv/bin/python) that sees the fake packages in `fakes`."""
    os.makedirs(root, exist_ok=True)
    for name in SCRIPTS:
        shutil.copy(os.path.join(SPEECH, name), os.path.join(root, name))
    if speaker_python:
        bin_dir = os.path.join(root, ".venv", "bin")
        os.makedirs(bin_dir)
        python = os.path.join(bin_dir, "python")
        with open(python, "w") as f:
            f.write('#!/bin/sh\nPYTHONPATH="{}" exec {} "$@"\n'.format(fakes, PYTHON))
        os.chmod(python, 0o755)
    return root


@pytest.fixture
def script_dir(tmp_path):
    return make_script_dir(str(tmp_path / "src"))


class EngineServer:
    """parakeet_server.py as a child, with the fake speech model."""

    def __init__(self, script_dir, env=None):
        self.lines = queue.Queue()
        self.log = []
        for _ in range(5):
            self.port = free_port_pair()
            child_env = dict(os.environ, PYTHONPATH=FAKES, PYTHONUNBUFFERED="1")
            child_env.update(env or {})
            self.proc = subprocess.Popen(
                [PYTHON, os.path.join(script_dir, "parakeet_server.py"), "--port", str(self.port)],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=child_env, cwd=script_dir)
            threading.Thread(target=self._read, daemon=True).start()
            if self.wait_for("listening on ws://", 30):
                return
            self.stop()
        raise RuntimeError("the engine did not start:\n" + "\n".join(self.log))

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
                line = self.lines.get(timeout=deadline - time.monotonic())
            except queue.Empty:
                return None
            if line is None:
                return None
            if text in line:
                return line
        return None

    def saw(self, text, timeout):
        """Whether a line with `text` was printed already or comes in time;
        unlike wait_for, lines consumed by an earlier wait still count."""
        return any(text in line for line in list(self.log)) or bool(self.wait_for(text, timeout))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


@pytest.fixture
def engine(script_dir):
    server = EngineServer(script_dir, {"ALLOWED_ORIGINS": "https://allowed.example, http://localhost:*"})
    yield server
    server.stop()


async def ws_session(port, audio, query="", chunk=8000, pace=0.0, stop=True, headers=None):
    """Streams int16 audio to /asr and gives every message up to "done"."""
    import websockets

    uri = "ws://127.0.0.1:{}/asr{}".format(port, query)
    messages = []
    async with websockets.connect(uri, max_size=None, extra_headers=headers or {}) as ws:
        messages.append(json.loads(await ws.recv()))

        async def send():
            data = audio.astype("<i2").tobytes()
            for i in range(0, len(data), chunk * 2):
                await ws.send(data[i:i + chunk * 2])
                if pace:
                    await asyncio.sleep(pace)
            if stop:
                await ws.send("stop")

        sender = asyncio.ensure_future(send())
        if not stop:
            await sender
            return messages
        while True:
            message = json.loads(await asyncio.wait_for(ws.recv(), 30))
            messages.append(message)
            if message["type"] == "done":
                break
        await sender
    return messages


def run(coro):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(coro)
    finally:
        loop.close()


@pytest.fixture(scope="session")
def venv(tmp_path_factory):
    """A real virtual environment with the fake fermion in its bin."""
    from job_services import make_venv

    return make_venv(str(tmp_path_factory.mktemp("venv") / "venv"))


@pytest.fixture
def start_service(tmp_path, venv):
    """start_service(kind name, **options) runs a Phonon or VibeVoice service
    as a child (Phonon with the virtual environment's Python) in a folder of
    its own; all are stopped at the end of the test."""
    from job_services import KINDS, Service

    started = []

    def start(name, **options):
        kind = KINDS[name]
        folder = tmp_path / "{}-{}".format(name, len(started))
        folder.mkdir()
        if name == "phonon":
            options.setdefault("python", os.path.join(venv, "bin", "python"))
        service = Service(kind, str(folder), **options)
        started.append(service)
        return service

    yield start
    for service in started:
        service.stop()
