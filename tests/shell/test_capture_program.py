"""The real harlowmere without a display capturing other applications' sound
from a private PulseAudio server (run under platform/tests/capture/with_pulse.sh):
the overlay's four capture commands through the control socket with an
onAudio channel, and the services' /audio routes with real WebSocket clients.

HARLOWMERE_BIN names the built program, CAPTURE_TONE the tone program.
"""

import asyncio
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from capture_support import (AudioStream, assert_hears_only, end, floats, play,  # noqa: E402
                             record_streams, wait_until, without_keeper)
from control_socket import connect_when_answering  # noqa: E402

BINARY = os.environ.get("HARLOWMERE_BIN", "build/app/harlowmere")
NOT_RUNNING = "That app is not running. Start it, then pick it again."
NO_SOUND_SERVER = (
    "No sound server runs for you on this computer, so no audio can be captured. Start PulseAudio "
    "(pulseaudio --start) or PipeWire's pulse server (systemctl --user start pipewire-pulse), or "
    "install one with sudo apt install pulseaudio, then try again.")
CHANNEL = {"__channel": 7}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Control:
    """The control socket, read on a thread of its own: a client that stopped
    reading would stall the shell's main thread, which pushes every chunk."""

    def __init__(self, path, process):
        self.sock = connect_when_answering(path, process)
        self.changed = threading.Condition()
        self.answers = {}
        self.chunks = []
        self.next_id = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.sock.makefile("rb"):
            message = json.loads(line)
            with self.changed:
                if "channel" in message:
                    self.chunks.append(message)
                elif "event" not in message:
                    self.answers[message["id"]] = message
                self.changed.notify_all()

    def request(self, **fields):
        self.next_id += 1
        ident = fields["id"] = self.next_id
        self.sock.sendall((json.dumps(fields) + "\n").encode())
        with self.changed:
            assert self.changed.wait_for(lambda: ident in self.answers, 30), "no answer"
            answer = self.answers.pop(ident)
        del answer["id"]
        return answer

    def invoke(self, command, args=None):
        return self.request(window="overlay", invoke=command, args=args or {})

    def chunk_count(self):
        with self.changed:
            return len(self.chunks)

    def wait_for_quiet(self, what, quiet=0.5, timeout=30):
        """Waits for `quiet` seconds without a chunk. Chunks taken before a
        stop can still be on their way through a busy program's main thread
        after the stop's answer; a capture that goes on never falls quiet."""
        last = self.chunk_count()

        def unchanged():
            nonlocal last
            now, before = self.chunk_count(), last
            last = now
            return now == before

        time.sleep(quiet)
        wait_until(unchanged, what, timeout=timeout, step=quiet)

    def samples(self, count):
        """The last `count` samples received on the overlay's channel 7, once
        that many more than now have arrived."""
        start = self.chunk_count()

        def enough():
            with self.changed:
                got = [floats(base64.b64decode(c["bytes"])) for c in self.chunks[start:]
                       if c["window"] == "overlay" and c["channel"] == 7]
            return got if sum(map(len, got)) >= count else None

        return np.concatenate(wait_until(enough, "samples on the channel"))[-count:]

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.reader.join()


class Program:
    def __init__(self, root, extra_env=None):
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("HARLOWMERE_")}
        env.pop("DISPLAY", None)
        env.update({
            "HARLOWMERE_SHELL": "headless",
            "HARLOWMERE_DATA_DIR": os.path.join(root, "data"),
            "HARLOWMERE_PORT": str(self.port),
            "HARLOWMERE_SHELL_SOCKET": os.path.join(root, "ctl.sock"),
        })
        env.update(extra_env or {})
        self.proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert "listen on" in line, line + (self.proc.stderr.read() if not line else "")
        self.control = Control(env["HARLOWMERE_SHELL_SOCKET"], self.proc)

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=30) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=60) == 0
        self.control.close()
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def root():
    with tempfile.TemporaryDirectory(prefix="harlowmere-capture-") as folder:
        yield folder


@pytest.fixture
def program(root):
    p = Program(root)
    # The overlay is not opened by this version; a window of its label
    # receives what its page would.
    assert p.control.request(open="overlay") == {"ok": None}
    yield p
    p.stop()
    # The sound server drops a stream a moment after its client lets it go.
    wait_until(lambda: record_streams() == 0, "a capture to end with the program")


@pytest.fixture
def tones():
    alpha = play("org.test.alpha", "Alpha", 440)
    beta = play("org.test.beta", "beta", 1000)
    yield alpha, beta
    end(alpha)
    end(beta)


def listed(program):
    answer = program.control.invoke("list_audio_apps")
    assert "ok" in answer, answer
    return answer["ok"]


