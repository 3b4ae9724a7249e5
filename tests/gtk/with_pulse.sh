#!/usr/bin/env bash
# with_pulse.sh COMMAND [ARGS...]: runs COMMAND with a private PulseAudio
# server (a null sink and a silent microphone: WebKit skips sink monitors) in
# $XDG_RUNTIME_DIR, started as our child and stopped afterwards.
# PULSE_TEST_SINK_ARGS adds arguments to the null sink (its format, rate).
set -uo pipefail
run="$XDG_RUNTIME_DIR/pulse-test"
mkdir -p "$run"
cat >"$run/default.pa" <<PA
load-module module-null-sink sink_name=test_sink ${PULSE_TEST_SINK_ARGS:-}
set-default-sink test_sink
load-module module-null-source source_name=test_microphone
set-default-source test_microphone
load-module module-native-protocol-unix socket=$run/native auth-anonymous=1
PA
pulseaudio -n -F "$run/default.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  >"$run/log" 2>&1 &
pulse=$!
trap 'kill "$pulse" 2>/dev/null; wait "$pulse" 2>/dev/null' EXIT
export PULSE_SERVER="unix:$run/native"
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.05
done
"$@"
