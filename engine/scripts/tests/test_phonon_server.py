import json
import os
import re
import subprocess
import time
import urllib.parse

import pytest

import phonon_server as ps
from job_services import PYTHON, TOOLS, Phonon, alive, eventually, tone, write_tool


def read_log(service):
    with open(service.file("fermion.log")) as f:
        return [json.loads(line) for line in f]


def tools_only(tmp_path, *tools):
    """A PATH folder holding only the named fake tools (no ffmpeg)."""
    folder = tmp_path / "tools"
    folder.mkdir(exist_ok=True)
    for name, target in tools:
        os.symlink(target, folder / name)
    return str(folder)


def test_a_file_is_transcribed_by_fermion(start_service):
    service = start_service("phonon")
    assert service.saw("Phonon (phonon-2): listening on http://127.0.0.1:%d  (fermion found, ffmpeg found)"
                       % service.port)
    status, _, health = service.request("GET", "/health")
    assert (status, health) == (200, {"ok": True, "service": "phonon", "model": "phonon-2", "busy": False,
                                      "ffmpeg": True, "installed": True})
    Phonon.answer(service, segments=[{"start": 0.25, "end": 0.75, "text": " Hello there. "}])
    job_id = service.upload(tone(1.0), "name=talk.wav&hotwords=" + urllib.parse.quote(json.dumps(["Acme, Inc", "Zed"])))
    answer = service.wait(job_id)
    assert answer["result"] == {"duration": 1.0, "speakers": ["1"],
                                "lines": [{"speaker": "1", "text": "Hello there.", "start": 0.25, "end": 0.75}]}
    argv = read_log(service)[-1]
    assert argv[:-1] == ["transcribe", "phonon-2", "--json", "--hotwords", "Acme  Inc,Zed"]
    assert re.search(r"/phonon-job-[^/]+/audio\.wav$", argv[-1])
    assert service.saw("file job %s started: 0.0 MB, 2 names and terms" % job_id)
    assert service.saw("file job %s: read 0 MB (1 s of sound) in " % job_id)
    assert service.saw("file job %s done: 1s of audio, 1 lines, 0.25s to decode, " % job_id)
    assert os.listdir(os.path.join(service.tmp, service.job_folders()[0])) == []


@pytest.mark.parametrize("hotwords,tail", [
    ([], []),
    (["Alpha", "Beta"], ["--hotwords", "Alpha,Beta"]),
    (["Acme, Inc"], ["--hotwords", "Acme  Inc"]),
])
def test_fermion_command_line(hotwords, tail):
    assert ps.fermion_argv("/v/fermion", "phonon-2.5", hotwords, "/j/audio.wav") == \
        ["/v/fermion", "transcribe", "phonon-2.5", "--json"] + tail + ["/j/audio.wav"]


SENTENCE_A = " ".join(["alpha"] * 34) + " end."  # 35 words, 208 characters
SENTENCE_B = " ".join(["be"] * 34) + " stop!"  # 35 words, 107 characters
LINES = [
    # name, segments, lines as (text, start, end)
    ("one short segment", [{"start": 1.234, "end": 2.345, "text": "  Hi.  "}], [("Hi.", 1.23, 2.35)]),
    ("two sentences of 35 words share the span by length",
     [{"start": 10.0, "end": 41.5, "text": SENTENCE_A + " " + SENTENCE_B}],
     [(SENTENCE_A, 10.0, 30.8), (SENTENCE_B, 30.8, 41.5)]),
    ("70 words without a split point stay one line",
     [{"start": 0, "end": 7, "text": " ".join(["word"] * 70)}], [(" ".join(["word"] * 70), 0.0, 7.0)]),
    ("sentences are packed up to 60 words",
     [{"start": 0, "end": 3, "text": " ".join(["a"] * 29 + ["a."] + ["b"] * 24 + ["b?"] + ["c"] * 19 + ["c."])}],
     [(" ".join(["a"] * 29 + ["a."] + ["b"] * 24 + ["b?"]), 0.0, 2.21),  # 111 and 40 characters
      (" ".join(["c"] * 19 + ["c."]), 2.21, 3.0)]),
    ("missing start is 0, missing end is the start", [{"text": "a"}, {"start": 4, "text": "b"}],
     [("a", 0.0, 0.0), ("b", 4.0, 4.0)]),
    ("a reversed span ends at its start", [{"start": 5, "end": 3, "text": "a"}], [("a", 5.0, 5.0)]),
    ("times as numeric text", [{"start": "1.5", "end": "2", "text": "a"}], [("a", 1.5, 2.0)]),
    ("blank, missing and odd segments are skipped",
     [{"start": 0, "end": 1, "text": "  "}, {"start": 0}, "text", None, {"text": "kept"}], [("kept", 0.0, 0.0)]),
]


