#!/usr/bin/python3
"""Writes a Node release archive for the Vaz + Iru install tests to standard
output (gzip-compressed tar, top folder node-v22.23.4-linux-x64):

  bin/node                                 fake_node.sh (0755)
  bin/npm -> ../lib/node_modules/npm/bin/npm-cli.js
  lib/node_modules/npm/bin/npm-cli.js      fake_npm_cli.js
  include/node/<a 150-character folder>/v8.h   a long name

Options: --no-npm leaves npm out; --escape adds an entry "top/../escaped"
and a link "bin/outside -> ../../outside"; --chain adds links that each stay
inside alone but lead out together (through a link made earlier or later,
or by a hard link to a link), with files "pwned-*" written through them;
--format pax|gnu (default pax).
"""

import gzip
import io
import os
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = "node-v22.23.4-linux-x64"


def add_file(tar, name, data, mode=0o644):
    info = tarfile.TarInfo(TOP + "/" + name)
    info.size = len(data)
    info.mode = mode
    tar.addfile(info, io.BytesIO(data))


def add_link(tar, name, target):
    info = tarfile.TarInfo(TOP + "/" + name)
    info.type = tarfile.SYMTYPE
    info.linkname = target
    tar.addfile(info)


def main(args):
    fmt = tarfile.GNU_FORMAT if "gnu" in args else tarfile.PAX_FORMAT
    out = io.BytesIO()
    # No time stamp in the gzip header: the same options give the same bytes.
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=0) as packed, \
            tarfile.open(fileobj=packed, mode="w", format=fmt) as tar:
        top = tarfile.TarInfo(TOP)
        top.type = tarfile.DIRTYPE
        top.mode = 0o755
        tar.addfile(top)
        with open(os.path.join(HERE, "fake_node.sh"), "rb") as f:
            add_file(tar, "bin/node", f.read(), 0o755)
        if "--no-npm" not in args:
            add_link(tar, "bin/npm", "../lib/node_modules/npm/bin/npm-cli.js")
            with open(os.path.join(HERE, "fake_npm_cli.js"), "rb") as f:
                add_file(tar, "lib/node_modules/npm/bin/npm-cli.js", f.read())
        add_file(tar, "include/node/" + "n" * 150 + "/v8.h", b"// long name\n")
        if "--chain" in args:
            add_link(tar, "d1/up", "..")
            add_link(tar, "esc", "d1/up/..")
            add_file(tar, "esc/pwned-a", b"outside\n")
            add_link(tar, "d2/l1", "..")
            add_link(tar, "d2/l1/out", "..")
            add_file(tar, "d2/l1/out/pwned-b", b"outside\n")
            add_link(tar, "d3/deep/l", "../../x")
            hard = tarfile.TarInfo(TOP + "/h")
            hard.type = tarfile.LNKTYPE
            hard.linkname = TOP + "/d3/deep/l"
            tar.addfile(hard)
            add_link(tar, "esc2", "d4/x/..")
            add_link(tar, "d4/x", "..")
            add_file(tar, "esc2/pwned-c", b"outside\n")
        if "--escape" in args:
            add_file(tar, "../escaped", b"outside\n")
            add_link(tar, "bin/outside", "../../outside")
    sys.stdout.buffer.write(out.getvalue())


if __name__ == "__main__":
    main(sys.argv[1:])
