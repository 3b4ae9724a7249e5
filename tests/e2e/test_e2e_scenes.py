"""The program end to end, as a user meets it: the real harlowmere with its
GTK shell on a private X server, session bus (a fake tray host) and sound
server, driven through its windows, tray, local services and the follow page.

HARLOWMERE_BIN names the program. Each scene's screenshots and log go to
HARLOWMERE_E2E_OUT/<scene> when it fails, and to HARLOWMERE_E2E_KEEP/<scene>
always when that is set.
"""

import json
import os
import pathlib
import subprocess
import textwrap

import pytest

from e2e_support import (OVERLAY_TITLE, PANEL_TITLE, TOAST_TITLE, Artefacts, FakeWatcher,
                         Program, Tray, get_json, process_gone, processes_mentioning, wait_for,
                         xtools)


@pytest.fixture
def artefacts(request, tmp_path):
    kept = Artefacts(tmp_path / "artefacts")
    yield kept
    failed = any(getattr(request.node, "report_" + when, None) is not None
                 and getattr(request.node, "report_" + when).failed
                 for when in ("setup", "call"))
    name = request.node.name
    if os.environ.get("HARLOWMERE_E2E_KEEP"):
        kept.keep(pathlib.Path(os.environ["HARLOWMERE_E2E_KEEP"]) / name)
    if failed:
        out = pathlib.Path(os.environ.get("HARLOWMERE_E2E_OUT", "e2e-artefacts")) / name
        kept.keep(out)
        print(f"the artefacts of {name} are in {out}")


@pytest.fixture(scope="module")
def tray_host():
    # One per bus: the process's session connection keeps what it exported.
    assert os.environ.get("DISPLAY"), "run the scenes under run_e2e.sh"
    assert os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "run the scenes under run_e2e.sh"
    assert os.environ.get("PULSE_SERVER"), "run the scenes under run_e2e.sh"
    w = FakeWatcher()
    yield w
    w.stop()


@pytest.fixture
def watcher(tray_host):
    """The tray host with no item yet: the programs of earlier scenes are gone."""
    tray_host.items.clear()
    tray_host.registered.clear()
    return tray_host


@pytest.fixture
def program(tmp_path, artefacts, watcher):
    started = []

    def start(extra_env=None):
        started.append(Program(tmp_path / "app", artefacts, extra_env))
        return started[-1]

    yield start
    for p in started:
        code = p.stop()
        assert code == 0, f"the program ended with {code}:\n{p.log()}"


def past_first_run(tmp_path):
    """A data folder whose first run is done, so the panel starts hidden."""
    data = tmp_path / "app" / "data"
    data.mkdir(parents=True)
    (data / "first-run-done").write_text("1")


def glossary_terms(data_folder):
    entries = json.loads((data_folder / "glossary.json").read_text())
    return sorted((key for key in entries if not key.startswith("_")), key=str.lower)


def test_first_launch(program, artefacts, watcher):
    app = program()
    toast = wait_for(lambda: xtools.find_window(TOAST_TITLE, visible_only=True),
                     what="the start-up toast")
    artefacts.screenshot("toast")
    panel = wait_for(lambda: xtools.find_window(PANEL_TITLE, visible_only=True),
                     what="the setup panel of the first run")
    wait_for(lambda: xtools.colour_count(panel) > 10, timeout=60, what="the panel to be painted")
    artefacts.screenshot("panel")
    assert (app.data / "first-run-done").read_text() == "1"

    # What the panel's services and glossary steps read, from the same addresses.
    status, health = get_json(app.port, "/health")
    assert status == 200
    assert (health["port"], health["mode"]) == (app.port, "local"), health
    terms = glossary_terms(app.data)
    assert terms, "the first run must write the glossary template"
    assert health["services"]["glossary"]["terms"] == len(terms), health
    assert health["services"]["glossary"]["file"] == str(app.data / "glossary.json"), health
    status, glossary = get_json(app.port, "/abbr/")
    assert status == 200
    # The glossary's keywords are matched without case and answered in lower case.
    assert sorted(glossary["terms"]) == [term.lower() for term in terms], glossary
    assert not glossary.get("error"), glossary

    menu = [text for _, text in Tray(watcher).entries()]
    assert "Quit Harlowmere Local" in menu, menu

    wait_for(lambda: not xtools.is_viewable(toast), timeout=20, what="the toast to go by itself")
    assert xtools.is_viewable(panel), "the panel stays open after the toast goes"
    artefacts.screenshot("toast-gone")


