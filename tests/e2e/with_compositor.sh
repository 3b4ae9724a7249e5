#!/usr/bin/env bash
# with_compositor.sh COMMAND [ARGS...]: runs COMMAND with a compositing
# manager on the display, so transparent windows (the overlay) show what lies
# behind them in screenshots, as on a user's desktop.
set -uo pipefail
xcompmgr >/dev/null 2>&1 &
compositor=$!
trap 'kill "$compositor" 2>/dev/null; wait "$compositor" 2>/dev/null' EXIT
"$@"
