#!/usr/bin/env bash
# A request from another machine: a network namespace joined by a veth pair
# plays the other machine. Guarded paths refuse it with the peer sentence, the
# public index answers it. Exits 77 (skipped) where namespaces cannot be made.
set -euo pipefail
binary=$1

if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || ! command -v curl >/dev/null; then
  echo "skipped: needs root, iproute2 and curl to make a network namespace"
  exit 77
fi
tag="hm$$"
ns="${tag}ns"
if ! ip netns add "$ns" 2>/dev/null; then
  echo "skipped: this machine does not allow network namespaces (ip netns add failed)"
  exit 77
fi
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  ip link del "${tag}a" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Addresses of our own test hosts only, on a link that exists inside this test.
octet=$(( ($$ % 200) + 20 ))
host_ip="10.213.${octet}.1"
peer_ip="10.213.${octet}.2"
ip link add "${tag}a" type veth peer name "${tag}b"
ip link set "${tag}b" netns "$ns"
ip addr add "${host_ip}/30" dev "${tag}a"
ip link set "${tag}a" up
ip netns exec "$ns" ip addr add "${peer_ip}/30" dev "${tag}b"
ip netns exec "$ns" ip link set "${tag}b" up
ip netns exec "$ns" ip link set lo up

HARLOWMERE_DATA_DIR="$work" HARLOWMERE_HOST="$host_ip" HARLOWMERE_PORT=0 \
  "$binary" >"$work/out" 2>"$work/err" &
server_pid=$!
for _ in $(seq 50); do
  grep -q 'listen on' "$work/out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/.*:\([0-9]*\)\/$/\1/p' "$work/out")
[ -n "$port" ] || { echo "FAIL: harlowmere did not start"; cat "$work/err"; exit 1; }

fail=0
body=$(ip netns exec "$ns" curl -s -m 5 -H 'Host: localhost' "http://${host_ip}:${port}/health")
expected='{"error":"This address only answers the computer it runs on."}'
if [ "$body" != "$expected" ]; then
  echo "FAIL: /health from another machine answered: $body"
  fail=1
fi
index=$(ip netns exec "$ns" curl -s -m 5 -o /dev/null -w '%{http_code}' "http://${host_ip}:${port}/")
if [ "$index" != "200" ]; then
  echo "FAIL: / from another machine answered $index"
  fail=1
fi
[ "$fail" -eq 0 ] && echo "ok: another machine gets the peer sentence on guarded paths only"
exit "$fail"
