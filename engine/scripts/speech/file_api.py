"""Whole-file transcription over HTTP, beside the live WebSocket server.

Runs as joined by join_scripts.py (its "# @shared" lines written in), as
the build embeds it; parakeet_server.py imports the joined copy.

    POST   /jobs?name=talk.m4a&diarize=1   body: the audio file   -> 202 {"id": ...}
    GET    /jobs/<id>                      status, stage, progress, has_partial, result | error
    GET    /jobs/<id>/partial              the words before the speakers are known
    DELETE /jobs/<id>  or  POST /jobs/<id>/cancel                   -> 200 {"ok": true}
    GET    /health                         {"ok": true, "ffmpeg": bool}
    GET    /abbr, /abbr/<term>             the company glossary

Files are decoded by ffmpeg to 16 kHz mono, transcribed by the speech model in
overlapping pieces (speech_model.py) and labelled by the speaker worker (diar_worker.py) running in
parallel. Jobs run one at a time on a job thread of their own; only the model
calls go to the model thread, so live captions go on while a file decodes or
waits for its speaker labels. A job's scratch folder (the upload and its
decoded copy) is removed as soon as the job ends, however it ends; finished
jobs are forgotten an hour after they ended.

Web pages may only use this port when their origin is in ALLOWED_ORIGINS;
requests without an Origin are served. The routes are the /jobs protocol of
shared/jobs.py; this file gives them its jobs (FileService).
"""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse
import uuid
import wave
from http.server import ThreadingHTTPServer

import glossary_service

SR = 16000
FRAME = 0.1
PHRASE_GAP = 0.25
MAX_LINE_WORDS = 40
JOB_KEEP_SECONDS = 3600

HERE = os.path.dirname(os.path.abspath(__file__))

# Wall-clock time of job events; tests move it.
clock = time.time


# --- words, shared with the live server -----------------------------------------


def sentence_end(text):
    return text[-1:] in (".", "!", "?")


_NOT_NORM = re.compile(r"[^a-z0-9']")


def norm(text):
    return _NOT_NORM.sub("", text.lower())


def tokens_to_words(tokens, offset):
    """Words [text, start, end] from decoded tokens: a token that begins with a
    space (or the first one) starts a word, others continue it."""
    words = []
    for text, start, end in tokens:
        if not words or text.startswith(" "):
            words.append([text.strip(), start + offset, end + offset])
        else:
            words[-1][0] += text.strip()
            words[-1][2] = end + offset
    return [w for w in words if norm(w[0])]


def move_back_changes(words, count):
    """Among the first `count` words ([text, start, end, speaker]), moves every
    speaker change back to the start of its phrase: the speaker model hears a
    new voice a little late, so a turn's first words keep the old speaker.
    A change that already sits at a pause is where the phrase starts, so the
    earlier speaker's words before it stay theirs."""
    for i in range(1, count):
        new = words[i][3]
        if words[i - 1][3] == new or words[i][1] - words[i - 1][2] >= PHRASE_GAP:
            continue
        j = i - 1
        for _ in range(8):
            word = words[j]
            if word[3] == new or sentence_end(word[0]):
                break
            word[3] = new
            if j == 0:
                break
            before = words[j - 1]
            if word[1] - before[2] >= PHRASE_GAP or sentence_end(before[0]):
                break
            j -= 1


def label_words(words, segments):
    """Words [text, start, end] with speakers "1".. from speaker segments."""
    last = max([s[2] for s in segments] + [w[2] for w in words] + [0.0])
    count = int(last / FRAME) + 2
    frames = [None] * count
    for speaker, start, end in segments:
        for f in range(max(0, int(start / FRAME)), min(int(end / FRAME), count - 1) + 1):
            frames[f] = speaker
    labelled = []
    for text, start, end in words:
        first = int(start / FRAME)
        stop = max(first + 1, int(end / FRAME))
        votes = {}
        for f in range(first, min(stop, count)):
            if frames[f] is not None:
                votes[frames[f]] = votes.get(frames[f], 0) + 1
        if votes:
            speaker = max(votes, key=votes.get)
        else:
            speaker = 0
            middle = int((start + end) / 2 / FRAME)
            for d in range(200):
                if 0 <= middle - d < count and frames[middle - d] is not None:
                    speaker = frames[middle - d]
                    break
                if 0 <= middle + d < count and frames[middle + d] is not None:
                    speaker = frames[middle + d]
                    break
        labelled.append([text, start, end, str(speaker + 1)])
    move_back_changes(labelled, len(labelled))
    return labelled


