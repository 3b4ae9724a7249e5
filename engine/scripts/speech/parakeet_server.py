"""Live transcription over a WebSocket, with speaker labels.

    python parakeet_server.py [--host 127.0.0.1] [--port 8765]

Runs as joined by join_scripts.py (its "# @shared" lines written in).

Clients connect to ws://HOST:PORT/asr (add ?diarize=0 to turn speaker labels
off), send 16 kHz mono signed 16-bit little-endian audio as binary messages
and "stop" at the end. The server answers JSON text messages:
  {"type": "ready", "lag": s}                         once, before any audio is read; lag:
                                                      how long after its end a word is
                                                      shown on this computer (null before
                                                      the first measure)
  {"type": "interim", "speaker": "1", "text": ...}    the words after the last final
  {"type": "final", "speaker": "1", "text": ..., "start": s, "end": s}
  {"type": "done"}                                    after "stop", once all is final

Every pass transcribes the last seconds of audio (the look-back, fitted to
what a pass costs on this computer: see shared/live_passes.py) once HOP more
has come; a word is confirmed when two passes agree on it (or when it has
waited long enough, or would start before the next pass's window, unless it
may have been cut by this one's end), and confirmed words go out as finals
once their speaker is known. A pass that took longer than HOP makes the next
one wait for as much audio as it took time: the audio that came meanwhile is
already waiting to be read, so the next pass starts at once on the newest
audio, and a slow processor shows captions less often instead of ever later.
A pass is left out only while all the audio no pass has read is quiet.
Speakers come from diar_worker.py,
run with the speaker Python found as .venv beside this script, fed the same
audio: one is started with the server and again after each recording, so its
model is loaded before the next recording begins. When it stops by itself the
log says why in one line (the sentence it writes to its standard error) and
the words go on without speaker labels.

The whole-file service (file_api.py) runs on PORT + 1; both ports answer
/abbr glossary lookups (glossary_service.py). Only the model thread touches
the model.
"""

import asyncio
import concurrent.futures
import json
import os
import sys
import time
import urllib.parse
from http import HTTPStatus

import numpy as np

import file_api
import speech_model
from file_api import norm, sentence_end, tokens_to_words, move_back_changes
from glossary_service import Glossary, websocket_hook

SR = 16000
WINDOW = 20.0
# How long a confirmed word waits for its speaker: the worker labels live
# audio in 4 s chunks, so a label comes up to a chunk and a pass after its
# audio.
MAX_DIAR_WAIT = 6.0
# At the end of a recording the last words wait for the speaker worker's
# answer: its input is closed, so a worker that works ends its output once it
# has labelled all the audio. A busy machine only makes it late; it is given
# up on (and the words take the best guess, and the log says so) when it has
# not said it is ready WORKER_LOAD seconds after its start, or, once ready,
# says nothing for WORKER_STALL seconds. WORKER_LOAD stays under the half
# minute a client waits for "done"; the engine starts a worker when it starts
# and after each recording, so the next recording seldom waits for one.
WORKER_LOAD = 25.0
WORKER_STALL = 10.0
PHRASE_GAP = 0.25
MAX_MESSAGE = 2 ** 22
# What times a pass (the tests set their own).
clock = time.monotonic
# The speech model's time step (80 ms), in samples: its tokens are timed in
# whole steps from the first sample it is given.
MODEL_STEP = 1280

HERE = os.path.dirname(os.path.abspath(__file__))


# @shared live_passes.py


KEEP_SAMPLES = int((max(WINDOW, REACH) + 5) * SR)
# The look-back of this computer's passes, fitted by every session's passes.
look_back = None

# The one thread that uses the model: loading, live passes, file jobs.
MODEL_THREAD = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="model")
_model = None
# The speaker worker started ahead of the next recording, its model loading
# or loaded meanwhile: (process, loop time of its start), or None. Kept only
# while the server serves (keep_standby).
_standby = None
keep_standby = False
# Its start, while it runs (the loop keeps only a weak reference to a task).
_starting = set()
# File jobs labelling speakers with a worker of their own: none is kept ahead
# meanwhile (each worker holds about 2 GB).
_file_labels = 0


# --- adapters to outside packages ---------------------------------------------


