"""The real harlowmere on a desktop where no tray host runs (a session bus
without a StatusNotifierWatcher, as on a stock desktop without a tray): the
toast and the panel point to the launcher, the launcher's entry is written
with its actions, those actions reach the running program, and a host that
comes later shows the icon and turns the words back to the tray. Run by
run_gtk_test.sh under dbus-run-session."""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

import pytest
from gi.repository import GLib

sys.path.insert(0, os.path.dirname(__file__))
import xtools  # noqa: E402
from test_gtk_program import BINARY, OVERLAY_TITLE, PANEL_TITLE, TOAST_TITLE, env, start, stop  # noqa: E402,F401
from test_gtk_tray import FakeWatcher  # noqa: E402

LAUNCHER_TOAST = "Its menu is in the application\u2019s menu in your desktop\u2019s launcher."
LAUNCHER_LEAD = ("You can open this window again from the application\u2019s menu in your "
                 "desktop\u2019s launcher (Harlowmere Local, Setup and checks).")
ENTRY = "applications/com.ostrovel.harlowmere.desktop"
ICON = "icons/hicolor/128x128/apps/com.ostrovel.harlowmere.png"


class Pages:
    """Scripts in the program's pages through its automation socket."""

    def __init__(self, path):
        xtools.wait_for(lambda: os.path.exists(path), what="the automation socket")
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(30)
        self.sock.connect(path)
        self.reader = self.sock.makefile("r")
        self.next_id = 0

    def run(self, window, script):
        self.next_id += 1
        self.sock.sendall((json.dumps({"id": self.next_id, "window": window,
                                       "script": script}) + "\n").encode())
        answer = json.loads(self.reader.readline())
        assert answer.get("id") == self.next_id, answer
        return answer.get("ok")

    def text(self, window, element_id):
        return self.run(window, f"const e = document.getElementById('{element_id}');"
                                " return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;")

    def close(self):
        self.sock.close()


def keep(picture, name):
    """Copies a screenshot under HARLOWMERE_E2E_KEEP when it is set; gives its path."""
    folder = os.environ.get("HARLOWMERE_E2E_KEEP")
    if not folder:
        return picture
    target = os.path.join(folder, "no-tray-host")
    os.makedirs(target, exist_ok=True)
    kept = os.path.join(target, name)
    shutil.copyfile(picture, kept)
    return kept


def read_entry(path):
    keys = GLib.KeyFile()
    keys.load_from_file(str(path), GLib.KeyFileFlags.NONE)
    return keys


def argv(keys, group):
    return GLib.shell_parse_argv(keys.get_string(group, "Exec").replace("%%", "%"))[1]


@pytest.fixture
def session_bus():
    assert os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "run under dbus-run-session"


def test_without_a_tray_host_the_launcher_is_the_way_in_and_out(env, tmp_path, session_bus):
    (tmp_path / "data" / "first-run-done").unlink()
    folder = tempfile.mkdtemp(prefix="hm-notray-")
    env["HARLOWMERE_AUTOMATION_SOCKET"] = os.path.join(folder, "automation.sock")
    proc = start(env)
    pages = Pages(env["HARLOWMERE_AUTOMATION_SOCKET"])
    watcher = None
    try:
        # The toast closes itself after a few seconds, which a busy machine may
        # spend finding its X window: its page is asked at once, and is answered
        # as soon as it has loaded (no window yet is an error, asked again).
        # The page can load before its window has its size (a card 24 pixels
        # high was seen), so the words must fit their card once it has it:
        # nothing is cut off below.
        def toast_laid_out():
            seen = pages.run("toast", "const c = document.getElementById('toast');"
                                      " const w = document.getElementById('where');"
                                      " return {where: w.textContent.replace(/\\s+/g, ' ').trim(),"
                                      " fits: c.scrollHeight <= c.clientHeight};")
            return seen if seen and seen["fits"] else None

        toast = xtools.wait_for(toast_laid_out, timeout=60,
                                what="the toast's page with its words inside its card")
        assert toast["where"] == LAUNCHER_TOAST, toast
        xtools.wait_for(lambda: pages.text("panel", "lead-where") == LAUNCHER_LEAD,
                        what="the panel's lead to name the launcher")
        panel = xtools.wait_for(lambda: xtools.find_window(PANEL_TITLE, visible_only=True),
                                what="the panel of the first run")
        xtools.wait_for(lambda: xtools.colour_count(panel) > 10, timeout=60,
                        what="the panel's page to be painted")
        picture = os.path.join(folder, "no-tray-host.png")
        xtools.run("import", "-window", "root", picture)
        print("screenshot:", keep(picture, "01-toast-and-panel.png"))

        # The launcher's entry: the program, its icon, and the menu's main items.
        data_home = os.environ["XDG_DATA_HOME"]
        keys = read_entry(os.path.join(data_home, ENTRY))
        program = os.path.realpath(BINARY)
        assert argv(keys, "Desktop Entry") == [program]
        assert keys.get_string("Desktop Entry", "Name") == "Harlowmere Local"
        icon = keys.get_string("Desktop Entry", "Icon")
        assert icon == os.path.join(data_home, ICON)
        with open(icon, "rb") as png:
            head = png.read(24)
        assert head[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", head[16:24]) == (128, 128)
        actions = keys.get_string_list("Desktop Entry", "Actions")
        assert [(a, keys.get_string(f"Desktop Action {a}", "Name")) for a in actions] == [
            ("setup", "Setup and checks"), ("subtitles", "Subtitles on screen"),
            ("lan", "Let phones on my network follow"), ("quit", "Quit")]
        for action in actions:
            assert argv(keys, f"Desktop Action {action}") == [program, f"--action={action}"]

        # What the launcher runs reaches this program.
        done = subprocess.run(argv(keys, "Desktop Action subtitles"), env=env,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        xtools.wait_for(lambda: xtools.find_window(OVERLAY_TITLE, visible_only=True),
                        what="the overlay from the launcher's action")

        # A tray host that comes later takes the icon; the panel names the tray again.
        watcher = FakeWatcher()
        assert watcher.registered.wait(30), "the icon never registered with the late host"
        xtools.wait_for(lambda: pages.text("panel", "lead-where") not in (None, LAUNCHER_LEAD),
                        what="the panel's lead to name the tray")
        assert "Setup and Checks" in pages.text("panel", "lead-where")

        done = subprocess.run(argv(keys, "Desktop Action quit"), env=env, capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert proc.wait(timeout=30) == 0
    finally:
        pages.close()
        if watcher:
            watcher.stop()
        stop(proc)
    # The icon is taken down at quit with the host still there: that is no
    # host lost, and the log says nothing of one.
    log = proc.stderr.read()
    shown = log.rfind("tray: the tray icon is shown")
    assert shown >= 0, log
    assert "no tray host answers" not in log[shown:], log
