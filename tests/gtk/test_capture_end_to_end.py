"""harlowmere on an X display with a private PulseAudio server (run by
run_gtk_test.sh under platform/tests/capture/with_pulse.sh): with two tone
applications playing, /audio/apps lists both, /audio/stream streams only the
chosen one, /audio/picture answers with its window, and /health shows
appAudio on.

HARLOWMERE_BIN names the program, CAPTURE_TONE and CAPTURE_X_CLIENT the test
applications.
"""

import asyncio
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "shell"))
from capture_support import (AudioStream, assert_hears_only, end, play,  # noqa: E402
                             wait_until, without_keeper)

BINARY = os.environ.get("HARLOWMERE_BIN", "build/app/harlowmere")
TITLE = "beta \u2014 player"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as r:
        return r.status, r.headers, r.read()


def test_two_tone_apps_are_listed_streamed_apart_and_pictured(tmp_path):
    assert os.environ.get("DISPLAY"), "run this under run_gtk_test.sh, which starts Xvfb"
    assert os.environ.get("PULSE_SERVER"), "run this under with_pulse.sh"
    alpha = play("org.test.alpha", "Alpha", 440)
    beta = play("org.test.beta", "beta", 1000)
    # The window's process plays no sound, so its application id is the name
    # of its executable: named after beta, one id selects beta's sound and
    # this window.
    window_program = tmp_path / "org.test.beta"
    shutil.copy(os.environ["CAPTURE_X_CLIENT"], window_program)
    window = subprocess.Popen([str(window_program), f"640x400+40+40:3366cc:{TITLE}"])
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("HARLOWMERE_")}
    env.update({"HARLOWMERE_DATA_DIR": str(tmp_path / "data"), "HARLOWMERE_PORT": str(port)})
    program = subprocess.Popen([BINARY], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        line = program.stdout.readline()
        assert "listen on" in line, line or program.stderr.read()

        _, _, body = get(port, "/health")
        assert json.loads(body)["services"]["appAudio"] == {"on": True}

        def both_listed():
            apps = without_keeper(json.loads(get(port, "/audio/apps")[2])["apps"])
            return apps if len(apps) == 2 else None

        assert wait_until(both_listed, "both tone apps on /audio/apps") == [
            {"pid": alpha.pid, "name": "Alpha", "bundle": "org.test.alpha"},
            {"pid": beta.pid, "name": "beta", "bundle": "org.test.beta"},
        ]

        async def stream():
            page = AudioStream(port, "org.test.beta")
            assert await page.open() == {"t": "started"}
            assert_hears_only(await page.samples(16000), heard=1000, silent=440)
            await page.close()

        asyncio.run(stream())

        def pictured():
            try:
                return get(port, "/audio/picture?app=org.test.beta")
            except urllib.error.HTTPError:
                return None  # the window is not mapped yet

        status, headers, png = wait_until(pictured, "a picture of beta's window")
        assert status == 200
        assert headers["content-type"] == "image/png"
        assert png[:8] == b"\x89PNG\r\n\x1a\n"
        assert struct.unpack(">II", png[16:24]) == (640, 400)
        assert urllib.parse.unquote(headers["x-window-title"]) == TITLE
    finally:
        if program.poll() is None:
            program.send_signal(signal.SIGTERM)
        assert program.wait(timeout=30) == 0
        for child in (alpha, beta, window):
            end(child)
