#!/bin/bash
# Latency of the compute device's documents on the real host (no stand-ins):
# start-up to the first answer, then median and 99th percentile of GET
# /Compute/Devices/<id>/ with 16 concurrent clients, of each sub-resource,
# and of a 404 for a sub-resource the device does not carry; beside each,
# the processes the service started per request (with COUNT=1, through
# strace, which slows every request: take the times from a run without it).
#
#   bench/device_reads.sh [seconds per path=5] [connections=16]
#   COUNT=1 bench/device_reads.sh 3
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-5}"
conns="${2:-16}"

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
hp=$(free_port); hsp=$(free_port)
password="bench-secret-85"
auth="Authorization: Basic $(printf 'admin:%s' "$password" | base64)"
# VELTRANE_BIN measures another build (an earlier one, for comparison).
mkdir -p "$work/svc"
cp "${VELTRANE_BIN:-$root/build/veltrane}" "$work/svc/veltrane"
cp -r "$root/supportfiles" "$work/svc/" 2>/dev/null || mkdir -p "$work/svc/supportfiles"

# Start-up: from the start of the process to the first answer of the device
# collection.
t0=$(date +%s%N)
trace=()
if [ "${COUNT:-0}" = 1 ]; then trace=(strace -f -qq -e trace=execve -o "$work/exec.log"); fi
(cd "$work/svc" && VELTRANE_ADMIN_PASSWORD="$password" exec "${trace[@]}" ./veltrane -device compute \
  -httpport "$hp" -httpsport "$hsp" -varnex=false -redfish=false -obln=false >"$work/svc.out" 2>&1) &
pid=$!
until curl -s -o /dev/null -H "$auth" "http://127.0.0.1:$hp/Compute/Devices/"; do sleep 0.005; done
t1=$(date +%s%N)
echo "start-up to first answer: $(( (t1 - t0) / 1000000 )) ms"
id=$(curl -s -H "$auth" "http://127.0.0.1:$hp/Compute/Devices/" | python3 -c 'import json,sys; print(json.load(sys.stdin)["Members"][0]["ID"])')
dev="/Compute/Devices/$id/"
sleep 2  # the background reads of start-up

execs() { [ -f "$work/exec.log" ] && grep -c 'execve(.*= 0$' "$work/exec.log" || echo 0; }
run() {  # path -> "path median p99 requests errors commands/request"
  local before after out
  before=$(execs)
  out=$(wrk -t 2 -c "$conns" -d "${secs}s" --latency -H "Connection: close" -H "$auth" "http://127.0.0.1:$hp$1")
  after=$(execs)
  echo "$out" | awk -v p="$1" -v c=$((after - before)) '
    /^ +50%/ {m=$2} /^ +99%/ {q=$2} /requests in/ {n=$1}
    /Non-2xx or 3xx/ {e=$NF} /Socket errors/ {s=$0}
    END {printf "%-40s median %8s  p99 %8s  requests %6s  non-2xx %4s  commands/request %.2f %s\n", p, m, q, n, e+0, (n ? c/n : 0), s}'
}
run "$dev"
for sub in OperatingSystem/ Processors/ Media/ Volumes/ Ports/ Adapters/ SystemClock/; do run "$dev$sub"; done
run "${dev}Performance/"
run "${dev}Pools/"
