import asyncio
import json
import os
import subprocess
import threading
import wave

import numpy as np
import pytest

import file_api
from wait_until import wait_until

SR = 16000
REINSTALL = "install the speech engine again from the setup panel."
MISSING = ("The speaker model nvidia/diar_streaming_sortformer_4spk-v2 could not be loaded (")


def speech_like(seconds, seed=0):
    """Voiced syllables with pauses, as 16-bit samples."""
    rng = np.random.default_rng(seed)
    out = np.zeros(int(seconds * SR), dtype=np.float32)
    at = 0
    while at < len(out):
        n = int(rng.uniform(0.12, 0.3) * SR)
        t = np.arange(n) / SR
        voice = sum(np.sin(2 * np.pi * k * rng.uniform(100, 220) * t) / k for k in range(1, 6))
        piece = (voice * np.sin(np.pi * t * SR / n) * 0.1).astype(np.float32)[:len(out) - at]
        out[at:at + len(piece)] = piece
        at += n + int(rng.uniform(0.05, 0.6) * SR)
    return (out * 32767).astype("<i2")


def run_worker(script_dir, audio, *args):
    """diar_worker.py under the speaker Python, fed `audio`: (status, output
    lines as JSON, standard error's lines)."""
    proc = subprocess.run([os.path.join(script_dir, ".venv", "bin", "python"),
                           os.path.join(script_dir, "diar_worker.py"), *args],
                          input=audio.tobytes(), capture_output=True, timeout=240)
    return (proc.returncode, [json.loads(line) for line in proc.stdout.decode().splitlines()],
            proc.stderr.decode().splitlines())


def assert_well_formed(segments, seconds):
    """Speakers 0 to 3, each segment after the one before it, the whole
    audio labelled (its last part too) and nothing past it."""
    assert segments
    for segment in segments:
        assert set(segment) == {"speaker", "start", "end"}
        assert segment["speaker"] in range(4)
        assert 0 <= segment["start"] < segment["end"] <= seconds + 1e-6
    assert segments[0]["start"] == 0.0
    for before, after in zip(segments, segments[1:]):
        assert after["start"] == pytest.approx(before["end"], abs=0.011)
    assert segments[-1]["end"] == pytest.approx(seconds, abs=0.011)


def test_the_real_packages_are_under_test():
    import nemo
    import torch
    import whisperlivekit

    for module in (whisperlivekit, nemo, torch):
        assert "site-packages" in module.__file__, module.__file__


@pytest.mark.parametrize("whole_file,chunk", [(False, 4.0), (True, 30.0)], ids=["live", "file"])
def test_the_model_takes_the_workers_threads_and_chunks(whole_file, chunk, offline):
    import diar_worker
    import torch

    online = diar_worker.open_sortformer(whole_file)
    assert (torch.get_num_threads(), torch.get_num_interop_threads()) == (2, 1)
    assert online.chunk_duration_seconds == pytest.approx(chunk)
    modules = online.diar_model.sortformer_modules
    assert modules.spkcache_len == 188 and modules.fifo_len == 40
    # Less than a chunk: labelled once the stream ends, up to its end.
    samples = speech_like(2.5).astype(np.float32) / 32768.0
    assert asyncio.run(diar_worker.new_segments(online, samples)) == []
    segments = asyncio.run(diar_worker.last_segments(online, 2.5))
    assert_well_formed([{"speaker": s, "start": a, "end": b} for s, a, b in segments], 2.5)


def test_the_worker_says_ready_then_labels_all_the_audio(script_dir, offline):
    seconds = 9.5  # two chunks and a part
    status, out, errors = run_worker(script_dir, speech_like(seconds))
    assert (status, errors) == (0, [])
    assert out[0] == {"ready": True}
    assert_well_formed(out[1:], seconds)


class Job:
    def __init__(self, job_id):
        self.id = job_id
        self.cancelled = False
        self.diar_frac = 0.0


def write_wav(path, audio):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(audio.tobytes())
    return str(path)


def label_file(script_dir, wav, seconds, job, monkeypatch):
    """The file service's labelling of `wav` (run_diarizer): its segments
    and the log's lines."""
    monkeypatch.setattr(file_api, "HERE", script_dir)
    logged = []
    return file_api.run_diarizer(job, wav, seconds, logged.append), logged


def test_the_file_service_labels_a_whole_file(script_dir, offline, tmp_path, monkeypatch):
    wav = write_wav(tmp_path / "talk.wav", speech_like(34.0))
    job = Job("a")
    segments, logged = label_file(script_dir, wav, 34.0, job, monkeypatch)
    assert logged == [] and job.diar_frac == 1.0
    assert_well_formed([{"speaker": s, "start": a, "end": b} for s, a, b in segments], 34.0)


def test_a_cancelled_file_job_ends_its_worker_and_says_nothing(script_dir, offline, tmp_path, monkeypatch):
    # Ten minutes: the worker reads nothing while its model loads, so the
    # feeding waits on it and the cancel comes long before the end.
    wav = write_wav(tmp_path / "long.wav", np.tile(speech_like(60.0), 10))
    job = Job("b")
    started = []
    real_popen = subprocess.Popen

    def popen(*args, **kwargs):
        started.append(real_popen(*args, **kwargs))
        return started[-1]

    monkeypatch.setattr(file_api.subprocess, "Popen", popen)
    result = {}
    labelling = threading.Thread(
        target=lambda: result.update(zip(("segments", "logged"), label_file(script_dir, wav, 600.0, job, monkeypatch))))
    labelling.start()
    wait_until(lambda: job.diar_frac > 0, "the first second fed to the worker", timeout=120)
    job.cancelled = True
    labelling.join(240)
    assert not labelling.is_alive()
    assert result == {"segments": None, "logged": []}
    assert started[0].poll() is not None and job.diar_frac < 1.0


def test_a_failure_is_one_line_in_the_log_and_its_account_in_the_debug_file(script_dir, tmp_path, monkeypatch):
    # The model is not in the cache the engine gives the worker.
    monkeypatch.setenv("HF_HOME", str(tmp_path / "empty"))
    segments, logged = label_file(script_dir, write_wav(tmp_path / "a.wav", speech_like(2.0)), 2.0, Job("c"),
                                  monkeypatch)
    assert segments is None and len(logged) == 1
    stopped = "speaker labels stopped, the words go on without them: the speaker worker exited with status 1: "
    assert logged[0].startswith(stopped + MISSING) and logged[0].endswith("): " + REINSTALL)
    with open(os.path.join(script_dir, "diar_worker.log")) as f:
        debug = f.read()
    assert "Traceback (most recent call last):" in debug and debug.rstrip().endswith(logged[0][len(stopped):])