STAND_IN_ENGINE = textwrap.dedent("""\
    #!/bin/sh
    # A development copy's Python: a server on the engine's port.
    exec /usr/bin/python3 -c '
    import os, socket, sys, time
    open(sys.argv[1], "w").write(str(os.getpid()))
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(sys.argv[2])))
    s.listen()
    print("listening on ws://127.0.0.1:" + sys.argv[2], flush=True)
    while True:
        time.sleep(60)
    ' "{pid_file}" "$3"
    """)


def parent_of(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(next(line for line in status if line.startswith("PPid:")).split()[1])


def test_quit_from_the_tray_stops_the_engine_and_exits_zero(program, artefacts, watcher, tmp_path):
    dev = tmp_path / "engine-dev"
    python = dev / ".venv-parakeet" / "bin" / "python"
    python.parent.mkdir(parents=True)
    pid_file = dev / "engine.pid"
    python.write_text(STAND_IN_ENGINE.replace("{pid_file}", str(pid_file)))
    python.chmod(0o755)
    past_first_run(tmp_path)
    app = program({"HARLOWMERE_ENGINE_DEV_DIR": str(dev)})
    tray = Tray(watcher)

    tray.click("Start the speech engine")
    engine = int(wait_for(lambda: pid_file.exists() and pid_file.read_text(),
                          what="the engine to start"))

    assert parent_of(engine) == app.process.pid, "the engine must be the program's child"
    assert [pid for pid, _ in processes_mentioning(str(dev))] == [engine]

    # The overlay from the tray, hidden and shown again with its shortcut.
    tray.click("Subtitles on screen")
    overlay = wait_for(lambda: xtools.find_window(OVERLAY_TITLE, visible_only=True),
                       what="the overlay")
    xtools.press_keys("super+shift+h")
    xtools.wait_for_shortcut(lambda: not xtools.is_viewable(overlay),
                             "the shortcut to hide the overlay")
    xtools.press_keys("super+shift+h")
    xtools.wait_for_shortcut(lambda: xtools.is_viewable(overlay),
                             "the shortcut to show the overlay")
    artefacts.screenshot("overlay-and-engine")

    tray.click("Quit Harlowmere Local")
    assert app.wait(timeout=30) == 0, app.log()
    wait_for(lambda: process_gone(engine), timeout=10, what="the engine to be stopped")
    assert processes_mentioning(str(dev)) == []


PHONE = pathlib.Path(__file__).with_name("phone.js")


def test_a_phone_follows_a_room_of_the_relay(program, artefacts, tmp_path):
    past_first_run(tmp_path)
    app = program()
    phone = subprocess.run(
        ["node", str(PHONE), f"http://127.0.0.1:{app.port}", f"e2e-phone-{os.getpid()}",
         str(artefacts.folder)], capture_output=True, text=True, timeout=120)
    assert phone.returncode == 0, phone.stderr
    seen = json.loads(phone.stdout.strip().splitlines()[-1])
    assert seen["cards"] == ["Ada | Good morning, everyone.",
                             "Ben | Morning. Shall we start with the numbers?",
                             "Ada | Yes: sales grew by four percent.",
                             "Ben | And the costs?",
                             "Ada | Flat, as planned."], seen
    (artefacts.folder / "phone-delays.json").write_text(json.dumps(seen["delaysMs"]))
