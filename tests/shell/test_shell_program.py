"""The real harlowmere program without a display, driven through the headless
shell's control socket the way the pages' bridge would drive it."""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from control_socket import connect_when_answering  # noqa: E402
from wait_until import wait_until  # noqa: E402

BINARY = os.environ.get("HARLOWMERE_BIN", "build/bin/harlowmere")

# The grants of the application configuration, written out independently of
# the program's own tables.
GRANTS = {
    "panel": """engine_log engine_selftest install_engine install_phonon install_vibevoice
        install_voz mcp_info ollama_check open_in_browser phone_test phone_viewers phonon_log
        phonon_selftest probe_others quit remove_engine remove_phonon remove_vibevoice remove_voz
        reveal_engine reveal_glossary reveal_phonon reveal_vibevoice reveal_voz set_lan
        set_login_item start_engine start_phonon start_vibevoice start_voz status stop_engine
        stop_phonon stop_vibevoice stop_voz vibevoice_log vibevoice_selftest voz_log
        voz_selftest""".split(),
    "overlay": """audio_capture_supported list_audio_apps start_audio_capture stop_audio_capture
        set_click_through overlay_close overlay_engine overlay_listening overlay_rooms""".split(),
    "toast": ["toast_open"],
}
FIRST_ARGUMENT = {
    "set_lan": ("on", "a boolean"),
    "install_voz": ("engines", "an array of texts"),
    "voz_selftest": ("engine", "a text"),
    "set_login_item": ("on", "a boolean"),
    "open_in_browser": ("path", "a text"),
    "set_click_through": ("enabled", "a boolean"),
    "overlay_listening": ("listening", "a boolean"),
    "overlay_engine": ("start", "a boolean"),
    "start_audio_capture": ("bundle", "a text or null"),
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    """One harlowmere process with its own home, data folder and port."""

    def __init__(self, root, data=None, port=None, services_start=True, first_run=False,
                 extra_env=None, args=()):
        self.root = root
        self.data = data or os.path.join(root, "data")
        self.socket_path = os.path.join(root, "ctl.sock")
        self.port = port or free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("HARLOWMERE_", "XDG_"))}
        env.pop("DISPLAY", None)
        env.update({
            "HOME": os.path.join(root, "home"),
            "HARLOWMERE_DATA_DIR": self.data,
            "HARLOWMERE_PORT": str(self.port),
            "HARLOWMERE_SHELL_SOCKET": self.socket_path,
        })
        os.makedirs(env["HOME"], exist_ok=True)
        # The reveal commands hand folders to the desktop's opener: a silent one.
        opener_dir = os.path.join(root, "fakebin")
        os.makedirs(opener_dir, exist_ok=True)
        with open(os.path.join(opener_dir, "xdg-open"), "w") as opener:
            opener.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(opener_dir, "xdg-open"), 0o755)
        env["PATH"] = opener_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        env.update(extra_env or {})
        if not first_run:
            # A data folder that has seen its first run: the panel stays hidden.
            os.makedirs(self.data, exist_ok=True)
            with open(os.path.join(self.data, "first-run-done"), "w") as marker:
                marker.write("1")
        self.env = env
        self.proc = subprocess.Popen([BINARY, *args], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        # Without services nothing is printed, so only a start waits for the line.
        self.first_line = self.proc.stdout.readline() if services_start else None
        self.sock = connect_when_answering(self.socket_path, self.proc)
        self.reader = self.sock.makefile("r")
        self.next_id = 0
        self.pushed = []

    def request(self, **fields):
        self.next_id += 1
        fields["id"] = self.next_id
        self.sock.sendall((json.dumps(fields) + "\n").encode())
        while True:
            line = self.reader.readline()
            assert line, "the program closed the control socket"
            message = json.loads(line)
            if message.get("id") == self.next_id:
                return message
            self.pushed.append(message)

    def invoke(self, window, command, args=None):
        fields = {"window": window, "invoke": command}
        if args is not None:
            fields["args"] = args
        return self.request(**fields)

    def state(self):
        return {w["label"]: w for w in self.request(state=True)["windows"]}

    def wait(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.sock.close()
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def root():
    with tempfile.TemporaryDirectory(prefix="harlowmere-shell-") as folder:
        yield folder


@pytest.fixture
def program(root):
    p = Program(root)
    yield p
    p.stop()


def test_starts_services_without_a_display_and_answers_status(program):
    assert program.first_line == (
        f"Harlowmere local services listen on http://127.0.0.1:{program.port}/\n")
    answer = program.invoke("panel", "status", {})
    status = answer["ok"]
    assert status["version"] == "0.1.0"
    assert status["site"] == "https://ostrovel.example/experiments/harlowmere/"
    assert status["services"] == {"on": True, "port": program.port, "lan": False,
                                  "error": None, "base": f"http://127.0.0.1:{program.port}"}
    assert status["glossary"] == os.path.join(program.data, "glossary.json")
    for key, port in (("engine", 8765), ("voz", 8768), ("vibevoice", 8769), ("phonon", 8770)):
        assert status[key]["port"] == port
        assert status[key]["run"] == "stopped"
        assert status[key]["folder"] == os.path.join(program.data, key)
    assert status["voz"]["engines"] == []
    assert status["install"] == {"running": False, "step": "", "index": 0, "of": 0,
                                 "message": "", "error": None, "done": False}
    assert status["loginItem"] is False
    # This Linux machine: Parakeet and Vaz + Iru run here, the MLX engines not.
    assert status["mac"]["appleSilicon"] is False
    for key, runs in (("engine", True), ("voz", True), ("vibevoice", False), ("phonon", False)):
        assert status[key]["runsHere"] is runs, key
        assert ("whyNot" in status[key]) is not runs, key
    assert status["mac"]["memoryGb"] > 0
    # The panel starts hidden; only the start-up toast shows, without the focus.
    assert program.state() == {
        "panel": {"label": "panel", "visible": False, "focused": False,
                  "title": "Harlowmere Local: setup and checks"},
        "toast": {"label": "toast", "visible": True, "focused": False,
                  "title": "Harlowmere Local"}}


CAPTURE_ANSWERS = {"audio_capture_supported": {"ok": True}, "list_audio_apps": None,
                   "stop_audio_capture": {"ok": None}}
# Window commands without arguments, which answer null.
WINDOW_COMMANDS = {"overlay_close", "toast_open"}


def test_every_ungranted_call_is_refused_and_granted_ones_read_their_arguments(program):
    checked = 0
    for owner, commands in GRANTS.items():
        for command in commands:
            if command == "quit":
                continue
            for window in GRANTS:
                answer = program.invoke(window, command, {})
                checked += 1
                if window != owner:
                    assert answer["error"] == (
                        f'The {window} window may not use the command "{command}".')
                elif command in FIRST_ARGUMENT:
                    key, kind = FIRST_ARGUMENT[command]
                    assert answer["error"] == (
                        f'The command "{command}" needs the argument "{key}" as {kind}.')
                elif command == "status":
                    assert "ok" in answer
                elif command in CAPTURE_ANSWERS:
                    expected = CAPTURE_ANSWERS[command]
                    if expected is None:
                        # It needs a sound server: see test_capture_program.py.
                        assert "ok" in answer or "error" in answer
                    else:
                        assert answer == {"id": program.next_id, **expected}
                elif command == "overlay_rooms":
                    # No presenter has connected: no room to list.
                    assert answer["ok"] == []
                elif command in WINDOW_COMMANDS:
                    assert answer == {"id": program.next_id, "ok": None}
                else:
                    # The rest answer for themselves: test_engine_commands.py
                    # and test_panel_commands.py check their answers.
                    assert "ok" in answer or "error" in answer
    assert checked == 48 * 3
    assert program.invoke("panel", "Status")["error"] == (
        'Harlowmere Local has no command "Status".')
    assert program.invoke("toast", "quit")["error"] == (
        'The toast window may not use the command "quit".')
    assert program.invoke("panel", "set_lan", {"on": "true"})["error"] == (
        'The command "set_lan" needs the argument "on" as a boolean.')
    assert program.invoke("panel", "status", [1])["error"] == (
        'The command "status" needs its arguments as an object.')


def test_a_second_launch_brings_the_panel_up_and_starts_nothing(program):
    second = subprocess.run([BINARY], env=program.env, capture_output=True, text=True,
                            timeout=60)
    assert second.returncode == 0
    assert second.stdout == ""
    panel = program.state()["panel"]
    assert panel["visible"] and panel["focused"]
    # Closing it from its title bar only hides it; reopen shows the same one.
    assert program.request(close="panel") == {"id": program.next_id, "ok": None}
    assert program.state()["panel"]["visible"] is False
    program.request(reopen=True)
    assert program.state()["panel"]["visible"] is True


def test_another_data_folder_runs_side_by_side(program, root):
    other_root = os.path.join(root, "other")
    os.makedirs(other_root)
    other = Program(other_root)
    try:
        assert other.first_line.startswith("Harlowmere local services listen on")
        assert other.proc.poll() is None
        assert program.state()["panel"]["visible"] is False
    finally:
        other.stop()


def test_quit_answers_and_ends_with_zero(program):
    assert program.invoke("panel", "quit", {}) == {"id": program.next_id, "ok": None}
    assert program.wait() == 0


def test_sigterm_ends_with_zero(program):
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait() == 0


def test_a_failed_services_start_stays_up_with_its_sentence(root):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        program = Program(root, port=port, services_start=False)
        try:
            status = program.invoke("panel", "status", {})["ok"]
            assert status["services"] == {
                "on": False, "port": None, "lan": False, "base": None,
                "error": f"The services could not start on port {port} "
                         "(is another program using it?)."}
            assert program.proc.poll() is None
        finally:
            program.stop()


def tray_menu(program):
    return {item["id"]: item for item in program.request(state=True)["tray"]["menu"] if item["id"]}


def wait_for(check, what, timeout=30):
    return wait_until(check, what, timeout)


def test_first_run_shows_the_panel_once_and_the_toast_leaves(root):
    program = Program(root, first_run=True)
    try:
        with open(os.path.join(program.data, "first-run-done")) as marker:
            assert marker.read() == "1"
        state = program.state()
        assert state["panel"]["visible"] and state["panel"]["focused"]
        assert state["toast"]["visible"]
        # About 6.35 s after the start the toast is gone, having been told to leave.
        wait_for(lambda: "toast" not in program.state(), "the toast to close")
        assert {"event": "toast-leaving", "window": "toast", "payload": None} in program.pushed
    finally:
        program.stop()
    again = Program(root)
    try:
        assert again.state()["panel"]["visible"] is False
    finally:
        again.stop()


@pytest.fixture
def recording_opener(root):
    """A PATH whose xdg-open writes its arguments to a file."""
    shims = os.path.join(root, "shims")
    os.makedirs(shims)
    record = os.path.join(root, "opened")
    opener = os.path.join(shims, "xdg-open")
    with open(opener, "w") as script:
        script.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> {record}\n')
    os.chmod(opener, 0o755)
    return {"PATH": shims + os.pathsep + os.environ["PATH"]}, record


def whole_lines(path):
    """What `path` holds up to its last newline, or "" while it holds none."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return ""
    return text[:text.rfind("\n") + 1]


def test_the_menu_reports_the_services_and_its_items_act(root, recording_opener):
    path, record = recording_opener
    program = Program(root, extra_env=path)
    try:
        check_the_menu(program, record)
    finally:
        program.stop()


def check_the_menu(program, record):
    answer = program.request(state=True)
    assert answer["tray"]["id"] == "main"
    assert answer["tray"]["tooltip"] == "Harlowmere Local"
    assert answer["shortcuts"] == ["<Ctrl><Alt>z"]
    wait_for(lambda: tray_menu(program)["status"]["text"].startswith(
        f"Services on port {program.port} - speech engine "), "the refresher's status line")
    # The refresher sets the status line, then the engines' items, one call
    # each: on a busy machine the menu can be read between them.
    not_installed = {"id": "voz", "text": "Vaz + Iru not installed (Setup and checks)",
                     "enabled": False}
    wait_for(lambda: tray_menu(program)["voz"] == not_installed, "the refresher's Vaz + Iru item")
    menu = tray_menu(program)
    assert menu["setup"]["accelerator"] == "Ctrl+Alt+Z"
    assert menu["lan"]["checked"] is False

    program.request(click="open")
    # The shell creates the record before printf writes to it: wait for the
    # whole line, not for the file.
    opened = wait_for(lambda: whole_lines(record), "the opener's line")
    assert opened == "https://ostrovel.example/experiments/harlowmere/\n"

    program.request(click="setup")
    assert program.state()["panel"]["visible"] is True
    program.request(press="<Ctrl><Alt>z")
    assert program.state()["panel"]["visible"] is False

    program.request(click="subtitles")
    assert "overlay" in program.state()
    assert sorted(program.request(state=True)["shortcuts"]) == [
        "<Ctrl><Alt>z", "<Super><Shift>b", "<Super><Shift>h", "<Super><Shift>l",
        "<Super><Shift>s"]
    program.request(press="<Super><Shift>h")
    assert program.state()["overlay"]["visible"] is False
    program.request(close="overlay")
    assert "overlay" not in program.state()
    assert program.request(state=True)["shortcuts"] == ["<Ctrl><Alt>z"]

    program.request(click="lan")
    assert tray_menu(program)["lan"]["checked"] is True
    status = program.invoke("panel", "status")["ok"]
    assert status["services"]["lan"] is True
    assert status["services"]["on"] is True

    program.request(click="quit")
    assert program.wait() == 0


@pytest.mark.parametrize("value,opens", [("subtitles", True), ("Subtitles", False),
                                         ("subtitles ", False)])
def test_harlowmere_open_opens_the_overlay_only_for_the_exact_word(root, value, opens):
    program = Program(root, extra_env={"HARLOWMERE_OPEN": value})
    try:
        assert ("overlay" in program.state()) is opens
    finally:
        program.stop()


O_CLOEXEC = 0o2000000


def descriptors_without_close_on_exec(pid):
    """The program's descriptors (beyond 0 to 2) that a child it starts would
    inherit, with what each points at."""
    leaks = {}
    for name in os.listdir(f"/proc/{pid}/fdinfo"):
        fd = int(name)
        if fd <= 2:
            continue
        try:
            with open(f"/proc/{pid}/fdinfo/{name}") as info:
                flags = next(int(line.split()[1], 8) for line in info if line.startswith("flags:"))
            if not flags & O_CLOEXEC:
                leaks[fd] = os.readlink(f"/proc/{pid}/fd/{name}")
        except FileNotFoundError:
            pass  # closed meanwhile
    return leaks


def relay_peer(port, target):
    peer = socket.create_connection(("127.0.0.1", port))
    peer.sendall((f"GET {target} HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = peer.recv(1)
        assert chunk, "the relay closed the upgrade"
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return peer


def test_no_descriptor_of_the_program_reaches_a_child_it_starts(program):
    # Web views and the desktop start children that keep every descriptor not
    # marked close-on-exec: a listener inherited that way outlives our own.
    keep_alive = socket.create_connection(("127.0.0.1", program.port))
    keep_alive.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
    assert keep_alive.recv(65536).startswith(b"HTTP/1.1 200")
    presenter = relay_peer(program.port, "/ws/room-0001?role=publisher&key=0123456789abcdef")
    viewer = relay_peer(program.port, "/ws/room-0001?role=viewer")
    try:
        program.request(click="lan")

        # The click's handler restarts the services after the answer: until
        # then status still shows the old ones, on the same port.
        def restarted():
            services = program.invoke("panel", "status")["ok"]["services"]
            return services["lan"] and services["port"] == program.port

        wait_until(restarted, "the services back on their port")
        presenter.close()
        viewer.close()
        presenter = relay_peer(program.port, "/ws/room-0001?role=publisher&key=0123456789abcdef")
        viewer = relay_peer(program.port, "/ws/room-0001?role=viewer")
        assert descriptors_without_close_on_exec(program.proc.pid) == {}
    finally:
        for peer in (keep_alive, presenter, viewer):
            peer.close()


def test_a_client_that_never_reads_holds_up_nothing_and_sigterm_still_ends(program):
    silent = socket.socket(socket.AF_UNIX)
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    silent.connect(program.socket_path)
    silent.settimeout(10)
    # Answered on the main thread, cheaply, so only a stall would hold others up.
    request = json.dumps({"id": 1, "state": True}) + "\n"
    try:
        # Answers pile up far beyond what the socket buffers hold.
        silent.sendall(request.encode() * 5000)
    except socket.timeout:
        pass  # the program stopped reading it: enough is queued either way
    program.sock.settimeout(15)
    program.request(click="subtitles")  # the main thread pushes events to both
    program.request(press="<Super><Shift>b")
    assert program.invoke("panel", "status")["ok"]["services"]["on"] is True
    started = time.monotonic()
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait(timeout=20) == 0
    assert time.monotonic() - started < 15
    silent.close()


def raw_exchange(program, data, timeout=15):
    """Sends `data` on a new control connection; returns every line until the
    program closes it or `timeout` passes."""
    client = socket.socket(socket.AF_UNIX)
    client.connect(program.socket_path)
    client.settimeout(timeout)
    try:
        try:
            client.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        received = b""
        try:
            while True:
                chunk = client.recv(65536)
                if not chunk:
                    return received.decode().splitlines(), True
                received += chunk
        except (socket.timeout, ConnectionResetError):
            return received.decode().splitlines(), False
    finally:
        client.close()


def test_hostile_lines_on_the_control_socket_are_refused_and_the_program_lives(program):
    deep = ('{"id":1,"window":"panel","invoke":"status","args":{"a":' + "[" * 100000
            + "]" * 100000 + "}}\n")
    client = socket.socket(socket.AF_UNIX)
    client.connect(program.socket_path)
    client.sendall(deep.encode())
    # Every client also hears the windows' events (the menu place comes a
    # moment after start), so the refusal is the first line that is no event.
    reader = client.makefile("r")
    answer = json.loads(reader.readline())
    while "event" in answer:
        answer = json.loads(reader.readline())
    assert answer == {
        "id": None, "error": "Each line must be one JSON object, nested at most 64 levels deep."}
    client.close()

    # A line without end: refused once it passes 1 MiB, and the client is let go.
    lines, closed = raw_exchange(program, b"x" * (8 << 20))
    assert closed, "the program kept reading an endless line"
    assert [json.loads(line) for line in lines if '"event"' not in line] == [{
        "id": None, "error": "A line may hold at most 1048576 bytes; this connection is closed. "
                             "Send one request per line."}]
    assert program.invoke("panel", "status")["ok"]["services"]["on"] is True


def test_a_burst_of_calls_from_one_client_does_not_hold_up_another(program):
    burst = socket.socket(socket.AF_UNIX)
    burst.connect(program.socket_path)
    calls = 4000
    answered = []
    marked = threading.Event()
    done = threading.Event()

    def read_burst():
        with burst.makefile("r") as lines:
            for line in lines:
                message = json.loads(line)
                if message.get("id") == "mark":
                    marked.set()
                elif "ok" in message and isinstance(message.get("id"), int):
                    answered.append(message["id"])
                    if len(answered) == calls:
                        break
        done.set()

    reader = threading.Thread(target=read_burst, daemon=True)
    reader.start()
    try:
        requests = "".join(json.dumps({"id": i, "window": "panel", "invoke": "status"}) + "\n"
                           for i in range(calls))
        # A client's lines are taken in order: once the mark is answered,
        # every call of the burst waits at the dispatcher.
        burst.sendall((requests + json.dumps({"id": "mark", "state": True}) + "\n").encode())
        assert marked.wait(120), "the burst's lines were not all read"
        assert program.invoke("panel", "status")["ok"]["services"]["on"] is True
        before = len(answered)
        assert done.wait(300), "the burst was not answered in full"
    finally:
        burst.close()
    # The other client's call got its turn with the burst's calls still waiting.
    assert before < calls // 2, f"{before} of the burst's {calls} calls were answered first"
    assert answered == list(range(calls))


def instance_socket_name(data_folder):
    """The running program's reopen socket name, computed as the program does."""
    digest = 14695981039346656037
    for byte in os.path.realpath(data_folder).encode():
        digest = ((digest ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"harlowmere-{os.getuid()}-{digest:016x}"


@pytest.mark.skipif(os.getuid() != 0, reason="playing another user needs root")
def test_a_second_copy_never_runs_on_a_locked_data_folder_whoever_holds_the_socket(root):
    data = os.path.join(root, "data")
    os.makedirs(data)
    # Another user took the predictable socket name before we started.
    squatter = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         "import socket, sys, time\n"
         "s = socket.socket(socket.AF_UNIX)\n"
         f"s.bind('\\0{instance_socket_name(data)}')\n"
         "s.listen()\n"
         "print('ready', flush=True)\n"
         "time.sleep(120)\n"],
        stdout=subprocess.PIPE, text=True, user=65534, group=65534)
    try:
        assert squatter.stdout.readline() == "ready\n"
        first = Program(root, data=data)
        try:
            second = subprocess.Popen([BINARY], env=first.env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            try:
                _, err = second.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                second.kill()
                second.communicate()
                pytest.fail("a second copy ran on the locked data folder")
            assert second.returncode == 1
            assert (f"Harlowmere Local already runs for the data folder {data} but did not "
                    "answer within 10 seconds; wait a moment and try again, or quit the running "
                    "copy first.") in err
            assert first.invoke("panel", "status")["ok"]["services"]["on"] is True
        finally:
            first.stop()
    finally:
        squatter.kill()
        squatter.wait()


def launch(program, *args):
    """Another launch of the same user and data folder, as the launcher's entry runs it."""
    return subprocess.run([BINARY, *args], env=program.env, capture_output=True, text=True,
                          timeout=60)


def test_desktop_actions_reach_the_running_copy_and_act_as_the_menu(program):
    assert tray_menu(program)["lan"]["checked"] is False
    for arguments, check in [
        (["--action=setup"], lambda: program.state()["panel"]["visible"]),
        (["--action=subtitles"], lambda: "overlay" in program.state()),
        (["--action=lan"], lambda: tray_menu(program)["lan"]["checked"] is True),
    ]:
        done = launch(program, *arguments)
        assert (done.returncode, done.stdout, done.stderr) == (0, "", ""), arguments
        assert check(), arguments
    status = program.invoke("panel", "status")["ok"]
    assert status["services"]["lan"] is True and status["services"]["on"] is True
    # A toggle: the same action turns it off again.
    assert launch(program, "--action=lan").returncode == 0
    assert tray_menu(program)["lan"]["checked"] is False
    assert program.invoke("panel", "status")["ok"]["services"]["lan"] is False

    done = launch(program, "--action=quit")
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert program.wait() == 0


HOSTILE_ARGUMENTS = [
    ("unknown name", ["--action=reboot"], 'no action "reboot"'),
    ("other case", ["--action=Quit"], 'no action "Quit"'),
    ("path", ["--action=../../bin/sh"], 'no action "../../bin/sh"'),
    ("smuggled request", ["--action=subtitles\nreopen"], r'no action "subtitles\x0areopen"'),
    ("terminal escape", ["--action=\x1b]0;owned\x07quit"], r'no action "\x1b]0;owned\x07quit"'),
    ("overlong", ["--action=" + "q" * 4000], 'no action "' + "q" * 40 + '..."'),
    ("two actions", ["--action=subtitles", "--action=quit"], "at most one argument"),
    ("unknown flag", ["--data=/tmp"], 'does not know the argument "--data=/tmp"'),
]


@pytest.mark.parametrize("name,arguments,said", HOSTILE_ARGUMENTS,
                         ids=[case[0] for case in HOSTILE_ARGUMENTS])
def test_hostile_action_names_are_refused_with_a_sentence(program, name, arguments, said):
    done = launch(program, *arguments)
    assert done.returncode == 2
    assert done.stdout == ""
    assert said in done.stderr
    assert done.stderr.endswith(
        "Start harlowmere with no argument, or with one of --action=setup, --action=subtitles, "
        "--action=lan and --action=quit.\n")
    # Printable on one line, whatever was given.
    assert done.stderr.count("\n") == 1 and "\x1b" not in done.stderr
    # The running copy was not asked anything.
    state = program.state()
    assert state["panel"]["visible"] is False and "overlay" not in state
    assert program.proc.poll() is None


def test_a_fresh_start_with_an_action_starts_and_then_acts(root):
    program = Program(root, args=["--action=subtitles"])
    try:
        assert program.first_line.startswith("Harlowmere local services listen on")
        assert "overlay" in program.state()
    finally:
        program.stop()
    program = Program(root, args=["--action=lan"])
    try:
        assert tray_menu(program)["lan"]["checked"] is True
        assert program.invoke("panel", "status")["ok"]["services"]["lan"] is True
    finally:
        program.stop()


@pytest.mark.parametrize("folder", ["missing", "empty", "left by an ended copy"])
def test_quit_with_no_running_copy_starts_nothing_and_writes_nothing(root, folder):
    data = os.path.join(root, "data")
    if folder != "missing":
        os.mkdir(data)
    if folder == "left by an ended copy":
        with open(os.path.join(data, "instance.lock"), "w"):
            pass
    before = sorted(os.walk(root))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("HARLOWMERE_", "XDG_"))}
    env.pop("DISPLAY", None)
    env.update({"HOME": root, "HARLOWMERE_DATA_DIR": data,
                "HARLOWMERE_SHELL_SOCKET": os.path.join(root, "ctl.sock")})
    done = subprocess.run([BINARY, "--action=quit"], env=env, capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout) == (0, "")
    assert done.stderr == "Harlowmere Local is not running, so there is nothing to quit.\n"
    # Neither the data folder, its lock, the control socket nor anything in HOME.
    assert sorted(os.walk(root)) == before


NO_SOUND_SERVER = (
    "No sound server runs for you on this computer, so no audio can be captured. Start PulseAudio "
    "(pulseaudio --start) or PipeWire's pulse server (systemctl --user start pipewire-pulse), or "
    "install one with sudo apt install pulseaudio, then try again.")
REFUSING_SOUND_SERVER = (
    "The sound server did not let Harlowmere Local connect, so no audio can be captured. Restart "
    "it (systemctl --user restart pipewire-pulse, or pulseaudio -k), check that it runs as your "
    "user, then try again.")


def test_no_sound_server_is_told_apart_from_a_refusing_one(root):
    """With no server's socket, /health has no application audio and the
    overlay's list says no server runs; a socket left behind by a server
    that went away refuses, and says so."""
    runtime = os.path.join(root, "runtime")
    os.mkdir(runtime, 0o700)
    program = Program(root, extra_env={"XDG_RUNTIME_DIR": runtime})
    socket_path = os.path.join(runtime, "pulse", "native")

    def health():
        with urllib.request.urlopen(f"http://127.0.0.1:{program.port}/health", timeout=10) as r:
            return json.load(r)["services"]["appAudio"]
    try:
        assert health() == {"on": False}
        assert program.invoke("overlay", "list_audio_apps")["error"] == (
            f"{NO_SOUND_SERVER} (nothing at {socket_path})")

        os.makedirs(os.path.dirname(socket_path), exist_ok=True)
        left = socket.socket(socket.AF_UNIX)
        left.bind(socket_path)
        left.close()
        assert health() == {"on": True}
        assert program.invoke("overlay", "list_audio_apps")["error"] == (
            f"{REFUSING_SOUND_SERVER} (Connection refused)")
    finally:
        program.stop()


def headless_launch(root, data):
    """The environment of a headless launch on `data`, with none of ours or
    the desktop's variables but those it names."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("HARLOWMERE_", "XDG_"))}
    env.pop("DISPLAY", None)
    env.update({"HOME": root, "HARLOWMERE_DATA_DIR": data, "HARLOWMERE_PORT": str(free_port()),
                "HARLOWMERE_SHELL_SOCKET": os.path.join(root, "ctl.sock")})
    return env


def test_a_data_folder_whose_lock_cannot_be_taken_is_refused(root):
    data = os.path.join(root, "data")
    os.makedirs(os.path.join(data, "instance.lock"))
    env = headless_launch(root, data)
    done = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        f"Harlowmere Local does not start: its data folder {data} cannot be locked against a "
        "second copy, because instance.lock in it is a folder; remove or rename that folder, "
        "then start Harlowmere Local again.\n")
    assert not os.path.exists(os.path.join(root, "ctl.sock"))


@pytest.mark.skipif(os.getuid() != 0, reason="playing another user needs root")
def test_another_users_lock_file_is_named_as_such(root):
    """A folder of ours (here: nobody's) holding root's 0600 instance.lock:
    the advice names whose file it is, not the folder's rights."""
    os.chmod(root, 0o755)
    data = os.path.join(root, "data")
    os.makedirs(data)
    os.chown(data, 65534, 65534)
    lock = os.path.join(data, "instance.lock")
    with open(lock, "w"):
        pass
    os.chmod(lock, 0o600)
    env = headless_launch(root, data)
    env["HOME"] = data
    env.pop("HARLOWMERE_SHELL_SOCKET")
    done = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60,
                          user=65534, group=65534)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        f"Harlowmere Local does not start: its data folder {data} cannot be locked against a "
        "second copy, because instance.lock in it belongs to another user (root), and yours may "
        f"not open it; remove that file (rm {lock}, with sudo when the folder is not yours), "
        "then start Harlowmere Local again.\n")


