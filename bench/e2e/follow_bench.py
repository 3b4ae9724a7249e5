"""A followed session end to end, timed: the overlay of the real harlowmere
(GTK shell) follows a relay room while a phone (headless Chromium) follows the
same room, and a recording page publishes one bubble every GAP_MS. Prints the
delays of each bubble (published to the overlay, published to the phone, the
overlay to the phone: p50 and p99) and the CPU and RSS of harlowmere itself
and of its web processes over the run. Run it through bench/e2e/run."""

import os
import pathlib
import statistics
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from bench_support import Run, descendants, proc_stat  # noqa: E402
from e2e_live import CAPTION_RECORDER, FollowSession, captions_seen  # noqa: E402
from e2e_support import OVERLAY_TITLE, wait_for, xtools  # noqa: E402


def stat(pid):
    """(command name, parent pid, CPU seconds so far, RSS in MB, anonymous
    RSS in MB: the process's own memory, without mapped libraries) or None."""
    own = proc_stat(pid)
    try:
        with open(f"/proc/{pid}/status") as f:
            kb = {line.split(":")[0]: int(line.split()[1]) for line in f
                  if line.startswith(("VmRSS:", "RssAnon:"))}
    except OSError:
        return None
    if own is None:
        return None
    return (*own, kb.get("VmRSS", 0) / 1024, kb.get("RssAnon", 0) / 1024)


class Sampler:
    """Every second: RSS of harlowmere and of its web processes; CPU time at
    the start and the end."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self.stopping = threading.Event()
        self.first = self._read()
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _read(self):
        own = stat(self.pid)
        web = [s for s in (stat(p) for p in descendants(self.pid))
               if s and s[0].startswith("WebKit")]
        return {"cpu": own[2], "rss": own[3], "anon": own[4], "web_cpu": sum(s[2] for s in web),
                "web_rss": sum(s[3] for s in web), "web": len(web)}

    def _run(self):
        while not self.stopping.wait(1.0):
            self.samples.append(self._read())

    def stop(self):
        self.stopping.set()
        self.thread.join()
        last = self._read()
        wall = time.monotonic() - self.started
        return {
            "seconds": round(wall, 1),
            "harlowmere_cpu_percent": round(100 * (last["cpu"] - self.first["cpu"]) / wall, 1),
            "harlowmere_rss_mb_peak": round(max(s["rss"] for s in self.samples), 1),
            "harlowmere_rss_mb_end": round(last["rss"], 1),
            "harlowmere_anon_rss_mb_peak": round(max(s["anon"] for s in self.samples), 1),
            "web_processes": last["web"],
            "web_cpu_percent": round(100 * (last["web_cpu"] - self.first["web_cpu"]) / wall, 1),
            "web_rss_mb_peak": round(max(s["web_rss"] for s in self.samples), 1),
        }


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p / 100 * len(ordered)) - 1))]


def summary(values):
    return {"p50": percentile(values, 50), "p99": percentile(values, 99),
            "max": max(values), "mean": round(statistics.mean(values), 1)}


def main(seconds, gap_ms):
    run = Run("hm-e2e-bench-", {"HARLOWMERE_OPEN": "subtitles"})
    app, pages, artefacts = run.app, run.pages, run.artefacts
    session = None
    try:
        wait_for(lambda: xtools.find_window(OVERLAY_TITLE, visible_only=True), what="the overlay")
        wait_for(lambda: pages.text("overlay", "#statusText") == "Ready to follow Harlowmere",
                 what="the overlay's page")
        session = FollowSession(app.port, f"e2e-bench-{os.getpid()}", "2468", artefacts.folder)
        pages.run("overlay", CAPTION_RECORDER)
        pages.click("overlay", "#startBtn")
        wait_for(lambda: pages.text("overlay", "#statusText").startswith("Following"),
                 what="the overlay to follow")
        sampler = Sampler(app.process.pid)
        count = max(1, int(seconds * 1000 / gap_ms))
        bubbles = session.publish(count, gap_ms, timeout=seconds + 120)
        usage = sampler.stop()
        seen = {f["text"]: f["at"] for f in captions_seen(pages)["finals"]}
    finally:
        if session:
            session.close()
        code = app.stop()
    missing = [b["text"] for b in bubbles if b["text"] not in seen or b["phoneAt"] is None]
    shown = [b for b in bubbles if b["text"] not in missing]
    result = {
        "bubbles": len(bubbles), "gap_ms": gap_ms, "missing": missing,
        "published_to_overlay_ms": summary([seen[b["text"]] - b["sentAt"] for b in shown]),
        "published_to_phone_ms": summary([b["phoneAt"] - b["sentAt"] for b in shown]),
        "overlay_to_phone_ms": summary([b["phoneAt"] - seen[b["text"]] for b in shown]),
        **usage, "exit": code,
    }
    return run.report(result, not missing and code == 0)


if __name__ == "__main__":
    sys.exit(main(float(sys.argv[1]) if len(sys.argv) > 1 else 300,
                  int(sys.argv[2]) if len(sys.argv) > 2 else 2000))
