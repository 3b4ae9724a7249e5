"""A seeded generator of synthetic meeting libraries for tests and benchmarks.

Meetings have speakers, bubbles of varied length, summaries, some non-ASCII
words, and the library holds noise: files that are not meetings, hidden
files, a folder too deep to be searched.
"""

import json
import os
import random

WORDS = (
    "budget roadmap release customer feedback design review hiring plan quarter revenue "
    "launch migration database latency outage incident backlog sprint estimate deadline "
    "contract vendor pricing discount renewal onboarding training documentation security "
    "audit compliance privacy analytics dashboard metric target forecast inventory shipping "
    "warehouse logistics marketing campaign brand website mobile android iphone tablet "
    "server cluster kubernetes container pipeline deploy rollback testing coverage bug "
    "ticket support escalation meeting agenda minutes action owner decision risk issue "
    "project milestone timeline scope change request approval sign-off follow-up co-op "
    "x-ray e-mail news class bus boss glass process analysis status series"
).split()
FUNCTION_WORDS = "the and of to we it is that this for with on at our they was be".split()
NON_ASCII = [
    "café", "naïve", "Straße", "STRASSE", "Zürich", "São", "Paulo", "Kraków", "Ελλάδα",
    "ΟΔΟΣ", "東京", "会議", "Москва", "отчёт", "don’t", "owner’s", "team's", "İstanbul",
    "ﬁnance", "²³", "Ⅷ", "½", "naïveté", "Ꭰ", "𝓍",
]
PEOPLE = ["Ann", "Bob", "Chidi", "Dana", "Émile", "Fatima", "Goran", "Hiro", "Ines", "Jürgen"]
SPACES = [" ", " ", " ", " ", "  ", "\n", "\u00a0", "\t", "\u2003"]


def _sentence(rng, low, high):
    words = []
    for _ in range(rng.randint(low, high)):
        roll = rng.random()
        if roll < 0.30:
            words.append(rng.choice(FUNCTION_WORDS))
        elif roll < 0.36:
            words.append(rng.choice(NON_ASCII))
        elif roll < 0.40:
            words.append(rng.choice(WORDS).upper())
        elif roll < 0.44:
            words.append(rng.choice(WORDS) + rng.choice(["'s", "s", "-", "’", ",", "."]))
        elif roll < 0.46:
            words.append(str(rng.randint(0, 3000)))
        else:
            words.append(rng.choice(WORDS))
    text = ""
    for i, w in enumerate(words):
        text += (rng.choice(SPACES) if i else "") + w
    return text


def meeting(rng, index, start_ms):
    speakers = rng.sample(PEOPLE, rng.randint(1, 4))
    entries = []
    for _ in range(rng.randint(1, 40)):
        roll = rng.random()
        entry = {"text": _sentence(rng, 1, 30), "time": "%02d:%02d" % (rng.randint(0, 59), rng.randint(0, 59))}
        if roll < 0.03:
            entry["text"] = _sentence(rng, 300, 420)  # longer than a passage
        if roll > 0.97:
            entry["text"] = " \n "
        who = rng.random()
        if who < 0.75:
            entry["name"] = rng.choice(speakers)
        elif who < 0.85:
            entry["speaker"] = str(rng.randint(1, 4))
        elif who < 0.9:
            entry["speaker"] = rng.randint(1, 4)
        elif who < 0.95:
            entry["name"] = ""
            entry["speaker"] = "S%d" % rng.randint(1, 3)
        entries.append(entry)
    doc = {"format": "harlow-transcript", "entries": entries}
    if rng.random() < 0.85:
        doc["name"] = " ".join(rng.choice(WORDS).capitalize() for _ in range(rng.randint(1, 4)))
    if rng.random() < 0.6:
        doc["roster"] = rng.sample(speakers, rng.randint(0, len(speakers))) + (["Voice 1"] if rng.random() < 0.2 else [])
    if rng.random() < 0.9:
        doc["timelineStart"] = start_ms
    elif rng.random() < 0.5:
        doc["timelineStart"] = start_ms + 0.5
    if rng.random() < 0.5:
        doc["summary"] = {"text": _sentence(rng, 10, 60)}
    return doc


def generate(folder, count, seed):
    """Writes `count` meeting files (plus noise) into `folder`."""
    rng = random.Random(seed)
    os.makedirs(folder, exist_ok=True)
    subfolders = ["2023", "2024", "Team Notes"]
    base = 1_690_000_000_000
    for i in range(count):
        # Some meetings share a start time, so ties are ordered by id.
        start = base + rng.randint(0, 40) * 3_600_000 * 24 if rng.random() < 0.2 else base + i * 3_600_000
        doc = meeting(rng, i, start)
        where = rng.random()
        ext = ".JSON" if rng.random() < 0.05 else ".json"
        name = "meeting-%05d%s" % (i, ext)
        if where < 0.4:
            path = os.path.join(folder, rng.choice(subfolders), name)
        else:
            path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=rng.random() < 0.5)
        # Files without a saved start fall back to their time stamp.
        mtime_ns = (1_600_000_000 + i * 7) * 1_000_000_000 + rng.randint(0, 999_999_999)
        os.utime(path, ns=(mtime_ns, mtime_ns))
    noise = {
        "notes.txt": "budget roadmap",
        ".hidden.json": json.dumps({"format": "harlow-transcript", "entries": [{"text": "budget"}]}),
        "broken.json": '{"format": "harlow-transcript", "entries": [',
        "other.json": json.dumps({"format": "other", "entries": [{"text": "budget"}]}),
        "blank.json": json.dumps({"format": "harlow-transcript", "entries": [{"text": "  "}]}),
        "2023/deeper/too-deep.json": json.dumps({"format": "harlow-transcript", "entries": [{"text": "budget"}]}),
    }
    for rel, content in noise.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
    with open(os.path.join(folder, "latin1.json"), "wb") as f:
        f.write(b'{"format":"harlow-transcript","entries":[{"text":"caf\xe9"}]}')


def queries(seed, count):
    """Search queries: plain words, phrases, odd case, stop words, non-ASCII."""
    rng = random.Random(seed + 1)
    fixed = [
        "budget", "roadmap release", "The owner's DECISIONS", "café Straße", "ΟΔΟΣ", "東京",
        "the and of", "x", "news class bus", "co-op x-ray", "don’t", "İstanbul", "²³",
        "milestones timeline scope", "process analysis status series", "1234",
    ]
    out = list(fixed)
    while len(out) < count:
        k = rng.randint(1, 5)
        words = [rng.choice(WORDS + FUNCTION_WORDS + NON_ASCII) for _ in range(k)]
        out.append(" ".join(words))
    return out


if __name__ == "__main__":
    import sys

    if len(sys.argv) != 4:
        sys.exit("Usage: synthetic_library.py FOLDER MEETINGS SEED")
    generate(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
