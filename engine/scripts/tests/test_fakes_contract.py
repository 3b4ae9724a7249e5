"""The stand-ins of outside packages against the real packages: each public
class, function and method a stand-in offers must exist in the real package at
the version the engine pins, with the same parameters, and be a coroutine
where the real one is. The real package is read from its wheel (fetched with
pip once per machine, kept in ~/.cache/harlowmere-test-wheels), never
imported."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from conftest import FAKES, PHONON, SPEECH, VIBEVOICE
from package_shape import Sources, differences

HERE = os.path.dirname(os.path.abspath(__file__))
E2E_MODELS = os.path.normpath(os.path.join(HERE, "..", "..", "..", "tests", "e2e", "models"))
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "harlowmere-test-wheels")
# What pip says when it cannot reach the index, as against an index that
# answers without the version asked for.
UNREACHABLE = re.compile(r"NewConnectionError|ConnectTimeout|ReadTimeout|Max retries exceeded|"
                         r"Temporary failure in name resolution|Network is unreachable|ProxyError|"
                         r"Could not fetch URL|Connection refused|SSLError")

STAND_INS = [
    # name, stand-in folders, its package, the project on the index, the list that pins it
    ("whisperlivekit", [FAKES], "whisperlivekit", "whisperlivekit", "diar-linux.txt"),
    ("onnx_asr", [FAKES], "onnx_asr", "onnx-asr", "parakeet-linux.txt"),
    ("onnx_asr of the scenes", [E2E_MODELS, FAKES], "onnx_asr", "onnx-asr", "parakeet-linux.txt"),
    ("parakeet_mlx", [FAKES], "parakeet_mlx", "parakeet-mlx", "parakeet-macos.txt"),
    ("parakeet_mlx of the scenes", [E2E_MODELS, FAKES], "parakeet_mlx", "parakeet-mlx", "parakeet-macos.txt"),
    ("huggingface_hub", [FAKES], "huggingface_hub", "huggingface-hub", "parakeet-linux.txt"),
    ("mlx_audio", [FAKES], "mlx_audio", "mlx-audio", "vibevoice-macos.txt"),
    # mlx.core is compiled: its shape is read from the stubs the wheel carries.
    ("mlx of the speech model", [FAKES], "mlx", "mlx", "parakeet-macos.txt"),
    ("mlx of VibeVoice", [FAKES], "mlx", "mlx", "vibevoice-macos.txt"),
]


def pinned_version(project, pins):
    folder = next(f for f in (SPEECH, VIBEVOICE, PHONON) if os.path.isfile(os.path.join(f, pins)))
    with open(os.path.join(folder, pins)) as f:
        for line in f:
            found = re.match(r"\s*([A-Za-z0-9_.-]+)(\[[^\]]*\])?\s*==\s*([^\s;#]+)", line)
            if found and re.sub(r"[-_.]+", "-", found.group(1)).lower() == project:
                return found.group(3)
    raise AssertionError("{} pins no version of {}".format(pins, project))


def real_wheel(project, version):
    """The project's wheel at `version`, from the cache, else from the index
    (skips when the index cannot be reached)."""
    folder = os.path.join(CACHE, "{}-{}".format(project, version))
    kept = glob.glob(os.path.join(folder, "*.whl"))
    if kept:
        return kept[0]
    os.makedirs(CACHE, exist_ok=True)
    download = tempfile.mkdtemp(prefix=".download-", dir=CACHE)
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "pip", "download", "--no-deps", "--only-binary=:all:", "--python-version", "3.11",
             "--retries", "1", "--timeout", "20", "--dest", download, "{}=={}".format(project, version)],
            capture_output=True, text=True)
        said = proc.stdout + proc.stderr
        if proc.returncode != 0 and "No module named pip" in said:
            pytest.skip("pip is needed to fetch the real {}: install it with sudo apt install python3-pip".format(
                project))
        if proc.returncode != 0 and UNREACHABLE.search(said):
            pytest.skip("the Python Package Index could not be reached to fetch {} {}, so its stand-in was not "
                        "compared with it".format(project, version))
        assert proc.returncode == 0, "pip could not fetch {} {}:\n{}".format(project, version, said)
        assert glob.glob(os.path.join(download, "*.whl")), "pip fetched no wheel of {} {}:\n{}".format(
            project, version, said)
        # Kept whole or not at all; another run may have kept it first.
        try:
            os.rename(download, folder)
        except OSError:
            pass
    finally:
        shutil.rmtree(download, ignore_errors=True)
    return glob.glob(os.path.join(folder, "*.whl"))[0]


@pytest.mark.parametrize("name,folders,package,project,pins", STAND_INS, ids=[s[0] for s in STAND_INS])
def test_stand_in_has_the_real_packages_shape(name, folders, package, project, pins):
    real = Sources(wheel=real_wheel(project, pinned_version(project, pins)))
    stand_in = Sources(folders)
    assert stand_in.modules_of(package), "no stand-in of {} in {}".format(package, folders)
    assert differences(stand_in, real, package) == []


def test_onnxruntime_stand_in_has_the_real_session_options(tmp_path):
    # onnxruntime's classes are compiled, so there is no source to read: the
    # real wheel is unpacked and imported in a Python of its own.
    import zipfile

    import onnxruntime

    version = pinned_version("onnxruntime", "parakeet-linux.txt")
    with zipfile.ZipFile(real_wheel("onnxruntime", version)) as wheel:
        wheel.extractall(str(tmp_path))
    names = sorted(n for n in vars(onnxruntime.SessionOptions()) if not n.startswith("_"))
    script = ("import json, sys; sys.path.insert(0, sys.argv[1]); import onnxruntime; "
              "o = onnxruntime.SessionOptions(); print(json.dumps({n: getattr(o, n) for n in sys.argv[2:]}))")
    proc = subprocess.run([sys.executable, "-c", script, str(tmp_path)] + names, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {n: getattr(onnxruntime.SessionOptions(), n) for n in names}


# --- the comparison itself, on small packages -------------------------------------------------

REAL = '''
from dataclasses import dataclass
from typing import Optional


@dataclass
class Segment:
    start: float = 0
    speaker: Optional[int] = -1


class Base:
    def __init__(self, model, rate: int = 16_000):
        self.model = model

    def recognize(self, waveform, *, sample_rate=16_000, **kwargs):
        pass


class Stream(Base):
    async def diarize(self):
        return []

    def load(self, config=make_config()):
        pass

    def _prepare(self, audio, *, rate=None):
        return audio


def load_model(name, path=None, *, quantization=None):
    pass
'''

SHAPES = [
    # name, stand-in source, differences from REAL (kept as the file named last)
    ("the same shape, a method inherited there and defined here", '''
        class Stream:
            def __init__(self, model, rate=16000):
                self.model = model

            def recognize(self, waveform, *, sample_rate=16000, **kwargs):
                pass

            async def diarize(self):
                return []
        ''', [], "__init__.py"),
    ("a subset, a computed default given as None", '''
        def load_model(name, path=None, *, quantization=None):
            pass

        class Stream:
            def load(self, config=None):
                pass
        ''', [], "__init__.py"),
    ("a plain function for a coroutine", '''
        class Stream:
            def diarize(self):
                return []
        ''', ["pkg.Stream.diarize: a function in the stand-in, a coroutine in the real package"], "__init__.py"),
    ("a method and a name the real package lacks", '''
        class Stream:
            def has_chunk(self):
                return True

        def fetch():
            pass
        ''', ["pkg.Stream.has_chunk: the real package has no such name",
              "pkg.fetch: the real package has no such name"], "__init__.py"),
    ("parameters that differ", '''
        def load_model(name, path=None, *, quantization=None, **kwargs):
            pass

        class Stream:
            def recognize(self, waveform, sample_rate=16000):
                pass
        ''', ["pkg.load_model: parameters (name, path=None, *, quantization=None, **kwargs) in the stand-in, "
              "(name, path=None, *, quantization=None) in the real package",
              "pkg.Stream.recognize: parameters (self, waveform, sample_rate=16000) in the stand-in, "
              "(self, waveform, *, sample_rate=16000, **kwargs) in the real package"], "__init__.py"),
    ("a dataclass with another default, an attribute the real one lacks", '''
        from dataclasses import dataclass

        @dataclass
        class Segment:
            start: float = 0
            speaker: int = 0

        class Stream:
            def __init__(self, model, rate=16000):
                self.buffer = []
        ''', ["pkg.Segment.__init__: parameters (self, start=0, speaker=0) in the stand-in, "
              "(self, start=0, speaker=-1) in the real package",
              "pkg.Stream.buffer: the real package has no such name"], "__init__.py"),
    ("a private method a caller needs, and the stand-in's own private state", '''
        class Stream:
            _calls = 0

            def __init__(self, model, rate=16000):
                self._seen = []

            def _prepare(self, audio, rate=None):
                return audio

            def _answer(self):
                return ""
        ''', ["pkg.Stream._answer: the real package has no such name",
              "pkg.Stream._prepare: parameters (self, audio, rate=None) in the stand-in, "
              "(self, audio, *, rate=None) in the real package"], "__init__.py"),
    ("a compiled real package, read from its type stubs", '''
        def load_model(name, path=None):
            pass

        class Stream:
            async def diarize(self):
                return []
        ''', ["pkg.load_model: parameters (name, path=None) in the stand-in, "
              "(name, path=None, *, quantization=None) in the real package"], "__init__.pyi"),
]


@pytest.mark.parametrize("name,source,expected,real_file", SHAPES, ids=[s[0] for s in SHAPES])
def test_differences_name_what_the_stand_in_gets_wrong(name, source, expected, real_file, tmp_path):
    for side, text, file in (("real", REAL, real_file), ("stand-in", textwrap.dedent(source), "__init__.py")):
        (tmp_path / side / "pkg").mkdir(parents=True)
        (tmp_path / side / "pkg" / file).write_text(text)
    real, stand_in = Sources([str(tmp_path / "real")]), Sources([str(tmp_path / "stand-in")])
    assert differences(stand_in, real, "pkg") == expected
