"""The engine script folders as the build writes them: the shared Python
joined into each script by join_scripts.py, once per test run, in a temporary
folder. Tests import and start these copies, never the sources."""

import atexit
import importlib.util
import os
import shutil
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ("speech", "phonon", "vibevoice")


def _load_joiner():
    spec = importlib.util.spec_from_file_location("join_scripts", os.path.join(SOURCE, "join_scripts.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _join_all():
    joiner = _load_joiner()
    root = tempfile.mkdtemp(prefix="joined-scripts-")
    atexit.register(shutil.rmtree, root, True)
    for folder in FOLDERS:
        source_dir = os.path.join(SOURCE, folder)
        names = sorted(name for name in os.listdir(source_dir) if os.path.isfile(os.path.join(source_dir, name)))
        joiner.join_folder(source_dir, os.path.join(root, folder), names)
    return root


ROOT = _join_all()
SPEECH, PHONON, VIBEVOICE = (os.path.join(ROOT, folder) for folder in FOLDERS)
