"""What installing Vaz + Iru and Granite downloads and keeps on disk, apart
from the models.

    install_sizes.py [--probe build/bin/engine-probe]

Node: the archive this build installs (from `engine-probe sources`), fetched
and checked against its digest, then unpacked. The npm packages: a real
`npm ci --omit=dev` of engine/scripts/voz/package-lock.json into an empty
folder with an empty npm cache, as the installer runs it, with onnxruntime-
node's download of its CUDA libraries skipped (as the repository's .npmrc
skips it). Packages the registry does not serve (their lock entry carries a
placeholder digest) are left out and named. Prints bytes downloaded and bytes
on disk (allocated blocks, as du counts them).
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
VOZ = os.path.join(ROOT, "engine", "scripts", "voz")


def disk_bytes(path):
    total = 0
    for folder, dirs, files in os.walk(path):
        for name in dirs + files:
            total += os.lstat(os.path.join(folder, name)).st_blocks * 512
    return total + os.lstat(path).st_blocks * 512


def tree_bytes(path):
    return sum(os.lstat(os.path.join(folder, name)).st_size
               for folder, _, files in os.walk(path) for name in files)


def node_sizes(probe, work):
    sources = json.loads(subprocess.run([probe, "sources"], check=True, capture_output=True,
                                        text=True).stdout.splitlines()[0])["node"]
    archive = os.path.join(work, "node.tar.gz")
    urllib.request.urlretrieve(sources["url"], archive)
    with open(archive, "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != sources["sha256"]:
            sys.exit(f"{sources['url']} does not have the digest this build expects.")
    unpacked = os.path.join(work, "node")
    with tarfile.open(archive) as tar:
        tar.extractall(unpacked)  # the archive is the one its digest names
    return sources["url"], os.path.getsize(archive), disk_bytes(unpacked)


def package_sizes(work):
    with open(os.path.join(VOZ, "package-lock.json")) as f:
        lock = json.load(f)
    with open(os.path.join(VOZ, "package.json")) as f:
        manifest = json.load(f)
    unserved = sorted(key[len("node_modules/"):] for key, entry in lock["packages"].items()
                      if "PLACEHOLDER" in entry.get("integrity", ""))
    for name in unserved:
        del lock["packages"]["node_modules/" + name]
    # What the unserved packages brought in becomes the root's own.
    kept = {key[len("node_modules/"):]: entry["version"] for key, entry in lock["packages"].items()
            if key and not any(key[len("node_modules/"):] in (lock["packages"].get(k) or {}).get(
                "dependencies", {}) for k in lock["packages"] if k)}
    for entry in lock["packages"].values():
        entry.pop("optional", None)
    manifest["dependencies"] = lock["packages"][""]["dependencies"] = kept
    app = os.path.join(work, "app")
    os.makedirs(app)
    with open(os.path.join(app, "package-lock.json"), "w") as f:
        json.dump(lock, f)
    with open(os.path.join(app, "package.json"), "w") as f:
        json.dump(manifest, f)
    with open(os.path.join(app, ".npmrc"), "w") as f:
        f.write("onnxruntime-node-install=skip\n")
    cache = os.path.join(work, "npm-cache")
    subprocess.run(["npm", "ci", "--omit=dev", "--no-audit", "--no-fund", "--cache", cache], cwd=app,
                   check=True, capture_output=True)
    modules = os.path.join(app, "node_modules")
    return unserved, tree_bytes(os.path.join(cache, "_cacache", "content-v2")), disk_bytes(modules), \
        disk_bytes(cache)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--probe", default=os.path.join(ROOT, "build", "bin", "engine-probe"))
    args = parser.parse_args(argv)
    mb = lambda n: f"{n / 1e6:,.0f} MB"  # noqa: E731
    with tempfile.TemporaryDirectory() as work:
        url, download, disk = node_sizes(args.probe, work)
        print(f"Node ({url}): {mb(download)} to download, {mb(disk)} on disk")
        unserved, download, modules, cache = package_sizes(work)
        print(f"npm packages but {', '.join(unserved)} (not served): {mb(download)} to download, "
              f"{mb(modules + cache)} on disk ({mb(modules)} installed, {mb(cache)} npm cache)")


if __name__ == "__main__":
    main(sys.argv[1:])
