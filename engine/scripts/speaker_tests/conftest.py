"""The speech engine's speaker worker on the real speaker runtime:
whisperlivekit, NeMo and torch as the package index serves them at the
versions diar-linux.txt pins (scripts/speaker-runtime makes the Python these
tests run under), on the small Sortformer of made_sortformer.py.

Nothing here sees the stand-in packages of engine/scripts/tests/fakes."""

import atexit
import os
import shutil
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "engine", "scripts", "tests"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))

from joined import SPEECH  # noqa: E402

sys.path.insert(0, SPEECH)

import made_sortformer  # noqa: E402

SCRIPTS = ("diar_worker.py", "file_api.py", "glossary_service.py")

# This process and its children are served as the engine is: the model cache
# of MODEL_HOME, downloads turned off. Set before anything imports
# huggingface_hub, which reads them once.
MODEL_HOME = tempfile.mkdtemp(prefix="sortformer-home-")
atexit.register(shutil.rmtree, MODEL_HOME, True)
os.environ["HF_HOME"] = MODEL_HOME
os.environ["HF_HUB_OFFLINE"] = "1"


@pytest.fixture(scope="session")
def offline():
    """MODEL_HOME's cache holding the small Sortformer, as the install leaves it."""
    made_sortformer.quiet()
    made_sortformer.build(MODEL_HOME, "tiny")
    return MODEL_HOME


@pytest.fixture
def script_dir(tmp_path):
    """The engine's joined scripts as the installer lays them out, with this
    Python's environment as the speaker Python (.venv)."""
    folder = tmp_path / "src"
    folder.mkdir()
    for name in SCRIPTS:
        shutil.copy(os.path.join(SPEECH, name), folder / name)
    os.symlink(sys.prefix, folder / ".venv")
    return str(folder)
