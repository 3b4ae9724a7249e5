"""scripts/check-layers over small trees made here, each with the compile
commands a build would give it: the ways an include can reach across the
layers, each of which the compiler accepts."""
import json
import os
import subprocess
import sys

import pytest

CHECK = os.path.join(os.path.dirname(__file__), '..', '..', 'scripts', 'check-layers')
ROOTS = ['base/src', 'library/src', 'core/src', 'platform/src', 'engine/src', 'app/src',
         'server/src']

# A tree with headers in three layers and a source of each that includes only
# what its layer may use.
CLEAN = {
    'base/src/base/error.h': '#pragma once\n',
    'core/src/net/http_message.h': '#pragma once\n#include "base/error.h"\n',
    'core/src/net/http_server.cpp': '#include "http_message.h"\n#include "net/http_message.h"\n'
                                    '#include <base/error.h>\n#include <string>\n',
    'core/src/app/services.h': '#pragma once\n#include "net/http_message.h"\n',
    'core/src/app/services.cpp': '#include "app/services.h"\n',
    'library/src/library/search.cpp': '#include "library/search.h"\n#include <base/error.h>\n',
    'library/src/library/search.h': '#pragma once\n',
    # Tests may include anything.
    'core/tests/services_test.cpp': '#include "app/services.h"\n#include "../src/app/services.h"\n',
}


def make_tree(root, files, built=None):
    """Writes the files and the compile commands of the sources in `built`
    (every .cpp when None), with every layer folder as an include root."""
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)
    includes = ' '.join(f'-I{os.path.join(root, folder)}' for folder in ROOTS)
    commands = [{'directory': str(root), 'file': os.path.join(root, rel),
                 'command': f'c++ -std=c++20 {includes} -o x.o -c {os.path.join(root, rel)}'}
                for rel in files if (rel.endswith('.cpp') if built is None else rel in built)]
    with open(os.path.join(root, 'compile_commands.json'), 'w') as f:
        json.dump(commands, f)


def check(root):
    return subprocess.run([sys.executable, CHECK, '--root', str(root), '--compile-commands',
                           os.path.join(root, 'compile_commands.json')],
                          capture_output=True, text=True, timeout=120)


def faults_of(result, rel):
    return [row for row in result.stdout.splitlines() if row.startswith(rel + ':')]


