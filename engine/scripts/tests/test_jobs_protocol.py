"""The /jobs protocol as both whole-file services speak it, run against each."""

import json
import os
import re

import pytest

import file_api
import phonon_server
import vibevoice_server
from job_services import KINDS, Phonon, Service, eventually, tone

NO_BODY = {"error": "Send the audio file as the request body"}
REFUSED = {"error": "This web page is not on the list of pages allowed to use this address."}


def parse_answer(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip()] = value.strip()
    assert int(headers["Content-Length"]) == len(body)
    answer = json.loads(body) if body else None
    return int(lines[0].split()[1]), headers, answer


@pytest.fixture(scope="module", params=sorted(KINDS))
def shared_service(request, tmp_path_factory, venv):
    kind = KINDS[request.param]
    python = os.path.join(venv, "bin", "python") if kind is Phonon else "/usr/bin/python3"
    service = Service(kind, str(tmp_path_factory.mktemp(kind.name)), python=python)
    kind.normal(service)
    yield service
    service.stop()


@pytest.fixture(params=sorted(KINDS))
def kind(request):
    return KINDS[request.param]


REQUESTS = [
    # name, request bytes, status, answer
    ("no Content-Length", b"POST /jobs HTTP/1.1\r\nHost: x\r\n\r\n", 400, NO_BODY),
    ("zero Content-Length", b"POST /jobs HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 400, NO_BODY),
    ("over 4 GiB", b"POST /jobs HTTP/1.1\r\nHost: x\r\nContent-Length: 4294967297\r\n\r\nabc", 400, NO_BODY),
    ("length not a number", b"POST /jobs HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\nabc", 400, NO_BODY),
    ("unknown id", b"GET /jobs/0123456789ab HTTP/1.1\r\nHost: x\r\n\r\n", 404, {"error": "No such job"}),
    ("partial of unknown id", b"GET /jobs/0123456789ab/partial HTTP/1.1\r\nHost: x\r\n\r\n", 404,
     {"error": "No such job"}),
    ("id not hexadecimal", b"GET /jobs/ZZ HTTP/1.1\r\nHost: x\r\n\r\n", 404, {"error": "No such job"}),
    ("other GET", b"GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n", 404, {"error": "No such job"}),
    ("other POST", b"POST /elsewhere HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx", 404,
     {"error": "Not found"}),
    ("other DELETE", b"DELETE /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n", 404, {"error": "Not found"}),
    ("delete unknown id", b"DELETE /jobs/0123456789ab HTTP/1.1\r\nHost: x\r\n\r\n", 200, {"ok": True}),
    ("cancel unknown id", b"POST /jobs/0123456789ab/cancel HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
     200, {"ok": True}),
]


@pytest.mark.parametrize("data,status,expected", [r[1:] for r in REQUESTS], ids=[r[0] for r in REQUESTS])
def test_requests(shared_service, data, status, expected):
    got, headers, answer = parse_answer(shared_service.raw(data))
    assert (got, answer) == (status, expected)
    assert headers["Content-Type"] == "application/json"
    assert headers["Access-Control-Allow-Origin"] == "*"
    assert headers["Access-Control-Allow-Private-Network"] == "true"


def test_options_answers_the_preflight_without_a_body(shared_service):
    status, headers, body = shared_service.request("OPTIONS", "/jobs", headers={"Origin": "https://allowed.example"})
    assert (status, body) == (204, b"")
    assert {k: v for k, v in headers.items() if k.startswith("Access-Control-") or k == "Vary"} == {
        "Access-Control-Allow-Origin": "https://allowed.example",
        "Vary": "Origin",
        "Access-Control-Allow-Methods": "GET, POST, DELETE, OPTIONS",
        "Access-Control-Allow-Headers": "Content-Type",
        "Access-Control-Allow-Private-Network": "true",
        "Access-Control-Max-Age": "600",
    }


ORIGINS = [
    # origin, admitted
    (None, True),
    ("https://allowed.example", True),
    ("https://allowed.example/", True),
    ("http://localhost:5173", True),
    ("https://evil.example", False),
    ("http://localhost.evil.example", False),
    ("null", False),
]


@pytest.mark.parametrize("origin,admitted", ORIGINS, ids=[str(o[0]) for o in ORIGINS])
@pytest.mark.parametrize("method,path", [("GET", "/health"), ("OPTIONS", "/jobs"), ("POST", "/jobs"),
                                         ("DELETE", "/jobs/0123456789ab"), ("GET", "/jobs/0123456789ab")])
def test_origins(shared_service, origin, admitted, method, path):
    before = shared_service.job_folders()
    status, headers, answer = shared_service.request(method, path, tone(0.5) if method == "POST" else None,
                                                     {"Origin": origin} if origin else {})
    if admitted:
        assert status in (200, 202, 204, 404)
        assert headers["Access-Control-Allow-Origin"] == (origin or "*")
        assert headers["Vary"] == "Origin"
        if status == 202:
            shared_service.request("DELETE", "/jobs/" + answer["id"])  # nothing to wait for later
    else:
        assert (status, answer) == (403, REFUSED)
        assert not [name for name in headers if name.startswith("Access-Control-")]
        # An earlier test's job may still be cleaned away meanwhile: what
        # matters is that the refused request made no folder.
        assert set(shared_service.job_folders()) <= set(before)


def test_a_finished_job(shared_service):
    job_id = shared_service.upload(tone(1.0))
    assert re.fullmatch("[0-9a-f]{12}", job_id)
    answer = shared_service.wait(job_id)
    assert answer["status"] == "done", answer
    assert (answer["id"], answer["stage"], answer["progress"], answer["has_partial"]) == (job_id, "Done", 1.0, False)
    assert answer["result"]["lines"][0]["text"] == "Hello there."
    assert shared_service.request("GET", "/jobs/%s/partial" % job_id)[:3:2] == (404, {"error": "Not ready"})


def test_a_body_cut_short_leaves_no_job(start_service, kind):
    service = start_service(kind.name)
    kind.slow(service, 2)
    answer = service.raw(b"POST /jobs?name=a.wav HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"
                         + tone(1.0)[:5000])
    assert parse_answer(answer)[::2] == (400, NO_BODY)
    assert service.job_folders() == []
    assert service.request("GET", "/health")[2]["busy"] is False
    assert not service.saw("file job", 0.2)


def test_cancel_queued_working_and_finished_jobs(start_service, kind):
    service = start_service(kind.name)
    kind.normal(service)
    finished = service.upload(tone(0.5))
    service.wait(finished)
    kind.slow(service, 1.5)
    working = service.upload(tone(0.5))
    queued = service.upload(tone(0.5))
    assert eventually(lambda: service.job(working)["status"] == "working")
    assert service.job(queued)["status"] == "queued"
    assert service.request("GET", "/health")[2]["busy"] is True
    assert len(service.job_folders()) == 3
    for job_id, how in ((queued, "DELETE"), (finished, "POST"), (working, "DELETE")):
        path = "/jobs/" + job_id + ("/cancel" if how == "POST" else "")
        assert service.request(how, path)[::2] == (200, {"ok": True})
        assert service.request("GET", "/jobs/" + job_id)[0] == 404
    assert eventually(lambda: service.job_folders() == [], 30)
    assert service.request("GET", "/health")[2]["busy"] is False
    kind.normal(service)
    assert service.wait(service.upload(tone(0.5)))["status"] == "done"  # the worker goes on


def test_only_finished_jobs_expire(start_service, kind):
    service = start_service(kind.name, clock=1000)
    kind.normal(service)
    old_done = service.upload(tone(0.5))
    service.wait(old_done)
    kind.slow(service, 1.5)
    old_working = service.upload(tone(0.5))
    assert eventually(lambda: service.job(old_working)["status"] == "working")
    service.set_clock(1000 + 3601)
    kind.normal(service)
    young = service.upload(tone(0.5))
    assert service.request("GET", "/jobs/" + old_done)[0] == 404
    assert service.job(old_working)["status"] == "working"
    assert service.wait(old_working)["status"] == "done"
    service.wait(young)
    service.upload(tone(0.5))
    assert service.request("GET", "/jobs/" + old_working)[0] == 404
    assert service.job(young)["status"] == "done"
    assert len(service.job_folders()) == 2


def test_hotwords_rules():
    phonon = phonon_server
    cases = [
        ("Alpha , Beta", ["Alpha", "Beta"]),
        ('["Alpha", " Beta ", "Alpha", ""]', ["Alpha", "Beta"]),
        ('"Solo, with comma"', ["Solo, with comma"]),
        ("42", ["42"]),
        ("", []),
        (json.dumps(["x" * 101, "y" * 100]), ["y" * 100]),
        (json.dumps(["t%d" % i for i in range(30)]), ["t%d" % i for i in range(25)]),
    ]
    for text, expected in cases:
        assert phonon.parse_hotwords(text, 25) == expected, text
    assert len(vibevoice_server.parse_hotwords(json.dumps(["t%d" % i for i in range(300)]), 200)) == 200


@pytest.mark.parametrize("module", [file_api, phonon_server, vibevoice_server], ids=lambda m: m.__name__)
def test_every_service_stores_an_upload_under_the_same_extension(module):
    for name, ext in [("talk.m4a", ".m4a"), ("talk", ".bin"), ("a.b/../c", ".bin"), ("talk.abcdefghij", ".abcdefg"),
                      ("x.a b", ".bin"), ("x.", ".bin")]:
        assert module.upload_extension(name) == ext, name
