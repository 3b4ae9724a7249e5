"""join_scripts.py: the shared parts written into a script, and the joins it
refuses because the parts could not share the script's one namespace."""

import os
import subprocess
import sys

import pytest

from joined import SOURCE, _load_joiner

join = _load_joiner()
HEAD = '"""A service. Runs as joined by join_scripts.py."""\n\nimport os\n\n'


def parts(tmp_path, **files):
    folder = tmp_path / "shared"
    folder.mkdir()
    for name, text in files.items():
        (folder / (name + ".py")).write_text(text)
    return str(folder)


def test_a_part_is_written_in_place_without_the_imports_the_script_has(tmp_path):
    shared = parts(tmp_path, base="import os\nimport re\n\nPATTERN = re.compile('x')\n",
                   top="# @after base.py\nimport os\n\n\ndef top():\n    return PATTERN\n")
    text = join.joined_text(HEAD + "# @shared base.py\n# @shared top.py\nMAIN = top()\n", shared)
    assert text.count("import os") == 1
    assert text.index("PATTERN = ") < text.index("def top") < text.index("MAIN = top()")
    namespace = {}
    exec(compile(text, "joined", "exec"), namespace)
    assert namespace["MAIN"].pattern == "x"


REFUSED = [
    # name, parts, script, what the refusal says
    ("a name in the script and a part", {"base": "LIMIT = 60\n"}, HEAD + "LIMIT = 40\n# @shared base.py\n",
     "LIMIT is defined twice in the script: in the script line 5 and in shared/base.py line 1"),
    ("a name in two parts", {"one": "def run():\n    pass\n", "two": "class run:\n    pass\n"},
     HEAD + "# @shared one.py\n# @shared two.py\n", "run is defined twice"),
    ("a name bound by unpacking", {"one": "A, (B, C) = 1, (2, 3)\n"}, HEAD + "C = 0\n# @shared one.py\n",
     "C is defined twice"),
    ("a marker inside a part", {"one": "# @shared two.py\n", "two": "X = 1\n"}, HEAD + "# @shared one.py\n",
     "shared/one.py line 1 holds a shared-part marker"),
    ("a part before the one it needs", {"base": "X = 1\n", "top": "# @after base.py\nY = X\n"},
     HEAD + "# @shared top.py\n# @shared base.py\n", "shared/top.py must come after shared/base.py"),
    ("a part without the one it needs", {"top": "# @after base.py\nY = 1\n"}, HEAD + "# @shared top.py\n",
     "shared/top.py must come after shared/base.py"),
    ("a part written in twice", {"one": "X = 1\n"}, HEAD + "# @shared one.py\n# @shared one.py\n",
     "writes in shared/one.py twice"),
    ("a script that does not say how it runs", {"one": "X = 1\n"}, '"""A service."""\n# @shared one.py\n',
     "its first lines do not say it runs as joined by join_scripts.py"),
    ("a name that is not a part's", {}, HEAD + "# @shared ../secret.py\n", "not a shared file name"),
]


@pytest.mark.parametrize("files,script,reason", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_a_join_the_parts_cannot_share_is_refused(tmp_path, files, script, reason):
    shared = parts(tmp_path, **files)
    with pytest.raises(join.JoinError) as refused:
        join.joined_text(script, shared)
    assert reason in str(refused.value)


def test_a_refused_join_fails_the_command_and_writes_nothing(tmp_path):
    source = tmp_path / "service"
    source.mkdir()
    (source / "server.py").write_text(HEAD + "ORIGIN_REFUSED = 'mine'\n# @shared origins.py\n")
    out = tmp_path / "out"
    result = subprocess.run([sys.executable, os.path.join(SOURCE, "join_scripts.py"), str(source), str(out),
                             "server.py"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert "ORIGIN_REFUSED is defined twice in service/server.py" in result.stderr
    assert not (out / "server.py").exists()
