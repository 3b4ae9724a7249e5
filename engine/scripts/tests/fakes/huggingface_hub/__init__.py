"""Stand-in for the model downloader: records what was asked for."""

import os


def snapshot_download(repo_id, **kwargs):
    if os.environ.get("FAKE_HF_FAIL"):
        raise RuntimeError("fake download refused")
    home = os.environ.get("HF_HOME", ".")
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "downloads.txt"), "a") as f:
        f.write(repo_id + "\n")
    return os.path.join(home, repo_id)
