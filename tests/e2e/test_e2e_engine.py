"""Scene 2 end to end: the speech engine installed, started and self-tested
from the setup panel, as a user does it, with the engine tests' fake uv and
fake model packages served from this machine (never the network).

HARLOWMERE_BIN names the program. Screenshots of each step, the program's log
and, when a step fails, the engine's log (as the panel's "Show the log" shows
it) and the fake uv's calls are kept like the other scenes' artefacts.
"""

import json
import os
import re
import time

import pytest

from e2e_support import (PANEL_TITLE, TOAST_TITLE, Pages, Program, UvHost, buttons,
                         click_button, fake_model_packages, get_json, parent_pid,
                         processes_mentioning, wait_for, xtools)
from test_e2e_scenes import artefacts  # noqa: F401

ENGINE = "#s-engine"
ENGINE_PORT = 8765
SENTENCE = "Hello. This is a test of the speech engine."

# The speech engine's install, step by step, as the panel shows it.
INSTALL_STEPS = [
    "Getting the installer (uv)",
    "Putting the engine's files in place",
    "Making the Python for the words (this downloads Python)",
    "Installing the packages for the words",
    "Making the Python for the speaker labels",
    "Installing the packages for the speaker labels (about 3.5 GB)",
    "Downloading the speaker model (about 500 MB)",
    "Downloading the speech model (about 700 MB)",
    "Finishing",
]

# Keeps every text the engine step's progress line takes, in order, so that a
# step shown for less than a poll's interval is still seen. It only watches
# the page's DOM: nothing of the page's own code is called.
RECORD_PROGRESS = """
window.__e2eProgress = [];
const step = document.querySelector('#s-engine');
const note = () => {
  const line = step.querySelector('.progress-line');
  const text = line ? line.textContent : null;
  const seen = window.__e2eProgress;
  if (text !== null && seen[seen.length - 1] !== text) seen.push(text);
};
new MutationObserver(note).observe(step, {childList: true, subtree: true, characterData: true});
note();
return true;
"""

# Resolves once the services step shows the answer of the services check,
# which stays there while the services run as they did.
SERVICES_SETTLED = """
const msg = document.querySelector('#s-services .msg');
return await new Promise((resolve) => {
  const answered = () => {
    if (msg.innerText.startsWith('Answering.')) resolve(true);
  };
  new MutationObserver(answered).observe(msg, {childList: true, subtree: true, characterData: true});
  answered();
});
"""

# Resolves once the page has painted what its DOM holds now, so a screenshot
# shows it.
PAINTED = "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"

ENGINE_VIEW = """
const step = document.querySelector('#s-engine');
const line = step.querySelector('.progress-line');
const result = step.querySelector('.result');
return {state: ['pass', 'warn', 'fail', 'busy'].find((c) => step.classList.contains(c)) || '',
        badge: step.querySelector('.badge').innerText.trim(),
        message: step.querySelector('.msg').innerText.replace(/\\s+/g, ' ').trim(),
        progress: line ? line.textContent : null,
        result: result && !result.hidden ? result.innerText.replace(/\\s+/g, ' ').trim() : null,
        recorded: window.__e2eProgress || []};
"""


def engine_view(pages):
    return pages.run("panel", ENGINE_VIEW)


def check_progress_lines(lines):
    """Every line reads "Step i of 9: <label>" or "...: <label>: <tool's line>",
    and the steps come one after another, from the first to the last. Only
    before the first report may the line show the install's start."""
    indices = []
    while lines and lines[0] == "Step 0 of 9: Starting":
        lines = lines[1:]
    for line in lines:
        head, _, message = line.partition(": ")
        words = head.split()
        assert len(words) == 4 and words[0] == "Step" and words[2:] == ["of", "9"], line
        index = int(words[1])
        label = INSTALL_STEPS[index - 1]
        assert message == label or message.startswith(label + ": "), line
        if not indices or indices[-1] != index:
            indices.append(index)
    assert indices == list(range(1, len(INSTALL_STEPS) + 1)), lines


def self_test_outcome(pages):
    """The engine step once a self-test's outcome shows in it, else None."""
    view = engine_view(pages)
    if view["state"] in ("pass", "fail") and view["result"] \
            and not view["result"].startswith("Making"):
        return view
    return None


def engine_children(app):
    """The speech engine's server processes of this program's data folder."""
    script = str(app.data / "engine" / "src" / "parakeet_server.py")
    return [pid for pid, _ in processes_mentioning(script)]


def keep_engine_log(pages, artefacts, app):
    """What the panel's "Show the log" shows, and the fake uv's calls."""
    calls = app.data / "engine" / "cache" / "calls.jsonl"
    if calls.exists():
        (artefacts.folder / "uv-calls.jsonl").write_text(calls.read_text())
    try:
        if "Show the log" in buttons(pages, "panel", ENGINE):
            click_button(pages, "panel", ENGINE, "Show the log")
            wait_for(lambda: pages.run("panel", "const log = document.querySelector("
                                       "'#s-engine .log'); return log && !log.hidden;"),
                     timeout=10, what="the engine's log")
        text = pages.text("panel", f"{ENGINE} .log")
        (artefacts.folder / "engine.log").write_text(text or "(the panel shows no log)\n")
        artefacts.screenshot("engine-log")
    except Exception as error:  # the artefacts must not hide the failure itself
        (artefacts.folder / "engine.log").write_text(f"the log could not be read: {error}\n")


