"""Writes an engine's script folder with the shared Python written in.

    python3 join_scripts.py SOURCE_DIR OUT_DIR FILE...

Each engine starts its scripts as `python name.py` with nothing beside them
but its own folder, so code shared by several engines (shared/*.py) cannot be
imported: it is written into each script instead. A line of a script that is
exactly "# @shared NAME.py" is replaced by shared/NAME.py, between two comment
lines that say where it came from, less the import lines the script already
has above it. Other files are copied as they are. The
build writes the embedded copies this way, and the tests join the same way
before they run a script.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.path.join(HERE, "shared")
MARK = "# @shared "


def joined_text(text, shared_dir=SHARED):
    """`text` with every "# @shared NAME.py" line replaced by that file."""
    out = []
    imports = set()
    for line in text.splitlines(keepends=True):
        if not line.startswith(MARK):
            if line.startswith(("import ", "from ")):
                imports.add(line.rstrip())
            out.append(line)
            continue
        name = line[len(MARK):].strip()
        if os.path.basename(name) != name or not name.endswith(".py"):
            raise ValueError("not a shared file name: " + line.rstrip("\n"))
        with open(os.path.join(shared_dir, name), encoding="utf-8") as f:
            body = f.read()
        if not body.endswith("\n"):
            body += "\n"
        out.append("# --- shared part: engine/scripts/shared/{} (edit it there; written in when the engine is "
                   "built) ---\n".format(name))
        for part in body.splitlines(keepends=True):
            if part.startswith(("import ", "from ")):
                if part.rstrip() in imports:
                    continue
                imports.add(part.rstrip())
            out.append(part)
        out.append("\n\n# --- end of shared/{} ---\n".format(name))
    return "".join(out)


def join_folder(source_dir, out_dir, names):
    """Writes each file of `names` from source_dir to out_dir, joined when it
    is a Python script; gives the paths written."""
    os.makedirs(out_dir, exist_ok=True)
    written = []
    for name in names:
        with open(os.path.join(source_dir, name), "rb") as f:
            data = f.read()
        if name.endswith(".py"):
            data = joined_text(data.decode("utf-8")).encode("utf-8")
        path = os.path.join(out_dir, name)
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)
        written.append(path)
    return written


def main(argv):
    if len(argv) < 3:
        print("usage: join_scripts.py SOURCE_DIR OUT_DIR FILE...", file=sys.stderr)
        return 2
    join_folder(argv[0], argv[1], argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
