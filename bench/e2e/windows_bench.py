"""What the application's windows cost a user: proportional set size (Pss) of
harlowmere and of each of its WebKit processes, and their CPU, in the states a
user leaves the program in, and the time from the setup panel being mapped to
its content painted. Run it through bench/e2e/windows.

States, in this order, each measured after it settled: idle with only the
tray; the setup panel open; the panel waiting for a phone (its spinner); the
panel hidden again, once its page was let go; the overlay following a relay room while a presenter
publishes a bubble every GAP_MS; then the panel opened again, its page
loaded anew (time to paint only); last, the overlay captioning another
application's speech through the local engine (the engine's development
copy running on the fake models, as in tests/e2e/test_e2e_live.py), with the
engine's processes and the sound server measured apart. CPU is the share of
one core over SECONDS, from /proc/PID/stat. A web process is named after the
window whose creation started it (processes are compared before and after).
With HARLOWMERE_BENCH_ONLY=app-captions only the last state runs; with
HARLOWMERE_BENCH_SMAPS set, that state also prints each process's largest
mappings by Pss."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from bench_support import TICKS, Run, descendants, proc_stat  # noqa: E402
from e2e_live import (CAPTION_RECORDER, FollowSession, Speaker, captions_seen,  # noqa: E402
                      choose_local_engine_for, engine_dev_copy, engine_model_cache, press,
                      speaker_model_ready, turn, turn_text)
from e2e_support import (OVERLAY_TITLE, PANEL_TITLE, TOAST_TITLE, FakeWatcher, Tray,  # noqa: E402
                         buttons, click_button, wait_for, xtools)


# A closed panel lets its page go after 30 s hidden; "panel closed" is
# measured once it has (or after this bound).
RELEASE_BOUND_S = 60

SHOW_THREADS = bool(os.environ.get("HARLOWMERE_BENCH_THREADS"))


def thread_times(pid):
    """{thread id: (thread name, CPU seconds so far)} of a process."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                head, rest = f.read().rsplit(")", 1)
        except OSError:
            continue
        fields = rest.split()
        out[int(tid)] = (head.split("(", 1)[1], (int(fields[11]) + int(fields[12])) / TICKS)
    return out


def pss_by_mapping(pid, top=16):
    """The `top` mappings of a process by Pss (MB), anonymous memory and the
    heap together as one."""
    sums = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                first = line.split(None, 1)[0]
                if "-" in first and not first.endswith(":"):
                    parts = line.split()
                    path = parts[5] if len(parts) > 5 else ""
                    name = pathlib.Path(path).name if path.startswith("/") else "anonymous and heap"
                elif first == "Pss:" and name:
                    sums[name] = sums.get(name, 0) + int(line.split()[1]) / 1024
    except OSError:
        return {}
    return {k: round(v, 1) for k, v in sorted(sums.items(), key=lambda i: -i[1])[:top]}


def pss_mb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


