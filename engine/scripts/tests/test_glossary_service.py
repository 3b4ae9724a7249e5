import json
import os
import subprocess
import time
import urllib.parse

import pytest

import glossary_service as gs
import phonon_server
import vibevoice_server
from conftest import PYTHON, SPEECH, free_port_pair

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "glossary_cases.json"), encoding="utf-8") as f:
    CASES = json.load(f)["cases"]


def write(path, text):
    path.write_text(text, encoding="utf-8")
    # Each write must look new even on coarse clocks.
    stamp = time.time_ns() + write.bump
    write.bump += 10 ** 9
    os.utime(path, ns=(stamp, stamp))


write.bump = 0


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_lookup_table(tmp_path, case):
    path = tmp_path / "glossary.json"
    write(path, case["file"])
    expected = case.get("python", case)
    target = "/abbr/" + urllib.parse.quote(case["term"])
    status, headers, body = gs.handle_http(gs.Glossary(str(path)), "GET", target, None, [])
    assert (status, json.loads(body)) == (expected["status"], expected["answer"])
    assert dict(headers)["Content-Type"] == "application/json; charset=utf-8"


def test_bad_edit_keeps_the_last_good_terms_and_a_fix_clears_the_error(tmp_path):
    path = tmp_path / "glossary.json"
    g = gs.Glossary(str(path))
    write(path, '{"API": "Interface."}')
    assert g.term_list() == (["api"], None)
    write(path, '{"API": "Inter')
    terms, error = g.term_list()
    assert terms == ["api"] and error.startswith("The glossary file glossary.json is not valid JSON: ")
    assert g.lookup("API")[0] == 200
    write(path, '{"SOP": "Procedure."}')
    assert g.term_list() == (["sop"], None)


def test_missing_file_empties_the_terms_and_lookups_answer_500(tmp_path):
    path = tmp_path / "glossary.json"
    write(path, '{"API": "Interface."}')
    g = gs.Glossary(str(path))
    assert g.term_list()[0] == ["api"]
    path.unlink()
    terms, error = g.term_list()
    assert terms == [] and error.startswith("The glossary file %s could not be read: " % path)
    assert g.lookup("API") == (500, {"title": "The glossary file has a problem", "message": error})


def test_path_rules(tmp_path):
    g = gs.Glossary(str(tmp_path / "glossary.json"))
    assert gs.handle_http(g, "GET", "/jobs", None, []) is None
    assert gs.handle_http(g, "GET", "/abbreviations", None, []) is None
    assert gs.handle_http(g, "OPTIONS", "/abbr/x", None, [])[0::2] == (204, b"")
    assert gs.handle_http(g, "POST", "/abbr/x", None, [])[0::2] == (405, b"")
    assert gs.handle_http(g, "GET", "/abbr/x", "https://evil.example", ["https://ok.example"])[0] == 403
    status, headers, _ = gs.handle_http(g, "GET", "/abbr/x", "https://ok.example", ["https://ok.example"])
    assert status == 500 and dict(headers)["Access-Control-Allow-Origin"] == "https://ok.example"


ORIGIN_CASES = os.path.join(HERE, "..", "..", "..", "tests", "support", "origin_cases.json")
with open(ORIGIN_CASES, encoding="utf-8") as f:
    ORIGIN_RULES = json.load(f)["cases"]


@pytest.mark.parametrize("module", [gs, phonon_server, vibevoice_server], ids=lambda m: m.__name__)
@pytest.mark.parametrize("case", ORIGIN_RULES, ids=lambda c: "{} {}".format(c["origin"], c["allowed"]))
def test_origin_rules(module, case):
    # Every script that has the shared origin rule written in answers alike.
    expected = case.get("except", {}).get("python", case["expect"])
    assert module.origin_allowed(case["origin"], case["allowed"]) is expected


def test_allowed_origins_come_from_the_environment():
    assert gs.allowed_origins({"ALLOWED_ORIGINS": " https://a.example , ,http://localhost:*"}) == [
        "https://a.example", "http://localhost:*"]
    assert gs.allowed_origins({}) == []


def test_runs_on_its_own(tmp_path):
    path = tmp_path / "g.json"
    write(path, '{"API": "Interface.", "_note": "x"}')
    port = free_port_pair()
    proc = subprocess.Popen([PYTHON, os.path.join(SPEECH, "glossary_service.py"), "--port", str(port), "--file", str(path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline().decode() == "Glossary: 1 terms from %s\n" % path
        assert "127.0.0.1:%d" % port in proc.stdout.readline().decode()
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/other")
        res = conn.getresponse()
        assert (res.status, json.loads(res.read())) == (404, {"title": "Not found", "message": "Ask /abbr/{keywords}"})
        conn.request("HEAD", "/abbr/api")
        res = conn.getresponse()
        assert res.status == 200 and res.read() == b""
    finally:
        proc.terminate()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
