"""Pieces of the live scenes: a development copy of the speech engine that
runs its real scripts with the fake models, another application speaking the
fake models' audio code through PulseAudio, choices made in the overlay with
the keyboard, and a record of every caption line the overlay shows."""

import json
import os
import pathlib
import queue
import subprocess
import sys
import threading
import time

import numpy as np

from e2e_support import xtools

ROOT = pathlib.Path(__file__).resolve().parents[2]
SPEECH = ROOT / "engine" / "scripts" / "speech"
JOINER = ROOT / "engine" / "scripts" / "join_scripts.py"
FAKES = ROOT / "engine" / "scripts" / "tests" / "fakes"
sys.path.insert(0, str(FAKES))
import fake_audio_code  # noqa: E402
import fake_onnx_asr  # noqa: E402

ENGINE_SCRIPTS = ("parakeet_server.py", "diar_worker.py", "file_api.py", "glossary_service.py", "speech_model.py")


def engine_dev_copy(folder):
    """A development copy of the speech engine (HARLOWMERE_ENGINE_DEV_DIR):
    the engine's own scripts with the shared Python joined in as the build
    does, and as both of its Pythons Debian's python3 seeing the fake speech
    and speaker models."""
    folder.mkdir(parents=True)
    subprocess.run(["/usr/bin/python3", str(JOINER), str(SPEECH), str(folder), *ENGINE_SCRIPTS], check=True)
    for venv in (".venv-parakeet", ".venv"):
        python = folder / venv / "bin" / "python"
        python.parent.mkdir(parents=True)
        python.write_text(f'#!/bin/sh\nPYTHONPATH="{FAKES}" '
                          f'FAKE_DIAR_READY_FILE="{speaker_model_ready(folder)}" '
                          'exec /usr/bin/python3 "$@"\n')
        python.chmod(0o755)
    return folder


def engine_model_cache(data_folder):
    """The speech model in the speech engine's folder of `data_folder`, as an
    install leaves it: a development copy is served from there too, offline."""
    return fake_onnx_asr.fill_cache(str(data_folder / "engine" / "huggingface"))


def speaker_model_ready(folder):
    """The file the fake speaker model of engine_dev_copy(folder) writes once
    a recording's speaker worker listens."""
    return folder / "speaker-model-ready"


def turn(first, count, speaker, seconds=0.3, gap=0.12):
    """`count` words from word `first` on by `speaker` (0 to 3), the last one
    ending the sentence, as audio items of the fake models' code."""
    items = []
    for i in range(count):
        items.append((first + i, seconds, speaker, i == count - 1))
        items.append(("silence", gap))
    return items


def turn_text(first, count):
    return " ".join(f"w{first + i}" for i in range(count)) + "."


class Speaker:
    """Another application playing sound through PulseAudio under its own
    name: silence until it is given the fake models' coded speech to say."""

    RATE = fake_audio_code.SR
    TICK = 0.02

    def __init__(self, name, app_id):
        self.name, self.app_id = name, app_id
        env = dict(os.environ, PULSE_PROP=f"application.id={app_id} application.name={name}")
        self.process = subprocess.Popen(
            ["pacat", "--playback", "--raw", "--format=float32le", f"--rate={self.RATE}",
             "--channels=1", "--latency-msec=40", f"--client-name={name}"],
            stdin=subprocess.PIPE, env=env)
        self.pending = queue.Queue()
        self.said = threading.Event()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._play, daemon=True)
        self.thread.start()

    def say(self, items):
        """Queues coded speech; `said` is set once it has all been written.

        The overlay turns positive samples into 16 bits by x 32767, truncated,
        which is one step below a level the application played exactly, and
        its audio path changes levels by a few millionths; so every word is
        played half a step higher, and the engine hears the fake models'
        exact code."""
        self.said.clear()
        samples = fake_audio_code.render(items).astype(np.float32)
        samples[samples > 0] += 0.5
        self.pending.put((samples / 32768).astype("<f4").tobytes())

    def _play(self):
        # Paced at the sound's own speed, so what is queued is heard soon.
        step = int(self.RATE * self.TICK) * 4
        silence = bytes(step)
        speech = b""
        due = time.monotonic()
        while not self.stopping.is_set():
            if not speech:
                try:
                    speech = self.pending.get_nowait()
                except queue.Empty:
                    pass
            if speech:
                piece, speech = speech[:step], speech[step:]
                if not speech:
                    self.said.set()
            else:
                piece = silence
            try:
                self.process.stdin.write(piece)
                self.process.stdin.flush()
            except (BrokenPipeError, ValueError):
                return
            due += self.TICK
            time.sleep(max(0.0, due - time.monotonic()))

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        self.process.terminate()
        self.process.wait(timeout=10)


