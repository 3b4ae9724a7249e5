import json
import os
import shutil
import subprocess

import numpy as np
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


def worker(folder, fakes, audio, env=None, args=()):
    """diar_worker.py, copied into `folder`, fed `audio` on its input:
    (status, output lines, error lines)."""
    script = shutil.copy(os.path.join(SPEECH, "diar_worker.py"), folder)
    proc = subprocess.run(
        [PYTHON, script, *args], input=audio.astype("<i2").tobytes(), capture_output=True, timeout=60,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(fakes), **(env or {})))
    return (proc.returncode, [json.loads(line) for line in proc.stdout.decode().splitlines()],
            proc.stderr.decode().splitlines())


def test_worker_says_ready_then_every_segment_once_the_last_chunk_too(tmp_path):
    # Live audio goes in 4 s chunks, so the stream's 3.5 s are all in its
    # last chunk, labelled once the input ends, and no label outlasts them.
    status, out, errors = worker(tmp_path, [FAKES], two_turns())
    assert status == 0 and errors == []
    assert out == [{"ready": True}, {"speaker": 0, "start": 0.0, "end": 0.8}, {"speaker": 1, "start": 0.8, "end": 3.5}]


def test_a_file_goes_in_chunks_of_30_seconds(tmp_path):
    audio = np.concatenate([code.render([(1, 0.6, 0), ("silence", 29.4), (2, 0.8, 1)]), two_turns()])
    status, out, errors = worker(tmp_path, [FAKES], audio, {"FAKE_DIAR_FAIL_AT": "2"}, ["--file"])
    assert status == 0 and errors == []
    assert out == [{"ready": True},
                   {"speaker": 0, "start": 0.0, "end": 30.0},
                   {"speaker": 1, "start": 30.0, "end": 30.8}, {"speaker": 0, "start": 30.8, "end": 31.6},
                   {"speaker": 1, "start": 31.6, "end": 34.3}]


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
    ("a chunk fails", lambda tmp: [FAKES], {"FAKE_DIAR_FAIL_AT": "0"}, 1,
     "Speaker labelling failed (RuntimeError: fake speaker model failed on chunk 0): if it happens again, "
     + REINSTALL),
]


@pytest.mark.parametrize("name,fakes,env,written,last", FAILURES, ids=[f[0] for f in FAILURES])
def test_worker_that_cannot_go_on_says_why_in_one_line_and_exits_1(name, fakes, env, written, last, tmp_path):
    status, out, errors = worker(tmp_path, fakes(tmp_path), two_turns(), env)
    assert status == 1
    assert len(out) == written
    assert errors == [last]
    # The failure's own account goes to the debug file, for whoever looks into it.
    with open(tmp_path / "diar_worker.log") as f:
        debug = f.read()
    assert "Traceback (most recent call last):" in debug and debug.rstrip().endswith(last)


@pytest.mark.parametrize("status,said,line", [
    (1, "Speaker labelling failed (MemoryError: ): if it happens again, install the speech engine again.",
     "the speaker worker exited with status 1: Speaker labelling failed (MemoryError: ): if it happens again, "
     "install the speech engine again."),
    (-9, None, "the speaker worker was killed by SIGKILL (this computer may be short of memory): it gave no reason"),
    (-15, "loading", "the speaker worker was killed by SIGTERM: loading"),
])
def test_the_log_says_in_one_line_how_the_worker_stopped(status, said, line):
    assert file_api.worker_stopped(status, said) == "speaker labels stopped, the words go on without them: " + line
