"""The login item, browser, assistant, engine and relay commands of the real
harlowmere without a display, driven through the headless shell's control
socket. Each program runs with its own HOME, data folder, port and PATH.

HARLOWMERE_BIN names the built program (build/bin/harlowmere by default).
"""

import asyncio
import contextlib
import json
import os
import plistlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import gi
import pytest
import websockets

gi.require_version("GLib", "2.0")
from gi.repository import GLib  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from control_socket import connect_when_answering  # noqa: E402
from wait_until import wait_until  # noqa: E402

BINARY = os.path.abspath(os.environ.get("HARLOWMERE_BIN", "build/bin/harlowmere"))
SITE = "https://site.example/app/"
ENTRY = ".config/autostart/com.ostrovel.harlowmere.desktop"
HOME_SENTENCE = ("The login item needs your home folder, but HOME is not set to one. Start "
                 "Harlowmere Local from your desktop and try again.")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    """One harlowmere process; `env` changes are applied over a clean base."""

    def __init__(self, root, binary=BINARY, env=None, drop=(), prefix=()):
        self.root = Path(root)
        self.home = self.root / "home"
        self.data = self.root / "data"
        self.home.mkdir(parents=True, exist_ok=True)
        self.socket_path = self.root / "ctl.sock"
        self.port = free_port()
        base = {k: v for k, v in os.environ.items() if not k.startswith(("HARLOWMERE_", "XDG_"))}
        base.pop("DISPLAY", None)
        base.update({
            "HOME": str(self.home),
            "HARLOWMERE_DATA_DIR": str(self.data),
            "HARLOWMERE_PORT": str(self.port),
            "HARLOWMERE_SHELL_SOCKET": str(self.socket_path),
            "HARLOWMERE_SITE": SITE,
        })
        base.update(env or {})
        for name in drop:
            base.pop(name, None)
        self.proc = subprocess.Popen([*prefix, str(binary)], env=base, cwd=self.root,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.sock = connect_when_answering(self.socket_path, self.proc)
        self.reader = self.sock.makefile("r")
        self.next_id = 0

    def call(self, command, args=None, window="panel"):
        """("ok", value) or ("error", sentence)."""
        self.next_id += 1
        request = {"id": self.next_id, "window": window, "invoke": command, "args": args or {}}
        self.sock.sendall((json.dumps(request) + "\n").encode())
        while True:
            line = self.reader.readline()
            assert line, "the program closed the control socket"
            message = json.loads(line)
            if message.get("id") == self.next_id:
                return ("ok", message["ok"]) if "ok" in message else ("error", message["error"])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=60)
        self.sock.close()
        self.proc.stderr.close()


@pytest.fixture
def root():
    with tempfile.TemporaryDirectory(prefix="harlowmere-panel-") as folder:
        yield Path(folder)


@pytest.fixture
def run(root):
    """Starts programs under `root`; all are stopped at the end."""
    started = []

    def start(sub="", **kwargs):
        program = Program(root / sub if sub else root, **kwargs)
        started.append(program)
        return program

    yield start
    for program in started:
        program.stop()


def recording_opener(folder):
    """An xdg-open that appends its arguments, one call a line, to `calls`."""
    folder.mkdir(parents=True, exist_ok=True)
    opener = folder / "xdg-open"
    # One append per call: openers are not waited for and may run at once.
    opener.write_text('#!/bin/sh\nline=$(printf "%s|" "$#" "$@")\n'
                      'printf "%s\\n" "$line" >> "$(dirname "$0")/calls"\n')
    opener.chmod(0o755)
    return folder / "calls"


def read_calls(calls, count):
    """The first `count` calls, sorted: their order is the openers' race. A
    line counts once its newline is written: the shell creates the file first."""
    def whole():
        text = calls.read_text() if calls.exists() else ""
        lines = text[:text.rfind("\n") + 1].splitlines()
        return sorted(lines[:count]) if len(lines) >= count else None
    return wait_until(whole, f"{count} calls of the opener")


def exec_program(entry):
    """What a desktop starts from an autostart entry, read as GLib reads it."""
    keys = GLib.KeyFile()
    keys.load_from_file(str(entry), GLib.KeyFileFlags.NONE)
    group = "Desktop Entry"
    assert keys.get_string(group, "Type") == "Application"
    assert keys.get_string(group, "Name") == "Harlowmere Local"
    assert keys.get_boolean(group, "X-GNOME-Autostart-enabled") is True
    _, argv = GLib.shell_parse_argv(keys.get_string(group, "Exec").replace("%%", "%"))
    return argv


