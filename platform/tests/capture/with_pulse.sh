#!/usr/bin/env bash
# with_pulse.sh COMMAND...: runs COMMAND against a private PulseAudio server
# started for this run alone (null sink as the default, anonymous unix socket,
# a silent keeper stream so that new streams start at once), then stops it.
set -euo pipefail

for tool in pulseaudio pactl pacat; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_pulse: $tool is missing; install it with scripts/bootstrap." >&2
    exit 1
  fi
done

run=$(mktemp -d)
server_pid=""
keeper_pid=""
stop_all() {
  if [ -n "$keeper_pid" ]; then kill "$keeper_pid" 2>/dev/null || true; wait "$keeper_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$run"
}
trap stop_all EXIT

# Clients and the server write under HOME and XDG_RUNTIME_DIR: keep both here.
export HOME="$run" XDG_RUNTIME_DIR="$run/runtime" XDG_CONFIG_HOME="$run/config"
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$run/pulse"
cat >"$run/server.pa" <<PA
load-module module-null-sink sink_name=harlowmere_test
set-default-sink harlowmere_test
load-module module-native-protocol-unix socket=$run/pulse/native auth-anonymous=1
PA
pulseaudio -n -F "$run/server.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  >"$run/server.log" 2>&1 &
server_pid=$!
export PULSE_SERVER="unix:$run/pulse/native"

for _ in $(seq 200); do
  pactl info >/dev/null 2>&1 && break
  if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if ! pactl info >/dev/null 2>&1; then
  echo "with_pulse: the private PulseAudio server did not start:" >&2
  cat "$run/server.log" >&2
  exit 1
fi

# An idle null sink starts new streams late; a stream of silence keeps it busy.
pacat --playback --raw --latency-msec=20 --client-name=keeper \
  --property=application.id=org.harlowmere.test.keeper /dev/zero &
keeper_pid=$!

status=0
"$@" || status=$?
exit "$status"
