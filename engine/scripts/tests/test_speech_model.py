import os
import subprocess

import numpy as np
import pytest

import fake_audio_code as code
import speech_model
from conftest import (FAKES, MLX, ONNX, PYTHON, EngineServer, fakes_without, free_port_pair, run,
                      stand_in_speech_model, ws_session)
from fake_audio_code import write_wav
from file_api import tokens_to_words
from memory_peak import traced_peak

SR = code.SR

CHOICES = [
    # name, sys.platform, packages this Python has, runtime chosen (None: none)
    ("linux takes onnxruntime", "linux", {ONNX}, ONNX),
    ("linux prefers onnxruntime", "linux", {ONNX, MLX}, ONNX),
    ("apple silicon takes MLX", "darwin", {MLX}, MLX),
    ("apple silicon prefers MLX", "darwin", {ONNX, MLX}, MLX),
    ("the package that is there", "linux", {MLX}, MLX),
    ("neither", "linux", set(), None),
]


@pytest.mark.parametrize("name,platform,packages,expected", CHOICES, ids=[c[0] for c in CHOICES])
def test_runtime_is_the_platforms_own_when_installed(name, platform, packages, expected, monkeypatch):
    monkeypatch.setattr(speech_model.sys, "platform", platform)
    monkeypatch.setattr(speech_model.importlib.util, "find_spec", lambda n: object() if n in packages else None)
    if expected is None:
        with pytest.raises(ImportError, match="install the speech engine again"):
            speech_model.runtime_name()
    else:
        assert speech_model.runtime_name() == expected