def copy_program(folder):
    folder.mkdir(parents=True)
    target = folder / "harlowmere"
    shutil.copy2(BINARY, target)
    return target


def test_login_item_on_writes_only_the_autostart_entry_for_an_odd_program_path(run, root):
    # Every character the entry's format escapes, in the program's own folder.
    binary = copy_program(root / 'A & B <x> 100% "q" $v `c` back\\slash über')
    program = run("p", binary=binary)
    assert program.call("status")[1]["loginItem"] is False
    assert program.call("set_login_item", {"on": True}) == ("ok", None)
    entry = program.home / ENTRY
    assert exec_program(entry) == [str(binary)]
    assert program.call("status")[1]["loginItem"] is True
    # A Linux home gets no Mac launch agent.
    assert not (program.home / "Library").exists()

    # On twice rewrites, off twice succeeds, the entry goes.
    assert program.call("set_login_item", {"on": True}) == ("ok", None)
    assert sorted(os.listdir(entry.parent)) == [entry.name]
    for _ in range(2):
        assert program.call("set_login_item", {"on": False}) == ("ok", None)
    assert not entry.exists()
    assert not (program.home / "Library").exists()
    assert program.call("status")[1]["loginItem"] is False


def test_login_item_goes_under_an_absolute_xdg_config_home(run, root):
    program = run(env={"XDG_CONFIG_HOME": str(root / "cfg")})
    assert program.call("set_login_item", {"on": True}) == ("ok", None)
    assert (root / "cfg/autostart/com.ostrovel.harlowmere.desktop").is_file()
    assert not (program.home / ".config").exists()


def test_a_folder_in_place_of_the_entry_fails_off_and_stays_on(run):
    program = run()
    (program.home / ENTRY).mkdir(parents=True)
    assert program.call("set_login_item", {"on": False}) == ("error", "Is a directory")
    assert program.call("status")[1]["loginItem"] is True


@pytest.mark.parametrize("home", [None, "", "relative/home"], ids=["unset", "empty", "relative"])
def test_login_item_without_a_home_folder_writes_nothing(run, root, home):
    kwargs = {"drop": ["HOME"]} if home is None else {"env": {"HOME": home}}
    program = run(**kwargs)
    for on in (True, False):
        assert program.call("set_login_item", {"on": on}) == ("error", HOME_SENTENCE)
    assert program.call("status")[1]["loginItem"] is False
    # Nothing under the folder the program runs in, nor in the test's home.
    assert not (root / "Library").exists() and not (root / "relative").exists()
    assert not (root / ".config").exists()


def test_open_in_browser_opens_only_its_three_addresses(run, root):
    calls = recording_opener(root / "fakebin")
    program = run(env={"PATH": f"{root / 'fakebin'}:/usr/bin:/bin"})
    for path in ("", "check.html", "index.html"):
        assert program.call("open_in_browser", {"path": path}) == ("ok", None)
    for path in ("index.html?x", "../x", "/check.html", "CHECK.html", "check.html "):
        assert program.call("open_in_browser", {"path": path}) == (
            "error", "Not an address the app opens."), path
    assert program.call("open_in_browser", {"path": None})[0] == "error"
    assert read_calls(calls, 3) == sorted([f"1|{SITE}|", f"1|{SITE}check.html|",
                                           f"1|{SITE}index.html|"])
    assert program.call("reveal_glossary") == ("ok", None)
    assert f"1|{program.data / 'glossary.json'}|" in read_calls(calls, 4)


def test_open_in_browser_prefers_the_installed_web_app(run, root):
    calls = recording_opener(root / "fakebin")
    app = root / "home/Applications/Chrome Apps.localized/Harlowmere.app"
    (app / "Contents").mkdir(parents=True)
    (app / "Contents/Info.plist").write_bytes(plistlib.dumps(
        {"CrAppModeShortcutURL": SITE.rstrip("/") + "?source=pwa"}))
    program = run(env={"PATH": f"{root / 'fakebin'}:/usr/bin:/bin"})
    assert program.call("open_in_browser", {"path": ""}) == ("ok", None)
    assert program.call("open_in_browser", {"path": "check.html"}) == ("ok", None)
    assert read_calls(calls, 2) == sorted([f"1|{app}|", f"1|{SITE}check.html|"])


MISSING_OPENER = ("The desktop's opener (xdg-open) is not installed, so nothing could be opened. "
                  "Install it with sudo apt install xdg-utils, then try again.")


