"""The real harlowmere on an X display (run by run_gtk_test.sh): the panel
from the embedded pages, its status call, reopen, close requests, signals,
and the choice between the GTK and the headless shell."""

import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import xtools  # noqa: E402

BINARY = os.environ.get("HARLOWMERE_BIN", "build/bin/harlowmere")
PANEL_TITLE = "Harlowmere Local: setup and checks"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def env(tmp_path):
    # A df that records its calls: the status command runs it.
    shims = tmp_path / "shims"
    shims.mkdir()
    df = shims / "df"
    df.write_text(f'#!/bin/sh\necho "$@" >> {tmp_path}/df-calls\nexec /bin/df "$@"\n')
    df.chmod(df.stat().st_mode | stat.S_IEXEC)
    values = {k: v for k, v in os.environ.items() if not k.startswith("HARLOWMERE_")}
    values.update({
        "PATH": f"{shims}:{os.environ['PATH']}",
        "HARLOWMERE_DATA_DIR": str(tmp_path / "data"),
        "HARLOWMERE_PORT": str(free_port()),
    })
    return values


def start(env):
    proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    line = proc.stdout.readline()
    assert "listen on" in line, proc.stderr.read() if proc.poll() is not None else line
    return proc


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout=30)


def test_the_panel_shows_its_page_and_survives_a_close_request(env, tmp_path):
    proc = start(env)
    try:
        # The hidden page loads and asks for the status through the real check.
        xtools.wait_for(lambda: (tmp_path / "df-calls").exists(), what="the page's status call")
        assert xtools.find_window(PANEL_TITLE, visible_only=True) is None, \
            "the panel must start hidden"

        second = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
        assert second.returncode == 0, second.stderr
        panel = xtools.wait_for(lambda: xtools.find_window(PANEL_TITLE, visible_only=True),
                                what="the panel to show")
        x, y, width, height = xtools.geometry(panel)
        assert (width, height) == (760, 760)
        assert xtools.wait_for(lambda: xtools.colour_count(panel) > 10, timeout=20,
                               what="the panel's page to be painted")
        hints = xtools.xprop(panel, "WM_NORMAL_HINTS")
        assert "program specified minimum size: 560 by 480" in hints, hints

        xtools.send_delete_window(panel)
        xtools.wait_for(lambda: not xtools.is_viewable(panel), what="the panel to hide")
        assert proc.poll() is None, "a close request must not end the program"
        assert xtools.find_window(PANEL_TITLE) == panel, "the panel must be hidden, not destroyed"
    finally:
        code = stop(proc)
    assert code == 0, proc.stderr.read()


def test_sigint_ends_the_program_with_zero(env):
    proc = start(env)
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=30) == 0


def test_the_headless_shell_opens_no_window(env):
    env["HARLOWMERE_SHELL"] = "headless"
    proc = start(env)
    try:
        second_launch = subprocess.run([BINARY], env=env, capture_output=True, timeout=60)
        assert second_launch.returncode == 0
        assert xtools.find_window(PANEL_TITLE) is None
    finally:
        assert stop(proc) == 0


def test_a_display_that_cannot_be_opened_stops_the_program(env):
    env["DISPLAY"] = ":4242"
    result = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr.startswith("could not build the Harlowmere Local app: "), result.stderr
    assert ":4242" in result.stderr
    assert result.stdout == "", "nothing may start before the display is open"
