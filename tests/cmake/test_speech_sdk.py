"""The configure step's check of the overlay's speech SDK, run as cmake -P
against node_modules folders made here."""
import json
import os
import subprocess

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "cmake", "SpeechSdk.cmake")
PACKAGE = "microsoft-cognitiveservices-speech-sdk"


def make_root(tmp_path, version=None, bundle=True, manifest=None):
    root = tmp_path / "clone"
    folder = root / "node_modules" / PACKAGE
    folder.mkdir(parents=True)
    if manifest is not None:
        (folder / "package.json").write_text(manifest)
    elif version is not None:
        (folder / "package.json").write_text(json.dumps({"name": PACKAGE, "version": version}))
    if bundle:
        (folder / "distrib" / "browser").mkdir(parents=True)
        (folder / "distrib" / "browser" / "microsoft.cognitiveservices.speech.sdk.bundle-min.js").write_text("x")
        (folder / "LICENSE").write_text("MIT")
    return root


def check(root):
    return subprocess.run(["cmake", f"-DROOT={root}", "-DVERSION=1.52.0", "-P", SCRIPT],
                          capture_output=True, text=True, timeout=60)


def sentence(run):
    # cmake wraps and indents the message; the words are what matter.
    return " ".join(run.stderr.split())


@pytest.mark.parametrize("name, setup, problem", [
    ("missing", dict(version=None, bundle=False), "but it is not installed."),
    ("another version", dict(version="1.49.0"), "but version 1.49.0 is installed."),
    ("unreadable manifest", dict(manifest="{not json"), "but it is not installed."),
    ("no bundle", dict(version="1.52.0", bundle=False), "but its browser bundle is missing."),
])
def test_a_missing_or_other_sdk_stops_the_configure_step_with_a_sentence(tmp_path, name, setup, problem):
    root = make_root(tmp_path, **setup)
    run = check(root)
    assert run.returncode != 0, name
    said = sentence(run)
    assert f"The overlay needs the npm package {PACKAGE} 1.52.0 in {root}/node_modules, {problem}" in said, said
    assert f"Run npm ci in {root} (scripts/bootstrap does), then configure again." in said, said


def test_the_right_version_is_found(tmp_path):
    root = make_root(tmp_path, version="1.52.0")
    run = check(root)
    assert run.returncode == 0, run.stderr
    assert "microsoft.cognitiveservices.speech.sdk.bundle-min.js" in run.stdout + run.stderr
