#!/usr/bin/env bash
# run_gtk_test.sh COMMAND [ARGS...]: runs one GTK test on an X server of its
# own, with the home and every XDG folder in a fresh temporary folder, so no
# cache or setting lands in the user's home and runs never share state.
set -uo pipefail
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -m 0700 "$root/run"
mkdir -p "$root/home" "$root/cache" "$root/config" "$root/data"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run" XDG_CACHE_HOME="$root/cache" \
  XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" GTK_TEST_ROOT="$root"
# No accessibility bus and no session bus unless the test starts its own.
export NO_AT_BRIDGE=1 GTK_A11Y=none
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$@"