def test_a_lock_held_by_another_program_is_not_taken_for_a_running_copy(root):
    """A launch and a quit each say what holds the folder, at once, and start
    nothing."""
    data = os.path.join(root, "data")
    os.makedirs(data)
    holder = subprocess.Popen(
        ["flock", os.path.join(data, "instance.lock"), "sh", "-c", "echo held; exec sleep 600"],
        stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert holder.stdout.readline() == "held\n"
        env = headless_launch(root, data)
        done = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr == (
            f"Harlowmere Local does not start: another program, flock (process {holder.pid}), "
            f"holds the lock of its data folder {data} (the file instance.lock in it), and no "
            "copy of Harlowmere Local runs there; quit that program, or choose another data "
            "folder with HARLOWMERE_DATA_DIR, then start Harlowmere Local again.\n")
        assert not os.path.exists(os.path.join(root, "ctl.sock"))
        done = subprocess.run([BINARY, "--action=quit"], env=env, capture_output=True, text=True,
                              timeout=60)
        assert (done.returncode, done.stderr) == (
            0, "Harlowmere Local is not running, so there is nothing to quit.\n")
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()


def test_the_menu_place_follows_the_tray_host(program):
    def menu_place():
        return program.invoke("panel", "status")["ok"]["menu"]

    assert menu_place() == "tray"
    # The host's answer comes later, as a desktop's does: wait for it.
    assert program.request(tray_host=False) == {"id": program.next_id, "ok": None}
    wait_for(lambda: menu_place() == "launcher", "the menu to move to the launcher")
    # Pushed lines are read with the answers: each status call reads on.
    moved = {"event": "menu-place", "window": "panel", "payload": {"place": "launcher"}}
    wait_for(lambda: menu_place() and moved in program.pushed, "the panel to be told")
    program.request(tray_host=True)
    wait_for(lambda: menu_place() == "tray", "the menu to move back to the tray")
