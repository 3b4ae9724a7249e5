#!/usr/bin/env bash
# run_e2e.sh COMMAND [ARGS...]: runs COMMAND the way a user's desktop would
# run the program, but private to this run: its own X server, HOME and XDG
# folders (run_gtk_test.sh), a session bus (dbus-run-session), a PulseAudio
# server (with_pulse.sh) and a compositing manager (with_compositor.sh).
#
# The speech engine listens on a fixed port. As root, the run gets a network
# namespace of its own (only loopback up), so parallel tests and a developer's
# engine never meet it; elsewhere it shares the machine's loopback.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
gtk="$here/../gtk"
for tool in xvfb-run Xvfb xauth xdotool xprop xwininfo import dbus-run-session pulseaudio pactl pacat xcompmgr; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run_e2e: $tool is missing; install it with scripts/bootstrap." >&2
    exit 1
  fi
done
# A float sink at 16 kHz carries the live scene's coded speech unchanged: an
# integer sink would round it, a resampler would blur its levels.
export PULSE_TEST_SINK_ARGS="format=float32le rate=16000"
inner=("$gtk/run_gtk_test.sh" dbus-run-session -- "$gtk/with_pulse.sh" "$here/with_compositor.sh" "$@")
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null 2>&1 && [ -z "${HARLOWMERE_E2E_NETNS:-}" ]; then
  ns="hme2e$$"
  if ip netns add "$ns" 2>/dev/null; then
    trap 'ip netns del "$ns" 2>/dev/null' EXIT
    ip netns exec "$ns" ip link set lo up
    HARLOWMERE_E2E_NETNS="$ns" ip netns exec "$ns" "${inner[@]}"
    exit $?
  fi
fi
"${inner[@]}"
