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


@pytest.fixture
def listed(tmp_path, monkeypatch):
    """A list `demo` under a root of its own, and uv's answers per machine."""
    monkeypatch.setattr(pins, 'ROOT', str(tmp_path))
    answers = {}

    def fake_compile(uv, inputs, python, platform):
        assert inputs == [str(tmp_path / 'demo.txt'), str(tmp_path / 'demo.in')]
        answer = answers[platform[1]]
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(pins, 'compile_pins', fake_compile)

    def write(text, **by_machine):
        (tmp_path / 'demo.in').write_text('torch\n')
        (tmp_path / 'demo.txt').write_text(text)
        answers.update(by_machine)
        return pins.check('uv', 'demo', '3.11', pins.LINUX)

    return write


def test_a_list_that_is_its_whole_resolution_passes(listed):
    text = "torch==2.14.1\ntriton==3.8.0 ; platform_machine == 'x86_64'\n"
    assert listed(text, x86_64={'torch': '2.14.1', 'triton': '3.8.0'},
                  aarch64={'torch': '2.14.1'}) == []


def test_a_list_missing_or_adding_a_package_is_named_for_its_machine(listed):
    problems = listed('torch==2.14.1\nsix==1.17.0\n',
                      x86_64={'torch': '2.14.1', 'triton': '3.8.0'},
                      aarch64={'torch': '2.14.1', 'six': '1.17.0'})
    assert problems == [
        'demo.txt is not the whole resolution of demo.in for Linux x86_64: it lacks '
        'triton==3.8.0 and has six==1.17.0 too many. Run scripts/pin-engines.']


def test_a_list_that_does_not_resolve_says_so_with_uv_s_reason(listed):
    problems = listed('fastapi==0.128.4\n', x86_64=RuntimeError('no solution: starlette'),
                      aarch64={'fastapi': '0.128.4'})
    assert problems == ['demo.txt does not resolve for Linux x86_64:\nno solution: starlette']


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
