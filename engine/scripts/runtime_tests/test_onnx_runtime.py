import asyncio
import json
import os
import wave

import numpy as np
import pytest

import made_parakeet as made
import speech_model
from file_api import tokens_to_words
from http_json import request
from memory_peak import traced_peak
from wait_until import wait_until

STEP = 0.08
# The sound of "the quick brown fox." in the small model: one loud 80 ms
# frame a token, "brown" being two tokens and the full stop one.
SENTENCE_FRAMES = [6, 9, 13, 14, 17, 18]
SENTENCE = [" the", " quick", " br", "own", " fox", "."]


def grid(seconds):
    """`seconds` in 80 ms frames, failing when it is off the grid."""
    frames = round(seconds / STEP)
    assert abs(frames * STEP - seconds) < 1e-6, seconds
    return frames


def test_the_real_packages_are_under_test():
    import onnx_asr
    import onnxruntime

    for module in (onnx_asr, onnxruntime):
        assert "site-packages" in module.__file__, module.__file__


def test_the_engine_opens_the_model_from_the_cache_the_install_filled(offline):
    from onnx_asr.adapters import TimestampedResultsAsrAdapter

    model = speech_model.load()
    assert isinstance(model, speech_model.OnnxParakeet)
    assert isinstance(model.model, TimestampedResultsAsrAdapter)


def test_a_live_pass_gives_timed_tokens_in_order(offline):
    model = speech_model.load()
    samples = made.frames_audio(SENTENCE_FRAMES, 30)
    tokens = model.tokens(samples)
    assert [t[0] for t in tokens] == SENTENCE
    assert [grid(t[1]) for t in tokens] == SENTENCE_FRAMES
    for (_, start, end), following in zip(tokens, [t[1] for t in tokens[1:]] + [len(samples) / made.SR]):
        assert isinstance(start, float) and isinstance(end, float)
        assert start < end <= following
    words = tokens_to_words(tokens, 0.0)
    assert [w[0] for w in words] == ["the", "quick", "brown", "fox."]


def test_silence_gives_no_tokens(offline):
    assert speech_model.load().tokens(np.zeros(2 * made.SR, dtype=np.float32)) == []


