"""Whole-file transcription with Phonon-2 through the `fermion` command.

    python phonon_server.py [--port 8770] [--model phonon-2|phonon-2.5] [--warm]

(the copy joined by join_scripts.py, as the build embeds it: this source
holds "# @shared" lines that the join replaces)

    POST   /jobs?name=talk.m4a&hotwords=...   body: the audio file   -> 202 {"id": ...}
    GET    /jobs/<id>                         status, stage, progress, result | error
    GET    /jobs/<id>/partial                 always 404 "Not ready": there is no partial result
    DELETE /jobs/<id>  or  POST /jobs/<id>/cancel                      -> 200 {"ok": true}
    GET    /health                            {"ok", "service", "model", "busy", "ffmpeg", "installed"}

Each file is decoded to 16 kHz mono by ffmpeg (or afconvert) and transcribed by
one `fermion` run; every line is speaker "1". One worker runs the jobs in
arrival order; every tool runs in a process group of its own under a time
limit, and a cancel stops it. Finished jobs are forgotten an hour after they
were made. With --warm the model is fetched into FERMION_CACHE_DIR and the
script stops.

Web pages may only use this port when their origin is in ALLOWED_ORIGINS;
requests without an Origin are served.
"""

import json
import os
import shutil
import subprocess
import sys
import threading
import time

MODEL = "phonon-2"
MODELS = ("phonon-2", "phonon-2.5")
PORT = 8770
MAX_HOTWORDS = 25
TRANSCRIBE_LIMIT_BASE = 120
NOT_INSTALLED = "fermion-research is not installed (pip install fermion-research mlx mlx-audio soundfile scipy zstandard)"
NOT_INSTALLED_HERE = "Phonon is not installed here (pip install fermion-research mlx mlx-audio soundfile scipy zstandard)."
TOOK_TOO_LONG = ("Phonon took far longer than it should have ({}) and was stopped. Try the file again; if it keeps "
                 "happening, quit and reopen the Harlowmere Local app, or use another transcriber.")
USAGE = "usage: phonon_server.py [--port PORT] [--model phonon-2|phonon-2.5] [--warm]"

# @shared origins.py

# @shared routes.py

# @shared jobs.py

# @shared job_work.py

# @shared tool_jobs.py

# --- Phonon ----------------------------------------------------------------------------


def find_fermion():
    """`fermion` beside the running Python (a virtual environment's bin, taken
    as it is, not through its links), else on the PATH."""
    beside = os.path.join(os.path.dirname(sys.executable), "fermion")
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    return shutil.which("fermion")


def find_ffprobe(ffmpeg):
    if not ffmpeg:
        return None
    path = os.path.join(os.path.dirname(ffmpeg), "ffprobe")
    return path if os.path.isfile(path) and os.access(path, os.X_OK) else None


