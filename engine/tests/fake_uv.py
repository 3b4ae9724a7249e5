#!/usr/bin/python3
"""Stands in for uv in the speech engine's install tests.

  uv venv --python V DIR            a virtual environment of Debian's python3
                                    that sees its packages (numpy, websockets)
  uv pip install --python PY -r R   "installs" the fake model packages found in
                                    FAKE_UV_MODULES into PY's environment

Every call is recorded, with the uv variables it saw, as one JSON line in
calls.jsonl inside UV_CACHE_DIR. FAKE_UV_FAIL makes a call fail when one of
its arguments contains that text.
"""

import json
import os
import subprocess
import sys

SEEN = ("UV_PYTHON_INSTALL_DIR", "UV_CACHE_DIR", "UV_PYTHON_PREFERENCE", "HF_HOME", "PYTHONUNBUFFERED")


def main(args):
    cache = os.environ.get("UV_CACHE_DIR")
    if cache:
        os.makedirs(cache, exist_ok=True)
        with open(os.path.join(cache, "calls.jsonl"), "a") as f:
            f.write(json.dumps({"argv": args, "env": {k: os.environ.get(k) for k in SEEN}}) + "\n")
    fail = os.environ.get("FAKE_UV_FAIL")
    if fail and any(fail in a for a in args):
        print("resolving...")
        print("error: fake failure for " + fail)
        return 3
    if args[:1] == ["venv"]:
        target = args[-1]
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", target],
                       check=True)
        print("Creating virtual environment at: " + target)
        return 0
    if args[:2] == ["pip", "install"]:
        python = args[args.index("--python") + 1]
        pins = args[args.index("-r") + 1]
        site = subprocess.run([python, "-c", "import site; print(site.getsitepackages()[0])"],
                              check=True, capture_output=True, text=True).stdout.strip()
        os.makedirs(site, exist_ok=True)
        with open(os.path.join(site, "fake_models.pth"), "w") as f:
            f.write(os.environ["FAKE_UV_MODULES"] + "\n")
        with open(pins) as f:
            count = sum(1 for line in f if line.strip())
        print("Resolved {} packages\rInstalled {} packages".format(count, count))
        return 0
    print("fake uv: unknown command " + " ".join(args), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