@pytest.mark.parametrize("segments,expected", [c[1:] for c in LINES], ids=[c[0] for c in LINES])
def test_lines_from_segments(segments, expected):
    lines = ps.make_lines(segments)
    assert [(l["text"], l["start"], l["end"]) for l in lines] == expected
    assert {l["speaker"] for l in lines} <= {"1"}


def test_lines_from_no_segments():
    assert ps.make_lines(None) == [] and ps.make_lines({"text": "a"}) == []


def test_limits_and_lengths(tmp_path):
    assert ps.transcribe_limits(None) == (46.0, 480.0)
    assert ps.transcribe_limits(600) == (16.0, 180.0)
    lonely = tmp_path / "ffmpeg"
    lonely.write_text("")
    assert ps.find_ffprobe(str(lonely)) is None and ps.find_ffprobe(None) is None
    assert ps.media_length(None, "/nowhere.wav") is None
    wav = tmp_path / "a.wav"
    wav.write_bytes(tone(1.5))
    assert abs(ps.media_length("/usr/bin/ffprobe", str(wav)) - 1.5) < 0.01
    wav.write_bytes(b"not audio")
    assert ps.media_length("/usr/bin/ffprobe", str(wav)) is None
    assert [ps.duration_text(s) for s in (0, 59.9, 60, 3725)] == ["0 s", "59 s", "1 min 0 s", "62 min 5 s"]


FAILURES = [
    # name, fermion script, error
    ("last error line cut to 300", {"stderr": ["loading", "  Error: " + "x" * 400 + "  ", ""], "exit": 1},
     "Error: " + "x" * 293),
    ("no error output", {"exit": 3}, "Phonon failed"),
    ("an answer that is not JSON", {"stdout": "Segmentation fault"},
     "Phonon gave an answer this service could not read. Try the file again."),
    ("no sound", {"segments": [], "duration_seconds": 0.2}, "The file has no sound in it."),
]


def test_failures(start_service):
    service = start_service("phonon")
    for name, script, error in FAILURES:
        Phonon.answer(service, **script)
        answer = service.wait(service.upload(tone(0.5)))
        assert (answer["status"], answer["error"]) == ("error", error), name
        assert "result" not in answer
    Phonon.answer(service, segments=[], duration_seconds=12.5)
    assert service.wait(service.upload(tone(0.5)))["result"] == {"duration": 12.5, "lines": [], "speakers": ["1"]}
    assert service.saw("failed: Phonon failed")


def test_a_cancel_stops_fermion_and_its_whole_group(start_service):
    service = start_service("phonon")
    pids_file = service.file("pids.json")
    Phonon.answer(service, hang=pids_file)
    job_id = service.upload(tone(0.5))
    pids = eventually(lambda: os.path.exists(pids_file) and json.load(open(pids_file)), 30)
    assert service.job(job_id)["stage"].startswith("Transcribing")
    began = time.monotonic()
    assert service.request("DELETE", "/jobs/" + job_id)[0] == 200
    assert eventually(lambda: not alive(pids["tool"]) and not alive(pids["grandchild"]), 30)
    # Both ignore SIGTERM: only the SIGKILL two seconds later ends them.
    assert 1.5 < time.monotonic() - began < 3.5
    assert eventually(lambda: service.job_folders() == [], 30)
    assert not service.saw("failed", 0.2)
    Phonon.answer(service)
    assert service.wait(service.upload(tone(0.5)))["status"] == "done"


def test_a_fermion_run_past_its_limit_is_stopped(start_service):
    service = start_service("phonon", sets={"TRANSCRIBE_LIMIT_BASE": 1})
    Phonon.answer(service, sleep=30)
    job_id = service.upload(tone(0.5))
    ticked = eventually(lambda: service.job(job_id)["stage"] == "Transcribing (1 s so far)" and service.job(job_id))
    assert ticked and ticked["progress"] > 0.25
    answer = service.wait(job_id)
    assert re.fullmatch(r"Phonon took far longer than it should have \((1|2) seconds\) and was stopped\. Try the "
                        r"file again; if it keeps happening, quit and reopen the Harlowmere Local app, or use "
                        r"another transcriber\.", answer["error"]), answer


