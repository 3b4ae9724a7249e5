import concurrent.futures
import errno
import http.client
import json
import os
import re
import socket
import subprocess
import threading
import time

import numpy as np
import pytest

import fake_audio_code as code
import file_api
import speech_model
from conftest import MLX, ONNX, EngineServer, run, stand_in_speech_model, ws_session
from fake_audio_code import write_wav
from glossary_service import Glossary

SR = code.SR


def encode(wav, suffix):
    out = wav[:-4] + suffix
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-i", wav, out], check=True)
    return out


class Api:
    """The file service on a free port, in this process, with the fake model."""

    def __init__(self, script_dir, glossary_path, allowed="", runtime=ONNX):
        os.environ["ALLOWED_ORIGINS"] = allowed
        self.model_thread = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        self.logs = []
        model = stand_in_speech_model(runtime)
        self.service = file_api.start_api("127.0.0.1", 0, self.model_thread.submit, lambda: model,
                                          self.logs.append, Glossary(glossary_path))
        self.port = self.service.server.server_address[1]

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        data = res.read()
        conn.close()
        answer = json.loads(data) if data and "json" in (res.getheader("Content-Type") or "") else data
        return res.status, dict(res.getheaders()), answer

    def upload(self, path, query=""):
        with open(path, "rb") as f:
            status, _, answer = self.request("POST", "/jobs?name=" + os.path.basename(path) + query, f.read())
        assert status == 202, answer
        return answer["id"]

    def wait(self, job_id, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status, _, answer = self.request("GET", "/jobs/" + job_id)
            if answer.get("status") in ("done", "error"):
                return answer
            time.sleep(0.05)
        raise AssertionError("job did not end: %r" % answer)

    def close(self):
        self.service.server.shutdown()
        self.service.server.server_close()
        self.service.runner.shutdown(wait=True)
        self.model_thread.shutdown(wait=True)


@pytest.fixture
def api_on(script_dir, tmp_path, monkeypatch):
    """api_on(runtime): the file service with that runtime's stand-in model."""
    monkeypatch.setattr(file_api, "HERE", script_dir)
    glossary = tmp_path / "glossary.json"
    glossary.write_text(json.dumps({"API": "Application programming interface."}))
    started = []

    def start(runtime):
        started.append(Api(script_dir, str(glossary), allowed="https://allowed.example", runtime=runtime))
        return started[-1]

    yield start
    for service in started:
        service.close()


@pytest.fixture
def api(api_on):
    return api_on(ONNX)


def two_speakers():
    items = []
    for i in range(1, 4):
        items += [(i, 0.3, 0, i == 3), ("silence", 0.1)]
    items.append(("silence", 0.5))
    for i in range(10, 14):
        items += [(i, 0.3, 1, i == 13), ("silence", 0.1)]
    return code.render(items + [("silence", 0.5)])


# onnxruntime's package times token starts in whole 80 ms frames.
@pytest.mark.parametrize("suffix,runtime,second", [(".wav", ONNX, 1.68), (".flac", ONNX, 1.68), (".wav", MLX, 1.7)])
def test_job_transcribes_and_labels_a_file(api_on, tmp_path, suffix, runtime, second):
    api = api_on(runtime)
    wav = write_wav(tmp_path / "talk.wav", two_speakers())
    job_id = api.upload(wav if suffix == ".wav" else encode(wav, suffix))
    answer = api.wait(job_id)
    assert answer["status"] == "done" and answer["stage"] == "Done" and answer["progress"] == 1.0
    assert answer["has_partial"] is True
    result = answer["result"]
    assert result["duration"] == 3.8
    assert result["speakers"] == ["1", "2"]
    assert [(l["speaker"], l["text"], l["start"], l["end"]) for l in result["lines"]] == [
        ("1", "w1 w2 w3.", 0.0, 1.1), ("2", "w10 w11 w12 w13.", second, 3.2)]
    status, _, partial = api.request("GET", "/jobs/%s/partial" % job_id)
    assert status == 200 and partial["speakers"] == ["1"] and len(partial["lines"]) == 2
    assert any(line.startswith("file job %s started: talk%s (0.1 MB, speaker labels on)" % (job_id, suffix))
               or line.startswith("file job %s started: talk%s (0.0 MB, speaker labels on)" % (job_id, suffix))
               for line in api.logs)


def test_lossy_file_is_decoded_by_ffmpeg(api, tmp_path):
    wav = write_wav(tmp_path / "talk.wav", two_speakers())
    answer = api.wait(api.upload(encode(wav, ".mp3"), "&diarize=0"))
    assert answer["status"] == "done"
    assert abs(answer["result"]["duration"] - 3.8) < 0.2


def test_without_speaker_labels_every_line_is_speaker_one(api, tmp_path):
    answer = api.wait(api.upload(write_wav(tmp_path / "a.wav", two_speakers()), "&diarize=0"))
    assert answer["has_partial"] is False
    assert {l["speaker"] for l in answer["result"]["lines"]} == {"1"}
    assert answer["result"]["speakers"] == ["1"]


def test_without_a_speaker_python_every_line_is_speaker_one(api, tmp_path, monkeypatch):
    monkeypatch.setattr(file_api, "HERE", str(tmp_path))
    answer = api.wait(api.upload(write_wav(tmp_path / "a.wav", two_speakers())))
    assert answer["status"] == "done" and answer["result"]["speakers"] == ["1"]


CHUNK_FAILED = ("Speaker labelling failed (RuntimeError: fake speaker model failed on chunk {}): if it happens "
                "again, install the speech engine again from the setup panel.")
STOPPED = "speaker labels stopped, the words go on without them: "
WORKER_FAILURES = [
    # name, environment, the speaker Python's mode, copies of the talk, what the log says
    # Its input all written (3.8 s, less than a chunk) before it fails on
    # the one chunk, filled up at the end of its input.
    ("its model fails on the last chunk", {"FAKE_DIAR_FAIL_AT": "0"}, 0o755, 1,
     [STOPPED + "the speaker worker exited with status 1: " + CHUNK_FAILED.format(0)]),
    # More audio than a pipe holds is still to be written when it fails
    # (76 s, the second 30 s chunk).
    ("its model fails while the file is fed", {"FAKE_DIAR_FAIL_AT": "1"}, 0o755, 20,
     [STOPPED + "the speaker worker exited with status 1: " + CHUNK_FAILED.format(1)]),
    ("the speaker Python cannot be run", {}, 0o644, 1,
     [STOPPED + "the speaker worker could not be started ([Errno 13] Permission denied: '{python}'): install "
      "the speech engine again from the setup panel"]),
]


@pytest.mark.parametrize("name,env,mode,copies,expected", WORKER_FAILURES, ids=[f[0] for f in WORKER_FAILURES])
def test_when_the_worker_fails_every_line_is_speaker_one_and_the_log_says_why(name, env, mode, copies, expected, api,
                                                                              script_dir, tmp_path, monkeypatch):
    python = os.path.join(script_dir, ".venv", "bin", "python")
    os.chmod(python, mode)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    answer = api.wait(api.upload(write_wav(tmp_path / "a.wav", np.tile(two_speakers(), copies))))
    assert answer["status"] == "done" and answer["result"]["speakers"] == ["1"]
    assert [l["text"] for l in answer["result"]["lines"]] == ["w1 w2 w3.", "w10 w11 w12 w13."] * copies
    said = [line for line in api.logs if "speaker" in line and "file job" not in line]
    assert said == [line.format(python=python) for line in expected]


def test_long_sentence_splits_into_lines_of_forty_words(api, tmp_path):
    items = []
    for i in range(1, 46):
        items += [(i, 0.2, 0, False), ("silence", 0.05)]
    answer = api.wait(api.upload(write_wav(tmp_path / "a.wav", code.render(items)), "&diarize=0"))
    assert [len(l["text"].split()) for l in answer["result"]["lines"]] == [40, 5]


ERRORS = [
    # method, path, body, expected status, expected answer
    ("POST", "/jobs", None, 400, {"error": "Send the audio file as the request body"}),
    ("POST", "/jobs", b"", 400, {"error": "Send the audio file as the request body"}),
    ("GET", "/jobs/abc123", None, 404, {"error": "No such job"}),
    ("GET", "/jobs/abc123/partial", None, 404, {"error": "No such job"}),
    ("GET", "/elsewhere", None, 404, {"error": "No such job"}),
    ("POST", "/elsewhere", b"x", 404, {"error": "Not found"}),
    ("DELETE", "/jobs/abc123", None, 200, {"ok": True}),
    ("POST", "/jobs/abc123/cancel", None, 200, {"ok": True}),
    ("GET", "/health", None, 200, {"ok": True, "ffmpeg": True}),
]


@pytest.mark.parametrize("method,path,body,status,expected", ERRORS, ids=[e[0] + e[1] for e in ERRORS])
def test_answers(api, method, path, body, status, expected):
    got, headers, answer = api.request(method, path, body)
    assert (got, answer) == (status, expected)
    assert headers["Content-Type"] == "application/json"
    assert headers["Access-Control-Allow-Origin"] == "*"
    assert headers["Access-Control-Allow-Private-Network"] == "true"


def test_a_head_answer_has_no_body_so_the_connection_goes_on(api):
    # Both requests on one connection: a body after the HEAD answer would be
    # read as the start of the next answer.
    with socket.create_connection(("127.0.0.1", api.port), timeout=30) as s:
        s.sendall(b"HEAD /elsewhere HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 404 ")
    assert rest.startswith(b"HTTP/1.1 200 "), rest[:40]


def until(predicate, what):
    deadline = time.monotonic() + 10
    while not predicate():
        assert time.monotonic() < deadline, "no " + what + " in 10 s"
        time.sleep(0.02)


def no_space(model):
    def file_tokens(path, on_piece):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)

    model.file_tokens = file_tokens


