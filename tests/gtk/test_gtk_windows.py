"""Window hints, click-through and transparency of the GTK shell on Xvfb."""

import os
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import xtools  # noqa: E402
from driver import Driver, call_from  # noqa: E402


@pytest.fixture(scope="module")
def desktop():
    # A compositing manager, so that transparent windows show what is below.
    compositor = subprocess.Popen(["xcompmgr"], stderr=subprocess.DEVNULL)
    xtools.wait_for(xtools.compositor_running, what="the compositing manager")
    driver = Driver()
    assert driver.request({"create": {"label": "panel", "title": "below", "x": 0, "y": 0,
                                      "width": 600, "height": 400,
                                      "background": "rgb(200, 0, 0)"}}) == {"ok": None}
    assert driver.request({"create": {
        "label": "overlay", "title": "above", "x": 100, "y": 100, "width": 300, "height": 200,
        "transparent": True, "decorations": False, "always_on_top": True,
        "all_workspaces": True, "skip_taskbar": True, "focused": False,
        "background": "transparent"}}) == {"ok": None}
    driver.expect(call_from("panel", "loaded"), "the lower page to load")
    driver.expect(call_from("overlay", "loaded"), "the upper page to load")
    yield driver
    assert driver.close() == 0
    compositor.terminate()
    compositor.wait()


def test_a_transparent_window_carries_its_hints(desktop):
    above = xtools.wait_for(lambda: xtools.find_window("above", visible_only=True),
                            what="the upper window")
    state = xtools.xprop(above, "_NET_WM_STATE")
    for hint in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
                 "_NET_WM_STATE_STICKY"):
        assert hint in state, state
    desktop_hint = xtools.xprop(above, "_NET_WM_DESKTOP")
    assert "4294967295" in desktop_hint, desktop_hint
    # Motif hints: flags (decorations given), functions, decorations (none).
    motif = [int(v, 0) for v in xtools.xprop(above, "_MOTIF_WM_HINTS").split("=")[1].split(",")]
    assert motif[0] & 0x2 and motif[2] == 0, motif
    below = xtools.find_window("below", visible_only=True)
    assert "_NET_WM_STATE_ABOVE" not in xtools.xprop(below, "_NET_WM_STATE")


def click(x, y):
    xtools.run("xdotool", "mousemove", str(x), str(y), "click", "1")


def test_clicks_pass_through_only_while_click_through_is_on(desktop):
    desktop.clear()
    click(250, 200)
    desktop.expect(call_from("overlay", "click"), "a click on the upper window")

    assert desktop.request({"click_through": {"label": "overlay", "on": True}}) == {"ok": None}
    desktop.clear()
    click(250, 210)
    desktop.expect(call_from("panel", "click"), "the click to reach the lower window")
    assert not any("call" in m and m["call"]["window"] == "overlay" for m in desktop.events)

    assert desktop.request({"click_through": {"label": "overlay", "on": False}}) == {"ok": None}
    desktop.clear()
    click(250, 220)
    desktop.expect(call_from("overlay", "click"), "the upper window to take clicks again")


def test_the_lower_window_shows_through_the_transparent_page(desktop):
    # Inside the upper window, over the red lower page: an opaque window
    # would show its own background (black without alpha) here.
    assert xtools.wait_for(lambda: xtools.pixel(250, 200) == "srgb(200,0,0)", timeout=15,
                           what="red under the transparent window")


def test_a_hidden_windows_page_loads_at_its_first_show_and_is_heard_once():
    driver = Driver()
    try:
        assert driver.request({"create": {"label": "panel", "title": "hidden at first",
                                          "visible": False}}) == {"ok": None}
        assert driver.request({"when_loaded": "panel"}) == {"ok": None}
        assert driver.request({"create": {"label": "overlay", "title": "shown at once",
                                          "x": 400, "y": 0}}) == {"ok": None}
        assert driver.request({"when_loaded": "overlay"}) == {"ok": None}
        driver.expect(lambda m: m.get("page_loaded") == "overlay", "the shown page to load")
        driver.expect(call_from("overlay", "loaded"), "the shown page to run")
        # The hidden window's page has not started: one page process, no word of it.
        assert len(xtools.page_processes(driver.proc.pid)) == 1
        assert not any(m.get("page_loaded") == "panel" for m in driver.events)
        assert xtools.find_window("hidden at first", visible_only=True) is None

        assert driver.request({"show": "panel"}) == {"ok": None}
        driver.expect(lambda m: m.get("page_loaded") == "panel", "the shown page to load")
        driver.expect(call_from("panel", "loaded"), "the hidden window's page to run")
        xtools.wait_for(lambda: xtools.find_window("hidden at first", visible_only=True),
                        what="the window to map once its page loaded")
        assert len(xtools.page_processes(driver.proc.pid)) == 2
        # Heard once per wait; a wait after the load is answered at once.
        assert driver.request({"when_loaded": "panel"}) == {"ok": None}
        driver.expect(lambda m: m.get("page_loaded") == "panel", "the late waiter")
        assert driver.request({"when_loaded": "nobody"}) == {"error": 'There is no window "nobody".'}
    finally:
        assert driver.close() == 0


