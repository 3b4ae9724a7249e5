"""engine-probe end to end: a speech engine install from a local archive, the
live self-test of the engine that install left behind, a whole-file self-test
against a fake /jobs service, and the model-server check.

ENGINE_PROBE names the built engine-probe; HARLOWMERE_SOURCE_DIR the sources.
"""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import urllib.request
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

PROBE = os.environ["ENGINE_PROBE"]
SOURCE = Path(os.environ["HARLOWMERE_SOURCE_DIR"])
FAKES = SOURCE / "engine/tests/fake_engine_services.py"
FAKE_UV = SOURCE / "engine/tests/fake_uv.py"
FAKE_MODULES = SOURCE / "engine/scripts/tests/fakes"

sys.path.append(str(SOURCE / "engine/scripts/tests"))
from ports import free_port_pair  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# How long a self-test that starts an engine waits for it to load. The
# application gives each engine its own count of checks; a machine busy with
# other work may load the test engines more slowly than that, and the test is
# of the answer, not of how fast the engine loads. It ends as soon as the
# engine is ready.
READY_WAIT = ("--ready-wait", 120)


def probe(*args, env=None, timeout=240):
    run = subprocess.run([PROBE, *map(str, args)], capture_output=True, text=True,
                         timeout=timeout, env=env)
    assert run.returncode == 0, run.stderr
    return [json.loads(line) for line in run.stdout.splitlines()]


@pytest.fixture()
def work():
    with tempfile.TemporaryDirectory() as d:
        yield Path(d)


@pytest.fixture()
def uv_host(work):
    """The fake uv as a release archive on a local HTTP server."""
    folder = work / "host"
    folder.mkdir()
    archive = folder / "uv.tar.gz"
    with tarfile.open(archive, "w:gz") as tar:
        tar.add(FAKE_UV, arcname="uv-x/uv")
    digest = hashlib.sha256(archive.read_bytes()).hexdigest()

    class Quiet(SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=str(folder), **k)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield "http://127.0.0.1:%d/uv.tar.gz" % server.server_address[1], digest
    server.shutdown()


def test_install_emits_in_order_and_the_live_test_waits_for_the_engine(work, uv_host):
    url, digest = uv_host
    data = work / "data"
    env = dict(os.environ, FAKE_UV_MODULES=str(FAKE_MODULES))
    lines = probe("install", "engine", "--data", data, "--archive-url", url,
                  "--archive-sha256", digest, "--twice", env=env)
    assert {"refused": "The install is already running."} in lines
    events = [l for l in lines if "event" in l]
    assert all(e["event"] == "engine-install" for e in events)
    steps = []
    for e in events:
        if e["payload"]["step"] not in steps:
            steps.append(e["payload"]["step"])
    assert steps == ["uv", "files", "python-words", "packages-words", "python-speakers",
                     "packages-speakers", "model-speakers", "model-words", "done"]
    assert all(e["payload"]["running"] for e in events[:-1])
    assert events[-1]["payload"] == {"running": False, "step": "done", "index": 9, "of": 9,
                                     "message": "Installed", "error": None, "done": True}

    # The engine is stopped: the test starts it and waits for it to load.
    port = free_port_pair()
    result = probe("selftest", "engine", "--data", data, "--port", port, *READY_WAIT, env=env)
    assert len(result) == 1
    assert set(result[0]) == {"ok", "text", "speakers", "seconds", "error", "lag"}
    assert result[0]["error"] is None, result[0]
    # The lag the live engine measured on this computer when it started.
    assert result[0]["lag"] > 0, result[0]


def test_the_live_test_of_an_engine_whose_model_is_gone_fails_with_the_engines_sentence(work, uv_host):
    url, digest = uv_host
    data = work / "data"
    env = dict(os.environ, FAKE_UV_MODULES=str(FAKE_MODULES))
    probe("install", "engine", "--data", data, "--archive-url", url, "--archive-sha256", digest, env=env)
    # The model cache emptied after the install, as a cleaning tool might.
    hub = data / "engine" / "huggingface" / "hub"
    assert hub.is_dir()
    shutil.rmtree(hub)
    result = probe("selftest", "engine", "--data", data, "--port", free_port_pair(), *READY_WAIT, env=env)
    assert result == [{"failed": "The engine stopped while starting. The speech model is missing from the "
                                 "engine's folder, so the engine cannot start: in Setup and Checks, remove "
                                 "Parakeet and install it again ({}).".format(data / "engine" / "huggingface")}]