def serve_websocket(handler, host, port, http_hook, max_size):
    """A WebSocket server (an async context manager) on both the current and
    the older websockets API. handler(ws, path) serves one connection;
    http_hook(path, get_header) answers a request as plain HTTP with
    (status, headers, body), or None to go on with the upgrade."""
    try:
        from websockets.asyncio.server import serve
        from websockets.datastructures import Headers
        from websockets.http11 import Response
    except ImportError:
        import websockets

        async def legacy_hook(path, request_headers):
            answer = http_hook(path, request_headers.get)
            if answer is None:
                return None
            status, headers, body = answer
            return HTTPStatus(status), headers, body

        async def legacy_handler(ws, path=None):
            await handler(ws, ws.path)

        return websockets.serve(legacy_handler, host, port, process_request=legacy_hook, max_size=max_size)

    def hook(connection, request):
        answer = http_hook(request.path, request.headers.get)
        if answer is None:
            return None
        status, headers, body = answer
        return Response(status, HTTPStatus(status).phrase, Headers(headers), body)

    async def current_handler(connection):
        await handler(connection, connection.request.path)

    return serve(current_handler, host, port, process_request=hook, max_size=max_size)


# --- model work (model thread only) -----------------------------------------


def transcribe_window(model, samples, offset):
    return tokens_to_words(model.tokens(samples), offset)


def load_model():
    global _model
    model = speech_model.load()
    transcribe_window(model, np.zeros(2 * SR, dtype=np.float32), 0.0)
    _model = model
    measure_look_back()


def measure_look_back():
    """A first fit of the look-back: one pass over the shortest look-back,
    after the one that warmed the model up."""
    global look_back
    look_back = LookBack(getattr(_model, "live_window", WINDOW))
    samples = np.zeros(int(look_back.floor * SR), dtype=np.float32)
    began = clock()
    transcribe_window(_model, samples, 0.0)
    look_back.measured(len(samples) / SR, clock() - began)


def current_look_back():
    global look_back
    if look_back is None:
        look_back = LookBack(getattr(_model, "live_window", WINDOW))
    return look_back


def get_model():
    return _model


def submit(fn, *args):
    """Runs fn on the model thread; a concurrent future."""
    return MODEL_THREAD.submit(fn, *args)


# --- logging -------------------------------------------------------------------


def log(line):
    print(line, flush=True)


def log_conn(line):
    log(time.strftime("%H:%M:%S ") + line)


# --- a connection ------------------------------------------------------------------


