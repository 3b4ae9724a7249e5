"""Compares the C++ library search with the Python reference on a seeded
synthetic library: the same hits in the same order with the same scores, and
the same tool answers through the real harlowmere-mcp.

Usage: test_search_differential.py --probe PATH --mcp PATH [--meetings N] [--seed S]
"""

import argparse
import json
import os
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

    for f in failures:
        print(f)
    print("%d meetings, %d queries, %d ranked hits compared, %d differences"
          % (args.meetings, len(query_list), compared, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
