"""scripts/bootstrap on a machine that has every package: what it asks of
npm, with stand-ins for npm, node and dpkg-query that write down their calls."""
import os
import shutil
import subprocess

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), '..', '..'))

STAND_INS = {
    # Every package counts as installed, so nothing reaches apt.
    'dpkg-query': 'printf "install ok installed"\n',
    'node': 'echo 20\n',
    'npm': 'echo "args: $*" >>"$CALLS"\n'
           'echo "update-notifier: ${npm_config_update_notifier:-unset}" >>"$CALLS"\n'
           'mkdir -p node_modules\n',
}


def test_npm_gives_no_advice_to_update_itself(tmp_path):
    repo = tmp_path / 'repo'
    (repo / 'scripts').mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, 'scripts', 'bootstrap'), repo / 'scripts' / 'bootstrap')
    (repo / 'package-lock.json').write_text('{}\n')
    bin_dir = tmp_path / 'bin'
    bin_dir.mkdir()
    for name, body in STAND_INS.items():
        path = bin_dir / name
        path.write_text('#!/bin/sh\n' + body)
        path.chmod(0o755)
    calls = tmp_path / 'calls'
    env = {'PATH': f'{bin_dir}:/usr/bin:/bin', 'CALLS': str(calls), 'HOME': str(tmp_path)}
    subprocess.run(['bash', str(repo / 'scripts' / 'bootstrap')], env=env, check=True, timeout=60)
    lines = calls.read_text().splitlines()
    assert lines[0].startswith('args: ci ')
    # Either one silences the notice; both, so a later npm that drops one
    # still honours the other.
    assert '--no-update-notifier' in lines[0].split()
    assert lines[1] == 'update-notifier: false'
