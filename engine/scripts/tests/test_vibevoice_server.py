import json
import os
import re
import subprocess
import time
import urllib.parse

import numpy as np
import pytest

import vibevoice_server as vs
from job_services import PYTHON, TOOLS, VibeVoice, alive, eventually, tone, write_tool

SR = 24000


def records(path, call=None):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        found = [json.loads(line) for line in f]
    return [r for r in found if call is None or r["call"] == call]


def calls(service, call=None):
    return records(service.file("mlx.log"), call)


def segment(start, end, speaker, text):
    return {"Start": start, "End": end, "Speaker": speaker, "Content": text}


def tools_only(tmp_path, *tools):
    folder = tmp_path / "tools"
    folder.mkdir(exist_ok=True)
    for name, target in tools:
        os.symlink(target, folder / name)
    return str(folder)


# --- the rules, in this process -----------------------------------------------------


@pytest.mark.parametrize("total,expected", [
    (0.5, [(0.0, 0.5)]),
    (59 * 60, [(0.0, 3540.0)]),
    (60 * 60, [(0.0, 1800.0), (1800.0, 3600.0)]),
    (2 * 3600, [(0.0, 2400.0), (2400.0, 4800.0), (4800.0, 7200.0)]),
    (3 * 3600, [(0.0, 2700.0), (2700.0, 5400.0), (5400.0, 8100.0), (8100.0, 10800.0)]),
])
def test_pieces(total, expected):
    assert vs.pieces(total) == expected


@pytest.mark.parametrize("seconds,prompt,limit", [
    (1.0, 100, 8192),
    (400.0, 100, 10000),
    (400.99, 100, 10024),
    (3000.0, 100, 65436),
    (1.0, 60000, 5536),
    (1.0, 64000, 2048),
])
def test_token_limit(seconds, prompt, limit):
    assert vs.token_limit(seconds, prompt) == limit


FOUR = [segment(0, 1, 0, "One."), segment(1, 2, 1, "Two."), segment(2, 3, 0, "Three."), segment(3, 4, 1, "Four.")]
ANSWERS = [
    # name, answer, segments as (text, start, end, speaker)
    ("a whole list", json.dumps(FOUR[:2]), [("One.", 0.0, 1.0, 0), ("Two.", 1.0, 2.0, 1)]),
    ("words before the list", "Sure: " + json.dumps(FOUR[:1]) + " done", [("One.", 0.0, 1.0, 0)]),
    ("cut short in the fourth segment", json.dumps(FOUR)[:-30],
     [("One.", 0.0, 1.0, 0), ("Two.", 1.0, 2.0, 1), ("Three.", 2.0, 3.0, 0)]),
    ("other key spellings",
     json.dumps([{"Start time": 1, "End time": 2, "Speaker ID": 3, "text": " a "}, {"Start": 2, "End": 3,
                                                                                  "speaker_id": 4, "text": "b"}]),
     [("a", 1.0, 2.0, 3), ("b", 2.0, 3.0, 4)]),
    ("Content before text", json.dumps([{"Content": "c", "text": "t"}, {"Content": None, "text": "t"}]),
     [("c", 0.0, 0.0, None), ("t", 0.0, 0.0, None)]),
    ("times as text", json.dumps([segment("1.5", "2.25", 0, "a"), segment("soon", 2, 0, "b")]),
     [("a", 1.5, 2.25, 0), ("b", 0.0, 0.0, 0)]),
    ("an end before its start", json.dumps([segment(5, 3, 0, "a")]), [("a", 5.0, 5.0, 0)]),
    ("empty texts are skipped", json.dumps([segment(0, 1, 0, "  "), segment(0, 1, 0, "x"), 7]),
     [("x", 0.0, 1.0, 0)]),
    ("blank", "  \n", []),
    ("not JSON", "I could not make out any speech.", []),
    ("a bracket inside a text", json.dumps([segment(0, 1, 0, "[laughs]")]), [("[laughs]", 0.0, 1.0, 0)]),
]


@pytest.mark.parametrize("answer,expected", [a[1:] for a in ANSWERS], ids=[a[0] for a in ANSWERS])
def test_reading_the_answer(answer, expected):
    assert [(s["text"], s["start"], s["end"], s["speaker"]) for s in vs.parse_answer(answer)] == expected


