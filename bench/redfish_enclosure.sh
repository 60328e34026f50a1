#!/bin/bash
# Time and Redfish documents per GET of one proxied enclosure device
# (GET /Storage/Devices/<id>/?IPAddress=...), the loopback HTTPS enclosure
# fake answering every document after a delay, next to GET /Query/ on the
# same service. Runs the service as an access server whose discovery
# netmask holds the fake's address.
#
#   bench/redfish_enclosure.sh [requests=20] [delay seconds=0.02]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
n="${1:-20}"
delay="${2:-0.02}"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
hp=$(free_port); hsp=$(free_port)
password="Bench-secret-1"
auth="Authorization: Basic $(printf 'admin:%s' "$password" | base64)"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
python3 - "$work/docs.json" <<'PY'
import json, sys
v = "/redfish/v1/"
docs = {v: {"Id": "RootService"},
        v + "UpdateService/FirmwareInventory/IOModuleA_OOBM": {"Version": "4.1.0"},
        v + "UpdateService/FirmwareInventory/IOModuleB_OOBM": {"Version": "4.1.0"},
        v + "Chassis/Enclosure/": {
            "Links": {"Storage": [{"@odata.id": "/redfish/v1/Storage/ABC"}]}, "SerialNumber": "S-A",
            "Model": "EN-102", "Manufacturer": "Maker", "ChassisType": "Enclosure", "IndicatorLED": "Off",
            "Actions": {"Oem": {"TMQ": {}}}, "Oem": {"TMQ": {"CoverSensor": "OK"}}}}
for p in ["UpdateService/FirmwareInventory/IOModuleA_PrimarySXP", "UpdateService/FirmwareInventory/IOModuleB_PrimarySXP",
          "Chassis/IOModuleAFRU", "Systems/Self/EthernetInterfaces/IOModuleAFRU", "Chassis/IOModuleBFRU",
          "Systems/Self/EthernetInterfaces/IOModuleBFRU", "Chassis/HEMModuleAFRU", "Chassis/HEMModuleBFRU",
          "UpdateService/Actions/UpdateService.SimpleUpdate/Status"]:
    docs[v + p] = {"Version": "2.0"}
json.dump(docs, open(sys.argv[1], "w"))
PY
python3 "$root/tests/peers/fake_redfish_enclosure.py" --cert "$work/cert.pem" --key "$work/key.pem" \
  --documents "$work/docs.json" >"$work/fake.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^PORT' "$work/fake.out" 2>/dev/null && break; sleep 0.05; done
fp=$(awk '/^PORT/ {print $2}' "$work/fake.out")
fake="https://127.0.0.1:$fp"
curl -sk -X POST -d "{\"seconds\": $delay}" "$fake/_fake/delay" >/dev/null

mkdir -p "$work/svc/supportfiles"
cp "$root/build/veltrane" "$work/svc/"
cat >"$work/svc/supportfiles/informationstructure.json" <<JSON
{"HTTPPort": $hp, "HTTPSPort": $hsp,
 "Discovery": {"Netmasks": [{"Netmask": "127.0.0.1/32", "Enabled": true}]}}
JSON
(cd "$work/svc" && VELTRANE_ADMIN_PASSWORD="$password" VELTRANE_DEFAULT_DEVICE_CREDENTIAL="$(printf 'def:defpw' | base64)" \
  ./veltrane -device tirn -httpport "$hp" -httpsport "$hsp" -varnex=false -redfish=false -obln=false \
  >"$work/svc.out" 2>&1) &
pids+=($!)
for _ in $(seq 200); do curl -sf -o /dev/null "http://127.0.0.1:$hp/Query/" && break; sleep 0.1; done

timed() {  # path, header -> seconds for $n sequential GETs, status of the last
  local start end code
  start=$(date +%s.%N)
  for _ in $(seq "$n"); do code=$(curl -s -o /dev/null -w '%{http_code}' ${2:+-H "$2"} "http://127.0.0.1:$hp$1"); done
  end=$(date +%s.%N)
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}') $code"
}
curl -sk -X POST -d '{}' "$fake/_fake/reset" >/dev/null  # keeps nothing: documents again below
curl -sk -X POST --data-binary @"$work/docs.json" "$fake/_fake/documents" >/dev/null
curl -sk -X POST -d "{\"seconds\": $delay}" "$fake/_fake/delay" >/dev/null
read -r dev_s dev_code < <(timed "/Storage/Devices/abc-A/?IPAddress=127.0.0.1:$fp" "$auth")
docs=$(curl -sk "$fake/_fake/requests" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
read -r query_s query_code < <(timed /Query/)
echo "cores: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)  document delay: ${delay}s  requests: $n"
awk -v s="$dev_s" -v n="$n" -v d="$docs" -v c="$dev_code" \
  'BEGIN {printf "GET one proxied device: %.1f ms per GET, %.1f documents per GET (status %s)\n", 1000*s/n, d/n, c}'
awk -v s="$query_s" -v n="$n" -v c="$query_code" 'BEGIN {printf "GET /Query/:            %.1f ms per GET (status %s)\n", 1000*s/n, c}'
