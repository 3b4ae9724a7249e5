"""Stand-in for the model downloader: records what was asked for, and keeps a
model cache in HF_HOME's layout. As the real one, it takes a model from that
cache when downloads are turned off (HF_HUB_OFFLINE=1) or only local files are
allowed, and raises LocalEntryNotFoundError (a FileNotFoundError) when the
model is not there."""

import os

from huggingface_hub import errors as _errors

# The one revision the stand-in "downloads".
_REVISION = "0" * 40


def _snapshot(home, repo_id):
    return os.path.join(home, "hub", "models--" + repo_id.replace("/", "--"), "snapshots", _REVISION)


_ETAG_TIMEOUT = 10


def snapshot_download(repo_id, *, repo_type=None, revision=None, cache_dir=None, local_dir=None, library_name=None,
                      library_version=None, user_agent=None, etag_timeout=_ETAG_TIMEOUT, force_download=False,
                      token=None, local_files_only=False, allow_patterns=None, ignore_patterns=None, max_workers=8,
                      tqdm_class=None, headers=None, endpoint=None, dry_run=False):
    if os.environ.get("FAKE_HF_FAIL"):
        raise RuntimeError("fake download refused")
    home = os.environ.get("HF_HOME", ".")
    snapshot = _snapshot(home, repo_id)
    if os.path.isdir(snapshot):
        return snapshot
    if local_files_only or os.environ.get("HF_HUB_OFFLINE") == "1":
        raise _errors.LocalEntryNotFoundError(
            "Cannot find an appropriate cached snapshot folder for the specified revision on the local disk and "
            "outgoing traffic has been disabled.")
    os.makedirs(snapshot)
    with open(os.path.join(home, "downloads.txt"), "a") as f:
        f.write(repo_id + "\n")
    return snapshot
