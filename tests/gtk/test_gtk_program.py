"""The real harlowmere on an X display (run by run_gtk_test.sh): the panel
from the embedded pages, its status call, reopen, close requests, signals,
and the choice between the GTK and the headless shell."""

import json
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
    values = {k: v for k, v in os.environ.items() if not k.startswith("HARLOWMERE_")}
    # Past its first run, so the panel starts hidden.
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "first-run-done").write_text("1")
    values.update({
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
    automation = str(tmp_path / "automation.sock")
    env["HARLOWMERE_AUTOMATION_SOCKET"] = automation
    proc = start(env)
    try:
        # The hidden panel's window exists from the start, but its page (and
        # the web process it costs) waits for its first show: once the toast
        # has gone, no page process is left.
        xtools.wait_for(lambda: xtools.find_window(TOAST_TITLE, visible_only=True), timeout=60,
                        what="the start-up toast")
        assert xtools.find_window(PANEL_TITLE, visible_only=True) is None, \
            "the panel must start hidden"
        xtools.wait_for(lambda: not xtools.page_processes(proc.pid), timeout=60,
                        what="no page process while only the hidden panel is left")
        hidden = automation_requests(automation, ['{"id":0,"window":"panel","script":"return 1"}'])
        assert "has not loaded yet" in hidden[0].get("error", ""), "the hidden panel's page ran"

        second = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
        assert second.returncode == 0, second.stderr
        panel = xtools.wait_for(lambda: xtools.find_window(PANEL_TITLE, visible_only=True),
                                what="the panel to show")
        # Its page loads now and shows the computer's free disk, which only
        # the status command's answer carries.
        read_lead = '{"id":1,"window":"panel","script":"return document.body.innerText"}'
        xtools.wait_for(
            lambda: "free on the disk" in str(automation_requests(automation, [read_lead])[0].get("ok")),
            what="the page's status answer")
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


@pytest.mark.parametrize("arguments", [[], ["--action=setup"]], ids=["launch", "action"])
def test_a_start_that_cannot_go_ahead_says_so_in_a_dialog_too(env, arguments):
    """Launched from the applications menu or at login, nobody reads the
    terminal: the sentence is shown on the desktop as well, and the program
    ends when the person has closed it."""
    data = env["HARLOWMERE_DATA_DIR"]
    holder = subprocess.Popen(
        ["flock", os.path.join(data, "instance.lock"), "sh", "-c", "echo held; exec sleep 600"],
        stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert holder.stdout.readline() == "held\n"
        proc = subprocess.Popen([BINARY, *arguments], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            dialog = xtools.wait_for(
                lambda: xtools.find_window("Harlowmere Local", visible_only=True), timeout=60,
                what="the dialog")
            assert xtools.wait_for(lambda: xtools.colour_count(dialog) > 2, timeout=20,
                                   what="the dialog to be painted")
            if os.environ.get("HARLOWMERE_E2E_KEEP"):
                keep = os.path.join(os.environ["HARLOWMERE_E2E_KEEP"], "start-refused")
                os.makedirs(keep, exist_ok=True)
                xtools.run("import", "-window", str(dialog),
                           os.path.join(keep, f"dialog-{len(arguments)}.png"))
            assert proc.poll() is None, "the program ended before the dialog was closed"
            xtools.send_delete_window(dialog)
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert (proc.returncode, out) == (1, "")
        assert (f"Harlowmere Local does not start: another program, flock (process {holder.pid}), "
                f"holds the lock of its data folder {data} (the file instance.lock in it), and no "
                "copy of Harlowmere Local runs there; quit that program, or choose another data "
                "folder with HARLOWMERE_DATA_DIR, then start Harlowmere Local again.\n") in err
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()


OVERLAY_TITLE = "Harlowmere subtitles"
TOAST_TITLE = "Harlowmere Local"


def test_a_first_run_shows_the_toast_the_panel_and_the_asked_for_overlay(env, tmp_path):
    (tmp_path / "data" / "first-run-done").unlink()
    env["HARLOWMERE_OPEN"] = "subtitles"
    proc = start(env)
    try:
        # Xvfb's screen is 1280 by 800 at scale 1.
        overlay = xtools.wait_for(lambda: xtools.find_window(OVERLAY_TITLE, visible_only=True),
                                  what="the overlay")
        assert xtools.geometry(overlay) == (140, 460, 1000, 260)
        state = xtools.xprop(overlay, "_NET_WM_STATE")
        for hint in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY",
                     "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
            assert hint in state, state
        assert "= 4294967295" in xtools.xprop(overlay, "_NET_WM_DESKTOP")
        # Motif hints with no decorations: flags 0x2, decorations 0x0.
        assert "0x2, 0x0, 0x0" in xtools.xprop(overlay, "_MOTIF_WM_HINTS")

        toast = xtools.wait_for(lambda: xtools.find_window(TOAST_TITLE, visible_only=True),
                                what="the toast")
        # The toast sits at the top right, and the first run's panel, centred
        # under it, moves left so that the toast covers none of it.
        assert xtools.geometry(toast) == (880, 30, 390, 92)
        hints = xtools.xprop(toast, "WM_HINTS")
        assert "accepts input or input focus: False" in hints, hints
        panel = xtools.wait_for(lambda: xtools.find_window(PANEL_TITLE, visible_only=True),
                                what="the panel of the first run")
        xtools.wait_for(lambda: xtools.geometry(panel) == (55, 20, 760, 760),
                        what="the panel at (55, 20, 760, 760), clear of the toast")
        assert (tmp_path / "data" / "first-run-done").read_text() == "1"

        xtools.press_keys("super+shift+h")
        xtools.wait_for_shortcut(lambda: not xtools.is_viewable(overlay), "the overlay to hide")
        xtools.press_keys("super+shift+h")
        xtools.wait_for_shortcut(lambda: xtools.is_viewable(overlay), "the overlay to come back")

        xtools.wait_for(lambda: not xtools.is_viewable(toast), timeout=20,
                        what="the toast to close by itself")
    finally:
        code = stop(proc)
    assert code == 0, proc.stderr.read()


def test_at_scale_two_the_windows_are_placed_in_physical_pixels(env):
    # The 1280 by 800 screen is 640 by 400 points: the overlay (2000 by 520
    # pixels) hangs over both sides, centred, 160 pixels above the bottom.
    env["GDK_SCALE"] = "2"
    env["HARLOWMERE_OPEN"] = "subtitles"
    proc = start(env)
    try:
        overlay = xtools.wait_for(lambda: xtools.find_window(OVERLAY_TITLE, visible_only=True),
                                  what="the overlay")
        assert xtools.geometry(overlay) == (-360, 120, 2000, 520)
        toast = xtools.wait_for(lambda: xtools.find_window(TOAST_TITLE, visible_only=True),
                                what="the toast")
        assert xtools.geometry(toast) == (480, 60, 780, 184)
    finally:
        code = stop(proc)
    assert code == 0, proc.stderr.read()


def automation_requests(path, lines):
    """Sends each raw line to the automation socket and reads one answer each."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(30)
        s.connect(path)
        reader = s.makefile("r")
        answers = []
        for line in lines:
            s.sendall(line.encode() + b"\n")
            answers.append(json.loads(reader.readline()))
        return answers


def test_the_automation_socket_runs_scripts_in_the_pages(env):
    folder = tempfile.mkdtemp(prefix="hm-auto-")
    path = os.path.join(folder, "automation.sock")
    env["HARLOWMERE_AUTOMATION_SOCKET"] = path
    proc = start(env)
    try:
        xtools.wait_for(lambda: os.path.exists(path), what="the automation socket")
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        # The hidden panel's page has not loaded: a script does not start it.
        assert automation_requests(path, ['{"id":0,"window":"panel","script":"return 1"}']) == [
            {"id": 0, "error": 'The page of the window "panel" has not loaded yet: it loads when'
                               ' the window is first shown.'}]
        second = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
        assert second.returncode == 0, second.stderr
        xtools.wait_for(lambda: xtools.find_window(PANEL_TITLE, visible_only=True),
                        what="the panel to show")
        cases = [
            ('{"id":1,"window":"panel","script":"return 6 * 7"}', {"id": 1, "ok": 42}),
            # A returned promise is awaited.
            ('{"id":2,"window":"panel","script":"await new Promise(r => setTimeout(r, 50));'
             ' return {href: location.href, list: [1, null]}"}',
             {"id": 2, "ok": {"href": "harlowmere://localhost/index.html", "list": [1, None]}}),
            ('{"id":3,"window":"panel","script":"return undefined"}', {"id": 3, "ok": None}),
            ('{"id":4,"window":"panel","script":"throw new Error(\\"boom\\")"}',
             {"id": 4, "error": "The page's script failed: Error: boom"}),
            ('{"id":5,"window":"nowhere","script":"return 1"}',
             {"id": 5, "error": 'There is no window "nowhere".'}),
            ('{"id":6,"window":"panel"}',
             {"id": 6, "error": 'A request needs "window" and "script" as texts.'}),
            ("not json", {"id": None,
                          "error": "Each line must be one JSON object, nested at most 64 levels deep."}),
        ]
        answers = automation_requests(path, [line for line, _ in cases])
        assert answers == [answer for _, answer in cases]
    finally:
        code = stop(proc)
    assert code == 0, proc.stderr.read()
    assert not os.path.exists(path), "the socket file goes with the program"


def test_the_automation_socket_needs_the_desktop_shell(env):
    env["HARLOWMERE_SHELL"] = "headless"
    env["HARLOWMERE_AUTOMATION_SOCKET"] = os.path.join(tempfile.mkdtemp(), "automation.sock")
    result = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert "The automation socket drives the pages of the desktop shell" in result.stderr, \
        result.stderr
