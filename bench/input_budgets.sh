#!/bin/bash
# Peak resident memory (VmHWM) of the service against inputs that parse into
# large trees: a proxied read of an enclosure whose drives each answer a
# document of nearly 8 MiB of "{}" elements (the hostile peer's "crowded"
# mode, on port 443 of a loopback address of its own), and an admin's JSON
# body of many "{}" elements sent to a JSON resource. Each case runs on a
# fresh service, under an address-space cap (8 GiB) so that a service
# without budgets fails alone instead of taking the machine's memory.
#
#   bench/input_budgets.sh [service binary=build/veltrane]
#   CASES="drives:8 body:50:/System/Groups/" bench/input_budgets.sh /work/main/build/veltrane
#
# A case is drives:<count> (GET .../Media/ of <count> drives) or
# body:<MB>:<path> (a POST, or a PUT with the resource's ETag for
# /Query/InformationStructure/); a path under /Compute/ runs the compute
# device type, a "*" in it standing for the first device's ID.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="$(realpath "${1:-$root/build/veltrane}")"
[ -x "$exe" ] || { echo "build first: $exe missing" >&2; exit 1; }
cases="${CASES:-drives:8 drives:64 body:50:/Query/InformationStructure/ body:50:/System/Groups/ body:200:/Query/InformationStructure/ body:200:/System/Groups/}"
cap_kib=$((8 << 20))

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
password="Bench-secret-1"

# The enclosure: the hostile peer over TLS on port 443 of a loopback address.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
peer=""
for n in $(seq 2 20); do
  addr="127.77.$((RANDOM % 250 + 1)).$n"
  python3 "$root/tests/peers/hostile_peer.py" --host "$addr" --port 443 --cert "$work/cert.pem" \
    --key "$work/key.pem" >"$work/peer.out" 2>&1 &
  p=$!
  for _ in $(seq 100); do grep -q '^PORT' "$work/peer.out" 2>/dev/null && break; kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
  if grep -q '^PORT 443' "$work/peer.out"; then pids+=("$p"); peer="$addr"; break; fi
  kill "$p" 2>/dev/null || true
done
[ -n "$peer" ] || { echo "the hostile peer did not start on port 443" >&2; exit 1; }

modes() {  # drives -> the modes of a healthy enclosure with that many crowded drives
  python3 - "$1" <<'PY'
import json, sys
v = "/redfish/v1/"
storage = v + "Systems/Self/Storage/abc"
docs = {v: {"Id": "RootService"},
        v + "UpdateService/FirmwareInventory/IOModuleA_OOBM": {"Version": "4.1.0"},
        v + "UpdateService/FirmwareInventory/IOModuleB_OOBM": {"Version": "4.1.0"},
        v + "Chassis/Enclosure/": {
            "Links": {"Storage": [{"@odata.id": "/redfish/v1/Storage/ABC"}]}, "SerialNumber": "S-A",
            "Model": "EN-102", "Manufacturer": "Maker", "ChassisType": "Enclosure", "IndicatorLED": "Off",
            "Actions": {"Oem": {"TMQ": {}}}, "Oem": {"TMQ": {"CoverSensor": "OK"}},
            "Status": {"Health": "OK", "State": "Enabled"}}}
modes = {p: {"mode": "json", "json": d} for p, d in docs.items()}
modes[storage] = {"mode": "links", "count": int(sys.argv[1]), "prefix": storage + "/Drives/"}
modes[storage + "/Drives/*"] = {"mode": "crowded", "bytes": 7900 * 1024}
print(json.dumps(modes))
PY
}

