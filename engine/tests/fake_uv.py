#!/usr/bin/python3
"""Stands in for uv in the engines' install tests.

  uv venv [--clear | --allow-existing] --python V DIR
                                    a virtual environment of Debian's python3
                                    that sees its packages (numpy, websockets);
                                    as uv 0.11 does, a folder that holds
                                    anything is replaced only with --clear,
                                    and kept as it is with --allow-existing
  uv pip install [--compile-bytecode] --python PY -r R
                                    "installs" the fake model packages found in
                                    FAKE_UV_MODULES into PY's environment, and
                                    when R pins fermion-research, a `fermion`
                                    in PY's bin that runs fake_fermion.py from
                                    FAKE_UV_TOOLS

Every call is recorded, with the uv and model-cache variables it saw (those
that are set), as one JSON line in calls.jsonl inside UV_CACHE_DIR.
FAKE_UV_FAIL makes a call fail when one of its arguments contains that text;
it prints the lines of the JSON list FAKE_UV_FAIL_OUTPUT, or by default
"resolving..." and "error: fake failure for <text>".
"""

import json
import os
import shutil
import subprocess
import sys

SEEN = ("UV_PYTHON_INSTALL_DIR", "UV_CACHE_DIR", "UV_PYTHON_PREFERENCE", "HF_HOME", "FERMION_CACHE_DIR",
        "PYTHONUNBUFFERED")


def main(args):
    cache = os.environ.get("UV_CACHE_DIR")
    if cache:
        os.makedirs(cache, exist_ok=True)
        with open(os.path.join(cache, "calls.jsonl"), "a") as f:
            f.write(json.dumps({"argv": args, "env": {k: os.environ[k] for k in SEEN if k in os.environ}}) + "\n")
    fail = os.environ.get("FAKE_UV_FAIL")
    if fail and any(fail in a for a in args):
        lines = json.loads(os.environ.get("FAKE_UV_FAIL_OUTPUT") or "null")
        for line in lines or ["resolving...", "error: fake failure for " + fail]:
            print(line)
        return 3
    if args[:1] == ["venv"]:
        target = args[-1]
        if os.path.isdir(target) and os.listdir(target) and "--allow-existing" not in args:
            if "--clear" not in args:
                print("error: Failed to create virtual environment")
                print("  Caused by: A virtual environment already exists at `{}`. Use `--clear` to replace it"
                      .format(target))
                return 2
            shutil.rmtree(target)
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
            pinned = [line.strip() for line in f if line.strip()]
        count = len(pinned)
        if any(line.startswith("fermion-research==") for line in pinned):
            fermion = os.path.join(os.path.dirname(python), "fermion")
            with open(fermion, "w") as f:
                f.write('#!/bin/sh\nexec /usr/bin/python3 {} "$@"\n'.format(
                    os.path.join(os.environ["FAKE_UV_TOOLS"], "fake_fermion.py")))
            os.chmod(fermion, 0o755)
        print("Resolved {} packages\rInstalled {} packages".format(count, count))
        return 0
    print("fake uv: unknown command " + " ".join(args), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