class Session:
    def __init__(self, ws, diarize):
        self.ws = ws
        self.diarize = diarize
        self.audio = np.zeros(0, dtype=np.float32)
        self.audio_start = 0
        self.total = 0
        self.last_pass_total = 0
        self.read_total = 0
        self.reach = None
        self.hop = HOP
        self.committed_end = 0.0
        self.prev_pending = []
        self.last_word = None
        self.segments = []
        self.group = []
        self.proc = None
        self.reader = None
        self.errors = None
        self.worker_said = None
        self.ending = False
        self.worker_started = 0.0
        self.worker_ready = False
        self.heard = asyncio.Event()

    # speaker lookups

    def horizon(self):
        return max((seg[2] for seg in self.segments[-50:]), default=0.0)

    def speaker_for(self, start, end):
        totals = {}
        for speaker, a, b in self.segments[-400:]:
            overlap = min(b, end) - max(a, start)
            if overlap > 0:
                totals[speaker] = totals.get(speaker, 0.0) + overlap
        if totals:
            return str(max(totals, key=totals.get) + 1)
        if self.segments:
            return str(self.segments[-1][0] + 1)
        return "1"

    def speaker_at(self, t):
        return self.speaker_for(t - 0.05, t + 0.05)

    # audio

    def worker_running(self):
        return self.proc is not None and self.proc.returncode is None

    def write_worker(self, data):
        if not self.worker_running():
            return
        try:
            self.proc.stdin.write(data)
        except Exception:
            pass

    def add_audio(self, data):
        self.write_worker(data)
        samples = np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0
        self.audio = np.concatenate([self.audio, samples])
        self.total += len(samples)
        extra = len(self.audio) - KEEP_SAMPLES
        if extra > 0:
            self.audio = self.audio[extra:]
            self.audio_start += extra

    # sending

    async def send(self, message):
        await self.ws.send(json.dumps(message))

    async def send_final(self, words):
        await self.send({
            "type": "final",
            "speaker": words[0][3] or "1",
            "text": " ".join(w[0] for w in words),
            "start": round(words[0][1], 2),
            "end": round(words[-1][2], 2),
        })

    # the passes

    async def live_pass(self):
        """A pass over the newest audio, and the audio the next one waits for."""
        self.last_pass_total = self.total
        began = clock()
        await self.run_pass(False)
        self.hop = max(HOP, clock() - began)

    async def run_pass(self, final):
        t = self.total / SR
        fitted = current_look_back()
        window = fitted.seconds
        # The window reaches back to the first sound no pass has read (said
        # while the last pass ran, or after a pause), and to a word the last
        # pass may have cut, as far as REACH.
        reach = t - window
        unread_from = max(self.read_total, self.audio_start)
        sound = first_sound(self.audio[unread_from - self.audio_start:])
        if sound is not None:
            reach = min(reach, (unread_from + sound) / SR - EDGE)
        if self.reach is not None:
            reach = min(reach, self.reach)
        first = max(int(round(max(reach, t - REACH, 0.0) * SR)), self.audio_start)
        # On the model's frame grid, every pass times a word alike.
        first = -(-first // MODEL_STEP) * MODEL_STEP
        samples = self.audio[first - self.audio_start:]
        if len(samples) < SR // 4:
            return
        if not final and not self.prev_pending and sound is None:
            await self.flush_when_idle(t)
            return
        self.read_total = self.total
        loop = asyncio.get_running_loop()
        began = clock()
        words = await loop.run_in_executor(MODEL_THREAD, transcribe_window, _model, samples.copy(), first / SR)
        took = clock() - began
        fitted.measured(len(samples) / SR, took)
        # The next pass reads up to at least HOP (or this pass's time) past
        # this one, and no less than what came meanwhile: a word starting
        # before its window is seen now or never.
        next_t = max(t + max(HOP, took), self.total / SR)
        next_first = next_t - fitted.seconds + EDGE
        pending = [w for w in words if w[1] >= self.committed_end - 0.05]
        norms = [norm(w[0]) for w in pending]
        n = confirmed_count(pending, norms, self.prev_pending, t, next_first, hold_for(window),
                            next_t - REACH + EDGE, final)
        reach = next_reach(pending, n, next_first)
        self.reach = None if reach is None else max(0.0, reach)
        for word, key in zip(pending[:n], norms[:n]):
            if (self.last_word and key == self.last_word[0] and word[1] - self.last_word[2] < 0.3
                    and not heard_twice(words, key, self.last_word, word, norm)):
                continue
            self.group.append([word[0], word[1], word[2], None])
            self.last_word = (key, word[1], word[2])
        if n > 0:
            self.committed_end = pending[n - 1][2]
        self.prev_pending = norms[n:]
        await self.emit(pending[n:], final, t)

    async def flush_when_idle(self, t):
        """In a pause, the words waiting go out, once their speaker is known
        or has been waited for long enough."""
        if not self.group or t - self.group[-1][2] <= 1.5:
            return
        if self.diarize and self.horizon() < self.group[-1][2] and t - self.group[-1][2] < MAX_DIAR_WAIT:
            return
        await self.emit([], True, t)

    def settle_speakers(self, final, t):
        """How many leading words of the group have their speaker."""
        ready = 0
        horizon = self.horizon()
        for word in self.group:
            if word[3] is None:
                if (self.diarize and not final and horizon < word[2] + 0.2
                        and t - word[2] < MAX_DIAR_WAIT):
                    break
                word[3] = self.speaker_for(word[1], word[2])
            ready += 1
        move_back_changes(self.group, ready)
        return ready

    async def emit(self, pending, final, t):
        while self.group:
            ready = self.settle_speakers(final, t)
            if ready == 0:
                break
            speaker = self.group[0][3]
            change = next((i for i in range(ready) if self.group[i][3] != speaker), None)
            if change is not None:
                if ready - change >= 3 or final or self.group[change][2] < t - 2.0:
                    cut = change
                else:
                    break
            else:
                ends = [i for i in range(ready) if sentence_end(self.group[i][0])]
                if ends:
                    cut = ends[-1] + 1
                elif ready >= 40 or (final and ready == len(self.group)):
                    cut = ready
                else:
                    break
            words, self.group = self.group[:cut], self.group[cut:]
            await self.send_final(words)
        if final:
            for word in self.group:
                if word[3] is None:
                    word[3] = self.speaker_for(word[1], word[2])
            if self.group:
                await self.send_final(self.group)
                self.group = []
            return
        if self.group or pending:
            speaker = next((w[3] for w in reversed(self.group) if w[3]), None)
            if speaker is None:
                middle = (pending[-1][1] + pending[-1][2]) / 2 if pending else self.group[-1][2]
                speaker = self.speaker_at(middle)
            text = " ".join([w[0] for w in self.group] + [w[0] for w in pending])
            await self.send({"type": "interim", "speaker": speaker, "text": text})

    # the speaker worker

    async def start_diarizer(self):
        if not self.diarize or not os.path.exists(speaker_python()):
            self.diarize = False
            return
        worker = take_standby()
        if worker is None:
            try:
                worker = await start_worker()
            except OSError as e:
                self.diarize = False
                log_conn(file_api.worker_unstarted(e))
                return
        self.proc, self.worker_started = worker
        self.errors = asyncio.ensure_future(self.read_errors())
        self.reader = asyncio.ensure_future(self.read_segments())

    async def read_errors(self):
        # The worker writes only its one sentence here (the rest goes to its
        # debug file), told with how it stopped.
        async for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip()
            if line:
                self.worker_said = line

    async def read_segments(self):
        try:
            while True:
                line = await self.proc.stdout.readline()
                if not line:
                    break
                segment = file_api.parse_segment_line(line)
                if segment is not None:
                    self.segments.append(segment)
                elif says_ready(line):
                    self.worker_ready = True
                self.heard.set()
            await self.errors
            code = await self.proc.wait()
            if code != 0 and not self.ending:
                # The words stop waiting for labels that will not come.
                self.diarize = False
                log_conn(file_api.worker_stopped(code, self.worker_said))
        finally:
            self.heard.set()

    def close_worker_input(self):
        if self.worker_running():
            try:
                self.proc.stdin.close()
            except Exception:
                pass

    async def wait_for_speakers(self, t):
        """Waits until the worker has labelled the audio up to t or its
        output ended; or until it is given up on (WORKER_LOAD, WORKER_STALL).
        The reader ends after the worker's output, not at its exit, so all
        its lines are read: it may exit before the last of them reached the
        reader."""
        loop = asyncio.get_running_loop()
        while self.horizon() < t and not self.reader.done():
            if self.worker_ready:
                limit = WORKER_STALL
            else:
                limit = self.worker_started + WORKER_LOAD - loop.time()
            self.heard.clear()
            try:
                await asyncio.wait_for(self.heard.wait(), max(limit, 0.0))
            except asyncio.TimeoutError:
                if self.worker_ready:
                    why = "said nothing for {:g} s".format(WORKER_STALL)
                else:
                    why = "was not ready {:g} s after it started".format(WORKER_LOAD)
                log_conn("speaker labels of the last {:.1f} s given up on, those words take the nearest speaker: "
                         "the speaker worker {}".format(max(0.0, t - self.horizon()), why))
                return

    async def finish(self):
        if self.reader is not None:
            # The worker labels the audio left over (less than its chunk)
            # once its input ends.
            self.close_worker_input()
            await self.wait_for_speakers(self.total / SR)
        await self.run_pass(True)
        await self.send({"type": "done"})

    async def end(self):
        self.ending = True
        if self.reader is not None:
            self.reader.cancel()
        if self.worker_running():
            try:
                self.proc.kill()
            except ProcessLookupError:
                pass
        if self.proc is not None:
            await self.proc.wait()
            # A worker that died while it was fed left its input pipe broken:
            # taken here, asyncio does not report it as never retrieved.
            self.proc.stdin.close()
            try:
                await self.proc.stdin.wait_closed()
            except OSError:
                pass
        if self.errors is not None:
            self.errors.cancel()
        if self.proc is not None:
            # The next recording's worker loads while nobody records.
            task = asyncio.ensure_future(start_standby())
            _starting.add(task)
            task.add_done_callback(_starting.discard)


def speaker_python():
    return os.path.join(HERE, ".venv", "bin", "python")


async def start_worker():
    """A live speaker worker, started: (process, loop time of its start)."""
    proc = await asyncio.create_subprocess_exec(
        speaker_python(), os.path.join(HERE, "diar_worker.py"),
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    return proc, asyncio.get_running_loop().time()


async def start_standby():
    """Starts the next recording's speaker worker, unless there is one or no
    speaker Python. Nothing reads it until a recording takes it: it says only
    "ready" or, when it fails, one sentence, both of which its pipes hold."""
    global _standby
    if not keep_standby or _standby is not None or _file_labels or not os.path.exists(speaker_python()):
        return
    try:
        worker = await start_worker()
    except OSError:
        # A recording tries again, and says why in the log.
        return
    if _file_labels or _standby is not None:
        # A file job began labelling while it started.
        await stop_worker(worker)
        return
    _standby = worker


async def stop_worker(worker):
    worker[0].kill()
    await worker[0].wait()


async def pause_standby():
    """A file job's labelling begins: the worker kept ahead goes."""
    global _file_labels
    _file_labels += 1
    worker = take_standby()
    if worker is not None:
        await stop_worker(worker)


async def resume_standby():
    """A file job's labelling ended: the next recording's worker loads again."""
    global _file_labels
    _file_labels -= 1
    await start_standby()


def hold_standby_for_files(service, loop):
    """Lets the file service's jobs, on threads of their own, pause the kept
    worker while they label."""
    service.labels_begin = lambda: asyncio.run_coroutine_threadsafe(pause_standby(), loop).result()
    service.labels_end = lambda: asyncio.run_coroutine_threadsafe(resume_standby(), loop).result()


def take_standby():
    """The worker started ahead, or None."""
    global _standby
    worker, _standby = _standby, None
    return worker


def says_ready(line):
    """Whether a line of the speaker worker is its {"ready": true}."""
    try:
        item = json.loads(line)
    except ValueError:
        return False
    return isinstance(item, dict) and item.get("ready") is True


def wants_diarize(path):
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(path or "").query, keep_blank_values=True)
    return query.get("diarize", [""])[0] != "0"


async def handler(ws, path):
    from websockets.exceptions import ConnectionClosed

    session = Session(ws, wants_diarize(path))
    log_conn("recording started (speaker labels {})".format("on" if session.diarize else "off"))
    reason = "the browser disconnected (page closed or reloaded)"
    try:
        await session.start_diarizer()
        await session.send({"type": "ready", "lag": current_look_back().lag()})
        stopped = False
        async for message in ws:
            if isinstance(message, str):
                if message.strip() == "stop":
                    stopped = True
                    break
                continue
            if len(message) == 0:
                stopped = True
                break
            if len(message) % 2:
                raise ValueError("audio message of {} bytes is not whole 16-bit samples".format(len(message)))
            session.add_audio(message)
            if session.total - session.last_pass_total >= session.hop * SR:
                await session.live_pass()
        if stopped:
            await session.finish()
            reason = "stopped"
    except ConnectionClosed:
        pass
    except Exception as e:
        reason = "failed: " + repr(e)
        raise
    finally:
        await session.end()
        log_conn("recording ended after {}s: {}".format(int(session.total / SR), reason))


# --- start-up --------------------------------------------------------------------------


def look_back_line():
    fitted = current_look_back()
    return ("live captions read back {:.1f} s and show each word about {} s after it is said on this computer "
            "(measured at start; each recording's passes refit it)".format(fitted.seconds, fitted.lag()))


def glossary_line(glossary, host, port):
    terms, error = glossary.term_list()
    line = "company glossary: {} terms from {} on {}".format(
        len(terms), glossary.path,
        " and ".join("http://{}:{}/abbr/{{keywords}}".format(host, p) for p in (port, port + 1)))
    if error:
        line += "  WARNING: " + error
    return line


async def serve(host, port, glossary):
    global keep_standby
    # The speaker worker's model loads beside the words' model.
    keep_standby = True
    await start_standby()
    began = time.monotonic()
    try:
        await asyncio.get_running_loop().run_in_executor(MODEL_THREAD, load_model)
    except BaseException:
        worker = take_standby()
        if worker is not None:
            await stop_worker(worker)
        raise
    load_seconds = time.monotonic() - began
    async with serve_websocket(handler, host, port, websocket_hook(glossary), MAX_MESSAGE):
        try:
            service = file_api.start_api(host, port + 1, submit, get_model, log, glossary)
            hold_standby_for_files(service, asyncio.get_running_loop())
            file_line = "file transcription API on http://{}:{}  (ffmpeg {})".format(
                host, port + 1,
                "found" if file_api.ffmpeg_path() else "NOT found: install it with sudo apt install ffmpeg")
        except OSError as e:
            file_line = "file transcription API not started ({}); live transcription is unaffected".format(e)
        # Announced only once both ports answer: the application takes this
        # line to mean the engine can be used.
        log("model ready in {:.1f}s; listening on ws://{}:{}/asr  (Ctrl+C to stop)".format(load_seconds, host, port))
        log(file_line)
        log(look_back_line())
        await asyncio.Future()


def main(argv):
    host, port = "127.0.0.1", 8765
    i = 0
    while i < len(argv):
        if argv[i] == "--host" and i + 1 < len(argv):
            host, i = argv[i + 1], i + 2
        elif argv[i] == "--port" and i + 1 < len(argv):
            port, i = int(argv[i + 1]), i + 2
        else:
            sys.exit("usage: parakeet_server.py [--host HOST] [--port PORT]")
    glossary = Glossary()
    log(glossary_line(glossary, host, port))
    asyncio.run(serve(host, port, glossary))


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except KeyboardInterrupt:
        pass
    except speech_model.ModelMissing as e:
        # The application shows the last line of an engine that ended while
        # starting: it is this sentence alone.
        log(str(e))
        sys.exit(1)
