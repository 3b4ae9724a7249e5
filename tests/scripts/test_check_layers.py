"""scripts/check-layers over small trees made here: the ways an include can
reach across the layers, each of which the compiler accepts."""
import os
import subprocess
import sys

import pytest

CHECK = os.path.join(os.path.dirname(__file__), '..', '..', 'scripts', 'check-layers')

# A tree with one header in each of three layers and a source of each that
# includes only what its layer may use.
CLEAN = {
    'base/src/base/error.h': '#pragma once\n',
    'core/src/net/http_message.h': '#pragma once\n#include "base/error.h"\n',
    'core/src/net/http_server.cpp': '#include "http_message.h"\n#include "net/http_message.h"\n'
                                    '#include <base/error.h>\n#include <string>\n',
    'core/src/app/services.h': '#pragma once\n#include "net/http_message.h"\n',
    'library/src/library/search.cpp': '#include "library/search.h"\n#include <base/error.h>\n',
    'library/src/library/search.h': '#pragma once\n',
    # Tests may include anything.
    'core/tests/services_test.cpp': '#include "app/services.h"\n#include "../src/app/services.h"\n',
}


def make_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)


def check(root):
    return subprocess.run([sys.executable, CHECK, '--root', str(root)], capture_output=True,
                          text=True, timeout=60)


def test_a_tree_that_keeps_the_arrows_passes(tmp_path):
    make_tree(tmp_path, CLEAN)
    result = check(tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ''


@pytest.mark.parametrize('source, line, reason', [
    # Found beside the including file by climbing one folder.
    ('core/src/net/http_server.cpp', '#include "../app/services.h"', '".."'),
    # In angle brackets, through the root core's target has anyway.
    ('core/src/net/http_server.cpp', '#include <app/services.h>', 'core.net may not depend on'),
    # Quoted without a climb: not beside the file, so from the include roots.
    ('core/src/net/http_server.cpp', '#include "app/services.h"', 'core.net may not depend on'),
    # Out of the library's include roots altogether.
    ('library/src/library/search.cpp', '#include "../../../core/src/net/http_message.h"', '".."'),
    # A climb stays refused when it lands in the file's own layer.
    ('core/src/app/services.h', '#include "../app/services.h"', '".."'),
])
def test_an_include_against_the_layers_fails_by_name(tmp_path, source, line, reason):
    files = dict(CLEAN)
    files[source] = files[source] + line + '\n'
    make_tree(tmp_path, files)
    result = check(tmp_path)
    assert result.returncode == 1, result.stdout
    wrong = [row for row in result.stdout.splitlines() if row.startswith(source + ':')]
    assert len(wrong) == 1, result.stdout
    assert reason in wrong[0]
    assert line.split(None, 1)[1] in wrong[0]


def test_a_header_beside_the_file_is_taken_before_the_roots(tmp_path):
    # "services.h" beside the relay's source is the relay's own; the same name
    # in core/src/app is not what the compiler takes, so it is not a fault.
    files = dict(CLEAN)
    files['core/src/relay/services.h'] = '#pragma once\n'
    files['core/src/relay/room.cpp'] = '#include "services.h"\n'
    files['core/src/services.h'] = '#pragma once\n'
    make_tree(tmp_path, files)
    assert check(tmp_path).returncode == 0
    # Without the one beside it, the name is found in core/src, which has no
    # layer of its own, so the relay may not take it.
    os.remove(tmp_path / 'core/src/relay/services.h')
    result = check(tmp_path)
    assert result.returncode == 1
    assert 'core/src/relay/room.cpp: includes "services.h"' in result.stdout
