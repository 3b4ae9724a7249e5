"""The real harlowmere without a window shell taking window pictures on a
private Xvfb display of 1280x800 (run under platform/tests/capture/with_xvfb.sh,
without a sound server): many clients asking at once, and a window far larger
than the screen.

HARLOWMERE_BIN names the built program, CAPTURE_X_CLIENT the test X client.
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

import pytest

BINARY = os.environ.get("HARLOWMERE_BIN", "build/app/harlowmere")
X_CLIENT = os.environ.get("CAPTURE_X_CLIENT", "build/platform/tests/capture/capture_x_client")
BUSY = "Too many window pictures are being taken at once. Try again in a moment."
TIMED_OUT = "(the X server did not answer within 10 seconds)"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def png_size(body):
    assert body[:8] == PNG_SIGNATURE, body[:80]
    return struct.unpack(">II", body[16:24])


@pytest.fixture
def root():
    assert os.environ.get("DISPLAY"), "run under platform/tests/capture/with_xvfb.sh"
    with tempfile.TemporaryDirectory(prefix="harlowmere-pictures-") as folder:
        yield folder


class XClient:
    """The test X client under a name of its own: that name is the
    application id of its windows."""

    def __init__(self, root, name, *windows):
        self.bundle = name
        program = os.path.join(root, name)
        shutil.copy(X_CLIENT, program)
        self.proc = subprocess.Popen([program, *windows], stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def end(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class Program:
    def __init__(self, root):
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("HARLOWMERE_")}
        env.update({
            "HARLOWMERE_SHELL": "headless",
            "HARLOWMERE_DATA_DIR": os.path.join(root, "data"),
            "HARLOWMERE_PORT": str(self.port),
            "PULSE_SERVER": f"unix:{root}/no-sound-server",
        })
        self.proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert "listen on" in line, line + (self.proc.stderr.read() if not line else "")

    def picture(self, query, timeout=30):
        """(status, body) of /audio/picture?query."""
        url = f"http://127.0.0.1:{self.port}/audio/picture?{query}"
        try:
            with urllib.request.urlopen(url, timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.terminate()
        code = self.proc.wait(timeout=60)
        self.proc.stdout.close()
        err = self.proc.stderr.read()
        self.proc.stderr.close()
        return code, err


@pytest.fixture
def program(root):
    p = Program(root)
    yield p
    code, err = p.stop()
    assert code == 0, f"the program ended with {code}: {err[-2000:]}"


def wait_for_picture(program, query, timeout=15):
    deadline = time.time() + timeout
    while True:
        status, body = program.picture(query)
        if status == 200:
            return body
        assert time.time() < deadline, f"no picture for {query}: {status} {body[:300]}"
        time.sleep(0.1)


def test_many_pictures_at_once_are_answered_and_the_program_lives_on(root, program):
    client = XClient(root, "x_client_crowd", "640x480+100+50:00ff00:Crowded")
    try:
        wait_for_picture(program, f"app={client.bundle}")
        queries = [f"app={client.bundle}&width=320", f"app={client.bundle}", "width=640", ""]
        for round_ in range(8):
            answers = [None] * 12

            def ask(i):
                answers[i] = program.picture(queries[i % len(queries)])

            threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(answers))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            assert program.alive(), f"the program ended in round {round_}"
            assert all(a is not None for a in answers), f"a client got no answer in round {round_}"
            taken = 0
            for (status, body), query in zip(answers, queries * 3):
                if status == 200:
                    png_size(body)
                    taken += 1
                else:
                    # Those past the bound are told so at once; on a busy
                    # machine a picture can also outlast its wait, and says so.
                    assert status == 403, query
                    error = json.loads(body)["error"]
                    assert error == BUSY or error.endswith(TIMED_OUT), (query, error)
            assert taken >= 1, f"no picture taken in round {round_}"
        status, body = program.picture(f"app={client.bundle}&width=320")
        assert status == 200 and png_size(body) == (320, 240)
    finally:
        client.end()


def test_a_window_larger_than_the_screen_gives_a_picture_of_the_screen(root, program):
    client = XClient(root, "x_client_huge", "16000x16000+0+0:0000ff:Huge")
    try:
        body = wait_for_picture(program, f"app={client.bundle}")
        assert png_size(body) == (1280, 800)
    finally:
        client.end()