def test_speakers_are_numbered_per_piece_in_order_of_appearance():
    long_text = " ".join(["word"] * 59) + " end. " + " ".join(["more"] * 10) + "."
    parts = [
        (0.0, [{"text": "a", "start": 1.0, "end": 2.0, "speaker": 0}, {"text": "b", "start": 2, "end": 3, "speaker": 1},
               {"text": "c", "start": 3.0, "end": 4.0, "speaker": 0}]),
        (2400.0, [{"text": "d", "start": 0.004, "end": 1.0, "speaker": 0}]),
        (4800.0, [{"text": long_text, "start": 0.0, "end": 10.0, "speaker": 0}]
         + [{"text": str(i), "start": 11.0, "end": 12.0, "speaker": i} for i in range(1, 8)]),
    ]
    result = vs.make_result(7200.0, parts)
    assert [(l["speaker"], l["text"], l["start"]) for l in result["lines"][:5]] == [
        ("1", "a", 1.0), ("2", "b", 2.0), ("1", "c", 3.0), ("3", "d", 2400.0), ("4", long_text.split(" more")[0],
                                                                            4800.0)]
    assert result["lines"][5]["speaker"] == "4" and result["lines"][5]["end"] == 4810.0
    assert result["speakers"] == [str(n) for n in range(1, 12)]
    assert result["duration"] == 7200.0


@pytest.fixture
def fake_model(tmp_path, monkeypatch):
    """The fake model's script and record files for calls made in this process."""
    monkeypatch.setenv("FAKE_MLX_LOG", str(tmp_path / "mlx.log"))
    monkeypatch.setenv("FAKE_MLX_SCRIPT", str(tmp_path / "mlx.json"))

    def script(**settings):
        (tmp_path / "mlx.json").write_text(json.dumps(settings))

    script.records = lambda call=None: records(str(tmp_path / "mlx.log"), call)
    return script


def transcribe(samples, hotwords=(), cancel_after=None):
    """transcribe_piece with a fresh holder; gives (segments, progress values)."""
    progress = []
    checks = [0]

    def cancelled():
        checks[0] += 1
        return cancel_after is not None and checks[0] > cancel_after

    segments = vs.transcribe_piece(vs.ModelHolder(vs.MODEL), samples, list(hotwords), progress.append, cancelled)
    return segments, progress


def test_a_piece_is_generated_greedily_within_its_token_limit(fake_model):
    fake_model(answers=[json.dumps(FOUR[:1])], prompt_length=60000)
    segments, _ = transcribe(np.zeros(SR * 2, dtype=np.float32), ["Acme", "Zed"])
    assert [s["text"] for s in segments] == ["One."]
    prompt, = fake_model.records("prompt")
    assert (prompt["seconds"], prompt["hotwords"]) == (2.0, "Acme, Zed")
    generate, = fake_model.records("generate")
    assert generate["max_tokens"] == 5536
    assert generate["sampler"] == {"sampler": {"temp": 0.0, "top_p": 1.0, "min_p": 0.0, "min_tokens_to_keep": 1,
                                               "top_k": 0}}
    assert generate["logits_processors"] == [{"processors": {"repetition_penalty": 1.0,
                                                             "repetition_context_size": 100}}]
    assert [r["call"] for r in fake_model.records()][-2:] == ["generated", "clear_cache"]


def test_progress_is_read_every_64_tokens_from_the_last_end_time(fake_model):
    answer = json.dumps([segment(0, 2.5, 0, "x" * 40), segment(2.5, 7.5, 0, "y" * 60), segment(7.5, 30, 0, "z")])
    fake_model(answers=[answer])
    _, progress = transcribe(np.zeros(SR * 10, dtype=np.float32))
    expected = []
    for count in range(64, len(answer) + 1, 64):
        ends = re.findall(r'"End": ([0-9.]+),', answer[:count])
        if ends:
            expected.append(min(1.0, float(ends[-1]) / 10))
    assert len(expected) >= 3 and progress == expected


def test_progress_of_a_job_never_falls():
    job = vs.Job("0123456789ab", "/nowhere", "/nowhere/upload.wav", "a", [])
    for value in (0.4, 0.2, 0.5):
        vs.raise_progress(job, value)
    assert job.progress == 0.5


def test_a_cancel_stops_between_tokens(fake_model):
    fake_model(answers=["[" + "x" * 500])
    segments, _ = transcribe(np.zeros(SR, dtype=np.float32), cancel_after=10)
    assert segments is None
    assert fake_model.records("generated")[0]["tokens"] == 11
    assert fake_model.records()[-1]["call"] == "clear_cache"


@pytest.mark.parametrize("answer,error", [("I could not make out any speech.", vs.UNREADABLE), ("   ", None)])
def test_an_answer_without_segments(fake_model, answer, error):
    fake_model(answers=[answer])
    if error:
        with pytest.raises(vs.JobError, match=re.escape(error)):
            transcribe(np.zeros(SR, dtype=np.float32))
    else:
        assert transcribe(np.zeros(SR, dtype=np.float32))[0] == []


# --- the service as a child -----------------------------------------------------------