def test_a_failed_download_ends_the_install_with_its_sentence(work, uv_host):
    url, _ = uv_host
    lines = probe("install", "engine", "--data", work / "data", "--archive-url", url,
                  "--archive-sha256", "0" * 64)
    final = lines[-1]["payload"]
    assert final["running"] is False and final["done"] is False
    assert final["error"].startswith("The downloaded uv does not match its checksum")
    assert final["step"] == "uv"


def test_whole_file_selftest_sends_a_spoken_clip_to_the_service(work):
    log = work / "jobs.log"
    service = subprocess.Popen(["/usr/bin/python3", str(FAKES), "jobs", "done", "--log", str(log)],
                               stdout=subprocess.PIPE, text=True)
    try:
        port = int(service.stdout.readline().split()[1])
        result = probe("selftest", "vibevoice", "--data", work / "data", "--port", port)
    finally:
        service.kill()
        service.wait()
    assert result == [{"ok": True, "text": "Hello. This is a test of the speech engine.",
                       "speakers": ["1", "2"], "seconds": result[0]["seconds"], "error": None,
                       "lag": None}]
    upload = json.loads(log.read_text().splitlines()[0])
    assert upload["query"] == "diarize=1&name=test.wav"
    # At least a second of 16 kHz 16-bit speech behind the 44-byte header.
    assert upload["length"] > 44 + 32000


def test_a_service_that_is_not_installed_fails_before_it_is_asked(work):
    result = probe("selftest", "phonon", "--data", work / "data", "--port", free_port())
    assert result == [{"failed": "Phonon is not installed yet, or this version of the app needs "
                                 "it installed again."}]


def wait_for_health(port):
    """The service's /health answer, once it answers (None after 30 s)."""
    for _ in range(150):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=2) as r:
                return json.load(r)
        except OSError:
            time.sleep(0.2)
    return None


HEARD = "Hello. This is a test of the speech engine."
SERVICES = {
    # id: (steps, the fakes' answer to the test clip)
    "phonon": (["uv", "files", "python", "packages", "model", "done"],
               {"FAKE_FERMION_SCRIPT": {"segments": [{"start": 0.0, "end": 2.0, "text": HEARD}]}}),
    "vibevoice": (["uv", "files", "python", "packages", "model", "done"],
                  {"FAKE_MLX_SCRIPT": {"answers": [json.dumps(
                      [{"Start": 0.0, "End": 2.0, "Speaker": 0, "Content": HEARD}])]}}),
}