def make_lines(words):
    lines, current = [], []

    def close():
        if current:
            lines.append({
                "speaker": current[0][3],
                "text": " ".join(w[0] for w in current),
                "start": round(current[0][1], 2),
                "end": round(current[-1][2], 2),
            })
            current.clear()

    for word in words:
        if current and word[3] != current[0][3]:
            close()
        current.append(word)
        if sentence_end(word[0]) or len(current) >= MAX_LINE_WORDS:
            close()
    close()
    return lines


def make_result(duration, words):
    lines = make_lines(words)
    return {"duration": round(duration, 2), "lines": lines,
            "speakers": sorted({line["speaker"] for line in lines})}


# --- adapters to outside programs and packages ---------------------------------------


def ffmpeg_path():
    return shutil.which("ffmpeg")


def transcribe_file(model, wav_path, on_piece):
    """The model's tokens over a 16 kHz WAVE file: [(text, start, end)], times
    from the start of the file. on_piece(position, total) follows its pieces."""
    return model.file_tokens(wav_path, on_piece)


# --- jobs -------------------------------------------------------------------------


class Job:
    def __init__(self, job_id, folder, path, name, diarize):
        self.id = job_id
        self.dir = folder
        self.path = path
        self.name = name
        self.diarize = diarize
        self.status = "queued"
        self.stage = "Waiting"
        self.transcribe_frac = 0.0
        self.diar_frac = 0.0
        self.result = None
        self.partial = None
        self.error = None
        self.cancelled = False
        self.created = clock()
        self.ended = None

    def progress(self):
        if self.status == "done":
            return 1.0
        if self.diarize:
            return 0.2 * self.transcribe_frac + 0.8 * self.diar_frac
        return self.transcribe_frac

    def public(self):
        out = {"id": self.id, "status": self.status, "stage": self.stage,
               "progress": round(self.progress(), 3), "has_partial": self.partial is not None}
        if self.status == "done":
            out["result"] = self.result
        if self.status == "error":
            out["error"] = self.error
        return out

    def end(self, status, stage=None, error=None):
        self.status = status
        if stage:
            self.stage = stage
        self.error = error
        self.ended = clock()


# @shared job_work.py