def test_a_window_whose_page_is_slow_maps_anyway_within_moments():
    driver = Driver()
    try:
        assert driver.request({"create": {"label": "panel", "title": "slow to load",
                                          "page": "slow.html", "visible": False}}) == {"ok": None}
        assert driver.request({"when_loaded": "panel"}) == {"ok": None}
        assert driver.request({"show": "panel"}) == {"ok": None}
        # The page works four seconds before its load ends; the window comes
        # after at most a second of waiting for it.
        xtools.wait_for(lambda: xtools.find_window("slow to load", visible_only=True),
                        what="the window to map before its page has loaded")
        while not driver.lines.empty():
            driver.events.append(driver.lines.get())
        assert not any(m.get("page_loaded") == "panel" for m in driver.events), driver.events
        driver.expect(lambda m: m.get("page_loaded") == "panel", "the slow page to load")
    finally:
        assert driver.close() == 0


def answers_a_click(driver):
    panel = xtools.wait_for(lambda: xtools.find_window("let go when hidden", visible_only=True),
                            what="the window to map again")
    driver.clear()
    x, y, _, _ = xtools.geometry(panel)
    click(x + 20, y + 20)
    driver.expect(call_from("panel", "click"), "the kept page to answer a click")


def test_a_page_hidden_for_a_while_is_let_go_and_loads_again_at_the_next_show():
    driver = Driver()
    try:
        for label, title, x in (("panel", "let go when hidden", 0), ("overlay", "timing", 400)):
            assert driver.request({"create": {"label": label, "title": title, "x": x, "y": 0,
                                              # Room for the requests below on a busy machine.
                                              "release_hidden_page_after_ms": 1000}}) == {"ok": None}
            driver.expect(call_from(label, "loaded"), f"the {label} page to run")
        pages = xtools.wait_for(lambda: len(xtools.page_processes(driver.proc.pid)) == 2
                                and xtools.page_processes(driver.proc.pid), what="two pages")

        # Shown again before the delay: the page stays. The other window, hidden
        # just after, is let go later than this one would have been.
        assert driver.request({"hide": "panel"}) == {"ok": None}
        assert driver.request({"hide": "overlay"}) == {"ok": None}
        assert driver.request({"show": "panel"}) == {"ok": None}
        xtools.wait_for(lambda: len(xtools.page_processes(driver.proc.pid)) == 1, timeout=15,
                        what="the other hidden window's page process to end")
        kept = xtools.page_processes(driver.proc.pid)
        assert len(kept) == 1 and kept[0] in pages
        answers_a_click(driver)

        # The delay counts from the last hide: a show in between starts it anew.
        assert driver.request({"hide": "panel"}) == {"ok": None}
        assert driver.request({"show": "panel"}) == {"ok": None}
        answers_a_click(driver)
        hidden = time.monotonic()
        assert driver.request({"hide": "panel"}) == {"ok": None}
        # Hidden past the delay: its page process ends, and the next show loads
        # the page again before the window maps.
        xtools.wait_for(lambda: not xtools.page_processes(driver.proc.pid), timeout=15, step=0.02,
                        what="the hidden window's page process to end")
        assert time.monotonic() - hidden >= 1.0
        assert xtools.find_window("let go when hidden", visible_only=True) is None
        assert driver.request({"when_loaded": "panel"}) == {"ok": None}
        driver.clear()
        assert driver.request({"show": "panel"}) == {"ok": None}
        driver.expect(lambda m: m.get("page_loaded") == "panel", "the page to load again")
        driver.expect(call_from("panel", "loaded"), "the page's script to run again")
        xtools.wait_for(lambda: xtools.find_window("let go when hidden", visible_only=True),
                        what="the window to map with its page")
        again = xtools.page_processes(driver.proc.pid)
        assert len(again) == 1 and again[0] not in pages
    finally:
        assert driver.close() == 0
