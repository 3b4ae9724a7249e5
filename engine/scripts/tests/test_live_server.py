import asyncio
import os
import random

import numpy as np
import pytest

import fake_audio_code as code
import parakeet_server as ps
from conftest import MLX, ONNX, EngineServer, run, stand_in_speech_model, ws_session
from fake_socket import FakeWS
from wait_until import wait_until
import diar_worker
from whisperlivekit.diarization.sortformer_backend import SortformerDiarization, SortformerDiarizationOnline

SR = code.SR


@pytest.fixture(autouse=True)
def fake_model(monkeypatch):
    monkeypatch.setattr(ps, "_model", stand_in_speech_model(ONNX))
    # Each test's passes fit the look-back anew.
    monkeypatch.setattr(ps, "look_back", None)


def all_segments(audio):
    """What the speaker model says about the whole stream, known in advance."""
    online = SortformerDiarizationOnline(shared_model=SortformerDiarization())
    samples = np.concatenate([audio.astype(np.float32) / 32768.0, np.zeros(SR, dtype=np.float32)])
    return run(diar_worker.new_segments(online, samples))


def live(audio, chunk=SR // 2, segments=None, end="stop", monkeypatch=None):
    """Runs the connection handler over audio; `segments` turns speaker labels
    on with a speaker model that is always ahead of the stream."""
    data = audio.astype("<i2").tobytes()
    messages = [data[i:i + chunk * 2] for i in range(0, len(data), chunk * 2)]
    if end == "stop":
        messages.append(" stop\n")
    elif end == "empty":
        messages.append(b"")
    ws = FakeWS(messages)

    async def start(session):
        session.segments = list(segments or [])

    if segments is not None:
        monkeypatch.setattr(ps.Session, "start_diarizer", start)
    run(ps.handler(ws, "/asr" if segments is not None else "/asr?diarize=0"))
    return ws.sent


def finals(sent):
    return [m for m in sent if m["type"] == "final"]


def words_of(items):
    return [w for m in items for w in m["text"].split()]


def sentence(first, count, speaker=0, seconds=0.3, gap=0.1, end=True):
    items = []
    for i in range(count):
        items.append((first + i, seconds, speaker, end and i == count - 1))
        items.append(("silence", gap))
    return items


# --- the /asr protocol -------------------------------------------------------------

PROTOCOL = [
    # name, audio items, how the stream ends, the message types expected
    ("only stop", [], "stop", ["ready", "done"]),
    ("under a quarter second", [(1, 0.2)], "stop", ["ready", "done"]),
    ("empty binary message ends", sentence(1, 3) + [("silence", 0.5)], "empty", None),
    ("disconnect without stop", sentence(1, 3) + [("silence", 0.5)], None, None),
]


@pytest.mark.parametrize("name,items,end,types", PROTOCOL, ids=[p[0] for p in PROTOCOL])
def test_asr_protocol(name, items, end, types):
    sent = live(code.render(items), end=end)
    kinds = [m["type"] for m in sent]
    if types is not None:
        assert kinds == types
    elif end is None:
        assert kinds[0] == "ready" and "done" not in kinds and not finals(sent)
    else:
        assert kinds[0] == "ready" and kinds[-1] == "done"
        assert words_of(finals(sent)) == ["w1", "w2", "w3."]


# onnxruntime's package gives token starts on whole 80 ms frames and no ends:
# a word ends where its sound does.
@pytest.mark.parametrize("runtime,start,end", [(MLX, 0.5, 1.6), (ONNX, 0.48, 1.6)])
def test_final_carries_speaker_text_and_rounded_times(runtime, start, end, monkeypatch):
    monkeypatch.setattr(ps, "_model", stand_in_speech_model(runtime))
    sent = live(code.render([("silence", 0.5)] + sentence(1, 3) + [("silence", 0.5)]))
    (final,) = finals(sent)
    assert final == {"type": "final", "speaker": "1", "text": "w1 w2 w3.", "start": start, "end": end}


def test_silence_after_speech_sends_a_final_without_a_sentence_end():
    audio = code.render(sentence(1, 4, end=False) + [("silence", 3.0)])
    sent = live(audio, end=None)
    assert words_of(finals(sent)) == ["w1", "w2", "w3", "w4"]


def shifted_after(passes_before, word):
    """A stand-in that, from the (passes_before + 1)th pass that hears `word`,
    hears it once, timed just after where the earlier passes heard it: one
    spoken word that two passes place apart, as at a window's edge."""
    real = ps.transcribe_window
    seen = {"n": 0, "at": None}

    def hear(model, samples, offset):
        words = real(model, samples, offset)
        if any(w[0] == word for w in words):
            seen["n"] += 1
        if seen["n"] <= passes_before:
            seen["at"] = next((w[2] for w in words if w[0] == word), seen["at"])
            return words
        return [[w[0], seen["at"] + 0.02, seen["at"] + 0.2] if w[0] == word else w for w in words]

    return hear


# A word said twice goes out twice when the passes heard two copies; one copy
# that two passes timed apart goes out once.
REPEATS = [
    ("said twice, 0.05 s apart", [(7, 0.45), ("silence", 0.05), (7, 0.3)], None, ["w5", "w7", "w7", "w8."]),
    ("said twice, 0.25 s apart", [(7, 0.3), ("silence", 0.25), (7, 0.3)], None, ["w5", "w7", "w7", "w8."]),
    ("said three times", [(7, 0.2), ("silence", 0.02), (7, 0.2), ("silence", 0.02), (7, 0.2)], None,
     ["w5", "w7", "w7", "w7", "w8."]),
    ("said once, later passes time it after itself", [(7, 0.45)], 2, ["w5", "w7", "w8."]),
]


@pytest.mark.parametrize("name,middle,shift,expected", REPEATS, ids=[r[0] for r in REPEATS])
@pytest.mark.parametrize("cost", [0.0, 2.5])
def test_a_repeated_word_goes_out_as_often_as_said(name, middle, shift, expected, cost, monkeypatch):
    if cost:
        timed_passes(monkeypatch, cost)
    if shift:
        monkeypatch.setattr(ps, "transcribe_window", shifted_after(shift, "w7"))
    audio = code.render([(5, 0.4), ("silence", 0.1)] + middle + [("silence", 0.1), (8, 0.4, 0, True),
                                                                   ("silence", 1.0)])
    assert words_of(finals(live(audio, chunk=SR // 4))) == expected


def test_forty_words_without_sentence_end_go_out_as_one_final():
    audio = code.render(sentence(1, 60, seconds=0.2, gap=0.02, end=False))
    first = finals(live(audio, end=None))[0]["text"].split()
    assert 40 <= len(first) < 50 and first == ["w%d" % i for i in range(1, len(first) + 1)]


def test_words_held_too_long_are_confirmed_anyway(monkeypatch):
    # A model that never agrees with itself: every pass hears the words
    # differently, so only MAX_HOLD confirms them.
    audio = code.render(sentence(1, 30, seconds=0.3, gap=0.1, end=False) + [("silence", 8.0)])
    real = ps.transcribe_window
    passes = {"n": 0}

    def unsure(model, samples, offset):
        passes["n"] += 1
        return [[w[0] + "x" * passes["n"], w[1], w[2]] for w in real(model, samples, offset)]

    monkeypatch.setattr(ps, "transcribe_window", unsure)
    said = words_of(finals(live(audio, chunk=SR, end=None)))
    assert [w.rstrip("x") for w in said] == ["w%d" % i for i in range(1, 31)]


def test_interims_hold_exactly_the_words_after_the_last_final():
    audio = code.render(sentence(1, 5) + sentence(10, 6, end=False) + sentence(20, 4) + [("silence", 0.5)])
    sent = live(audio, chunk=SR // 4)
    said = []
    for m in sent:
        if m["type"] == "final":
            said += m["text"].split()
        if m["type"] == "interim":
            truth = ["w1", "w2", "w3", "w4", "w5."] + ["w%d" % i for i in range(10, 16)] + ["w20", "w21", "w22", "w23."]
            seen = said + m["text"].split()
            assert seen == truth[:len(seen)]


# --- speakers ------------------------------------------------------------------------

def turn(first, count, speaker, heard=None, late=0, end=True, gap=0.1):
    """A turn of `count` words by `speaker`, whose first `late` words the
    speaker model still gives to `heard`."""
    items = []
    for i in range(count):
        said_by = heard if i < late else speaker
        items.append((first + i, 0.3, said_by, end and i == count - 1))
        items.append(("silence", gap))
    return items


SPEAKERS = [
    # name, audio items, expected finals as (speaker, text)
    ("one speaker", turn(1, 4, 0), [("1", "w1 w2 w3 w4.")]),
    ("two turns with sentence ends", turn(1, 3, 0) + turn(10, 3, 1),
     [("1", "w1 w2 w3."), ("2", "w10 w11 w12.")]),
    ("new voice heard two words late moves back to the phrase start",
     turn(1, 3, 0, end=False) + [("silence", 0.4)] + turn(10, 5, 1, heard=0, late=2),
     [("1", "w1 w2 w3"), ("2", "w10 w11 w12 w13 w14.")]),
    ("move back stops at a sentence end",
     turn(1, 3, 0) + turn(10, 5, 1, heard=0, late=2, gap=0.05),
     [("1", "w1 w2 w3."), ("2", "w10 w11 w12 w13 w14.")]),
    ("without a pause the move back runs to the group's first word",
     turn(1, 3, 0, end=False, gap=0.05) + turn(10, 5, 1, heard=0, late=2, gap=0.05),
     [("2", "w1 w2 w3 w10 w11 w12 w13 w14.")]),
    ("move back reaches eight words at most",
     turn(1, 12, 0, end=False, gap=0.05)[:-1] + [("silence", 0.05)] + turn(20, 4, 1, heard=0, late=1, gap=0.05)[0:1]
     + [("silence", 0.05)] + turn(21, 4, 1, gap=0.05),
     [("1", "w1 w2 w3 w4 w5"), ("2", "w6 w7 w8 w9 w10 w11 w12 w20 w21 w22 w23 w24.")]),
]


@pytest.mark.parametrize("name,items,expected", SPEAKERS, ids=[s[0] for s in SPEAKERS])
def test_speaker_cuts(name, items, expected, monkeypatch):
    audio = code.render(items + [("silence", 0.5)])
    sent = live(audio, segments=all_segments(audio), monkeypatch=monkeypatch)
    assert [(m["speaker"], m["text"]) for m in finals(sent)] == expected


def test_words_wait_for_a_late_speaker_model_then_take_the_best_guess(monkeypatch):
    audio = code.render(turn(1, 3, 2) + [("silence", 8.0)])
    segments = [(2, 0.0, 1.0)]  # the speaker model stopped after one second
    sent = live(audio, chunk=SR, segments=segments, end=None, monkeypatch=monkeypatch)
    assert [(m["speaker"], m["text"]) for m in finals(sent)] == [("3", "w1 w2 w3.")]


LATE_WORKERS = [
    # name, seconds the worker's model takes to load, WORKER_LOAD, expected finals, what the log says
    # Still loading when the recording stops, yet nowhere near giving up:
    # its answer is waited for, however long the stall limit is.
    ("a worker loading past the stall limit is waited for", 1.0, 25.0,
     [("1", "w1 w2."), ("2", "w10 w11.")], []),
    # One that never gets ready is given up on, and the words still go out;
    # the log says so in one line.
    ("a worker that never gets ready is given up on", 30.0, 0.5,
     [("1", "w1 w2. w10 w11.")],
     ["speaker labels of the last 2.1 s given up on, those words take the nearest speaker: the speaker worker "
      "was not ready 0.5 s after it started"]),
]


@pytest.mark.parametrize("name,load,allowed,expected,said", LATE_WORKERS, ids=[w[0] for w in LATE_WORKERS])
def test_the_last_words_wait_for_a_late_worker(name, load, allowed, expected, said, script_dir, monkeypatch):
    # The real worker script as a child, its fake model slow to load: the
    # stop comes before it has said a word.
    monkeypatch.setattr(ps, "HERE", script_dir)
    monkeypatch.setattr(ps, "WORKER_STALL", 0.2)
    monkeypatch.setattr(ps, "WORKER_LOAD", allowed, raising=False)
    monkeypatch.setenv("FAKE_DIAR_LOAD_DELAY", str(load))
    logged = []
    monkeypatch.setattr(ps, "log", logged.append)
    audio = code.render(turn(1, 2, 0) + turn(10, 2, 1) + [("silence", 0.5)])
    ws = FakeWS([audio.astype("<i2").tobytes(), "stop"])
    run(ps.handler(ws, "/asr"))
    assert [(m["speaker"], m["text"]) for m in finals(ws.sent)] == expected
    assert ws.sent[-1]["type"] == "done"
    assert [line[9:] for line in logged if "speaker" in line and "recording" not in line] == said


CHUNK_FAILED = ("Speaker labelling failed (RuntimeError: fake speaker model failed on chunk 0): if it happens "
                "again, install the speech engine again from the setup panel.")
STOPPED = "speaker labels stopped, the words go on without them: "
WORKER_FAILURES = [
    # name, environment, the speaker Python's mode, what the log says
    ("its model fails on the audio left over at the stop", {"FAKE_DIAR_FAIL_AT": "0"}, 0o755,
     [STOPPED + "the speaker worker exited with status 1: " + CHUNK_FAILED]),
    ("the speaker Python cannot be run", {}, 0o644,
     [STOPPED + "the speaker worker could not be started ([Errno 13] Permission denied: '{python}'): install "
      "the speech engine again from the setup panel"]),
]


@pytest.mark.parametrize("name,env,mode,expected", WORKER_FAILURES, ids=[f[0] for f in WORKER_FAILURES])
def test_words_go_on_when_the_worker_fails_and_the_log_says_why(name, env, mode, expected, script_dir,
                                                                monkeypatch):
    # The real worker script as a child.
    monkeypatch.setattr(ps, "HERE", script_dir)
    python = os.path.join(script_dir, ".venv", "bin", "python")
    os.chmod(python, mode)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    logged = []
    monkeypatch.setattr(ps, "log", logged.append)
    audio = code.render(turn(1, 2, 0) + turn(10, 2, 1) + [("silence", 2.0)])
    ws = FakeWS([audio.astype("<i2").tobytes(), "stop"])
    run(ps.handler(ws, "/asr"))
    assert words_of(finals(ws.sent)) == ["w1", "w2.", "w10", "w11."]
    assert ws.sent[-1]["type"] == "done"
    # One line says the labels stopped and why (the worker's traceback goes
    # to its debug file); each line is "HH:MM:SS " and words.
    said = [line[9:] for line in logged if "speaker" in line and "recording" not in line]
    assert said == [line.format(python=python) for line in expected]


def test_without_speaker_labels_every_final_is_speaker_one():
    audio = code.render(turn(1, 3, 0) + turn(10, 3, 2) + [("silence", 0.5)])
    assert {m["speaker"] for m in finals(live(audio))} == {"1"}


@pytest.mark.parametrize("seed", range(12))
def test_random_streams_lose_and_double_no_word(seed, monkeypatch):
    rng = random.Random(seed)
    items, truth, index = [], [], 0
    for _ in range(rng.randint(5, 60)):
        index += rng.randint(1, 3)
        end = rng.random() < 0.15
        items.append((index, rng.uniform(0.12, 1.3), rng.randint(0, 2), end))
        truth.append("w%d%s" % (index, "." if end else ""))
        items.append(("silence", rng.choice([0.02, 0.05, 0.1, 0.3, 0.8, 2.0])))
    audio = code.render(items)
    diarize = seed % 2 == 0
    sent = live(audio, chunk=rng.choice([800, 3000, SR // 2, SR, 3 * SR]),
                segments=all_segments(audio) if diarize else None, monkeypatch=monkeypatch)
    assert sent[0]["type"] == "ready" and sent[-1]["type"] == "done"
    out = finals(sent)
    assert words_of(out) == truth
    times = [(m["start"], m["end"]) for m in out]
    assert all(a <= b for a, b in times)
    assert all(prev[1] <= nxt[0] for prev, nxt in zip(times, times[1:]))
    assert all(m["speaker"] in ("1", "2", "3", "4") for m in out)


# --- when the passes run -------------------------------------------------------------------


def timed_passes(monkeypatch, cost):
    """Makes every pass take `cost` seconds on the server's clock; returns the
    passes as they run: (audio read when it ran, first second, last second)."""
    now = {"t": 0.0}
    passes = []
    real = ps.transcribe_window

    def slow(model, samples, offset):
        passes.append((round(offset + len(samples) / SR, 3), round(offset, 3)))
        now["t"] += cost
        return real(model, samples, offset)

    monkeypatch.setattr(ps, "clock", lambda: now["t"])
    monkeypatch.setattr(ps, "transcribe_window", slow)
    return passes


# (cost of a pass in seconds, the audio read when each live pass runs)
SCHEDULES = [
    ("faster than the hop: every second", 0.3, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]),
    ("as slow as the hop", 1.0, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]),
    # The second pass waits for the 2.5 s of audio that came while the first
    # ran: the passes between are skipped, none runs on old audio.
    ("slower than the hop: every 2.5 s", 2.5, [1, 3.5, 6, 8.5]),
]


@pytest.mark.parametrize("name,cost,ends", SCHEDULES, ids=[s[0] for s in SCHEDULES])
def test_a_slow_pass_makes_the_next_wait_for_as_much_audio(name, cost, ends, monkeypatch):
    passes = timed_passes(monkeypatch, cost)
    live(code.render(sentence(1, 25, end=False)), chunk=SR // 4, end=None)
    assert [end for end, _ in passes] == ends


@pytest.mark.parametrize("runtime,window", [(ONNX, 10.0), (MLX, 20.0)])
def test_a_pass_looks_back_the_runtimes_window_on_the_model_grid(runtime, window, monkeypatch):
    monkeypatch.setattr(ps, "_model", stand_in_speech_model(runtime))
    passes = timed_passes(monkeypatch, 0.0)
    live(code.render(sentence(1, 75, end=False)), chunk=SR, end=None)
    assert len(passes) == 30
    # The window's start, rounded up to the model's 80 ms frames.
    assert [first for _, first in passes] == pytest.approx(
        [max(0.0, np.ceil(round((end - window) / 0.08, 6)) * 0.08) for end, _ in passes])


def mishearing_cut_words(monkeypatch):
    """The stand-in, made to hear a word that the window's end cuts as
    another word (w999), as a trained model may."""
    real = ps.transcribe_window

    def hear(model, samples, offset):
        end = offset + len(samples) / SR
        return [["w999", w[1], w[2]] if w[2] >= end - 0.03 else w for w in real(model, samples, offset)]

    monkeypatch.setattr(ps, "transcribe_window", hear)


def random_talk(seed, pauses):
    """Words of 0.12 to 0.8 s, some said twice in a row, between pauses
    drawn from `pauses`; and the words as they should come out."""
    rng = random.Random(seed)
    items, truth = [], []
    for index in range(1, rng.randint(20, 60)):
        end = rng.random() < 0.15
        for _ in range(2 if rng.random() < 0.1 else 1):
            items.append((index, rng.uniform(0.12, 0.8), 0, end))
            truth.append("w%d%s" % (index, "." if end else ""))
            items.append(("silence", rng.choice([0.05, 0.2])))
        items.append(("silence", rng.choice(pauses)))
    return items, truth


# (wall seconds a pass takes per second of audio here, the look-back fitted,
# the lag told): the look-back keeps a pass near 1.33 s, which shows a word
# 2 s after its end, between 4 and the runtime's 10 s.
FITS = [
    ("a fast processor", 0.05, 10.0, 1.0),
    ("the README's two cores", 0.133, 10.0, 2.0),
    ("this kind of processor, loaded", 0.2, 6.67, 2.0),
    ("a third of that speed", 0.33, 4.04, 2.0),
    ("too slow for 2 s", 0.55, 4.0, 3.3),
]


@pytest.mark.parametrize("name,rate,look_back,lag", FITS, ids=[f[0] for f in FITS])
def test_the_look_back_fits_what_a_pass_costs_here(name, rate, look_back, lag, monkeypatch):
    now = {"t": 0.0}
    windows = []
    real = ps.transcribe_window

    def costing(model, samples, offset):
        windows.append(len(samples) / SR)
        now["t"] += rate * len(samples) / SR
        return real(model, samples, offset)

    monkeypatch.setattr(ps, "clock", lambda: now["t"])
    monkeypatch.setattr(ps, "transcribe_window", costing)
    ps.measure_look_back()
    assert ps.look_back.seconds == pytest.approx(look_back, abs=0.01)
    sent = live(code.render(sentence(1, 100, end=False)), chunk=SR // 4, end=None)
    assert sent[0] == {"type": "ready", "lag": lag}
    # Each pass reads the fitted look-back, on the model's 80 ms grid; a
    # pass as slow as two hops reads further back, to hear whole the words
    # the last one may have cut.
    longest = look_back + (1.0 if rate * look_back > 2 * ps.HOP else 0.0)
    assert all(look_back - 0.09 <= w <= longest for w in windows[12:]), windows


# Passes of any cost lose, double and mishear no word: each pass's window
# starts no later than the first sound no pass has read and than a word the
# last pass may have cut, and a cut word waits for a pass that hears it whole.
@pytest.mark.parametrize("cost", [0.5, 1.5, 2.5, 4.0, 6.0, 8.5, 10.0])
@pytest.mark.parametrize("seed", range(6))
def test_slow_passes_lose_double_and_mishear_no_word(seed, cost, monkeypatch):
    items, truth = random_talk(seed, [0.02, 0.1, 0.3, 0.8, 2.0, 5.0, 12.0])
    timed_passes(monkeypatch, cost)
    mishearing_cut_words(monkeypatch)
    assert words_of(finals(live(code.render(items), chunk=SR // 4))) == truth


# A short word said while a slow pass runs, after a pause and before a long
# quiet: the passes after it are left out for silence only once a pass has
# read it.
@pytest.mark.parametrize("cost", [0.5, 3.0, 3.5, 4.0, 6.0, 10.0])
@pytest.mark.parametrize("pause", [2.0, 12.0])
def test_a_short_word_after_a_pause_is_read_before_the_quiet(cost, pause, monkeypatch):
    passes = timed_passes(monkeypatch, cost)
    for placement in np.linspace(0.0, 1.0, 10, endpoint=False):
        passes.clear()
        ps.look_back = None
        items = [(1, 0.5), ("silence", 0.3), (2, 0.4, 0, True), ("silence", pause + placement * cost),
                 (3, 0.15), ("silence", 12.0)]
        sent = live(code.render(items), chunk=SR // 4)
        assert words_of(finals(sent)) == ["w1", "w2.", "w3"], (placement, passes)


# --- the real server ---------------------------------------------------------------------


def test_real_server_streams_ready_interim_final_done(engine):
    audio = code.render(sentence(1, 6, end=False) + sentence(20, 4) + [("silence", 0.5)])
    messages = run(ws_session(engine.port, audio, query="?diarize=0"))
    kinds = [m["type"] for m in messages]
    assert kinds[0] == "ready" and kinds[-1] == "done" and "interim" in kinds
    assert words_of(finals(messages)) == ["w1", "w2", "w3", "w4", "w5", "w6", "w20", "w21", "w22", "w23."]
    assert engine.wait_for("recording ended after 4s: stopped", 5)


def test_real_server_labels_speakers_with_the_worker(engine):
    audio = code.render(turn(1, 3, 0) + turn(10, 3, 1) + [("silence", 0.5)])
    messages = run(ws_session(engine.port, audio, chunk=SR // 2, pace=0.1))
    assert [(m["speaker"], m["text"]) for m in finals(messages)] == [("1", "w1 w2 w3."), ("2", "w10 w11 w12.")]
    assert any("recording started (speaker labels on)" in line for line in engine.log)


def test_real_server_waits_for_a_late_speaker_worker(script_dir):
    # Each second of audio takes the worker two: at the stop it is seconds
    # behind, and the last words must still go to their own speakers.
    server = EngineServer(script_dir, {"FAKE_DIAR_DELAY": "2"})
    try:
        audio = code.render(turn(1, 3, 0) + turn(10, 3, 1) + [("silence", 0.5)])
        messages = run(ws_session(server.port, audio, chunk=SR // 2))
        assert [(m["speaker"], m["text"]) for m in finals(messages)] == [("1", "w1 w2 w3."), ("2", "w10 w11 w12.")]
    finally:
        server.stop()


def test_real_server_loads_a_worker_ahead_of_each_recording(script_dir, tmp_path):
    ready = tmp_path / "ready"

    def workers():
        return ready.read_text().split() if ready.exists() else []

    server = EngineServer(script_dir, {"FAKE_DIAR_READY_FILE": str(ready)})
    try:
        # Loaded when the engine starts, before anyone records.
        first = wait_until(workers, "the worker started with the engine")[0]
        audio = code.render(turn(1, 3, 0) + turn(10, 3, 1) + [("silence", 0.5)])
        messages = run(ws_session(server.port, audio, chunk=SR // 2, pace=0.1))
        assert [(m["speaker"], m["text"]) for m in finals(messages)] == [("1", "w1 w2 w3."), ("2", "w10 w11 w12.")]
        # The recording took that one (it ends with the recording's input),
        # and the next recording's is loaded.
        wait_until(lambda: not os.path.exists("/proc/" + first), "the first worker's end")
        assert wait_until(lambda: workers()[1:], "the next recording's worker")[0] != first
    finally:
        server.stop()


def test_real_server_lets_the_kept_worker_go_while_a_file_is_labelled(script_dir, tmp_path):
    import http.client
    import json
    import wave

    ready = tmp_path / "ready"

    def workers():
        return ready.read_text().split() if ready.exists() else []

    def alive(pid):
        return os.path.exists("/proc/" + pid)

    wav = tmp_path / "talk.wav"
    with wave.open(str(wav), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(code.render(turn(1, 3, 0) + turn(10, 3, 1) + [("silence", 0.5)]).tobytes())
    server = EngineServer(script_dir, {"FAKE_DIAR_READY_FILE": str(ready)})
    try:
        kept = wait_until(workers, "the worker started with the engine")[0]
        conn = http.client.HTTPConnection("127.0.0.1", server.port + 1, timeout=30)
        conn.request("POST", "/jobs?name=talk.wav", body=wav.read_bytes())
        job = json.loads(conn.getresponse().read())["id"]
        # Two speaker models at once would double the engine's memory.
        wait_until(lambda: not alive(kept), "the kept worker's end while the file is labelled")

        def result():
            conn.request("GET", "/jobs/" + job)
            answer = json.loads(conn.getresponse().read())
            return answer if answer.get("status") in ("done", "error") else None

        assert wait_until(result, "the file job's end")["status"] == "done"
        conn.close()
        # The next recording's worker loads again once the job is over.
        wait_until(lambda: [p for p in workers()[2:] if alive(p)], "a worker kept again after the job")
    finally:
        server.stop()


def test_real_server_logs_its_start_lines(engine):
    text = "\n".join(engine.log)
    assert "company glossary: 0 terms from " in text
    assert "model ready in " in text and "s; listening on ws://127.0.0.1:%d/asr  (Ctrl+C to stop)" % engine.port in text
    assert engine.saw("file transcription API on http://127.0.0.1:%d" % (engine.port + 1), 5)
    assert engine.saw("live captions read back 10.0 s and show each word about ", 5)


def test_odd_byte_message_ends_that_connection_only(engine):
    import websockets

    async def odd():
        async with websockets.connect("ws://127.0.0.1:%d/asr?diarize=0" % engine.port) as ws:
            await ws.recv()
            await ws.send(b"abc")
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 10)

    run(odd())
    assert engine.wait_for("failed: ValueError", 5)
    messages = run(ws_session(engine.port, code.render([]), query="?diarize=0"))
    assert [m["type"] for m in messages] == ["ready", "done"]


ORIGINS = [
    # origin header, allowed
    (None, True),
    ("https://allowed.example", True),
    ("http://localhost:5173", True),
    ("https://evil.example", False),
    ("null", False),
]


@pytest.mark.parametrize("origin,allowed", ORIGINS)
def test_websocket_origin_allow_list(engine, origin, allowed):
    import websockets

    headers = {"Origin": origin} if origin else {}
    if allowed:
        messages = run(ws_session(engine.port, code.render([]), query="?diarize=0", headers=headers))
        assert [m["type"] for m in messages] == ["ready", "done"]
    else:
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
            run(ws_session(engine.port, code.render([]), query="?diarize=0", headers=headers))
        assert refused.value.status_code == 403
