"""Whole-file transcription with speakers by VibeVoice-ASR through mlx-audio.

    python vibevoice_server.py [--port 8769] [--model NAME] [--warm]

(the copy joined by join_scripts.py, as the build embeds it: this source
holds "# @shared" lines that the join replaces)

    POST   /jobs?name=talk.m4a&hotwords=...   body: the audio file   -> 202 {"id": ...}
    GET    /jobs/<id>                         status, stage, progress, result | error
    GET    /jobs/<id>/partial                 always 404 "Not ready": there is no partial result
    DELETE /jobs/<id>  or  POST /jobs/<id>/cancel                      -> 200 {"ok": true}
    GET    /health                            {"ok", "service", "model", "loaded", "busy", "ffmpeg"}

Each file is decoded to 24 kHz mono (ffmpeg, else afconvert, else mlx-audio's
own reader) and transcribed in one pass of the model, or in equal pieces when it
is longer than MAX_SECONDS; the model writes the words, their times and its own
speaker numbers. One worker thread alone touches the model; the model loads
with the first file and is let go after IDLE_SECONDS without one. Finished
jobs are forgotten an hour after they were made. With --warm the model is
loaded (downloaded the first time) and the script stops.

Web pages may only use this port when their origin is in ALLOWED_ORIGINS;
requests without an Origin are served.
"""

import gc
import json
import math
import os
import queue
import re
import sys
import threading
import time
import wave

import numpy as np

MODEL = "mlx-community/VibeVoice-ASR-4bit"
PORT = 8769
SR = 24000
MAX_SECONDS = 59 * 60
PIECE_SECONDS = 55 * 60
IDLE_SECONDS = 600
IDLE_CHECK_SECONDS = 30
MAX_HOTWORDS = 200
CONTEXT_TOKENS = 65536
PROGRESS_TOKENS = 64
END_TIME = re.compile(r'"End(?: time)?"\s*:\s*(-?[0-9]+(?:\.[0-9]+)?)\s*,')
SEGMENT = re.compile(r"\{[^{}]*\}")
UNREADABLE = "VibeVoice gave an answer this service could not read."
USAGE = "usage: vibevoice_server.py [--port PORT] [--model NAME] [--warm]"

# @shared origins.py

# @shared routes.py

# @shared jobs.py

# @shared job_work.py

# @shared tool_jobs.py

# --- adapters to mlx-audio and MLX, imported only when a file needs them ---------------


def load_model(name):
    from mlx_audio.stt import load

    return load(name)


def clear_mlx_cache():
    import mlx.core as mx

    mx.clear_cache()


def merged_hotwords(hotwords):
    from mlx_audio.stt.utils import merge_hotwords

    return merge_hotwords(None, hotwords)


def greedy_settings():
    """(sampler, logits processors) that always take the likeliest token."""
    from mlx_audio.lm.sample_utils import make_logits_processors, make_sampler

    return (make_sampler(temp=0.0, top_p=1.0, min_p=0.0, min_tokens_to_keep=1, top_k=0),
            make_logits_processors(repetition_penalty=1.0, repetition_context_size=100))


def read_with_mlx_audio(path):
    """Float samples of any file mlx-audio can read, at SR, one channel."""
    from mlx_audio.audio_io import read

    samples, _ = read(path, dtype="float32", sample_rate=SR, nchannels=1)
    return np.asarray(samples, dtype=np.float32).reshape(-1)


# --- VibeVoice ---------------------------------------------------------------------------


class ModelHolder:
    """The model, loaded when a file needs it; used by the worker thread only."""

    def __init__(self, name):
        self.name = name
        self.model = None
        self.last_used = time.monotonic()

    @property
    def loaded(self):
        return self.model is not None

    def get(self):
        if self.model is None:
            began = time.monotonic()
            self.model = load_model(self.name)
            log("model loaded in {:.1f}s".format(time.monotonic() - began))
        self.touch()
        return self.model

    def touch(self):
        self.last_used = time.monotonic()

    def release_if_idle(self):
        if self.model is not None and time.monotonic() - self.last_used > IDLE_SECONDS:
            self.model = None
            gc.collect()
            clear_mlx_cache()
            log("model let go after a quiet spell (it loads again with the next file)")


def pieces(total):
    """[(start, end)] in seconds: the whole recording when the model takes it at
    once, else the fewest equal pieces of at most PIECE_SECONDS."""
    if total <= MAX_SECONDS:
        return [(0.0, total)]
    n = math.ceil(total / PIECE_SECONDS)
    return [(i * total / n, min(total, (i + 1) * total / n)) for i in range(n)]


def token_limit(seconds, prompt_length):
    """Room for about 25 tokens a second, within what the model's window leaves
    after the prompt."""
    return max(2048, min(max(8192, math.floor(seconds * 25)), CONTEXT_TOKENS - prompt_length))


def first_present(item, keys):
    for key in keys:
        if key in item and item[key] is not None:
            return item[key]
    return None


def parse_answer(text):
    """Segments {text, start, end, speaker} from the model's answer: a JSON list
    of objects, or when that cannot be read (an answer cut short) every
    complete object in it."""
    at = text.find("[")
    body = text[at:] if at >= 0 else text
    items = None
    if "]" in body:
        try:
            items = json.loads(body[:body.rfind("]") + 1])
        except ValueError:
            items = None
    if not isinstance(items, list):
        items = []
        for match in SEGMENT.finditer(body):
            try:
                items.append(json.loads(match.group(0)))
            except ValueError:
                pass
    segments = []
    for item in items:
        if not isinstance(item, dict):
            continue
        content = first_present(item, ("Content", "text"))
        content = "" if content is None else str(content).strip()
        if not content:
            continue
        start = as_number(first_present(item, ("Start", "Start time")))
        end = as_number(first_present(item, ("End", "End time")))
        if start is None or end is None:
            start = end = 0.0
        segments.append({"text": content, "start": start, "end": max(start, end),
                         "speaker": first_present(item, ("Speaker", "Speaker ID", "speaker_id"))})
    return segments