def test_a_file_is_transcribed_with_speakers(start_service):
    service = start_service("vibevoice")
    assert service.saw("VibeVoice (mlx-community/VibeVoice-ASR-4bit): listening on http://127.0.0.1:%d"
                       % service.port)
    health = service.request("GET", "/health")[2]
    assert health == {"ok": True, "service": "vibevoice", "model": "mlx-community/VibeVoice-ASR-4bit",
                      "loaded": False, "busy": False, "ffmpeg": True}
    VibeVoice.answer(service, [json.dumps([segment(0.1, 0.5, 7, "Hi."), segment(0.5, 0.9, 3, "Hello.")])])
    job_id = service.upload(tone(1.0, rate=44100), "name=talk.wav&hotwords=" + urllib.parse.quote("Acme, Zed"))
    answer = service.wait(job_id)
    assert answer["result"] == {"duration": 1.0, "speakers": ["1", "2"], "lines": [
        {"speaker": "1", "text": "Hi.", "start": 0.1, "end": 0.5},
        {"speaker": "2", "text": "Hello.", "start": 0.5, "end": 0.9}]}
    assert calls(service, "load") == [{"call": "load", "name": "mlx-community/VibeVoice-ASR-4bit"}]
    assert calls(service, "preprocess") == [{"call": "preprocess", "samples": SR, "sampling_rate": SR}]
    assert calls(service, "prompt")[0]["hotwords"] == "Acme, Zed"
    assert calls(service, "generate")[0]["max_tokens"] == 8192
    assert service.request("GET", "/health")[2]["loaded"] is True
    assert service.saw("file job %s done: 1s of audio, 2 lines, 2 speakers" % job_id)


def test_the_first_job_says_the_model_is_loading(start_service):
    service = start_service("vibevoice")
    VibeVoice.answer(service, load_delay=1.0)
    first = service.upload(tone(0.5))
    assert eventually(lambda: service.job(first)["stage"] == "Loading VibeVoice (about 9 GB of memory), then "
                                                            "transcribing", 5)
    service.wait(first)
    VibeVoice.answer(service, delay=0.01)
    second = service.upload(tone(0.5))
    assert eventually(lambda: service.job(second)["stage"] == "Transcribing", 30)
    service.wait(second)


def test_a_long_recording_is_done_in_pieces_with_speakers_of_their_own(start_service):
    service = start_service("vibevoice", sets={"MAX_SECONDS": 2, "PIECE_SECONDS": 1.5})
    VibeVoice.answer(service, [json.dumps([segment(0.1, 0.2, 0, "Piece %d." % i)]) for i in (1, 2, 3)])
    answer = service.wait(service.upload(tone(4.0)))
    assert [(l["speaker"], l["text"], l["start"]) for l in answer["result"]["lines"]] == [
        ("1", "Piece 1.", 0.1), ("2", "Piece 2.", 1.43), ("3", "Piece 3.", 2.77)]
    assert [c["samples"] for c in calls(service, "preprocess")] == [32000, 32000, 32000]


def test_failures(start_service):
    service = start_service("vibevoice")
    VibeVoice.answer(service, ["Sorry, no."])
    assert service.wait(service.upload(tone(0.5)))["error"] == vs.UNREADABLE
    assert service.wait(service.upload(tone(0.2)))["error"] == "The file has no sound in it."
    VibeVoice.answer(service, [" "])
    assert service.wait(service.upload(tone(0.5)))["result"] == {"duration": 0.5, "lines": [], "speakers": []}
    assert service.saw("failed: " + vs.UNREADABLE)


def test_a_cancel_stops_the_model_between_tokens(start_service):
    service = start_service("vibevoice")
    VibeVoice.answer(service, ["[" + "x" * 3000], delay=0.01)
    job_id = service.upload(tone(0.5))
    assert eventually(lambda: calls(service, "generate"), 30)
    assert service.request("POST", "/jobs/%s/cancel" % job_id)[0] == 200
    generated = eventually(lambda: calls(service, "generated"), 30)
    assert generated[0]["tokens"] < 3000
    assert eventually(lambda: service.job_folders() == [], 30)
    VibeVoice.answer(service)
    assert service.wait(service.upload(tone(0.5)))["status"] == "done"
    assert not service.saw("failed", 0.1)


def test_ffmpeg_fails_and_the_reader_works(start_service):
    service = start_service("vibevoice")
    answer = service.wait(service.upload(b"FAKE-SOUND 1.5\n", "name=odd.xyz"))
    assert answer["result"]["duration"] == 1.5
    assert calls(service, "read")[0] == {"call": "read", "dtype": "float32", "sample_rate": SR, "nchannels": 1}
    failed = service.wait(service.upload(b"nothing anyone can read", "name=odd.wav"))
    assert re.fullmatch(r"Could not read that audio file \(.+\)\. Installing ffmpeg \(sudo apt install ffmpeg\) lets "
                        r"it read more kinds\.", failed["error"])
    assert "unknown format" not in failed["error"]  # ffmpeg's own reason