@pytest.mark.parametrize("kind", sorted(SERVICES))
def test_a_service_install_starts_it_and_its_selftest_passes(work, uv_host, kind):
    url, digest = uv_host
    steps, answers = SERVICES[kind]
    env = dict(os.environ, FAKE_UV_MODULES=str(FAKE_MODULES),
               FAKE_UV_TOOLS=str(SOURCE / "engine/scripts/tests/fake_tools"))
    for name, answer in answers.items():
        path = work / (name.lower() + ".json")
        path.write_text(json.dumps(answer))
        env[name] = str(path)
    data = work / "data"
    port = free_port()
    child = subprocess.Popen([PROBE, "install", kind, "--data", str(data), "--archive-url", url,
                              "--archive-sha256", digest, "--port", str(port), "--hold", "60"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        events = []
        for line in child.stdout:
            events.append(json.loads(line))
            if not events[-1]["payload"]["running"]:
                break
        assert all(e["event"] == kind + "-install" for e in events)
        seen = []
        for e in events:
            if e["payload"]["step"] not in seen:
                seen.append(e["payload"]["step"])
        assert seen == steps
        assert events[-1]["payload"]["message"] == "Installed", events[-1]
        # The worker started the installed service on its port.
        health = wait_for_health(port)
        assert health is not None and health["service"] == kind
        child.stdin.close()
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()

    # The probe stopped the service on its way out; the test starts it again.
    result = probe("selftest", kind, "--data", data, "--port", free_port(), *READY_WAIT,
                   env=env)
    assert len(result) == 1 and result[0]["error"] is None, result
    assert result[0]["ok"] is True and result[0]["text"] == HEARD


def serve_folder(folder):
    class Quiet(SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=str(folder), **k)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_voz_installs_from_a_local_node_archive_and_its_selftest_gets_an_answer(work):
    host = work / "host"
    host.mkdir()
    archive = subprocess.run(["/usr/bin/python3", str(SOURCE / "engine/tests/make_node_archive.py")],
                             check=True, capture_output=True).stdout
    (host / "node.tar.gz").write_bytes(archive)
    server = serve_folder(host)
    try:
        url = "http://127.0.0.1:%d/node.tar.gz" % server.server_address[1]
        env = dict(os.environ,
                   FAKE_NPM_PACKAGES=str(SOURCE / "engine/scripts/tests/voz/fake_modules"),
                   FAKE_NPM_ONNX=str(SOURCE / "node_modules/onnxruntime-node"))
        data = work / "data"
        port = free_port()
        child = subprocess.Popen([PROBE, "install", "voz", "--data", str(data), "--archive-url", url,
                                  "--archive-sha256", hashlib.sha256(archive).hexdigest(),
                                  "--engines", "voz", "--port", str(port), "--hold", "60"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        try:
            events = []
            for line in child.stdout:
                events.append(json.loads(line))
                if not events[-1]["payload"]["running"]:
                    break
            assert all(e["event"] == "voz-install" for e in events)
            assert events[-1]["payload"]["message"] == "Installed", events[-1]
            assert wait_for_health(port) is not None
            child.stdin.close()
            assert child.wait(timeout=30) == 0
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    finally:
        server.shutdown()

    # The stand-in Voz hears one word per tone, not the sentence: the test
    # gets an answer that does not pass.
    result = probe("selftest", "voz", "--data", data, "--port", free_port(), *READY_WAIT,
                   env=env)
    assert len(result) == 1 and result[0]["error"] is None, result
    assert result[0]["ok"] is False


def test_ollama_answers_no_when_nothing_listens():
    assert probe("ollama", "--port", free_port()) == [{"ok": False, "models": []}]


# The published archives of uv 0.11.5 and Node 22.23.4 for each machine a
# build may be made on; a build carries the pair of its own machine.
PUBLISHED = {
    "x86_64": {
        "uv": ("https://github.com/astral-sh/uv/releases/download/0.11.5/"
               "uv-x86_64-unknown-linux-musl.tar.gz",
               "ee8a52743ce3979e52872b49c5e58ffa541048cb95132142bff23fe5608d73ea"),
        "node": ("https://nodejs.org/dist/v22.23.4/node-v22.23.4-linux-x64.tar.gz",
                 "b8492284c76a54baf58d61668dd0e41ee0fc98adabf9503d30f05d08f55b4406"),
    },
    "aarch64": {
        "uv": ("https://github.com/astral-sh/uv/releases/download/0.11.5/"
               "uv-aarch64-unknown-linux-musl.tar.gz",
               "d73860013061c62d6a89f3370527d4c407214038af331147773ae2fd8f6394c1"),
        "node": ("https://nodejs.org/dist/v22.23.4/node-v22.23.4-linux-arm64.tar.gz",
                 "f7a1e486dbc8b286847815b477d4fb5e9fb963ed4489c3e1588853d685f589f9"),
    },
}


@pytest.fixture()
def sources():
    machine = os.uname().machine
    if machine not in PUBLISHED:
        pytest.skip("no archives are published for %s" % machine)
    [built] = probe("sources")
    return built, PUBLISHED[machine]


def test_the_build_carries_the_published_archives_of_this_machine(sources):
    built, published = sources
    for tool in ("uv", "node"):
        url, digest = published[tool]
        assert built[tool] == {"url": url, "sha256": digest}, tool


def test_an_archive_that_differs_from_the_built_in_digest_is_refused_and_nothing_written(
        work, sources):
    built, _ = sources
    host = work / "host"
    host.mkdir()
    archive = host / "tool.tar.gz"
    with tarfile.open(archive, "w:gz") as tar:
        tar.add(FAKE_UV, arcname="uv-x/uv")
        tar.add(FAKE_UV, arcname="node-x/bin/node")
    got = hashlib.sha256(archive.read_bytes()).hexdigest()

    class Quiet(SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=str(host), **k)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/tool.tar.gz" % server.server_address[1]
    try:
        for kind, tool, what in (("engine", "uv", "uv"), ("voz", "node", "Node")):
            data = work / ("data-" + kind)
            lines = probe("install", kind, "--data", data, "--archive-url", url,
                          "--archive-sha256", built[tool]["sha256"], "--engines", "voz")
            final = lines[-1]["payload"]
            assert final["error"] == ("The downloaded %s does not match its checksum (got %s). "
                                      "Nothing was installed." % (what, got)), final
            written = [p for p in data.rglob("*") if not p.is_dir()]
            assert written == [], written
    finally:
        server.shutdown()