run_case() {  # case -> one line: the case, its answer, the service's peak
  local spec="$1" hp hsp svc vpid device=tirn
  case "$spec" in body:*:/Compute/*) device=compute ;; esac
  hp=$(free_port); hsp=$(free_port)
  svc="$work/svc"
  rm -rf "$svc"; mkdir -p "$svc"
  cp "$exe" "$svc/veltrane"
  cp -r "$root/supportfiles" "$svc/supportfiles"
  cat >"$svc/supportfiles/informationstructure.json" <<JSON
{"HTTPPort": $hp, "HTTPSPort": $hsp, "Discovery": {"Netmasks": [{"Netmask": "$peer/32", "Enabled": true}]}}
JSON
  (cd "$svc" && ulimit -v "$cap_kib" && VELTRANE_ADMIN_PASSWORD="$password" \
     VELTRANE_DEFAULT_DEVICE_CREDENTIAL="$(printf 'def:defpw' | base64)" \
     exec ./veltrane -device "$device" -httpport "$hp" -httpsport "$hsp" -varnex=false -redfish=false -obln=false \
     >"$svc/out.log" 2>&1) &
  vpid=$!
  for _ in $(seq 300); do curl -sf -o /dev/null "http://127.0.0.1:$hp/Query/" && break; sleep 0.1; done
  sleep 2  # the host facts read after start-up settle the documents' tags
  curl -sk -X POST -d '{}' "https://$peer/_hostile/reset" >/dev/null
  python3 - "$spec" "$hp" "$password" "$vpid" "$peer" "$(modes "${spec#drives:}" 2>/dev/null || echo '{}')" <<'PY'
import base64, http.client, json, os, select, socket, ssl, sys, threading, time
spec, port, password, pid, peer, modes = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
auth = "Basic " + base64.b64encode(("admin:" + password).encode()).decode()
peak = [0]
done = threading.Event()
def watch():  # the service's peak, read until it ends (or dies)
    while not done.is_set():
        try:
            for line in open("/proc/%s/status" % pid):
                if line.startswith("VmHWM:"):
                    peak[0] = max(peak[0], int(line.split()[1]))
        except OSError:
            return
        time.sleep(0.05)
threading.Thread(target=watch, daemon=True).start()
kind, _, rest = spec.partition(":")
if kind == "drives":
    c = http.client.HTTPSConnection(peer, 443, context=ssl._create_unverified_context(), timeout=30)
    c.request("POST", "/_hostile/modes", body=modes); c.getresponse().read(); c.close()
    method, path, body = "GET", "/Storage/Devices/abc-A/Media/?IPAddress=" + peer, None
else:
    mb, _, path = rest.partition(":")
    n = int(mb) * 1000 * 1000
    count = (n - 8) // 3
    body = b'{"x":[{}' + b",{}" * count + b"]}"
    method = "PUT" if path.startswith("/Query/") else "POST"
def get(p):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", p, headers={"Authorization": auth, "Connection": "close"})
    r = c.getresponse(); data = r.read(); c.close()
    return r, data
if "*" in path:
    _, data = get(path.split("*")[0])
    path = path.replace("*", json.loads(data)["Members"][0]["ID"])
status, note = "-", ""
headers = {"Authorization": auth, "Connection": "close", "Host": "127.0.0.1:%d" % port}
if method == "PUT":
    headers["If-Match"] = get(path)[0].getheader("Etag") or ""
if body is not None:
    headers["Content-Type"] = "application/json"
    headers["Content-Length"] = str(len(body))
# The body goes in pieces while no answer has come: a service that refuses
# it on its announced length answers before it is sent.
s = socket.create_connection(("127.0.0.1", port), timeout=600)
s.sendall(("%s %s HTTP/1.1\r\n" % (method, path) + "".join("%s: %s\r\n" % kv for kv in headers.items()) +
           "\r\n").encode())
answered = lambda wait: select.select([s], [], [], wait)[0]
sent = 0
try:
    while body is not None and sent < len(body) and not answered(0.2 if sent == 0 else 0):
        sent += s.send(body[sent:sent + (1 << 20)])
except OSError:
    pass
data = b""
try:
    while True:
        piece = s.recv(1 << 16)
        if not piece:
            break
        data += piece
except OSError:
    pass
s.close()
head, _, payload = data.partition(b"\r\n\r\n")
if head:
    status = int(head.split()[1])
    try:
        note = json.loads(payload)["Response"]["Message"][:70]
    except Exception:
        note = payload[:70].decode(errors="replace")
    if sent < len(body or b""):
        note = "(after %d of %d body bytes) %s" % (sent, len(body), note)
else:
    status, note = "no answer", ""
time.sleep(0.3)
alive = os.path.exists("/proc/%s" % pid) and "zombie" not in open("/proc/%s/status" % pid).read()
done.set()
print("%-36s %-9s peak %7.1f MiB  %s  %s" % (spec, status, peak[0] / 1024, "alive" if alive else "DIED", note))
PY
  kill "$vpid" 2>/dev/null || true
  wait "$vpid" 2>/dev/null || true
}

echo "service: $exe  cores: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in $cases; do run_case "$c"; done
