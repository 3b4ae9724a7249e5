"""Times the Python reference search and SQLite FTS5 on a library folder,
for the same queries as the C++ benchmark. Prints one JSON object.

Usage: reference_timing.py FOLDER CALLS QUERY...
Each reference call reloads the library, as the server does per tool call.
"""

import json
import os
import sqlite3
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "mcp"))
import search_reference as ref  # noqa: E402


def main():
    folder, calls, queries = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    times = []
    for i in range(calls):
        q = queries[i % len(queries)]
        start = time.perf_counter()
        library = ref.load_library(folder)
        ref.search_text(library, q, 6)
        times.append(time.perf_counter() - start)

    start = time.perf_counter()
    library = ref.load_library(folder)
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE p USING fts5(body)")
    rows = [(text,) for text, _, _, _ in ref.passages(library)]
    db.executemany("INSERT INTO p(body) VALUES (?)", rows)
    db.commit()
    build = time.perf_counter() - start
    fts = []
    for i in range(max(calls, 20)):
        words = [w for w in ref.tokenize(queries[i % len(queries)])]
        if not words:
            continue
        match = " OR ".join('"%s"' % w.replace('"', '""') for w in words)
        start = time.perf_counter()
        db.execute("SELECT rowid FROM p WHERE p MATCH ? ORDER BY bm25(p) LIMIT 6", (match,)).fetchall()
        fts.append(time.perf_counter() - start)
    print(json.dumps({
        "reference_median_s": statistics.median(times),
        "fts5_build_s": build,
        "fts5_query_median_s": statistics.median(fts) if fts else 0.0,
    }))


if __name__ == "__main__":
    main()
