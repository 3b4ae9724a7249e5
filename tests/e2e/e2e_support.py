"""The pieces every scene shares: the program started as a user starts it,
its log and screenshots kept as artefacts, and its tray read over D-Bus."""

import hashlib
import http.server
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "gtk"))
import xtools  # noqa: E402
from test_gtk_tray import FakeWatcher, labels  # noqa: E402,F401
from gi.repository import Gio, GLib  # noqa: E402

BINARY = os.environ.get("HARLOWMERE_BIN", "build/bin/harlowmere")
PANEL_TITLE = "Harlowmere Local: setup and checks"
TOAST_TITLE = "Harlowmere Local"
OVERLAY_TITLE = "Harlowmere subtitles"
WINDOW_TITLES = {"panel": PANEL_TITLE, "toast": TOAST_TITLE, "overlay": OVERLAY_TITLE}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_json(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as answer:
        return answer.status, json.loads(answer.read())


class Artefacts:
    """One folder per scene: numbered screenshots of the whole screen and the
    program's log."""

    def __init__(self, folder):
        self.folder = folder
        self.folder.mkdir(parents=True, exist_ok=True)
        self.count = 0

    def screenshot(self, name):
        self.count += 1
        path = self.folder / f"{self.count:02d}-{name}.png"
        subprocess.run(["import", "-window", "root", str(path)], capture_output=True, timeout=30)
        return path

    def keep(self, target):
        target.mkdir(parents=True, exist_ok=True)
        for item in self.folder.iterdir():
            shutil.copy2(item, target / item.name)


class Program:
    """harlowmere with its GTK shell, a fresh data folder and HOME, its output
    in the artefacts' log."""

    def __init__(self, root, artefacts, extra_env=None):
        self.root = root
        self.data = root / "data"
        self.port = free_port()
        home = root / "home"
        for folder in (home, root / "config", root / "cache", root / "share"):
            folder.mkdir(parents=True, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("HARLOWMERE_")}
        env.update({"HOME": str(home), "XDG_CONFIG_HOME": str(root / "config"),
                    "XDG_CACHE_HOME": str(root / "cache"), "XDG_DATA_HOME": str(root / "share"),
                    "HARLOWMERE_DATA_DIR": str(self.data), "HARLOWMERE_PORT": str(self.port)})
        env.pop("HARLOWMERE_SHELL", None)
        env.update(extra_env or {})
        # What a second launch of the same user needs (the launcher's actions).
        self.env = env
        self.log_path = artefacts.folder / "harlowmere.log"
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen([BINARY], env=env, stdout=self.log_file,
                                        stderr=subprocess.STDOUT, text=True)
        xtools.wait_for(self._listening, timeout=60, what="the program's \"listen on\" line")

    def _listening(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the program ended with {self.process.returncode}:\n"
                                 + self.log())
        return "listen on" in self.log()

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait(self, timeout):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log_file.close()
        return self.process.returncode


class Pages:
    """The program's pages through its automation socket (the program opens it
    only when HARLOWMERE_AUTOMATION_SOCKET is set): scripts run in a window's
    page and answer JSON."""

    def __init__(self, path):
        self.path = path
        self.sock = None
        self.buffer = b""
        self.next_id = 0

    def _connect(self):
        if self.sock is None:
            wait_for(lambda: os.path.exists(self.path), timeout=60, what="the automation socket")
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.connect(self.path)
        return self.sock

    def run(self, window, script, timeout=30):
        """The value `script` (an async function's body) returns in `window`."""
        sock = self._connect()
        self.next_id += 1
        sock.sendall((json.dumps({"id": self.next_id, "window": window,
                                  "script": script}) + "\n").encode())
        sock.settimeout(timeout)
        while b"\n" not in self.buffer:
            chunk = sock.recv(65536)
            if not chunk:
                raise AssertionError("the automation socket closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        answer = json.loads(line)
        assert answer.get("id") == self.next_id, answer
        if "error" in answer:
            raise AssertionError(f"script in {window}: {answer['error']}")
        return answer["ok"]

    def text(self, window, selector):
        """The visible text of the first element matching `selector`, or None."""
        return self.run(window, "const e = document.querySelector(" + json.dumps(selector)
                        + "); return e ? e.innerText : null;")

    def click(self, window, selector, timeout=60):
        """A user's click on the first element matching `selector`."""
        self.click_element(window, "document.querySelector(" + json.dumps(selector) + ")",
                           repr(selector), timeout)

    def click_element(self, window, element, what, timeout=60):
        """A user's click on the element the expression `element` finds: the
        pointer moved onto its middle, a moment's rest, then the button
        pressed, through the X server. Waits until the element holds still
        first: the page fills the X window (a resize, such as Settings growing
        the overlay, has ended) and the element is shown where it was a moment
        ago (a scroll, or a message arriving above it, has moved it)."""
        where = ("const e = " + element + ";"
                 " if (!e) return null; e.scrollIntoView({block: 'center'});"
                 " const r = e.getBoundingClientRect();"
                 " return [r.left, r.top, r.width, r.height, innerWidth, innerHeight];")
        x_window = xtools.find_window(WINDOW_TITLES[window], visible_only=True)
        assert x_window, f"the {window} window is not on screen"
        last = None

        def still():
            nonlocal last
            now = self.run(window, where)
            assert now, f"no {what} in the {window} window"
            steady = (now == last and now[2] > 0 and now[3] > 0
                      and tuple(now[4:]) == xtools.geometry(x_window)[2:])
            last = now
            return steady

        xtools.wait_for(still, timeout=timeout, step=0.15, what=f"{what} to show and hold still")
        left, top = xtools.geometry(x_window)[:2]
        xtools.run("xdotool", "mousemove", "--sync", str(int(left + last[0] + last[2] / 2)),
                   str(int(top + last[1] + last[3] / 2)))
        time.sleep(0.2)
        xtools.run("xdotool", "click", "1")

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


class Tray:
    """The program's tray item as the desktop's tray host sees it."""

    def __init__(self, watcher):
        assert watcher.registered.wait(30), "the program's tray item never registered"
        self.sender, item = watcher.items[0]
        self.path = item if item.startswith("/") else "/StatusNotifierItem"
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.menu_path = self.bus.call_sync(
            self.sender, self.path, "org.freedesktop.DBus.Properties", "Get",
            GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
            Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]

    def entries(self):
        layout = self.bus.call_sync(
            self.sender, self.menu_path, "com.canonical.dbusmenu", "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000,
            None).unpack()[1]
        return labels(layout, [])

    def click(self, label):
        found = [item_id for item_id, text in self.entries() if text == label]
        assert found, f"no tray item {label!r} in {self.entries()}"
        self.bus.call_sync(
            self.sender, self.menu_path, "com.canonical.dbusmenu", "Event",
            GLib.Variant("(isvu)", (found[0], "clicked", GLib.Variant("s", ""), 0)), None,
            Gio.DBusCallFlags.NONE, 5000, None)


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def processes_mentioning(text):
    """(pid, command line) of every living process whose command line has `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in line and not process_gone(int(entry)):
            found.append((int(entry), line))
    return found


def wait_for(predicate, timeout=30, what="the condition"):
    return xtools.wait_for(predicate, timeout=timeout, what=what)


# ---- The speech engine's install from the panel ------------------------------

SOURCE = pathlib.Path(__file__).resolve().parents[2]
ENGINE_FAKES = SOURCE / "engine" / "scripts" / "tests" / "fakes"
FAKE_UV = SOURCE / "engine" / "tests" / "fake_uv.py"
E2E_MODELS = pathlib.Path(__file__).resolve().with_name("models")


class UvHost:
    """The engine tests' fake uv as a uv release archive, served on 127.0.0.1
    with its digest, as the program's HARLOWMERE_TEST_UV_* settings take it."""

    def __init__(self, folder):
        folder.mkdir(parents=True, exist_ok=True)
        archive = folder / "uv.tar.gz"
        with tarfile.open(archive, "w:gz") as tar:
            tar.add(FAKE_UV, arcname="uv-x/uv")
        self.sha256 = hashlib.sha256(archive.read_bytes()).hexdigest()
        self.requests = []
        requests = self.requests

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(folder), **kwargs)

            def do_GET(self):
                requests.append(self.path)
                super().do_GET()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/uv.tar.gz"

    def env(self):
        return {"HARLOWMERE_TEST_UV_URL": self.url, "HARLOWMERE_TEST_UV_SHA256": self.sha256}

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def fake_model_packages(folder):
    """The folder the fake uv "installs" (FAKE_UV_MODULES): the engine tests'
    fake packages, with the speech models (each runtime's) replaced by those
    that hear the self-test's spoken sentence (tests/e2e/models)."""
    folder.mkdir(parents=True, exist_ok=True)
    scenes = {entry.name for entry in E2E_MODELS.iterdir()} - {"__pycache__"}
    for source in (ENGINE_FAKES, E2E_MODELS):
        for entry in source.iterdir():
            if entry.name != "__pycache__" and (source == E2E_MODELS or entry.name not in scenes):
                (folder / entry.name).symlink_to(entry)
    return folder


def click_button(pages, window, scope, label):
    """Clicks, as a user does, the enabled button inside `scope` whose text is
    `label`."""
    find = ("(() => { const scope = document.querySelector(" + json.dumps(scope) + ");"
            " return scope && [...scope.querySelectorAll('button')].find("
            "(e) => e.innerText.trim() === " + json.dumps(label) + " && !e.disabled); })()")
    pages.click_element(window, find, f"button {label!r} in {scope}")


def buttons(pages, window, scope):
    """The labels of the buttons inside `scope`, in page order."""
    return pages.run(window, "const scope = document.querySelector(" + json.dumps(scope) + ");"
                     " return scope ? [...scope.querySelectorAll('button')]"
                     ".map((e) => e.innerText.trim()) : [];")


def parent_pid(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(next(line for line in status if line.startswith("PPid:")).split()[1])
