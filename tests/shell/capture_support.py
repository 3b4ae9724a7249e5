"""What the whole-program capture tests share: tone applications on the
private PulseAudio server, the record streams that server runs, the level of
a tone in captured samples, and a page's /audio/stream socket.

CAPTURE_TONE names the tone program (platform/tests/capture/capture_tone.cpp).
"""

import asyncio
import json
import os
import subprocess
import sys
import time

import numpy as np
import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wait_until import wait_until  # noqa: E402

RATE = 16000
KEEPER = "org.harlowmere.test.keeper"


def play(app_id, name, freq):
    """A tone application: a libpulse client playing `freq` Hz under `app_id`."""
    return subprocess.Popen([os.environ["CAPTURE_TONE"], "--id", app_id, "--name", name,
                             "--freq", str(freq)])


def end(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def record_streams():
    """How many record streams the sound server runs: each capture holds one
    monitor per stream it hears, and nothing else records here."""
    out = subprocess.run(["pactl", "list", "short", "source-outputs"], capture_output=True,
                         text=True, check=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


def without_keeper(apps):
    return [app for app in apps if app["bundle"] != KEEPER]


def floats(data):
    assert len(data) % 4 == 0 and len(data) > 0, f"a chunk of {len(data)} bytes"
    return np.frombuffer(data, dtype="<f4")


def level_db(samples, freq):
    """The power around `freq` Hz in the samples, in dB."""
    windowed = samples * np.hanning(len(samples))
    power = np.abs(np.fft.rfft(windowed)) ** 2
    at = int(round(freq * len(samples) / RATE))
    return 10 * np.log10(power[at - 2:at + 3].sum() + 1e-30)


def assert_hears_only(samples, heard, silent, margin=40):
    """`heard` Hz stands at least `margin` dB above `silent` Hz."""
    loud, quiet = level_db(samples, heard), level_db(samples, silent)
    assert loud - quiet >= margin, f"{heard} Hz at {loud:.1f} dB, {silent} Hz at {quiet:.1f} dB"


class AudioStream:
    """A page's /audio/stream socket (asyncio)."""

    def __init__(self, port, app):
        self.url = f"ws://127.0.0.1:{port}/audio/stream?app={app}"
        self.ws = None

    async def open(self):
        self.ws = await websockets.connect(self.url, max_size=None)
        return json.loads(await asyncio.wait_for(self.ws.recv(), 10))

    async def samples(self, count):
        """The next `count` samples, from binary messages only."""
        got = []
        total = 0
        while total < count:
            message = await asyncio.wait_for(self.ws.recv(), 10)
            assert isinstance(message, bytes), f"a text message in the stream: {message}"
            chunk = floats(message)
            got.append(chunk)
            total += len(chunk)
        return np.concatenate(got)[-count:]

    async def ended(self):
        """Whether the server ends the stream within 10 s (chunks still queued
        before the end are skipped)."""
        try:
            while True:
                await asyncio.wait_for(self.ws.recv(), 10)
        except websockets.ConnectionClosed:
            return True
        except asyncio.TimeoutError:
            return False

    async def close(self):
        await self.ws.close()
