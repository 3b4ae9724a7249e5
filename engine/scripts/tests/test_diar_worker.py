import json
import os
import subprocess

import pytest

import fake_audio_code as code
import file_api
from conftest import FAKES, PYTHON, SPEECH, fakes_without

REINSTALL = "install the speech engine again from the setup panel."
# The real backend's answer to a missing NeMo: it exits rather than raising.
WITHOUT_NEMO = '''raise SystemExit(
    "Sortformer diarization requires NeMo. Install it with "
    '`pip install "whisperlivekit[diarization-sortformer]"`.'
)
'''


def two_turns():
    # Three whole seconds, and half of one the model waits for in vain.
    return code.render([(1, 0.6, 0), ("silence", 0.2), (2, 0.8, 1), ("silence", 1.9)])


def worker(fakes, audio, env=None):
    """diar_worker.py fed `audio` on its input: (status, output lines, error lines)."""
    proc = subprocess.run(
        [PYTHON, os.path.join(SPEECH, "diar_worker.py")], input=audio.astype("<i2").tobytes(),
        capture_output=True, timeout=60,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(fakes), **(env or {})))
    return (proc.returncode, [json.loads(line) for line in proc.stdout.decode().splitlines()],
            proc.stderr.decode().splitlines())


def test_worker_says_ready_then_every_segment_once():
    status, out, errors = worker([FAKES], two_turns())
    assert status == 0 and errors == []
    assert out == [{"ready": True},
                   {"speaker": 0, "start": 0.0, "end": 0.8}, {"speaker": 1, "start": 0.8, "end": 1.0},
                   {"speaker": 1, "start": 1.0, "end": 2.0}, {"speaker": 1, "start": 2.0, "end": 3.0}]


def without_nemo(tmp_path):
    backend = tmp_path / "no-nemo" / "whisperlivekit" / "diarization"
    backend.mkdir(parents=True)
    for folder in (backend.parent, backend):
        (folder / "__init__.py").write_text("")
    (backend / "sortformer_backend.py").write_text(WITHOUT_NEMO)
    return [str(backend.parent.parent), FAKES]


FAILURES = [
    # name, fakes, environment, lines it still writes, its last words
    ("no whisperlivekit", lambda tmp: [fakes_without(tmp, "whisperlivekit")], {}, 0,
     "The speaker Python cannot load the speaker model's packages (No module named 'whisperlivekit'): "
     + REINSTALL),
    ("no NeMo", without_nemo, {}, 0,
     "The speaker Python cannot load the speaker model's packages (Sortformer diarization requires NeMo. "
     "Install it with `pip install \"whisperlivekit[diarization-sortformer]\"`.): " + REINSTALL),
    ("no model weights", lambda tmp: [FAKES], {"FAKE_DIAR_LOAD_FAIL": "1"}, 0,
     "The speaker model nvidia/diar_streaming_sortformer_4spk-v2 could not be loaded (OSError: We couldn't "
     "connect to the model host to load nvidia/diar_streaming_sortformer_4spk-v2): " + REINSTALL),
    ("a chunk fails", lambda tmp: [FAKES], {"FAKE_DIAR_FAIL_AT": "1"}, 3,
     "Speaker labelling failed (RuntimeError: fake speaker model failed on chunk 1): if it happens again, "
     + REINSTALL),
]


@pytest.mark.parametrize("name,fakes,env,written,last", FAILURES, ids=[f[0] for f in FAILURES])
def test_worker_that_cannot_go_on_says_why_last_and_exits_1(name, fakes, env, written, last, tmp_path):
    status, out, errors = worker(fakes(tmp_path), two_turns(), env)
    assert status == 1
    assert len(out) == written
    assert errors[-1] == last
    # The failure's own account comes before it, for whoever reads the log.
    assert errors[0] == "Traceback (most recent call last):"


@pytest.mark.parametrize("status,said,line", [
    (1, "Speaker labelling failed (MemoryError: ): if it happens again, install the speech engine again.",
     "the speaker worker exited with status 1: Speaker labelling failed (MemoryError: ): if it happens again, "
     "install the speech engine again."),
    (-9, None, "the speaker worker was killed by SIGKILL (this computer may be short of memory): it gave no reason"),
    (-15, "loading", "the speaker worker was killed by SIGTERM: loading"),
])
def test_the_log_says_in_one_line_how_the_worker_stopped(status, said, line):
    assert file_api.worker_stopped(status, said) == "speaker labels stopped, the words go on without them: " + line