FAILURES = [
    # case, file sent, what goes wrong in the service, the job's error
    ("ffmpeg cannot read it", "notes.mp3", None,
     r"Could not read notes\.mp3 as audio \(.+\): check that the file plays in a media player, or convert it to "
     r"WAV or MP3 and send it again\."),
    ("the disk fills while it is transcribed", "talk.wav", no_space,
     re.escape("[Errno 28] No space left on device: 'the decoded copy of talk.wav'")),
]


@pytest.mark.parametrize("case,name,breaks,error", FAILURES, ids=[f[0] for f in FAILURES])
def test_a_failed_job_names_the_file_the_user_sent_and_leaves_no_scratch_folder(case, name, breaks, error, api,
                                                                                tmp_path):
    sent = tmp_path / name
    if breaks is None:
        sent.write_bytes(b"this is not audio at all" * 10)
    else:
        write_wav(sent, two_speakers())
        breaks(api.service.get_model())
    job_id = api.upload(str(sent), "&diarize=0")
    answer = api.wait(job_id)
    assert answer["status"] == "error"
    assert re.fullmatch(error, answer["error"]), answer["error"]
    assert "file job {} failed: {}".format(job_id, answer["error"]) in api.logs
    assert not os.path.exists(api.service.get(job_id).dir)


