"""Writes an engine's script folder with the shared Python written in.

    python3 join_scripts.py SOURCE_DIR OUT_DIR FILE...

Each engine starts its scripts as `python name.py` with nothing beside them
but its own folder, so code shared by several engines (shared/*.py) cannot be
imported: it is written into each script instead. A line of a script that is
exactly "# @shared NAME.py" is replaced by shared/NAME.py, between two comment
lines that say where it came from, less the import lines the script already
has above it. Other files are copied as they are. The build writes the
embedded copies this way, and the tests join the same way before they run a
script.

All of a script's parts share one namespace, so the join is refused (exit 1,
and the build fails) when:
- a top-level name is defined in two of them (the script and a part, or two
  parts): the later one would silently replace the other;
- a shared part holds a "# @shared" line of its own;
- a shared part's "# @after NAME.py ..." line names a part that is not
  written in before it in the same script (the order the part relies on);
- a script with "# @shared" lines does not say in its first lines that it
  runs as joined by join_scripts.py.
"""

import ast
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.path.join(HERE, "shared")
MARK = "# @shared "
AFTER = "# @after "
# How many lines at the top of a script must say how it runs.
HEAD_LINES = 12


class JoinError(ValueError):
    pass


def top_level_names(text, where):
    """{name: line} of what a module's own top level defines: functions,
    classes and assigned names (imports are shared on purpose)."""
    try:
        tree = ast.parse(text, where)
    except SyntaxError as e:
        raise JoinError("{} is not valid Python: {}".format(where, e)) from None
    names = {}

    def bind(target, line):
        if isinstance(target, ast.Name):
            names.setdefault(target.id, line)
        elif isinstance(target, (ast.Tuple, ast.List)):
            for element in target.elts:
                bind(element, line)
        elif isinstance(target, ast.Starred):
            bind(target.value, line)

    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.setdefault(node.name, node.lineno)
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                bind(target, node.lineno)
        elif isinstance(node, ast.AnnAssign):
            bind(node.target, node.lineno)
    return names


def joined_text(text, shared_dir=SHARED, where="the script"):
    """`text` with every "# @shared NAME.py" line replaced by that file;
    JoinError when the parts cannot share one namespace."""
    out = []
    imports = set()
    joined = []
    defined = {name: "{} line {}".format(where, line) for name, line in top_level_names(text, where).items()}
    if any(line.startswith(MARK) for line in text.splitlines()):
        head = "".join(text.splitlines(keepends=True)[:HEAD_LINES])
        if "join_scripts.py" not in head:
            raise JoinError("{} has shared parts but its first lines do not say it runs as joined by "
                            "join_scripts.py".format(where))
    for line in text.splitlines(keepends=True):
        if not line.startswith(MARK):
            if line.startswith(("import ", "from ")):
                imports.add(line.rstrip())
            out.append(line)
            continue
        name = line[len(MARK):].strip()
        if os.path.basename(name) != name or not name.endswith(".py"):
            raise JoinError("not a shared file name in {}: {}".format(where, line.rstrip("\n")))
        if name in joined:
            raise JoinError("{} writes in shared/{} twice".format(where, name))
        with open(os.path.join(shared_dir, name), encoding="utf-8") as f:
            body = f.read()
        if not body.endswith("\n"):
            body += "\n"
        part = "shared/" + name
        for number, part_line in enumerate(body.splitlines(), 1):
            if part_line.lstrip().startswith(MARK.strip()):
                raise JoinError("{} line {} holds a shared-part marker; a shared part cannot write in "
                                "another: name both in the script".format(part, number))
            if part_line.startswith(AFTER):
                for needed in part_line[len(AFTER):].split():
                    if needed not in joined:
                        raise JoinError("{} must come after shared/{} in {}: write that part in above "
                                        "it".format(part, needed, where))
        for defined_name, number in top_level_names(body, part).items():
            here = "{} line {}".format(part, number)
            if defined_name in defined:
                raise JoinError("{} is defined twice in {}: in {} and in {}".format(
                    defined_name, where, defined[defined_name], here))
            defined[defined_name] = here
        joined.append(name)
        out.append("# --- shared part: engine/scripts/shared/{} (edit it there; written in when the engine is "
                   "built) ---\n".format(name))
        for part_line in body.splitlines(keepends=True):
            if part_line.startswith(("import ", "from ")):
                if part_line.rstrip() in imports:
                    continue
                imports.add(part_line.rstrip())
            out.append(part_line)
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
            where = os.path.join(os.path.basename(os.path.normpath(source_dir)), name)
            data = joined_text(data.decode("utf-8"), where=where).encode("utf-8")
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
    try:
        join_folder(argv[0], argv[1], argv[2:])
    except JoinError as e:
        print("join_scripts.py: " + str(e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