def test_without_ffmpeg_afconvert_then_the_reader(start_service, tmp_path):
    with_afconvert = start_service("vibevoice", env={"PATH": tools_only(tmp_path, ("afconvert",
                                                                                   os.path.join(TOOLS, "afconvert")))})
    assert with_afconvert.request("GET", "/health")[2]["ffmpeg"] is False
    answer = with_afconvert.wait(with_afconvert.upload(tone(1.25, rate=44100)))
    assert answer["result"]["duration"] == 1.25
    assert calls(with_afconvert, "preprocess")[0]["samples"] == 1.25 * SR
    bare = start_service("vibevoice", env={"PATH": str(tmp_path / "empty")})
    assert bare.wait(bare.upload(b"FAKE-SOUND 0.5\n"))["result"]["duration"] == 0.5
    assert bare.wait(bare.upload(b"nothing anyone can read"))["error"] == (
        "Could not read that audio file (this computer cannot read this format). Installing ffmpeg "
        "(sudo apt install ffmpeg) lets it read more kinds.")


def hung_ffmpeg(tmp_path):
    folder = tmp_path / "hung"
    folder.mkdir()
    write_tool(str(folder / "ffmpeg"), "fake_hung_tool.py")
    return {"PATH": str(folder), "FAKE_HANG_PIDS": str(tmp_path / "pids.json")}


def test_a_hung_decoder_is_stopped_by_a_cancel(start_service, tmp_path):
    service = start_service("vibevoice", env=hung_ffmpeg(tmp_path))
    job_id = service.upload(b"FAKE-SOUND 1\n")
    pids = eventually(lambda: os.path.exists(tmp_path / "pids.json") and json.load(open(tmp_path / "pids.json")), 30)
    assert service.job(job_id)["stage"] == "Reading the audio"
    began = time.monotonic()
    assert service.request("DELETE", "/jobs/" + job_id)[0] == 200
    assert eventually(lambda: not alive(pids["tool"]) and not alive(pids["grandchild"]), 30)
    assert 1.5 < time.monotonic() - began < 3.5
    assert eventually(lambda: service.job_folders() == [], 30)
    assert calls(service, "read") == []  # a cancelled decode tries no other reader
    assert not service.saw("failed", 0.2)


def test_a_hung_decoder_is_stopped_at_its_time_limit(start_service, tmp_path):
    service = start_service("vibevoice", env=hung_ffmpeg(tmp_path), sets={"DECODE_LIMIT": 1})
    answer = service.wait(service.upload(b"FAKE-SOUND 1\n"))
    assert re.fullmatch(r"[12] seconds", answer["error"]), answer
    pids = json.load(open(tmp_path / "pids.json"))
    assert eventually(lambda: not alive(pids["tool"]) and not alive(pids["grandchild"]), 30)


def test_the_model_is_let_go_when_idle(start_service):
    service = start_service("vibevoice", sets={"IDLE_SECONDS": 0.5, "IDLE_CHECK_SECONDS": 0.2})
    VibeVoice.normal(service)
    service.wait(service.upload(tone(0.5)))
    assert eventually(lambda: service.request("GET", "/health")[2]["loaded"] is False, 30)
    assert service.saw("model let go after a quiet spell (it loads again with the next file)")
    assert calls(service)[-1]["call"] == "clear_cache"
    service.wait(service.upload(tone(0.5)))
    assert len(calls(service, "load")) == 2


def test_warm_loads_the_model(tmp_path):
    log, script = tmp_path / "mlx.log", tmp_path / "mlx.json"
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), "fakes"), FAKE_MLX_LOG=str(log),
               FAKE_MLX_SCRIPT=str(script))

    def warm():
        return subprocess.run([PYTHON, VibeVoice.script, "--warm", "--model", "some/model"], capture_output=True,
                              text=True, env=env, timeout=30)

    done = warm()
    assert (done.returncode, done.stdout.splitlines()[-1]) == (0, "speech model ready")
    assert records(str(log), "load") == [{"call": "load", "name": "some/model"}]
    script.write_text(json.dumps({"fail_load": "no such model"}))
    failed = warm()
    assert (failed.returncode, failed.stderr.strip()) == (1, "Error: no such model")


def test_the_service_starts_without_mlx_audio(start_service):
    service = start_service("vibevoice", env={"PYTHONPATH": ""})
    assert service.request("GET", "/health")[2]["loaded"] is False