def test_a_finished_job_leaves_no_scratch_folder(api, tmp_path):
    job_id = api.upload(write_wav(tmp_path / "a.wav", two_speakers()), "&diarize=0")
    assert api.wait(job_id)["status"] == "done"
    assert not os.path.exists(api.service.get(job_id).dir)


def test_cancel_while_transcribing_stops_at_the_next_piece(api, tmp_path, monkeypatch):
    # Eight pieces; the cancel comes while the model hears the first.
    monkeypatch.setattr(speech_model, "PIECE", 1.0)
    monkeypatch.setattr(speech_model, "OVERLAP", 0.5)
    model = api.service.get_model()
    heard, go = [], threading.Event()

    def tokens(samples):
        heard.append(len(samples))
        go.wait(10)
        return type(model).tokens(model, samples)

    model.tokens = tokens
    job_id = api.upload(write_wav(tmp_path / "a.wav", two_speakers()), "&diarize=0")
    job = api.service.get(job_id)
    until(lambda: heard, "first piece")
    assert api.request("POST", "/jobs/%s/cancel" % job_id)[2] == {"ok": True}
    go.set()
    until(lambda: not os.path.exists(job.dir), "end of the folder")
    assert api.model_thread.submit(len, heard).result(timeout=10) == 1
    assert job.result is None and job.status == "working"


def test_cancel_forgets_a_finished_job_and_removes_its_folder(api, tmp_path):
    job_id = api.upload(write_wav(tmp_path / "a.wav", two_speakers()), "&diarize=0")
    api.wait(job_id)
    folder = api.service.get(job_id).dir
    assert api.request("DELETE", "/jobs/" + job_id)[2] == {"ok": True}
    assert api.request("GET", "/jobs/" + job_id)[0] == 404
    assert not os.path.exists(folder)