@pytest.mark.parametrize("cores,threads", [(8, 2), (2, 2), (1, 1)])
def test_the_cpu_model_runs_on_two_threads_that_do_not_spin(cores, threads, monkeypatch):
    import onnx_asr

    monkeypatch.setattr(speech_model.os, "sched_getaffinity", lambda pid: set(range(cores)))
    given = {}
    real = onnx_asr.load_model

    def load_model(*args, **kwargs):
        given.update(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(onnx_asr, "load_model", load_model)
    stand_in_speech_model(ONNX)
    assert given["sess_options"].intra_op_num_threads == threads
    assert given["sess_options"].get_session_config_entry("session.intra_op.allow_spinning") == "0"


def loud(seconds, value=0.1):
    return np.full(int(seconds * SR), value, dtype=np.float32)


def silence(seconds):
    return np.zeros(int(seconds * SR), dtype=np.float32)


TIMINGS = [
    # name, samples, tokens, starts, expected (text, start, end)
    ("a word ends with its sound", np.concatenate([loud(0.3), silence(0.5), loud(0.2)]),
     [" a", "b", " c"], [0.0, 0.16, 0.8], [(" a", 0.0, 0.16), ("b", 0.16, 0.3), (" c", 0.8, 1.0)]),
    ("no later than the next token", loud(1.0), [" a", " b"], [0.0, 0.4], [(" a", 0.0, 0.4), (" b", 0.4, 1.0)]),
    ("the next word's sound before its start is not this word's",
     np.concatenate([loud(0.3), silence(0.3), loud(0.3)]), [" a", " b"], [0.0, 0.64],
     [(" a", 0.0, 0.3), (" b", 0.64, 0.9)]),
    ("a short quiet inside a word is no pause", np.concatenate([loud(0.2), silence(0.04), loud(0.2)]),
     [" a"], [0.0], [(" a", 0.0, 0.44)]),
    ("quiet before the sound starts is skipped", np.concatenate([silence(0.1), loud(0.2), silence(0.5)]),
     [" a"], [0.08], [(" a", 0.08, 0.3)]),
    ("no later than TOKEN_MAX", loud(3.0), [" a"], [0.0], [(" a", 0.0, 1.0)]),
    ("a token over quiet gets one frame", silence(1.0), [" a"], [0.24], [(" a", 0.24, 0.26)]),
    ("the piece mark is a space", loud(0.5), ["\u2581he", "llo"], [0.0, 0.16], [(" he", 0.0, 0.16),
                                                                               ("llo", 0.16, 0.5)]),
]


@pytest.mark.parametrize("name,samples,tokens,starts,expected", TIMINGS, ids=[t[0] for t in TIMINGS])
def test_onnx_tokens_are_timed_by_their_sound(name, samples, tokens, starts, expected):
    got = speech_model.timed_tokens(tokens, starts, samples)
    assert [(t, round(a, 3), round(b, 3)) for t, a, b in got] == expected


@pytest.mark.parametrize("seconds", [2.0, 11.0, 23.9])
def test_a_long_file_is_heard_in_pieces_without_losing_or_doubling_a_word(seconds, tmp_path, monkeypatch):
    # Pieces of 6 s overlapping by 2 s: words fall on every seam.
    monkeypatch.setattr(speech_model, "PIECE", 6.0)
    monkeypatch.setattr(speech_model, "OVERLAP", 2.0)
    items, truth, at, index = [], [], 0.0, 0
    while at < seconds - 0.5:
        index += 1
        items += [(index, 0.35), ("silence", 0.07)]
        truth.append(("w%d" % index, round(at, 2)))
        at += 0.42
    path = write_wav(tmp_path / "long.wav", code.render(items))
    pieces = []
    tokens = stand_in_speech_model(ONNX).file_tokens(path, lambda position, total: pieces.append((position, total)))
    words = tokens_to_words(tokens, 0.0)
    assert [w[0] for w in words] == [t[0] for t in truth]
    assert max(abs(w[1] - t[1]) for w, t in zip(words, truth)) < 0.05  # within half a frame
    total = len(code.render(items))
    assert pieces[-1] == (total, total) and len(pieces) == len(speech_model.piece_bounds(total))


def test_a_files_memory_is_bounded_by_a_piece_not_by_its_length(tmp_path, monkeypatch):
    # In 6 s pieces, a minute and four minutes of words: read whole, the
    # longer file's samples alone would take 11.5 MB more (16-bit and float).
    monkeypatch.setattr(speech_model, "PIECE", 6.0)
    monkeypatch.setattr(speech_model, "OVERLAP", 2.0)
    model = stand_in_speech_model(ONNX)
    peaks = []
    for minutes in (1, 4):
        items = [(1 + i // 2 % 200, 0.35) if i % 2 == 0 else ("silence", 0.25) for i in range(200 * minutes)]
        path = write_wav(tmp_path / "long.wav", code.render(items))
        tokens, peak = traced_peak(lambda: model.file_tokens(path, None))
        peaks.append(peak)
        assert len(tokens_to_words(tokens, 0.0)) == 100 * minutes
    assert peaks[1] < peaks[0] + 500_000, "peaks of {:.1f} and {:.1f} MB".format(peaks[0] / 1e6, peaks[1] / 1e6)


def test_the_server_runs_on_mlx_where_only_mlx_is_installed(script_dir, tmp_path):
    server = EngineServer(script_dir, {"PYTHONPATH": fakes_without(tmp_path, ONNX), "ALLOWED_ORIGINS": ""})
    try:
        audio = code.render([(1, 0.3), ("silence", 0.1), (2, 0.3, 0, True), ("silence", 0.5)])
        messages = run(ws_session(server.port, audio, query="?diarize=0"))
        assert [m["text"] for m in messages if m["type"] == "final"] == ["w1 w2."]
        assert [(m["start"], m["end"]) for m in messages if m["type"] == "final"] == [(0.0, 0.7)]
    finally:
        server.stop()


@pytest.mark.parametrize("runtime", [ONNX, MLX])
def test_a_model_missing_from_the_engines_folder_ends_the_start_with_a_sentence(runtime, script_dir, tmp_path):
    # As the real packages do: downloads off and nothing in the cache.
    home = tmp_path / "huggingface"
    home.mkdir()
    path = FAKES if runtime == ONNX else fakes_without(tmp_path, ONNX)
    env = dict(os.environ, PYTHONPATH=path, HF_HOME=str(home), HF_HUB_OFFLINE="1", ALLOWED_ORIGINS="")
    done = subprocess.run([PYTHON, os.path.join(script_dir, "parakeet_server.py"), "--port", str(free_port_pair())],
                          cwd=script_dir, env=env, capture_output=True, timeout=60)
    assert done.returncode == 1, done.stderr.decode()
    assert done.stdout.decode().splitlines()[-1] == (
        "The speech model is missing from the engine's folder, so the engine cannot start: in Setup and Checks, "
        "remove Parakeet and install it again ({}).".format(home))
    assert list(home.iterdir()) == [], "nothing was downloaded"
