"""The installers' tests run a stand-in of uv (fake_uv.py); here its `venv`
is held to the real uv, at the version the installers download (installed
from the package index as scripts/pin-engines installs it): both make an
environment in a new or empty folder, refuse one where an environment is,
and replace it with --clear. Skipped when the package index cannot be
reached."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
FAKE_UV = os.path.join(ROOT, 'engine', 'tests', 'fake_uv.py')


def load_pin_engines():
    path = os.path.join(ROOT, 'scripts', 'pin-engines')
    loader = importlib.machinery.SourceFileLoader('pin_engines', path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader('pin_engines', loader))
    loader.exec_module(module)
    return module


@pytest.fixture(scope='module', params=['fake', 'real'])
def uv(request):
    if request.param == 'fake':
        return [sys.executable, FAKE_UV]
    pins = load_pin_engines()
    try:
        return [pins.get_uv(pins.uv_version())]
    except pins.Unreachable as e:
        pytest.skip(f'the package index cannot be reached: {e}')


def venv(uv, tmp_path, *options):
    # Debian's own Python: nothing is downloaded, and no cache of the user's is touched.
    env = dict(os.environ, UV_CACHE_DIR=str(tmp_path / 'cache'), UV_PYTHON_DOWNLOADS='never')
    env.pop('VIRTUAL_ENV', None)
    return subprocess.run(uv + ['venv', *options, '--python', '/usr/bin/python3', str(tmp_path / 'env')],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env, timeout=120)


def test_an_environment_is_made_in_a_new_or_an_empty_folder(uv, tmp_path):
    made = venv(uv, tmp_path)
    assert made.returncode == 0, made.stdout + made.stderr
    assert os.path.exists(tmp_path / 'env' / 'bin' / 'python')

    (tmp_path / 'env2').mkdir()
    os.rename(tmp_path / 'env', tmp_path / 'made')
    os.rename(tmp_path / 'env2', tmp_path / 'env')
    made = venv(uv, tmp_path)
    assert made.returncode == 0, made.stdout + made.stderr


def test_an_environment_already_there_is_replaced_only_with_clear(uv, tmp_path):
    assert venv(uv, tmp_path).returncode == 0
    (tmp_path / 'env' / 'left-behind').write_text('1')

    refused = venv(uv, tmp_path)
    assert refused.returncode != 0
    assert 'Use `--clear` to replace it' in refused.stdout + refused.stderr
    assert (tmp_path / 'env' / 'left-behind').exists()

    cleared = venv(uv, tmp_path, '--clear')
    assert cleared.returncode == 0, cleared.stdout + cleared.stderr
    assert not (tmp_path / 'env' / 'left-behind').exists()
    assert os.path.exists(tmp_path / 'env' / 'bin' / 'python')


def test_an_environment_already_there_is_kept_with_allow_existing(uv, tmp_path):
    assert venv(uv, tmp_path).returncode == 0
    (tmp_path / 'env' / 'installed-package').write_text('1')

    kept = venv(uv, tmp_path, '--allow-existing')
    assert kept.returncode == 0, kept.stdout + kept.stderr
    assert (tmp_path / 'env' / 'installed-package').exists()
    assert os.path.exists(tmp_path / 'env' / 'bin' / 'python')
