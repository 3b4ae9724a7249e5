"""Live captions end to end: another application's speech captioned in the
overlay by the speech engine, and a phone following a session beside the
overlay. Run under run_e2e.sh like test_e2e_scenes.py, whose fixtures these
scenes share."""

import json
import os

import pytest

from e2e_live import (CAPTION_RECORDER, FollowSession, Speaker, captions_seen, choose_local_engine_for,
                      engine_dev_copy, engine_model_cache, press, speaker_model_ready, turn, turn_text)
from e2e_support import OVERLAY_TITLE, Pages, Tray, wait_for, xtools
from test_e2e_scenes import artefacts, past_first_run, program, tray_host, watcher  # noqa: F401

APP_NAME = "Narrator"
APP_ID = "org.example.Narrator"

# Turns of two voices, each one sentence: the engine finalises each as one
# caption of its speaker.
CONVERSATION = [(1, 3, 0), (10, 4, 1), (20, 2, 0), (30, 3, 1), (40, 4, 0), (50, 2, 1)]


@pytest.fixture(autouse=True)
def screen_on_failure(request, artefacts, program):
    """A picture of the screen as it was when a step failed (before the
    program is stopped)."""
    yield
    report = getattr(request.node, "report_call", None)
    if report is not None and report.failed:
        artefacts.screenshot("failed")


# The Start button reads "Stop" from the moment a start begins.
STARTED = "return document.getElementById('startBtn').textContent === 'Stop';"


def status(pages):
    return pages.text("overlay", "#statusText")


def open_overlay(watcher, pages):
    Tray(watcher).click("Subtitles on screen")
    window = wait_for(lambda: xtools.find_window(OVERLAY_TITLE, visible_only=True),
                      what="the overlay")
    wait_for(lambda: (status(pages) or "").startswith("Ready"), what="the overlay's page to load")
    return window


def test_live_captions_from_another_application(program, artefacts, watcher, tmp_path):
    dev = engine_dev_copy(tmp_path / "engine-dev")
    past_first_run(tmp_path)
    engine_model_cache(tmp_path / "app" / "data")
    socket_path = tmp_path / "automation.sock"
    program({"HARLOWMERE_ENGINE_DEV_DIR": str(dev),
             "HARLOWMERE_AUTOMATION_SOCKET": str(socket_path)})
    pages = Pages(str(socket_path))
    speaker = Speaker(APP_NAME, APP_ID)
    try:
        open_overlay(watcher, pages)

        # The user picks the application and the local engine in Settings.
        choose_local_engine_for(pages, APP_NAME)
        artefacts.screenshot("overlay-settings")
        press(pages, "overlay", "#settingsSave", "return document.getElementById('settings').hidden;")
        ready = f"Ready: {APP_NAME} - Local (Parakeet)"
        wait_for(lambda: status(pages) == ready, what=f"the status {ready!r}")

        pages.run("overlay", CAPTION_RECORDER)
        press(pages, "overlay", "#startBtn", STARTED)
        listening = f"{APP_NAME} - Local (Parakeet)"
        wait_for(lambda: status(pages) == listening, timeout=90,
                 what=f"the overlay to listen ({status(pages)!r} so far)")

        # The speaker worker starts with the recording. While recording, the
        # engine waits only a few seconds for its labels before it guesses, so
        # on a busy machine a worker still loading would make the first turns
        # a guess: the conversation starts once the worker listens.
        wait_for(lambda: speaker_model_ready(dev).exists(), timeout=90,
                 what="the engine's speaker worker to listen")
        items = [("silence", 0.5)]
        for first, count, voice in CONVERSATION:
            items += turn(first, count, voice) + [("silence", 0.4)]
        speaker.say(items + [("silence", 1.0)])

        expected = [turn_text(first, count) for first, count, _ in CONVERSATION]

        seen = None

        def finals():
            nonlocal seen
            seen = captions_seen(pages)
            return len(seen["finals"]) >= len(expected)

        try:
            wait_for(finals, timeout=60, what="the conversation's captions in the overlay")
            artefacts.screenshot("overlay-captions")
        finally:
            (artefacts.folder / "overlay-captions.json").write_text(json.dumps(seen, indent=1))
    finally:
        speaker.stop()

    assert [f["text"] for f in seen["finals"]] == expected, seen
    labels = ["Speaker 1" if voice == 0 else "Speaker 2" for _, _, voice in CONVERSATION]
    assert [seen["labels"].get(text) for text in expected] == labels, seen
    # Each caption's words were shown unfinished before the caption was final.
    for final in seen["finals"]:
        first_word = final["text"].split()[0]
        assert any(first_word in interim["text"].split() and interim["at"] <= final["at"]
                   for interim in seen["interims"]), (final, seen)
    heard = " ".join(expected).replace(".", "").split()
    assert len(heard) == len(set(heard)), seen


PIN = "2468"


def test_a_phone_follows_the_session_beside_the_overlay(program, artefacts, watcher, tmp_path):
    past_first_run(tmp_path)
    socket_path = tmp_path / "automation.sock"
    app = program({"HARLOWMERE_AUTOMATION_SOCKET": str(socket_path)})
    pages = Pages(str(socket_path))
    open_overlay(watcher, pages)
    assert status(pages) == "Ready to follow Harlowmere"

    session = FollowSession(app.port, f"e2e-live-{os.getpid()}", PIN, artefacts.folder)
    try:
        pages.run("overlay", CAPTION_RECORDER)
        press(pages, "overlay", "#startBtn", STARTED)
        following = "Following: Weekly numbers - Local (Parakeet)"
        wait_for(lambda: status(pages) == following, timeout=30,
                 what=f"the overlay to follow the session ({status(pages)!r} so far)")

        bubbles = session.publish(6, 600)
        seen = wait_for(lambda: (lambda s: s if len(s["finals"]) >= len(bubbles) else None)(
            captions_seen(pages)), timeout=15, what="the bubbles in the overlay")
        artefacts.screenshot("overlay-following")

        on_overlay = {f["text"]: f["at"] for f in seen["finals"]}
        assert [f["text"] for f in seen["finals"]] == [b["text"] for b in bubbles], seen
        assert [seen["labels"].get(b["text"]) for b in bubbles] == [
            b["text"].rsplit(" ", 1)[1].rstrip(".") for b in bubbles], seen
        delays = [{"text": b["text"], "overlayMs": on_overlay[b["text"]] - b["sentAt"],
                   "phoneMs": b["phoneAt"] - b["sentAt"],
                   "phoneAfterOverlayMs": b["phoneAt"] - on_overlay[b["text"]]} for b in bubbles]
        (artefacts.folder / "phone-delays.json").write_text(json.dumps(delays, indent=1))
        late = [d for d in delays if d["phoneAfterOverlayMs"] > 1000]
        assert not late, f"the phone showed these more than a second after the overlay: {late}"

        # The recording page closes its session: the phone's view ends, and
        # the overlay stops showing captions.
        assert session.leave() == "not live"
        wait_for(lambda: status(pages) == "Not recording in Harlowmere",
                 what=f"the overlay to see the session end ({status(pages)!r} so far)")
        artefacts.screenshot("session-closed")
    finally:
        code = session.close()
    assert code == 0, "follow_session.js failed"