@pytest.mark.parametrize("opener", ["missing", "failing"])
def test_a_failing_opener_fails_the_pages_with_its_sentence(run, root, opener):
    folder = root / "fakebin"
    folder.mkdir()
    if opener == "failing":
        # As xdg-open ends when no program is set to open the address.
        (folder / "xdg-open").write_text("#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 4\n")
        (folder / "xdg-open").chmod(0o755)
    program = run(env={"PATH": str(folder)})

    def sentence(target):
        if opener == "missing":
            return MISSING_OPENER
        return (f"The desktop's opener (xdg-open) could not open {target}: the desktop could not "
                "open it (exit status 4). Check that your desktop has a default web browser and "
                "file manager (xdg-settings get default-web-browser names the browser), then try "
                "again.")

    assert program.call("open_in_browser", {"path": "check.html"}) == (
        "error", sentence(f"{SITE}check.html"))
    assert program.call("open_in_browser", {"path": ""}) == ("error", sentence(SITE))
    assert program.call("reveal_glossary") == ("error", sentence(str(program.data / "glossary.json")))
    # Showing an engine's folder still makes it, whatever the opener does.
    assert program.call("reveal_engine") == ("ok", None)
    assert (program.data / "engine").is_dir()


def test_mcp_info_finds_the_server_beside_the_program(run, root):
    alone = copy_program(root / "alone")
    program = run("a", binary=alone)
    assert program.call("mcp_info") == ("ok", {"path": None, "folderHint": str(program.data)})
    program.stop()

    (root / "alone/harlowmere-mcp").write_text("")
    program = run("b", binary=alone)
    assert program.call("mcp_info") == (
        "ok", {"path": str(root / "alone/harlowmere-mcp"), "folderHint": str(program.data)})


def test_the_build_puts_the_server_beside_the_program(run):
    built = Path(BINARY).resolve()
    program = run()
    assert program.call("mcp_info")[1]["path"] == str(built.parent / "harlowmere-mcp")


def test_engine_commands_with_nothing_installed(run):
    program = run()
    assert program.call("remove_voz") == ("ok", None)
    assert not (program.data / "voz").exists()
    assert program.call("engine_log") == ("ok", [])
    assert program.call("stop_phonon") == ("ok", None)
    kind, state = program.call("overlay_engine", {"start": True}, window="overlay")
    assert kind == "ok"
    assert (state["installed"], state["run"], state["error"]) == (False, "stopped", None)
    kind, others = program.call("probe_others")
    assert kind == "ok" and set(others) == {"qwen", "wlk"}


async def follow(port, room, count):
    """Joins `room` as a viewer from this computer; the first `count` messages."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws/{room}?role=viewer",
                                  extra_headers={"Origin": f"http://127.0.0.1:{port}"}) as ws:
        return [json.loads(await asyncio.wait_for(ws.recv(), 5)) for _ in range(count)]


def test_phone_test_feeds_a_room_that_a_viewer_reads(run):
    program = run()
    assert program.call("phone_test") == ("ok", {
        "room": "setup-test-room-0001", "lan": False, "directLink": False,
        "urls": [f"http://127.0.0.1:{program.port}/follow/setup-test-room-0001"]})
    snapshot = asyncio.run(follow(program.port, "setup-test-room-0001", 1))[0]
    assert snapshot["t"] == "snapshot"
    text = json.dumps(snapshot)
    assert "Harlowmere test" in text
    assert "If you can read this on your phone, following along works." in text
    # A viewer on this computer does not count as a phone.
    assert program.call("phone_viewers") == ("ok", 0)


def test_set_lan_restarts_within_seconds_with_a_presenter_and_a_follower(run):
    program = run()
    origin = {"Origin": f"http://127.0.0.1:{program.port}"}

    async def scenario():
        base = f"ws://127.0.0.1:{program.port}/ws/room-with-presenter"
        async with websockets.connect(base + "?role=publisher&key=presenter-key-0123456789",
                                      extra_headers=origin) as presenter, \
                websockets.connect(base + "?role=viewer", extra_headers=origin) as viewer:
            await asyncio.wait_for(presenter.recv(), 5)
            await asyncio.wait_for(viewer.recv(), 5)
            started = time.monotonic()
            answer = await asyncio.to_thread(program.call, "set_lan", {"on": True})
            return answer, time.monotonic() - started

    answer, seconds = asyncio.run(scenario())
    assert answer == ("ok", {"ok": True, "error": None})
    assert seconds < 10
    services = program.call("status")[1]["services"]
    assert services["on"] is True and services["lan"] is True


def test_set_lan_with_the_port_held_says_why(run):
    with socket.socket() as held:
        held.bind(("0.0.0.0", 0))
        held.listen()
        port = held.getsockname()[1]
        program = run(env={"HARLOWMERE_PORT": str(port)})
        answer = program.call("set_lan", {"on": True})
    assert answer == ("ok", {"ok": False, "error": f"The services could not start on port {port} "
                                                   "(is another program using it?)."})
    assert program.call("phone_test") == ("error", "The services are not running.")
    assert program.call("phone_viewers") == ("ok", 0)


VIEWER = """
import asyncio, json, sys, websockets
async def main():
    url = "ws://%s:%s/ws/setup-test-room-0001?role=viewer"
    async with websockets.connect(url, extra_headers={"Origin": "http://%s:%s"}) as ws:
        print(json.loads(await asyncio.wait_for(ws.recv(), 5))["t"], flush=True)
        await asyncio.to_thread(sys.stdin.read)