class FileService:
    """The jobs table and the work on them; one per server. It is the /jobs
    handler's service (shared/jobs.py)."""

    prefix = "parakeet-job-"

    def __init__(self, submit, get_model, log):
        self.submit = submit
        self.get_model = get_model
        self.log = log
        self.jobs = {}
        self.lock = threading.Lock()
        # Called around a job's labelling, on its thread: the server lets go
        # of the worker it keeps for the next recording while a job runs one
        # of its own, so two speaker models are never loaded at once.
        self.labels_begin = None
        self.labels_end = None
        self.runner = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="file-jobs")

    def add(self, job):
        now = clock()
        with self.lock:
            # Only jobs that have ended expire: a long job still running keeps its result.
            old = [j for j in self.jobs.values() if j.ended is not None and now - j.ended > JOB_KEEP_SECONDS]
            for j in old:
                del self.jobs[j.id]
                shutil.rmtree(j.dir, ignore_errors=True)
            self.jobs[job.id] = job
        self.runner.submit(self.run_job, job)

    def get(self, job_id):
        with self.lock:
            return self.jobs.get(job_id)

    def partial(self, job):
        return job.partial

    def health(self):
        return {"ok": True, "ffmpeg": ffmpeg_path() is not None}

    def start_job(self, job_id, folder, path, name, query, length):
        diarize = query.get("diarize", [""])[0] != "0"
        self.add(Job(job_id, folder, path, name, diarize))
        self.log("file job {} started: {} ({:.1f} MB, speaker labels {})".format(
            job_id, name, length / 1e6, "on" if diarize else "off"))

    def cancel(self, job_id):
        with self.lock:
            job = self.jobs.pop(job_id, None)
        if job is None:
            return
        job.cancelled = True
        if job.status in ("queued", "error", "done"):
            shutil.rmtree(job.dir, ignore_errors=True)

    def run_job(self, job):
        wav = os.path.join(job.dir, "audio.wav")
        labelling = job.diarize and self.labels_begin is not None
        try:
            if labelling:
                self.labels_begin()
            self._run(job, wav)
        except Cancelled:
            pass
        except Exception as e:
            job.end("error", error=users_words(job, str(e) or type(e).__name__))
            self.log("file job {} failed: {}".format(job.id, job.error))
        finally:
            # The words and labels are kept in memory: nothing of the folder
            # is needed once the job has ended, however it ended.
            shutil.rmtree(job.dir, ignore_errors=True)
            if labelling:
                self.labels_end()

    def _run(self, job, wav):
        check(job)
        job.status, job.stage = "working", "Decoding the audio"
        ffmpeg = ffmpeg_path()
        if not ffmpeg:
            raise JobError("ffmpeg is needed to read the file. Install it with: sudo apt install ffmpeg")
        proc = subprocess.run(
            [ffmpeg, "-y", "-v", "error", "-i", job.path, "-vn", "-ac", "1", "-ar", str(SR),
             "-c:a", "pcm_s16le", wav],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if proc.returncode != 0 or not os.path.exists(wav) or os.path.getsize(wav) == 0:
            raise JobError(unreadable(job, proc.stderr))
        with wave.open(wav, "rb") as w:
            duration = w.getnframes() / float(w.getframerate())
        try:
            os.remove(job.path)
        except OSError:
            pass

        diar_result = {}
        diar_thread = None
        if job.diarize:
            diar_thread = threading.Thread(
                target=lambda: diar_result.setdefault("segments", run_diarizer(job, wav, duration, self.log)),
                daemon=True)
            diar_thread.start()

        job.stage = "Transcribing"

        def on_piece(position, total):
            # Between pieces on the model thread: a cancel frees it for the
            # live captions at the end of the piece it came in.
            check(job)
            if total:
                job.transcribe_frac = min(1.0, float(position) / float(total))

        tokens = self.submit(transcribe_file, self.get_model(), wav, on_piece).result()
        job.transcribe_frac = 1.0
        words = tokens_to_words(tokens, 0.0)
        check(job)
        if job.diarize:
            job.partial = make_result(duration, [w + ["1"] for w in words])
            job.stage = "Labelling speakers"
            diar_thread.join()
            check(job)
        segments = diar_result.get("segments")
        if segments:
            labelled = label_words(words, segments)
        else:
            labelled = [w + ["1"] for w in words]
        job.result = make_result(duration, labelled)
        job.end("done", "Done")


def users_words(job, text):
    """`text` with the job's scratch paths replaced by the name of the file
    the user sent: the person who reads it never saw those paths."""
    decoded = os.path.join(job.dir, "audio.wav")
    return (text.replace(decoded, "the decoded copy of " + job.name).replace(job.path, job.name)
            .replace(job.dir, "the engine's temporary folder"))


def unreadable(job, stderr):
    """The sentence for a file ffmpeg could not decode, from its last line of
    errors, which names the upload's scratch copy."""
    lines = [line.strip() for line in stderr.decode("utf-8", "replace").splitlines() if line.strip()]
    reason = lines[-1] if lines else "unknown format"
    if reason.startswith(job.path + ":"):
        reason = reason[len(job.path) + 1:].strip()
    return ("Could not read {} as audio ({}): check that the file plays in a media player, or convert it to "
            "WAV or MP3 and send it again.".format(job.name, users_words(job, reason).rstrip(".")))


def parse_segment_line(line):
    """(speaker, start, end) from one line of the speaker worker, or None for
    its other lines ({"ready": true}) and for anything malformed."""
    try:
        item = json.loads(line)
    except ValueError:
        return None
    if not isinstance(item, dict) or "speaker" not in item:
        return None
    try:
        return int(item["speaker"]), float(item["start"]), float(item["end"])
    except (KeyError, TypeError, ValueError):
        return None


def worker_stopped(code, said):
    """The engine log's one line for a speaker worker that stopped by itself
    with `code`; `said` is the last line of its standard error, if any."""
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = "signal {}".format(-code)
        how = "was killed by {}{}".format(name, " (this computer may be short of memory)" if -code == 9 else "")
    else:
        how = "exited with status {}".format(code)
    return "speaker labels stopped, the words go on without them: the speaker worker {}: {}".format(
        how, said or "it gave no reason")


def worker_unstarted(error):
    """The engine log's one line for a speaker worker that could not start."""
    return ("speaker labels stopped, the words go on without them: the speaker worker could not be started "
            "({}): install the speech engine again from the setup panel".format(error))


def read_worker_errors(stream, said):
    """Keeps the last line of the speaker worker's standard error in said[0]:
    the worker writes only the sentence that says why it stopped there (the
    rest goes to its debug file), and the log tells it with how it stopped."""
    for raw in stream:
        line = raw.decode("utf-8", "replace").rstrip()
        if line:
            said[0] = line


def run_diarizer(job, wav, duration, log):
    """Speaker segments of the file from the speaker worker; none when the
    speaker Python is missing, the worker fails or the job is cancelled."""
    python = os.path.join(HERE, ".venv", "bin", "python")
    if not os.path.exists(python):
        return None
    segments = []
    said = [None]
    try:
        proc = subprocess.Popen([python, os.path.join(HERE, "diar_worker.py"), "--file"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        log(worker_unstarted(e))
        return None

    def collect():
        for line in proc.stdout:
            segment = parse_segment_line(line)
            if segment is not None:
                segments.append(segment)

    readers = [threading.Thread(target=collect, daemon=True),
               threading.Thread(target=read_worker_errors, args=(proc.stderr, said), daemon=True)]
    for reader in readers:
        reader.start()
    try:
        fed = 0
        with wave.open(wav, "rb") as w:
            while not job.cancelled:
                block = w.readframes(SR)
                if not block:
                    break
                proc.stdin.write(block)
                proc.stdin.flush()
                fed += len(block) // 2
                job.diar_frac = min(1.0, fed / SR / max(1.0, duration))
        check(job)
        # The worker labels the audio left over (less than its chunk) once
        # its input ends.
        proc.stdin.close()
        for reader in readers:
            reader.join()
        proc.wait(timeout=30)
        if proc.returncode != 0:
            log(worker_stopped(proc.returncode, said[0]))
            return None
        job.diar_frac = 1.0
        return segments
    except BrokenPipeError:
        # The worker died while it was fed: what it said is in the log.
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        proc.wait()
        for reader in readers:
            reader.join()
        log(worker_stopped(proc.returncode, said[0]))
        return None
    except Exception as e:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if not isinstance(e, Cancelled):
            log("speaker labels of file job {} given up on, every line is speaker 1: {}".format(job.id, e))
        return None


# --- HTTP -------------------------------------------------------------------------------


# @shared origins.py

# @shared routes.py

# @shared jobs.py


class FileRequest(JobRequest):
    """One request to the file service, answered by the glossary or by its row
    of JOB_ROUTES; make_handler gives the class its `service` and `glossary`."""

    glossary = None

    def answer_glossary(self):
        """Whether the request was for the glossary, which then answered it."""
        if self.command not in ("GET", "HEAD", "OPTIONS"):
            return False
        answer = glossary_service.handle_http(self.glossary, self.command, self.path, self.origin,
                                              self.service.allowed)
        if answer is None:
            return False
        self.send(*answer)
        return True

    def serve_route(self):
        if self.admit() and not self.answer_glossary():
            dispatch(self, JOB_ROUTES, urllib.parse.urlsplit(self.path).path)

    do_GET = do_HEAD = do_POST = do_DELETE = do_OPTIONS = serve_route


def make_handler(service, glossary):
    return type("Handler", (FileRequest,), {"service": service, "glossary": glossary})


def start_api(host, port, submit, get_model, log, glossary):
    """Starts the file service on a daemon thread and returns it (an OSError
    when the port cannot be opened)."""
    service = FileService(submit, get_model, log)
    service.allowed = allowed_origins()
    server = ThreadingHTTPServer((host, port), make_handler(service, glossary))
    server.daemon_threads = True
    service.server = server
    threading.Thread(target=server.serve_forever, name="file-api", daemon=True).start()
    return service
