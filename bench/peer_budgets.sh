#!/bin/bash
# Peak resident memory (VmHWM) of the service while hostile peers answer
# with many small values:
#   readers:N  N clients at once read the analytics with Analyze=true from a
#              search engine that answers every search with some 8 MB of
#              small hits of the wrong shape (the hostile peer's "manyhits"
#              mode); also the log lines the service wrote meanwhile.
#   scan:N     an administrator's live system query of N enclosure addresses
#              (Netmask=127.77.0.0/..), every Redfish document some 8 MB of
#              "{}" elements (the hostile peer's "crowded" mode).
#   textscan:N the same scan, every Redfish answer some 8 MB of text that is
#              no JSON (the hostile peer's "huge" mode with "text").
#   behind:N   the scan of N addresses whose every Redfish answer is a JSON
#              document of some 8 MB, and one second into it another
#              administrator's query of one healthy enclosure (a peer in a
#              namespace of its own, 10.99.0.2), which waits for the first
#              scan's lock: the line gives the healthy query's time and
#              answer, and the device it listed. The system query's deadline
#              is 90 s (VELTRANE_SYSTEM_QUERY_DEADLINE_SECONDS).
# Each case runs on a fresh service under an address-space cap (8 GiB), in a
# network namespace of its own (the script enters one), so that the scan's
# peer may listen on port 443 of every loopback address.
#
#   bench/peer_budgets.sh [service binary=build/veltrane]...
#   CASES="readers:8 scan:64" bench/peer_budgets.sh old/veltrane build/veltrane
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${PEER_BUDGETS_NS:-}" ]; then
  exec unshare -n env PEER_BUDGETS_NS=1 bash "$0" "$@"
fi
ip link set lo up
exes=("$@")
[ ${#exes[@]} -gt 0 ] || exes=("$root/build/veltrane")
cases="${CASES:-readers:1 readers:8 readers:32 scan:1 scan:64}"
cap_kib=$((8 << 20))

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "vb-healthy-$$" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start_peer() {  # name args... -> waits for its PORT line
  python3 "$root/tests/peers/hostile_peer.py" "${@:2}" >"$work/$1.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^PORT' "$work/$1.out" 2>/dev/null && return 0; sleep 0.05; done
  echo "the $1 peer did not start" >&2
  exit 1
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
engine=127.0.0.9
start_peer engine --host "$engine" --port 9200
start_peer enclosure --host 0.0.0.0 --port 443 --cert "$work/cert.pem" --key "$work/key.pem"
# The healthy enclosure of "behind:N", outside this namespace's loopback.
healthy_ns="vb-healthy-$$"
case "$cases" in *behind:*)
  ip netns add "$healthy_ns"
  ip link add vb-here type veth peer name vb-there
  ip link set vb-there netns "$healthy_ns"
  ip addr add 10.99.0.1/24 dev vb-here && ip link set vb-here up
  ip netns exec "$healthy_ns" ip addr add 10.99.0.2/24 dev vb-there
  ip netns exec "$healthy_ns" ip link set vb-there up
  ip netns exec "$healthy_ns" ip link set lo up
  ip netns exec "$healthy_ns" python3 "$root/tests/peers/hostile_peer.py" --host 10.99.0.2 --port 443 \
    --cert "$work/cert.pem" --key "$work/key.pem" >"$work/healthy.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^PORT' "$work/healthy.out" 2>/dev/null && break; sleep 0.05; done
  curl -sk -X POST -d '{"/redfish/v1/Chassis/Enclosure*": {"mode": "json", "headers": {"X-Powered-By": "Express"}, "json": {"Links": {"Storage": [{"@odata.id": "/redfish/v1/Storage/EnclosureABC"}]}, "SerialNumber": "SN1", "Status": {"Health": "OK", "State": "Enabled"}}}}' \
    "https://10.99.0.2/_hostile/modes" >/dev/null
  ;;
esac
modes() {  # url json
  curl -sk -X POST -d '{}' "$1/_hostile/reset" >/dev/null
  curl -sk -X POST -d "$2" "$1/_hostile/modes" >/dev/null
}
password="Bench-secret-1"

run_case() {  # exe case -> one line
  local exe="$1" spec="$2" hp hsp svc vpid redfish=false
  case "$spec" in scan:* | textscan:* | behind:*) redfish=true ;; esac
  hp=$(free_port); hsp=$(free_port)
  svc="$work/svc"
  rm -rf "$svc"; mkdir -p "$svc"
  cp "$exe" "$svc/veltrane"
  cp -r "$root/supportfiles" "$svc/supportfiles"
  printf '{"ClusterSettings":{"Nodes":[{"IPAddress":"%s","Username":"elastic","Password":"pw"}]}}' "$engine" \
    >"$svc/supportfiles/applicationsettings.json"
  modes "http://$engine:9200" '{}'
  modes "https://127.77.0.1" '{}'
  (cd "$svc" && ulimit -v "$cap_kib" && VELTRANE_ADMIN_PASSWORD="$password" VELTRANE_SYSTEM_QUERY_DEADLINE_SECONDS=90 \
     exec ./veltrane -device tirn -httpport "$hp" -httpsport "$hsp" -varnex=false -redfish="$redfish" -obln=false \
     >"$svc/out.log" 2>&1) &
  vpid=$!
  for _ in $(seq 300); do curl -sf -o /dev/null "http://127.0.0.1:$hp/Query/" && break; sleep 0.1; done
  sleep 2  # the start-up's reads settle
  # The search engine of "behind:N" holds no credentials and answers at once.
  case "$spec" in behind:*) ;; *) modes "http://$engine:9200" '{"*": {"mode": "manyhits", "bytes": 8000000, "hit": {"_source": {}}}}' ;; esac
  case "$spec" in
    textscan:*) modes "https://127.77.0.1" '{"/redfish/v1/*": {"mode": "huge", "text": true, "bytes": 8089600, "headers": {"X-Powered-By": "Express"}}}' ;;
    behind:*) modes "https://127.77.0.1" '{"/redfish/v1/*": {"mode": "huge", "bytes": 8089600, "headers": {"X-Powered-By": "Express"}}}' ;;
    *) modes "https://127.77.0.1" '{"/redfish/v1/*": {"mode": "crowded", "bytes": 8089600, "headers": {"X-Powered-By": "Express"}}}' ;;
  esac
  python3 - "$spec" "$hp" "$password" "$vpid" "$svc/out.log" <<'PY'
