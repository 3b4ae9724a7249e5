#!/usr/bin/env bash
# with_xvfb.sh COMMAND...: runs COMMAND on a private Xvfb display of 1280x800
# at 24 bits, on the first free display number.
set -euo pipefail
for tool in xvfb-run Xvfb xauth; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_xvfb: $tool is missing; install it with scripts/bootstrap." >&2
    exit 1
  fi
done
exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$@"
