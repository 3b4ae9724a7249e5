"""scripts/pin-engines: one list for two Linux machines, and what its check
calls wrong. uv itself is replaced by the resolutions it would give."""
import importlib.machinery
import importlib.util
import os
import re

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), '..', '..'))


def load_script():
    path = os.path.join(ROOT, 'scripts', 'pin-engines')
    loader = importlib.machinery.SourceFileLoader('pin_engines', path)
    spec = importlib.util.spec_from_loader('pin_engines', loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


pins = load_script()
X86, ARM = pins.LINUX


@pytest.mark.parametrize('resolved, lines', [
    ({'x86_64': {'numpy': '2.4.6'}, 'aarch64': {'numpy': '2.4.6'}}, ['numpy==2.4.6']),
    ({'x86_64': {'numpy': '2.4.6'}, 'aarch64': {'numpy': '2.4.5'}},
     ["numpy==2.4.6 ; platform_machine == 'x86_64'", "numpy==2.4.5 ; platform_machine == 'aarch64'"]),
    ({'x86_64': {'triton': '3.8.0', 'torch': '2.14.1'}, 'aarch64': {'torch': '2.14.1'}},
     ["torch==2.14.1", "triton==3.8.0 ; platform_machine == 'x86_64'"]),
    ({'arm64': {'mlx': '0.32.3'}}, ['mlx==0.32.3']),
], ids=['same on both', 'versions differ', 'on one machine only', 'one platform'])
def test_a_pin_is_marked_only_where_the_machines_differ(resolved, lines):
    assert pins.join_platforms(resolved) == lines
    # Read back, each machine sees its own resolution.
    entries = pins.parse_list('\n'.join(['# header'] + lines))
    for machine, want in resolved.items():
        got = {n: v for n, v, m in entries if m in (None, machine)}
        assert got == want


AS_OF = '2026-12-16T16:36:31Z'
HEADER = f'# Made from demo.in by scripts/pin-engines for Python 3.11, from the package index as of {AS_OF}; ...\n'


@pytest.fixture
def listed(tmp_path, monkeypatch):
    """A list `demo` under a root of its own, and uv's answers per machine:
    held to the list's pins, and (under `free`) as the .in resolves alone."""
    monkeypatch.setattr(pins, 'ROOT', str(tmp_path))
    answers = {'held': {}, 'free': {}}

    def fake_compile(uv, inputs, python, platform, as_of, constraints=None, refresh=False):
        assert inputs == [str(tmp_path / 'demo.in')]
        assert as_of == AS_OF
        assert constraints in (None, str(tmp_path / 'demo.txt'))
        answer = answers['free' if constraints is None else 'held'][platform[1]]
        if isinstance(answer, list):
            # An index that answers otherwise on each asking: one answer a call.
            answer = answer.pop(0) if len(answer) > 1 else answer[0]
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(pins, 'compile_pins', fake_compile)

    def write(text, free=None, **held):
        (tmp_path / 'demo.in').write_text('torch\n')
        (tmp_path / 'demo.txt').write_text(HEADER + text)
        answers['held'].update(held)
        answers['free'].update(free or held)
        return pins.check('uv', 'demo', '3.11', pins.LINUX)

    return write


def test_a_list_that_is_its_whole_resolution_passes(listed):
    text = "torch==2.14.1\ntriton==3.8.0 ; platform_machine == 'x86_64'\n"
    assert listed(text, x86_64={'torch': '2.14.1', 'triton': '3.8.0'},
                  aarch64={'torch': '2.14.1'}) == []


def test_a_list_missing_or_adding_a_package_is_named_for_its_machine(listed):
    # six: dropped from demo.in, so the resolution held to the list no longer
    # brings it in on aarch64 either.
    problems = listed('torch==2.14.1\nsix==1.17.0\n',
                      x86_64={'torch': '2.14.1', 'triton': '3.8.0'},
                      aarch64={'torch': '2.14.1'})
    assert problems == [
        'demo.txt is not the whole resolution of demo.in for Linux x86_64: it lacks '
        'triton==3.8.0 and has six==1.17.0 too many. Run scripts/pin-engines.',
        'demo.txt is not the whole resolution of demo.in for Linux aarch64: it lacks '
        'nothing and has six==1.17.0 too many. Run scripts/pin-engines.']


def test_a_pin_moved_by_hand_within_its_range_is_named(listed):
    problems = listed('torch==2.14.1\nsix==1.16.0\n',
                      free={'x86_64': {'torch': '2.14.1', 'six': '1.17.0'},
                            'aarch64': {'torch': '2.14.1', 'six': '1.16.0'}},
                      x86_64={'torch': '2.14.1', 'six': '1.16.0'},
                      aarch64={'torch': '2.14.1', 'six': '1.16.0'})
    assert problems == [
        f'demo.txt has pins demo.in does not resolve to for Linux x86_64 on the index as of '
        f'{AS_OF}, as if moved by hand: six==1.16.0 (the resolution has 1.17.0). '
        f'Run scripts/pin-engines.']


def test_an_index_that_answers_otherwise_on_asking_again_moves_no_pin(listed):
    held = {'torch': '2.14.1', 'six': '1.16.0'}
    newer = {'torch': '2.14.1', 'six': '1.17.0'}
    assert listed('torch==2.14.1\nsix==1.16.0\n', free={'x86_64': [newer, held], 'aarch64': held},
                  x86_64=held, aarch64=held) == []


def test_a_list_that_does_not_resolve_says_so_with_uv_s_reason(listed):
    problems = listed('fastapi==0.128.4\n', x86_64=RuntimeError('no solution: starlette'),
                      aarch64={'fastapi': '0.128.4'})
    assert problems == ['demo.txt does not resolve with demo.in for Linux x86_64:\nno solution: starlette']


def test_a_list_without_its_moment_of_resolution_is_refused(listed, tmp_path):
    listed('torch==2.14.1\n', x86_64={'torch': '2.14.1'}, aarch64={'torch': '2.14.1'})
    (tmp_path / 'demo.txt').write_text('# Made by hand\ntorch==2.14.1\n')
    assert pins.check('uv', 'demo', '3.11', pins.LINUX) == [
        'demo.txt does not say when it was resolved (its header lacks "as of"). '
        'Run scripts/pin-engines.']


def test_the_real_uv_refuses_both_hand_edits_of_a_list_it_made(tmp_path, monkeypatch):
    """A small list made by the real uv, then edited by hand as a person
    might: a package dropped from the .in, a pin moved within its range."""
    version = pins.uv_version()
    try:
        uv = pins.get_uv(version)
    except pins.Unreachable:
        pytest.skip('the package index cannot be reached')
    monkeypatch.setattr(pins, 'ROOT', str(tmp_path))
    (tmp_path / 'demo.in').write_text('# A list for the test.\nanyio==4.16.0\ntqdm==4.70.1\n')
    try:
        pins.make(uv, version, 'demo', '3.11', [X86], pins.now())
    except RuntimeError as failure:
        if pins.network_failure(str(failure)):
            pytest.skip('the package index cannot be reached')
        raise
    made = (tmp_path / 'demo.txt').read_text()
    assert pins.check(uv, 'demo', '3.11', [X86]) == []

    (tmp_path / 'demo.in').write_text('anyio==4.16.0\n')
    assert 'tqdm==4.70.1 too many' in ' '.join(pins.check(uv, 'demo', '3.11', [X86]))

    # idna comes in through anyio, which takes any idna from 2.8 on.
    (tmp_path / 'demo.in').write_text('anyio==4.16.0\ntqdm==4.70.1\n')
    moved = re.sub(r'^idna==.*$', 'idna==3.10', made, flags=re.MULTILINE)
    assert moved != made
    (tmp_path / 'demo.txt').write_text(moved)
    assert 'as if moved by hand: idna==3.10' in ' '.join(pins.check(uv, 'demo', '3.11', [X86]))


def read(path):
    with open(os.path.join(ROOT, path), encoding='utf-8') as f:
        return f.read()


def test_every_list_the_build_embeds_is_made_for_the_python_its_installer_makes():
    embedded = set()
    for folder, files in re.findall(r'harlowmere_embed_joined_scripts\(\w+ (\w+)([^)]*)\)',
                                    read('engine/CMakeLists.txt')):
        embedded |= {f'engine/scripts/{folder}/{name[:-4]}' for name in files.split()
                     if name.endswith('.txt')}
    assert embedded == {stem for stem, _, _ in pins.LISTS}

    speech = re.search(r'kSpeechPython = "([0-9.]+)"', read('engine/src/speech/speech_engine.h'))
    installers = {'speech': speech.group(1)}
    for folder in ('phonon', 'vibevoice'):
        installers[folder] = re.search(r'\.python = "([0-9.]+)"',
                                       read(f'engine/src/{folder}/{folder}_service.cpp')).group(1)
    for stem, python, platforms in pins.LISTS:
        assert python == installers[stem.split('/')[2]], stem
        assert platforms == (pins.LINUX if stem.endswith('-linux') else pins.MAC), stem
