#!/usr/bin/python3
"""Memory of a real harlowmere answering lookups of one huge glossary term.

Writes a glossary.json inside every limit of the file (about 12.8 MiB) whose
one term holds 499,000 strings, starts the program without a display on a
free port with its own data folder, and asks for that term ten times in a
row, then eight times at once, reading the program's resident memory
(VmRSS, and the peak VmHWM) from /proc after each round. Also times a small
term's lookup as a control.

    bench/glossary/glossary_memory.py [path/to/harlowmere]

The program defaults to build/bin/harlowmere; pass another (an earlier
build) to compare. Prints one line per round and ends with the figures the
goal is about: the resident memory after the ten lookups (goal: under 500 MB).
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

TERMS = 499_000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory_mb(pid):
    figures = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0]) / 1024
    return figures


def write_glossary(path):
    # Each string is about 25 bytes: the file stays under 16 MiB and the
    # values under 500,000.
    with open(path, "w") as out:
        out.write('{"small": "A short definition.", "huge": [')
        out.write(",".join(f'"definition number {i:07d}"' for i in range(TERMS)))
        out.write("]}\n")
    return os.path.getsize(path)


def lookup(port, term):
    started = time.monotonic()
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/abbr/{term}", timeout=120) as res:
            status, body = res.status, res.read()
    except urllib.error.HTTPError as e:
        status, body = e.code, e.read()
    return status, len(body), time.monotonic() - started, body


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bin/harlowmere"
    with tempfile.TemporaryDirectory(prefix="harlowmere-glossary-bench-") as root:
        data = os.path.join(root, "data")
        os.makedirs(data)
        with open(os.path.join(data, "first-run-done"), "w") as marker:
            marker.write("1")
        size = write_glossary(os.path.join(data, "glossary.json"))
        # A file written within the last three seconds is read again at every
        # look until it settles; the lookups measured here are of a settled one.
        time.sleep(3.5)
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("HARLOWMERE_", "XDG_"))}
        env.pop("DISPLAY", None)
        env.update({"HOME": root, "HARLOWMERE_DATA_DIR": data, "HARLOWMERE_PORT": str(port)})
        proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        try:
            proc.stdout.readline()  # the services' start line
            print(f"glossary.json: {size / 2**20:.1f} MiB, one term of {TERMS:,} strings")
            print(f"started: {memory_mb(proc.pid)['VmRSS']:.0f} MB")
            status, length, seconds, body = lookup(port, "small")
            print(f"small term: {status}, {length} bytes, {seconds * 1000:.0f} ms "
                  f"(the first look reads the file); {memory_mb(proc.pid)['VmRSS']:.0f} MB")
            for i in range(10):
                status, length, seconds, body = lookup(port, "huge")
                print(f"lookup {i + 1}: {status}, {length:,} bytes, {seconds * 1000:.0f} ms, "
                      f"{memory_mb(proc.pid)['VmRSS']:.0f} MB")
            if status != 200:
                print(f"  answer: {json.loads(body).get('message')}")
            after_ten = memory_mb(proc.pid)
            results = []
            threads = [threading.Thread(target=lambda: results.append(lookup(port, "huge")))
                       for _ in range(8)]
            started = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            after_eight = memory_mb(proc.pid)
            print(f"8 at once: statuses {sorted(r[0] for r in results)}, "
                  f"{(time.monotonic() - started) * 1000:.0f} ms, {after_eight['VmRSS']:.0f} MB")
            status, length, seconds, body = lookup(port, "small")
            print(f"small term again: {status}, {seconds * 1000:.1f} ms")
            print(f"after 10 lookups: {after_ten['VmRSS']:.0f} MB (goal: under 500 MB); "
                  f"after 8 at once: {after_eight['VmRSS']:.0f} MB; "
                  f"peak: {after_eight['VmHWM']:.0f} MB")
        finally:
            proc.terminate()
            proc.wait(timeout=60)


if __name__ == "__main__":
    main()