import base64, http.client, json, os, sys, threading, time
spec, port, password, pid, logfile = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
auth = "Basic " + base64.b64encode(("admin:" + password).encode()).decode()
def get(path, timeout=600):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    c.request("GET", path, headers={"Authorization": auth, "Connection": "close"})
    r = c.getresponse(); body = r.read(); c.close()
    return r.status, body
devices = json.loads(get("/Compute/Devices/")[1])
device = devices["Members"][0]["ID"]
lines_before = sum(1 for _ in open(logfile, errors="replace"))
open("/proc/%s/clear_refs" % pid, "w").write("5")
peak = [0]
done = threading.Event()
def watch():
    while not done.is_set():
        try:
            for line in open("/proc/%s/status" % pid):
                if line.startswith("VmHWM:"):
                    peak[0] = max(peak[0], int(line.split()[1]))
        except OSError:
            return
        time.sleep(0.05)
threading.Thread(target=watch, daemon=True).start()
kind, _, n = spec.partition(":")
behind = kind == "behind"
kind = "scan" if kind in ("textscan", "behind") else kind
n = int(n)
healthy = {}
if behind:
    def second():
        time.sleep(1)
        t = time.monotonic()
        try:
            s, body = get("/System/Query/?Dynamic=true&Netmask=10.99.0.2/32", timeout=600)
            ids = [m["Devices"]["Members"][0].get("ID") for m in json.loads(body).get("Members", [])] if s == 200 else []
        except Exception as e:
            s, ids = type(e).__name__, []
        healthy.update(status=s, took=time.monotonic() - t, ids=ids)
    healthy_thread = threading.Thread(target=second)
    healthy_thread.start()
statuses = []
lock = threading.Lock()
t0 = time.monotonic()
if kind == "readers":
    def one():
        try:
            s, _ = get("/Compute/Devices/%s/Analytics/?Analyze=true" % device)
        except Exception as e:
            s = type(e).__name__
        with lock:
            statuses.append(s)
    threads = [threading.Thread(target=one) for _ in range(n)]
    for t in threads: t.start()
    for t in threads: t.join()
else:
    bits = 32 - (n - 1).bit_length()
    try:
        s, body = get("/System/Query/?Dynamic=true&Netmask=127.77.0.0/%d" % bits if n > 1 else
                      "/System/Query/?Dynamic=true&Netmask=127.77.0.1/32", timeout=float(os.environ.get("SCAN_WAIT", 600)))
    except Exception as e:  # no answer in time: the peak so far is still told
        s = type(e).__name__
    statuses.append(s)
took = time.monotonic() - t0
if behind:
    healthy_thread.join()
time.sleep(0.3)
done.set()
alive = os.path.exists("/proc/%s" % pid) and "zombie" not in open("/proc/%s/status" % pid).read()
lines = sum(1 for _ in open(logfile, errors="replace")) - lines_before
counts = {}
for s in statuses: counts[s] = counts.get(s, 0) + 1
print("%-12s peak %7.1f MiB  %6.1f s  %8d log lines  answers %s  %s" % (
    spec, peak[0] / 1024, took, lines, " ".join("%sx%d" % kv for kv in sorted(counts.items(), key=str)),
    "alive" if alive else "DIED"))
if behind:
    print("%-12s the healthy query behind it: %6.1f s, answer %s, devices %s" % (
        "", healthy["took"], healthy["status"], ",".join(map(str, healthy["ids"])) or "none"))
PY
  kill "$vpid" 2>/dev/null || true
  wait "$vpid" 2>/dev/null || true
}

echo "cores: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for exe in "${exes[@]}"; do
  exe="$(realpath "$exe")"
  [ -x "$exe" ] || { echo "build first: $exe missing" >&2; exit 1; }
  echo "service: $exe"
  for c in $cases; do run_case "$exe" "$c"; done
done
