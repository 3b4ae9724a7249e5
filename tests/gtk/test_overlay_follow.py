"""The real harlowmere in server mode on an X display (run by run_gtk_test.sh)
with its subtitles overlay: the listen shortcut makes the overlay follow the
live room of a presenter on this computer, never a newer room that is not
recording nor one presented from the computer's network address, and the
next press leaves it again."""

import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import time

import pytest
import websockets

sys.path.insert(0, os.path.dirname(__file__))
import xtools  # noqa: E402

BINARY = os.environ.get("HARLOWMERE_BIN", "build/bin/harlowmere")
OVERLAY_TITLE = "Harlowmere subtitles"
KEY = "presenter-key-0123456789"
LISTEN = "super+shift+s"


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def network_address():
    """This computer's first global IPv4 address: a presenter that connects
    to it is not on the loopback, so the relay takes it for another computer."""
    out = subprocess.run(["ip", "-4", "-o", "addr", "show", "scope", "global"],
                         capture_output=True, text=True, timeout=30).stdout
    for line in out.splitlines():
        fields = line.split()
        if "inet" in fields:
            return fields[fields.index("inet") + 1].split("/")[0]
    raise AssertionError("this machine has no global IPv4 address to play another computer "
                         "(ip -4 addr show scope global lists none)")


class Presenter:
    """A presenter's page: publishes to one room and records every viewer
    count the relay sends it."""

    def __init__(self, host, port, room):
        self.url = f"ws://{host}:{port}/ws/{room}?role=publisher&key={KEY}"
        self.counts = []
        self.changed = asyncio.Event()

    async def __aenter__(self):
        self.ws = await websockets.connect(self.url, open_timeout=30)
        info = json.loads(await asyncio.wait_for(self.ws.recv(), 30))
        assert info["t"] == "info", info
        self.reader = asyncio.create_task(self._read())
        return self

    async def __aexit__(self, *_):
        self.reader.cancel()
        await self.ws.close()

    async def _read(self):
        async for text in self.ws:
            message = json.loads(text)
            if message.get("t") == "viewers":
                self.counts.append(message["n"])
                self.changed.set()

    async def send(self, message):
        await self.ws.send(json.dumps(message))

    async def viewers(self, n, timeout):
        """True once the relay has told this presenter that its room has `n`
        viewers, False when that did not happen within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while not (self.counts and self.counts[-1] == n):
            self.changed.clear()
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                await asyncio.wait_for(self.changed.wait(), left)
            except asyncio.TimeoutError:
                return False
        return True


def press(keys):
    result = xtools.run("xdotool", "key", keys)
    assert result.returncode == 0, result.stderr


@pytest.fixture
def program(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("HARLOWMERE_")}
    data = tmp_path / "data"
    data.mkdir()
    # Past its first run, so only the overlay (and the toast) open.
    (data / "first-run-done").write_text("1")
    port = free_port()
    env.update({"HARLOWMERE_DATA_DIR": str(data), "HARLOWMERE_PORT": str(port),
                "HARLOWMERE_MODE": "server", "HARLOWMERE_OPEN": "subtitles"})
    proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    line = proc.stdout.readline()
    assert "listen on" in line, proc.stderr.read() if proc.poll() is not None else line
    try:
        yield port
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=60)
        assert code == 0, proc.stderr.read()


def test_the_listen_shortcut_follows_the_live_room_of_this_computer(program):
    port = program
    remote_host = network_address()
    overlay = xtools.wait_for(lambda: xtools.find_window(OVERLAY_TITLE, visible_only=True),
                              timeout=60, what="the overlay window")
    assert xtools.wait_for(lambda: xtools.colour_count(overlay) > 10, timeout=60,
                           what="the overlay's page to be painted")

    async def scenario():
        # Opened oldest first: the overlay's room list puts the newest first,
        # so a page that took the first room with a presenter would pick a
        # wrong one.
        async with Presenter("127.0.0.1", port, "room-mine-live-01") as mine:
            await mine.send({"t": "meta", "state": "live", "title": "Weekly"})
            async with Presenter(remote_host, port, "room-other-computer") as other, \
                    Presenter("127.0.0.1", port, "room-mine-stopped") as stopped:
                await other.send({"t": "meta", "state": "live", "title": "Not ours"})
                await stopped.send({"t": "meta", "state": "stopped", "title": "Old"})

                # The page registers its shortcut listener some time after it
                # is painted; a press that came too early did nothing and is
                # repeated. A late join after a repeated press would show as
                # a viewer count that drops again, which the loop also covers.
                joined = False
                for _ in range(6):
                    press(LISTEN)
                    if await mine.viewers(1, timeout=20):
                        joined = True
                        break
                assert joined, "the listen shortcut never made the overlay join the live room"

                press(LISTEN)
                assert await mine.viewers(0, timeout=30), "the next press did not leave the room"
                assert other.counts == [], "the overlay joined a room of another computer"
                assert stopped.counts == [], "the overlay joined a room that is not recording"

    asyncio.run(scenario())
