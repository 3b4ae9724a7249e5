"""Hanging like a stuck tool: ignores SIGTERM and sleeps beside a grandchild
that does the same, after writing both process ids to a JSON file."""

import json
import os
import signal
import subprocess
import sys
import time

STUBBORN = "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(60)\n"


def hang(pids_file):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    grandchild = subprocess.Popen([sys.executable, "-c", STUBBORN], stdout=subprocess.DEVNULL)
    time.sleep(0.2)  # the grandchild is ignoring SIGTERM by now
    with open(pids_file + ".part", "w") as f:
        json.dump({"tool": os.getpid(), "grandchild": grandchild.pid}, f)
    os.rename(pids_file + ".part", pids_file)
    time.sleep(60)
