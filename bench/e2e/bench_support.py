"""What the end-to-end benchmarks share: the real harlowmere started on the
private desktop of tests/e2e with a fresh data folder and its automation
socket, the processes it started, and the closing report."""

import json
import os
import pathlib
import shutil
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from e2e_support import Artefacts, Pages, Program  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def proc_stat(pid):
    """(command name, parent pid, CPU seconds so far) or None once the process
    is gone (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            head, rest = f.read().rsplit(")", 1)
    except OSError:
        return None
    fields = rest.split()
    if fields[0] == "Z":
        return None
    return head.split("(", 1)[1], int(fields[1]), (int(fields[11]) + int(fields[12])) / TICKS


def descendants(pid):
    """Every process below `pid`, children first."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            s = proc_stat(int(entry))
            if s:
                parents[int(entry)] = s[1]
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        children = [p for p, pp in parents.items() if pp == parent]
        found += children
        frontier += children
    return found


class Run:
    """A benchmark's harlowmere: a work folder named after `prefix`, a data
    folder whose first run is done (and that `prepare`, given it, fills
    further), and the program started with its automation socket (`pages`
    reads and drives its windows) and `env`."""

    def __init__(self, prefix, env=None, prepare=None):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
        self.artefacts = Artefacts(self.work / "out")
        data = self.work / "app" / "data"
        data.mkdir(parents=True)
        (data / "first-run-done").write_text("1")
        if prepare:
            prepare(data)
        socket_path = self.work / "automation.sock"
        self.app = Program(self.work / "app", self.artefacts,
                           {"HARLOWMERE_AUTOMATION_SOCKET": str(socket_path), **(env or {})})
        self.pages = Pages(str(socket_path))

    def report(self, result, ok):
        """Prints `result` as JSON and gives the exit code; the work folder is
        removed when `ok`, else kept and the program's log named."""
        if ok:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            result["log"] = str(self.artefacts.folder / "harlowmere.log")
        print(json.dumps(result, indent=1))
        return 0 if ok else 1
