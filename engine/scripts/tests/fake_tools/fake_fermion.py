"""Stands in for `fermion`. Appends its argv to $FAKE_FERMION_LOG (one JSON
list a line) and follows the JSON object in $FAKE_FERMION_SCRIPT:
  "hang": file      hang (see hang.py), writing the process ids to file
  "sleep": s        wait s seconds first
  "stderr": [...]   lines to print on standard error
  "exit": n         exit status (no answer unless 0)
  "stdout": text    printed instead of the answer
  "segments", "duration_seconds"   the answer (the duration defaults to the WAV's)
With --download-only it writes a file into $FERMION_CACHE_DIR/<model>."""

import json
import os
import sys
import time
import wave

from hang import hang

args = sys.argv[1:]
if os.environ.get("FAKE_FERMION_LOG"):
    with open(os.environ["FAKE_FERMION_LOG"], "a") as f:
        f.write(json.dumps(args) + "\n")
script = {}
if os.environ.get("FAKE_FERMION_SCRIPT") and os.path.exists(os.environ["FAKE_FERMION_SCRIPT"]):
    with open(os.environ["FAKE_FERMION_SCRIPT"]) as f:
        script = json.load(f)

if script.get("hang"):
    hang(script["hang"])
time.sleep(script.get("sleep", 0))
for line in script.get("stderr", []):
    print(line, file=sys.stderr)
if script.get("exit"):
    sys.exit(script["exit"])
if "--download-only" in args:
    folder = os.path.join(os.environ["FERMION_CACHE_DIR"], args[1])
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "weights.safetensors"), "wb") as f:
        f.write(b"fake weights")
    print("model ready in cache")
    sys.exit(0)
if "stdout" in script:
    sys.stdout.write(script["stdout"])
    sys.exit(0)
with wave.open(args[-1], "rb") as w:
    assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
    seconds = w.getnframes() / 16000.0
print(json.dumps({"duration_seconds": script.get("duration_seconds", seconds),
                  "segments": script.get("segments", [{"start": 0.0, "end": seconds, "text": "Hello there."}]),
                  "decode_seconds": 0.25}))