def test_cancel_stops_a_working_job(api, tmp_path, monkeypatch):
    monkeypatch.setenv("FAKE_DIAR_DELAY", "0.2")
    job_id = api.upload(write_wav(tmp_path / "a.wav", np.tile(two_speakers(), 5)))
    job = api.service.get(job_id)
    while job.stage != "Labelling speakers":
        time.sleep(0.02)
    assert api.request("POST", "/jobs/%s/cancel" % job_id)[2] == {"ok": True}
    assert api.request("GET", "/jobs/" + job_id)[0] == 404
    deadline = time.monotonic() + 10
    while os.path.exists(job.dir) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not os.path.exists(job.dir)
    assert job.result is None


def test_only_ended_jobs_expire_counted_from_their_end(api, tmp_path, monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(file_api, "clock", lambda: now[0])
    monkeypatch.setenv("FAKE_DIAR_DELAY", "0.1")
    wav = write_wav(tmp_path / "a.wav", two_speakers())
    finished = api.upload(wav, "&diarize=0")
    api.wait(finished)
    long_running = api.upload(wav)  # still labelling speakers when the clock jumps
    now[0] += 3 * 3600
    ended_late = api.upload(wav, "&diarize=0")
    assert api.request("GET", "/jobs/" + finished)[0] == 404
    assert api.wait(long_running)["status"] == "done"
    api.wait(ended_late)
    now[0] += 3000  # under an hour after both ended
    api.upload(wav, "&diarize=0")
    assert api.request("GET", "/jobs/" + long_running)[0] == 200
    assert api.request("GET", "/jobs/" + ended_late)[0] == 200


def test_glossary_is_served_on_the_file_port(api):
    status, headers, answer = api.request("GET", "/abbr/")
    assert status == 200 and answer == {"terms": ["api"], "error": None}
    status, _, answer = api.request("GET", "/abbr/APIs")
    assert status == 200 and answer["entries"][0]["senses"] == [{"definition": "Application programming interface."}]


ORIGINS = [
    # origin, status, Access-Control-Allow-Origin
    (None, 200, "*"),
    ("https://allowed.example", 200, "https://allowed.example"),
    ("https://evil.example", 403, None),
    ("null", 403, None),
]


@pytest.mark.parametrize("origin,status,cors", ORIGINS)
@pytest.mark.parametrize("method,path", [("GET", "/health"), ("OPTIONS", "/jobs"), ("GET", "/abbr/"),
                                         ("POST", "/jobs")])
def test_origin_allow_list(api, origin, status, cors, method, path):
    headers = {"Origin": origin} if origin else {}
    got, answer_headers, _ = api.request(method, path, b"x" if method == "POST" else None, headers)
    if status == 403:
        assert got == 403
        assert "Access-Control-Allow-Origin" not in answer_headers
    else:
        assert got in (200, 202, 204)
        assert answer_headers["Access-Control-Allow-Origin"] == cors


def test_live_session_keeps_its_interims_while_a_file_job_runs(script_dir, tmp_path):
    server = EngineServer(script_dir, {"FAKE_DIAR_DELAY": "0.25", "ALLOWED_ORIGINS": ""})
    try:
        wav = write_wav(tmp_path / "long.wav", np.tile(two_speakers(), 4))  # about 16 s: 4 s of labelling
        conn = http.client.HTTPConnection("127.0.0.1", server.port + 1, timeout=30)
        with open(wav, "rb") as f:
            conn.request("POST", "/jobs?name=long.wav", f.read())
        job_id = json.loads(conn.getresponse().read())["id"]

        def job():
            conn.request("GET", "/jobs/" + job_id)
            return json.loads(conn.getresponse().read())

        while job()["stage"] != "Labelling speakers":
            time.sleep(0.02)
        audio = code.render([(i, 0.3, 0, i == 8) for i in range(1, 9)] + [("silence", 0.5)])
        messages = run(ws_session(server.port, audio, query="?diarize=0", chunk=SR // 2))
        assert "interim" in [m["type"] for m in messages]
        assert messages[-1]["type"] == "done"
        assert job()["status"] == "working"  # the live session did not wait for the file
        deadline = time.monotonic() + 30
        while job()["status"] == "working" and time.monotonic() < deadline:
            time.sleep(0.1)
        assert job()["status"] == "done"
        conn.close()
    finally:
        server.stop()
