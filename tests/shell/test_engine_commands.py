"""The engine commands of the real harlowmere, driven through the headless
shell's control socket: ollama_check, engine_selftest with nothing installed,
install_engine with its events and the status that follows, quitting or
cancelling during an install, and outside bytes in an install's sentence.

HARLOWMERE_BIN names the built program.
"""

import hashlib
import io
import json
import os
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from control_socket import connect_when_answering  # noqa: E402

BIN = os.environ["HARLOWMERE_BIN"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_answers(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Control:
    """One connection to the control socket: requests by id, pushed events kept."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(30)
        self.buffer = b""
        self.events = []
        self.next_id = 1

    def _line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the control socket closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def invoke(self, command, args=None, window="panel"):
        ident = self.next_id
        self.next_id += 1
        request = {"id": ident, "window": window, "invoke": command, "args": args or {}}
        self.sock.sendall((json.dumps(request) + "\n").encode())
        while True:
            message = self._line()
            if message.get("id") == ident:
                return message
            if "event" in message:
                self.events.append(message)

    def wait_event(self, predicate, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            for e in self.events:
                if predicate(e):
                    return e
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            message = self._line()
            if "event" in message:
                self.events.append(message)
        raise AssertionError("no such event: %r" % self.events)


def start_program(folder, extra_env=None):
    """The program on `folder`'s data folder and control socket, and its stderr."""
    socket_path = folder / "control.sock"
    env = dict(os.environ)
    env.update({
        "HARLOWMERE_DATA_DIR": str(folder / "data"),
        "HARLOWMERE_PORT": str(free_port()),
        "HARLOWMERE_SHELL_SOCKET": str(socket_path),
        "XDG_RUNTIME_DIR": str(folder),
        "HOME": str(folder),
        # Downloads go nowhere: the uv archive is on an https address.
        "https_proxy": "http://127.0.0.1:9",
        "HTTPS_PROXY": "http://127.0.0.1:9",
    })
    for variable in ("HARLOWMERE_ENGINE_DEV_DIR", "http_proxy", "HTTP_PROXY", "ALL_PROXY",
                     "all_proxy", "HARLOWMERE_TEST_UV_URL", "HARLOWMERE_TEST_UV_SHA256"):
        env.pop(variable, None)
    env.update(extra_env or {})
    if socket_path.exists():
        socket_path.unlink()
    process = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    return process, Control(connect_when_answering(socket_path, process))


@pytest.fixture()
def app():
    with tempfile.TemporaryDirectory() as d:
        process, control = start_program(Path(d))
        try:
            yield control
        finally:
            process.terminate()
            process.wait(timeout=20)


def test_ollama_check_answers_its_two_keys_within_seconds(app):
    started = time.monotonic()
    answer = app.invoke("ollama_check")
    assert time.monotonic() - started < 6
    assert set(answer["ok"]) == {"ok", "models"}
    assert isinstance(answer["ok"]["ok"], bool)
    assert isinstance(answer["ok"]["models"], list)


def test_engine_selftest_with_nothing_installed_fails_with_the_start_sentence(app):
    assert not port_answers(8765), "another program uses the speech engine's port"
    answer = app.invoke("engine_selftest")
    assert answer == {"id": answer["id"], "error": "The speech engine is not installed yet."}


def test_remove_answers_at_once_and_tells_the_pages_when_the_folder_is_gone():
    with tempfile.TemporaryDirectory() as d:
        data = Path(d) / "data"
        folder = data / "engine"
        for name in ("venv-parakeet/bin/python", "src/parakeet_server.py", "huggingface/model"):
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            (folder / name).write_text("")
        (folder / "installed.json").write_text('{"complete":true,"runtime":"onnxruntime"}')
        process, app = start_program(Path(d))
        try:
            assert app.invoke("status")["ok"]["engine"]["installed"] is True
            assert app.invoke("remove_engine")["ok"] is None
            assert not folder.exists()
            # The deleting ends with the engine's install event, the slot empty.
            ended = app.wait_event(lambda e: e["event"] == "engine-install"
                                   and e["window"] == "panel")
            assert ended["payload"] == NOT_INSTALLED
            engine = app.invoke("status")["ok"]["engine"]
            assert (engine["installed"], engine["removing"]) == (False, False)
            assert "removeError" not in engine
            assert not [n for n in os.listdir(data) if n.startswith(".engine.removing-")]
        finally:
            process.terminate()
            process.wait(timeout=20)


def test_install_engine_emits_its_events_and_status_shows_the_end(app):
    assert app.invoke("install_engine")["ok"] is None
    final = app.wait_event(lambda e: e["event"] == "engine-install" and e["window"] == "panel"
                           and not e["payload"]["running"])
    payload = final["payload"]
    assert payload["done"] is False
    assert payload["step"] == "uv" and payload["of"] == 9
    assert payload["error"]
    panel_events = [e["payload"] for e in app.events
                    if e["event"] == "engine-install" and e["window"] == "panel"]
    assert panel_events[0]["running"] is True and panel_events[0]["step"] == "uv"
    assert panel_events[-1] == payload
    assert app.invoke("status")["ok"]["install"] == payload


# A uv that stands in for a long install. FAKE_UV_MODE (or the content of the
# file FAKE_UV_MODE_FILE names) "hang": "venv" leaves a partial environment
# behind, starts a helper that would go on downloading and never ends itself
# (both their pids go to FAKE_UV_PIDS). "fail": it fails at once, naming what
# it could not fetch, as uv does.
FAKE_UV = r"""#!/bin/sh
[ -n "$FAKE_UV_MODE_FILE" ] && FAKE_UV_MODE=$(cat "$FAKE_UV_MODE_FILE")
if [ "$FAKE_UV_MODE" = hang ]; then
  for target; do :; done  # the environment's folder comes last
  mkdir -p "$target" && echo partial > "$target/partial"
  sleep 1000 >/dev/null 2>&1 &
  echo "$$ $!" > "$FAKE_UV_PIDS"
  echo "downloading Python"
  exec sleep 1000
fi
echo "error: Failed to download \`cpython-3.11.13-linux-x86_64-gnu\`" >&2
echo "Caused by: network unreachable" >&2
exit 2
"""


def uv_archive(entries):
    """A gzip-compressed tar archive (GNU format) of (name, bytes, mode) files
    and (name, None, link target) symbolic links; names may carry raw bytes."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.GNU_FORMAT,
                      encoding="utf-8", errors="surrogateescape") as tar:
        for name, data, extra in entries:
            info = tarfile.TarInfo(name)
            if data is None:
                info.type = tarfile.SYMTYPE
                info.linkname = extra
                tar.addfile(info)
            else:
                info.size = len(data)
                info.mode = extra
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


@pytest.fixture()
def uv_host():
    """Serves archives on 127.0.0.1: host(bytes) gives the program's
    HARLOWMERE_TEST_UV_URL and HARLOWMERE_TEST_UV_SHA256 for them."""
    archives = {}

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            body = archives.get(self.path)
            self.send_response(200 if body is not None else 404)
            self.send_header("Content-Length", str(len(body or b"")))
            self.end_headers()
            self.wfile.write(body or b"")

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    def host(body):
        path = "/uv-%d.tar.gz" % len(archives)
        archives[path] = body
        return {"HARLOWMERE_TEST_UV_URL": "http://127.0.0.1:%d%s" % (server.server_address[1],
                                                                      path),
                "HARLOWMERE_TEST_UV_SHA256": hashlib.sha256(body).hexdigest()}

    yield host
    server.shutdown()


def gone(pid):
    """No such process, or only its exit status is left."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_for(predicate, limit=20, what="the condition"):
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)


class InstallRun:
    """A test's data folder, the programs it started and the fake uv's pids."""

    def __init__(self, folder):
        self.folder = folder
        self.pids = folder / "uv-pids"
        self.programs = []

    def start(self, extra_env=None):
        process, app = start_program(self.folder, extra_env)
        self.programs.append(process)
        return process, app

    def stop(self, process):
        process.terminate()
        process.wait(timeout=20)

    def commands(self):
        """The install's uv and the helper it left, once uv has written them."""
        wait_for(lambda: self.pids.exists() and len(self.pids.read_text().split()) == 2,
                 what="the install's uv to start")
        return tuple(map(int, self.pids.read_text().split()))


@pytest.fixture()
def install_run():
    """Ends at teardown, however the test ended, every program it started and
    the install command the fake uv ran: that leads a process group of its
    own, which nothing else ends once the program is gone."""
    with tempfile.TemporaryDirectory() as d:
        run = InstallRun(Path(d))
        try:
            yield run
        finally:
            for process in run.programs:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            if run.pids.exists() and run.pids.read_text().strip():
                # The group outlives its leader when only the leader was ended.
                try:
                    os.killpg(int(run.pids.read_text().split()[0]), signal.SIGKILL)
                except ProcessLookupError:
                    pass


def test_quit_during_an_install_ends_its_commands_and_the_next_start_says_so(uv_host, install_run):
    run = install_run
    source = uv_host(uv_archive([("uv-x/uv", FAKE_UV.encode(), 0o755)]))
    process, app = run.start(dict(source, FAKE_UV_MODE="hang", FAKE_UV_PIDS=str(run.pids)))
    assert app.invoke("install_engine")["ok"] is None
    uv_pid, helper_pid = run.commands()
    assert app.invoke("quit")["ok"] is None
    assert process.wait(timeout=30) == 0
    # Nothing the install started outlives the program.
    wait_for(lambda: gone(uv_pid) and gone(helper_pid), limit=30,
             what="the install's commands to end")

    # A quit the user did not choose to end the install with is told at the
    # next start.
    partial = run.folder / "data/engine/venv-parakeet/partial"
    assert partial.exists()
    process, app = run.start(dict(source, FAKE_UV_MODE="fail"))
    install = app.invoke("status")["ok"]["install"]
    assert install == {"running": False, "step": "", "index": 0, "of": 0, "message": "",
                       "error": "The last install was interrupted; install again to "
                                "finish it.", "done": False}
    # The next install starts from a clean folder; its failure names the
    # step and what could not be fetched.
    assert app.invoke("install_engine")["ok"] is None
    final = app.wait_event(lambda e: e["event"] == "engine-install"
                           and e["window"] == "panel" and not e["payload"]["running"])
    assert final["payload"]["error"] == (
        "Making the Python for the words (this downloads Python): "
        "cpython-3.11.13-linux-x86_64-gnu failed (exit 2). This computer could not "
        "reach the server it downloads from (Caused by: network unreachable). Check "
        "that it is online, then press Try again.")
    assert not partial.exists()
    assert (run.folder / "data/engine/bin/uv").exists()
    run.stop(process)

    # An install that ended on its own, even in failure, is no interrupted one.
    process, app = run.start()
    assert app.invoke("status")["ok"]["install"]["error"] is None
    run.stop(process)


NOT_INSTALLED = {"running": False, "step": "", "index": 0, "of": 0, "message": "",
                 "error": None, "done": False}


def test_cancel_leaves_the_engine_not_installed_also_after_the_next_start(uv_host, install_run):
    run = install_run
    mode = run.folder / "uv-mode"
    mode.write_text("hang")
    source = uv_host(uv_archive([("uv-x/uv", FAKE_UV.encode(), 0o755)]))
    environment = dict(source, FAKE_UV_MODE_FILE=str(mode), FAKE_UV_PIDS=str(run.pids))
    process, app = run.start(environment)
    assert app.invoke("install_engine")["ok"] is None
    uv_pid, helper_pid = run.commands()
    assert app.invoke("cancel_install", {"engine": "engine"})["ok"] is None
    final = app.wait_event(lambda e: e["event"] == "engine-install"
                           and e["window"] == "panel" and not e["payload"]["running"])
    # No fault: the engine is as it was before the install.
    assert final["payload"] == NOT_INSTALLED
    # The install's command and what it started are gone; the program is not.
    wait_for(lambda: gone(uv_pid) and gone(helper_pid), limit=30,
             what="the install's commands to end")
    assert process.poll() is None
    status = app.invoke("status")["ok"]
    assert status["install"] == NOT_INSTALLED
    assert status["engine"]["installed"] is False
    assert not (run.folder / "data/engine").exists()
    run.stop(process)

    process, app = run.start(environment)
    status = app.invoke("status")["ok"]
    assert status["install"] == NOT_INSTALLED
    assert status["engine"]["installed"] is False

    # Install runs anew.
    mode.write_text("fail")
    assert app.invoke("install_engine")["ok"] is None
    again = app.wait_event(lambda e: e["event"] == "engine-install"
                           and e["window"] == "panel" and not e["payload"]["running"])
    assert again["payload"]["error"].startswith(
        "Making the Python for the words (this downloads Python): "
        "cpython-3.11.13-linux-x86_64-gnu failed (exit 2).")
    run.stop(process)


def test_an_entry_name_that_is_not_utf8_reaches_the_panel_repaired(uv_host):
    archive = uv_archive([("uv-x/uv", b"#!/bin/sh\n", 0o755),
                          ("uv-x/\udcff\udcfe-evil", None, "/etc/passwd")])
    with tempfile.TemporaryDirectory() as d:
        process, app = start_program(Path(d), uv_host(archive))
        try:
            assert app.invoke("install_engine")["ok"] is None
            final = app.wait_event(lambda e: e["event"] == "engine-install"
                                   and e["window"] == "panel" and not e["payload"]["running"])
            assert final["payload"]["error"] == (
                "The downloaded uv archive holds an unsafe entry (uv-x/\ufffd\ufffd-evil). "
                "Nothing was installed.")
            assert app.invoke("status")["ok"]["install"] == final["payload"]
            assert process.poll() is None
        finally:
            process.terminate()
            process.wait(timeout=20)