def test_install_start_and_self_test_the_speech_engine_from_the_panel(
        artefacts, tmp_path):  # noqa: F811
    # The scene needs no tray, so it runs beside the tray host of the other
    # scenes' module or without one.
    assert os.environ.get("DISPLAY"), "run the scenes under run_e2e.sh"
    uv = UvHost(tmp_path / "uv-host")
    models = fake_model_packages(tmp_path / "models")
    socket_path = tmp_path / "automation.sock"
    app = Program(tmp_path / "app", artefacts,
                  {**uv.env(), "FAKE_UV_MODULES": str(models),
                   "HARLOWMERE_AUTOMATION_SOCKET": str(socket_path)})
    pages = Pages(str(socket_path))
    try:
        try:
            run_scene(app, pages, artefacts, uv)
        except BaseException:
            keep_engine_log(pages, artefacts, app)
            raise
    finally:
        pages.close()
        uv.close()
        code = app.stop()
    assert code == 0, f"the program ended with {code}:\n{app.log()}"


def run_scene(app, pages, artefacts, uv):
    panel = wait_for(lambda: xtools.find_window(PANEL_TITLE, visible_only=True),
                     what="the setup panel of the first run")
    wait_for(lambda: xtools.colour_count(panel) > 10, timeout=60, what="the panel to be painted")
    # The panel settles before the user clicks. The lead's last sentence says
    # where the menu is once that is known, which the start-up toast's coming
    # shows (at once with a tray host, else after the wait for one); the
    # steps below move then. The services check answers, and that answer
    # stays.
    wait_for(lambda: xtools.find_window(TOAST_TITLE, visible_only=True), timeout=30,
             what="the start-up toast, once the menu's place is known")
    assert pages.run("panel", SERVICES_SETTLED, timeout=45), "the panel's services check"
    wait_for(lambda: "Install Parakeet" in buttons(pages, "panel", ENGINE), timeout=30,
             what="the panel to offer the speech engine's install")
    view = engine_view(pages)
    assert view["message"].startswith("Not installed."), view
    assert str(app.data / "engine") in view["message"], view
    artefacts.screenshot("not-installed")

    # The install, every text its progress line takes, until it ends.
    assert pages.run("panel", RECORD_PROGRESS)
    click_button(pages, "panel", ENGINE, "Install Parakeet")
    polled, steps_seen = [], set()
    deadline = time.monotonic() + 120
    while True:
        view = engine_view(pages)
        if view["progress"] is not None:
            if not polled or polled[-1] != view["progress"]:
                polled.append(view["progress"])
            index = view["progress"].split()[1]
            if index not in steps_seen:
                steps_seen.add(index)
                pages.run("panel", PAINTED)
                artefacts.screenshot(f"install-step-{index}")
        elif view["message"].startswith(("Installed", "The install stopped")):
            break
        assert time.monotonic() < deadline, f"the install did not end: {view}"
        time.sleep(0.1)
    artefacts.screenshot("installed")
    assert view["state"] == "warn" and view["message"] == "Installed, not running.", view
    assert uv.requests == ["/uv.tar.gz"], uv.requests
    recorded = view["recorded"]
    check_progress_lines(recorded)
    # What the polls saw is what the page showed, in the same order.
    assert [line for line in recorded if line in polled] == polled, (polled, recorded)
    assert engine_children(app) == [], "the install must not start the engine"
    # On Linux the words run on onnxruntime: its pins went to uv.
    marker = json.loads((app.data / "engine" / "installed.json").read_text())
    assert marker["runtime"] == "onnxruntime", marker
    pins = [call["argv"][-1] for call in map(json.loads, (app.data / "engine" / "cache" / "calls.jsonl")
                                             .read_text().splitlines()) if call["argv"][:2] == ["pip", "install"]]
    assert [os.path.basename(p) for p in pins] == ["parakeet-linux.txt", "diar-linux.txt"], pins

    # The user starts it; it loads its model and the panel shows it running.
    assert "Start" in buttons(pages, "panel", ENGINE), buttons(pages, "panel", ENGINE)
    click_button(pages, "panel", ENGINE, "Start")
    wait_for(lambda: engine_view(pages)["message"].startswith("Running"), timeout=90,
             what="the panel to show the engine running")
    view = engine_view(pages)
    assert view["state"] == "pass", view
    assert view["message"] == f"Running: ws://127.0.0.1:{ENGINE_PORT}/asr", view
    artefacts.screenshot("engine-running")
    children = engine_children(app)
    assert len(children) == 1, children
    assert parent_pid(children[0]) == app.process.pid, "the engine must be the program's child"
    # The engine's whole-file service beside it answers its health check.
    status, health = get_json(ENGINE_PORT + 1, "/health")
    assert status == 200 and health["ok"] is True, health

    # The self-test speaks the sentence with espeak-ng and sends it through
    # the engine; the panel shows what came back.
    click_button(pages, "panel", ENGINE, "Test it with a spoken sentence")
    view = wait_for(lambda: self_test_outcome(pages), timeout=120,
                    what="the self-test's outcome in the panel")
    artefacts.screenshot("self-test")
    assert view["state"] == "pass", view
    # The engine times its passes here, and the panel tells the lag it found.
    assert re.fullmatch(re.escape(f'Working. The test sentence came back as: "{SENTENCE}".') +
                        r" Live captions on this computer show each word about \d+\.\d seconds after it is said\.",
                        view["message"]), view
    assert view["result"].startswith(f"Heard: {SENTENCE} Speakers: "), view
    assert view["result"].endswith(" s."), view
    # The self-test used the engine that runs; it started no other.
    assert engine_children(app) == children
    (artefacts.folder / "install-progress.json").write_text(json.dumps(recorded, indent=1))


@pytest.fixture(autouse=True)
def _no_stray_engine(tmp_path):
    """The program's stop kills the engine it started (and the engine's speaker
    worker ends with it): nothing of this scene's engine may outlive it."""
    yield
    folder = str(tmp_path / "app" / "data" / "engine")
    wait_for(lambda: processes_mentioning(folder) == [], timeout=10,
             what="the engine's processes to end")
