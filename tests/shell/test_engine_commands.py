"""The engine commands of the real harlowmere, driven through the headless
shell's control socket: ollama_check, engine_selftest with nothing installed,
and install_engine with its events and the status that follows.

HARLOWMERE_BIN names the built program.
"""

import json
import os
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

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

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(str(path))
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


@pytest.fixture()
def app():
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        socket_path = d / "control.sock"
        env = dict(os.environ)
        env.update({
            "HARLOWMERE_DATA_DIR": str(d / "data"),
            "HARLOWMERE_PORT": str(free_port()),
            "HARLOWMERE_SHELL_SOCKET": str(socket_path),
            "XDG_RUNTIME_DIR": str(d),
            "HOME": str(d),
            # Downloads go nowhere: the uv archive is on an https address.
            "https_proxy": "http://127.0.0.1:9",
            "HTTPS_PROXY": "http://127.0.0.1:9",
        })
        for variable in ("HARLOWMERE_ENGINE_DEV_DIR", "http_proxy", "HTTP_PROXY", "ALL_PROXY",
                         "all_proxy"):
            env.pop(variable, None)
        process = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not socket_path.exists():
            assert process.poll() is None, process.stderr.read().decode()
            assert time.monotonic() < deadline, "the control socket never appeared"
            time.sleep(0.05)
        try:
            yield Control(socket_path)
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
