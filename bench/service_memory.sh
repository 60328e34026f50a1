#!/bin/bash
# Resident memory of the service on the compute device type: idle, after 300
# accounts are created, and after 600 account changes sent by 16 clients at
# once (keep-alive off). Extra environment for the service (for example
# MALLOC_ARENA_MAX=2 or LD_PRELOAD of another allocator) is passed through.
#
#   [VAR=value ...] bench/service_memory.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="$root/build/veltrane"
[ -x "$exe" ] || { echo "build first: $exe missing" >&2; exit 1; }
work="$(mktemp -d)"
vpid=""
cleanup() {
  [ -n "$vpid" ] && kill "$vpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
password="Bench-secret-1"
cp "$exe" "$work/veltrane"
cp -r "$root/supportfiles" "$work/supportfiles"
VELTRANE_ADMIN_PASSWORD="$password" "$work/veltrane" -device compute -httpport "$port" -httpsport "$sport" \
  -varnex=false -redfish=false -obln=false >"$work/out.log" 2>&1 &
vpid=$!
until curl -sf -o /dev/null "http://127.0.0.1:$port/Query/"; do
  kill -0 "$vpid" 2>/dev/null || { cat "$work/out.log" >&2; exit 1; }
  sleep 0.02
done
rss() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$vpid/status"; }
sleep 1
echo "idle: $(rss) MiB"
python3 - "$port" "$password" "$vpid" <<'PY'
import base64, http.client, json, sys
from concurrent.futures import ThreadPoolExecutor
port, password, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]
auth = {"Authorization": "Basic " + base64.b64encode(("admin:" + password).encode()).decode(),
        "Content-Type": "application/json", "Connection": "close"}
def call(method, path, body=None, extra=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    h = dict(auth, **(extra or {}))
    c.request(method, path, body=json.dumps(body) if body is not None else None, headers=h)
    r = c.getresponse(); data = r.read(); c.close()
    return r.status, r.getheader("Etag"), data
def rss():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS:"): return "%.1f" % (int(line.split()[1]) / 1024)
# The accounts of a compute node are under its device.
st, _, data = call("GET", "/Compute/Devices/")
accounts = "/Compute/Devices/%s/Accounts/" % json.loads(data)["Members"][0]["ID"]
def create(i):
    return call("POST", accounts, {"UserID": "user%03d" % i, "Role": {"ID": 1},
                "BasicAuthentication": {"UserPassword": "Aa1!aaaa%03d" % i}})[0]
with ThreadPoolExecutor(16) as ex:
    codes = list(ex.map(create, range(300)))
print("after 300 creations: %s MiB (answers %s)" % (rss(), sorted(set(codes))))
if set(codes) != {201}: sys.exit("account creations failed: %s" % sorted(set(codes)))
def change(i):
    path = accounts + "user%03d/" % (i % 300)
    st, etag, _ = call("GET", path)
    return call("PUT", path, {"Role": {"ID": 2 - (i // 300)}}, {"If-Match": etag or ""})[0]
with ThreadPoolExecutor(16) as ex:
    codes = list(ex.map(change, range(600)))
print("after 600 changes: %s MiB (answers %s)" % (rss(), sorted(set(codes))))
if not set(codes) <= {200, 204}: sys.exit("account changes failed: %s" % sorted(set(codes)))
PY
sleep 2
echo "2 s later: $(rss) MiB"
