"""A start where no tray host runs, as on a stock desktop without a tray:
the session bus has no StatusNotifierWatcher. The toast and the panel point
to the launcher's entry, and the entry's Quit action ends the program. Run by
run_e2e.sh on a bus of its own (the scenes' fake host lives on theirs)."""

import os
import subprocess

from e2e_support import BINARY, PANEL_TITLE, TOAST_TITLE, Pages, Program, wait_for, xtools
from test_e2e_scenes import artefacts  # noqa: F401

LAUNCHER_TOAST = "Its menu is in the application\u2019s menu in your desktop\u2019s launcher."
LAUNCHER_LEAD = ("You can open this window again from the application\u2019s menu in your "
                 "desktop\u2019s launcher (Harlowmere Local, Setup and checks).")


def toast_where(pages):
    """The toast's words for where the menu is, or None while it has no page."""
    try:
        return pages.text("toast", "#where")
    except AssertionError:
        return None


def test_a_start_where_no_tray_host_runs(artefacts, tmp_path):
    assert os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "run the scene under run_e2e.sh"
    socket_path = str(tmp_path / "automation.sock")
    app = Program(tmp_path / "app", artefacts, {"HARLOWMERE_AUTOMATION_SOCKET": socket_path})
    pages = Pages(socket_path)
    try:
        # The toast closes itself after a few seconds, which a busy machine may
        # spend finding its X window: its page is asked first, as soon as it
        # has loaded, and its paint is looked at only while it still shows.
        assert wait_for(lambda: toast_where(pages), timeout=60,
                           what="the toast's page") == LAUNCHER_TOAST
        toast = xtools.find_window(TOAST_TITLE, visible_only=True)
        if toast:
            wait_for(lambda: not xtools.is_viewable(toast) or xtools.colour_count(toast) > 10,
                     what="the toast's paint")
            artefacts.screenshot("toast")
        panel = wait_for(lambda: xtools.find_window(PANEL_TITLE, visible_only=True),
                         what="the setup panel of the first run")
        wait_for(lambda: xtools.colour_count(panel) > 10, timeout=60, what="the panel's paint")
        wait_for(lambda: " ".join(pages.text("panel", "#lead-where").split()) == LAUNCHER_LEAD,
                 what="the panel's lead to name the launcher")
        artefacts.screenshot("no-tray-host")

        done = subprocess.run([BINARY, "--action=quit"], env=app.env, capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert app.wait(timeout=30) == 0
    finally:
        pages.close()
        app.stop()
