"""Compares the C++ library search with the Python reference on a seeded
synthetic library: the same hits in the same order with the same scores, and
the same tool answers through the real harlowmere-mcp. Then one server
process answers across a sequence of edits to the folder (a file added,
changed in place with the same size and time, deleted, renamed, turned
unreadable or invalid and back), each answer equal to a fresh reader's.

Usage: test_search_differential.py --probe PATH --mcp PATH [--meetings N] [--seed S]
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import search_reference as ref  # noqa: E402
import synthetic_library  # noqa: E402

LIMITS = [1, 6, 100]


def probe_hits(probe, folder, query_list):
    lines = "".join("%d\t%s\n" % (limit, q) for q in query_list for limit in LIMITS)
    out = subprocess.run([probe, folder], input=lines.encode("utf-8"), capture_output=True, check=True)
    rows = [json.loads(line) for line in out.stdout.decode("utf-8").splitlines()]
    return {(q, limit): rows[i * len(LIMITS) + j] for i, q in enumerate(query_list) for j, limit in enumerate(LIMITS)}


def mcp_answers(mcp, folder, requests):
    lines = "".join(json.dumps(r) + "\n" for r in requests)
    out = subprocess.run([mcp, "--folder", folder], input=lines.encode("utf-8"), capture_output=True, check=True)
    replies = [json.loads(line) for line in out.stdout.decode("utf-8").splitlines()]
    return {r["id"]: r["result"]["content"][0]["text"] for r in replies}


class McpSession:
    """One harlowmere-mcp process, asked one request at a time."""

    def __init__(self, mcp, folder):
        self.process = subprocess.Popen([mcp, "--folder", folder], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        self.next_id = 0

    def call(self, tool, arguments):
        self.next_id += 1
        request = {"id": self.next_id, "method": "tools/call", "params": {"name": tool, "arguments": arguments}}
        self.process.stdin.write((json.dumps(request) + "\n").encode("utf-8"))
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("harlowmere-mcp ended")
        return json.loads(line)["result"]["content"][0]["text"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def rewrite_in_place(path, change):
    """Rewrites a file through the same inode with `change(content)`, which
    keeps the size, and puts its modification time back to the nanosecond."""
    st = os.stat(path)
    with open(path, "rb") as f:
        content = f.read()
    new = change(content)
    assert len(new) == len(content)
    with open(path, "r+b") as f:
        f.write(new)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    return content


def check_edits(mcp, seed):
    """Edits a folder between calls of one server; returns the differences."""
    failures = []
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory(prefix="harlowmere-edits-") as folder:
        synthetic_library.generate(folder, 30, seed)
        session = McpSession(mcp, folder)

        def check(step, words):
            library = ref.load_library(folder)
            if session.call("list_meetings", {"limit": 100}) != ref.list_text(library, 100):
                failures.append("after %s: list_meetings differs" % step)
            for q in [words, "budget roadmap", "café"]:
                if session.call("search_meetings", {"query": q, "limit": 6}) != ref.search_text(library, q, 6):
                    failures.append("after %s: search_meetings differs for %r" % (step, q))
            if library:
                got = session.call("get_transcript", {"id": library[0].id})
                if not got.startswith(library[0].title + " ("):
                    failures.append("after %s: get_transcript of the newest meeting differs" % step)

        def meeting_path(name):
            return os.path.join(folder, name)

        try:
            check("the first call", "budget")
            with open(meeting_path("added.json"), "w", encoding="utf-8") as f:
                doc = synthetic_library.meeting(rng, 99, 1_800_000_000_000)
                doc["entries"].append({"name": "Ann", "text": "quixotic plans"})
                json.dump(doc, f)
            check("adding a file", "quixotic")

            target = meeting_path("added.json")
            original = rewrite_in_place(target, lambda c: c.replace(b"quixotic", b"zeppelin"))
            check("a change in place with the same size and time", "zeppelin quixotic")

            rewrite_in_place(target, lambda c: c[:-1] + b" ")  # the closing brace gone
            check("the file turning invalid", "zeppelin")
            rewrite_in_place(target, lambda c: original)
            check("the file turning valid again", "quixotic")

            os.rename(target, meeting_path("2024/renamed.json"))
            check("a rename into a subfolder", "quixotic")

            names = sorted(n for n in os.listdir(folder) if n.startswith("meeting-"))
            os.remove(meeting_path(names[0]))
            check("deleting a file", "budget")

            # Made unreadable: by its mode (which root reads all the same),
            # then by a link to nothing in its place.
            victim = meeting_path(names[1])
            os.chmod(victim, 0)
            check("a file losing its read permission", "budget")
            os.chmod(victim, 0o644)
            saved = victim + ".saved"
            os.rename(victim, saved)
            os.symlink(os.path.join(folder, "missing-target.json"), victim)
            check("a file replaced by a broken link", "budget")
            os.remove(victim)
            os.symlink(saved, victim)
            check("the link pointing at the file again", "budget")

            # Replaced by another file under the same name (a new inode).
            shutil.copyfile(meeting_path(names[2]), victim + ".new")
            os.replace(victim + ".new", meeting_path(names[3]))
            check("a file replaced by another", "budget")
        finally:
            session.close()
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--mcp", required=True)
    parser.add_argument("--meetings", type=int, default=120)
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--queries", type=int, default=80)
    args = parser.parse_args()

    failures = []
    with tempfile.TemporaryDirectory(prefix="harlowmere-diff-") as folder:
        synthetic_library.generate(folder, args.meetings, args.seed)
        library = ref.load_library(folder)
        if len(library) != args.meetings:
            failures.append("the reference loaded %d meetings, expected %d" % (len(library), args.meetings))
        query_list = synthetic_library.queries(args.seed, args.queries)

        got = probe_hits(args.probe, folder, query_list)
        ps = ref.passages(library)
        compared = 0
        for q in query_list:
            ranking = ref.search(library, q, max(LIMITS), ps)
            for limit in LIMITS:
                expected = [[library[mi].id, first, score] for mi, first, score, _ in ranking[:limit]]
                actual = [[mid, first, float(score)] for mid, first, score in got[(q, limit)]]
                compared += len(expected)
                if actual != expected:
                    failures.append("query %r limit %d:\n  C++:    %s\n  Python: %s" % (q, limit, actual[:5], expected[:5]))

        requests = [{"id": 0, "method": "tools/call", "params": {"name": "list_meetings", "arguments": {"limit": 100}}}]
        for i, q in enumerate(query_list):
            requests.append({"id": i + 1, "method": "tools/call",
                             "params": {"name": "search_meetings", "arguments": {"query": q, "limit": 6}}})
        answers = mcp_answers(args.mcp, folder, requests)
        if answers[0] != ref.list_text(library, 100):
            failures.append("list_meetings differs")
        for i, q in enumerate(query_list):
            if answers[i + 1] != ref.search_text(library, q, 6, ps):
                failures.append("search_meetings text differs for %r" % q)

    failures += check_edits(args.mcp, args.seed)

    for f in failures:
        print(f)
    print("%d meetings, %d queries, %d ranked hits compared, %d differences"
          % (args.meetings, len(query_list), compared, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