class Processes:
    """harlowmere and its WebKit processes, each web process named after the
    window whose creation started it."""

    def __init__(self, pid):
        self.pid = pid
        self.names = {pid: "harlowmere"}
        # Measured, but not counted in the total: the speech engine and
        # the sound server.
        self.apart = set()

    def webkit(self):
        out = {}
        for p in descendants(self.pid):
            s = proc_stat(p)
            if s and s[0].startswith("WebKit"):
                out[p] = s[0]
        return out

    def name_new(self, window):
        """Names the web processes not seen before after `window`."""
        for p, command in self.webkit().items():
            if p not in self.names:
                kind = "network" if "Network" in command else window
                self.names[p] = f"{command} ({kind})"

    def living(self):
        alive = [self.pid] + list(self.webkit())
        for p in alive:
            self.names.setdefault(p, f"{proc_stat(p)[0] if proc_stat(p) else '?'} (unnamed)")
        return alive + [p for p in self.apart if proc_stat(p)]

    def measure_apart(self, pids):
        """Measures `pids` ({pid: name}) too from now on, beside harlowmere
        and its web processes but not in their total."""
        for p, name in pids.items():
            self.names[p] = name
            self.apart.add(p)

    def wait_gone(self, window, timeout):
        """Waits, at most `timeout` seconds, until no web process named after
        `window` lives; whether none does."""
        deadline = time.monotonic() + timeout
        while True:
            living = self.webkit()
            if not any(n.endswith(f"({window})") for p, n in self.names.items() if p in living):
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.2)

    def pss(self):
        rows = {self.names[p]: pss_mb(p) for p in self.living()}
        rows = {k: round(v, 1) for k, v in rows.items() if v is not None}
        apart = {self.names[p] for p in self.apart}
        rows["total"] = round(sum(v for k, v in rows.items() if k not in apart), 1)
        return rows

    def cpu(self, seconds):
        """Share of one core per process over `seconds`; with
        HARLOWMERE_BENCH_THREADS set, also per thread (by thread name) of
        each process, where it was above 0.1 %."""
        living = self.living()
        before = {p: proc_stat(p) for p in living}
        threads_before = {p: thread_times(p) for p in living} if SHOW_THREADS else {}
        started = time.monotonic()
        time.sleep(seconds)
        wall = time.monotonic() - started
        out = {}
        for p, first in before.items():
            last = proc_stat(p)
            if first and last:
                out[self.names[p]] = round(100 * (last[2] - first[2]) / wall, 1)
        apart = {self.names[p] for p in self.apart}
        out["total"] = round(sum(v for k, v in out.items() if k not in apart), 1)
        if SHOW_THREADS:
            out["threads"] = {}
            for p, first in threads_before.items():
                per_name = {}
                for tid, (name, seconds_after) in thread_times(p).items():
                    used = seconds_after - first.get(tid, (name, 0.0))[1]
                    per_name[name] = per_name.get(name, 0.0) + used
                busy = {n: round(100 * t / wall, 1) for n, t in per_name.items() if 100 * t / wall > 0.1}
                if busy:
                    out["threads"][self.names[p]] = dict(sorted(busy.items(), key=lambda i: -i[1]))
        return out


def see_through(window):
    """Whether the window is mapped but fully transparent (a compositing
    manager shows nothing of it)."""
    return "_NET_WM_WINDOW_OPACITY(CARDINAL) = 0" in xtools.xprop(window,
                                                                  "_NET_WM_WINDOW_OPACITY")


def time_to_paint(window_title, open_it, timeout=30):
    """Seconds from the window showing (mapped and not see-through) to its
    content painted (more than a handful of colours in it: a picture of the
    window's own pixels, whatever its opacity), and from the request to the
    window showing. The check takes a picture, so the figures are coarse by
    about a tenth of a second."""
    asked = time.monotonic()
    open_it()
    window = None
    shown = painted = None
    deadline = asked + timeout
    while time.monotonic() < deadline and not (shown and painted):
        if window is None:
            window = xtools.find_window(window_title)
        if window and not shown and xtools.is_viewable(window) and not see_through(window):
            shown = time.monotonic()
        if window and not painted and xtools.is_viewable(window) and \
                xtools.colour_count(window) > 10:
            painted = time.monotonic()
        time.sleep(0.01)
    assert shown and painted, f"the {window_title!r} window never showed painted"
    return {"request_to_shown_s": round(shown - asked, 2),
            "request_to_content_s": round(painted - asked, 2),
            "shown_to_content_s": round(max(0.0, painted - shown), 2)}


def settle(seconds):
    time.sleep(seconds)


def network_address():
    """A network address besides loopback, so the panel has an address a phone
    could open: in the run's own network namespace (run_e2e.sh as root) a
    pair of virtual interfaces gives one."""
    if not os.environ.get("HARLOWMERE_E2E_NETNS"):
        return
    for args in (["link", "add", "hmbench0", "type", "veth", "peer", "name", "hmbench1"],
                 ["addr", "add", "10.213.7.1/24", "dev", "hmbench0"],
                 ["link", "set", "hmbench1", "up"], ["link", "set", "hmbench0", "up"],
                 # The program finds its address by the route out of the machine.
                 ["route", "add", "default", "dev", "hmbench0"]):
        subprocess.run(["ip"] + args, check=True, capture_output=True)


APP_NAME = "Narrator"
APP_ID = "org.example.Narrator"