asyncio.run(main())
"""


@contextlib.contextmanager
def network_namespace(tag):
    """A network namespace of its own named after `tag`, deleted afterwards.
    Skips the test where namespaces cannot be made."""
    if os.geteuid() != 0 or not shutil.which("ip"):
        pytest.skip("needs root and iproute2 to make a network namespace")
    ns = tag + "ns"
    if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
        pytest.skip("this machine does not allow network namespaces (ip netns add failed)")
    try:
        yield ns
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


@pytest.fixture
def other_computer():
    """A network namespace joined to this one by a veth pair: (namespace, our
    address, its address). Skipped where namespaces cannot be made."""
    tag = f"hmp{os.getpid() % 100000}"
    with network_namespace(tag) as ns:
        octet = os.getpid() % 200 + 20
        host_ip, peer_ip = f"10.214.{octet}.1", f"10.214.{octet}.2"
        try:
            for command in (
                    ["ip", "link", "add", tag + "a", "type", "veth", "peer", "name", tag + "b"],
                    ["ip", "link", "set", tag + "b", "netns", ns],
                    ["ip", "addr", "add", host_ip + "/30", "dev", tag + "a"],
                    ["ip", "link", "set", tag + "a", "up"],
                    ["ip", "netns", "exec", ns, "ip", "addr", "add", peer_ip + "/30", "dev", tag + "b"],
                    ["ip", "netns", "exec", ns, "ip", "link", "set", tag + "b", "up"]):
                subprocess.run(command, check=True, capture_output=True)
            yield ns, host_ip, peer_ip
        finally:
            subprocess.run(["ip", "link", "del", tag + "a"], capture_output=True)


def test_phone_viewers_counts_a_follower_on_another_computer(run, other_computer):
    ns, host_ip, _ = other_computer
    program = run()
    assert program.call("set_lan", {"on": True}) == ("ok", {"ok": True, "error": None})
    assert program.call("phone_test")[1]["lan"] is True
    viewer = subprocess.Popen(
        ["ip", "netns", "exec", ns, "/usr/bin/python3", "-c",
         VIEWER % (host_ip, program.port, host_ip, program.port)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert viewer.stdout.readline() == "snapshot\n"
        wait_until(lambda: program.call("phone_viewers") == ("ok", 1), "the phone to be counted")
    finally:
        viewer.stdin.close()
        viewer.wait(timeout=10)


@pytest.fixture
def direct_link_only():
    """A network namespace whose only link is one end of a veth pair, with an
    address and no default route, as a computer joined to another by a cable:
    (command prefix, its address). Skipped where namespaces cannot be made."""
    tag = f"hmd{os.getpid() % 100000}"
    with network_namespace(tag) as ns:
        octet = os.getpid() % 200 + 20
        own_ip, peer_ip = f"10.215.{octet}.1", f"10.215.{octet}.2"
        try:
            for command in (
                    ["ip", "link", "add", tag + "a", "type", "veth", "peer", "name", tag + "b"],
                    ["ip", "link", "set", tag + "a", "netns", ns],
                    ["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"],
                    ["ip", "netns", "exec", ns, "ip", "addr", "add", own_ip + "/30", "dev", tag + "a"],
                    ["ip", "netns", "exec", ns, "ip", "link", "set", tag + "a", "up"],
                    ["ip", "addr", "add", peer_ip + "/30", "dev", tag + "b"],
                    ["ip", "link", "set", tag + "b", "up"]):
                subprocess.run(command, check=True, capture_output=True)
            yield ["ip", "netns", "exec", ns], own_ip
        finally:
            subprocess.run(["ip", "link", "del", tag + "b"], capture_output=True)


def test_phone_test_gives_an_address_on_a_direct_link_and_names_it(run, direct_link_only):
    prefix, own_ip = direct_link_only
    program = run(prefix=prefix)
    assert program.call("set_lan", {"on": True}) == ("ok", {"ok": True, "error": None})
    kind, answer = program.call("phone_test")
    assert kind == "ok"
    assert answer["urls"] == [f"http://{own_ip}:{program.port}/follow/setup-test-room-0001"]
    assert (answer["lan"], answer["directLink"]) == (True, True)


LISTENER = """
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 8765))
s.listen()
print("listening", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def own_network():
    """A network namespace of the test's own with only its loopback up, so the
    engines' fixed ports are free there. Skipped where it cannot be made."""
    with network_namespace(f"hmo{os.getpid() % 100000}") as ns:
        subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"], check=True)
        yield ["ip", "netns", "exec", ns]


def ready_state(program):
    """The overlay's engine state once the engine listens, else None."""
    state = program.call("overlay_engine", {"start": False}, window="overlay")[1]
    return state if state["run"] == "ready" and state["listening"] else None


def test_start_engine_refuses_a_foreign_listener_and_removes_no_development_copy(
        run, root, own_network):
    dev = root / "dev-engine"
    python = dev / ".venv-parakeet/bin/python"
    python.parent.mkdir(parents=True)
    # A development copy: counts its starts, prints the ready line, listens.
    python.write_text(
        "#!/bin/sh\necho start >> '%s'\n"
        "exec /usr/bin/python3 -c 'import socket,sys,time\n"
        "s=socket.socket(); s.bind((\"127.0.0.1\",int(sys.argv[1]))); s.listen()\n"
        "print(\"listening on ws://127.0.0.1:\"+sys.argv[1],flush=True); time.sleep(60)' \"$3\"\n"
        % (root / "starts"))
    python.chmod(0o755)
    foreign = subprocess.Popen([*own_network, "/usr/bin/python3", "-c", LISTENER],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert foreign.stdout.readline() == "listening\n"
        program = run("p", env={"HARLOWMERE_ENGINE_DEV_DIR": str(dev)}, prefix=own_network)
        assert program.call("start_engine") == (
            "error", "Something else is already using the engine's port (8765), probably an "
                     "engine you started by hand. Stop it first.")
        engine = program.call("status")[1]["engine"]
        assert (engine["run"], engine["listening"], engine["dev"]) == ("stopped", True, True)
    finally:
        foreign.stdin.close()
        foreign.wait(timeout=10)
    assert not (root / "starts").exists()

    assert program.call("start_engine") == ("ok", None)
    state = wait_until(lambda: ready_state(program), "the engine to be ready")
    assert state == {"installed": True, "run": "ready", "listening": True, "error": None,
                     "last": None}
    assert program.call("start_engine") == ("ok", None)
    assert (root / "starts").read_text() == "start\n"

    assert program.call("remove_engine") == (
        "error", "This is a development copy of the engine; it is not removed.")
    assert program.call("status")[1]["engine"]["run"] == "stopped"
    assert python.exists()
    assert program.call("engine_log") == ("ok", ["listening on ws://127.0.0.1:8765"])


SPEECH_SCRIPTS = Path(__file__).resolve().parents[2] / "engine" / "scripts"


def test_a_start_that_ends_while_starting_leaves_the_engines_sentence_in_the_status(
        run, root, own_network):
    # A development copy of the real live server whose Python has the
    # stand-in runtime: offline, with no model in the engine's folder.
    dev = root / "dev-engine"
    subprocess.run(["/usr/bin/python3", SPEECH_SCRIPTS / "join_scripts.py", SPEECH_SCRIPTS / "speech",
                    dev, "parakeet_server.py", "diar_worker.py", "file_api.py", "glossary_service.py",
                    "speech_model.py"], check=True)
    python = dev / ".venv-parakeet/bin/python"
    python.parent.mkdir(parents=True)
    python.write_text("#!/bin/sh\nPYTHONPATH='%s' exec /usr/bin/python3 \"$@\"\n"
                      % (SPEECH_SCRIPTS / "tests" / "fakes"))
    python.chmod(0o755)
    program = run("p", env={"HARLOWMERE_ENGINE_DEV_DIR": str(dev)}, prefix=own_network)
    assert program.call("status")[1]["engine"]["last"] is None

    assert program.call("start_engine") == ("ok", None)
    sentence = ("The speech model is missing from the engine's folder, so the engine cannot start: "
                "in Setup and Checks, remove Parakeet and install it again (%s)."
                % (program.data / "engine" / "huggingface"))
    deadline = time.time() + 60
    engine = None
    while time.time() < deadline:
        engine = program.call("status")[1]["engine"]
        if engine["last"] is not None:
            break
        time.sleep(0.1)
    assert engine["last"] == sentence, engine
    assert (engine["run"], engine["listening"]) == ("stopped", False)