def test_without_ffmpeg_afconvert_decodes(start_service, tmp_path):
    path = tools_only(tmp_path, ("afconvert", os.path.join(TOOLS, "afconvert")))
    service = start_service("phonon", env={"PATH": path})
    assert service.saw("(fermion found, ffmpeg NOT found)")
    assert service.request("GET", "/health")[2]["ffmpeg"] is False
    answer = service.wait(service.upload(tone(1.25, rate=44100)))
    assert answer["result"]["duration"] == 1.25  # the fake measures the 16 kHz WAVE file it was given
    bad = service.wait(service.upload(b"RIFF but no sound at all" * 10, "name=a.wav"))
    assert bad["error"].startswith("Could not read that audio file (")
    assert bad["error"].endswith("). Installing ffmpeg (sudo apt install ffmpeg) lets it read more kinds.")


def test_without_ffmpeg_or_afconvert_the_file_cannot_be_read(start_service, tmp_path):
    service = start_service("phonon", env={"PATH": tools_only(tmp_path)})
    assert service.wait(service.upload(tone(0.5)))["error"] == (
        "Could not read that audio file (unknown format). Installing ffmpeg (sudo apt install ffmpeg) lets it read "
        "more kinds.")


def test_fermion_is_found_beside_the_python_as_it_is_then_on_the_path(start_service, tmp_path, venv):
    # The virtual environment's python links to /usr/bin/python3, where no fermion is.
    inside = start_service("phonon", env={"PATH": "/usr/bin:/bin"})
    assert inside.request("GET", "/health")[2]["installed"] is True
    outside = start_service("phonon", python=PYTHON)
    assert outside.request("GET", "/health")[2]["installed"] is False
    assert outside.saw("(fermion NOT installed, ffmpeg found)")
    assert outside.wait(outside.upload(tone(0.5)))["error"] == (
        "Phonon is not installed here (pip install fermion-research mlx mlx-audio soundfile scipy zstandard).")
    path = tools_only(tmp_path, ("fermion", os.path.join(venv, "bin", "fermion")))
    on_path = start_service("phonon", python=PYTHON, env={"PATH": path + ":" + os.environ["PATH"]})
    assert on_path.request("GET", "/health")[2]["installed"] is True


def warm(python, env, *args):
    return subprocess.run([python, Phonon.script, "--warm"] + list(args), capture_output=True, text=True, env=env,
                          timeout=30)


def test_warm_fetches_the_model(tmp_path, venv):
    env = dict(os.environ, FERMION_CACHE_DIR=str(tmp_path / "models"), FAKE_FERMION_LOG=str(tmp_path / "log"),
               FAKE_FERMION_SCRIPT=str(tmp_path / "script.json"))
    python = os.path.join(venv, "bin", "python")
    done = warm(python, env, "--model", "phonon-2.5")
    assert (done.returncode, done.stdout.splitlines()[-1]) == (0, "speech model ready")
    assert os.path.exists(tmp_path / "models" / "phonon-2.5" / "weights.safetensors")
    assert json.loads(open(tmp_path / "log").read()) == ["transcribe", "phonon-2.5", "--download-only"]
    (tmp_path / "script.json").write_text(json.dumps({"exit": 4, "stderr": ["network down"]}))
    failed = warm(python, env)
    assert failed.returncode != 0 and "speech model ready" not in failed.stdout
    assert "network down" in failed.stderr
    missing = warm(PYTHON, dict(env, PATH="/nowhere"))
    assert (missing.returncode, missing.stderr.strip()) == (1, ps.NOT_INSTALLED)
    assert warm(python, env, "--model", "phonon-3").returncode == 2


def test_a_hung_decoder_is_stopped_at_its_time_limit(start_service, tmp_path):
    folder = tmp_path / "hung"
    folder.mkdir()
    write_tool(str(folder / "ffmpeg"), "fake_hung_tool.py")
    service = start_service("phonon", sets={"DECODE_LIMIT": 1.5},
                            env={"PATH": str(folder), "FAKE_HANG_PIDS": str(tmp_path / "pids.json")})
    job_id = service.upload(tone(0.5))
    ticked = eventually(lambda: service.job(job_id)["stage"] == "Reading the audio (1 s so far)" and service.job(job_id))
    assert ticked and 0.02 < ticked["progress"] < 0.25
    assert re.fullmatch(r"[23] seconds", service.wait(job_id)["error"])
    pids = json.load(open(tmp_path / "pids.json"))
    assert eventually(lambda: not alive(pids["tool"]) and not alive(pids["grandchild"]), 30)