def test_the_overlay_hears_only_the_chosen_app_on_its_channel_until_it_stops(program, tones):
    alpha, beta = tones
    assert program.control.invoke("audio_capture_supported") == {"ok": True}
    text = wait_until(lambda: (lambda t: t if len(without_keeper(json.loads(t))) == 2 else None)(
        listed(program)), "both tone apps listed")
    assert without_keeper(json.loads(text)) == [
        {"pid": alpha.pid, "name": "Alpha", "bundle": "org.test.alpha"},
        {"pid": beta.pid, "name": "beta", "bundle": "org.test.beta"},
    ]
    # JSON text whose objects keep the order pid, name, bundle.
    assert text.startswith('[{"pid":')

    assert program.control.invoke(
        "start_audio_capture", {"bundle": "org.test.beta", "onAudio": CHANNEL}) == {"ok": None}
    assert_hears_only(program.control.samples(8000), heard=1000, silent=440)
    assert record_streams() == 1

    assert program.control.invoke("stop_audio_capture") == {"ok": None}
    wait_until(lambda: record_streams() == 0, "the stopped capture's stream to end")
    program.control.wait_for_quiet("the chunks to stop coming after the stop")

    # Every sound, without a bundle.
    assert program.control.invoke(
        "start_audio_capture", {"bundle": None, "onAudio": CHANNEL}) == {"ok": None}
    samples = program.control.samples(8000)
    assert_hears_only(samples, heard=440, silent=700, margin=20)
    assert_hears_only(samples, heard=1000, silent=700, margin=20)


def test_starting_an_app_that_is_not_running_leaves_nothing_running(program, tones):
    wait_until(lambda: len(without_keeper(json.loads(listed(program)))) == 2, "tone apps listed")
    assert program.control.invoke(
        "start_audio_capture", {"bundle": "org.test.alpha", "onAudio": CHANNEL}) == {"ok": None}
    program.control.samples(1600)
    assert program.control.invoke(
        "start_audio_capture", {"bundle": "org.test.gone", "onAudio": CHANNEL}) == {
            "error": NOT_RUNNING}
    wait_until(lambda: record_streams() == 0, "the replaced capture's stream to end")
    program.control.wait_for_quiet("the chunks to stop coming once the capture was replaced")


def test_closing_the_overlay_stops_its_capture(program, tones):
    wait_until(lambda: len(without_keeper(json.loads(listed(program)))) == 2, "tone apps listed")
    assert program.control.invoke(
        "start_audio_capture", {"bundle": "org.test.alpha", "onAudio": CHANNEL}) == {"ok": None}
    program.control.samples(1600)
    assert record_streams() == 1
    assert program.control.request(close="overlay") == {"ok": None}
    wait_until(lambda: record_streams() == 0, "the overlay's capture to end")


def test_audio_routes_stream_the_chosen_app_and_a_second_stream_ends_the_first(program, tones):
    alpha, beta = tones
    assert program.get("/health")["services"]["appAudio"] == {"on": True}
    apps = wait_until(lambda: (lambda a: a if len(a) == 2 else None)(
        without_keeper(program.get("/audio/apps")["apps"])), "both tone apps on /audio/apps")
    assert apps == [{"pid": alpha.pid, "name": "Alpha", "bundle": "org.test.alpha"},
                    {"pid": beta.pid, "name": "beta", "bundle": "org.test.beta"}]

    async def streams():
        first = AudioStream(program.port, "org.test.alpha")
        assert await first.open() == {"t": "started"}
        assert_hears_only(await first.samples(8000), heard=440, silent=1000)

        # The overlay's capture is separate: it runs beside the page's.
        assert program.control.invoke(
            "start_audio_capture", {"bundle": "org.test.beta", "onAudio": CHANNEL}) == {"ok": None}

        second = AudioStream(program.port, "org.test.beta")
        assert await second.open() == {"t": "started"}
        assert await first.ended(), "the first stream went on after a second one started"
        await first.close()
        assert_hears_only(await second.samples(8000), heard=1000, silent=440)
        assert record_streams() == 2
        await second.close()

        gone = AudioStream(program.port, "org.test.gone")
        assert await gone.open() == {"t": "error", "message": NOT_RUNNING}
        assert await gone.ended()

    asyncio.run(streams())
    # The page's capture ends with its socket; the overlay's goes on.
    wait_until(lambda: record_streams() == 1, "the page's capture to end")
    assert_hears_only(program.control.samples(8000), heard=1000, silent=440)


def leave_early(port, app, how):
    """A page that opens /audio/stream and goes away before "started": before
    the upgrade is answered ("at_once"), right after it ("after_upgrade"), or
    by ending its side right after it and then waiting for the server to end
    the connection ("half_closed")."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall((f"GET /audio/stream?app={app} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        if how == "at_once":
            return
        assert s.recv(12) == b"HTTP/1.1 101"
        if how == "half_closed":
            s.shutdown(socket.SHUT_WR)
            while s.recv(65536):
                pass


def test_pages_that_leave_before_started_leave_no_recording_stream(program, tones):
    wait_until(lambda: len(without_keeper(program.get("/audio/apps")["apps"])) == 2,
               "both tone apps on /audio/apps")
    kinds = ["at_once", "after_upgrade", "half_closed"]
    for _ in range(10):
        threads = [threading.Thread(target=leave_early, args=(
            program.port, ["org.test.alpha", "system"][i % 2], kinds[i % 3])) for i in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    # Every stream a page started is ended, also those that the sound server
    # was still creating when their page left.
    wait_until(lambda: record_streams() == 0, "the early pages' streams to end", timeout=20)


def test_without_a_sound_server_listing_says_none_runs_where_it_looked(root):
    nowhere = f"unix:{root}/no-sound-server"
    program = Program(root, {"PULSE_SERVER": nowhere})
    try:
        answer = program.control.invoke("list_audio_apps")
        assert answer["error"] == f"{NO_SOUND_SERVER} (nothing at {root}/no-sound-server)"
        assert program.control.invoke("audio_capture_supported") == {"ok": True}
    finally:
        program.stop()