def media_length(ffprobe, path):
    """The recording's length in seconds as ffprobe measures it, or None."""
    if not ffprobe:
        return None
    try:
        proc = subprocess.run([ffprobe, "-v", "error", "-show_entries", "format=duration",
                               "-of", "default=nw=1:nk=1", path],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if proc.returncode != 0:
        return None
    return as_number(proc.stdout.decode("utf-8", "replace").strip())


def duration_text(seconds):
    seconds = int(seconds)
    if seconds >= 60:
        return "{} min {} s".format(seconds // 60, seconds % 60)
    return "{} s".format(seconds)


def transcribe_limits(length):
    """(expected seconds, time limit) of a fermion run over `length` seconds of
    sound; an unmeasured recording counts as an hour."""
    seconds = 3600.0 if length is None else length
    return 10 + seconds / 100, TRANSCRIBE_LIMIT_BASE + seconds / 10


def fermion_argv(fermion, model, hotwords, wav):
    argv = [fermion, "transcribe", model, "--json"]
    if hotwords:
        # fermion splits its list at commas.
        argv += ["--hotwords", ",".join(word.replace(",", " ") for word in hotwords)]
    return argv + [wav]


def make_lines(segments):
    """Lines of speaker "1" from fermion's segments."""
    lines = []
    for segment in segments if isinstance(segments, list) else []:
        if not isinstance(segment, dict) or segment.get("text") is None:
            continue
        text = str(segment["text"]).strip()
        if not text:
            continue
        start = as_number(segment.get("start"))
        start = 0.0 if start is None else start
        end = as_number(segment.get("end"))
        end = start if end is None else max(start, end)
        for part, a, b in segment_lines(text, start, end):
            lines.append({"speaker": "1", "text": part, "start": round(a, 2), "end": round(b, 2)})
    return lines


def transcribe_job(job, fermion, model):
    check(job)
    if fermion is None:
        raise JobError(NOT_INSTALLED_HERE)
    job.status, job.stage = "working", "Reading the audio"
    length = media_length(find_ffprobe(find_ffmpeg()), job.path)
    size = os.path.getsize(job.path)
    began = time.monotonic()

    def reading(elapsed):
        job.stage = "Reading the audio ({} so far)".format(duration_text(elapsed))
        raise_progress(job, 0.02 + 0.2 * (1 - 2.718 ** (-elapsed / 30)))

    wav = os.path.join(job.dir, "audio.wav")
    try:
        reason = convert_audio(job, wav, 16000, reading)
    except ToolTimeout as e:
        raise JobError(str(e))
    if reason is not None:
        raise JobError(READ_FAILED.format(reason))
    os.remove(job.path)
    check(job)
    log("file job {}: read {:.0f} MB{} in {:.1f}s".format(
        job.id, size / 1e6, "" if length is None else " ({} of sound)".format(duration_text(length)),
        time.monotonic() - began))

    job.stage = "Transcribing"
    raise_progress(job, 0.25)
    expected, limit = transcribe_limits(length)

    def transcribing(elapsed):
        job.stage = "Transcribing ({} so far)".format(duration_text(elapsed))
        raise_progress(job, 0.25 + 0.7 * (1 - 2.718 ** (-elapsed / expected)))

    began = time.monotonic()
    try:
        code, out, err = run_tool(job, fermion_argv(fermion, model, job.hotwords, wav), limit, transcribing)
    except ToolTimeout as e:
        raise JobError(TOOK_TOO_LONG.format(e))
    check(job)
    if code != 0:
        raise JobError(last_line(err)[:300] or "Phonon failed")
    try:
        answer = json.loads(out.decode("utf-8", "replace"))
    except ValueError:
        answer = None
    if not isinstance(answer, dict):
        raise JobError("Phonon gave an answer this service could not read. Try the file again.")
    duration = as_number(answer.get("duration_seconds")) or 0.0
    lines = make_lines(answer.get("segments"))
    if not lines and duration < 0.3:
        raise JobError("The file has no sound in it.")
    job.result = {"duration": round(duration, 2), "lines": lines, "speakers": ["1"]}
    job.stage = "Done"
    job.status = "done"
    log("file job {} done: {:.0f}s of audio, {} lines, {}s to decode, {:.1f}s transcribing".format(
        job.id, duration, len(lines), answer.get("decode_seconds"), time.monotonic() - began))


def warm(fermion, model):
    if fermion is None:
        sys.exit(NOT_INSTALLED)
    code = subprocess.call([fermion, "transcribe", model, "--download-only"], stdin=subprocess.DEVNULL)
    if code != 0:
        sys.exit("Error: the model could not be downloaded (fermion exit {}).".format(code))
    print("speech model ready", flush=True)


def main(argv):
    port, model, warm_only = parse_command_line(argv, PORT, MODEL, USAGE)
    if model not in MODELS:
        print(USAGE, file=sys.stderr, flush=True)
        sys.exit(2)
    fermion = find_fermion()
    if warm_only:
        warm(fermion, model)
        return
    table = JobTable()

    def health():
        return {"ok": True, "service": "phonon", "model": model, "busy": table.busy(),
                "ffmpeg": find_ffmpeg() is not None, "installed": fermion is not None}

    def worker():
        while True:
            run_job(table.queue.get(), lambda job: transcribe_job(job, fermion, model))

    server = serve(port, make_handler(table, health, "phonon-job-", MAX_HOTWORDS))
    threading.Thread(target=worker, name="jobs", daemon=True).start()
    log("Phonon ({}): listening on http://127.0.0.1:{}  (fermion {}, ffmpeg {})".format(
        model, server.server_address[1], "found" if fermion else "NOT installed",
        "found" if find_ffmpeg() else "NOT found"))
    server.serve_forever()


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except KeyboardInterrupt:
        pass