def make_result(duration, parts):
    """The result from [(piece start, segments)]: speakers numbered from "1" in
    order of first appearance, each piece's own labels counted apart (the model
    numbers speakers afresh in every piece)."""
    numbers = {}
    lines = []
    for index, (offset, segments) in enumerate(parts):
        for segment in segments:
            key = (index, json.dumps(segment["speaker"], sort_keys=True))
            speaker = numbers.setdefault(key, str(len(numbers) + 1))
            for text, start, end in segment_lines(segment["text"], segment["start"], segment["end"]):
                lines.append({"speaker": speaker, "text": text,
                              "start": round(offset + start, 2), "end": round(offset + end, 2)})
    speakers = sorted({line["speaker"] for line in lines}, key=int)
    return {"duration": round(duration, 2), "lines": lines, "speakers": speakers}


def transcribe_piece(holder, samples, hotwords, progress, cancelled):
    """The segments of one piece (times from its start), or None when
    cancelled() turned true while the model wrote. progress(fraction) follows
    the end times in the answer so far."""
    model = holder.get()
    tokens = []
    try:
        audio = model._preprocess_audio(samples, sampling_rate=SR)
        seconds = audio.shape[1] / SR
        features = model.encode_speech(audio)
        prompt_ids, mask = model._build_prompt_tokens(features, seconds, merged_hotwords(hotwords))
        limit = token_limit(seconds, prompt_ids.shape[-1])
        sampler, processors = greedy_settings()
        for token, _ in model.stream_generate(prompt_ids, speech_features=features, acoustic_input_mask=mask,
                                              max_tokens=limit, sampler=sampler, logits_processors=processors):
            tokens.append(token)
            if cancelled():
                break
            if len(tokens) % PROGRESS_TOKENS == 0:
                ends = END_TIME.findall(model.tokenizer.decode(tokens, skip_special_tokens=True))
                if ends:
                    progress(min(1.0, float(ends[-1]) / max(seconds, 1.0)))
    finally:
        clear_mlx_cache()
        holder.touch()
    if cancelled():
        return None
    text = model.tokenizer.decode(tokens, skip_special_tokens=True)
    segments = parse_answer(text)
    if not segments and text.strip():
        raise JobError(UNREADABLE)
    return segments


def write_wav(path, samples):
    """Float samples as a one-channel 16-bit WAVE file at SR."""
    data = (np.clip(samples, -1.0, 1.0) * 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(data.tobytes())


def read_wav(path):
    with wave.open(path, "rb") as w:
        data = w.readframes(w.getnframes())
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0


def decode(job, wav):
    reason = convert_audio(job, wav, SR, afconvert_reason="this computer cannot read this format")
    if reason is None:
        return
    try:
        write_wav(wav, read_with_mlx_audio(job.path))
    except Exception:
        raise JobError(READ_FAILED.format(reason))


def transcribe_job(job, holder):
    check(job)
    job.status, job.stage = "working", "Reading the audio"
    wav = os.path.join(job.dir, "audio.wav")
    decode(job, wav)
    os.remove(job.path)
    samples = read_wav(wav)
    os.remove(wav)
    total = len(samples) / SR
    if total < 0.3:
        raise JobError("The file has no sound in it.")
    spans = pieces(total)
    parts = []
    for i, (start, end) in enumerate(spans):
        check(job)
        label = "Transcribing" if len(spans) == 1 else "Transcribing part {} of {}".format(i + 1, len(spans))
        if holder.loaded:
            job.stage = label
        else:
            job.stage = "Loading VibeVoice (about 9 GB of memory), then {}".format(label.lower())

        def progress(fraction, label=label, base=start / total, share=(end - start) / total):
            job.stage = label
            raise_progress(job, base + share * fraction)

        segments = transcribe_piece(holder, samples[int(round(start * SR)):int(round(end * SR))], job.hotwords,
                                    progress, lambda: job.cancelled)
        if segments is None:
            raise Cancelled()
        parts.append((start, segments))
    check(job)
    job.result = make_result(total, parts)
    job.stage = "Done"
    job.status = "done"
    log("file job {} done: {:.0f}s of audio, {} lines, {} speakers".format(
        job.id, total, len(job.result["lines"]), len(job.result["speakers"])))


def main(argv):
    port, model, warm_only = parse_command_line(argv, PORT, MODEL, USAGE)
    holder = ModelHolder(model)
    if warm_only:
        try:
            holder.get()
        except Exception as e:
            sys.exit("Error: {}".format(str(e) or type(e).__name__))
        print("speech model ready", flush=True)
        return
    table = JobTable()

    def health():
        return {"ok": True, "service": "vibevoice", "model": model, "loaded": holder.loaded,
                "busy": table.busy(), "ffmpeg": find_ffmpeg() is not None}

    def worker():
        while True:
            try:
                job = table.queue.get(timeout=IDLE_CHECK_SECONDS)
            except queue.Empty:
                holder.release_if_idle()
                continue
            run_job(job, lambda job: transcribe_job(job, holder))

    server = serve(port, make_handler(table, health, "vibevoice-job-", MAX_HOTWORDS))
    threading.Thread(target=worker, name="jobs", daemon=True).start()
    log("VibeVoice ({}): listening on http://127.0.0.1:{}".format(model, server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except KeyboardInterrupt:
        pass