def press(pages, window, selector, done):
    """Clicks a button until the page shows its effect (`done`, a script
    answering true). A click that lands while the page is still settling can
    miss, and a user clicks again; but a button such as Start turns into Stop,
    so it is clicked again only while the page has seen no click on it."""
    key = json.dumps(selector)
    pages.run(window, "window.hmClicks = window.hmClicks || {};"
                      f" if (!({key} in window.hmClicks)) document.addEventListener('click', e => {{"
                      f" if (e.target.closest({key})) window.hmClicks[{key}] += 1; }}, true);"
                      f" window.hmClicks[{key}] = 0; return true;")
    return until_it_lands(lambda: pages.click(window, selector),
                          lambda: pages.run(window, done),
                          f"clicking {selector!r} in the {window} window to have its effect",
                          again=lambda: not pages.run(window, f"return (window.hmClicks || {{}})[{key}];"))


def until_it_lands(act, landed, what, deadline=60, patience=5, again=lambda: True):
    """Acts, then waits `patience` seconds for `landed`, and acts again (when
    `again` says so) while `deadline` seconds have not passed. On a busy
    machine a page can take seconds to answer a click that did land, so one
    try's patience is no verdict: only the whole deadline is."""
    end = time.monotonic() + deadline
    acting = True
    while True:
        if acting:
            act()
        try:
            return xtools.wait_for(landed, timeout=patience, what=what)
        except AssertionError:
            if time.monotonic() > end:
                raise
            acting = again()


def choose(pages, window, select_id, prefix):
    """Chooses the option of a closed drop-down as a keyboard user does: a
    click on its label focuses it, typing the start of the option's text
    selects it. A space would open the list's menu, so `prefix` has none."""
    assert " " not in prefix, prefix
    focused = ("return document.activeElement && document.activeElement.id === "
               + json.dumps(select_id) + ";")
    # A second click on the label only focuses the list again.
    until_it_lands(lambda: pages.click(window, f'label[for="{select_id}"]'),
                   lambda: pages.run(window, focused), f"the {select_id} list to take the focus")
    xtools.run("xdotool", "type", "--delay", "40", prefix)
    shown = lambda: pages.run(window, f"const s = document.getElementById({json.dumps(select_id)});"
                                      " const o = s.selectedOptions[0]; return o ? o.textContent : null;")
    return xtools.wait_for(lambda: (shown() or "").startswith(prefix) and shown(),
                           what=f"{prefix!r} to be chosen in {select_id}")


def choose_local_engine_for(pages, app_name):
    """Opens the overlay's Settings and picks the local engine listening to
    one application, `app_name`, once the list offers it; Settings stay open,
    not yet saved."""
    press(pages, "overlay", "#settingsBtn", "return !document.getElementById('settings').hidden;")
    choose(pages, "overlay", "providerSelect", "Local")
    choose(pages, "overlay", "audioSourceSelect", "One")
    xtools.wait_for(lambda: pages.run("overlay", "return [...document.getElementById('appSelect')"
                                                 ".options].some((o) => o.textContent === "
                                                 + json.dumps(app_name) + ");"),
                    timeout=30, what=f"{app_name} in the overlay's application list")
    choose(pages, "overlay", "appSelect", app_name)


# Records, in the page, every caption line the overlay renders: the text of
# each final line the first time it shows (with the time) and the speaker tag
# last seen above it, and every interim text in order. Only reads the DOM.
CAPTION_RECORDER = """
if (window.__e2eCaptions) return true;
const seen = {finals: [], interims: [], labels: {}};
window.__e2eCaptions = seen;
const area = document.getElementById('captions');
const look = () => {
  let tag = null;
  for (const line of area.querySelectorAll('.line')) {
    const t = line.querySelector('.name-tag');
    if (t) tag = t.textContent;
    const text = (line.querySelector('.text') || line).textContent;
    if (line.classList.contains('interim')) {
      const last = seen.interims[seen.interims.length - 1];
      if (!last || last.text !== text) seen.interims.push({text, at: Date.now()});
    } else {
      if (!seen.finals.some((f) => f.text === text)) seen.finals.push({text, at: Date.now()});
      if (tag) seen.labels[text] = tag;
    }
  }
};
new MutationObserver(look).observe(area, {childList: true, subtree: true, characterData: true});
look();
return true;
"""


def captions_seen(pages):
    return pages.run("overlay", "return window.__e2eCaptions || null;")


FOLLOW_SESSION = pathlib.Path(__file__).with_name("follow_session.js")


class FollowSession:
    """follow_session.js: a recording page sharing a session to the program's
    relay, and a phone following it in headless Chromium."""

    def __init__(self, port, room, pin, folder):
        self.process = subprocess.Popen(
            ["node", str(FOLLOW_SESSION), f"http://127.0.0.1:{port}", room, pin, str(folder)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self._answer("ready", timeout=60)

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _answer(self, step, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            line = None
        if line is None:
            self.process.kill()
            raise AssertionError(f"follow_session.js gave no {step!r}:\n{self.process.stderr.read()}")
        answer = json.loads(line)
        assert answer.get("step") == step, answer
        return answer

    def _send(self, command, step, timeout):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self._answer(step, timeout)

    def publish(self, count, gap_ms, timeout=60):
        return self._send(f"publish {count} {gap_ms}", "published", timeout)["bubbles"]

    def leave(self):
        return self._send("leave", "left", 30)["state"]

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode
