#!/bin/bash
# Resident memory of the access server while 40 ReadOnly clients read the
# stored system query (GET /System/Query/) at once, three rounds in a row:
#   largest  the largest stored result the bounds allow: members of a device
#            each (about 2.9 KB and 90 values) up to both bounds at once,
#            16 MiB less the container's room and 524,288 values
#   worst    the worst shape within the bounds: {"Members": [{}, {}, ...]}
#            with as many values as the bound allows
#   past     16 MiB of the worst shape, past the bound of values (a file
#            the service no longer writes; a refusal, 503, is the answer)
# Each line gives the peak (VmHWM) during the rounds and what is still held
# (VmRSS) two seconds after them, and the answers. The goal: the process
# stays under 1 GiB. Each case runs on a fresh service under an address-space
# cap (8 GiB), in a network namespace of its own (the script enters one).
#
#   bench/system_query_readers.sh [service binary=build/veltrane]...
#   CASES="largest worst" READERS=40 SCHEME=https bench/system_query_readers.sh old/veltrane build/veltrane
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${SYSTEM_QUERY_READERS_NS:-}" ]; then
  exec unshare -n env SYSTEM_QUERY_READERS_NS=1 bash "$0" "$@"
fi
ip link set lo up
exes=("$@")
[ ${#exes[@]} -gt 0 ] || exes=("$root/build/veltrane")
cases="${CASES:-largest worst past}"
readers="${READERS:-40}"
scheme="${SCHEME:-http}"
cap_kib=$((8 << 20))
password="Bench-secret-1"

work="$(mktemp -d)"
vpid=""
cleanup() {
  [ -n "$vpid" ] && kill "$vpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The stored documents, made once.
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
BYTES, VALUES = 16 << 20, 1 << 19   # the bound of systemquery.json
ROOM = 256 << 10                     # the container's share of it
def device(i):
    a = "10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255)
    base = "http://%s:80" % a
    return {"Self": base + "/Query/", "Devices": {"Members": [{
        "Self": base + "/Compute/Devices/dev%06d/" % i, "ID": "dev%06d" % i, "Name": "node-%06d.example" % i,
        "Model": "C1000-%04d" % (i % 9999), "Manufacturer": "Example Systems", "SerialNumber": "SN%010d" % i,
        "Hostname": "node-%06d" % i, "DurableName": "naa.%016x" % i, "Architecture": "x86_64",
        "Domain": "example", "ManagementPath": base + "/Compute/Devices/dev%06d/" % i,
        "SelfAliases": [base + "/Compute/Devices/dev%06d/" % i, "http://[fd00::%x]:80/Compute/Devices/dev%06d/" % (i, i)],
        "SystemType": {"ID": 1, "Name": "Compute"},
        "Status": {"State": {"ID": 4, "Name": "In Service"}, "Health": [{"ID": 5, "Name": "OK"}],
                   "Details": ["OK", "fan %d nominal" % (i % 8), "psu redundant"]},
        "Capabilities": {"Members": [{"ID": c, "Name": "Capability %d" % c} for c in (2, 3, 5, 7)]},
        "Memory": 256 << 30, "SlotNumber": i % 42,
        "Description": "compute node %d of the bench; " % i + "notes " * 310,
    }]}}
members, size, values = [], len('{"Self":"http://127.0.0.1:65535/System/Query/","Members":[]}'), 4
def count(v):
    if isinstance(v, dict): return 1 + sum(1 + count(x) for x in v.values())
    if isinstance(v, list): return 1 + sum(count(x) for x in v)
    return 1
i = 0
while True:
    m = device(i)
    t = json.dumps(m, separators=(",", ":"))
    n = count(m)
    if size + len(t) + 1 > BYTES - ROOM or values + n > VALUES - 2048: break
    members.append(m); size += len(t) + 1; values += n; i += 1
with open(work + "/largest.json", "w") as f:
    json.dump({"Self": "http://127.0.0.1:1/System/Query/", "Members": members}, f, separators=(",", ":"))
with open(work + "/worst.json", "w") as f:
    f.write('{"Members":[' + ",".join(["{}"] * (VALUES - 3)) + "]}")
with open(work + "/past.json", "w") as f:
    f.write('{"Members":[' + ",".join(["{}"] * ((BYTES - 16) // 3)) + "]}")
print("largest: %d members, %d bytes, %d values" % (len(members), size, values))
PY

run_case() {  # exe case -> one line
  local exe="$1" which="$2" hp hsp svc
  hp=$(free_port); hsp=$(free_port)
  svc="$work/svc"
  rm -rf "$svc"; mkdir -p "$svc"
  cp "$exe" "$svc/veltrane"
  cp -r "$root/supportfiles" "$svc/supportfiles"
  (cd "$svc" && ulimit -v "$cap_kib" && VELTRANE_ADMIN_PASSWORD="$password" \
     exec ./veltrane -device tirn -httpport "$hp" -httpsport "$hsp" -varnex=false -redfish=false -obln=false \
     >"$svc/out.log" 2>&1) &
  vpid=$!
  for _ in $(seq 300); do curl -sf -o /dev/null "http://127.0.0.1:$hp/Query/" && break; sleep 0.1; done
  cp "$work/$which.json" "$svc/supportfiles/systemquery.json"
  python3 - "$which" "$hp" "$password" "$vpid" "$readers" "$scheme" "$hsp" <<'PY'
import base64, http.client, json, os, ssl, sys, threading, time
which, port, password, pid, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
tls = sys.argv[6] == "https"
def basic(user, pw): return "Basic " + base64.b64encode(("%s:%s" % (user, pw)).encode()).decode()
def call(method, path, auth, body=None, reading=False):
    if reading and tls:
        c = http.client.HTTPSConnection("127.0.0.1", int(sys.argv[7]), timeout=600,
                                        context=ssl._create_unverified_context())
    else:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request(method, path, body=json.dumps(body) if body is not None else None,
              headers={"Authorization": auth, "Connection": "close", "Content-Type": "application/json"})
    r = c.getresponse(); data = r.read(); c.close()
    return r.status, data
admin = basic("admin", password)
device = json.loads(call("GET", "/Compute/Devices/", admin)[1])["Members"][0]["ID"]
st, _ = call("POST", "/Compute/Devices/%s/Accounts/" % device, admin,
             {"UserID": "reader", "Role": {"ID": 1}, "BasicAuthentication": {"UserPassword": "Reader-secret-1"}})
if st != 201: sys.exit("the reader account was not made: %s" % st)
reader = basic("reader", "Reader-secret-1")
def status(field):
    for line in open("/proc/%s/status" % pid):
        if line.startswith(field): return int(line.split()[1])
    return 0
time.sleep(1)
before = status("VmRSS:")
open("/proc/%s/clear_refs" % pid, "w").write("5")
answers, lengths, lock = {}, set(), threading.Lock()
t0 = time.monotonic()
for _ in range(3):
    def one():
        try:
            s, body = call("GET", "/System/Query/", reader, reading=True)
        except Exception as e:
            s, body = type(e).__name__, b""
        with lock:
            answers[s] = answers.get(s, 0) + 1
            if s == 200: lengths.add(len(body))
    threads = [threading.Thread(target=one) for _ in range(n)]
    for t in threads: t.start()
    for t in threads: t.join()
took = time.monotonic() - t0
time.sleep(2)
alive = os.path.exists("/proc/%s" % pid) and "zombie" not in open("/proc/%s/status" % pid).read()
print("%-8s %d %s readers x3: peak %7.1f MiB  held %7.1f MiB (before %6.1f)  %5.1f s  answers %s  body %s  %s" % (
    which, n, sys.argv[6], status("VmHWM:") / 1024 if alive else 0, status("VmRSS:") / 1024 if alive else 0, before / 1024, took,
    " ".join("%sx%d" % kv for kv in sorted(answers.items(), key=str)),
    ",".join(str(l) for l in sorted(lengths)) or "-", "alive" if alive else "DIED"))
PY
  kill "$vpid" 2>/dev/null || true
  wait "$vpid" 2>/dev/null || true
  vpid=""
}

echo "cores: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for exe in "${exes[@]}"; do
  exe="$(realpath "$exe")"
  [ -x "$exe" ] || { echo "build first: $exe missing" >&2; exit 1; }
  echo "service: $exe"
  for c in $cases; do run_case "$exe" "$c"; done
done
