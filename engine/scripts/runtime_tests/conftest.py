"""The speech engine's scripts on the real words runtime: onnx_asr and
onnxruntime as the package index serves them (scripts/speech-runtime makes the
Python these tests run under), on the small model of made_parakeet.py (--weights sentence).

Nothing here sees the stand-in packages of engine/scripts/tests/fakes."""

import os
import queue
import shutil
import subprocess
import sys
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "engine", "scripts", "tests"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))

from joined import SPEECH  # noqa: E402

sys.path.insert(0, SPEECH)

import made_parakeet  # noqa: E402

SCRIPTS = ("parakeet_server.py", "diar_worker.py", "file_api.py", "glossary_service.py", "speech_model.py")


@pytest.fixture(scope="session")
def model_home(tmp_path_factory):
    """An HF_HOME whose cache holds the small model, as the install leaves it."""
    return made_parakeet.write_hub_cache(str(tmp_path_factory.mktemp("huggingface")))


@pytest.fixture
def offline(model_home, monkeypatch):
    """This process served as the engine is: the model cache of `model_home`,
    downloads turned off."""
    monkeypatch.setenv("HF_HOME", model_home)
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    return model_home


@pytest.fixture
def script_dir(tmp_path):
    """The engine's joined scripts as the installer lays them out, without a
    speaker Python: the words alone are under test here."""
    folder = tmp_path / "src"
    folder.mkdir()
    for name in SCRIPTS:
        shutil.copy(os.path.join(SPEECH, name), folder / name)
    return str(folder)


class Engine:
    """parakeet_server.py run by this Python, as the engine's start runs it."""

    def __init__(self, script_dir, hf_home, port):
        self.port = port
        self.lines = []
        self.queue = queue.Queue()
        env = dict(os.environ, HF_HOME=hf_home, HF_HUB_OFFLINE="1", PYTHONUNBUFFERED="1", ALLOWED_ORIGINS="",
                   GLOSSARY_FILE=os.path.join(script_dir, "glossary.json"))
        env.pop("PYTHONPATH", None)
        self.proc = subprocess.Popen([sys.executable, os.path.join(script_dir, "parakeet_server.py"),
                                      "--port", str(port)], cwd=script_dir, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            self.queue.put(line)
        self.queue.put(None)

    def wait_for(self, text, timeout=60):
        """The first line holding `text`, or None when the output ends first."""
        while True:
            try:
                line = self.queue.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError("no line with {!r} in {} s:\n{}".format(text, timeout, "\n".join(self.lines)))
            if line is None or text in line:
                return line

    def exit_code(self, timeout=60):
        """The engine's exit status, once its last line has been read too."""
        code = self.proc.wait(timeout=timeout)
        self.reader.join(timeout)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


@pytest.fixture
def start_engine(script_dir):
    """start_engine(hf_home): the live server as a child on a free pair of
    ports; stopped at the end of the test."""
    from ports import free_port_pair

    started = []

    def start(hf_home):
        started.append(Engine(script_dir, hf_home, free_port_pair()))
        return started[-1]

    yield start
    for engine in started:
        engine.stop()