def conversation(seconds):
    """Turns of two voices, two to four words each, for about `seconds` of
    sound: the audio items and each turn's caption, speaker label and when
    its last word ends (seconds from the start of the sound)."""
    items, turns, at, word = [("silence", 0.5)], [], 0.5, 1
    while at < seconds:
        count = 2 + len(turns) % 3
        voice = len(turns) % 2
        words = turn(word, count, voice)
        items += words + [("silence", 0.4)]
        at += sum(item[1] for item in words)
        turns.append({"text": turn_text(word, count), "label": f"Speaker {voice + 1}",
                      "ends_s": at - words[-1][1]})
        at += 0.4
        word += count
    return items + [("silence", 1.0)], turns


def sound_server():
    """The pid of this run's PulseAudio server (run_e2e.sh's own), or None."""
    folder = os.environ.get("PULSE_SERVER", "").removeprefix("unix:").rsplit("/", 1)[0]
    if not folder:
        return None
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().split(b"\0")
        except OSError:
            continue
        if command and command[0].endswith(b"pulseaudio") and \
                f"{folder}/default.pa".encode() in command:
            return int(entry)
    return None


def engine_script(pid, dev):
    """The name of the engine's script that process `pid` runs (its own
    name when it runs none), or None when it is not the engine's: WebKit's
    sandbox helpers are children of the program too."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = [part.decode(errors="replace") for part in f.read().split(b"\0") if part]
    except OSError:
        return None
    if not any(str(dev) in part for part in command):
        return None
    scripts = [pathlib.Path(part).name for part in command[1:] if part.endswith(".py")]
    return f"{scripts[0] if scripts else pathlib.Path(command[0]).name} {pid}"


STARTED = "return document.getElementById('startBtn').textContent === 'Stop';"


def app_captions(cpu_seconds, result, watcher):
    """The overlay captioning another application's speech through the local
    engine, the way a user sets it up: Settings, the local engine, one
    application; then Start. A program of its own, whose tray item
    registers with `watcher` (the run's one tray host, which keeps the items
    of programs that ended). Fills result["app_captions"]."""
    engine_folder = pathlib.Path(tempfile.mkdtemp(prefix="hm-bench-engine-"))
    dev = engine_dev_copy(engine_folder / "engine-dev")
    watcher.items.clear()
    watcher.registered.clear()
    # The speech model where an install leaves it, in the engine's folder: a
    # development copy is served from there too, and the model stand-ins
    # are found nowhere else.
    run = Run("hm-app-captions-bench-", {"HARLOWMERE_ENGINE_DEV_DIR": str(dev)},
              prepare=engine_model_cache)
    app, pages, artefacts = run.app, run.pages, run.artefacts
    procs = Processes(app.process.pid)
    speaker = Speaker(APP_NAME, APP_ID)
    state = {}
    result["app_captions"] = state
    try:
        tray = Tray(watcher)
        tray.click("Subtitles on screen")
        wait_for(lambda: xtools.find_window(OVERLAY_TITLE, visible_only=True), what="the overlay")
        wait_for(lambda: (pages.text("overlay", "#statusText") or "").startswith("Ready"),
                 what="the overlay's page")
        procs.name_new("overlay")
        choose_local_engine_for(pages, APP_NAME)
        press(pages, "overlay", "#settingsSave", "return document.getElementById('settings').hidden;")
        pages.run("overlay", CAPTION_RECORDER)
        press(pages, "overlay", "#startBtn", STARTED)
        listening = f"{APP_NAME} - Local (Parakeet)"
        wait_for(lambda: pages.text("overlay", "#statusText") == listening, timeout=90,
                 what="the overlay to listen")
        wait_for(lambda: speaker_model_ready(dev).exists(), timeout=90,
                 what="the engine's speaker worker to listen")
        procs.name_new("overlay")
        engine = {p: f"{script} (engine)" for p in descendants(app.process.pid)
                  if (script := engine_script(p, dev))}
        pulse = sound_server()
        procs.measure_apart({**engine, **({pulse: "pulseaudio (sound server)"} if pulse else {})})

        items, turns = conversation(cpu_seconds + 15)
        said_at = time.time()
        speaker.say(items)
        settle(5)
        artefacts.screenshot("app-captions")
        state["pss_mb"] = procs.pss()
        state["cpu_percent"] = procs.cpu(cpu_seconds)
        state["pss_mb_after"] = procs.pss()
        if os.environ.get("HARLOWMERE_BENCH_SMAPS"):
            state["pss_by_mapping_mb"] = {procs.names[p]: pss_by_mapping(p)
                                          for p in procs.living() if p not in procs.apart}
        seen = {}

        def all_shown():
            seen.update(captions_seen(pages) or {})
            return len(seen.get("finals", [])) >= len(turns)

        try:
            wait_for(all_shown, timeout=60, what="every turn's caption in the overlay")
        except AssertionError:
            pass
        shown = {f["text"]: f["at"] for f in seen.get("finals", [])}
        delays = sorted(shown[t["text"]] - (said_at + t["ends_s"]) * 1000
                        for t in turns if t["text"] in shown)
        state["turns_spoken"] = len(turns)
        state["captions_missing"] = len([t for t in turns if t["text"] not in shown])
        state["captions_out_of_order"] = [f["text"] for f in seen.get("finals", [])] != [
            t["text"] for t in turns if t["text"] in shown]
        state["labels_wrong"] = len([t for t in turns if t["text"] in shown
                                     and seen["labels"].get(t["text"]) != t["label"]])
        if delays:
            state["end_of_words_to_caption_ms"] = {
                "p50": round(delays[len(delays) // 2]),
                "max": round(delays[-1])}
    except Exception as error:  # noqa: BLE001 - the figures so far are still printed
        state["error"] = f"{type(error).__name__}: {error}"
    finally:
        speaker.stop()
        pages.close()
        code = app.stop()
        shutil.rmtree(engine_folder, ignore_errors=True)
    state["exit"] = code
    ok = code == 0 and "error" not in state and state.get("captions_missing") == 0 \
        and not state.get("captions_out_of_order")
    keep = os.environ.get("HARLOWMERE_BENCH_KEEP")
    if keep:
        artefacts.keep(pathlib.Path(keep) / "app-captions")
    if not ok:
        state["log"] = str(artefacts.folder / "harlowmere.log")
    else:
        shutil.rmtree(run.work, ignore_errors=True)
    return ok


def main(cpu_seconds, gap_ms):
    if os.environ.get("HARLOWMERE_BENCH_ONLY") == "app-captions":
        result = {"cpu_seconds": cpu_seconds}
        watcher = FakeWatcher()
        ok = app_captions(cpu_seconds, result, watcher)
        watcher.stop()
        print(json.dumps(result, indent=1))
        return 0 if ok else 1
    network_address()
    watcher = FakeWatcher()
    run = Run("hm-windows-bench-")
    app, pages, artefacts = run.app, run.pages, run.artefacts
    procs = Processes(app.process.pid)
    result = {"cpu_seconds": cpu_seconds, "gap_ms": gap_ms}
    session = None
    publisher = None
    try:
        tray = Tray(watcher)
        # The panel's window is made, hidden, at start (its page loads when it
        # is first shown); the toast comes and goes.
        wait_for(lambda: xtools.find_window(TOAST_TITLE, visible_only=True), timeout=60,
                 what="the start-up toast")
        procs.name_new("toast")
        wait_for(lambda: not xtools.find_window(TOAST_TITLE, visible_only=True), timeout=60,
                 what="the start-up toast to go")
        settle(5)
        result["idle_tray_only"] = {"pss_mb": procs.pss(), "cpu_percent": procs.cpu(cpu_seconds)}

        result["panel_first_paint"] = time_to_paint(PANEL_TITLE, lambda: tray.click(
            "Harlowmere Local - Setup and Checks..."))
        procs.name_new("panel")
        settle(5)
        artefacts.screenshot("panel")
        result["panel_open"] = {"pss_mb": procs.pss(), "cpu_percent": procs.cpu(cpu_seconds)}

        click_button(pages, "panel", "#s-phones", "Send a test caption")
        wait_for(lambda: "Waiting for a phone" in (pages.text("panel", "#s-phones") or "")
                 or "Turn on sharing on my network" in buttons(pages, "panel", "#s-phones"),
                 what="the panel to test the phones")
        if "Turn on sharing on my network" in buttons(pages, "panel", "#s-phones"):
            click_button(pages, "panel", "#s-phones", "Turn on sharing on my network")
        try:
            wait_for(lambda: "Waiting for a phone" in (pages.text("panel", "#s-phones") or ""),
                     what="the panel to wait for a phone")
            settle(2)
            artefacts.screenshot("panel-waiting")
            result["panel_waiting_for_phone"] = {"cpu_percent": procs.cpu(cpu_seconds)}
        except AssertionError:
            # No address a phone could open (no network here): the state
            # cannot be reached, the rest still can.
            artefacts.screenshot("panel-phones")
            result["panel_waiting_for_phone"] = {"not_reached": pages.text("panel", "#s-phones")}

        xtools.send_delete_window(xtools.find_window(PANEL_TITLE))
        wait_for(lambda: not xtools.find_window(PANEL_TITLE, visible_only=True),
                 what="the panel to close")
        closed = time.monotonic()
        released = procs.wait_gone("panel", RELEASE_BOUND_S)
        waited = round(time.monotonic() - closed, 1)
        settle(5)
        result["panel_closed"] = {
            "waited_for_panel_page_release_s": waited,
            "panel_page_released": released,
            "pss_mb": procs.pss(), "cpu_percent": procs.cpu(cpu_seconds)}

        tray.click("Subtitles on screen")
        wait_for(lambda: xtools.find_window(OVERLAY_TITLE, visible_only=True), what="the overlay")
        wait_for(lambda: pages.text("overlay", "#statusText") == "Ready to follow Harlowmere",
                 what="the overlay's page")
        procs.name_new("overlay")
        settle(3)
        result["overlay_ready"] = {"pss_mb": procs.pss(), "cpu_percent": procs.cpu(cpu_seconds)}

        session = FollowSession(app.port, f"windows-bench-{os.getpid()}", "2468",
                                artefacts.folder)
        pages.run("overlay", CAPTION_RECORDER)
        pages.click("overlay", "#startBtn")
        wait_for(lambda: pages.text("overlay", "#statusText").startswith("Following"),
                 what="the overlay to follow")
        count = int((cpu_seconds + 15) * 1000 / gap_ms)
        published = {}
        publisher = threading.Thread(target=lambda: published.update(
            bubbles=session.publish(count, gap_ms, timeout=cpu_seconds + 120)), daemon=True)
        publisher.start()
        settle(5)
        artefacts.screenshot("overlay-captions")
        captions = {"pss_mb": procs.pss(), "cpu_percent": procs.cpu(cpu_seconds)}
        captions["pss_mb_after"] = procs.pss()
        result["overlay_captions"] = captions
        publisher.join()
        seen = {f["text"] for f in captions_seen(pages)["finals"]}
        result["bubbles_published"] = len(published.get("bubbles", []))
        result["bubbles_missing_in_overlay"] = len(
            [b for b in published.get("bubbles", []) if b["text"] not in seen])

        # Long after it was closed: its page was let go and loads again.
        result["panel_reopened_paint"] = time_to_paint(PANEL_TITLE, lambda: tray.click(
            "Harlowmere Local - Setup and Checks..."))
        procs.name_new("panel reopened")
        artefacts.screenshot("panel-reopened")
        result["processes"] = {str(p): n for p, n in procs.names.items()}
    except Exception as error:  # noqa: BLE001 - the figures so far are still printed
        result["error"] = f"{type(error).__name__}: {error}"
    finally:
        if session:
            session.close()
        pages.close()
        code = app.stop()
    result["exit"] = code
    ok = code == 0 and "error" not in result and result.get("bubbles_missing_in_overlay") == 0
    # A program of its own, started with the engine's development copy.
    try:
        ok = app_captions(cpu_seconds, result, watcher) and ok
    finally:
        watcher.stop()
    keep = os.environ.get("HARLOWMERE_BENCH_KEEP")
    if keep:
        artefacts.keep(pathlib.Path(keep))
    return run.report(result, ok)


if __name__ == "__main__":
    sys.exit(main(float(sys.argv[1]) if len(sys.argv) > 1 else 20,
                  int(sys.argv[2]) if len(sys.argv) > 2 else 1000))
