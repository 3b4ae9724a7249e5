"""An independent, plain-Python model of the meeting library and its search.

Written from the description of the file format and the ranking, not from
the C++ code, so that the two can be compared on the same folders. Standard
library only; run under /usr/bin/python3.
"""

import json
import math
import os
import stat
import unicodedata

MAX_FILE_BYTES = 62914560
STOP_WORDS = set(
    "a an and are as at be but by can could did do does for from had has have how i if in "
    "into is it its me my of on or our said say she so than that the their them then there "
    "these they this to us was we were what when where which who whom why will with would "
    "you your about all any been being both each few more most other some such only own same "
    "too very just also tell told".split(" ")
)
# The Unicode White_Space property, spelled out: str.isspace() is wider.
WHITE_SPACE = set(
    [chr(c) for c in range(0x09, 0x0E)]
    + [" ", "\u0085", "\u00a0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)
K1 = 1.5
B = 0.75
INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1


class Meeting:
    def __init__(self, mid, title, people, summary, bubbles, start_ms):
        self.id = mid
        self.title = title
        self.people = people
        self.summary = summary
        self.bubbles = bubbles  # list of (name, text)
        self.start_ms = start_ms


def _text(raw):
    return raw.decode("utf-8", errors="replace")


def _listing(folder):
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    out = []
    for name in names:
        if name.startswith(b"."):
            continue
        out.append((name, os.path.isdir(os.path.join(folder, name))))
    return out


def _candidate(name):
    lower = name.lower()
    return len(lower) > 4 and lower.endswith(b".json")


def meeting_files(folder):
    """(path components as bytes, id text) pairs in path order."""
    root = os.fsencode(folder)
    found = []
    subfolders = []
    for name, is_dir in _listing(root):
        if is_dir:
            subfolders.append(name)
        elif _candidate(name):
            found.append((name,))
    for sub in subfolders:
        for name, is_dir in _listing(os.path.join(root, sub)):
            if not is_dir and _candidate(name):
                found.append((sub, name))
    found.sort()
    return [(os.path.join(root, *parts), "/".join(_text(p) for p in parts)) for parts in found]


def collapse(text):
    pieces, word = [], []
    for ch in text:
        if ch in WHITE_SPACE:
            if word:
                pieces.append("".join(word))
                word = []
        else:
            word.append(ch)
    if word:
        pieces.append("".join(word))
    return " ".join(pieces)


def _reject_constant(name):
    raise ValueError(name)


def parse_meeting(content, mid, file_name, mtime_ms):
    try:
        text = content.decode("utf-8")
        doc = json.loads(text, parse_constant=_reject_constant)
    except ValueError:
        return None
    if not isinstance(doc, dict) or doc.get("format") != "harlow-transcript":
        return None
    entries = doc.get("entries")
    if not isinstance(entries, list):
        return None
    bubbles = []
    for element in entries:
        if not isinstance(element, dict) or not isinstance(element.get("text"), str):
            continue
        words = collapse(element["text"])
        if not words:
            continue
        name = element.get("name")
        if not (isinstance(name, str) and name):
            speaker = element.get("speaker")
            name = "Voice " + (speaker if isinstance(speaker, str) else "?")
        bubbles.append((name, words))
    if not bubbles:
        return None
    people = []
    roster = doc.get("roster")
    if isinstance(roster, list):
        people = [p for p in roster if isinstance(p, str)]
    for name, _ in bubbles:
        if name not in people and not name.startswith("Voice "):
            people.append(name)
    start = doc.get("timelineStart")
    if isinstance(start, int) and not isinstance(start, bool) and INT64_MIN <= start <= INT64_MAX:
        start_ms = start
    else:
        start_ms = mtime_ms
    title = doc.get("name")
    if not (isinstance(title, str) and title):
        stem = file_name.rsplit(".", 1)[0] if "." in file_name[1:] else file_name
        title = stem or mid
    summary = ""
    if isinstance(doc.get("summary"), dict) and isinstance(doc["summary"].get("text"), str):
        summary = doc["summary"]["text"]
    return Meeting(mid, title, people, summary, bubbles, start_ms)


def load_meeting(path, mid):
    try:
        st = os.stat(path)
    except OSError:
        return None
    if not stat.S_ISREG(st.st_mode) or st.st_size > MAX_FILE_BYTES:
        return None
    try:
        with open(path, "rb") as f:
            content = f.read(MAX_FILE_BYTES + 1)
    except OSError:
        return None
    if len(content) > MAX_FILE_BYTES:
        return None
    mtime_ms = st.st_mtime_ns // 1_000_000 if st.st_mtime_ns >= 0 else 0
    return parse_meeting(content, mid, mid.rsplit("/", 1)[-1], mtime_ms)


def load_library(folder):
    meetings = []
    for path, mid in meeting_files(folder):
        m = load_meeting(path, mid)
        if m is not None:
            meetings.append(m)
    meetings.sort(key=lambda m: m.id.encode("utf-8"))
    meetings.sort(key=lambda m: -m.start_ms)
    return meetings


def format_date(ms):
    days = ms // 86_400_000
    z = days + 719_468
    era = z // 146_097
    doe = z - era * 146_097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    day = doy - (153 * mp + 2) // 5 + 1
    month = mp + 3 if mp < 10 else mp - 9
    year = yoe + era * 400 + (1 if month <= 2 else 0)
    return "%04d-%02d-%02d" % (year, month, day)


def _word_char(ch):
    return unicodedata.category(ch)[0] in "LN"


def tokenize(text):
    lower = text.lower()
    tokens = []
    i, n = 0, len(lower)
    while i < n:
        if not _word_char(lower[i]):
            i += 1
            continue
        j = i + 1
        while j < n and (_word_char(lower[j]) or lower[j] in "'\u2019-"):
            j += 1
        word = lower[i:j].rstrip("-'\u2019")
        i = j
        if len(word.encode("utf-8")) > 1 and word.endswith("'s"):
            word = word[:-2]
        elif len(word.encode("utf-8")) >= 4 and word.endswith("\u2019s"):
            word = word[:-2]
        if len(word) < 2 or word in STOP_WORDS:
            continue
        if len(word) > 3 and word.endswith("s") and not word.endswith("ss"):
            word = word[:-1]
        tokens.append(word)
    return tokens


def passages(meetings):
    """(text, tokens, meeting index, first bubble) in search order."""
    out = []
    for mi, m in enumerate(meetings):
        groups, current, size = [], [], 0
        for bi, (name, text) in enumerate(m.bubbles):
            length = len(text.encode("utf-8"))
            if len(current) == 8 or size + length > 1600:
                if current:
                    groups.append(current)
                current, size = [], 0
            current.append(bi)
            size += length
        if current:
            groups.append(current)
        for group in groups:
            text = "\n".join("[%s] %s" % m.bubbles[b] for b in group)
            out.append((text, tokenize(m.title + " " + text), mi, group[0]))
        if m.summary:
            out.append(("[Summary] " + m.summary, tokenize(m.title + " " + m.summary), mi, -1))
    return out


def search(meetings, query, limit, ps=None):
    """[(meeting index, first bubble, score, text)], best first. `ps` may
    hold passages(meetings) computed before, to share it between queries."""
    terms = sorted(set(tokenize(query)))
    if not terms:
        return []
    if ps is None:
        ps = passages(meetings)
    if not ps:
        return []
    n = len(ps)
    avgdl = sum(len(p[1]) for p in ps) / n
    wanted = set(terms)
    counts = []
    for p in ps:
        c = {}
        for token in p[1]:
            if token in wanted:
                c[token] = c.get(token, 0) + 1
        counts.append(c)
    df = {t: sum(1 for c in counts if t in c) for t in terms}
    idf = {t: math.log((n - df[t] + 0.5) / (df[t] + 0.5) + 1) for t in terms}
    hits = []
    for (text, tokens, mi, first), c in zip(ps, counts):
        dl = len(tokens)
        total = 0.0
        matched = 0
        for t in terms:
            tf = c.get(t, 0)
            if tf == 0:
                continue
            total += idf[t] * tf * (K1 + 1) / (tf + K1 * (1 - B + B * dl / avgdl))
            matched += 1
        if total > 0:
            hits.append((mi, first, total * (0.5 * matched / len(terms) + 0.5), text))
    hits.sort(key=lambda h: -h[2])
    return hits[:limit]


def search_text(meetings, query, limit, ps=None):
    """What the search tool answers for a query with at least one word."""
    hits = search(meetings, query, limit, ps)
    if not hits:
        return "None of the saved meetings mention those words."
    blocks = []
    for mi, _, _, text in hits:
        m = meetings[mi]
        blocks.append("== %s (%s) id: %s\n%s" % (m.title, format_date(m.start_ms), m.id, text))
    return "\n\n".join(blocks)


def list_text(meetings, limit):
    if not meetings:
        return "There are no saved transcripts in this folder."
    return "\n".join(
        "%s | %s | %s | %s | %d bubbles"
        % (m.id, m.title, format_date(m.start_ms), ", ".join(m.people) if m.people else "no names", len(m.bubbles))
        for m in meetings[:limit]
    )