def test_a_tree_that_keeps_the_arrows_passes(tmp_path):
    make_tree(tmp_path, CLEAN)
    result = check(tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ''


NET = 'core/src/net/http_server.cpp'
SERVICES = 'core/src/app/services.h'


@pytest.mark.parametrize('source, text, reason', [
    ('climbing beside the file', '#include "../app/services.h"\n', '".."'),
    ('angle brackets through a root', '#include <app/services.h>\n', 'core.net may not'),
    ('quoted, from the roots', '#include "app/services.h"\n', 'core.net may not'),
    ('a continued line', '#inc\\\nlude "app/services.h"\n', 'core.net may not'),
    ('a comment before the directive', '/* the services */ #include "app/services.h"\n',
     'core.net may not'),
    ('a macro', '#define SERVICES "app/services.h"\n#include SERVICES\n', 'core.net may not'),
    ('a macro that builds the name', '#define HEADER(x) <app/x.h>\n#include HEADER(services)\n',
     'core.net may not'),
    ('a digraph', '%:include "app/services.h"\n', 'core.net may not'),
    ('include_next', '#include_next "app/services.h"\n', 'core.net may not'),
    ('import', '#import "app/services.h"\n', 'core.net may not'),
])
def test_every_form_of_include_is_read_as_the_compiler_reads_it(tmp_path, source, text, reason):
    files = dict(CLEAN)
    files[NET] += text
    make_tree(tmp_path, files)
    result = check(tmp_path)
    assert result.returncode == 1, f'{source}: {result.stdout}{result.stderr}'
    wrong = faults_of(result, NET)
    assert len(wrong) == 1, f'{source}: {result.stdout}'
    assert reason in wrong[0] and 'app/services.h' in wrong[0], f'{source}: {wrong[0]}'


def test_a_library_may_not_climb_out_of_its_roots(tmp_path):
    files = dict(CLEAN)
    files['library/src/library/search.cpp'] += '#include "../../../core/src/net/http_message.h"\n'
    make_tree(tmp_path, files)
    result = check(tmp_path)
    assert result.returncode == 1
    assert '".."' in faults_of(result, 'library/src/library/search.cpp')[0]


@pytest.mark.parametrize('suffix', ['.inc', '.hh', '.ipp', '.def'])
def test_a_header_of_any_suffix_is_read(tmp_path, suffix):
    # The piece is read by the net's source, and alone as a file of the net.
    files = dict(CLEAN)
    files[f'core/src/net/pieces{suffix}'] = '#include "app/services.h"\n'
    files[NET] += f'#include "net/pieces{suffix}"\n'
    make_tree(tmp_path, files)
    result = check(tmp_path)
    assert result.returncode == 1
    # The fault is the piece's, whose include made it.
    assert faults_of(result, NET) == [], result.stdout
    assert 'core.net may not' in faults_of(result, f'core/src/net/pieces{suffix}')[0], result.stdout


def test_a_header_that_only_higher_layers_include_is_read_alone(tmp_path):
    files = dict(CLEAN)
    files['core/src/relay/room.h'] = '#pragma once\n#include "app/services.h"\n'
    files['core/src/app/routes.cpp'] = '#include "relay/room.h"\n'
    make_tree(tmp_path, files)
    result = check(tmp_path)
    assert result.returncode == 1
    assert faults_of(result, 'core/src/app/routes.cpp') == []
    assert 'core.relay may not' in faults_of(result, 'core/src/relay/room.h')[0], result.stdout


def test_a_source_the_build_does_not_list_is_read_with_its_neighbours_flags(tmp_path):
    files = dict(CLEAN)
    files['core/src/net/added.cpp'] = '#include "app/services.h"\n'
    make_tree(tmp_path, files, built=[rel for rel in CLEAN if rel.endswith('.cpp')])
    result = check(tmp_path)
    assert result.returncode == 1
    assert 'core.net may not' in faults_of(result, 'core/src/net/added.cpp')[0], result.stdout


@pytest.mark.parametrize('rel', ['core/src/speech/engine.cpp', 'core/src/shared.h',
                                 'core/src/speech/table.inc'])
def test_a_file_in_no_layer_is_refused(tmp_path, rel):
    files = dict(CLEAN)
    files[rel] = '#include "base/error.h"\n'
    make_tree(tmp_path, files)
    result = check(tmp_path)
    assert result.returncode == 1
    assert 'belongs to no layer' in faults_of(result, rel)[0], result.stdout


def test_a_file_the_compiler_cannot_read_fails(tmp_path):
    files = dict(CLEAN)
    files[NET] += '#if\n#endif\n'
    make_tree(tmp_path, files)
    result = check(tmp_path)
    assert result.returncode == 1
    assert 'the compiler could not read its includes' in faults_of(result, NET)[0]


def test_a_header_beside_the_file_is_taken_before_the_roots(tmp_path):
    # "app/services.h" beside the relay's source is the relay's own; the same
    # name in core/src/app is not what the compiler takes, so it is no fault.
    files = dict(CLEAN)
    files['core/src/relay/app/services.h'] = '#pragma once\n'
    files['core/src/relay/room.cpp'] = '#include "app/services.h"\n'
    make_tree(tmp_path, files)
    result = check(tmp_path)
    assert result.returncode == 0, result.stdout
    # Without the one beside it, the name is found in the roots: the app's.
    os.remove(tmp_path / 'core/src/relay/app/services.h')
    result = check(tmp_path)
    assert result.returncode == 1
    assert 'core/src/relay/room.cpp: reads core/src/app/services.h' in result.stdout


def test_each_forbidden_include_is_told_once_by_the_file_that_made_it(tmp_path):
    # The services read more of their own layer and the net; two net sources
    # read a net header that reads the services, and the library reads them.
    files = dict(CLEAN)
    files['core/src/app/state.h'] = '#pragma once\n'
    files['core/src/app/routes.h'] = '#pragma once\n#include "app/state.h"\n'
    files[SERVICES] += '#include "app/routes.h"\n#include "app/state.h"\n'
    files['core/src/net/bad.h'] = '#pragma once\n#include "net/http_message.h"\n#include "app/services.h"\n'
    files[NET] += '#include "net/bad.h"\n'
    files['core/src/net/client.cpp'] = '#include "net/bad.h"\n'
    files['library/src/library/search.cpp'] += '#include "app/services.h"\n'
    make_tree(tmp_path, files)
    result = check(tmp_path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        'library/src/library/search.cpp: reads core/src/app/services.h (core.app), which library may '
        'not depend on',
        'core/src/net/bad.h: reads core/src/app/services.h (core.app), which core.net may not depend on',
        '2 fault(s) against the layers; see DESIGN.md for the arrows.',
    ]
