"""Times SQLite FTS5 (and, when asked, the Python reference search) on a
library folder, for the same queries as the C++ benchmark. Prints one JSON
object.

Usage: reference_timing.py FOLDER REFERENCE_CALLS FTS_CALLS QUERY...
FTS5 indexes the same passages the library searches (the meeting's title
and the passage's text), built once and then queried warm: one query of
the query's tokens joined by OR, ranked by bm25(), the best six. Each
Python reference call reloads the library, as the server once did per tool
call; 0 calls skips it.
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
    folder, calls, fts_calls, queries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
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
    rows = [(library[mi].title + "\n" + text,) for text, _, mi, _ in ref.passages(library)]
    db.executemany("INSERT INTO p(body) VALUES (?)", rows)
    db.commit()
    build = time.perf_counter() - start
    statements = []
    for q in queries:
        words = ref.tokenize(q)
        if words:
            statements.append(" OR ".join('"%s"' % w.replace('"', '""') for w in words))
    fts = []
    for i in range(fts_calls + len(statements)):
        match = statements[i % len(statements)]
        start = time.perf_counter()
        db.execute("SELECT rowid FROM p WHERE p MATCH ? ORDER BY bm25(p) LIMIT 6", (match,)).fetchall()
        if i >= len(statements):  # the first round only warms the index
            fts.append(time.perf_counter() - start)
    print(json.dumps({
        "reference_median_s": statistics.median(times) if times else 0.0,
        "fts5_build_s": build,
        "fts5_query_median_s": statistics.median(fts) if fts else 0.0,
        "fts5_query_p95_s": sorted(fts)[int(0.95 * (len(fts) - 1))] if fts else 0.0,
    }))


if __name__ == "__main__":
    main()