def write_wav(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(made.SR)
        w.writeframes((np.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())
    return str(path)


def test_a_long_file_is_heard_in_pieces_without_losing_or_doubling_a_word(offline, tmp_path):
    # 130 s, three pieces: the sentence every 2 s, so words lie on every seam
    # of the pieces' overlaps, and each piece (decoded afresh) starts between
    # two sentences and hears them alike.
    total = int(130 / STEP)
    starts = range(3, total - 20, 25)
    loud = [start + frame - SENTENCE_FRAMES[0] for start in starts for frame in SENTENCE_FRAMES]
    path = write_wav(tmp_path / "long.wav", made.frames_audio(loud, total))
    pieces = []
    tokens = speech_model.load().file_tokens(path, lambda done, of: pieces.append((done, of)))
    assert [t[0] for t in tokens] == SENTENCE * len(starts)
    assert [grid(t[1]) for t in tokens] == loud
    samples = total * made.FRAME_SAMPLES
    assert len(pieces) == len(speech_model.piece_bounds(samples)) == 3
    assert pieces[-1] == (samples, samples)


def sentences_file(path, seconds):
    """A WAVE file of the sentence every 2 s, and its loud frames."""
    total = int(seconds / STEP)
    loud = [start + frame - SENTENCE_FRAMES[0] for start in range(3, total - 20, 25) for frame in SENTENCE_FRAMES]
    return write_wav(path, made.frames_audio(loud, total)), loud


def test_a_files_memory_is_bounded_by_a_piece_not_by_its_length(offline, tmp_path, monkeypatch):
    # What Python and numpy hold (onnxruntime's own memory is not traced): in
    # 6 s pieces, one and four minutes. Read whole, the longer file's samples
    # alone would take 11.5 MB more.
    monkeypatch.setattr(speech_model, "PIECE", 6.0)
    monkeypatch.setattr(speech_model, "OVERLAP", 2.0)
    model = speech_model.load()
    peaks = []
    for minutes in (1, 4):
        path, loud = sentences_file(tmp_path / "long.wav", 60 * minutes)
        tokens, peak = traced_peak(lambda: model.file_tokens(path, None))
        peaks.append(peak)
        assert [grid(t[1]) for t in tokens] == loud
    assert peaks[1] < peaks[0] + 1_000_000, "peaks of {:.1f} and {:.1f} MB".format(peaks[0] / 1e6, peaks[1] / 1e6)


def test_file_runs_give_their_memory_back_and_live_passes_keep_theirs(offline, tmp_path, monkeypatch):
    import onnxruntime

    asked = []
    run = onnxruntime.InferenceSession.run

    def recording(session, output_names, input_feed, run_options=None):
        asked.append(run_options and run_options.get_run_config_entry("memory.enable_memory_arena_shrinkage"))
        return run(session, output_names, input_feed, run_options)

    monkeypatch.setattr(onnxruntime.InferenceSession, "run", recording)
    model = speech_model.load()
    samples = made.frames_audio(SENTENCE_FRAMES, 30)
    path, _ = sentences_file(tmp_path / "long.wav", 70)
    for case, work in [("live", lambda: model.tokens(samples)), ("file", lambda: model.file_tokens(path, None)),
                       ("live after the file", lambda: model.tokens(samples))]:
        asked.clear()
        work()
        assert asked and set(asked) == ({"cpu:0"} if case == "file" else {None}), case


# --- the engine as a process ----------------------------------------------------------


def sentence_audio():
    """int16 samples: the sentence, then two seconds of quiet."""
    samples = made.frames_audio(SENTENCE_FRAMES, 25 + int(2 / STEP))
    return (samples * 32767).astype("<i2")


async def stream(port, audio):
    import websockets

    messages = []
    async with websockets.connect("ws://127.0.0.1:{}/asr?diarize=0".format(port)) as ws:
        messages.append(json.loads(await ws.recv()))
        data = audio.tobytes()
        for i in range(0, len(data), 6400):
            await ws.send(data[i:i + 6400])
        await ws.send("stop")
        while messages[-1]["type"] != "done":
            messages.append(json.loads(await asyncio.wait_for(ws.recv(), 60)))
    return messages


def test_the_live_server_captions_through_the_real_runtime(model_home, start_engine):
    engine = start_engine(model_home)
    assert engine.wait_for("listening on ws://") is not None, "\n".join(engine.lines)
    messages = asyncio.run(stream(engine.port, sentence_audio()))
    assert messages[-1] == {"type": "done"}
    # The lag the engine measured for this computer when it started.
    assert sorted(messages[0]) == ["lag", "type"] and messages[0]["type"] == "ready" and messages[0]["lag"] > 0
    finals = [m for m in messages if m["type"] == "final"]
    assert [(m["speaker"], m["text"], m["start"]) for m in finals] == [("1", "the quick brown fox.", 0.48)]
    assert sorted(finals[0]) == ["end", "speaker", "start", "text", "type"]
    assert 0.48 < finals[0]["end"] <= 25 * STEP
    for m in messages:
        if m["type"] == "interim":
            assert sorted(m) == ["speaker", "text", "type"] and m["speaker"] == "1"


def test_the_file_service_transcribes_through_the_real_runtime(model_home, start_engine, tmp_path):
    engine = start_engine(model_home)
    assert engine.wait_for("file transcription API on") is not None, "\n".join(engine.lines)
    wav = write_wav(tmp_path / "talk.wav", sentence_audio().astype(np.float32) / 32767)
    with open(wav, "rb") as f:
        status, answer = request(engine.port + 1, "POST", "/jobs?name=talk.wav&diarize=0", f.read())
    assert status == 202, answer
    job = answer["id"]

    def ended():
        _, state = request(engine.port + 1, "GET", "/jobs/" + job)
        return state if state["status"] in ("done", "error") else None

    state = wait_until(ended, "the file job to end", timeout=120)
    assert state["status"] == "done", state
    lines = state["result"]["lines"]
    assert [(line["speaker"], line["text"], line["start"]) for line in lines] == [("1", "the quick brown fox.", 0.48)]


MISSING = [
    # name, what the engine's model cache holds
    ("nothing downloaded", lambda home: None),
    ("a file of the model lost", lambda home: os.remove(os.path.join(
        made.write_hub_cache(home), "hub", "models--" + made.REPOSITORY.replace("/", "--"), "snapshots",
        made.REVISION, "decoder_joint-model.int8.onnx"))),
]


@pytest.mark.parametrize("name,fill", MISSING, ids=[m[0] for m in MISSING])
def test_a_model_missing_from_the_engines_folder_ends_the_start_with_a_sentence(name, fill, start_engine,
                                                                                tmp_path):
    home = str(tmp_path / "huggingface")
    os.makedirs(home)
    fill(home)
    engine = start_engine(home)
    assert engine.exit_code() == 1
    assert engine.lines[-1] == (
        "The speech model is missing from the engine's folder, so the engine cannot start: in Setup and Checks, "
        "remove Parakeet and install it again ({}).".format(home))
    assert not any("listening on ws://" in line for line in engine.lines)


# --- the tests' words, as the words bench streams them ------------------------------------


@pytest.fixture(scope="module")
def words_model(tmp_path_factory):
    """The small model that hears the tests' words, opened as the engine opens
    its model."""
    import onnx_asr

    folder = str(tmp_path_factory.mktemp("words"))
    made.build(folder, weights="words")
    model = onnx_asr.load_model(speech_model.ONNX_MODEL, folder, quantization=speech_model.ONNX_QUANTIZATION,
                                sess_options=speech_model.session_options())
    return speech_model.OnnxParakeet(model.with_timestamps())


WORDS = [
    ("w5 w7. w12 w13 w{}.".format(made.MAX_WORD), "in any order, at a sentence's end, with a pause of one frame "
     "or none", 0, [("silence", 3), (5, 4, False), (7, 2, True), ("silence", 1), (12, 1, False), (13, 10, False),
                   (made.MAX_WORD, 3, True), ("silence", 5)]),
    ("w7 w9.", "a word whose first frame is before the window is not heard", 2,
     [(4, 5, False), (7, 3, False), ("silence", 12), (9, 6, True), ("silence", 2)]),
    ("w2 w5 w7", "the chords of the window's words are not heard again in its pauses", 0,
     [(2, 8, False), ("silence", 1), (5, 15, False), ("silence", 1), (7, 2, False)]),
]


@pytest.mark.parametrize("said,case,skip,items", WORDS, ids=[w[1] for w in WORDS])
def test_the_words_model_hears_the_tests_words(words_model, said, case, skip, items):
    samples = made.words_audio(items)[skip * made.FRAME_SAMPLES:]
    tokens = words_model.tokens(samples)
    assert " ".join(w[0] for w in tokens_to_words(tokens, 0.0)) == said
    starts, at = [], -skip
    for item in items:
        if item[0] != "silence" and at >= 0:
            starts.append(at)
        at += item[1]
    assert [grid(t[1]) for t in tokens if t[0] == " w"] == starts


def test_a_word_past_the_codes_has_no_sound():
    with pytest.raises(ValueError, match="numbers go from 0 to"):
        made.words_audio([(made.MAX_WORD + 1, 2, False)])
